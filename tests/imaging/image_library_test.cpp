/*
 * Tests the way from a file name to a bitmap: SniffFormat picks a format from the leading bytes,
 * LoadBitmap reads and decodes the file, and failures come back as a LoadCode with a message
 * instead of pixels. Most tests write a small, often deliberately damaged file into a scratch
 * folder and load it by path. Failures go through one helper that compares the code and the whole
 * message, so rewording a message in the library means changing it here too. The last tests use a
 * folder of sample pictures and skip themselves when there is none.
 */
#include "imaging/image_library.h"

#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/imaging/jpeg_fixture.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/samples.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Six pixels for 3x2, given as 0xRRGGBB and listed row by row from the top, so pixel (x, y) is
// entry y * 3 + x. Several tests patch bytes of the file made from this, and the sizes they expect
// follow from the 3 and the 2.
testing::BmpFixture SmallBmp() {
    testing::BmpFixture f;
    f.Width = 3;
    f.Height = 2;
    f.BitCount = 24;
    f.Pixels = {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0, 0x000000};
    return f;
}

// Compares the message exactly, and requires an empty bitmap so that a caller who overlooks the
// code cannot go on with half-decoded pixels.
void ExpectFailure(const LoadResult& result, LoadCode code, const std::string& message) {
    EXPECT_EQ(result.Code, code) << result.Message;
    EXPECT_EQ(result.Message, message);
    EXPECT_TRUE(result.Bitmap.Empty()) << "a failed load must hand back no pixels";
}

TEST(ErrorString, GivesEachCodeItsOwnText) {
    // These texts are also the openings of the LoadBitmap messages expected further down, where a
    // colon and the reason follow.
    const std::vector<std::pair<LoadCode, std::string>> rows = {
        {LoadCode::Ok, "No error"},
        {LoadCode::NoSuchFile, "No such file"},
        {LoadCode::NotReadable, "File not readable"},
        {LoadCode::UnknownFormat, "Unknown file format"},
        {LoadCode::Unsupported, "Unsupported file variant"},
        {LoadCode::Corrupt, "Corrupt or truncated file"},
        {LoadCode::TooLarge, "Image too large"},
        {LoadCode::OutOfMemory, "Out of memory"},
    };
    for (const auto& [code, text] : rows) {
        EXPECT_EQ(ErrorString(code), text);
    }
}

TEST(FormatName, NamesEveryFormat) {
    EXPECT_EQ(FormatName(FileFormat::Tiff), "TIFF");
    EXPECT_EQ(FormatName(FileFormat::Jpeg), "JPEG");
    EXPECT_EQ(FormatName(FileFormat::Bmp), "BMP");
    EXPECT_EQ(FormatName(FileFormat::Png), "PNG");
    EXPECT_EQ(FormatName(FileFormat::Heif), "HEIF");
    EXPECT_EQ(FormatName(FileFormat::Avif), "AVIF");
    EXPECT_EQ(FormatName(FileFormat::Jxl), "JXL");
    EXPECT_EQ(FormatName(FileFormat::Webp), "WebP");
    EXPECT_EQ(FormatName(FileFormat::Unknown), "unknown");
}

