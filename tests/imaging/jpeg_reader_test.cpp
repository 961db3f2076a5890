/*
 * Tests reading whole JPEGs, reading them at a reduced size, and parsing their EXIF orientation.
 * Small synthetic pictures are encoded with libjpeg, read back, and compared with a plain libjpeg
 * decode, with the source samples, or with colours worked out by hand. Orientation tests map each
 * displayed pixel back to its stored position, and the reduced-size test uses the same mapping.
 * The failure tests cut or patch encoded files and check the error that comes back.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/exif.h"
#include "imaging/readers.h"
#include "tests/imaging/jpeg_fixture.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

using testing::EncodeJpeg;
using testing::ExifWithOrientation;
using testing::JpegFixture;
using testing::ReferenceDecode;

// A smooth picture (JPEG keeps it close) with a different value at every pixel of a small image.
JpegFixture Gradient(int width, int height, int components) {
    JpegFixture f;
    f.Width = width;
    f.Height = height;
    f.Components = components;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < components; ++c) {
                // The largest value for three components is 149 + 49 + 50 = 248, so nothing wraps.
                // A fourth component could pass 255.
                f.Samples.push_back(
                    static_cast<std::uint8_t>(x * 150 / width + y * 50 / height + c * 25));
            }
        }
    }
    return f;
}

// Demands exact equality, sample by sample, so that a failure names the position and both values.
// Sizes and sample type are checked first because the loops rely on them to index both images.
void ExpectSamePixels(const DecodedImage& actual, const DecodedImage& expected) {
    ASSERT_EQ(actual.Width, expected.Width);
    ASSERT_EQ(actual.Height, expected.Height);
    ASSERT_EQ(actual.Channels, expected.Channels);
    ASSERT_EQ(actual.Type, expected.Type);
    for (std::int32_t y = 0; y < actual.Height; ++y) {
        const auto a = actual.Row8(y);
        const auto e = expected.Row8(y);
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i], e[i]) << "row " << y << " sample " << i;
        }
    }
}

// Gives the largest absolute error of any sample. The source must be packed with the bitmap's
// width and channel count, because the row length serves as its stride.
int MaxDifference(const DecodedImage& bitmap, const std::vector<std::uint8_t>& samples) {
    int worst = 0;
    for (std::int32_t y = 0; y < bitmap.Height; ++y) {
        const auto row = bitmap.Row8(y);
        for (std::size_t i = 0; i < row.size(); ++i) {
            const int expected = samples[static_cast<std::size_t>(y) * row.size() + i];
            worst = std::max(worst, std::abs(row[i] - expected));
        }
    }
    return worst;
}

// One coding variant. Name becomes part of the test name, so it may hold letters and digits but no
// spaces.
struct KindCase {
    const char* Name;
    int Components;
    bool Progressive;
    bool Arithmetic;
};

// googletest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const KindCase& row, std::ostream* os) {
    *os << row.Name;
}

class JpegKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(JpegKinds, DecodesLikeLibjpegAtTheFileDepth) {
    const KindCase& k = GetParam();
    // Neither side is a multiple of 8 (37 = 4 x 8 + 5, 21 = 2 x 8 + 5), so the last blocks of each
    // row and column are only partly used.
    JpegFixture f = Gradient(37, 21, k.Components);
    f.Progressive = k.Progressive;
    f.Arithmetic = k.Arithmetic;
    const auto file = EncodeJpeg(f);
    const DecodedImage bitmap = ReadJpeg(file);
    EXPECT_EQ(bitmap.Width, 37);
    EXPECT_EQ(bitmap.Height, 21);
    EXPECT_EQ(bitmap.Channels, k.Components);
    EXPECT_EQ(bitmap.BitsPerComponent, 8);
    EXPECT_EQ(bitmap.ValueBits, 8);
    // Two checks with different reach: equality with libjpeg is exact, while the tolerance against
    // the source samples catches a fault that both decoders would share, such as a picture encoded
    // wrongly.
    ExpectSamePixels(bitmap, ReferenceDecode(file));
    EXPECT_LE(MaxDifference(bitmap, f.Samples), 6) << "decoded picture far from the original";
}

INSTANTIATE_TEST_SUITE_P(Kinds, JpegKinds,
                         ::testing::Values(KindCase{"Grey", 1, false, false},
                                           KindCase{"Colour", 3, false, false},
                                           KindCase{"GreyProgressive", 1, true, false},
                                           KindCase{"ColourProgressive", 3, true, false},
                                           KindCase{"ColourArithmetic", 3, false, true},
                                           KindCase{"GreyProgressiveArithmetic", 1, true, true}),
                         [](const auto& row) { return std::string(row.param.Name); });

// Each file is one flat colour, so the expected RGB can be computed from a single set of inks.
TEST(JpegReader, ConvertsCmykAndYcckToRgb) {
    // Flat areas so the lossy coding stays within a step or two.
    const std::uint8_t c = 40, m = 120, yy = 200, k = 90;
    struct Row {
        const char* Name;
        bool Adobe;
        bool Ycck;
    };
    for (const Row& row : {Row{"CMYK, Adobe (inverted)", true, false},
                           Row{"CMYK, plain", false, false}, Row{"YCCK (inverted)", true, true}}) {
        SCOPED_TRACE(row.Name);
        JpegFixture f;
        f.Width = 16;
        f.Height = 16;
        f.Components = 4;
        f.AdobeMarker = row.Adobe;
        f.Ycck = row.Ycck;
        f.Quality = 100;
        for (int i = 0; i < 16 * 16; ++i) {
            f.Samples.insert(f.Samples.end(), {c, m, yy, k});
        }
        const DecodedImage bitmap = ReadJpeg(EncodeJpeg(f));
        ASSERT_EQ(bitmap.Channels, 3);
        EXPECT_EQ(bitmap.BitsPerComponent, 8);
        // Expected light for one ink combined with black. In the inverted files a larger value
        // means less ink, so the values multiply directly: 40 x 90 / 255 is about 14. In the plain
        // file both are complemented first: 215 x 165 / 255 is about 139.
        auto light = [&](int ink) {
            return row.Adobe ? ink * k / 255.0 : (255 - ink) * (255 - k) / 255.0;
        };
        PixelColor colour;
        // One pixel stands for the flat image. The tolerance of 2 absorbs the rounding of the
        // coding and the colour conversion.
        ColorAt(bitmap, 7, 9, colour);
        EXPECT_NEAR(colour.Red, light(c), 2.0);
        EXPECT_NEAR(colour.Green, light(m), 2.0);
        EXPECT_NEAR(colour.Blue, light(yy), 2.0);
    }
}

// Where the display pixel (dx, dy) comes from in the stored w x h image, per orientation code.
void SourceOf(int orientation, int dx, int dy, int w, int h, int& sx, int& sy) {
    // w and h are the stored size, before turning. For codes 5 to 8 the axes swap, so dx runs over
    // h and dy over w. With code 6 and a 13x6 image, display pixel (0,0) comes from (0,5) and
    // (5,12) from (12,0): a quarter turn clockwise.
    switch (orientation) {
        case 2:
            sx = w - 1 - dx;
            sy = dy;
            break;
        case 3:
            sx = w - 1 - dx;
            sy = h - 1 - dy;
            break;
        case 4:
            sx = dx;
            sy = h - 1 - dy;
            break;
        case 5:
            sx = dy;
            sy = dx;
            break;
        case 6:
            sx = dy;
            sy = h - 1 - dx;
            break;
        case 7:
            sx = w - 1 - dy;
            sy = h - 1 - dx;
            break;
        case 8:
            sx = w - 1 - dy;
            sy = dx;
            break;
        // Code 1, and any value outside 2 to 8, leaves the pixel where it is.
        default:
            sx = dx;
            sy = dy;
            break;
    }
}

TEST(JpegReader, AppliesEveryExifOrientationExactly) {
    // Unequal sides make a missing swap of width and height visible.
    const int w = 13;
    const int h = 6;
    JpegFixture f = Gradient(w, h, 3);
    // Serves as the reference for every code. The same samples are encoded each time and only the
    // EXIF segment differs, so the stored pixels decode identically and the comparison can be
    // exact.
    const DecodedImage upright = ReadJpeg(EncodeJpeg(f));
    for (const bool bigEndian : {false, true}) {
        for (int code = 1; code <= 8; ++code) {
            SCOPED_TRACE("orientation " + std::to_string(code) + (bigEndian ? " MM" : " II"));
            f.App1 = ExifWithOrientation(code, bigEndian);
            const DecodedImage turned = ReadJpeg(EncodeJpeg(f));
            // Codes 5 to 8 exchange the axes, so the result must be 6x13 instead of 13x6.
            const bool swap = code >= 5;
            ASSERT_EQ(turned.Width, swap ? h : w);
            ASSERT_EQ(turned.Height, swap ? w : h);
            for (int dy = 0; dy < turned.Height; ++dy) {
                for (int dx = 0; dx < turned.Width; ++dx) {
                    int sx = 0;
                    int sy = 0;
                    SourceOf(code, dx, dy, w, h, sx, sy);
                    PixelColor got;
                    PixelColor want;
                    ColorAt(turned, dx, dy, got);
                    ColorAt(upright, sx, sy, want);
                    ASSERT_TRUE(got.Red == want.Red && got.Green == want.Green &&
                                got.Blue == want.Blue)
                        << "display pixel " << dx << "," << dy;
                }
            }
        }
    }
}

// Flat 32x32 blocks, each of its own colour: every reduced size keeps them flat and in place.
std::array<std::uint8_t, 3> BlockColour(int bx, int by) {
    // The ranges are 40 to 201, 30 to 204 and 64 to 200, so no channel wraps. Neighbouring blocks
    // differ by at least 17 in a channel, far more than the tolerance of 3 used below, so a
    // shifted picture cannot pass.
    return {static_cast<std::uint8_t>(40 + 23 * (bx % 8)),
            static_cast<std::uint8_t>(30 + 29 * (by % 7)),
            static_cast<std::uint8_t>(200 - 17 * ((bx + by) % 9))};
}

TEST(JpegReader, ReducedDecodeKeepsTheLongSideAndThePicture) {
    struct Case {
        // The input size and orientation, the smallest long side allowed, and the size and divisor
        // expected. WantWidth and WantHeight are as displayed, after turning.
        int Width, Height, MinLongSide, Orientation, WantWidth, WantHeight, Reduction;
    };
    // The expected divisor is the largest of 8, 4, 2 and 1 that keeps the long side at or above
    // the minimum, with sizes rounded up. For 2600x1300, dividing by 8 gives 325 and 162.5, hence
    // 325x163. For 2500 it gives 313, below 320, so 4 is used and 625 remains.
    const Case cases[] = {
        {2600, 1300, 320, 1, 325, 163, 8},  // 1/8 leaves 325
        {2560, 1280, 320, 1, 320, 160, 8},  // exactly the long side
        {2500, 1000, 320, 1, 625, 250, 4},  // 1/8 would leave 313
        {700, 300, 320, 1, 350, 150, 2},
        {600, 200, 320, 1, 600, 200, 1},    // 1/2 would leave 300: full size
        {1000, 2600, 320, 1, 125, 325, 8},  // the long side is the height
        {2600, 1300, 320, 6, 163, 325, 8},  // turned after the reduction
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Height) + " orientation " +
                     std::to_string(c.Orientation));
        JpegFixture f;
        f.Width = c.Width;
        f.Height = c.Height;
        f.Quality = 98;
        f.Samples.resize(static_cast<std::size_t>(c.Width) * static_cast<std::size_t>(c.Height) *
                         3);
        for (int y = 0; y < c.Height; ++y) {
            for (int x = 0; x < c.Width; ++x) {
                const auto colour = BlockColour(x / 32, y / 32);
                // Three samples per pixel, rows packed without padding. The cast comes before the
                // multiplication, so the offset is computed in the wider type.
                std::copy(colour.begin(), colour.end(),
                          f.Samples.begin() + 3 * (static_cast<std::ptrdiff_t>(y) * c.Width + x));
            }
        }
        if (c.Orientation != 1) {
            f.App1 = ExifWithOrientation(c.Orientation, false);
        }
        const DecodedImage reduced = ReadJpegReduced(EncodeJpeg(f), c.MinLongSide);
        ASSERT_EQ(reduced.Width, c.WantWidth);
        ASSERT_EQ(reduced.Height, c.WantHeight);
        ASSERT_EQ(reduced.Channels, 3);
        // The stored (unturned) reduced size, to find each display pixel's block.
        const bool swap = c.Orientation >= 5;
        const int storedWidth = swap ? reduced.Height : reduced.Width;
        const int storedHeight = swap ? reduced.Width : reduced.Height;
        for (int dy = 0; dy < reduced.Height; ++dy) {
            for (int dx = 0; dx < reduced.Width; ++dx) {
                int sx = 0;
                int sy = 0;
                // SourceOf needs the size before turning: the orientation 6 case displays 163x325
                // but is stored as 325x163.
                SourceOf(c.Orientation, dx, dy, storedWidth, storedHeight, sx, sy);
                // Only the middle of each block: its edges may blend at the smaller reductions.
                const int fx = (sx * c.Reduction) % 32;
                const int fy = (sy * c.Reduction) % 32;
                // Keeps offsets 8 to 23 of each 32-pixel block. At a divisor of 8 a block is four
                // reduced pixels wide, at offsets 0, 8, 16 and 24, so the middle two are compared.
                if (fx < 8 || fx >= 24 || fy < 8 || fy >= 24) {
                    continue;
                }
                // Scales the reduced position back to full size to find its block: at a divisor of
                // 8, sx = 5 is full-size column 40, in block 1.
                const auto want = BlockColour(sx * c.Reduction / 32, sy * c.Reduction / 32);
                PixelColor got;
                ColorAt(reduced, dx, dy, got);
                ASSERT_NEAR(got.Red, want[0], 3) << "pixel " << dx << "," << dy;
                ASSERT_NEAR(got.Green, want[1], 3) << "pixel " << dx << "," << dy;
                ASSERT_NEAR(got.Blue, want[2], 3) << "pixel " << dx << "," << dy;
            }
        }
    }
}

// Codes just below and just above the valid range, and one too large for a single byte, must leave
// the image exactly as if it had no EXIF segment.
TEST(JpegReader, IgnoresOrientationOutsideOneToEight) {
    JpegFixture f = Gradient(9, 4, 1);
    const DecodedImage plain = ReadJpeg(EncodeJpeg(f));
    for (const int code : {0, 9, 300}) {
        SCOPED_TRACE(code);
        f.App1 = ExifWithOrientation(code, false);
        ExpectSamePixels(ReadJpeg(EncodeJpeg(f)), plain);
    }
}

// Checks both the error number and a fragment of the message, so the full wording can change
// without breaking a test. Only LevranoError is caught here; any other exception escapes and fails
// the test.
void ExpectFailure(const std::vector<std::uint8_t>& file, ErrorNumber number,
                   const std::string& part) {
    try {
        (void)ReadJpeg(file);
        ADD_FAILURE() << "no error";
    } catch (const LevranoError& error) {
        EXPECT_EQ(error.Number(), number) << error.what();
        EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
    }
}

// libjpeg treats a premature end of data as a warning and fills in the rest of the picture, so the
// reader has to turn that into an error itself.
TEST(JpegReader, RefusesTruncatedDataInsteadOfFillingGrey) {
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        JpegFixture f = Gradient(64, 64, 3);
        f.Progressive = progressive;
        auto file = EncodeJpeg(f);
        file.resize(file.size() * 2 / 3);
        ExpectFailure(file, ErrorNumber::Corrupt, "truncated");
    }
}

TEST(JpegReader, RefusesTheFileCutAtAnyPoint) {
    for (const bool progressive : {false, true}) {
        JpegFixture f = Gradient(24, 24, 3);
        f.Progressive = progressive;
        const auto whole = EncodeJpeg(f);
        // Starts with an empty file and moves the cut by 5 bytes. The bound leaves at least 3
        // bytes missing, so every cut takes the two-byte end-of-image marker and some of what
        // precedes it; losing the marker alone is not covered.
        for (std::size_t size = 0; size + 2 < whole.size(); size += 5) {
            SCOPED_TRACE((progressive ? "progressive cut at " : "baseline cut at ") +
                         std::to_string(size));
            const std::vector<std::uint8_t> cut(whole.begin(),
                                                whole.begin() + static_cast<std::ptrdiff_t>(size));
            EXPECT_THROW((void)ReadJpeg(cut), LevranoError);
        }
    }
}

TEST(JpegReader, ReportsBrokenHeadersWithTheDecodersReason) {
    // A start-of-image marker followed by the first byte of a marker that never comes.
    ExpectFailure({0xFF, 0xD8, 0xFF}, ErrorNumber::Corrupt, "");
    // Lacks the start-of-image marker, so the decoder's own message has to come through.
    ExpectFailure({0x00, 0x01, 0x02, 0x03}, ErrorNumber::Corrupt, "Not a JPEG file");
    auto file = EncodeJpeg(Gradient(8, 8, 3));
    // The start marker takes 2 bytes and the JFIF segment 18, so a cut at 40 falls 20 bytes into
    // what follows them.
    file.resize(40);  // inside the tables
    ExpectFailure(file, ErrorNumber::Corrupt, "JPEG");
}

// The frame header's height and width, wherever the start-of-frame marker sits.
std::vector<std::uint8_t> WithSize(std::vector<std::uint8_t> file, unsigned width,
                                   unsigned height) {
    // Scans byte by byte from after the start marker and patches the first match. The four codes
    // are the frame headers of baseline, progressive, arithmetic sequential and arithmetic
    // progressive files. The bound keeps the last byte written, i + 8, inside the file.
    for (std::size_t i = 2; i + 9 < file.size(); ++i) {
        if (file[i] == 0xFF && (file[i + 1] == 0xC0 || file[i + 1] == 0xC2 || file[i + 1] == 0xC9 ||
                                file[i + 1] == 0xCA)) {
            // After the marker come two bytes of length and one of precision, so height starts at
            // offset 5 and width at 7, both big-endian. 20000 is 0x4E20 and is written as 4E 20.
            file[i + 5] = static_cast<std::uint8_t>(height >> 8);
            file[i + 6] = static_cast<std::uint8_t>(height);
            file[i + 7] = static_cast<std::uint8_t>(width >> 8);
            file[i + 8] = static_cast<std::uint8_t>(width);
            return file;
        }
    }
    // Recorded as a failure because the unpatched file returned here would make the caller's check
    // meaningless.
    ADD_FAILURE() << "no frame header";
    return file;
}

TEST(JpegReader, RefusesAHeaderTooBigForItsFile) {
    // The four combinations produce the four frame markers that WithSize looks for, so each kind
    // of file meets the check.
    for (const bool progressive : {false, true}) {
        for (const bool arithmetic : {false, true}) {
            SCOPED_TRACE(std::string(progressive ? "progressive" : "sequential") +
                         (arithmetic ? " arithmetic" : " Huffman"));
            JpegFixture f = Gradient(24, 24, 3);
            f.Progressive = progressive;
            f.Arithmetic = arithmetic;
            // The coded data belongs to 24x24 pixels while the header claims 400 million. The
            // reader must notice the mismatch and report both dimensions in its message.
            ExpectFailure(WithSize(EncodeJpeg(f), 20000, 20000), ErrorNumber::Corrupt,
                          "cannot hold a 20000x20000 image");
        }
    }
}

TEST(JpegReader, NamesAnImageBeyondTheSizeLimit) {
    JpegFixture f = Gradient(24, 24, 3);
    // 65000 still fits the header's 16-bit fields and lies under libjpeg's own limit of 65500, so
    // the refusal has to come from the reader. This file could not hold such an image either, yet
    // Overflow is expected, so the size limit must win over the Corrupt error of the previous
    // test.
    ExpectFailure(WithSize(EncodeJpeg(f), 65000, 65000), ErrorNumber::Overflow, "Image too large");
}

TEST(ExifOrientation, ReadsTheTagInBothByteOrders) {
    for (const bool bigEndian : {false, true}) {
        for (int code = 1; code <= 8; ++code) {
            EXPECT_EQ(ExifOrientation(ExifWithOrientation(code, bigEndian)), code);
        }
    }
}

// Each row changes a working payload in one respect, apart from the first two, which are built by
// hand. The indexes follow the layout of ExifWithOrientation: byte order at 6, magic at 8, IFD
// offset at 10, entry count at 14, entries at 16 and 28.
TEST(ExifOrientation, GivesOneForMalformedPayloads) {
    const auto good = ExifWithOrientation(6, false);
    struct Row {
        const char* Name;
        std::vector<std::uint8_t> Payload;
    };
    std::vector<Row> rows;
    rows.push_back({"empty", {}});
    rows.push_back({"not exif", {'J', 'F', 'I', 'F', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0}});
    auto cut = good;
    // Leaves 44 - 12 = 32 bytes. The orientation entry starts at 28, so its tag and type survive
    // but its count and value are gone.
    cut.resize(good.size() - 12);  // ends inside the orientation entry
    rows.push_back({"truncated entry", cut});
    auto badOrder = good;
    badOrder[6] = 'X';
    rows.push_back({"bad byte order", badOrder});
    auto badMagic = good;
    // Little-endian, so changing the low byte alone turns 42 into 41.
    badMagic[8] = 41;
    rows.push_back({"bad magic", badMagic});
    auto farIfd = good;
    // Makes the offset 0x7F0000F0, far past the 44 bytes yet still positive as a signed 32-bit
    // number.
    farIfd[10] = 0xF0;
    farIfd[13] = 0x7F;
    rows.push_back({"IFD offset beyond the payload", farIfd});
    auto manyEntries = good;
    // Claims 65535 entries where two exist. The tag at 28 becomes 0x0113, so a reader that trusted
    // the count would walk off the end of the payload.
    manyEntries[14] = 0xFF;
    manyEntries[15] = 0xFF;
    manyEntries[28] = 0x13;  // and no orientation entry to stop the walk early
    rows.push_back({"entry count beyond the payload", manyEntries});
    auto wrongType = good;
    // Index 30: past the count at 14, its two bytes, the 12-byte first entry and the two-byte tag
    // of the second.
    wrongType[14 + 2 + 12 + 2] = 4;  // LONG instead of SHORT
    rows.push_back({"wrong type", wrongType});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(ExifOrientation(row.Payload), 1);
    }
    EXPECT_EQ(ExifOrientation(good), 6);  // the rows above break a payload that works
}

}  // namespace
}  // namespace levrano::imaging
