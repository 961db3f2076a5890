/*
 * Runs the built command-line program's zones command on small TIFF pictures and checks its exit
 * status, both output streams and the GIF maps it leaves on disk. The fixture writes a one-colour
 * picture into a scratch folder before a test. The test then runs the command, compares standard
 * output with the map names it expects and decodes maps to compare single pixels. Bad arguments go
 * through a table of parameterised cases on the same fixture. The tests expect status 0 for
 * success, 1 for a file that failed and 2 for wrong usage.
 */
#include <array>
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
using imaging::Rgb;

// The order counts: MapList joins the names in this order, and the tables of expected colours are
// indexed by it.
constexpr std::array<char, 4> kLetters{'R', 'G', 'B', 'L'};

class ZonesCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so an absent
        // program gives skipped tests instead of failed ones.
        if (CliPath().empty() || !fs::exists(CliPath())) {
            GTEST_SKIP() << "LEVRANO_CLI does not name the built levrano-cli";
        }
        folder_ = ScratchFolder("cli_zones");
        // Every pixel (256, 32768, 1): at gamma 1 red is zone 10, green 17, blue 2, and the
        // luminance 19312.05 zone 16.
        image_ = folder_ / "img.tif";
        WriteImage(image_, {256, 32768, 1});
    }

    // Fills a 30 x 22 picture with one colour, so a test may sample any picture pixel of a map and
    // expect the same zone. Samples are interleaved red, green, blue: 660 pixels make 1980 values.
    static void WriteImage(const fs::path& path, const std::array<std::uint32_t, 3>& rgb) {
        TiffFixture fixture;
        fixture.Width = 30;
        fixture.Height = 22;
        fixture.BitsPerSample = 16;
        fixture.SamplesPerPixel = 3;
        fixture.Photometric = 2;
        std::vector<std::uint32_t> samples;
        for (std::uint32_t i = 0; i < fixture.Width * fixture.Height; ++i) {
            samples.insert(samples.end(), rgb.begin(), rgb.end());
        }
        WriteTiffFixture(path, fixture, samples);
    }

    // Puts the command name in front of the arguments. The symbolic link test calls RunCli
    // directly instead, because it also has to pass folder_ for its relative paths.
    static CliRun Run(const std::vector<std::string>& args) {
        std::vector<std::string> all{"zones"};
        all.insert(all.end(), args.begin(), args.end());
        return RunCli(all);
    }

    // An empty folder argument stands for folder_. The stem "img" is fixed, so this names the maps
    // of images called img.tif and no others.
    [[nodiscard]] std::string Map(char letter, const fs::path& folder = {}) const {
        return ((folder.empty() ? folder_ : folder) / (std::string("img_ZON_") + letter + ".gif"))
            .generic_string();
    }

    // The standard output expected for one image. Each name ends in a newline, the last one too,
    // so the lists of several images can simply be joined with +.
    [[nodiscard]] std::string MapList(const fs::path& folder = {}) const {
        std::string list;
        for (const char letter : kLetters) {
            list += Map(letter, folder) + "\n";
        }
        return list;
    }

    // Looks at folder_ itself and not at its subfolders. Tests that send maps elsewhere rely on
    // this when they expect 0.
    [[nodiscard]] std::size_t GifCount() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            n += entry.path().extension() == ".gif" ? 1 : 0;
        }
        return n;
    }

    fs::path folder_;
    fs::path image_;
};

TEST_F(ZonesCommand, AnselAdamsMapsWithKeyBarBesideTheImage) {
    const CliRun run = Run({"--gamma", "1.0", image_.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, MapList());
    // The written names are on standard output; standard error is for failures.
    EXPECT_EQ(run.Err, "");
    // These greys fit a scale of 25.5 a zone with zone 8 as black: zone 10 gives 2 x 25.5 = 51,
    // zone 16 gives 204 and zone 17 gives 229.5, rounded to 230. Zone 2 lies below the scale and
    // stays 0.
    const std::array<imaging::Colour, 4> expected{Rgb(51, 51, 51), Rgb(230, 230, 230), Rgb(0, 0, 0),
                                                  Rgb(204, 204, 204)};
    for (std::size_t m = 0; m < 4; ++m) {
        SCOPED_TRACE(std::string("map ") + kLetters[m]);
        const DecodedGif gif = DecodeGif(Map(kLetters[m]));
        EXPECT_EQ(gif.Width, 32);  // 30 + nearest(22 / 11)
        EXPECT_EQ(gif.Height, 22);
        EXPECT_EQ(gif.At(5, 2), expected[m]);
        // Column 29 is the picture's last and column 30 the key bar's first, so this check and the
        // next pin the seam between them.
        EXPECT_EQ(gif.At(29, 6), expected[m]);
        EXPECT_EQ(gif.At(30, 0), Rgb(255, 255, 255));  // top box: zone X
    }
}

TEST_F(ZonesCommand, SeveralFilesGetTheirMapsInArgumentOrder) {
    // Several files in one run (two at once): each file's maps beside it, listed in the order
    // of the arguments; a failing file in between is reported and the others are still done.
    const fs::path other = folder_ / "other";
    fs::create_directories(other);
    WriteImage(other / "img.tif", {1000, 2000, 3000});
    const std::string missing = (folder_ / "missing.tif").string();
    // The missing file stands in the middle on purpose: a run that stopped at the first failure
    // would lose the second list, and one that printed names as jobs finished could swap the two.
    const CliRun run = Run({"--jobs", "2", image_.string(), missing, (other / "img.tif").string()});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, MapList() + MapList(other));
    EXPECT_NE(run.Err.find("levrano-cli: " + missing + ": No such file"), std::string::npos)
        << run.Err;
    // The four maps of the first image; those in the subfolder are not counted.
    EXPECT_EQ(GifCount(), 4u);
}