// The s suffix keeps the zero bytes inside the literals, which a plain C string would end at. The
// ftyp rows are split in two because a hex escape takes every hex digit after it: \x18 directly
// before "ftyp" would swallow the f.
TEST(SniffFormat, RecognisesSignaturesOnly) {
    // The first four bytes of an ftyp row are the box size, big-endian. 0x18 is 24: size, "ftyp",
    // main brand and version at 4 bytes each, then two compatible brands. With 0x14, or 20, only
    // one compatible brand lies inside the box, so the "avif" at bytes 20 to 23 of the msf1 row is
    // outside it.
    const std::vector<std::pair<std::string, FileFormat>> rows = {
        {"II*\0"s, FileFormat::Tiff},
        {"MM\0*"s, FileFormat::Tiff},
        {"II+\0"s, FileFormat::Tiff},
        {"MM\0+"s, FileFormat::Tiff},
        {"\xFF\xD8\xFF\xE0"s, FileFormat::Jpeg},
        {"\xFF\xD8\xFF"s, FileFormat::Jpeg},
        {"BM6\0"s, FileFormat::Bmp},
        {"BM"s, FileFormat::Bmp},
        {"II*"s, FileFormat::Unknown},
        {"MM*\0"s, FileFormat::Unknown},
        {"\xFF\xD8\x00\x00"s, FileFormat::Unknown},
        {"B"s, FileFormat::Unknown},
        {"GIF8"s, FileFormat::Unknown},
        {""s, FileFormat::Unknown},
        {"\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, FileFormat::Png},
        {"\x89PNG\r\n"s, FileFormat::Unknown},
        {"\xFF\x0A\xFA"s, FileFormat::Jxl},
        {"\0\0\0\x0CJXL \r\n\x87\n"s, FileFormat::Jxl},
        {"\0\0\0\x0CJXL \r\n"s, FileFormat::Unknown},
        {"RIFF\x24\0\0\0WEBPVP8 "s, FileFormat::Webp},
        {"RIFF\x24\0\0\0WAVEfmt "s, FileFormat::Unknown},
        {"\0\0\0\x18"
         "ftypheic\0\0\0\0mif1heic"s,
         FileFormat::Heif},
        {"\0\0\0\x18"
         "ftypavif\0\0\0\0mif1miaf"s,
         FileFormat::Avif},
        // The generic brand first: the compatible brands decide.
        {"\0\0\0\x1C"
         "ftypmif1\0\0\0\0mif1miafavif"s,
         FileFormat::Avif},
        {"\0\0\0\x18"
         "ftypmif1\0\0\0\0mif1heic"s,
         FileFormat::Heif},
        {"\0\0\0\x14"
         "ftypmif1\0\0\0\0mif1"s,
         FileFormat::Heif},
        // A brand beyond the box's own size does not count.
        {"\0\0\0\x14"
         "ftypmsf1\0\0\0\0isomavif"s,
         FileFormat::Heif},
        {"\0\0\0\x18"
         "ftypisom\0\0\0\0isommp41"s,
         FileFormat::Unknown},
        {"\0\0\0\x18"
         "ftypcrx \0\0\0\0crx isom"s,
         FileFormat::Unknown},
    };
    for (const auto& [bytes, format] : rows) {
        // PrintToString escapes the unprintable bytes, so the trace shows which signature failed.
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_EQ(SniffFormat(bytes), format);
    }
}

class LoadBitmapTest : public ::testing::Test {
  protected:
    fs::path folder_ = testing::ScratchFolder("image_library");

    // Returns the full path, so a call can stand directly inside LoadBitmap(...).
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const auto path = (folder_ / name).string();
        testing::WriteFile(path, bytes);
        return path;
    }
};

TEST_F(LoadBitmapTest, LoadsBmpAndJpegFromTheirBytes) {
    const LoadResult bmp = LoadBitmap(Write("small.bmp", testing::WriteBmp(SmallBmp())));
    ASSERT_EQ(bmp.Code, LoadCode::Ok) << bmp.Message;
    EXPECT_TRUE(bmp.Message.empty());
    EXPECT_EQ(bmp.Format, FileFormat::Bmp);
    EXPECT_EQ(bmp.Bitmap.Width, 3);
    EXPECT_EQ(bmp.Bitmap.Height, 2);
    PixelColor c;
    // Pixel (1, 1) is entry 1 * 3 + 1 = 4 of the fixture, 0xD0E0F0. Rows read upside down would
    // give entry 1, 0x405060, and swapped channels would exchange 0xD0 and 0xF0.
    ColorAt(bmp.Bitmap, 1, 1, c);
    EXPECT_EQ(c.Red, 0xD0);
    EXPECT_EQ(c.Blue, 0xF0);

    testing::JpegFixture jpeg;
    jpeg.Width = 5;
    jpeg.Height = 9;
    jpeg.Components = 1;
    // One component at 5x9 takes 45 samples. The result must keep its single channel and not be
    // widened to three.
    jpeg.Samples.assign(45, 128);
    const LoadResult grey = LoadBitmap(Write("grey.jpg", testing::EncodeJpeg(jpeg)));
    ASSERT_EQ(grey.Code, LoadCode::Ok) << grey.Message;
    EXPECT_EQ(grey.Format, FileFormat::Jpeg);
    EXPECT_EQ(grey.Bitmap.Width, 5);
    EXPECT_EQ(grey.Bitmap.Height, 9);
    EXPECT_EQ(grey.Bitmap.Channels, 1);
}

TEST_F(LoadBitmapTest, SniffsTheContentNotTheExtension) {
    const LoadResult result = LoadBitmap(Write("really_a_bmp.jpg", testing::WriteBmp(SmallBmp())));
    EXPECT_EQ(result.Code, LoadCode::Ok) << result.Message;
    EXPECT_EQ(result.Format, FileFormat::Bmp);
}

