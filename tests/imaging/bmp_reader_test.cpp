/*
 * Checks ReadBmp on BMP files that WriteBmp builds in memory from a BmpFixture, so no sample files
 * are needed. A test fills the fixture with palette indices, raw colour words or RLE bytes,
 * decodes it, and compares what ColorAt returns with values worked out from that same fixture.
 * Fixture pixels are listed from the top row down, whatever row order the file uses. Broken input
 * is made by giving bad RLE bytes, patching header fields of a valid file or cutting it short.
 * Such a file must raise a LevranoError, and most tests also check its number and a piece of its
 * text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/readers.h"
#include "tests/support/bmp_fixture.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

using testing::BmpFixture;
using testing::WriteBmp;

// Components are 16 bits wide because bit-field images can give values above 255, such as 1023
// from a 10-bit field.
struct Expected {
    std::uint16_t R;
    std::uint16_t G;
    std::uint16_t B;
};

// The ASSERT leaves only this helper, not the calling test, so the caller's loop goes on and a
// badly decoded image reports each wrong pixel with its position.
void ExpectPixel(const DecodedImage& bitmap, int x, int y, Expected e) {
    PixelColor c;
    c.Red = c.Green = c.Blue = 0xFFFF;  // ColorAt must overwrite them
    ColorAt(bitmap, x, y, c);
    ASSERT_TRUE(c.Red == e.R && c.Green == e.G && c.Blue == e.B)
        << "pixel " << x << "," << y << ": got " << c.Red << "," << c.Green << "," << c.Blue
        << " expected " << e.R << "," << e.G << "," << e.B;
}

DecodedImage Decode(const BmpFixture& f) {
    return ReadBmp(WriteBmp(f));
}

// Entries are 0xRRGGBB. Entry 1 is red 1*37+11 = 48, green 91+7 = 98 and blue 255-1 = 254, so
// 0x3062FE. Blue alone differs for each i up to 255, so no two entries of a palette of up to 256
// are equal and a wrong index shows up as a wrong colour. An entry depends on i only: a longer
// palette starts with the same colours as a shorter one.
std::vector<std::uint32_t> DistinctPalette(int size) {
    std::vector<std::uint32_t> palette;
    for (int i = 0; i < size; ++i) {
        const auto u = static_cast<std::uint32_t>(i);
        palette.push_back(((u * 37 + 11) & 0xFF) << 16 | ((u * 91 + 7) & 0xFF) << 8 |
                          ((255 - u) & 0xFF));
    }
    return palette;
}

// Odd width and height, a different index pattern on every row and column.
BmpFixture Indexed(int bits, std::uint32_t header, bool topDown) {
    BmpFixture f;
    // Eleven pixels end inside a byte at 1, 2 and 4 bits, and the row needs padding to a multiple
    // of 4 bytes at each depth: at 4 bits, 5.5 bytes of indices become 8.
    f.Width = 11;
    f.Height = 5;
    f.HeaderSize = header;
    f.BitCount = bits;
    f.TopDown = topDown;
    const int colours = 1 << bits;
    f.Palette = DistinctPalette(colours);
    for (int y = 0; y < f.Height; ++y) {
        for (int x = 0; x < f.Width; ++x) {
            // Pixel x = 2, y = 1 gives 6+5+2 = 13, which stays 13 with 16 colours and becomes 1
            // with 4. The largest sum is 30+20+40 = 90 at the last pixel, so an 8-bit image never
            // uses an index above 90.
            f.Pixels.push_back(static_cast<std::uint32_t>((x * 3 + y * 5 + x * y) % colours));
        }
    }
    return f;
}

// Stops on a wrong size before looking at pixels, so that ColorAt is not asked for positions the
// bitmap does not have.
void ExpectPalettePixels(const DecodedImage& bitmap, const BmpFixture& f) {
    ASSERT_EQ(bitmap.Width, f.Width);
    ASSERT_EQ(bitmap.Height, f.Height);
    for (int y = 0; y < f.Height; ++y) {
        for (int x = 0; x < f.Width; ++x) {
            const std::uint32_t c = f.Palette[f.Pixels[static_cast<std::size_t>(y * f.Width + x)]];
            // Red is taken without a mask, which relies on the top byte of a palette entry being
            // zero, as DistinctPalette makes it.
            ExpectPixel(
                bitmap, x, y,
                {static_cast<std::uint16_t>(c >> 16), static_cast<std::uint16_t>((c >> 8) & 0xFF),
                 static_cast<std::uint16_t>(c & 0xFF)});
        }
    }
}

struct PaletteCase {
    int Bits;
    std::uint32_t Header;
    bool TopDown;
};

// GoogleTest finds this overload by argument type and uses it when it prints the parameter;
// otherwise it would show the raw bytes of the struct.
void PrintTo(const PaletteCase& row, std::ostream* os) {
    *os << row.Bits << "bit_header" << row.Header << (row.TopDown ? "_topdown" : "_bottomup");
}

class BmpPalette : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(BmpPalette, GivesPaletteColoursAndReportsIndexBits) {
    const PaletteCase& p = GetParam();
    const BmpFixture f = Indexed(p.Bits, p.Header, p.TopDown);
    const DecodedImage bitmap = Decode(f);
    EXPECT_EQ(bitmap.Channels, 3);
    EXPECT_EQ(bitmap.Type, SampleType::U8);
    // The two depths differ on purpose: BitsPerComponent gives the width of the stored index,
    // while ValueBits gives the width of the colours taken from the palette. A 1-bit image
    // therefore reports 1 and 8.
    EXPECT_EQ(bitmap.BitsPerComponent, p.Bits);
    EXPECT_EQ(bitmap.ValueBits, 8);
    ExpectPalettePixels(bitmap, f);
}

// Gives 60 cases: for each of the 4 depths, 8 header sizes bottom-up and 7 top-down.
std::vector<PaletteCase> PaletteCases() {
    std::vector<PaletteCase> cases;
    for (const int bits : {1, 2, 4, 8}) {
        for (const std::uint32_t header : {12U, 16U, 40U, 52U, 56U, 64U, 108U, 124U}) {
            cases.push_back({bits, header, false});
            if (header != 12) {  // the core header has no sign for the row order
                cases.push_back({bits, header, true});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Variants, BmpPalette, ::testing::ValuesIn(PaletteCases()),
                         [](const auto& row) {
                             // GoogleTest allows only letters, digits and underscores here and
                             // needs each name to be unique. Depth, header size and row order
                             // together identify a case, as in 4bit_header40_topdown.
                             return std::to_string(row.param.Bits) + "bit_header" +
                                    std::to_string(row.param.Header) +
                                    (row.param.TopDown ? "_topdown" : "_bottomup");
                         });

// The indices stay within 0 to 15, and the first 16 entries of the longer palette equal those of
// the old one, so the expected colours do not change. What the 4 extra entries change is where the
// pixel data begins.
TEST(BmpReader, UsesOnlyTheColoursThatFitAnOversizedPalette) {
    BmpFixture f = Indexed(4, 40, false);
    f.Palette = DistinctPalette(20);  // 20 entries declared for a 16-colour index
    const DecodedImage bitmap = Decode(f);
    ExpectPalettePixels(bitmap, f);
}

// The pixel data must be found through the offset in the file header. Reading on from the end of
// the palette would be 13 bytes early and shift the picture.
TEST(BmpReader, SkipsAGapBeforeThePixelData) {
    BmpFixture f = Indexed(8, 40, false);
    f.Gap = 13;
    ExpectPalettePixels(Decode(f), f);
}

TEST(BmpReader, DecodesRleStreamsWrittenAsRuns) {
    for (const int bits : {4, 8}) {
        SCOPED_TRACE(bits);
        BmpFixture f = Indexed(bits, 40, false);
        // Type 1 is RLE with 8-bit indices and type 2 is RLE with 4-bit indices. The Rle member is
        // not set, so the stream has to be made from Pixels.
        f.Compression = bits == 8 ? 1 : 2;
        const DecodedImage bitmap = Decode(f);
        EXPECT_EQ(bitmap.BitsPerComponent, bits);
        ExpectPalettePixels(bitmap, f);
    }
}

// A 6x3 image (bottom-up): row 2 from the bottom, then deltas and literal runs.
TEST(BmpReader, FollowsRleDeltasAndLiteralRunsLeavingSkippedPixelsBlack) {
    BmpFixture f;
    f.Width = 6;
    f.Height = 3;
    f.BitCount = 8;
    f.Compression = 1;
    f.Palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    // The first zero after the literal is its pad byte, as 3 index bytes are filled up to 4; the
    // next two zeros are the end of line. A reader that forgot the pad would see 0 0 twice and
    // move up two rows instead of one. The delta counts from the position after the end of line, x
    // = 0 in the middle row.
    f.Rle = {
        3, 1,           // bottom row: 3 red
        0, 3, 2, 3, 2,  // literal of 3: green blue green (+1 pad byte)
        0, 0, 0,        // end of line
        0, 2, 2, 1,     // delta: 2 right, 1 up -> top row, x = 2
        2, 3,           // 2 blue at x 2..3
        0, 1,           // end of image
    };
    const DecodedImage bitmap = Decode(f);
    const Expected black{0, 0, 0};
    const Expected red{255, 0, 0};
    const Expected green{0, 255, 0};
    const Expected blue{0, 0, 255};
    // Listed from the top down, as ExpectPixel counts rows, while the stream codes the bottom row
    // first.
    const std::vector<std::vector<Expected>> rows = {
        {black, black, blue, blue, black, black},  // top row
        {black, black, black, black, black, black},
        {red, red, red, green, blue, green},
    };
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 6; ++x) {
            ExpectPixel(bitmap, x, y,
                        rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]);
        }
    }
}

// The high nibble comes first: 0x12 holds indices 1 and 2. The low nibble of 0x50 is filler,
// because the count of 5 ends the literal there. The zero after it is the pad byte, and 0 1 then
// ends the image.
TEST(BmpReader, Rle4LiteralRunsUseBothNibbles) {
    BmpFixture f;
    f.Width = 5;
    f.Height = 1;
    f.BitCount = 4;
    f.Compression = 2;
    f.Palette = {0x000000, 0x110000, 0x220000, 0x330000, 0x440000, 0x550000};
    f.Rle = {0, 5, 0x12, 0x34, 0x50, 0, 0, 1};  // literal 1 2 3 4 5, 3 bytes padded to 4
    const DecodedImage bitmap = Decode(f);
    for (int x = 0; x < 5; ++x) {
        // Entry n of the palette has red 0x11 * n, so x = 2 with index 3 must give 0x33.
        ExpectPixel(bitmap, x, 0, {static_cast<std::uint16_t>(0x11 * (x + 1)), 0, 0});
    }
}

TEST(BmpReader, RleImageMayEndEarlyButALargeOneMustCodeItsPixels) {
    BmpFixture f;
    f.Width = 3;
    f.Height = 3;
    f.BitCount = 8;
    f.Compression = 1;
    // Entry 0 is white here, so black pixels prove that the places the stream leaves out are not
    // looked up as index 0.
    f.Palette = {0xFFFFFF};
    f.Rle = {0, 1};  // end of image at once: every pixel stays black
    const DecodedImage small = Decode(f);
    for (int i = 0; i < 9; ++i) {
        ExpectPixel(small, i % 3, i / 3, {0, 0, 0});
    }
    // The same two bytes that were enough for 9 pixels are now set against 20 million. The refusal
    // must come from the size of the stream compared with the size of the image, since 0 1 is a
    // valid stream in itself.
    f.Width = 5000;
    f.Height = 4000;
    try {
        (void)Decode(f);
        ADD_FAILURE() << "no error";
    } catch (const LevranoError& error) {
        EXPECT_EQ(error.Number(), ErrorNumber::Corrupt);
        EXPECT_NE(std::string(error.what()).find("2 bytes cannot code a 5000x4000 image"),
                  std::string::npos)
            << error.what();
    }
}

struct FailCase {
    const char* Name;
    BmpFixture Fixture;
    ErrorNumber Number;
    const char* Text;
};

// The number alone is not enough, since many faults share Corrupt; the text shows that the
// intended check fired and not an earlier one. An exception of another type is not caught here and
// fails the test.
void ExpectFailure(const std::vector<std::uint8_t>& file, ErrorNumber number,
                   const std::string& text) {
    try {
        (void)ReadBmp(file);
        ADD_FAILURE() << "no error";
    } catch (const LevranoError& error) {
        EXPECT_EQ(error.Number(), number) << error.what();
        EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
}

TEST(BmpReader, RefusesBrokenRleStreams) {
    BmpFixture base;
    base.Width = 4;
    base.Height = 2;
    base.BitCount = 8;
    base.Compression = 1;
    base.Palette = {0, 0xFFFFFF};
    struct Row {
        const char* Name;
        std::vector<std::uint8_t> Rle;
        const char* Text;
    };
    // The image has 4 columns, 2 rows and 2 palette entries, and each stream breaks one limit. A
    // run of 5 or a literal of 6 does not fit a row of 4, and two ends of line leave no row for
    // the run that follows. The stream without an end marker codes all 8 pixels and is still
    // refused, so a full picture does not replace the marker.
    const std::vector<Row> rows = {
        {"run past the row end", {5, 1, 0, 1}, "past the end of row"},
        {"literal past the row end", {0, 6, 1, 1, 1, 1, 1, 1, 0, 1}, "past the end of row"},
        {"delta outside", {0, 2, 9, 0, 0, 1}, "delta"},
        {"delta above the image", {0, 2, 0, 5, 0, 1}, "delta"},
        {"rows past the last", {0, 0, 0, 0, 2, 1, 0, 1}, "past the last row"},
        {"no end marker", {4, 1, 0, 0, 4, 1}, "truncated"},
        {"cut inside a literal", {0, 4, 1, 1}, "truncated"},
        {"cut inside a delta", {0, 2, 1}, "truncated"},
        {"index beyond the palette", {2, 7, 0, 1}, "palette index 7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        BmpFixture f = base;
        f.Rle = row.Rle;
        ExpectFailure(WriteBmp(f), ErrorNumber::Corrupt, row.Text);
    }
}

struct FieldCase {
    const char* Name;
    int Bits;
    std::uint32_t Compression;
    std::uint32_t Header;
    // Red, green, blue and alpha, in that order. Left at zero for uncompressed cases, where the
    // test puts in the standard layout.
    std::array<std::uint32_t, 4> Masks;
    // The narrowest of the three colour fields: 5 for 5-6-5 and 1 for 2-3-1.
    std::int16_t BitsPerComponent;
    // The widest of the three: 6 for 5-6-5 and 3 for 2-3-1.
    std::int16_t ValueBits;
    // Widths of red, green and blue where they differ; all zero means that each is ValueBits wide.
    std::array<std::int16_t, 3> ComponentBits;
    SampleType Type;
};

void PrintTo(const FieldCase& row, std::ostream* os) {
    *os << row.Name;
}

class BmpFields : public ::testing::TestWithParam<FieldCase> {};

// Expected component from a raw pixel word, by the mask and the stored width.
std::uint16_t Component(std::uint32_t pixel, std::uint32_t mask, int storedBits) {
    // Counts up to the lowest set bit. The mask must not be zero, because then nothing would stop
    // the loop.
    int shift = 0;
    while (((mask >> shift) & 1U) == 0) {
        ++shift;
    }
    int width = 0;
    // The test against 32 matters for masks that reach the top bit, such as 0xFFFF0000: shifting a
    // 32-bit value by 32 is undefined.
    while (shift + width < 32 && ((mask >> (shift + width)) & 1U) != 0) {
        ++width;
    }
    // Drops the low bits of a field that is wider than what is stored. Mask 0xFFE00000 gives shift
    // 21 and width 11; with 10 stored bits a full field of 2047 becomes 1023. The stored width
    // must not exceed the field's own width.
    return static_cast<std::uint16_t>(((pixel & mask) >> shift) >> (width - storedBits));
}

TEST_P(BmpFields, KeepsEachFieldAtItsStoredWidth) {
    const FieldCase& p = GetParam();
    BmpFixture f;
    f.Width = 7;
    f.Height = 3;
    f.BitCount = p.Bits;
    f.Compression = p.Compression;
    f.HeaderSize = p.Header;
    f.Masks = p.Masks;
    // A fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    for (int i = 0; i < f.Width * f.Height; ++i) {
        seed = seed * 1103515245U + 12345U;
        // Bits 8 to 23 are taken for 16-bit words, since the lowest bits of such a generator
        // repeat after a few steps.
        f.Pixels.push_back(p.Bits == 16 ? (seed >> 8) & 0xFFFF : seed);
    }
    // Sets the two extremes by hand: all fields empty and all fields full. A full 5-bit field must
    // come back as 31, not stretched to 255.
    f.Pixels[0] = 0;
    f.Pixels[1] = p.Bits == 16 ? 0xFFFF : 0xFFFFFFFF;
    const DecodedImage bitmap = Decode(f);
    EXPECT_EQ(bitmap.BitsPerComponent, p.BitsPerComponent);
    EXPECT_EQ(bitmap.ValueBits, p.ValueBits);
    EXPECT_EQ(bitmap.ComponentBits, p.ComponentBits);
    EXPECT_EQ(bitmap.Type, p.Type);
    std::array<std::uint32_t, 3> masks = {p.Masks[0], p.Masks[1], p.Masks[2]};
    // Uncompressed files carry no masks, so the standard ones apply: 5-5-5 with the top bit unused
    // at 16 bits, and 8-8-8 with the top byte unused at 32 bits.
    if (p.Compression == 0) {
        masks = p.Bits == 16 ? std::array<std::uint32_t, 3>{0x7C00, 0x3E0, 0x1F}
                             : std::array<std::uint32_t, 3>{0xFF0000, 0xFF00, 0xFF};
    }
    for (int y = 0; y < f.Height; ++y) {
        for (int x = 0; x < f.Width; ++x) {
            const std::uint32_t pixel = f.Pixels[static_cast<std::size_t>(y * f.Width + x)];
            std::array<std::uint16_t, 3> want{};
            for (std::size_t c = 0; c < 3; ++c) {
                const int stored = p.ComponentBits[c] != 0 ? p.ComponentBits[c] : p.ValueBits;
                want[c] = Component(pixel, masks[c], stored);
            }
            ExpectPixel(bitmap, x, y, {want[0], want[1], want[2]});
        }
    }
}

// The cases vary the header size as well as the masks. In the case with alpha, the fourth mask
// must not disturb the three colours, and alpha itself is not compared. In the 11-11-10 case the
// two wider fields lose one bit so that all three come out at 10.
INSTANTIATE_TEST_SUITE_P(
    Variants, BmpFields,
    ::testing::Values(
        FieldCase{"Rgb555", 16, 0, 40, {}, 5, 5, {0, 0, 0}, SampleType::U8},
        FieldCase{"Rgb565", 16, 3, 40, {0xF800, 0x7E0, 0x1F, 0}, 5, 6, {5, 6, 5}, SampleType::U8},
        FieldCase{"Rgb565InV5Header",
                  16,
                  3,
                  124,
                  {0xF800, 0x7E0, 0x1F, 0},
                  5,
                  6,
                  {5, 6, 5},
                  SampleType::U8},
        FieldCase{"Rgba4444WithAlpha",
                  16,
                  6,
                  40,
                  {0xF00, 0xF0, 0xF, 0xF000},
                  4,
                  4,
                  {0, 0, 0},
                  SampleType::U8},
        FieldCase{"Rgb231", 16, 3, 52, {0x30, 0xE, 0x1, 0}, 1, 3, {2, 3, 1}, SampleType::U8},
        FieldCase{"Xrgb8888", 32, 0, 40, {}, 8, 8, {0, 0, 0}, SampleType::U8},
        FieldCase{"Bgrx8888Fields",
                  32,
                  3,
                  56,
                  {0xFF00, 0xFF0000, 0xFF000000, 0},
                  8,
                  8,
                  {0, 0, 0},
                  SampleType::U8},
        FieldCase{"Rgb101010",
                  32,
                  3,
                  40,
                  {0x3FF00000, 0xFFC00, 0x3FF, 0},
                  10,
                  10,
                  {0, 0, 0},
                  SampleType::U16},
        FieldCase{"Rgb111110BroughtToTen",
                  32,
                  3,
                  108,
                  {0xFFE00000, 0x1FFC00, 0x3FF, 0},
                  10,
                  10,
                  {0, 0, 0},
                  SampleType::U16},
        FieldCase{"Rgb161616Wide",
                  32,
                  3,
                  40,
                  {0xFFFF0000, 0xFFFF, 0xFFFF, 0},
                  16,
                  16,
                  {0, 0, 0},
                  SampleType::U16}),
    [](const auto& row) { return std::string(row.param.Name); });

TEST(BmpReader, Decodes24BitRowsWithPadding) {
    BmpFixture f;
    f.Width = 3;  // 9 bytes a row, padded to 12
    f.Height = 2;
    f.BitCount = 24;
    f.Pixels = {0x010203, 0x040506, 0x070809, 0xFF0000, 0x00FF00, 0x0000FF};
    // Both row orders must give the same four pixels. Pixel (0, 1) is the one that goes wrong if
    // the 3 padding bytes between the rows are not skipped.
    for (const bool topDown : {false, true}) {
        SCOPED_TRACE(topDown);
        f.TopDown = topDown;
        const DecodedImage bitmap = Decode(f);
        EXPECT_EQ(bitmap.BitsPerComponent, 8);
        ExpectPixel(bitmap, 0, 0, {1, 2, 3});
        ExpectPixel(bitmap, 2, 0, {7, 8, 9});
        ExpectPixel(bitmap, 0, 1, {255, 0, 0});
        ExpectPixel(bitmap, 2, 1, {0, 0, 255});
    }
}

// Writes the low bytes of value at the given offset, lowest byte first, as BMP stores numbers:
// 0xFFFFFFF0 at 18 becomes F0 FF FF FF, a width of -16. The file is taken by value, so the
// caller's copy stays good. The field must lie inside the file, and bytes must be at most 4.
std::vector<std::uint8_t> Patched(std::vector<std::uint8_t> file, std::size_t at,
                                  std::uint32_t value, int bytes = 4) {
    for (int i = 0; i < bytes; ++i) {
        file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return file;
}

TEST(BmpReader, RefusesBadHeadersWithAReason) {
    const auto good = WriteBmp(Indexed(8, 40, false));
    BmpFixture fields;
    fields.Width = 2;
    fields.Height = 2;
    fields.BitCount = 32;
    fields.Compression = 3;
    // The green mask has a hole: 0xF0F0 is two separate groups of four bits.
    fields.Masks = {0xFF0000, 0xF0F0, 0xFF, 0};
    fields.Pixels = {0, 0, 0, 0};
    BmpFixture rleTopDown = Indexed(8, 40, true);
    rleTopDown.Compression = 1;
    // The stream is valid by itself, which leaves the top-down order as the only reason to refuse
    // the file.
    rleTopDown.Rle = {0, 1};
    auto cut = good;
    cut.resize(good.size() - 10);
    // The declared file size is corrected to the shorter length. Otherwise the check of that size
    // would fire first and the missing pixel rows would not be reached.
    auto cutWithSize = Patched(cut, 2, static_cast<std::uint32_t>(cut.size()));
    struct Row {
        const char* Name;
        std::vector<std::uint8_t> File;
        ErrorNumber Number;
        const char* Text;
    };
    // Offsets used by the patches: 2 file size, 10 start of pixel data, 14 header size, 18 width,
    // 22 height, 26 planes, 28 bits per pixel, 30 compression, 34 image size, 46 number of palette
    // entries. The headers end at 14+40 = 54, so a pixel offset of 20 lies inside them. With only
    // 3 entries declared, the picture's indices of up to 90 run past the palette.
    const std::vector<Row> rows = {
        {"too short", {'B', 'M', 0, 0}, ErrorNumber::Corrupt, "too short"},
        {"no signature", Patched(good, 0, 'X', 1), ErrorNumber::Corrupt, "\"BM\""},
        {"header size", Patched(good, 14, 66), ErrorNumber::Unsupported, "header of 66 bytes"},
        {"planes", Patched(good, 26, 3, 2), ErrorNumber::Corrupt, "3 colour planes"},
        {"negative width", Patched(good, 18, 0xFFFFFFF0), ErrorNumber::Corrupt, "width -16"},
        {"zero height", Patched(good, 22, 0), ErrorNumber::Corrupt, "height 0"},
        {"bit count", Patched(good, 28, 7, 2), ErrorNumber::Unsupported, "7 bits per pixel"},
        {"embedded JPEG", Patched(good, 30, 4), ErrorNumber::Unsupported, "embedded JPEG"},
        {"embedded PNG", Patched(good, 30, 5), ErrorNumber::Unsupported, "embedded PNG"},
        {"compression", Patched(good, 30, 11), ErrorNumber::Unsupported, "compression type 11"},
        {"RLE4 at 8 bits", Patched(good, 30, 2), ErrorNumber::Corrupt, "RLE4"},
        {"huge palette", Patched(good, 46, 305402420), ErrorNumber::Corrupt, "does not fit"},
        {"offset inside header", Patched(good, 10, 20), ErrorNumber::Corrupt, "inside the header"},
        {"offset beyond the file", Patched(good, 10, 100000), ErrorNumber::Corrupt, "beyond"},
        {"declared file size", Patched(good, 2, 2111692253), ErrorNumber::Corrupt, "truncated"},
        {"declared image size", Patched(good, 34, 2129587950), ErrorNumber::Corrupt, "truncated"},
        {"pixel data cut", cutWithSize, ErrorNumber::Corrupt, "truncated pixel data"},
        {"huge image", Patched(Patched(good, 18, 3000000), 22, 2000000), ErrorNumber::Overflow,
         "too large"},
        {"scattered mask", WriteBmp(fields), ErrorNumber::Corrupt, "green bit field"},
        {"RLE top-down", WriteBmp(rleTopDown), ErrorNumber::Corrupt, "top-down"},
        {"index beyond palette", Patched(good, 46, 3), ErrorNumber::Corrupt, "palette index"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        ExpectFailure(row.File, row.Number, row.Text);
    }
}

// Each length tried is shorter than the whole file, starting with an empty one, so the cuts fall
// in the headers, the palette and the pixel data. Only the exception type is checked, because the
// reason depends on where the cut falls.
TEST(BmpReader, RefusesEveryCutOfAValidFile) {
    BmpFixture rle = Indexed(8, 40, false);
    rle.Compression = 1;
    for (const auto& whole : {WriteBmp(Indexed(4, 124, false)), WriteBmp(rle)}) {
        for (std::size_t size = 0; size < whole.size(); size += 3) {
            SCOPED_TRACE(size);
            std::vector<std::uint8_t> cut(whole.begin(),
                                          whole.begin() + static_cast<std::ptrdiff_t>(size));
            EXPECT_THROW((void)ReadBmp(cut), LevranoError);
        }
    }
}

}  // namespace
}  // namespace levrano::imaging
