// levrano-cli for scripts: JSON and CSV reports that carry the text report's figures, --jobs
// that changes nothing but the speed, one-line errors, header-only info, failed writes to
// standard output, and bad option values.

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/analysis/fixtures.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

/// RFC 4180 reader: fields split on commas, double-quoted fields with "" for a quote, records
/// ended by CR LF.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text) {
    // One flag holds the parser's state: inside quotes, commas and line ends are plain data;
    // outside them they end a field or a record. The CSV cell "odd, ""name"".bmp" therefore comes
    // back as the single field odd, "name".bmp.
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote has to be tested before the single one, or its first half would
            // end the quoted part. The ++i below skips the second half, so the pair adds one
            // character.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            record.push_back(field);
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // No comma follows the last field of a record, so the line end has to store it. This
            // also keeps an empty last field: "a," and CR LF give two fields, the second one
            // empty. A CR without its LF falls through to the last branch and stays in the text.
            record.push_back(field);
            field.clear();
            records.push_back(record);
            record.clear();
            ++i;
        } else {
            field += c;
        }
    }
    // Anything left over means the text stopped in mid-record or ended its lines with a bare LF,
    // which the loop takes as field text. The test then fails, but the complete records are still
    // returned, so the caller's own checks can run.
    EXPECT_TRUE(field.empty() && record.empty()) << "the last record has no CR LF";
    return records;
}

/// A JSON figure as the text report writes it.
std::string Shown(const Json& value) {
    // Null marks a figure that does not exist for the image. Numbers are dumped in their short
    // form, so 1.2 gives "1.2" and can be compared with the text report character by character.
    return value.is_null() ? "N/A" : value.dump();
}

/// The text report rebuilt from a JSON record's figures: equal to the text output only when
/// every figure in the record is the one the report shows.
std::string ReportFromRecord(const Json& r) {
    // The result is compared with the program's output as one string, so line order, spacing and
    // line ends all count, and a change to the report's layout has to be repeated here. Keys are
    // mostly read with at(), which throws on a missing one, so an incomplete record fails the test
    // instead of giving a shorter text.
    const Json& image = r.at("image");
    // A 16-bit image fills the whole reference range and gets no note. Other depths are named
    // after three of the headings below: 8 bits give "Filled levels (8-bit range reference):".
    const std::string suffix = image.at("bitDepth") == 16
                                   ? ""
                                   : " (" + image.at("bitDepth").dump() + "-bit range reference)";
    std::string text = image.at("width").dump() + "x" + image.at("height").dump() + " (" +
                       image.at("megapixels").dump() + " Mpx) " + image.at("bitDepth").dump() +
                       "-bit image\n";
    text += "Total pixels: " + r.at("pixels").at("total").dump() + " (" + image.at("width").dump() +
            "x" + image.at("height").dump() + " image)\n";
    for (const char* section : {"black", "burnt"}) {
        const Json& s = r.at(section);
        // The second letter tells the two section names apart: 'l' in "black", 'u' in "burnt".
        text += std::string(section[1] == 'l' ? "Black" : "Burnt") + " levels: {";
        text += s["R"]["pixels"].dump() + ";" + s["G"]["pixels"].dump() + ";" +
                s["B"]["pixels"].dump() + "} -> {" + s["R"]["percent"].dump() + "%;" +
                s["G"]["percent"].dump() + "%;" + s["B"]["percent"].dump() + "%}\n";
    }
    const Json& maximum = r.at("histogramMaximum");
    text += "Histogram maximum: " + maximum.at("pixels").dump() + " pixels in level " +
            maximum.at("channel").get<std::string>() + "=" + maximum.at("level").dump() + "\n\n";
    text += "Filled levels" + suffix + ":\n";
    for (const char* k : {"R", "G", "B"}) {
        const Json& f = r.at("filledLevels").at(k);
        text += std::string("  ") + k + ": " + f.at("levels").dump() + " (" +
                f.at("percentOfAvailable").dump() + "% of available)\n";
    }
    text += "Dynamic range" + suffix + ":\n";
    for (const char* k : {"RGB", "R", "G", "B"}) {
        const Json& d = r.at("dynamicRange").at(k);
        text += std::string("  ") + k + ": ";
        // A null span stands for the whole line: the text shows a lone N/A, and the percentage and
        // the two ends of the range are not read. With a span, each figure still goes through
        // Shown.
        text += d.at("span").is_null()
                    ? "N/A"
                    : Shown(d.at("span")) + " (" + Shown(d.at("percentOfAvailable")) +
                          "% of available), range [" + Shown(d.at("low")) + ".." +
                          Shown(d.at("high")) + "]";
        text += '\n';
    }
    text += "Tonal quality" + suffix + ":\n";
    for (const char* k : {"R", "G", "B"}) {
        const Json& t = r.at("tonalQuality").at(k);
        text += std::string("  ") + k + ": ";
        // As with the span above, a null levelsPercent turns the whole line into N/A. When it has
        // a value, the two deviations can still be N/A on their own.
        text += t.at("levelsPercent").is_null()
                    ? "N/A"
                    : Shown(t.at("levelsPercent")) + "% levels, " +
                          Shown(t.at("gapStdDevPercent")) + "% gap std dev, " +
                          Shown(t.at("amplitudeStdDevPercent")) + "% ampl std dev";
        text += '\n';
    }
    return text;
}

