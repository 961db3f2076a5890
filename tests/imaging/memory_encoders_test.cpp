// PNG and JPEG bytes made in memory, for pages that carry their pictures inline.

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_library.h"
#include "imaging/jpeg_writer.h"
#include "imaging/png_writer.h"
#include "tests/support/samples.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

/// A gradient with a one-pixel red line: flat areas, ramps and a sharp mark.
std::vector<Colour> Picture(int width, int height) {
    // Pixels are stored row by row. At the 61 by 37 size, x * 4 reaches 240 and y * 6 reaches 216,
    // so both ramps fit into 8 bits. Pictures of 20 columns or fewer have no red line.
    std::vector<Colour> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels.push_back(x == 20 ? Rgb(255, 0, 0)
                                     : Rgb(static_cast<std::uint32_t>(x * 4),
                                           static_cast<std::uint32_t>(y * 6), 128));
        }
    }
    return pixels;
}

// Writes the bytes to a file and reads them back through LoadBitmap, so the encoders are checked
// by the library's own loading path.
DecodedImage Load(const std::vector<std::uint8_t>& bytes, const fs::path& file) {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before LoadBitmap opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    LoadResult result = LoadBitmap(file.string());
    // EXPECT rather than ASSERT, because GoogleTest's fatal checks can only be used in functions
    // returning void.
    EXPECT_EQ(result.Code, LoadCode::Ok) << result.Message;
    // A member of a local object is not moved implicitly on return, so the move is spelled out.
    return std::move(result.Bitmap);
}

TEST(MemoryEncoders, PngBytesAreTheFileBytes) {
    const fs::path folder = testing::ScratchFolder("memory-png");
    const std::vector<Colour> pixels = Picture(61, 37);
    for (const bool quick : {false, true}) {
        SCOPED_TRACE(quick ? "quick" : "default");
        const RgbPicture picture{61, 37, pixels, quick};
        const fs::path file = folder / (quick ? "quick.png" : "default.png");
        // The test opens the descriptor that EncodePng writes to and closes it itself, before the
        // file is read back. O_TRUNC keeps bytes of an earlier run out of the comparison.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EncodePng(file.string(), picture, fd);
        ::close(fd);
        std::ifstream in(file, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)),
                                                std::istreambuf_iterator<char>());
        EXPECT_EQ(EncodePngBytes(picture), written);
    }
    // More than the write buffer: the bytes of every flush are kept.
    const std::vector<Colour> large = Picture(1200, 900);
    const std::vector<std::uint8_t> bytes = EncodePngBytes(RgbPicture{1200, 900, large, true});
    // Makes sure the picture really compresses to more than 65536 bytes; a smaller result would
    // leave the case of several flushes untested.
    ASSERT_GT(bytes.size(), std::size_t{1} << 16);
    const DecodedImage image = Load(bytes, folder / "large.png");
    EXPECT_EQ(image.Width, 1200);
    EXPECT_EQ(image.Height, 900);
}

TEST(MemoryEncoders, JpegKeepsSizeAndAOnePixelMarksColour) {
    const fs::path folder = testing::ScratchFolder("memory-jpeg");
    const std::vector<Colour> pixels = Picture(61, 37);
    // Default speed and quality 88. The same pixels go in as for the PNG test, but JPEG is lossy,
    // so the checks below use bounds instead of equal bytes.
    const DecodedImage image =
        Load(EncodeJpegBytes(RgbPicture{61, 37, pixels, false}, 88), folder / "picture.jpg");
    ASSERT_EQ(image.Width, 61);
    ASSERT_EQ(image.Height, 37);
    // Full chroma: the red line one pixel wide stays red, its neighbours stay off red.
    for (const int y : {3, 18, 33}) {
        // The row holds three bytes a pixel: column 20 has its red at index 60 and its green at
        // 61, column 22 its red at 66. The source red there is 22 * 4 = 88, well under the bound
        // of 160.
        const auto row = image.Row8(y);
        EXPECT_GT(row[20 * 3], 200) << y;
        EXPECT_LT(row[20 * 3 + 1], 80) << y;
        EXPECT_LT(row[22 * 3], 160) << y;
    }
}

TEST(MemoryEncoders, RefuseMismatchedPicturesAndQualities) {
    const std::vector<Colour> pixels = Picture(10, 10);
    // The picture holds 100 pixels while 10 by 9 asks for 90, so the count must match exactly and
    // a surplus is refused too.
    EXPECT_THROW((void)EncodeJpegBytes(RgbPicture{10, 9, pixels, false}, 88), LevranoError);
    // The size matches here, so only the quality of 0 can be the cause of the refusal.
    EXPECT_THROW((void)EncodeJpegBytes(RgbPicture{10, 10, pixels, false}, 0), LevranoError);
    // Zero pixels do match 0 by 0, so this shows that an empty picture is refused for its size.
    EXPECT_THROW((void)EncodeJpegBytes(RgbPicture{0, 0, {}, false}, 88), LevranoError);
    // The opposite mismatch, for PNG: 11 by 10 needs 110 pixels and only 100 are given.
    EXPECT_THROW((void)EncodePngBytes(RgbPicture{11, 10, pixels, false}), LevranoError);
}

}  // namespace
}  // namespace levrano::imaging
