// What levrano-cli writes for people and scripts: one line per failure whatever a file name holds,
// reasons without the core's procedure names, nothing on standard error but failures, and option
// values written onto their options.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bmp_fixture.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/samples.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs levrano-cli on tiny bitmaps in a scratch folder and compares exit status, standard output
// and standard error with expected text. SetUp has to make the folder first: Picture writes into
// it, Cli starts the program inside it, and its absolute name is kept as a prefix for the messages
// that quote full paths. The tests go from failure lines and JSON records, through names printed
// on success, to the ways an option's value may be spelled. They tell status 1, a file that
// failed, from status 2, a call that was malformed.
class CliMessages : public CliFixture {
  protected:
    void SetUp() override {
        CliFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // setup here would go on in a skipped test.
        if (IsSkipped()) {
            return;
        }
        folder_ = ScratchFolder("cli_messages");
        // The paths are compared as text, so links in the scratch path are resolved here.
        // canonical needs the folder to exist, hence the order of these two lines.
        shown_ = fs::canonical(folder_).string() + "/";
    }

    // Runs the program inside the scratch folder, so that names stay as the rows write them.
    [[nodiscard]] CliRun Cli(const std::vector<std::string>& args) const {
        // The fixed locale keeps the expected texts independent of the machine's settings.
        return RunCli(args, {folder_, {"LC_ALL=C"}});
    }

    // A 4x2 picture of two greys and white.
    void Picture(const std::string& name) const {
        BmpFixture f;
        f.Width = 4;
        f.Height = 2;
        // One value per pixel, so the count has to follow Width x Height: 4 x 2 = 8.
        f.Pixels = {0x101010, 0x808080, 0xFFFFFF, 0x808080, 0x101010, 0x808080, 0xFFFFFF, 0x404040};
        WriteFile((folder_ / name).string(), WriteBmp(f));
    }

    fs::path folder_;
    std::string shown_;  ///< the scratch folder as the program names it, with a trailing "/"
};

// Each of these must work with one file name and no option, because the loops below pass nothing
// else.
constexpr const char* kCommands[] = {"info", "report", "histogram", "plot", "zones"};

// Raw is the name given to the program, Shown the same name as a message must print it. In the
// rows below a literal is split after \x0b and \x01 because the next letter, e or d, is a hex
// digit and would otherwise be read as part of the escape.
struct NameRow {
    std::string Raw;
    std::string Shown;
};

// Every control byte is escaped; the backslash, like any other byte, is kept.
const std::vector<NameRow> kNames = {
    {"new\nline.bmp", "new\\nline.bmp"},
    {"tab\tand\rcr.bmp", "tab\\tand\\rcr.bmp"},
    {"vt\x0b"
     "esc\x1b[7m.bmp",
     "vt\\x0besc\\x1b[7m.bmp"},
    {"nul\x01"
     "del\x7f.bmp",
     "nul\\x01del\\x7f.bmp"},
    {"back\\nslash.bmp", "back\\nslash.bmp"},
};

// None of these files is created, so every command fails on the missing input.
TEST_F(CliMessages, FailureIsOneLineWithControlBytesOfNameAndReasonEscaped) {
    for (const NameRow& row : kNames) {
        for (const char* command : kCommands) {
            SCOPED_TRACE(std::string(command) + " " + row.Shown);
            const CliRun run = Cli({command, row.Raw});
            EXPECT_EQ(run.Status, 1);
            EXPECT_EQ(run.Out, "");
            // The reason names the absolute path: the name's bytes are escaped there too.
            EXPECT_EQ(run.Err,
                      "levrano-cli: " + row.Shown + ": No such file: " + shown_ + row.Shown + "\n");
        }
    }
}