// Turns a nested record into the flat cells of a CSV row, with the keys on the way down joined by
// full stops: cameraRaw, channels, R and black give "cameraRaw.channels.R.black". The top call
// passes an empty prefix, so first-level names get no leading full stop. Cells are added to the
// caller's map, which should start out empty.
void Flatten(const Json& value, const std::string& prefix, std::map<std::string, Json>& cells) {
    if (value.is_object()) {
        for (const auto& [key, inner] : value.items()) {
            Flatten(inner, prefix.empty() ? key : prefix + "." + key, cells);
        }
    } else {
        // Whatever is not an object ends the descent, so an array would become one cell holding
        // all its elements. An empty object leaves no cell at all.
        cells[prefix] = value;
    }
}

// Prepares a scratch folder of small images before each test and gives short ways to name a file
// in it and to run the program on it. Tests add further files of their own to the same folder.
// Figures expected in the tests follow from the pixel values written in SetUp, so changing a value
// there changes what they must find.
class CliBatchTest : public CliFixture {
  protected:
    void SetUp() override {
        CliFixture::SetUp();
        // A skip raised in the base SetUp returns from that function alone, so this one has to
        // stop by itself before it writes files for a test that will not run.
        if (IsSkipped()) {
            return;
        }
        folder_ = ScratchFolder("cli-batch");
        // The worked example, an odd name (a comma and a quote for the CSV), a 16-bit RGB TIFF
        // and 16-bit sensor data one pixel wide (no blue site: N/A figures in RAW mode).
        WriteBmp24(Path("worked.bmp"), 4, 1, {0, 0, 0, 255, 255, 255, 128, 64, 32, 128, 64, 32});
        // The comma and the quotes in this name force the CSV writer to quote the cell and to
        // double the quotes, which ReadCsv must undo.
        WriteBmp24(Path("odd, \"name\".bmp"), 2, 2, {10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3});
        TiffFixture rgb;
        rgb.Width = 3;
        rgb.Height = 2;
        rgb.BitsPerSample = 16;
        rgb.SamplesPerPixel = 3;
        rgb.Photometric = 2;
        // Six pixels of three samples each. With the thresholds the first test passes, 300 and 301
        // lie at and just above the black limit of 300, while 65000 and 65535 lie on either side
        // of the burnt limit of 65100.
        WriteTiffFixture(Path("rgb16.tif"), rgb,
                         {0, 1, 2, 65535, 65535, 65535, 300, 301, 40000, 7, 7, 7, 12345, 0, 9,
                          65000, 64000, 63000});
        TiffFixture sensor;
        sensor.Width = 1;
        sensor.Height = 4;
        sensor.BitsPerSample = 16;
        // With a single column, every second colour site of a Bayer pattern is absent. Under GRBG
        // the column holds the G and B sites or, counted as the fixture comment does, leaves one
        // channel without pixels, whose figures are then null in JSON and N/A in the text.
        WriteTiffFixture(Path("sensor.tif"), sensor, {0, 500, 65535, 1200});
    }

    [[nodiscard]] std::string Path(const std::string& name) const {
        return (folder_ / name).string();
    }

    static CliRun Cli(const std::vector<std::string>& args,
                      const CliCall& call = {{}, {"LC_ALL=C"}}) {
        // The default call sets LC_ALL=C, so expected texts do not depend on the locale of the
        // machine that runs the tests. A test that passes its own CliCall replaces that setting
        // and has to give a locale itself.
        return RunCli(args, call);
    }

    // Set in SetUp after the skip check, so Path gives usable names from that point on.
    fs::path folder_;
};

TEST_F(CliBatchTest, JsonAndCsvCarryTheFiguresOfTheTextReport) {
    struct Row {
        std::vector<std::string> Options;
        std::string File;
    };
    // Each row is run three times, as text, JSON and CSV. The text run is the reference: the JSON
    // record must rebuild it exactly, and the CSV must then hold the same cells as the JSON
    // record.
    const std::vector<Row> rows = {
        {{}, "worked.bmp"},
        {{}, "odd, \"name\".bmp"},
        {{"--gamma", "1.0", "--black", "300", "--burnt", "65100"}, "rgb16.tif"},
        {{"--raw", "--bayer", "GRBG"}, "sensor.tif"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.File);
        std::vector<std::string> args{"report"};
        args.insert(args.end(), row.Options.begin(), row.Options.end());
        args.push_back(Path(row.File));
        const CliRun text = Cli(args);
        ASSERT_EQ(text.Status, 0) << text.Err;

        // The format goes in right after the command, which puts its value at index 2. The CSV run
        // below relies on that position when it overwrites args[2].
        args.insert(args.begin() + 1, {"--format", "json"});
        const CliRun json = Cli(args);
        ASSERT_EQ(json.Status, 0) << json.Err;
        const Json records = Json::parse(json.Out);
        ASSERT_TRUE(records.is_array());
        ASSERT_EQ(records.size(), 1u);
        const Json& record = records[0];
        EXPECT_EQ(record.at("file"), Path(row.File));
        EXPECT_EQ(ReportFromRecord(record), text.Out);
        // The option count identifies the RAW row: it has three options, against none or six in
        // the others. A new row with three options would be taken for RAW here.
        const bool raw = row.Options.size() == 3;
        EXPECT_EQ(record.at("analysis").at("mode"), raw ? "RAW" : "RGB");
        if (raw) {
            EXPECT_EQ(record.at("analysis").at("bayer"), "GRBG");
        }

        args[2] = "csv";
        const CliRun csv = Cli(args);
        ASSERT_EQ(csv.Status, 0) << csv.Err;
        const auto table = ReadCsv(csv.Out);
        ASSERT_EQ(table.size(), 2u) << csv.Out;
        ASSERT_EQ(table[0].size(), table[1].size());
        std::map<std::string, Json> cells;
        Flatten(record, {}, cells);
        // Equal counts, together with the lookup of each header in the loop, tie the two formats
        // to each other: a figure present in one and absent from the other fails here or there.
        EXPECT_EQ(table[0].size(), cells.size());
        for (std::size_t c = 0; c < table[0].size(); ++c) {
            SCOPED_TRACE(table[0][c]);
            ASSERT_EQ(cells.count(table[0][c]), 1u);
            const Json& value = cells[table[0][c]];
            // JSON null becomes an empty CSV field, strings are compared without their JSON
            // quotes, and numbers must have the same digits in both formats.
            EXPECT_EQ(table[1][c], value.is_null()     ? std::string()
                                   : value.is_string() ? value.get<std::string>()
                                                       : value.dump());
        }
    }
}

