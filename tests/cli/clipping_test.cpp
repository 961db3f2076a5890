// levrano-cli clipping: the marked picture as PNG and the counts by channel set.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_library.h"
#include "tests/support/cli_run.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

// Checks the clipping command on pictures whose clipped pixels or cells are placed by hand, so
// that each count can be traced to its origin. Most tests share a tiny TIFF of 8 * 4 = 32 pixels
// that the fixture writes before each test, and read the tool's JSON, text or PNG output back.
// Others write a DNG or use a raw sample, where the counts are in cells instead of pixels. The
// report command is run on the same inputs, because its counts must agree with those of the
// clipping command.
constexpr int kWidth = 8;
constexpr int kHeight = 4;

/// Mid grey everywhere but (0, 0) white, (1, 0) red at the top, (2, 0) green and blue at the
/// top, and (7, 3) black.
void WriteClippedTiff(const fs::path& path) {
    const TiffFixture fixture = Rgb16Tiff(kWidth, kHeight);
    // Samples go in row by row with red, green and blue side by side, so the order of the loops
    // sets the position of each pixel: 32 pixels give 96 values.
    std::vector<std::uint32_t> samples;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::array<std::uint32_t, 3> rgb{30000, 30000, 30000};
            if (y == 0 && x == 0) {
                rgb = {65535, 65535, 65535};
            } else if (y == 0 && x == 1) {
                rgb = {65535, 30000, 30000};
            } else if (y == 0 && x == 2) {
                // Green and blue at the top without red is the only source of the "GB" count of 1
                // in the tests below.
                rgb = {30000, 65535, 65535};
            } else if (y == 3 && x == 7) {
                rgb = {0, 0, 0};
            }
            samples.insert(samples.end(), rgb.begin(), rgb.end());
        }
    }
    WriteTiffFixture(path, fixture, samples);
}

// Reads one pixel from an 8-bit row of three interleaved channels, so pixel x starts at byte 3 *
// x. There is no range check: the caller must keep x and y inside the picture, as the tests do by
// checking its size first.
std::array<std::uint8_t, 3> PixelOf(const imaging::DecodedImage& image, int x, int y) {
    const auto row = image.Row8(y);
    const auto at = static_cast<std::size_t>(3 * x);
    return {row[at], row[at + 1], row[at + 2]};
}

class ClippingCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = ScratchFolder("cli-clipping");
        input = folder / "clipped.tif";
        WriteClippedTiff(input);
    }

    fs::path folder;
    fs::path input;
};

