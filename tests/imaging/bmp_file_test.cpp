/*
 * Holds the BMP reader that works from a file descriptor to the results of the one that works on
 * bytes in memory. Fixture draws pictures of a given depth and size, the tests vary their headers,
 * and ExpectSameAsInMemory runs both readers on each file and compares the image or the error
 * text. Its result tells whether the descriptor reader took the file at all, which the tests check
 * too, since a file it declines is not compared. The last test cuts a file short after its size
 * was taken.
 */
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/readers.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/samples.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

// Small, so that even the sample files have rows beyond the first bytes and are read from
// the file.
constexpr std::size_t kSmallStart = 2048;

// Owns one descriptor and closes it on destruction, also when a reader throws. Copying is deleted
// because two owners would close the same descriptor twice.
class OpenFile {
  public:
    // A failed open throws nothing and leaves a negative descriptor, so the tests check
    // Descriptor() after construction.
    explicit OpenFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int Descriptor() const { return fd_; }

  private:
    int fd_;
};

// Gives an empty vector when the file cannot be opened.
std::vector<std::uint8_t> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Size, channels and sample type are asserted because the byte count for memcmp comes from the
// expected image and must hold for both. A failed assertion leaves only this function; the caller
// goes on.
void ExpectSameImage(const DecodedImage& actual, const DecodedImage& expected) {
    ASSERT_EQ(actual.Width, expected.Width);
    ASSERT_EQ(actual.Height, expected.Height);
    ASSERT_EQ(actual.Channels, expected.Channels);
    ASSERT_EQ(actual.Type, expected.Type);
    EXPECT_EQ(actual.BitsPerComponent, expected.BitsPerComponent);
    EXPECT_EQ(actual.ValueBits, expected.ValueBits);
    EXPECT_EQ(actual.ComponentBits, expected.ComponentBits);
    ASSERT_EQ(actual.Empty(), expected.Empty());
    if (expected.Empty()) {
        return;  // the header only
    }
    const std::size_t bytes = expected.RowBytes() * static_cast<std::size_t>(expected.Height);
    EXPECT_EQ(std::memcmp(actual.Data.get(), expected.Data.get(), bytes), 0);
}

/// The file read row by row from its descriptor against the same file read whole: the same
/// image, or the same error. False when the rows were left to ReadBmp.
bool ExpectSameAsInMemory(const fs::path& path, std::int16_t minBits = 0) {
    const std::vector<std::uint8_t> bytes = FileBytes(path);
    std::optional<DecodedImage> whole;
    std::string wholeError;
    try {
        // Afterwards either the image or the error text is set, and the descriptor reader has to
        // match whichever it is.
        whole = ReadBmp(bytes, minBits);
    } catch (const LevranoError& e) {
        wholeError = e.what();
    }
    const OpenFile file(path);
    // An assertion that returns needs a void function, so this one, which returns a bool, uses
    // only the EXPECT forms.
    EXPECT_GE(file.Descriptor(), 0);
    try {
        const std::optional<DecodedImage> rows =
            ReadBmpFile(file.Descriptor(), bytes.size(), minBits, kSmallStart);
        if (!rows) {
            // Nothing has been compared at this point; the caller decides whether that was
            // expected.
            return false;
        }
        EXPECT_TRUE(whole) << "read from the file, but in memory: " << wholeError;
        if (whole) {
            ExpectSameImage(*rows, *whole);
        }
    } catch (const LevranoError& e) {
        // The text stays empty when the in-memory read succeeded, so a message from the descriptor
        // reader alone fails here.
        EXPECT_EQ(e.what(), wholeError);
    }
    // An error counts as handled too: the reader took the file and refused it.
    return true;
}

testing::BmpFixture Fixture(int bits, std::int32_t width, std::int32_t height) {
    testing::BmpFixture f;
    f.Width = width;
    f.Height = height;
    f.BitCount = bits;
    if (bits <= 8) {
        for (std::uint32_t i = 0; i < (1u << bits); ++i) {
            // The three bytes of an entry are multiples of 5, 3 and 1: entry 2 is 0x0A0602. The
            // mask drops what large indexes carry beyond 24 bits.
            f.Palette.push_back((i * 0x050301u) & 0xFFFFFFu);
        }
    }
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const auto v = static_cast<std::uint32_t>(x * 7 + y * 13);
            // The remainder keeps indexes inside the palette: with 4 bits, x = 3 and y = 2 give 47
            // % 16 = 15. The deeper formats multiply by a large odd number with 32-bit wraparound,
            // so neighbouring pixels differ widely.
            f.Pixels.push_back(bits <= 8    ? v % (1u << bits)
                               : bits == 16 ? v & 0x7FFFu
                               : bits == 24 ? (v * 2654435761u) & 0xFFFFFFu
                                            : v * 2654435761u);
        }
    }
    return f;
}