TEST_F(CliBatchTest, CameraRawFilesAddTheirSectionAndTheirFormatName) {
    // A 30x24 DNG (RGGB, black 512, white 16383): info names it by its format, and the report
    // record carries the camera raw figures.
    DngFixture dng;
    // The image is 30 sites wide and 24 high, with one black level for the whole sensor. All
    // samples are 4000 except the first, which is set to the white level; in an RGGB pattern that
    // is a red site, so the red channel has a sample at its top.
    dng.Width = 30;
    dng.Height = 24;
    dng.BlackLevel = {512.0F};
    std::vector<std::uint16_t> samples(std::size_t{30} * 24, 4000);
    samples[0] = 16383;
    WriteDngFixture(Path("sensor.dng"), dng, samples);
    const CliRun info = Cli({"info", Path("sensor.dng")});
    ASSERT_EQ(info.Status, 0) << info.Err;
    const std::string line = Path("sensor.dng") + ": 30x24, ";
    // rfind with position 0 looks at the start of the string alone, so this is a "starts with"
    // test. The bit depth between this start and the ending checked next is left open.
    EXPECT_EQ(info.Out.rfind(line, 0), 0u) << info.Out;
    EXPECT_NE(info.Out.find("-bit, DNG\n"), std::string::npos) << info.Out;

    const CliRun text = Cli({"report", Path("sensor.dng")});
    const CliRun json = Cli({"report", "--format", "json", Path("sensor.dng")});
    ASSERT_EQ(json.Status, 0) << json.Err;
    const Json record = Json::parse(json.Out).at(0);
    EXPECT_EQ(record.at("analysis").at("mode"), "RAW");
    const Json& raw = record.at("cameraRaw");
    EXPECT_EQ(raw.at("format"), "DNG");
    EXPECT_EQ(raw.at("blackSubtracted"), true);
    ASSERT_EQ(raw.at("channels").size(), 4u);
    const Json& red = raw.at("channels").at("R");
    EXPECT_EQ(red.at("black"), 512);
    EXPECT_EQ(red.at("whiteLevel"), 16383);
    // Red takes one site of each 2x2 block: 15 columns by 12 rows, 180 pixels out of 720.
    EXPECT_EQ(red.at("pixels"), 15 * 12);
    // The text's figures, from the record.
    EXPECT_NE(text.Out.find("Camera raw (DNG), black level subtracted:"), std::string::npos)
        << text.Out;
    EXPECT_NE(
        text.Out.find("  R: black 512, white 16383, saturation " + red.at("saturation").dump()),
        std::string::npos)
        << text.Out;
    EXPECT_EQ(raw.at("burntThresholdFrom"), "saturation");
    // No --burnt is given, so the threshold has to come from the file. The same value must appear
    // in the camera raw section and in the analysis settings, or the record would contradict
    // itself.
    EXPECT_EQ(raw.at("burntThreshold"), raw.at("saturationLevel"));
    EXPECT_EQ(record.at("analysis").at("burntThreshold"), raw.at("burntThreshold"));
    EXPECT_EQ(red.at("plateauTop"), red.at("saturation"));
    EXPECT_NE(text.Out.find("(the lowest saturation point is at level " +
                            raw.at("saturationLevel").dump() + ")"),
              std::string::npos)
        << text.Out;
    EXPECT_NE(text.Out.find("Burnt count: each channel from its own saturation point"),
              std::string::npos)
        << text.Out;
    // CSV: the section's figures are columns too.
    const CliRun csv = Cli({"report", "--format", "csv", Path("sensor.dng"), Path("worked.bmp")});
    // One header and two records. The BMP has no camera raw section, yet both rows share one
    // header, so its cells in those columns must be present and empty.
    const auto table = ReadCsv(csv.Out);
    ASSERT_EQ(table.size(), 3u);
    const auto column = std::find(table[0].begin(), table[0].end(), "cameraRaw.channels.R.black");
    ASSERT_NE(column, table[0].end());
    const auto index = static_cast<std::size_t>(column - table[0].begin());
    EXPECT_EQ(table[1][index], "512");
    EXPECT_EQ(table[2][index], "");
}