// The sets are exclusive: the white pixel counts under "RGB" alone and adds nothing to "R" or
// "GB". That leaves one pixel each for "R", "GB" and "RGB", and the black pixel as the only
// shadow.
TEST_F(ClippingCommand, JsonCountsEachExactSetOfClippedChannels) {
    const CliRun run = RunCli({"clipping", "--format", "json", input.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const nlohmann::json record = nlohmann::json::parse(run.Out);
    EXPECT_EQ(record["units"], "pixels");
    EXPECT_EQ(record["count"], kWidth * kHeight);
    const nlohmann::json expected = {{"R", 1},  {"G", 0},  {"B", 0},  {"RG", 0},
                                     {"RB", 0}, {"GB", 1}, {"RGB", 1}};
    // JSON objects are compared whole, so an additional or missing set fails as well as a wrong
    // count, while the order of the keys doesn't matter.
    EXPECT_EQ(record["clipping"], expected);
    const nlohmann::json shadows = {{"R", 0},  {"G", 0},  {"B", 0},  {"RG", 0},
                                    {"RB", 0}, {"GB", 0}, {"RGB", 1}};
    EXPECT_EQ(record["shadowClipping"], shadows);
    // No -o was given, so the record must not name a picture.
    EXPECT_FALSE(record.contains("output"));
}

TEST_F(ClippingCommand, PictureAtFullSizeCarriesTheMarks) {
    const fs::path output = folder / "marks.png";
    const CliRun run = RunCli({"clipping", "-o", output.string(), input.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    // A set without pixels is still listed in the text, with a zero.
    EXPECT_NE(run.Out.find("RB: 0 pixels"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("Clipping picture saved in '" + output.string() + "'"),
              std::string::npos);
    const imaging::LoadResult picture = imaging::LoadBitmap(output.string());
    ASSERT_EQ(picture.Code, imaging::LoadCode::Ok) << picture.Message;
    // The size is asserted rather than expected, since the pixel reads below would go outside a
    // smaller picture.
    ASSERT_EQ(picture.Bitmap.Width, kWidth);
    ASSERT_EQ(picture.Bitmap.Height, kHeight);
    // The marks show the clipped set: red for red alone, cyan for green with blue, and orange
    // instead of white where all three channels are clipped, so that the mark stands out from the
    // white it replaces.
    EXPECT_EQ(PixelOf(picture.Bitmap, 1, 0), (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(PixelOf(picture.Bitmap, 2, 0), (std::array<std::uint8_t, 3>{0, 235, 235}));
    EXPECT_EQ(PixelOf(picture.Bitmap, 0, 0), (std::array<std::uint8_t, 3>{255, 128, 0}));
    // (7, 3) black: the blue and white checker (7 / 2 + 3 / 2 even: blue).
    EXPECT_EQ(PixelOf(picture.Bitmap, 7, 3), (std::array<std::uint8_t, 3>{40, 60, 255}));
    // Unmarked pixels keep the picture as shown: mid grey, all three equal.
    const auto grey = PixelOf(picture.Bitmap, 4, 2);
    EXPECT_EQ(grey[0], grey[1]);
    // The wide limits only make sure that the grey was not replaced by a black or white pixel; its
    // exact shown value is left open.
    EXPECT_GT(grey[0], 50);
    EXPECT_LT(grey[0], 250);
}

TEST_F(ClippingCommand, DashWritesThePngAloneToStandardOutput) {
    const fs::path output = folder / "file.png";
    ASSERT_EQ(RunCli({"clipping", "--output=" + output.string(), input.string()}).Status, 0);
    const CliRun run = RunCli({"clipping", "--output", "-", input.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    // Comparing every byte with the saved file proves that no message, such as the "saved in"
    // line, is mixed into the stream.
    EXPECT_EQ(run.Out, ReadText(output));
    // The hex escape ends after 89 because P is not a hex digit, so the literal is four bytes
    // long, like the substring.
    EXPECT_EQ(run.Out.substr(0, 4), "\x89PNG");
}

// Errors in the arguments give status 2. An output path equal to the input gives status 1,
// although the arguments themselves are well formed.
TEST_F(ClippingCommand, UsageErrorsAndAnOutputOverItsInput) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"clipping", input.string()}, 2, "--output PATH is needed"},
        {{"clipping", "--format", "csv", input.string()}, 2, "text or json"},
        {{"clipping", "-o", "-", "--format", "json", input.string()}, 2, "no --format json"},
        {{"clipping", "-o", (folder / "a.png").string()}, 2, "FILE"},
        {{"clipping", "-o", input.string(), input.string()}, 1, "is the input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CliRun run = RunCli(c.args);
        EXPECT_EQ(run.Status, c.status);
        EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
    }
    // The last case named the input as its own output, so the file must still be there after the
    // refusal.
    EXPECT_TRUE(fs::exists(input));
}

TEST_F(ClippingCommand, HelpAndTheCommandListNameIt) {
    const CliRun help = RunCli({"clipping", "--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("usage: levrano-cli clipping"), std::string::npos);
    const CliRun list = RunCli({"--help"});
    // The spaces around the name match its entry in the command list, not the word inside another
    // text.
    EXPECT_NE(list.Out.find("  clipping "), std::string::npos) << list.Out;
}

TEST(ClippingCommandSamples, ClippedRawMarksItsCellsAtSensorSize) {
    const fs::path sample = SamplesFolder() / "raw" / "sample3.dng";
    // An empty samples folder would leave a relative path, which might exist by chance under the
    // working directory, so it is tested before the file.
    if (SamplesFolder().empty() || !fs::exists(sample)) {
        GTEST_SKIP() << "no raw samples";
    }
    const fs::path output = ScratchFolder("cli-clipping-raw") / "sample3.png";
    const CliRun json = RunCli({"clipping", "--format", "json", sample.string()});
    ASSERT_EQ(json.Status, 0) << json.Err;
    const nlohmann::json record = nlohmann::json::parse(json.Out);
    EXPECT_EQ(record["units"], "cells");
    const CliRun run = RunCli({"clipping", "-o", output.string(), sample.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    // The expected size is probed from the raw file itself, so the test holds no fixed numbers for
    // the sample.
    const imaging::ProbeResult probe = imaging::ProbeBitmap(sample.string());
    const imaging::LoadResult picture = imaging::LoadBitmap(output.string());
    ASSERT_EQ(picture.Code, imaging::LoadCode::Ok);
    EXPECT_EQ(picture.Bitmap.Width, probe.Header.Width);
    EXPECT_EQ(picture.Bitmap.Height, probe.Header.Height);
    // A cell covers 2x2 sites, and an odd width or height adds a partly filled cell at the edge: a
    // width of 5 gives (5 + 1) / 2 = 3 cells, and a width of 4 gives 5 / 2 = 2.
    EXPECT_EQ(record["count"], ((probe.Header.Width + 1) / 2) * ((probe.Header.Height + 1) / 2));
}

/// The CSV's second row's fields by the first row's names.
std::map<std::string, std::string> CsvRow(const std::string& csv) {
    std::istringstream lines(csv);
    std::string header;
    std::string values;
    std::getline(lines, header);
    std::getline(lines, values);
    // Splits at each comma and knows no quotes, so it suits only rows whose fields hold no comma.
    // The line is taken by value because a trailing carriage return is cut off first; otherwise it
    // would stick to the last name and value.
    const auto split = [](std::string line) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ',');) {
            fields.push_back(field);
        }
        return fields;
    };
    const std::vector<std::string> names = split(header);
    const std::vector<std::string> fields = split(values);
    std::map<std::string, std::string> row;
    // Reading up to a comma gives no field for an empty end of line, so the values can be fewer
    // than the names. The loop stops at the shorter list, and a name without a value is then
    // absent from the map.
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
        row[names[i]] = fields[i];
    }
    return row;
}

TEST_F(ClippingCommand, ReportRecordsCarryTheCommandsCounts) {
    const CliRun counts = RunCli({"clipping", "--format", "json", input.string()});
    ASSERT_EQ(counts.Status, 0) << counts.Err;
    const nlohmann::json clipping = nlohmann::json::parse(counts.Out);
    // The report streams this TIFF: the sets are counted as its rows pass.
    const CliRun json = RunCli({"report", "--format", "json", input.string()});
    ASSERT_EQ(json.Status, 0) << json.Err;
    // The report gives an array with one record per file, while the clipping command gives a
    // single object, hence the at(0) here only.
    const nlohmann::json record = nlohmann::json::parse(json.Out).at(0);
    EXPECT_EQ(record["clipping"], clipping["clipping"]);
    EXPECT_EQ(record["shadowClipping"], clipping["shadowClipping"]);
    EXPECT_EQ(record["clipping"]["RGB"], 1);
    EXPECT_EQ(record["clipping"]["GB"], 1);

    const CliRun csv = RunCli({"report", "--format", "csv", input.string()});
    ASSERT_EQ(csv.Status, 0) << csv.Err;
    const std::map<std::string, std::string> row = CsvRow(csv.Out);
    for (const std::string_view set : {"R", "G", "B", "RG", "RB", "GB", "RGB"}) {
        SCOPED_TRACE(set);
        const std::string key(set);
        // This must stop the test, because at() throws for a key that is not in the map.
        ASSERT_TRUE(row.contains("clipping." + key)) << csv.Out;
        // CSV fields are text, so the JSON number is written out first: 1 becomes "1".
        EXPECT_EQ(row.at("clipping." + key), clipping["clipping"][key].dump());
        EXPECT_EQ(row.at("shadowClipping." + key), clipping["shadowClipping"][key].dump());
    }
    // A lower threshold moves both alike: the grey 30000 is burnt on every channel.
    const CliRun low = RunCli({"report", "--format", "json", "--burnt", "65024", input.string()});
    ASSERT_EQ(low.Status, 0) << low.Err;
    const CliRun lowCounts =
        RunCli({"clipping", "--format", "json", "--burnt", "65024", input.string()});
    // Only the agreement of the two commands is checked here, not a fixed count.
    EXPECT_EQ(nlohmann::json::parse(low.Out).at(0)["clipping"],
              nlohmann::json::parse(lowCounts.Out)["clipping"]);

    const CliRun text = RunCli({"report", input.string()});
    ASSERT_EQ(text.Status, 0) << text.Err;
    EXPECT_EQ(text.Out.find("All channels clipped"), std::string::npos)
        << "only camera raws have the line";
}

TEST(ClippingCommandRaw, ReportLineCountsTheCellsWithEveryChannelClipped) {
    const fs::path folder = ScratchFolder("cli-clipping-dng");
    // 30x24 RGGB sites, black 256; the top-left 10x8 corner clipped at 4000 on every site, and
    // the second greens of the bottom right 10x12 too.
    const DngFixture dng = SensorDng(30, 24, 256.0F, 4095);
    // Boxes are given as left, top, right and bottom, with the last two outside the box. The first
    // covers 10x8 sites, which is 5 * 4 = 20 cells, and the second 10x12 sites, which is 5 * 6 =
    // 30 cells. The value 4000 lies below the white level of 4095, so the counts expected below
    // need a saturation point lower than the white level.
    const std::vector<std::uint16_t> samples = BoxedSiteSamples(
        dng, {1256, 2256, 2256, 3256},
        {{0, 0, 10, 8, {4000, 4000, 4000, 4000}}, {20, 12, 30, 24, {1256, 2256, 4000, 3256}}});
    const fs::path path = folder / "clipped.dng";
    WriteDngFixture(path, dng, samples);
    // The German locale shows that the percentage follows the user's decimal sign: 20 / 180 is
    // 11.1%, written "11,1%".
    const CliRun text = RunCli({"report", path.string()}, {{}, {"LC_ALL=de_DE.UTF-8"}});
    ASSERT_EQ(text.Status, 0) << text.Err;
    // 20 of 180 cells.
    EXPECT_TRUE(text.Out.ends_with("\nAll channels clipped: 20 cells (11,1%)\n")) << text.Out;
    const CliRun json = RunCli({"report", "--format", "json", path.string()});
    ASSERT_EQ(json.Status, 0) << json.Err;
    // One clipped green of the two is enough for a cell to count under "G", which gives the 30
    // cells of the second box. The 20 corner cells appear only under "RGB".
    const nlohmann::json expected = {{"R", 0},  {"G", 30}, {"B", 0},   {"RG", 0},
                                     {"RB", 0}, {"GB", 0}, {"RGB", 20}};
    EXPECT_EQ(nlohmann::json::parse(json.Out).at(0)["clipping"], expected);
    const CliRun counts = RunCli({"clipping", "--format", "json", path.string()});
    ASSERT_EQ(counts.Status, 0) << counts.Err;
    EXPECT_EQ(nlohmann::json::parse(counts.Out)["clipping"], expected);
}

TEST(ClippingCommandSamples, ReportAndCommandAgreeOnTheRawSample) {
    const fs::path sample = SamplesFolder() / "raw" / "sample3.dng";
    if (SamplesFolder().empty() || !fs::exists(sample)) {
        GTEST_SKIP() << "no raw samples";
    }
    const CliRun counts = RunCli({"clipping", "--format", "json", sample.string()});
    ASSERT_EQ(counts.Status, 0) << counts.Err;
    const nlohmann::json clipping = nlohmann::json::parse(counts.Out);
    const CliRun json = RunCli({"report", "--format", "json", sample.string()});
    ASSERT_EQ(json.Status, 0) << json.Err;
    const nlohmann::json record = nlohmann::json::parse(json.Out).at(0);
    EXPECT_EQ(record["clipping"], clipping["clipping"]);
    EXPECT_EQ(record["shadowClipping"], clipping["shadowClipping"]);
    const CliRun text = RunCli({"report", sample.string()});
    ASSERT_EQ(text.Status, 0) << text.Err;
    const std::string line =
        "\nAll channels clipped: " + clipping["clipping"]["RGB"].dump() + " cells (";
    // The line is searched for only up to the opening bracket, so the percentage is not compared.
    EXPECT_NE(text.Out.find(line), std::string::npos) << text.Out;
    // Without some fully clipped cells in the sample, the comparisons above could pass on zeros
    // alone.
    EXPECT_GT(clipping["clipping"]["RGB"].get<std::int64_t>(), 0);
}

}  // namespace
}  // namespace levrano::testing
