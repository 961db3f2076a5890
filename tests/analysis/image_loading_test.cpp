/*
 * Runs the image-loading calls against small files written on the spot and checks what they leave
 * in the shared analysis state and in a recording host that stands in for the user interface.
 * Decoding and streaming fill the state's bitmap or stream, size and bit depth. Showing fills only
 * the host's picture, and loading does both. The failure cases first load a good image, so they
 * can prove that a refused file leaves the earlier one in place. Host records pile up during a
 * test, so message counts are running totals unless the calls are cleared.
 */
#include "analysis/image_loading.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/analysis/fixtures.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::analysis {
namespace {

namespace fs = std::filesystem;
using testing::RecordingHost;
using testing::WriteBmp24;

/// A w x h 24-bit BMP filled with one grey value.
fs::path GreyBmp(const fs::path& folder, const std::string& name, std::int32_t w, std::int32_t h,
                 std::uint8_t value) {
    const fs::path path = folder / name;
    // The cast comes first so that the whole product is computed as size_t and not as 32-bit int.
    // A 5x3 picture needs 5 * 3 * 3 = 45 bytes, three per pixel.
    WriteBmp24(path, w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, value));
    return path;
}

// GoogleTest builds a new fixture object for each test, so state and host start fresh and no image
// carries over from one test to the next.
class ImageLoadingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The running test's name goes into the folder name because tests reuse file names: two of
        // them write their own ok.bmp.
        folder =
            testing::ScratchFolder(std::string("image-loading-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    fs::path folder;
    AnalysisState state;
    RecordingHost host;
};

TEST_F(ImageLoadingTest, DecodeImageFileAdoptsTheImageAndItsGeometry) {
    const fs::path first = GreyBmp(folder, "a.bmp", 5, 3, 10);
    ASSERT_EQ(DecodeImageFile(state, host, first.string()), Outcome::Done);
    EXPECT_EQ(state.ImageWidth, 5);
    EXPECT_EQ(state.ImageHeight, 3);
    EXPECT_EQ(state.BitDepth, 8);
    EXPECT_FALSE(state.Bitmap.Empty());
    EXPECT_EQ(host.Count("message"), 0);

    // The second picture differs in width, height and grey value, so a size or pixel left over
    // from the first one would show.
    const fs::path second = GreyBmp(folder, "b.bmp", 2, 7, 20);
    ASSERT_EQ(DecodeImageFile(state, host, second.string()), Outcome::Done);
    EXPECT_EQ(state.ImageWidth, 2);
    EXPECT_EQ(state.ImageHeight, 7);
    imaging::PixelColor c;
    // Column 1, row 6 is the last pixel of a 2x7 picture, so reading it also shows that the bitmap
    // reaches its full new size.
    imaging::ColorAt(state.Bitmap, 1, 6, c);
    EXPECT_EQ(c.Red, 20);
}

TEST_F(ImageLoadingTest, FailedLoadReportsTheLibraryTextAndKeepsEverything) {
    const fs::path good = GreyBmp(folder, "good.bmp", 4, 4, 99);
    ASSERT_EQ(DecodeImageFile(state, host, good.string()), Outcome::Done);
    // The raw address is kept to compare after each failure. An equal address shows that the held
    // buffer was not swapped, which equal sizes alone would not prove.
    const std::uint8_t* pixels = state.Bitmap.Data.get();

    const fs::path missing = folder / "missing.bmp";
    EXPECT_EQ(DecodeImageFile(state, host, missing.string()), Outcome::Failed);
    const auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
    // message starts with this text.
    EXPECT_EQ(messages[0].rfind("Unexpected error occurred in the 'LoadImage: ", 0), 0u)
        << messages[0];
    EXPECT_NE(messages[0].find("' module\r\nError number 0, described as ''\r\n"),
              std::string::npos)
        << messages[0];
    EXPECT_EQ(host.action, "An unexpected error occurred");
    EXPECT_EQ(state.Bitmap.Data.get(), pixels);
    EXPECT_EQ(state.ImageWidth, 4);
    EXPECT_EQ(state.BitDepth, 8);

    const fs::path truncated = folder / "truncated.bmp";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the decoder opens it. The file has the BMP signature but no complete header, so
    // it fails later than a missing file would.
    std::ofstream(truncated, std::ios::binary) << "BM\x10\x00";
    EXPECT_EQ(DecodeImageFile(state, host, truncated.string()), Outcome::Failed);
    EXPECT_EQ(state.Bitmap.Data.get(), pixels);
}

// Covers the three answers in an order that matters: the bitmap decoded first must survive
// DecodeWhole and Failed, and only a successful stream may replace it.
TEST_F(ImageLoadingTest, StreamImageFileTellsAStreamFromAWholeDecodeAndAFailure) {
    const fs::path bmp = GreyBmp(folder, "whole.bmp", 4, 4, 99);
    ASSERT_EQ(DecodeImageFile(state, host, bmp.string()), Outcome::Done);
    const std::uint8_t* pixels = state.Bitmap.Data.get();

    // DecodeWhole is no error: nothing is reported or changed, and the decoding is left to the
    // caller.
    EXPECT_EQ(StreamImageFile(state, host, bmp.string()), StreamOpening::DecodeWhole);
    EXPECT_EQ(state.Bitmap.Data.get(), pixels);
    EXPECT_EQ(state.Stream, nullptr);
    EXPECT_EQ(host.Count("message"), 0);

    EXPECT_EQ(StreamImageFile(state, host, (folder / "missing.tif").string()),
              StreamOpening::Failed);
    EXPECT_EQ(host.Count("message"), 1);
    EXPECT_EQ(state.Bitmap.Data.get(), pixels);
    EXPECT_EQ(state.Stream, nullptr);

    const fs::path tiff = folder / "streamed.tif";
    testing::WriteTiffFixture(tiff, testing::Rgb16Tiff(6, 5), {});
    EXPECT_EQ(StreamImageFile(state, host, tiff.string()), StreamOpening::Streamed);
    EXPECT_NE(state.Stream, nullptr);
    // An open stream and a decoded bitmap are not held together. The old 4x4 pixels are gone,
    // while size and depth now describe the TIFF.
    EXPECT_TRUE(state.Bitmap.Empty());
    EXPECT_EQ(state.ImageWidth, 6);
    EXPECT_EQ(state.ImageHeight, 5);
    EXPECT_EQ(state.BitDepth, 16);
    // Still the one message from the missing file, so opening the stream added none.
    EXPECT_EQ(host.Count("message"), 1);
}

// Fit compares the pane's proportions with the picture's and lets the tighter side decide. The
// wide row has 369/249 = 1.48 against 300/200 = 1.5, so the width is 369 and the height 369/1.5 =
// 246. Stretch ignores the proportions, and Natural may exceed the pane.
TEST_F(ImageLoadingTest, ShowImageFitsTheNarrowerSide) {
    struct Row {
        const char* Name;
        PictureFit FitMode;
        std::int32_t PictureW, PictureH, PaneW, PaneH, ExpectedW, ExpectedH;
    };
    const Row rows[] = {
        // 369/249 < 1.5: full pane width.
        {"wide", PictureFit::Fit, 300, 200, 369, 249, 369, 246},
        // A tall picture: full pane height, floor(249 * 0.5) wide.
        {"tall", PictureFit::Fit, 100, 200, 369, 249, 124, 249},
        // Equal proportions: floor(PH * r) and the full height.
        {"equal", PictureFit::Fit, 150, 100, 300, 200, 300, 200},
        {"small enlarged", PictureFit::Fit, 10, 10, 369, 249, 249, 249},
        {"stretch", PictureFit::Stretch, 100, 200, 369, 249, 369, 249},
        {"natural", PictureFit::Natural, 500, 400, 369, 249, 500, 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const fs::path file = GreyBmp(folder, "p.bmp", row.PictureW, row.PictureH, 128);
        state.FitMode = row.FitMode;
        host.paneSize = {row.PaneW, row.PaneH};
        // Cleared for each row, so that a call that shows nothing cannot pass with the previous
        // row's picture.
        host.imagePicture = QImage();
        ShowImage(state, host, file.string());
        EXPECT_EQ(host.Count("message"), 0);
        EXPECT_EQ(host.imagePicture.width(), row.ExpectedW);
        EXPECT_EQ(host.imagePicture.height(), row.ExpectedH);
        EXPECT_EQ(host.action, "Displaying image...");
        EXPECT_EQ(state.ImageWidth, 0);  // display never touches the analysis geometry
    }
}

TEST_F(ImageLoadingTest, ShowImageAdjustsForTheEncodingGamma) {
    const fs::path file = GreyBmp(folder, "g.bmp", 4, 4, 64);
    state.FitMode = PictureFit::Natural;
    state.Gamma = 2.2F;
    ShowImage(state, host, file.string());
    // An encoding gamma of 2.2 leaves the grey value as it was stored.
    EXPECT_EQ(qRed(host.imagePicture.pixel(1, 1)), 64);
    // With gamma 1.0 the same file must come out brighter: 64/255 = 0.251, raised to 1/2.2 gives
    // about 0.533, and times 255 that is about 136. The tolerance of 1 allows for rounding to a
    // whole component.
    state.Gamma = 1.0F;
    ShowImage(state, host, file.string());
    // Factor 2.2: each component c becomes c^(1/2.2).
    const double expected = 255.0 * std::pow(64.0 / 255.0, 1.0 / 2.2);
    EXPECT_NEAR(qRed(host.imagePicture.pixel(1, 1)), expected, 1.0);
}

TEST_F(ImageLoadingTest, LoadImageShowsRecordsAndLoads) {
    const fs::path file = GreyBmp(folder, "l.bmp", 6, 2, 30);
    ASSERT_EQ(LoadImage(state, host, file.string()), Outcome::Done);
    EXPECT_EQ(host.imagePath, file.string());
    // The file is decoded before it is shown: a file that cannot be loaded is never shown.
    EXPECT_EQ(host.Texts("action"),
              (std::vector<std::string>{"Loading 16-bit data...", "Displaying image..."}));
    EXPECT_EQ(state.ImageWidth, 6);
    EXPECT_FALSE(host.imagePicture.isNull());
}

TEST_F(ImageLoadingTest, UnreadableFileGivesOneErrorAndChangesNothing) {
    const fs::path good = GreyBmp(folder, "ok.bmp", 3, 3, 1);
    ASSERT_EQ(LoadImage(state, host, good.string()), Outcome::Done);
    const QImage picture = host.imagePicture;
    const fs::path bad = folder / "bad.bmp";
    std::ofstream(bad, std::ios::binary) << "not an image at all";
    // Drops the records of the good load, so the single message expected below can come only from
    // the bad file.
    host.calls.clear();
    EXPECT_EQ(LoadImage(state, host, bad.string()), Outcome::Failed);
    const auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("in the 'LoadImage: "), std::string::npos) << messages[0];
    // The path box, the pane and the held image are still those of the analysed image.
    EXPECT_EQ(host.imagePath, good.string());
    // QImage equality compares the contents, so this holds only if the pane still shows the good
    // picture.
    EXPECT_EQ(host.imagePicture, picture);
    EXPECT_EQ(state.ImageWidth, 3);
    EXPECT_EQ(state.Bitmap.Width, 3);
}

// A 4-bit BMP is well formed but too shallow, so it gets its own message and not the
// unexpected-error text. The exact one-element list also rules out a second report.
TEST_F(ImageLoadingTest, ShallowFileIsRefusedFromItsHeaderAndChangesNothing) {
    const fs::path good = GreyBmp(folder, "ok.bmp", 3, 3, 1);
    ASSERT_EQ(LoadImage(state, host, good.string()), Outcome::Done);
    const fs::path four = folder / "four.bmp";
    testing::BmpFixture fixture;
    fixture.Width = 7;
    fixture.Height = 5;
    fixture.BitCount = 4;
    fixture.Palette = {0x000000, 0xFFFFFF};
    // One palette index per pixel, 7 * 5 = 35, each choosing the second palette entry.
    fixture.Pixels.assign(35, 1);
    testing::WriteFile(four.string(), testing::WriteBmp(fixture));
    host.calls.clear();
    EXPECT_EQ(LoadImage(state, host, four.string()), Outcome::Failed);
    EXPECT_EQ(
        host.Texts("message"),
        std::vector<std::string>{"Image has 4 bits depth. Less than 8-bit images not permitted"});
    EXPECT_EQ(host.imagePath, good.string());
    EXPECT_EQ(state.ImageWidth, 3);
    EXPECT_EQ(state.BitDepth, 8);
    EXPECT_EQ(host.action, "");
    // The command-line road refuses it the same way, before any pixel is decoded.
    EXPECT_EQ(DecodeImageFile(state, host, four.string()), Outcome::Failed);
    EXPECT_EQ(state.Bitmap.Width, 3);
}

TEST_F(ImageLoadingTest, SampleFilesLoad) {
    const fs::path samples = testing::SamplesFolder();
    // The samples are optional: GTEST_SKIP returns from the test and marks it skipped, so a
    // checkout without them does not fail.
    if (samples.empty()) {
        GTEST_SKIP() << "no sample folder";
    }
    const fs::path cat = samples / "jpeg" / "cat.jpg";
    if (!fs::exists(cat)) {
        GTEST_SKIP() << cat << " is missing";
    }
    ASSERT_EQ(DecodeImageFile(state, host, cat.string()), Outcome::Done);
    EXPECT_EQ(state.ImageWidth, 320);
    EXPECT_EQ(state.ImageHeight, 240);
    EXPECT_EQ(state.BitDepth, 8);
}

}  // namespace
}  // namespace levrano::analysis