TEST(BmpFile, RowsReadFromTheFileGiveWhatTheWholeFileGives) {
    const fs::path folder = testing::ScratchFolder("bmp_file_rows");
    struct Case {
        const char* Name;
        testing::BmpFixture File;
    };
    std::vector<Case> cases;
    // Large enough for several bands of rows, each read in more than one chunk.
    cases.push_back({"rgb24 bands", Fixture(24, 1203, 1901)});
    testing::BmpFixture topDown = Fixture(24, 999, 700);
    topDown.TopDown = true;
    cases.push_back({"rgb24 top-down", topDown});
    cases.push_back({"palette 8", Fixture(8, 1501, 900)});
    cases.push_back({"palette 4", Fixture(4, 333, 200)});
    cases.push_back({"palette 1", Fixture(1, 1001, 300)});
    cases.push_back({"rgb555", Fixture(16, 700, 801)});
    testing::BmpFixture fields = Fixture(32, 640, 480);
    fields.Compression = 3;
    fields.HeaderSize = 124;
    // Red has 16 bits while green and blue have 8, so the components of one pixel differ in width.
    fields.Masks = {0xFFFF0000u, 0x0000FF00u, 0x000000FFu, 0};
    cases.push_back({"32-bit fields of 16 and 8 bits", fields});
    testing::BmpFixture core = Fixture(24, 300, 200);
    core.HeaderSize = 12;
    cases.push_back({"core header", core});
    testing::BmpFixture gap = Fixture(24, 300, 200);
    // The gap is larger than kSmallStart, so the pixels begin after the part that is read first.
    gap.Gap = 4000;
    cases.push_back({"pixel data beyond the first bytes", gap});
    testing::BmpFixture badIndex = Fixture(8, 800, 600);
    // The pixels were drawn for 256 colours, so indexes from 100 up now point past the palette,
    // for example 105 at x = 15 in the first row. Both readers must respond alike.
    badIndex.Palette.resize(100);
    cases.push_back({"palette index out of range", badIndex});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path path = folder / (std::string(c.Name) + ".bmp");
        testing::WriteFile(path.string(), testing::WriteBmp(c.File));
        // Asked for at least 9 bits, palettes and 5-bit fields give their header only.
        for (const std::int16_t minBits : {std::int16_t{0}, std::int16_t{9}}) {
            SCOPED_TRACE(minBits);
            // Only the file with a gap may be left to ReadBmp; all others must be taken from the
            // descriptor, even where only the header is returned.
            EXPECT_EQ(ExpectSameAsInMemory(path, minBits), c.File.Gap == 0);
        }
    }
}

TEST(BmpFile, SampleFilesReadFromTheFileAsInMemory) {
    const fs::path samples = testing::SamplesFolder() / "bmp";
    if (!fs::is_directory(samples)) {
        GTEST_SKIP() << "no sample folder " << samples;
    }
    int fromFile = 0;
    for (const auto& entry : fs::recursive_directory_iterator(samples)) {
        if (entry.is_regular_file() && entry.path().extension() == ".bmp") {
            SCOPED_TRACE(entry.path().string());
            fromFile += ExpectSameAsInMemory(entry.path()) ? 1 : 0;
        }
    }
    // Without this count the test could pass with every file declined and nothing compared.
    EXPECT_GT(fromFile, 10);
}

TEST(BmpFile, AFileThatShrinksWhileReadIsTruncated) {
    const fs::path path = testing::ScratchFolder("bmp_file_shrinks") / "shrinks.bmp";
    const std::vector<std::uint8_t> bytes = testing::WriteBmp(Fixture(24, 1203, 1901));
    testing::WriteFile(path.string(), bytes);
    // Opened before the cut, so the descriptor refers to the same file while the size passed on is
    // still the old one. Half of nearly 7 MB remains, so the headers are intact and the data runs
    // out among the rows.
    const OpenFile file(path);
    ASSERT_GE(file.Descriptor(), 0);
    // The size was taken before the file was cut.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
    try {
        (void)ReadBmpFile(file.Descriptor(), bytes.size());
        FAIL() << "a cut file was read";
    } catch (const LevranoError& e) {
        // Both the error number and the wording are checked, because other kinds of damage could
        // share the number.
        EXPECT_EQ(e.Number(), ErrorNumber::Corrupt);
        EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace levrano::imaging