TEST_F(LoadBitmapTest, MissingFiles) {
    const auto path = (folder_ / "absent.bmp").string();
    ExpectFailure(LoadBitmap(path), LoadCode::NoSuchFile, "No such file: " + path);
    // Here a regular file stands where a folder is needed. The system reports that with a
    // different error from a missing name, yet it must give the same code.
    const auto inside = Write("plain.bmp", {'B', 'M'}) + "/child.bmp";
    ExpectFailure(LoadBitmap(inside), LoadCode::NoSuchFile, "No such file: " + inside);
    ExpectFailure(LoadBitmap(""), LoadCode::NoSuchFile, "No such file: no file name given");
}

TEST_F(LoadBitmapTest, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
    ExpectFailure(LoadBitmap(folder_.string()), LoadCode::NotReadable,
                  "File not readable: it is a folder");
    // /dev/zero never reaches an end, so reading it to the end would not finish.
    ExpectFailure(LoadBitmap("/dev/zero"), LoadCode::NotReadable,
                  "File not readable: it is a device");
    const auto fifo = (folder_ / "pipe.jpg").string();
    // mkfifo fails if the name already exists, so the scratch folder must not hold a pipe from an
    // earlier run.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a fifo with no writer would block for ever.
    ExpectFailure(LoadBitmap(fifo), LoadCode::NotReadable, "File not readable: it is a pipe");
}

TEST_F(LoadBitmapTest, ReportsAFileWithoutReadPermission) {
    // Root passes over the permission bits, so the load would succeed and the test would fail for
    // no fault of the library.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    const auto path = Write("locked.bmp", testing::WriteBmp(SmallBmp()));
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    ExpectFailure(LoadBitmap(path), LoadCode::NotReadable, "File not readable: Permission denied");
}

TEST_F(LoadBitmapTest, UnknownFormats) {
    // An empty file gets its own reason rather than the list of known formats.
    ExpectFailure(LoadBitmap(Write("empty.bmp", {})), LoadCode::UnknownFormat,
                  "Unknown file format: the file is empty");
    ExpectFailure(
        LoadBitmap(Write("text.tif", {'h', 'e', 'l', 'l', 'o'})), LoadCode::UnknownFormat,
        "Unknown file format: not a TIFF, JPEG, BMP, PNG, HEIF, AVIF, JPEG XL or WebP file");
    ExpectFailure(
        LoadBitmap(Write("gif.bmp", {'G', 'I', 'F', '8', '9', 'a'})), LoadCode::UnknownFormat,
        "Unknown file format: not a TIFF, JPEG, BMP, PNG, HEIF, AVIF, JPEG XL or WebP file");
}

TEST_F(LoadBitmapTest, DecoderFailuresCarryTheirCodeAndReason) {
    auto bytes = testing::WriteBmp(SmallBmp());
    auto unsupported = bytes;
    // Offset 28 is the low byte of the little-endian bit count: 14 bytes of file header plus 14
    // into the info header. The 24 there becomes 7.
    unsupported[28] = 7;  // bits per pixel
    ExpectFailure(LoadBitmap(Write("seven.bmp", unsupported)), LoadCode::Unsupported,
                  "Unsupported file variant: BMP with 7 bits per pixel");

    auto cut = bytes;
    // Only the data is shortened. The header still declares the full size, so the message can
    // quote both numbers.
    cut.resize(bytes.size() - 4);
    ExpectFailure(LoadBitmap(Write("cut.bmp", cut)), LoadCode::Corrupt,
                  "Corrupt or truncated file: BMP: truncated: the file has " +
                      std::to_string(cut.size()) + " bytes but its header declares " +
                      std::to_string(bytes.size()));

    auto huge = bytes;
    // Width and height are little-endian at offsets 18 and 22, so the third byte counts 65536
    // each: 0x2D * 65536 = 2949120, plus the 3 and the 2 already there gives 2949123x2949122.
    huge[18 + 2] = 0x2D;  // width 0x2D0003 = 2949123
    huge[22 + 2] = 0x2D;
    const LoadResult big = LoadBitmap(Write("huge.bmp", huge));
    EXPECT_EQ(big.Code, LoadCode::TooLarge) << big.Message;
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // rest of the message is left open.
    EXPECT_EQ(big.Message.rfind("Image too large: 2949123x2949122", 0), 0U) << big.Message;
    // The code's text must appear once, even if the reason passed up already begins with the same
    // words.
    EXPECT_EQ(big.Message.find("Image too large: Image too large"), std::string::npos);

    // FF D8 FF is enough to be sniffed as JPEG, so the failure has to come from the decoder and
    // not from the format check.
    const LoadResult jpeg = LoadBitmap(Write("bad.jpg", {0xFF, 0xD8, 0xFF, 0xD9}));
    EXPECT_EQ(jpeg.Code, LoadCode::Corrupt) << jpeg.Message;
    EXPECT_EQ(jpeg.Message.rfind("Corrupt or truncated file: ", 0), 0U) << jpeg.Message;
}