TEST_F(ZonesCommand, DigitalMapsWithoutKeyBarInAnotherFolder) {
    const fs::path out = folder_ / "maps";
    fs::create_directory(out);
    const CliRun run = Run({"--system", "D", "--no-key", "--gamma", "1", "--output-dir",
                            out.string(), image_.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, MapList(out));
    EXPECT_EQ(GifCount(), 0u);
    // Here the greys fit 17 a zone with zone 2 as black: zone 10 gives 8 x 17 = 136, zone 16 gives
    // 238 and zone 17 gives 255.
    const std::array<imaging::Colour, 4> expected{Rgb(136, 136, 136), Rgb(255, 255, 255),
                                                  Rgb(0, 0, 0), Rgb(238, 238, 238)};
    for (std::size_t m = 0; m < 4; ++m) {
        SCOPED_TRACE(std::string("map ") + kLetters[m]);
        const DecodedGif gif = DecodeGif(Map(kLetters[m], out));
        EXPECT_EQ(gif.Width, 30);
        EXPECT_EQ(gif.Height, 22);
        EXPECT_EQ(gif.At(29, 2), expected[m]);
    }
}

TEST_F(ZonesCommand, ThresholdsReachTheMaps) {
    // Black 300 takes red (256) and blue (1) to the black zone; burnt 65024 leaves green alone.
    const CliRun run =
        Run({"--system", "D", "--black", "300", "--burnt", "65024", "--no-key", image_.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(DecodeGif(Map('R')).At(10, 3), Rgb(0, 0, 255));
    EXPECT_EQ(DecodeGif(Map('B')).At(10, 3), Rgb(0, 0, 255));
    // No gamma is passed, so green's exact grey is left open. Its 32768 lies between 300 and
    // 65024, so it must merely differ from the blue that marks the black zone.
    EXPECT_NE(DecodeGif(Map('G')).At(10, 3), Rgb(0, 0, 255));
}

// Passes neither a system nor a key option, so the texts also show the defaults: Ansel Adams with
// a key bar. Each text is searched for on its own; their order is not checked.
TEST_F(ZonesCommand, VerboseShowsTheStatusTexts) {
    const CliRun run = Run({"--verbose", image_.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    for (const char* text : {"Generating Zone System images and colour palette...",
                             "Calculating Ansel Adams' Zone System (30%)...",
                             "Calculating Ansel Adams' Zone System (63%)...",
                             "Calculating Ansel Adams' Zone System (97%)...", "Adding key bar...",
                             "Saving image files...", "DONE"}) {
        EXPECT_NE(run.Err.find(text), std::string::npos) << text;
    }
}

// One row of the usage table. An argument spelled IMAGE is a placeholder, because the rows are
// built before SetUp has made the folder and the picture.
struct ZonesBadArgs {
    const char* Name;
    std::vector<std::string> Args;
    const char* Message;
};

// gtest finds this overload through the row's namespace and prints the name in place of the
// struct's raw bytes.
void PrintTo(const ZonesBadArgs& row, std::ostream* os) {
    *os << row.Name;
}

// WithParamInterface adds the parameter without a second ::testing::Test base, which ZonesCommand
// already brings.
class ZonesCommandUsage : public ZonesCommand,
                          public ::testing::WithParamInterface<ZonesBadArgs> {};

TEST_P(ZonesCommandUsage, NamesTheOptionAndExitsTwo) {
    // A copy, since GetParam returns a const reference and the placeholder has to be replaced.
    std::vector<std::string> args = GetParam().Args;
    for (auto& arg : args) {
        if (arg == "IMAGE") {
            arg = image_.string();
        }
    }
    const CliRun run = Run(args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find(GetParam().Message), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(GifCount(), 0u);
}

// The numeric rows lie outside the range their message names, such as 600 against 0 to 512.
// SystemMissing puts the option last so that no value follows it. The lambda turns Name into part
// of the test's name, so a new row needs a unique one made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    BadValues, ZonesCommandUsage,
    ::testing::Values(
        ZonesBadArgs{"System", {"--system", "X", "IMAGE"}, "--system must be A (Ansel Adams) or D"},
        ZonesBadArgs{"SystemMissing", {"IMAGE", "--system"}, "option --system needs a value"},
        ZonesBadArgs{"Gamma", {"--gamma", "3", "IMAGE"}, "--gamma must be 1.0 to 2.2"},
        ZonesBadArgs{
            "Black", {"--black", "600", "IMAGE"}, "--black must be an integer from 0 to 512"},
        ZonesBadArgs{
            "Burnt", {"--burnt", "100", "IMAGE"}, "--burnt must be an integer from 65024 to 65535"},
        ZonesBadArgs{"OutputDir",
                     {"--output-dir", "/nonexistent-levrano-folder", "IMAGE"},
                     "--output-dir must be an existing folder"},
        ZonesBadArgs{"Raw", {"--raw", "IMAGE"}, "--raw does not apply"},
        ZonesBadArgs{"Unknown", {"--legend", "IMAGE"}, "unknown option '--legend'"},
        ZonesBadArgs{"NoFile", {}, "usage: levrano-cli zones"}),
    [](const ::testing::TestParamInfo<ZonesBadArgs>& row) { return std::string(row.param.Name); });

TEST_F(ZonesCommand, HelpListsTheOptions) {
    const CliRun run = Run({"--help"});
    EXPECT_EQ(run.Status, 0);
    for (const char* option : {"--system", "--no-key", "--output-dir", "--gamma", "--black"}) {
        EXPECT_NE(run.Out.find(option), std::string::npos) << option;
    }
}

TEST_F(ZonesCommand, UnreadableFileFails) {
    const fs::path bad = folder_ / "bad.tif";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the program starts.
    std::ofstream(bad) << "not a picture";
    const CliRun run = Run({bad.string()});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(GifCount(), 0u);
    EXPECT_EQ(Run({(folder_ / "missing.tif").string()}).Status, 1);
}

TEST_F(ZonesCommand, NameWithoutDotIsReportedAndNothingIsWritten) {
    const fs::path plain = folder_ / "picture";
    WriteImage(plain, {1000, 2000, 3000});
    const CliRun run = Run({plain.string()});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "");
    // The reason without the procedure's name, which only the window's error box shows.
    EXPECT_EQ(run.Err, "levrano-cli: " + plain.string() +
                           ": Invalid procedure call or argument: no '.' in 'picture'\n");
    EXPECT_EQ(GifCount(), 0u);
}

// 83 three-byte characters make a 259-byte map name: cut to fit the folder's 255 bytes and every
// map written; the cut names are listed on standard output, and the window's notice of the cut
// stays off standard error, which carries failures only.
TEST_F(ZonesCommand, LongMultiByteNamesAreCutToFitTheFolder) {
    // 83 x 3 = 249 bytes, and ".tif" makes 253, so the picture itself still fits in 255.
    // "_ZON_R.gif" adds 10 bytes and makes 259, which does not.
    std::string stem;
    for (int i = 0; i < 83; ++i) {
        stem += "\u5199";  // a CJK character: 3 bytes
    }
    const fs::path image = folder_ / (stem + ".tif");
    WriteImage(image, {1000, 2000, 3000});
    const CliRun run = Run({image.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    std::istringstream names(run.Out);
    std::size_t written = 0;
    for (std::string name; std::getline(names, name);) {
        SCOPED_TRACE(name);
        const std::string file = fs::path(name).filename().string();
        EXPECT_LE(file.size(), 255u);
        // The suffix leaves 245 bytes for the stem, room for 81 whole characters or 243 bytes.
        // Comparing 240 shows that the start of the name survived the cut.
        EXPECT_EQ(file.substr(0, 240), stem.substr(0, 240));  // 80 whole characters
        EXPECT_EQ(DecodeGif(name).Height, 22);
        ++written;
    }
    // Without this count the loop would pass on empty output.
    EXPECT_EQ(written, 4u);
}

// "link/../img.tif" is the image beside the link's target, as the kernel opens it; the maps go
// beside that image, not beside the "img.tif" that shortening the text would name.
TEST_F(ZonesCommand, PathsThroughSymbolicLinksAreFollowedNotShortened) {
    // The link points at elsewhere/deep, so the kernel takes "link/.." to elsewhere. Shortening
    // the text would give folder_/img.tif, which SetUp has written and which would therefore open
    // without an error.
    const fs::path elsewhere = folder_ / "elsewhere";
    fs::create_directories(elsewhere / "deep");
    fs::create_directory_symlink(elsewhere / "deep", folder_ / "link");
    WriteImage(elsewhere / "img.tif", {40000, 40000, 40000});
    const CliRun info = RunCli({"info", "link/../img.tif"}, CliCall{folder_, {}});
    EXPECT_EQ(info.Status, 0) << info.Err;
    const CliRun run = RunCli({"zones", "--gamma", "1", "link/../img.tif"}, CliCall{folder_, {}});
    ASSERT_EQ(run.Status, 0) << run.Err;
    // Canonical, because the scratch folder's own path may run through a link and the printed
    // names are compared as text.
    const fs::path real = fs::canonical(elsewhere);
    EXPECT_EQ(run.Out, MapList(real));
    EXPECT_EQ(GifCount(), 0u);  // nothing beside the other img.tif
    // A grey of 40000 is zone 17 (white) in every map, unlike the image beside the link.
    EXPECT_EQ(DecodeGif(Map('L', real)).At(3, 3), Rgb(230, 230, 230));
}

}  // namespace
}  // namespace levrano::testing