TEST_F(CliBatchTest, MachineReadableNumbersUseAFullStopInEveryLocale) {
    std::string comma;
    // std::locale throws runtime_error for a name that is not installed, so the loop takes the
    // first one that can be built. A single locale with a decimal comma is enough for the test.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8"}) {
        try {
            std::locale probe(name);
            comma = name;
            break;
        } catch (const std::runtime_error&) {
        }
    }
    if (comma.empty()) {
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    // The same setting is used for all three formats. The text run shows that the locale really
    // took effect; without it, full stops in JSON and CSV would prove nothing.
    const CliCall call{{}, {"LC_ALL=" + comma}};
    const CliRun text = Cli({"report", Path("worked.bmp")}, call);
    EXPECT_NE(text.Out.find("1,2% of available"), std::string::npos) << text.Out;
    const CliRun json = Cli({"report", "--format", "json", Path("worked.bmp")}, call);
    // Each channel of the worked image has three different values, and 3 of 256 levels is 1.17%,
    // rounded to 1.2. A decimal comma would make the JSON invalid and parse would throw; in the
    // CSV it would split the figure into two fields.
    EXPECT_EQ(Json::parse(json.Out)[0]["filledLevels"]["R"]["percentOfAvailable"], 1.2);
    const CliRun csv = Cli({"report", "--format", "csv", Path("worked.bmp")}, call);
    EXPECT_NE(csv.Out.find(",1.2,"), std::string::npos) << csv.Out;
}

TEST_F(CliBatchTest, FailedFilesAreRecordsWithTheirError) {
    const std::string missing = Path("missing.tif");
    const CliRun json =
        Cli({"report", "--format", "json", Path("worked.bmp"), missing, Path("rgb16.tif")});
    // One failed file makes the exit status 1, but the files after it are still handled: three
    // files give three records in command-line order, with the failed one in the middle.
    EXPECT_EQ(json.Status, 1);
    const Json records = Json::parse(json.Out);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].at("file"), missing);
    // The record's "file" is the name as it was given, while the reason holds the resolved path.
    // weakly_canonical is used because it accepts a path that does not exist.
    EXPECT_EQ(records[1].at("error"), "No such file: " + fs::weakly_canonical(missing).string());
    EXPECT_EQ(records[2].at("file"), Path("rgb16.tif"));
    EXPECT_EQ(json.Err, "levrano-cli: " + missing +
                            ": No such file: " + fs::weakly_canonical(missing).string() + "\n");

    const CliRun csv = Cli({"report", "--format", "csv", Path("worked.bmp"), missing});
    const auto table = ReadCsv(csv.Out);
    ASSERT_EQ(table.size(), 3u);
    // The error column comes last, after all the figures. A good file leaves it empty, and a
    // failed one holds the same reason as its JSON record.
    EXPECT_EQ(table[0].back(), "error");
    EXPECT_EQ(table[2][0], missing);
    EXPECT_EQ(table[2].back(), records[1].at("error").get<std::string>());
    EXPECT_EQ(table[1].back(), "");
}

TEST_F(CliBatchTest, ParallelJobsGiveTheSameOutputsAsOneAtATime) {
    std::ofstream(Path("broken.tif")) << "II*\0 broken";
    std::vector<std::string> files;
    // Three rounds of four names give twelve files, with good and failing ones mixed. Four workers
    // then finish out of order, so results printed as they come would not match the serial run.
    for (int copy = 0; copy < 3; ++copy) {
        for (const char* name : {"worked.bmp", "rgb16.tif", "missing.bmp", "broken.tif"}) {
            files.push_back(Path(name));
        }
    }
    const std::vector<std::vector<std::string>> commands = {
        {"info"},
        {"info", "--format", "json"},
        {"report"},
        {"report", "--format", "json", "--gamma", "1.0"},
        {"report", "--format", "csv", "--raw"},
        {"plot", "--log"},
        {"zones", "--system", "D"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0] + " " + (command.size() > 1 ? command[1] : ""));
        std::vector<std::string> one = command;
        one.insert(one.end(), {"--jobs", "1"});
        one.insert(one.end(), files.begin(), files.end());
        std::vector<std::string> four = command;
        four.insert(four.end(), {"--jobs", "4"});
        four.insert(four.end(), files.begin(), files.end());
        const CliRun serial = Cli(one);
        const CliRun parallel = Cli(four);
        // The missing file makes each command end with status 1, even though others in the list
        // succeed. The output must still not be empty, since two empty outputs would compare equal
        // and hide a broken command.
        EXPECT_EQ(serial.Status, 1);
        EXPECT_EQ(parallel.Status, serial.Status);
        EXPECT_EQ(parallel.Out, serial.Out);
        EXPECT_EQ(parallel.Err, serial.Err);
        EXPECT_FALSE(serial.Out.empty());
    }
}