TEST_F(LoadBitmapTest, RefusesAFileTooBigToReadIntoMemory) {
    const auto path = Write("sparse.bmp", testing::WriteBmp(SmallBmp()));
    // 2 << 30 is 2147483648 bytes, exactly 2048 MiB, so this is the smallest size over the limit.
    // The file still begins as a valid BMP, which leaves its size as the only reason to refuse it.
    fs::resize_file(path, (std::uintmax_t{2} << 30) + 1);  // sparse: costs no disk
    const LoadResult result = LoadBitmap(path);
    // The result no longer needs the file, so it goes before the checks and no 2 GiB entry stays
    // in the scratch folder.
    fs::remove(path);
    ExpectFailure(result, LoadCode::TooLarge,
                  "Image too large: the file has 2147483649 bytes, more than the 2048 MiB limit");
}

TEST(LoadBitmapSamples, JpegFilesLoadUpright) {
    const auto samples = testing::SamplesFolder();
    if (samples.empty()) {
        GTEST_SKIP() << "no samples folder";
    }
    for (const char* name : {"3.jpg", "cat.jpg", "test.jpg"}) {
        SCOPED_TRACE(name);
        const LoadResult result = LoadBitmap((samples / "jpeg" / name).string());
        ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
        EXPECT_EQ(result.Format, FileFormat::Jpeg);
        EXPECT_EQ(result.Bitmap.BitsPerComponent, 8);
    }
    for (const char* kind : {"landscape", "portrait"}) {
        const auto path = [&](int code) {
            return (samples / "jpeg" / "orientation" /
                    (std::string(kind) + "_" + std::to_string(code) + ".jpg"))
                .string();
        };
        // Code 1 means stored upright, so this picture is the reference for codes 2 to 8.
        const LoadResult upright = LoadBitmap(path(1));
        ASSERT_EQ(upright.Code, LoadCode::Ok) << upright.Message;
        for (int code = 2; code <= 8; ++code) {
            SCOPED_TRACE(path(code));
            const LoadResult turned = LoadBitmap(path(code));
            ASSERT_EQ(turned.Code, LoadCode::Ok) << turned.Message;
            // The sizes are asserted, not merely expected, because the loops below read both
            // bitmaps at the same x and y within the bounds of the upright one.
            ASSERT_EQ(turned.Bitmap.Width, upright.Bitmap.Width);
            ASSERT_EQ(turned.Bitmap.Height, upright.Bitmap.Height);
            // The files hold one photograph stored turned; once upright they differ from the
            // first file by about 15 levels (their own compression noise), while a wrong turn or
            // mirror of these pictures differs by 40 and more.
            double total = 0;
            PixelColor a;
            PixelColor b;
            // Every third column of every third row is enough to tell a wrong turn, at about a
            // ninth of the work. Only green is compared.
            for (int y = 0; y < upright.Bitmap.Height; y += 3) {
                for (int x = 0; x < upright.Bitmap.Width; x += 3) {
                    ColorAt(turned.Bitmap, x, y, a);
                    ColorAt(upright.Bitmap, x, y, b);
                    total += std::abs(a.Green - b.Green);
                }
            }
            // (n + 2) / 3 is the number of steps the loop takes, rounded up: a height of 10 visits
            // rows 0, 3, 6 and 9, and 12 / 3 = 4.
            const double mean =
                total / ((upright.Bitmap.Height + 2) / 3) / ((upright.Bitmap.Width + 2) / 3);
            // The limit lies between the 15 or so levels of a right turn and the 40 of a wrong
            // one.
            EXPECT_LT(mean, 25.0);
        }
    }
}

// Unlike the four-byte JPEG above, where only the opening of the message is fixed, this one pins
// the whole text a user sees for a picture that was cut short.
TEST(LoadBitmapSamples, TruncatedJpegFailsClearly) {
    const auto samples = testing::SamplesFolder();
    if (samples.empty()) {
        GTEST_SKIP() << "no samples folder";
    }
    const LoadResult result = LoadBitmap((samples / "bad/misc/truncated_jpeg.jpg").string());
    ExpectFailure(result, LoadCode::Corrupt,
                  "Corrupt or truncated file: truncated JPEG: the file ends before the image is "
                  "complete");
}

}  // namespace
}  // namespace levrano::imaging