TEST_F(CliMessages, ReasonHasNoProcedureNameAndRecordsKeepTheRawText) {
    // Without a '.' no output name can be made: the zone maps and the plot fail inside the core,
    // with a reason that quotes the name.
    const std::string raw = "pic\x0bture";
    // The picture has to exist, so that the failure comes from making the output name and not from
    // a missing input.
    Picture(raw);
    for (const char* command : {"plot", "zones"}) {
        SCOPED_TRACE(command);
        const CliRun run = Cli({command, raw});
        EXPECT_EQ(run.Status, 1);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err,
                  "levrano-cli: pic\\x0bture: Invalid procedure call or argument: no "
                  "'.' in 'pic\\x0bture'\n");
    }
    // JSON escapes by itself: the record holds the name and the reason as they are.
    const CliRun zones = Cli({"zones", "--shares-format", "json", raw});
    // The run fails, yet standard output must still be a complete JSON document, with the failure
    // inside its record.
    EXPECT_EQ(zones.Status, 1);
    const Json maps = Json::parse(zones.Out);
    ASSERT_EQ(maps.size(), 1u) << zones.Out;
    // Parsing has already undone JSON's own escapes, so the comparison is with the raw byte 0x0b
    // and not with the text \x0b.
    EXPECT_EQ(maps.at(0).at("file"), raw);
    EXPECT_EQ(maps.at(0).at("error"),
              "Invalid procedure call or argument: no '.' in '" + raw + "'");

    const std::string missing = "new\nline.bmp";
    const CliRun report = Cli({"report", "--format", "json", missing});
    EXPECT_EQ(report.Status, 1);
    const Json records = Json::parse(report.Out);
    ASSERT_EQ(records.size(), 1u) << report.Out;
    EXPECT_EQ(records.at(0).at("file"), missing);
    EXPECT_EQ(records.at(0).at("error"), "No such file: " + shown_ + missing);
}

TEST_F(CliMessages, NamesOnStandardOutputStayOneLineEach) {
    const std::string raw = "two\nlines.bmp";
    Picture(raw);
    Picture("plain.bmp");

    const CliRun info = Cli({"info", raw});
    EXPECT_EQ(info.Status, 0) << info.Err;
    EXPECT_EQ(info.Out, "two\\nlines.bmp: 4x2, 8-bit, BMP\n");

    // The file under test comes second, so that its heading follows other output and the search
    // can demand a line break before it.
    const CliRun report = Cli({"report", "plain.bmp", raw});
    EXPECT_EQ(report.Status, 0) << report.Err;
    EXPECT_NE(report.Out.find("\n==> two\\nlines.bmp <==\n"), std::string::npos) << report.Out;

    const CliRun plot = Cli({"plot", raw});
    EXPECT_EQ(plot.Status, 0) << plot.Err;
    // The plot's first line is taken over unchecked, and the rest must be exactly the path. With
    // no line break at all, npos + 1 wraps to 0, scale is empty and the comparison fails unless
    // the output is the bare path.
    const std::string scale = plot.Out.substr(0, plot.Out.find('\n') + 1);
    EXPECT_EQ(plot.Out, scale + shown_ + "two\\nlines_HIS.gif\n");
    // Only the printed name is escaped; the file on disk carries the real line break.
    EXPECT_TRUE(fs::exists(folder_ / "two\nlines_HIS.gif"));

    const CliRun zones = Cli({"zones", raw});
    EXPECT_EQ(zones.Status, 0) << zones.Err;
    std::string maps;
    // The order of the letters matters: the joined lines are compared with the whole output, so a
    // map out of turn or an extra line fails.
    for (const char letter : {'R', 'G', 'B', 'L'}) {
        maps += shown_ + "two\\nlines_ZON_" + letter + ".gif\n";
        EXPECT_TRUE(fs::exists(folder_ / (std::string("two\nlines_ZON_") + letter + ".gif")));
    }
    EXPECT_EQ(zones.Out, maps);
}

TEST_F(CliMessages, SuccessLeavesStandardErrorEmpty) {
    Picture("plain.bmp");
    for (const char* command : kCommands) {
        SCOPED_TRACE(command);
        const CliRun run = Cli({command, "plain.bmp"});
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_NE(run.Out, "");
        EXPECT_EQ(run.Err, "");
    }
}

// Both members are complete argument lists, starting with the command.
struct SpellingRow {
    std::vector<std::string> Attached;
    std::vector<std::string> Separate;
};