TEST_F(CliBatchTest, EveryCommandReportsAFailedFileInOneLine) {
    // Opening the stream is what creates the file; nothing is written, so its size is zero.
    std::ofstream(Path("empty.bmp")).flush();
    {
        std::ifstream in(Path("worked.bmp"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The worked image has one row of 4 x 3 = 12 pixel bytes, so dropping the last 5 cuts into
        // the pixel data and leaves the header whole.
        std::ofstream(Path("cut.bmp"), std::ios::binary) << bytes.substr(0, bytes.size() - 5);
    }
    fs::create_directories(folder_ / "folder.tif");
    struct Case {
        std::string File;
        std::string Reason;  ///< how the reason starts
    };
    std::vector<Case> cases = {
        {Path("missing.tif"), "No such file: "},
        {Path("folder.tif"), "File not readable: it is a folder"},
        {Path("empty.bmp"), "Unknown file format: the file is empty"},
        {Path("cut.bmp"), "Corrupt or truncated file: BMP: truncated"},
    };
    // Root can read a file whatever its permission bits say, so the locked file would not fail
    // there. The case is added for ordinary users alone.
    if (::geteuid() != 0) {
        fs::copy_file(Path("worked.bmp"), Path("locked.bmp"));
        fs::permissions(Path("locked.bmp"), fs::perms::none);
        cases.push_back({Path("locked.bmp"), "File not readable: Permission denied"});
    }
    for (const char* command : {"info", "report", "histogram", "plot", "zones"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(command) + " " + c.File);
            const CliRun run = Cli({command, c.File});
            EXPECT_EQ(run.Status, 1);
            EXPECT_EQ(run.Out, "");
            const std::string prefix = "levrano-cli: " + c.File + ": " + c.Reason;
            EXPECT_EQ(run.Err.rfind(prefix, 0), 0u) << run.Err;
            // The first line break must also be the last character, so the message is exactly one
            // line. Together with the empty standard output this lets a script read errors line by
            // line.
            EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << run.Err;
        }
    }
    // The refused depth, and a failure inside a later procedure, are single lines too.
    TiffFixture bilevel;
    bilevel.Width = 8;
    bilevel.BitsPerSample = 1;
    WriteTiffFixture(Path("bilevel.tif"), bilevel, {1, 0, 1, 0, 0, 1, 0, 1});
    // A good image under a name without an extension. It is used for zones and plot, where a
    // failure is expected; the check covers the start of the line and leaves the reason open.
    fs::copy_file(Path("worked.bmp"), Path("plain"));
    const std::vector<std::pair<std::vector<std::string>, std::string>> later = {
        {{"report", Path("bilevel.tif")},
         "levrano-cli: " + Path("bilevel.tif") +
             ": Image has 1 bits depth. Less than 8-bit images not permitted\n"},
        {{"zones", Path("plain")}, "levrano-cli: " + Path("plain") + ": "},
        {{"plot", Path("plain")}, "levrano-cli: " + Path("plain") + ": "},
    };
    for (const auto& [args, start] : later) {
        SCOPED_TRACE(args[0]);
        const CliRun run = Cli(args);
        EXPECT_EQ(run.Status, 1);
        EXPECT_EQ(run.Err.rfind(start, 0), 0u) << run.Err;
        EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << run.Err;
        EXPECT_EQ(run.Err.find("Please report"), std::string::npos) << run.Err;
    }
    const CliRun json = Cli({"report", "--format", "json", Path("bilevel.tif")});
    // In a JSON record the reason stands alone: the program name and the file name belong to the
    // line on standard error.
    EXPECT_EQ(Json::parse(json.Out).at(0).at("error"),
              "Image has 1 bits depth. Less than 8-bit images not permitted");
}

TEST_F(CliBatchTest, InfoReadsALargeFileWithoutDecodingIt) {
    // A 20000x20000 16-bit RGB TIFF (2.4 GB of pixels) whose pixel data is a hole in a sparse
    // file: decoding it would take gigabytes, its header takes nothing.
    const std::uint32_t side = 20000;
    // 20000 x 20000 pixels of 6 bytes are 2,400,000,000 bytes. That is below 4,294,967,296, so the
    // count still fits the 32-bit field of a classic TIFF; a larger side could overflow it.
    const std::uint64_t pixelBytes = std::uint64_t{side} * side * 6;
    // The fixed start of a little-endian TIFF: the byte order mark, 42, and the offset of the
    // first directory. That offset is 8, so the directory must follow these eight bytes directly.
    std::vector<std::uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // Writes the low 32 bits, low half first, to match the byte order declared in the header.
    // Higher bits of the argument are dropped.
    auto u32 = [&](std::uint64_t v) {
        u16(static_cast<std::uint32_t>(v & 0xFFFF));
        u16(static_cast<std::uint32_t>(v >> 16));
    };
    const std::uint32_t entries = 9;
    // The directory starts at 8 and takes 2 bytes for its count, 9 entries of 12 bytes and 4 bytes
    // for the next offset, so the bit depths lie at 122. They take 6 bytes, which puts the pixels
    // at 128. The entry count must match the calls to entry below, or both offsets are wrong.
    const std::uint32_t bitsAt = 8 + 2 + entries * 12 + 4;
    const std::uint32_t dataAt = bitsAt + 6;
    u16(entries);
    auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count,
                     std::uint64_t value) {
        u16(tag), u16(type), u32(count);
        // A single 16-bit value sits in the first two bytes of the four-byte value field, and the
        // rest is padding. Three such values do not fit, so BitsPerSample passes an offset instead
        // and takes the other branch.
        if (type == 3 && count == 1) {
            u16(static_cast<std::uint32_t>(value)), u16(0);
        } else {
            u32(value);
        }
    };
    // TIFF wants directory entries in ascending order of tag, so a new one has to go in its place
    // and not at the end.
    entry(256, 4, 1, side);        // ImageWidth
    entry(257, 4, 1, side);        // ImageLength
    entry(258, 3, 3, bitsAt);      // BitsPerSample 16, 16, 16
    entry(259, 3, 1, 1);           // no compression
    entry(262, 3, 1, 2);           // RGB
    entry(273, 4, 1, dataAt);      // StripOffsets
    entry(277, 3, 1, 3);           // SamplesPerPixel
    entry(278, 4, 1, side);        // RowsPerStrip
    entry(279, 4, 1, pixelBytes);  // StripByteCounts
    // A next-directory offset of zero ends the chain: the file has one image. The three bit depths
    // written after it land at bitsAt.
    u32(0);
    u16(16), u16(16), u16(16);
    const std::string path = Path("large.tif");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Growing the file sets its length to 128 + 2,400,000,000 bytes without writing pixels. The
    // strip then lies within the file, so the header's claims agree with the file size.
    fs::resize_file(path, dataAt + pixelBytes);

    const CliRun text = Cli({"info", path});
    ASSERT_EQ(text.Status, 0) << text.Err;
    EXPECT_EQ(text.Out, path + ": 20000x20000, 16-bit, TIFF\n");
    // Far below the 2.4 GB a decode needs, with room for the sanitizers' own memory.
    EXPECT_LT(text.PeakKiB, 256L * 1024) << "peak " << text.PeakKiB / 1024 << " MiB";

    const CliRun json = Cli({"info", "--format", "json", path});
    ASSERT_EQ(json.Status, 0) << json.Err;
    const Json record = Json::parse(json.Out).at(0);
    EXPECT_EQ(record.at("width"), 20000);
    EXPECT_EQ(record.at("compression"), "none");
    EXPECT_EQ(record.at("tiled"), false);
    EXPECT_EQ(record.at("separatePlanes"), false);
    // The directory has no orientation entry, so this is the default value of 1.
    EXPECT_EQ(record.at("orientation"), 1);
}

