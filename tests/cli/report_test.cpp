/*
 * Runs the report and histogram commands of levrano-cli and compares their text with results
 * worked out from tiny images. The fixture writes a four-pixel bitmap whose full report is kept as
 * a constant, and tests that need 16-bit, sensor or 1-bit data write a TIFF of their own. Calls
 * run under the C locale unless a test chooses another, since the locale decides the decimal sign.
 * Beyond the numbers, the tests cover how several files share one output, how options end, and
 * which errors give status 1 or 2.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/analysis/fixtures.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano {
namespace {

namespace fs = std::filesystem;
using testing::Lines;
using testing::WriteBmp24;

/// An uncompressed 16-bit TIFF of `channels` (1 or 3) interleaved samples.
void WriteTiff16(const fs::path& path, std::uint32_t width, std::uint32_t height,
                 std::uint16_t channels, const std::vector<std::uint16_t>& samples) {
    testing::TiffFixture fixture;
    fixture.Width = width;
    fixture.Height = height;
    fixture.BitsPerSample = 16;
    fixture.SamplesPerPixel = channels;
    fixture.Photometric = channels == 3 ? 2 : 1;
    // The iterator pair widens the 16-bit samples to the 32-bit ones the fixture writer takes.
    testing::WriteTiffFixture(path, fixture, {samples.begin(), samples.end()});
}

class CliReportTest : public testing::CliFixture {
  protected:
    void SetUp() override {
        testing::CliFixture::SetUp();
        // A skip in the base SetUp returns from that function only. Without this check the code
        // below would still run and write files for a test that is not going to run.
        if (IsSkipped()) {
            return;
        }
        folder =
            testing::ScratchFolder(std::string("cli-report-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        worked = folder / "worked.bmp";
        // Four pixels in R, G, B order: black, white and twice (128, 64, 32). The repeated pixel
        // makes the histogram peak 2, and its three different values give each channel other gaps.
        WriteBmp24(worked, 4, 1, {0, 0, 0, 255, 255, 255, 128, 64, 32, 128, 64, 32});
    }

    /// Runs levrano-cli with `args` under `environment`.
    static testing::CliRun Cli(const std::vector<std::string>& args,
                               const std::string& environment = "LC_ALL=C") {
        return testing::RunCli(args, {{}, {environment}});
    }

    fs::path folder;
    fs::path worked;
};

const char* const kWorkedReport =
    "4x1 (0 Mpx) 8-bit image\n"
    "Total pixels: 4 (4x1 image)\n"
    "Black levels: {1;1;1} -> {25%;25%;25%}\n"
    "Burnt levels: {1;1;1} -> {25%;25%;25%}\n"
    "Histogram maximum: 2 pixels in level B=8192\n"
    "\n"
    "Filled levels (8-bit range reference):\n"
    "  R: 3 (1.2% of available)\n"
    "  G: 3 (1.2% of available)\n"
    "  B: 3 (1.2% of available)\n"
    "Dynamic range (8-bit range reference):\n"
    "  RGB: 256 (100% of available), range [0..255]\n"
    "  R: 256 (100% of available), range [0..255]\n"
    "  G: 256 (100% of available), range [0..255]\n"
    "  B: 256 (100% of available), range [0..255]\n"
    "Tonal quality (8-bit range reference):\n"
    "  R: 0.8% levels, 0.4% gap std dev, 35.4% ampl std dev\n"
    "  G: 0.8% levels, 49.8% gap std dev, 35.4% ampl std dev\n"
    "  B: 0.8% levels, 74.9% gap std dev, 35.4% ampl std dev\n";

TEST_F(CliReportTest, PrintsCaptionAndReportWithLineFeeds) {
    const testing::CliRun run = Cli({"report", worked.string()});
    EXPECT_EQ(run.Status, 0) << run.Err;
    // The exact comparison also rules out carriage returns and an added header, which a single
    // file does not get.
    EXPECT_EQ(run.Out, kWorkedReport);
    EXPECT_EQ(run.Err, "");
}

TEST_F(CliReportTest, SeveralFilesGetHeadersAndAFailingOneIsSkipped) {
    const fs::path missing = folder / "missing.tif";
    const fs::path garbage = folder / "garbage.tif";
    std::ofstream(garbage) << "II*\0 this is not a tiff";
    // The good file stands first and last, so the output shows that work goes on after two
    // failures and that a repeated file is reported again.
    const testing::CliRun run =
        Cli({"report", worked.string(), missing.string(), garbage.string(), worked.string()});
    EXPECT_EQ(run.Status, 1);
    const std::string header = "==> " + worked.string() + " <==\n";
    // One empty line separates two reports. The failed files leave neither a header nor an extra
    // empty line on standard output.
    EXPECT_EQ(run.Out, header + kWorkedReport + "\n" + header + kWorkedReport);
    EXPECT_NE(run.Err.find(missing.string()), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find(garbage.string()), std::string::npos) << run.Err;
}

TEST_F(CliReportTest, SixteenBitOptionsAndRawMode) {
    const fs::path tiff = folder / "raw.tif";
    // 2x2 RGGB sensor data: red 0, greens 500, blue 65535.
    WriteTiff16(tiff, 2, 2, 1, {0, 500, 500, 65535});
    testing::CliRun run = Cli({"report", "--raw", tiff.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    // Shares are taken from all 4 pixels and not from the sites of one colour, so the single red
    // site counts as 25%. The greens at 500 are not black under the default threshold.
    EXPECT_NE(run.Out.find("2x2 (0 Mpx) 16-bit image\nTotal pixels: 4 (2x2 image)\n"
                           "Black levels: {1;0;0} -> {25%;0%;0%}\n"
                           "Burnt levels: {0;0;1} -> {0%;0%;25%}\n"),
              std::string::npos)
        << run.Out;
    // BGGR swaps the corners: the first site is now blue with 0 and the last red with 65535. The
    // black threshold includes its own value, so 500 makes both greens black, 2 of 4 pixels.
    run = Cli({"report", "--raw", "--bayer", "BGGR", "--black", "500", "--burnt", "65100",
               tiff.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("Black levels: {0;2;1} -> {0%;50%;25%}\n"
                           "Burnt levels: {1;0;0} -> {25%;0%;0%}\n"),
              std::string::npos)
        << run.Out;
}

TEST_F(CliReportTest, UsageErrorsExitTwoNamingTheOption) {
    struct Row {
        std::vector<std::string> Arguments;
        const char* Expected;
    };
    // "F" is a name for which no file is made. The errors must therefore come from the arguments
    // themselves, before an image is opened.
    const std::vector<Row> rows = {
        {{"report", "--black", "513", "F"}, "--black must be an integer from 0 to 512"},
        {{"report", "--black", "x", "F"}, "--black"},
        {{"report", "--burnt", "65536", "F"}, "--burnt must be an integer from 65024"},
        {{"report", "--burnt", "-1", "F"}, "--burnt must be an integer from 65024"},
        {{"report", "--gamma", "2.3", "F"}, "--gamma must be 1.0 to 2.2"},
        {{"report", "--gamma", "1.25", "F"}, "--gamma"},
        {{"report", "--bayer", "XYZW", "F"}, "--bayer must be one of RGGB, BGGR, GRBG, GBRG"},
        {{"report", "--frobnicate", "F"}, "unknown option '--frobnicate'"},
        {{"report"}, "no FILE"},
        {{"report", "--gamma"}, "needs a value"},
        {{"histogram", "F", "G"}, "one FILE only"},
        {{"histogram"}, "no FILE"},
    };
    for (const Row& row : rows) {
        std::string words;
        for (const std::string& word : row.Arguments) {
            words += word + " ";
        }
        SCOPED_TRACE(words);
        const testing::CliRun run = Cli(row.Arguments);
        EXPECT_EQ(run.Status, 2);
        EXPECT_NE(run.Err.find(row.Expected), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
    // The burnt threshold cannot exceed the top level of an 8-bit image, nor go under 65024
    // (lower thresholds are for camera raws, down to their saturation level).
    for (const char* burnt : {"65300", "65023", "0"}) {
        SCOPED_TRACE(burnt);
        const testing::CliRun run = Cli({"report", "--burnt", burnt, worked.string()});
        EXPECT_EQ(run.Status, 2);
        EXPECT_NE(
            run.Err.find("--burnt must be an integer from 65024 to 65280 for this image (got " +
                         std::string(burnt) + ")"),
            std::string::npos)
            << run.Err;
        EXPECT_EQ(run.Out, "");
    }
}

TEST_F(CliReportTest, DoubleDashEndsTheOptionsOfEveryCommand) {
    // A file whose name starts with "-" is reachable after "--" (run inside its folder).
    fs::copy_file(worked, folder / "-worked.bmp");
    // The call needs the folder as its working directory, because only a bare relative name starts
    // with a dash; a full path would not be mistaken for an option.
    const testing::CliCall inFolder{folder, {"LC_ALL=C"}};
    const testing::CliRun report = testing::RunCli({"report", "--", "-worked.bmp"}, inFolder);
    EXPECT_EQ(report.Status, 0) << report.Err;
    EXPECT_EQ(report.Out, kWorkedReport);
    const testing::CliRun histogram =
        testing::RunCli({"histogram", "--log", "--", "-worked.bmp"}, inFolder);
    EXPECT_EQ(histogram.Status, 0) << histogram.Err;
    EXPECT_EQ(histogram.Out.rfind("bin,R,G,B\n", 0), 0u) << histogram.Out.substr(0, 40);
    // The same name without "--" before it is read as an option and refused.
    const testing::CliRun unknown = testing::RunCli({"histogram", "-worked.bmp"}, inFolder);
    EXPECT_EQ(unknown.Status, 2);
    EXPECT_NE(unknown.Err.find("unknown option '-worked.bmp'"), std::string::npos) << unknown.Err;
    // After "--" even --log is a file name, so the command sees two files and complains about the
    // number, not about the option.
    const testing::CliRun twoFiles =
        testing::RunCli({"histogram", "--", "-worked.bmp", "--log"}, inFolder);
    EXPECT_EQ(twoFiles.Status, 2);
    EXPECT_NE(twoFiles.Err.find("one FILE only"), std::string::npos) << twoFiles.Err;
}

TEST_F(CliReportTest, HelpPrintsUsage) {
    for (const char* command : {"report", "histogram"}) {
        SCOPED_TRACE(command);
        const testing::CliRun run = Cli({command, "--help"});
        EXPECT_EQ(run.Status, 0);
        EXPECT_EQ(run.Out.rfind("usage: levrano-cli ", 0), 0u) << run.Out;
        EXPECT_NE(run.Out.find("--bayer"), std::string::npos);
    }
}

TEST_F(CliReportTest, CommaLocaleWritesCommas) {
    const char* candidates[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8"};
    std::string found;
    for (const char* name : candidates) {
        try {
            // The constructor throws std::runtime_error when the system lacks the locale. The loop
            // then tries the next name, and "found" stays empty if none exists.
            std::locale probe(name);
            found = name;
            break;
        } catch (const std::runtime_error&) {
        }
    }
    if (found.empty()) {
        GTEST_SKIP() << "skipped: no locale with a decimal comma (de_DE.UTF-8, fr_FR.UTF-8, "
                        "es_ES.UTF-8 or it_IT.UTF-8) is installed; scripts/test makes "
                        "de_DE.UTF-8 when it runs as root";
    }
    const testing::CliRun run = Cli({"report", worked.string()}, "LC_ALL=" + found);
    EXPECT_EQ(run.Status, 0);
    // The value is the 1.2% of the worked report, now with a comma, so only the decimal sign has
    // changed.
    EXPECT_NE(run.Out.find("  R: 3 (1,2% of available)"), std::string::npos) << run.Out;
}

TEST_F(CliReportTest, HistogramCsvHoldsEveryLevelOrBin) {
    const fs::path tiff = folder / "rgb.tif";
    // Three pixels of interleaved R, G, B. Red holds 0, 65535 and 7, green 1, 1 and 1000, blue
    // 65535, 32768 and 65534.
    WriteTiff16(tiff, 3, 1, 3, {0, 1, 65535, 65535, 1, 32768, 7, 1000, 65534});
    testing::CliRun run = Cli({"histogram", tiff.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    std::vector<std::string> lines = Lines(run.Out);
    // One heading and 65536 levels, empty ones included, so level n stands at index n + 1.
    ASSERT_EQ(lines.size(), 65537u);
    EXPECT_EQ(lines[0], "level,R,G,B");
    EXPECT_EQ(lines[1], "0,1,0,0");
    EXPECT_EQ(lines[2], "1,0,2,0");
    EXPECT_EQ(lines[8], "7,1,0,0");
    EXPECT_EQ(lines[1001], "1000,0,1,0");
    EXPECT_EQ(lines[32769], "32768,0,0,1");
    EXPECT_EQ(lines[65535], "65534,0,0,1");
    EXPECT_EQ(lines[65536], "65535,1,0,1");
    EXPECT_EQ(lines[3], "2,0,0,0");

    // With gamma 1.0 the bin is log2(level) * 256 rounded down: level 32768 gives 15 * 256 = 3840.
    // Levels 0 and 65535 enter no bin, so red shows 0 in the first and last bins and blue's last
    // bin counts 65534 alone.
    run = Cli({"histogram", "--log", "--gamma", "1.0", tiff.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    lines = Lines(run.Out);
    ASSERT_EQ(lines.size(), 4097u);
    EXPECT_EQ(lines[0], "bin,R,G,B");
    EXPECT_EQ(lines[1], "0,0,2,0");        // level 1 at gamma 1 is bin 0
    EXPECT_EQ(lines[3841], "3840,0,0,1");  // level 32768: one EV below the top
    EXPECT_EQ(lines[4096], "4095,0,0,1");  // level 65534
}

TEST_F(CliReportTest, DepthBelowEightIsRefusedWithTheMessage) {
    // A 1-bit TIFF.
    const fs::path tiff = folder / "bilevel.tif";
    testing::TiffFixture fixture;
    fixture.Width = 8;
    fixture.BitsPerSample = 1;
    testing::WriteTiffFixture(tiff, fixture, {1, 0, 1, 0, 0, 1, 0, 1});
    // The refused image comes first, so the report of the second file shows that the refusal ends
    // only its own file. The status is still 1.
    const testing::CliRun run = Cli({"report", tiff.string(), worked.string()});
    EXPECT_EQ(run.Status, 1);
    EXPECT_NE(run.Err.find("Image has 1 bits depth. Less than 8-bit images not permitted"),
              std::string::npos)
        << run.Err;
    EXPECT_NE(run.Out.find("4x1 (0 Mpx) 8-bit image"), std::string::npos);
}

}  // namespace
}  // namespace levrano
