/*
 * Runs the info command on small files made in a scratch folder and checks the output line of each
 * file, the error messages and the exit status. The tests share one fixture, which creates the
 * folder, writes simple BMPs into it and starts the program there, so that messages show short
 * relative names. Files that can be described go to standard output and failures to standard
 * error. The status is 0 when all goes well, 1 when a file fails and 2 for wrong usage.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bmp_fixture.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/samples.h"
#include "tests/support/sparse_tiff.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

class InfoCommand : public CliFixture {
  protected:
    void SetUp() override {
        CliFixture::SetUp();
        // The base class may have skipped the test, and its return does not end this function.
        if (IsSkipped()) {
            return;
        }
        folder_ = ScratchFolder("cli_info");
    }

    // Runs the program inside the scratch folder so that relative names stay short.
    CliRun Cli(const std::vector<std::string>& args) { return RunCli(args, {folder_, {}}); }

    void Bmp(const std::string& name, int width, int height, int bits) {
        BmpFixture f;
        f.Width = width;
        f.Height = height;
        f.BitCount = bits;
        // Indexed depths need a palette. Two entries suffice even at 8 bits, because every pixel
        // written below has index 1.
        if (bits <= 8) {
            f.Palette = {0x000000, 0xFFFFFF};
        }
        f.Pixels.assign(static_cast<std::size_t>(width * height), bits <= 8 ? 1 : 0x808080);
        WriteFile((folder_ / name).string(), WriteBmp(f));
    }

    fs::path folder_;
};

TEST_F(InfoCommand, PrintsSizeDepthAndFormatOfEachFile) {
    // The rows of these BMPs need padding to a multiple of 4 bytes: 7 pixels of 24 bits take 21
    // bytes, stored as 24. The printed width must be the real one, and the depth is per channel,
    // so 24 bits per pixel reads as 8-bit.
    Bmp("wide.bmp", 7, 3, 24);
    Bmp("index.bmp", 2, 5, 8);
    Bmp("mono.bmp", 9, 1, 1);
    const CliRun run = Cli({"info", "wide.bmp", "index.bmp", "mono.bmp"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out,
              "wide.bmp: 7x3, 8-bit, BMP\n"
              "index.bmp: 2x5, 8-bit, BMP\n"
              "mono.bmp: 9x1, 1-bit, BMP\n");
    EXPECT_EQ(run.Err, "");
}

TEST_F(InfoCommand, ReportsUprightSizesOfSampleJpegs) {
    const auto samples = SamplesFolder();
    if (samples.empty()) {
        GTEST_SKIP() << "no samples folder";
    }
    const auto folder = samples / "jpeg" / "orientation";
    const CliRun run =
        Cli({"info", (folder / "landscape_1.jpg").string(), (folder / "landscape_6.jpg").string()});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, (folder / "landscape_1.jpg").string() + ": 600x450, 8-bit, JPEG\n" +
                           (folder / "landscape_6.jpg").string() + ": 600x450, 8-bit, JPEG\n");
}

TEST_F(InfoCommand, GoesOnAfterAFailingFileAndEndsWithStatusOne) {
    // The bad files stand between two good ones, so last.bmp appears only if the program carries
    // on after a failure.
    Bmp("first.bmp", 4, 4, 24);
    Bmp("last.bmp", 1, 2, 24);
    {
        // The enclosing block closes the stream, so the text is on disk before the program reads
        // it.
        std::ofstream text(folder_ / "notes.bmp");
        text << "not a picture";
    }
    const CliRun run = Cli({"info", "first.bmp", "missing.bmp", "notes.bmp", "last.bmp"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "first.bmp: 4x4, 8-bit, BMP\nlast.bmp: 1x2, 8-bit, BMP\n");
    // The message holds the name as given and then the full path. Only the folder is made
    // canonical, since fs::canonical fails on a path that does not exist.
    const std::string missing = (fs::canonical(folder_) / "missing.bmp").string();
    EXPECT_EQ(run.Err, "levrano-cli: missing.bmp: No such file: " + missing +
                           "\n"
                           "levrano-cli: notes.bmp: Unknown file format: not a TIFF, JPEG, BMP, "
                           "PNG, HEIF, AVIF, JPEG XL or WebP file\n");
}

TEST_F(InfoCommand, DescribesTiffsOfAnyByteSizeUpToThePixelLimit) {
    // Sparse BigTIFFs: 40000x20000 16-bit RGB needs 4.8 GB decoded (beyond what is ever held
    // whole), 50000x50000 is beyond 2^31 - 1 pixels.
    ASSERT_TRUE(WriteSparseBigTiff(folder_ / "huge.tif", 40000, 20000, 1000));
    // 50000 * 50000 is 2,500,000,000 pixels, over the limit of 2,147,483,647; the 800,000,000 of
    // huge.tif are under it.
    ASSERT_TRUE(WriteSparseBigTiff(folder_ / "many.tif", 50000, 50000, 100));
    const CliRun run = Cli({"info", "huge.tif", "many.tif"});
    // Deleted before the checks, so the files are gone whatever those find.
    fs::remove(folder_ / "huge.tif");
    fs::remove(folder_ / "many.tif");
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, "huge.tif: 40000x20000, 16-bit, TIFF\n");
    EXPECT_EQ(run.Err,
              "levrano-cli: many.tif: Image too large: 50000x50000 is more than 2147483647 "
              "pixels\n");
}

TEST_F(InfoCommand, UsageErrorsExitTwoAndHelpExitsZero) {
    const CliRun none = Cli({"info"});
    EXPECT_EQ(none.Status, 2);
    EXPECT_NE(none.Err.find("usage: levrano-cli info FILE..."), std::string::npos) << none.Err;
    EXPECT_EQ(none.Out, "");

    // x.bmp is never created: status 2 instead of 1 shows that the unknown option is refused
    // before the file matters.
    const CliRun option = Cli({"info", "--frobnicate", "x.bmp"});
    EXPECT_EQ(option.Status, 2);
    EXPECT_NE(option.Err.find("--frobnicate"), std::string::npos) << option.Err;

    const CliRun help = Cli({"info", "--help"});
    EXPECT_EQ(help.Status, 0);
    // Requested help goes to standard output, whereas the same usage line after a mistake goes to
    // standard error.
    EXPECT_NE(help.Out.find("usage: levrano-cli info FILE..."), std::string::npos) << help.Out;
    EXPECT_EQ(help.Err, "");
}

}  // namespace
}  // namespace levrano::testing