TEST_F(CliMessages, ValueWrittenOntoItsOptionMeansTheSame) {
    Picture("plain.bmp");
    fs::create_directory(folder_ / "maps");
    const std::string f = "plain.bmp";
    // The histogram row also sets a decimal comma against a point: 1,0 must mean 1.0. In --region
    // the commas separate the four numbers.
    const std::vector<SpellingRow> rows = {
        {{"info", "--jobs=2", f, f}, {"info", "--jobs", "2", f, f}},
        {{"info", "-j2", f, f}, {"info", "-j", "2", f, f}},
        {{"info", "--format=json", f}, {"info", "--format", "json", f}},
        {{"report", "--gamma=1.8", "--black=5", "--burnt=65100", "--region=0,0,2,1", "--format=csv",
          f},
         {"report", "--gamma", "1.8", "--black", "5", "--burnt", "65100", "--region", "0,0,2,1",
          "--format", "csv", f}},
        {{"report", "--raw", "--bayer=BGGR", f}, {"report", "--raw", "--bayer", "BGGR", f}},
        {{"histogram", "--gamma=1,0", f}, {"histogram", "--gamma", "1.0", f}},
        {{"plot", "--output=a.gif", "--zoom-x=3", "--zoom-y=1", "--sector=2", "--channels=RG", f},
         {"plot", "--output", "a.gif", "--zoom-x", "3", "--zoom-y", "1", "--sector", "2",
          "--channels", "RG", f}},
        {{"plot", "-ob.png", f}, {"plot", "-o", "b.png", f}},
        {{"plot", "--output=b.png", f}, {"plot", "-o", "b.png", f}},
        {{"zones", "--system=D", "--format=png", "--output-dir=maps", "--shares-format=json", f},
         {"zones", "--system", "D", "--format", "png", "--output-dir", "maps", "--shares-format",
          "json", f}},
    };
    for (const SpellingRow& row : rows) {
        SCOPED_TRACE(row.Attached[0] + " " + row.Attached[1]);
        const CliRun attached = Cli(row.Attached);
        // Both spellings use the same output names, so this run has to replace what the first one
        // wrote.
        const CliRun separate = Cli(row.Separate);
        // Equal output alone would not do, since two runs failing alike would also match.
        EXPECT_EQ(attached.Status, 0) << attached.Err;
        EXPECT_EQ(separate.Status, 0) << separate.Err;
        EXPECT_NE(attached.Out, "");
        EXPECT_EQ(attached.Out, separate.Out);
        EXPECT_EQ(attached.Err, separate.Err);
    }
    EXPECT_TRUE(fs::exists(folder_ / "a.gif"));
    EXPECT_TRUE(fs::exists(folder_ / "b.png"));
    EXPECT_TRUE(fs::exists(folder_ / "maps" / "plain_ZON_L.png"));
}

TEST_F(CliMessages, WrittenOnValuesThatDoNotFitAreUsageErrorsNamingTheOption) {
    Picture("plain.bmp");
    const std::string f = "plain.bmp";
    // Each message is the text after the program and command names. A long option's value starts
    // after the equals sign, but a short option takes all that follows its letter, so -j=2 yields
    // '=2'. An empty value still counts as one: --no-key= is refused.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"report", "--raw=1", f}, "option --raw takes no value (got '--raw=1')"},
        {{"plot", "--lines=yes", f}, "option --lines takes no value (got '--lines=yes')"},
        {{"zones", "--no-key=", f}, "option --no-key takes no value (got '--no-key=')"},
        {{"report", "--help=1"}, "option --help takes no value"},
        {{"info", "--jobs=0", f}, "--jobs must be an integer from 1 to 1024 (got '0')"},
        {{"info", "-j=2", f}, "--jobs must be an integer from 1 to 1024 (got '=2')"},
        {{"plot", "--output=", f}, "--output needs a file name"},
        {{"info", "--frobnicate=3", f}, "unknown option '--frobnicate=3'"},
        {{"histogram", "-j4", f}, "unknown option '-j4'"},
        {{"report", "-o", "x", f}, "unknown option '-o'"},
        {{"report", "-vx", f}, "unknown option '-vx'"},
    };
    for (const auto& [args, message] : rows) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const CliRun run = Cli(args);
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Out, "");
        // A search, not an exact match, because further text may follow the message.
        EXPECT_NE(run.Err.find("levrano-cli: " + args[0] + ": " + message), std::string::npos)
            << run.Err;
    }
    // After "--" such words are files.
    Picture("--jobs=2");
    Picture("-j2");
    // Without the "--" both words would set the number of jobs, as in the spelling rows above.
    const CliRun files = Cli({"info", "--", "--jobs=2", "-j2"});
    EXPECT_EQ(files.Status, 0) << files.Err;
    EXPECT_EQ(files.Out, "--jobs=2: 4x2, 8-bit, BMP\n-j2: 4x2, 8-bit, BMP\n");
}

}  // namespace
}  // namespace levrano::testing