TEST_F(CliBatchTest, InfoJsonTellsTheExifFieldsOfASamplePhotograph) {
    const fs::path samples = SamplesFolder();
    const fs::path photo = samples / "jpeg" / "orientation" / "landscape_6.jpg";
    // An empty samples folder would make photo a path relative to the working folder, so it is
    // tested as well as the file itself.
    if (samples.empty() || !fs::exists(photo)) {
        GTEST_SKIP() << "no sample photographs";
    }
    const CliRun json = Cli({"info", "--format", "json", photo.string()});
    ASSERT_EQ(json.Status, 0) << json.Err;
    const Json record = Json::parse(json.Out).at(0);
    EXPECT_EQ(record.at("width"), 600);
    EXPECT_EQ(record.at("height"), 450);
    EXPECT_EQ(record.at("orientation"), 6);
    EXPECT_EQ(record.at("progressive"), false);
}

TEST_F(CliBatchTest, AFailedWriteToStandardOutputIsAnError) {
    const std::vector<std::vector<std::string>> commands = {
        {"info", Path("worked.bmp")},
        {"info", "--format", "json", Path("worked.bmp")},
        {"report", Path("worked.bmp")},
        {"report", "--format", "csv", Path("worked.bmp")},
        {"histogram", Path("worked.bmp")},
        {"plot", Path("worked.bmp")},
        {"zones", Path("worked.bmp")},
        {"report", "--help"},
        {"--version"},
    };
    // The same commands run against a device that is always full and against a closed descriptor,
    // and each must name standard output and the system's reason. Without the check a script could
    // take lost output for success.
    const std::vector<std::pair<CliStdout, std::string>> outputs = {
        {CliStdout::FullDevice, "levrano-cli: standard output: No space left on device\n"},
        {CliStdout::Closed, "levrano-cli: standard output: Bad file descriptor\n"},
    };
    for (const auto& args : commands) {
        for (const auto& [where, message] : outputs) {
            // The remainder keeps the index in range for a command with a single argument: 1 % 1
            // is 0, so "--version" is shown twice.
            SCOPED_TRACE(args[0] + " " + args[1 % args.size()] + " " + message);
            CliCall call{{}, {"LC_ALL=C"}, where};
            const CliRun run = Cli(args, call);
            EXPECT_EQ(run.Status, 1);
            // The subtraction below is unsigned and would wrap round for a shorter text, so the
            // length is asserted first. Only the end of the text is compared, which allows other
            // lines before the message.
            ASSERT_GE(run.Err.size(), message.size()) << run.Err;
            EXPECT_EQ(run.Err.substr(run.Err.size() - message.size()), message) << run.Err;
        }
    }
}

TEST_F(CliBatchTest, NonFiniteOrMalformedNumbersAreUsageErrors) {
    struct Row {
        std::vector<std::string> Args;
        const char* Named;
    };
    const std::string file = Path("worked.bmp");
    // The values fall into groups: words that common number parsers accept as floating point, a
    // number with text after it, an empty value, fractions or exponents for whole-number options,
    // job counts below 1, and an unknown format name.
    const std::vector<Row> rows = {
        {{"report", "--gamma", "nan", file}, "--gamma"},
        {{"report", "--gamma", "-nan", file}, "--gamma"},
        {{"report", "--gamma", "inf", file}, "--gamma"},
        {{"plot", "--gamma", "infinity", file}, "--gamma"},
        {{"zones", "--gamma", "NaN", file}, "--gamma"},
        {{"report", "--gamma", "1.8.1", file}, "--gamma"},
        {{"report", "--gamma", "", file}, "--gamma"},
        {{"report", "--black", "nan", file}, "--black"},
        {{"report", "--black", "1e2", file}, "--black"},
        {{"report", "--burnt", "65100.0", file}, "--burnt"},
        {{"report", "--jobs", "0", file}, "--jobs"},
        {{"report", "--jobs", "two", file}, "--jobs"},
        {{"info", "--jobs", "-1", file}, "--jobs"},
        {{"info", "--format", "xml", file}, "--format"},
        {{"plot", "--zoom-x", "nan", file}, "--zoom-x"},
        {{"plot", "--sector", "inf", file}, "--sector"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Args[0] + " " + row.Args[1] + " '" + row.Args[2] + "'");
        const CliRun run = Cli(row.Args);
        // Usage errors end with 2, while a file that fails ends with 1. The image itself is good,
        // so the option value is the one cause, and the empty output shows that no result was
        // printed before the refusal.
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find(row.Named), std::string::npos) << run.Err;
        EXPECT_EQ(run.Err.find("Unexpected error"), std::string::npos) << run.Err;
    }
}

