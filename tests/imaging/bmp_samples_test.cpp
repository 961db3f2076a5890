/*
 * Runs LoadBitmap over BMP sample files on disk and checks its whole result: code, format, message
 * and bitmap. Files from the good folder must load with a known size and depth, and variants of
 * one picture must agree pixel by pixel. Questionable files may load or fail, while those from the
 * bad folder have a fixed outcome each. A failed load must explain itself in the message and leave
 * the bitmap empty. Without a samples folder the tests are skipped, not failed.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_library.h"
#include "tests/support/samples.h"

namespace levrano::imaging {
namespace {

// An empty path must stay empty, because the tests take it as the sign to skip. Joining it with
// sub would give a relative path such as bmp/good, and the tests would then fail on missing files.
std::filesystem::path Folder(const char* sub) {
    const auto samples = testing::SamplesFolder();
    return samples.empty() ? samples : samples / sub;
}

// The sizes are compared first, so the loops never ask b for a pixel outside it. The first
// difference ends the comparison.
void ExpectSamePixels(const DecodedImage& a, const DecodedImage& b) {
    ASSERT_EQ(a.Width, b.Width);
    ASSERT_EQ(a.Height, b.Height);
    for (std::int32_t y = 0; y < a.Height; ++y) {
        for (std::int32_t x = 0; x < a.Width; ++x) {
            PixelColor ca;
            PixelColor cb;
            ColorAt(a, x, y, ca);
            ColorAt(b, x, y, cb);
            ASSERT_TRUE(ca.Red == cb.Red && ca.Green == cb.Green && ca.Blue == cb.Blue)
                << "pixel " << x << "," << y;
        }
    }
}

struct GoodFile {
    const char* Name;
    int Width;
    int Height;
    // The expected BitsPerComponent: the index width for palette images, and the narrowest colour
    // field otherwise, hence 5 for the 5-6-5 files.
    int Bits;
};

TEST(BmpSamples, EveryGoodFileLoadsWithItsSizeAndDepth) {
    const auto folder = Folder("bmp/good");
    if (folder.empty()) {
        GTEST_SKIP() << "no samples folder";
    }
    const std::vector<GoodFile> files = {
        {"pal1.bmp", 127, 64, 1},        {"pal1bg.bmp", 127, 64, 1},
        {"pal1wb.bmp", 127, 64, 1},      {"pal4.bmp", 127, 64, 4},
        {"pal4rle.bmp", 127, 64, 4},     {"pal8-0.bmp", 127, 64, 8},
        {"pal8.bmp", 127, 64, 8},        {"pal8nonsquare.bmp", 127, 32, 8},
        {"pal8os2.bmp", 127, 64, 8},     {"pal8rle.bmp", 127, 64, 8},
        {"pal8topdown.bmp", 127, 64, 8}, {"pal8v4.bmp", 127, 64, 8},
        {"pal8v5.bmp", 127, 64, 8},      {"pal8w124.bmp", 124, 61, 8},
        {"pal8w125.bmp", 125, 62, 8},    {"pal8w126.bmp", 126, 63, 8},
        {"rgb16-565.bmp", 127, 64, 5},   {"rgb16-565pal.bmp", 127, 64, 5},
        {"rgb16.bmp", 127, 64, 5},       {"rgb24.bmp", 127, 64, 8},
        {"rgb24pal.bmp", 127, 64, 8},    {"rgb32.bmp", 127, 64, 8},
        {"rgb32bf.bmp", 127, 64, 8},
    };
    // Compares the number of rows with the number of entries in the folder; the empty braces stand
    // for the end iterator. A sample added without a row here fails the test instead of going
    // unnoticed.
    ASSERT_EQ(files.size(), static_cast<std::size_t>(
                                std::distance(std::filesystem::directory_iterator(folder), {})))
        << "a file of the folder has no row here";
    for (const auto& file : files) {
        SCOPED_TRACE(file.Name);
        const LoadResult result = LoadBitmap((folder / file.Name).string());
        ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
        EXPECT_EQ(result.Format, FileFormat::Bmp);
        EXPECT_EQ(result.Bitmap.Width, file.Width);
        EXPECT_EQ(result.Bitmap.Height, file.Height);
        EXPECT_EQ(result.Bitmap.BitsPerComponent, file.Bits);
    }
}

TEST(BmpSamples, VariantsOfOnePictureDecodeToTheSamePixels) {
    const auto folder = Folder("bmp/good");
    if (folder.empty()) {
        GTEST_SKIP() << "no samples folder";
    }
    // Each group holds one picture at one colour depth. Components keep their stored width, so a
    // 5-bit version would not equal the 8-bit one even if it showed the same picture.
    const std::vector<std::pair<const char*, std::vector<const char*>>> groups = {
        {"pal8.bmp",
         {"pal8-0.bmp", "pal8os2.bmp", "pal8rle.bmp", "pal8topdown.bmp", "pal8v4.bmp",
          "pal8v5.bmp"}},
        {"pal4.bmp", {"pal4rle.bmp"}},
        {"rgb24.bmp", {"rgb24pal.bmp", "rgb32.bmp", "rgb32bf.bmp"}},
        {"rgb16-565.bmp", {"rgb16-565pal.bmp"}},
    };
    for (const auto& [reference, others] : groups) {
        // The reference is decoded once and then compared with each of its variants.
        const LoadResult base = LoadBitmap((folder / reference).string());
        ASSERT_EQ(base.Code, LoadCode::Ok) << base.Message;
        for (const char* other : others) {
            SCOPED_TRACE(std::string(other) + " against " + reference);
            const LoadResult result = LoadBitmap((folder / other).string());
            ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
            ExpectSamePixels(result.Bitmap, base.Bitmap);
        }
    }
}

// True if the message is the text for its code, then a colon and a space, then at least one more
// character. The size must be strictly greater, so a message that stops after the colon does not
// pass.
bool ClearText(const LoadResult& result) {
    const std::string head = std::string(ErrorString(result.Code)) + ": ";
    return result.Message.size() > head.size() && result.Message.compare(0, head.size(), head) == 0;
}

// No outcome is fixed for a single file, but half-way results are ruled out: either the full
// 127x64 picture with no message, or a clear message with no picture.
TEST(BmpSamples, QuestionableFilesLoadOrFailClearly) {
    const auto folder = Folder("bmp/questionable");
    if (folder.empty()) {
        GTEST_SKIP() << "no samples folder";
    }
    int loaded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().filename().string());
        const LoadResult result = LoadBitmap(entry.path().string());
        if (result.Code == LoadCode::Ok) {
            ++loaded;
            EXPECT_EQ(result.Bitmap.Width, 127);
            EXPECT_EQ(result.Bitmap.Height, 64);
            EXPECT_TRUE(result.Message.empty());
        } else {
            EXPECT_TRUE(ClearText(result)) << result.Message;
            EXPECT_TRUE(result.Bitmap.Empty());
        }
    }
    // Without this lower bound, a loader that refused each file with a clear message would pass.
    EXPECT_GE(loaded, 18) << "most of these files are decodable";
}

TEST(BmpSamples, BadFilesFailWithTheirReason) {
    const auto folder = Folder("bad/bmp");
    if (folder.empty()) {
        GTEST_SKIP() << "no samples folder";
    }
    struct Row {
        const char* Name;
        LoadCode Code;
        // A piece of the message that names the reason; not looked at in rows that expect Ok.
        const char* Text;
    };
    // The two density files only carry absurd pixels-per-metre values, which nothing here uses.
    const std::vector<Row> rows = {
        {"badbitcount.bmp", LoadCode::Unsupported, "30000 bits per pixel"},
        {"badbitssize.bmp", LoadCode::Corrupt, "bytes of pixel data"},
        {"baddens1.bmp", LoadCode::Ok, ""},
        {"baddens2.bmp", LoadCode::Ok, ""},
        {"badfilesize.bmp", LoadCode::Corrupt, "truncated"},
        {"badheadersize.bmp", LoadCode::Unsupported, "header of 66 bytes"},
        {"badpalettesize.bmp", LoadCode::Corrupt, "palette"},
        {"badplanes.bmp", LoadCode::Corrupt, "planes"},
        {"badrle.bmp", LoadCode::Corrupt, "RLE"},
        {"badwidth.bmp", LoadCode::Corrupt, "width"},
        {"pal8badindex.bmp", LoadCode::Corrupt, "palette index"},
        {"reallybig.bmp", LoadCode::TooLarge, "3000000x2000000"},
        {"rletopdown.bmp", LoadCode::Corrupt, "top-down"},
        {"shortfile.bmp", LoadCode::Corrupt, "truncated"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const LoadResult result = LoadBitmap((folder / row.Name).string());
        // Checked for each row, so the two density files have to load in spite of the folder they
        // are in.
        EXPECT_EQ(result.Code, row.Code) << result.Message;
        if (row.Code != LoadCode::Ok) {
            EXPECT_TRUE(ClearText(result)) << result.Message;
            EXPECT_NE(result.Message.find(row.Text), std::string::npos) << result.Message;
            // Whatever was decoded before the fault, as in the RLE or palette index files, must
            // not reach the caller.
            EXPECT_TRUE(result.Bitmap.Empty());
        }
    }
}

}  // namespace
}  // namespace levrano::imaging
