/*
 * Runs the plot command of levrano-cli on small pictures and checks its exit status, its two
 * output streams and single pixels of the GIF it writes. The fixture paints an image with one
 * level per channel, so the columns that must be coloured can be worked out by hand. A test passes
 * its options through a helper that puts the command name in front, then decodes the GIF and reads
 * chosen points. The expected statuses are 0 for success, 1 for a file that cannot be read, named
 * or written, and 2 for a usage error.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/raster_component.h"
#include "tests/support/cli_run.h"
#include "tests/support/gif_decode.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

/// Writes a 16-bit RGB TIFF whose every pixel is (r, g, b).
void WriteUniformTiff(const fs::path& path, int width, int height, std::uint16_t r, std::uint16_t g,
                      std::uint16_t b) {
    const TiffFixture fixture =
        Rgb16Tiff(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    std::vector<std::uint32_t> samples;
    // The order of the pixels does not matter here because they are all equal; only the total of
    // width * height * 3 samples has to agree with the fixture's dimensions.
    for (int i = 0; i < width * height; ++i) {
        samples.insert(samples.end(), {r, g, b});
    }
    WriteTiffFixture(path, fixture, samples);
}

// GoogleTest builds a new fixture object for each test, so the image is written afresh every time.
// The folder name is the same for all tests of this class, and those that expect no GIF rely on
// finding none left from an earlier test.
class PlotCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        if (CliPath().empty() || !fs::exists(CliPath())) {
            // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies
            // may take the executable and the image for granted.
            GTEST_SKIP() << "LEVRANO_CLI does not name the built levrano-cli";
        }
        folder_ = ScratchFolder("cli_plot");
        // 8 pixels: red at the top level, green in the middle, blue at 0.
        image_ = folder_ / "img.tif";
        WriteUniformTiff(image_, 4, 2, 65535, 32768, 0);
    }

    // Puts "plot" before the arguments, so a test lists only options and files. An empty list
    // therefore runs the bare command, which the test without a file uses.
    static CliRun Run(const std::vector<std::string>& args) {
        std::vector<std::string> all{"plot"};
        all.insert(all.end(), args.begin(), args.end());
        return RunCli(all);
    }

    // The name the command picks when --output is absent: the image's stem plus "_HIS.gif", in the
    // same folder. The generic form has forward slashes, as the path printed by the command is
    // compared with it as text.
    [[nodiscard]] std::string Gif() const { return (folder_ / "img_HIS.gif").generic_string(); }

    fs::path folder_;
    fs::path image_;
};

// The colour expected at points of the plot where no visible channel has pixels and no grid line
// or highlight is drawn.
constexpr imaging::Colour kBarGrey = imaging::Rgb(190, 190, 190);

// The default width of 512 columns spreads 65536 levels at 128 a column: level 32768 falls in
// column 256 and level 65535 in column 511. Column 300 covers levels 38400 to 38527, which hold no
// pixels.
TEST_F(PlotCommand, DefaultViewSavesTheLinearPlotBesideTheImage) {
    const CliRun run = Run({image_.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "Ymax=8 pixels (100% of absolute maximum)\n" + Gif() + "\n");
    // The written name is on standard output; standard error is for failures.
    EXPECT_EQ(run.Err, "");
    const DecodedGif gif = DecodeGif(Gif());
    ASSERT_EQ(gif.Width, 512);
    ASSERT_EQ(gif.Height, 256);
    // Every pixel counts once per channel: full-height columns at levels 0, 32768 and 65535.
    for (const int y : {30, 130, 254}) {
        SCOPED_TRACE("row " + std::to_string(y));
        EXPECT_EQ(gif.At(0, y), imaging::Rgb(0, 0, 255));
        EXPECT_EQ(gif.At(256, y), imaging::Rgb(0, 255, 0));
        EXPECT_EQ(gif.At(511, y), imaging::Rgb(255, 0, 0));
        EXPECT_EQ(gif.At(300, y), kBarGrey);
    }
    EXPECT_EQ(gif.At(64, 1), imaging::Rgb(135, 135, 135));  // grid on by default
}

// Vertical zoom 1 halves the top of the scale, from 8 pixels to 4, hence the 50%. Each of the
// other options is checked by a point that looks different in the default view.
TEST_F(PlotCommand, ViewOptionsReachTheDrawing) {
    const std::string out = (folder_ / "view.gif").generic_string();
    const CliRun run = Run({"--zoom-y", "1", "--channels", "RG", "--no-grid", "--no-labels",
                            "--ev-divisions", "--output", out, image_.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "Ymax=4 pixels (50% of absolute maximum)\n" + out + "\n");
    // An explicit --output replaces the default name; it does not add a second file.
    EXPECT_FALSE(fs::exists(Gif()));
    const DecodedGif gif = DecodeGif(out);
    ASSERT_EQ(gif.Width, 512);
    EXPECT_EQ(gif.At(0, 130), kBarGrey);  // blue is hidden
    EXPECT_EQ(gif.At(256, 130), imaging::Rgb(0, 255, 0));
    EXPECT_EQ(gif.At(64, 1), kBarGrey);                // no grid
    EXPECT_EQ(gif.At(3, 200), imaging::Rgb(0, 0, 0));  // first EV division at gamma 2.2
}

// At zoom 0 one column stands for one level. Sector 127 starts at (127 - 1) * 256 = 32256, and
// 32768 - 32256 gives column 512. The neighbours on both sides must stay empty, which shows that
// the column is exactly one level wide.
TEST_F(PlotCommand, FineZoomAndSectorChooseTheWindow) {
    // Zoom 0, sector 127: levels 32256..33023, so level 32768 is column 512.
    const CliRun run = Run({"--zoom-x", "0", "--sector", "127", "--no-grid", image_.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const DecodedGif gif = DecodeGif(Gif());
    ASSERT_EQ(gif.Width, 768);
    EXPECT_EQ(gif.At(512, 130), imaging::Rgb(0, 255, 0));
    EXPECT_EQ(gif.At(511, 130), kBarGrey);
    EXPECT_EQ(gif.At(513, 130), kBarGrey);
}

TEST_F(PlotCommand, LinesAndEmptyLevels) {
    const CliRun run = Run({"--lines", "--empty-levels", "--no-grid", image_.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const DecodedGif gif = DecodeGif(Gif());
    // Column 300 has no pixels, so --empty-levels turns it from the usual 190 grey to the lighter
    // 220.
    EXPECT_EQ(gif.At(300, 130), imaging::Rgb(220, 220, 220));
    // The green line climbs from row 256 to row -1 across columns 255 and 256.
    EXPECT_EQ(gif.At(256, 60), imaging::Rgb(48, 170, 48));
    // The climb is split between two columns: the upper half of the plot is drawn in column 256
    // and the lower half in column 255, so row 60 is read in one and row 200 in the other.
    EXPECT_EQ(gif.At(255, 200), imaging::Rgb(48, 170, 48));
}

TEST_F(PlotCommand, LogViewIsDrawnOnTheEvAxis) {
    const CliRun run = Run({"--log", image_.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(run.Out.starts_with("Ymax=8 pixels (100% of absolute maximum)\n")) << run.Out;
    const DecodedGif gif = DecodeGif(Gif());
    EXPECT_EQ(gif.Width, 512);
    // Sixteen EV over 512 columns make 32 columns per EV, so a division falls on column 32.
    EXPECT_EQ(gif.At(32, 200), imaging::Rgb(0, 0, 0));  // log divisions on by default
}

// Level 0 has no logarithm and enters no bin. All nine pixels are at 0, so the histogram is empty
// and the reported maximum is 1, not 9. Divisions and grid are switched off because their lines
// would cover the highlight in some columns.
TEST_F(PlotCommand, AllBlackImageInLogModeHighlightsEveryColumn) {
    const fs::path black = folder_ / "black.tif";
    WriteUniformTiff(black, 3, 3, 0, 0, 0);
    const CliRun run =
        Run({"--log", "--empty-levels", "--no-ev-divisions", "--no-grid", black.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "Ymax=1 pixels (100% of absolute maximum)\n" +
                           (folder_ / "black_HIS.gif").generic_string() + "\n");
    const DecodedGif gif = DecodeGif((folder_ / "black_HIS.gif").generic_string());
    ASSERT_EQ(gif.Width, 512);
    for (int x = 0; x < 512; ++x) {
        // ASSERT stops at the first wrong column, so a broken plot gives one message instead of up
        // to 512.
        ASSERT_EQ(gif.At(x, 200), imaging::Rgb(220, 220, 220)) << "column " << x;
    }
}

// Zoom 4 is the coarsest in log mode and halves the default width to 256. Only the absence of a
// black division is checked, since the colour that remains at that point is not the subject.
TEST_F(PlotCommand, LogZoomFourWithoutDivisions) {
    const CliRun run = Run({"--log", "--zoom-x", "4", "--no-ev-divisions", image_.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const DecodedGif gif = DecodeGif(Gif());
    EXPECT_EQ(gif.Width, 256);
    EXPECT_NE(gif.At(32, 200), imaging::Rgb(0, 0, 0));
}

// One rejected command line: a label for the test name, the options without the image, and a part
// of the message that standard error must contain.
struct BadArgsRow {
    const char* Name;
    std::vector<std::string> Args;
    const char* Message;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of BadArgsRow. It makes a failure show the label instead of the bytes of the struct.
void PrintTo(const BadArgsRow& row, std::ostream* os) {
    *os << row.Name;
}

class PlotCommandUsage : public PlotCommand, public ::testing::WithParamInterface<BadArgsRow> {};

TEST_P(PlotCommandUsage, NamesTheOptionAndExitsTwo) {
    std::vector<std::string> args = GetParam().Args;
    // The image goes last and is valid, so the option under test is the only reason to refuse the
    // call.
    args.push_back(image_.string());
    const CliRun run = Run(args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find(GetParam().Message), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_FALSE(fs::exists(Gif()));
}

// Several limits depend on other options. Zoom 5 is valid in linear mode but too high with --log.
// Sectors advance by 256 columns under a 768-column window: linear zoom 0 has (65536 - 768) / 256
// + 1 = 254 of them, and log zoom 1, with 2048 columns, has 6. The default view shows everything
// at once and so has a single sector.
INSTANTIATE_TEST_SUITE_P(
    BadValues, PlotCommandUsage,
    ::testing::Values(
        BadArgsRow{"ZoomXLinear", {"--zoom-x", "9"}, "--zoom-x must be an integer from 0 to 8"},
        BadArgsRow{
            "ZoomXLog", {"--log", "--zoom-x", "5"}, "--zoom-x must be an integer from 0 to 4"},
        BadArgsRow{"ZoomXText", {"--zoom-x", "two"}, "--zoom-x must be an integer from 0 to 8"},
        BadArgsRow{"ZoomY", {"--zoom-y", "17"}, "--zoom-y must be an integer from 0 to 16"},
        BadArgsRow{
            "SectorOfDefaultZoom", {"--sector", "2"}, "--sector must be an integer from 1 to 1"},
        BadArgsRow{"SectorOfFineZoom",
                   {"--zoom-x", "0", "--sector", "255"},
                   "--sector must be an integer from 1 to 254"},
        BadArgsRow{"SectorOfLogZoom",
                   {"--log", "--zoom-x", "1", "--sector", "0"},
                   "--sector must be an integer from 1 to 6"},
        BadArgsRow{"Channels", {"--channels", "RX"}, "--channels must be one or more of R, G, B"},
        BadArgsRow{
            "ChannelsTwice", {"--channels", "RR"}, "--channels must be one or more of R, G, B"},
        BadArgsRow{"UnknownOption", {"--bars"}, "unknown option '--bars'"},
        BadArgsRow{"Gamma", {"--gamma", "3"}, "--gamma must be 1.0 to 2.2"}),
    [](const auto& row) { return std::string(row.param.Name); });

TEST_F(PlotCommand, MissingValueAtTheEndIsAUsageError) {
    // The image comes first here; placed after --sector it would be taken as the option's value.
    const CliRun run = Run({image_.string(), "--sector"});
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("option --sector needs a value"), std::string::npos) << run.Err;
}

TEST_F(PlotCommand, NoFileIsAUsageError) {
    const CliRun run = Run({});
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("usage: levrano-cli plot"), std::string::npos) << run.Err;
}

TEST_F(PlotCommand, HelpListsTheViewOptions) {
    const CliRun run = Run({"--help"});
    EXPECT_EQ(run.Status, 0);
    for (const char* option : {"--log", "--zoom-x", "--zoom-y", "--sector", "--channels", "--lines",
                               "--empty-levels", "--ev-divisions", "--no-ev-divisions",
                               "--no-labels", "--no-grid", "--output", "--gamma"}) {
        EXPECT_NE(run.Out.find(option), std::string::npos) << option;
    }
}

TEST_F(PlotCommand, UnreadableFileFails) {
    const fs::path bad = folder_ / "bad.tif";
    std::ofstream(bad) << "not a picture";
    const CliRun run = Run({bad.string()});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_FALSE(fs::exists(folder_ / "bad_HIS.gif"));
}

TEST_F(PlotCommand, NameWithoutDotIsReportedAndNothingIsWritten) {
    const fs::path plain = folder_ / "plain";
    // The copy is a readable TIFF, so the failure comes from deriving the output name and not from
    // decoding.
    fs::copy_file(image_, plain);
    const CliRun run = Run({plain.string()});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "");
    // The reason without the procedure's name, which only the window's error box shows.
    EXPECT_EQ(run.Err, "levrano-cli: " + plain.string() +
                           ": Invalid procedure call or argument: no '.' in 'plain'\n");
    // Looks through the whole folder, since a GIF written by mistake could have a name the test
    // does not foresee.
    for (const auto& entry : fs::directory_iterator(folder_)) {
        EXPECT_NE(entry.path().extension(), ".gif") << entry.path();
    }
}

TEST_F(PlotCommand, UnwritableOutputFails) {
    // The folder "missing" is never created, so the output file cannot be opened although the
    // image itself is fine.
    const CliRun run = Run({"--output", (folder_ / "missing" / "x.gif").string(), image_.string()});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_NE(run.Err.find("Cannot write GIF file"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("DibujarHistograma"), std::string::npos) << run.Err;
}

TEST_F(PlotCommand, RealPhotographsPlotInBothModes) {
    const fs::path samples = SamplesFolder();
    if (samples.empty()) {
        GTEST_SKIP() << "no sample folder";
    }
    for (const char* name : {"jpeg/cat.jpg", "tiff/misc/rgb-3c-16b.tiff"}) {
        const fs::path source = samples / name;
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(source));
        const fs::path copy = folder_ / source.filename();
        // The plot is saved beside its input, so the samples are copied first and their own folder
        // stays unchanged.
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
        const std::string gif = (folder_ / (copy.stem().string() + "_HIS.gif")).generic_string();
        // Both modes write to the same GIF name. It is decoded straight after each run, before the
        // next mode replaces it.
        for (const bool log : {false, true}) {
            const CliRun run = log ? Run({"--log", copy.string()}) : Run({copy.string()});
            ASSERT_EQ(run.Status, 0) << run.Err;
            EXPECT_TRUE(run.Out.starts_with("Ymax=")) << run.Out;
            EXPECT_TRUE(run.Out.ends_with(gif + "\n")) << run.Out;
            const DecodedGif decoded = DecodeGif(gif);
            EXPECT_EQ(decoded.Width, 512);
            EXPECT_EQ(decoded.Height, 256);
        }
    }
}

}  // namespace
}  // namespace levrano::testing