TEST_F(CliBatchTest, VersionDoubleDashAndOptionsListedWhereTheyApply) {
    const CliRun version = Cli({"--version"});
    EXPECT_EQ(version.Status, 0);
    EXPECT_EQ(version.Out, "levrano-cli 1.2\n");

    fs::copy_file(Path("worked.bmp"), folder_ / "-dash.bmp");
    // The name is given relative to the scratch folder, so the program must run there. A full path
    // would start with a slash and would not test the leading dash; "--" ends the options, so the
    // dash is taken as part of a file name.
    const CliRun info = RunCli({"info", "--", "-dash.bmp"}, {folder_, {"LC_ALL=C"}});
    EXPECT_EQ(info.Status, 0) << info.Err;
    EXPECT_EQ(info.Out, "-dash.bmp: 4x1, 8-bit, BMP\n");

    struct Help {
        const char* Command;
        std::vector<const char*> Listed;
        std::vector<const char*> NotListed;
    };
    const std::vector<Help> helps = {
        {"info", {"--format", "--jobs"}, {"--raw", "--gamma", "--black"}},
        {"report", {"--format", "--jobs", "--raw", "--bayer", "--gamma"}, {"--log"}},
        {"histogram", {"--raw", "--bayer", "--log"}, {"--jobs", "--format"}},
        {"plot", {"--raw", "--jobs", "--log"}, {"--format"}},
        {"zones", {"--jobs", "--gamma", "--system", "--format"}, {"--raw", "--bayer"}},
    };
    for (const Help& help : helps) {
        SCOPED_TRACE(help.Command);
        const CliRun run = Cli({help.Command, "--help"});
        EXPECT_EQ(run.Status, 0);
        for (const char* option : help.Listed) {
            EXPECT_NE(run.Out.find(option), std::string::npos) << option;
        }
        for (const char* option : help.NotListed) {
            // The added space makes the search stop at the end of the option's name, so a longer
            // option with the same beginning does not count as a match.
            EXPECT_EQ(run.Out.find(std::string(option) + " "), std::string::npos) << option;
        }
    }
}

TEST_F(CliBatchTest, CommandSummaryNamesBothImageFormatsOfPlotAndZones) {
    const CliRun run = Cli({"--help"});
    ASSERT_EQ(run.Status, 0);
    for (const char* command : {"plot", "zones"}) {
        SCOPED_TRACE(command);
        // Two spaces before the name and one after it pick the command's own line in the summary,
        // not a mention of the word in other text.
        const std::size_t begin = run.Out.find(std::string("  ") + command + " ");
        ASSERT_NE(begin, std::string::npos) << run.Out;
        const std::string line = run.Out.substr(begin, run.Out.find('\n', begin) - begin);
        EXPECT_NE(line.find("GIF"), std::string::npos) << line;
        EXPECT_NE(line.find("PNG"), std::string::npos) << line;
    }
}

/// Whether a pseudo-terminal can be opened: a chroot or container without /dev/pts has none.
bool PseudoTerminalsWork() {
    int master = -1;
    int slave = -1;
    // Both ends are opened as a trial and closed again, so tests can skip themselves where
    // TerminalErrors would report a failure.
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        return false;
    }
    ::close(master);
    ::close(slave);
    return true;
}

/// Runs levrano-cli with standard error on a terminal (a pseudo-terminal) and standard output in
/// /dev/null; gives what the terminal showed.
std::string TerminalErrors(const std::vector<std::string>& args) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    // The argument array is built before the fork, so the child has nothing to allocate and goes
    // through plain system calls to execv.
    const CliArguments raw(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        // The child gets /dev/null as input and output and the terminal as its standard error
        // alone. If any step fails, it leaves with 127, which the status check at the end reports.
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(slave, 2) < 0) {
            ::_exit(127);
        }
        ::close(master);
        ::execv(raw.Data()[0], raw.Data());
        ::_exit(127);
    }
    ::close(slave);
    std::string shown;
    char buffer[4096];
    // Reading ends when no process holds the slave side open any more, which is why the parent
    // closes its own copy first; otherwise read would wait for ever. The terminal is drained
    // before waitpid, since a child blocked on a full terminal buffer would not exit.
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;  // EIO once the program has closed the terminal
        }
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status 1 is required, so callers must include at least one file that fails.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << shown;
    return shown;
}

TEST_F(CliBatchTest, ProgressLineOnlyOnATerminalAndWipedBeforeOtherOutput) {
    if (!PseudoTerminalsWork()) {
        GTEST_SKIP() << "no pseudo-terminal can be opened (is /dev/pts mounted?)";
    }
    const std::string error = "levrano-cli: " + Path("missing.bmp") + ": No such file";
    // One at a time: the line names each file before its work and is wiped before the error
    // line and at the end.
    const std::vector<std::string> files = {Path("worked.bmp"), Path("missing.bmp"),
                                            Path("rgb16.tif")};
    std::vector<std::string> args = {"report", "--jobs", "1"};
    args.insert(args.end(), files.begin(), files.end());
    const std::string serial = TerminalErrors(args);
    for (std::size_t k = 0; k < files.size(); ++k) {
        // The number counts the files finished before this one, so the first of three shows [0/3]
        // and the last [2/3].
        EXPECT_NE(serial.find("[" + std::to_string(k) + "/3] " + files[k]), std::string::npos)
            << serial;
    }
    // A carriage return and the escape sequence ESC [ K go to the start of the line and clear it.
    // Without them the error would be joined to the progress text, and the last progress line
    // would stay on the screen after the end.
    EXPECT_NE(serial.find("\r\x1b[K" + error), std::string::npos) << serial;
    EXPECT_EQ(serial.substr(serial.size() - 4), "\r\x1b[K") << serial;
    // In parallel the error line is whole too: at the start or on a wiped line.
    args[2] = "2";
    const std::string parallel = TerminalErrors(args);
    const std::size_t at = parallel.find(error);
    ASSERT_NE(at, std::string::npos) << parallel;
    // With two workers the error may come before any progress was shown, so it can be the very
    // first text. Otherwise the three characters before it must be the end of a wipe.
    EXPECT_TRUE(at == 0 || parallel.compare(at - 3, 3, "\x1b[K") == 0) << parallel;
    // Not a terminal: nothing but the error line.
    const CliRun run = Cli(args);
    // The same arguments with standard error caught in a file: the text starts with the error and
    // has one line break, at its end, so no progress text got into it.
    EXPECT_EQ(run.Err.rfind(error, 0), 0u) << run.Err;
    EXPECT_EQ(run.Err.find('\n'), run.Err.size() - 1) << run.Err;
}

TEST_F(CliBatchTest, ProgressLineShowsControlBytesOfANameEscaped) {
    if (!PseudoTerminalsWork()) {
        GTEST_SKIP() << "no pseudo-terminal can be opened (is /dev/pts mounted?)";
    }
    // A name holding a terminal's control sequence must not clear the screen it is shown on.
    const std::string raw = Path("clear\x1b[2J.bmp");
    // The doubled backslash makes this the visible text \x1b, four characters in place of the one
    // escape byte in the real name. The file does not exist, which gives the error line and the
    // status that TerminalErrors expects.
    const std::string shown = Path("clear\\x1b[2J.bmp");
    const std::string terminal = TerminalErrors({"report", "--jobs", "1", Path("worked.bmp"), raw});
    EXPECT_NE(terminal.find("[1/2] " + shown), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("levrano-cli: " + shown + ": No such file"), std::string::npos)
        << terminal;
    // Checks the whole terminal text, so the raw sequence may not slip through in the progress
    // line, the error line or the reason after it.
    EXPECT_EQ(terminal.find("\x1b[2J"), std::string::npos) << terminal;
}

/// The options a command's --help lists ("  --name ...").
std::vector<std::string> HelpOptions(const std::string& help) {
    std::vector<std::string> options;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        // An option's own line has exactly two spaces before its dashes, so deeper lines and
        // mentions within a description are passed over. The name runs to the next space: "
        // --format FMT" gives "--format". With no space after it, the rest of the line is taken.
        if (line.rfind("  --", 0) == 0) {
            options.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    return options;
}

TEST_F(CliBatchTest, ManPageAndCompletionKnowEveryOptionOfEveryCommand) {
    std::string manual = ReadText(fs::path(LEVRANO_BINARY_DIR) / "doc" / "levrano-cli.1");
    ASSERT_FALSE(manual.empty());
    for (std::size_t at = manual.find("\\-"); at != std::string::npos;
         at = manual.find("\\-", at)) {
        // The manual's source writes a dash as a backslash and a dash. Removing the backslash
        // turns \-\-format into --format, the spelling that the help uses. The search goes on from
        // the same place, which now holds the dash.
        manual.erase(at, 1);
    }
    const std::string completion =
        ReadText(fs::path(LEVRANO_SOURCE_DIR) / "cli" / "levrano-cli.bash-completion");
    ASSERT_FALSE(completion.empty());
    // The shared analysis options as the completion file lists them once.
    const std::string analysisKey = "local analysis=\"";
    const std::size_t analysisAt = completion.find(analysisKey);
    ASSERT_NE(analysisAt, std::string::npos);
    const std::size_t analysisBegin = analysisAt + analysisKey.size();
    // Takes the text between the quotes of the shell variable. The loop below needs it to replace
    // each use of the variable, as the completion file does not spell these options out per
    // command.
    const std::string analysis =
        completion.substr(analysisBegin, completion.find('"', analysisBegin) - analysisBegin);
    for (const char* command :
         {"info", "report", "histogram", "plot", "zones", "clipping", "compare", "noise"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(manual.find(std::string(".B ") + command), std::string::npos);
        // The command's branch of the completion, with the shared analysis options filled in.
        const std::size_t begin = completion.find(std::string("        ") + command + ")");
        // The eight spaces and the closing bracket match the command's label in the shell's case
        // statement, so the file's indentation matters here. The branch runs up to the next ";;".
        ASSERT_NE(begin, std::string::npos);
        std::string branch = completion.substr(begin, completion.find(";;", begin) - begin);
        for (std::size_t at = branch.find("$analysis"); at != std::string::npos;
             at = branch.find("$analysis")) {
            // The 9 is the length of "$analysis". Each search starts again from the beginning, so
            // the inserted text must not hold that word itself, or the loop would not end.
            branch.replace(at, 9, analysis);
        }
        // Quotes and line breaks become spaces so that an option at the end of a list is also
        // followed by one. The search for the option and a space then matches whole names, not the
        // beginning of longer ones.
        std::replace(branch.begin(), branch.end(), '"', ' ');
        std::replace(branch.begin(), branch.end(), '\n', ' ');
        const std::vector<std::string> options = HelpOptions(Cli({command, "--help"}).Out);
        // Without this, help that lists nothing in the expected form would give an empty list, and
        // the loop below would pass without checking anything.
        EXPECT_GE(options.size(), 2u);
        for (const std::string& option : options) {
            SCOPED_TRACE(option);
            EXPECT_NE(manual.find(option), std::string::npos);
            EXPECT_NE(branch.find(option + ' '), std::string::npos) << branch;
        }
    }
}

}  // namespace
}  // namespace levrano::testing
