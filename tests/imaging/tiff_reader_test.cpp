/*
 * Writes TIFF files with chosen tags through a fixture, reads them back with ReadTiff and compares
 * the result with the samples that went in. Pattern makes repeatable samples, WriteAndRead joins
 * the two steps and SampleOf hides whether a bitmap holds 8 or 16 bits. Parameter tables drive the
 * layouts that must come back sample for sample and the variants that must be refused by name. The
 * damage tests alter a file between writing and reading, then check the error number and text. All
 * files share one scratch folder, so each needs a name of its own.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/decoded_image.h"
#include "imaging/readers.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

using testing::TiffFixture;
using testing::WriteTiffFixture;

namespace fs = std::filesystem;

// Tag values spelled out so that the tests do not depend on libtiff's header.
constexpr std::uint16_t kMinIsWhite = 0;
constexpr std::uint16_t kMinIsBlack = 1;
constexpr std::uint16_t kRgb = 2;
constexpr std::uint16_t kPalette = 3;
constexpr std::uint16_t kSeparated = 5;
constexpr std::uint16_t kYCbCr = 6;
// This value and the two below serve only the refused cases, as does kSeparated.
constexpr std::uint16_t kCieLab = 8;
constexpr std::uint16_t kLogL = 32844;
constexpr std::uint16_t kLogLuv = 32845;
constexpr std::uint16_t kNone = 1;
constexpr std::uint16_t kLzw = 5;
constexpr std::uint16_t kJpeg = 7;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kPackBits = 32773;
constexpr std::uint16_t kZstd = 50000;

// The static local is set up on the first call, so ScratchFolder runs once in a process and later
// calls return the same folder.
fs::path Scratch() {
    static const fs::path folder = levrano::testing::ScratchFolder("tiff_reader");
    return folder;
}

// Deterministic values over the whole range of `bits`, extremes included.
std::vector<std::uint32_t> Pattern(std::size_t count, std::uint16_t bits, std::uint32_t seed) {
    // Shifting a 32-bit value by 32 is undefined, so that depth gets its mask written out. For 12
    // bits the mask is 4095.
    const std::uint32_t top = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u;
    std::vector<std::uint32_t> values(count);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        // The shift drops the low bits, which repeat soonest in such a generator. The 24 bits left
        // are enough for the depths up to 16 that the tests ask for.
        values[i] = (state >> 8) & top;
    }
    // The two extremes go into fixed places, so that clipping or a wrong scale at either end shows
    // up whatever the seed. A single sample has no room for both and stays as generated.
    if (count > 1) {
        values[0] = 0;
        values[1] = top;
    }
    return values;
}

// An exception from the reader is not caught here, so it leaves the test body and GoogleTest
// reports it as a failure.
DecodedImage WriteAndRead(const std::string& name, const TiffFixture& fixture,
                          const std::vector<std::uint32_t>& samples) {
    const fs::path path = Scratch() / (name + ".tif");
    WriteTiffFixture(path, fixture, samples);
    return ReadTiff(path.string());
}

// Samples of a pixel lie side by side: in an RGB bitmap x = 2, c = 1 is element 7 of the row. Both
// depths are widened to 32 bits so that they compare directly with the values written.
std::uint32_t SampleOf(const DecodedImage& bitmap, std::int32_t x, std::int32_t y, std::int32_t c) {
    const std::size_t i = static_cast<std::size_t>(x) * static_cast<std::size_t>(bitmap.Channels) +
                          static_cast<std::size_t>(c);
    return bitmap.Type == SampleType::U16 ? bitmap.Row16(y)[i] : bitmap.Row8(y)[i];
}

// ----- Layouts read back sample for sample

struct LayoutCase {
    std::string Name;
    std::uint16_t Bits;
    std::uint16_t Samples;
    std::uint16_t Photometric;
    // 1 stores the samples of a pixel together, 2 stores each channel in a plane of its own.
    std::uint16_t Planar = 1;
    std::uint16_t Compression = kNone;
    // 2 is horizontal differencing, where each sample is stored as its difference from the same
    // channel of the pixel to its left.
    std::uint16_t Predictor = 0;
    std::uint32_t RowsPerStrip = 0;
    // Used for both the width and the length of a tile; it is 0 in the rows laid out in strips.
    std::uint32_t Tile = 0;
    bool BigEndian = false;
};

// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const LayoutCase& c) {
    return os << c.Name;
}

class TiffLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TiffLayout, ReadsEverySampleAtTheFilesDepth) {
    const LayoutCase& c = GetParam();
    TiffFixture f;
    f.Width = 37;  // odd, and not a multiple of the 16-pixel tiles
    f.Height = 23;
    f.BitsPerSample = c.Bits;
    f.SamplesPerPixel = c.Samples;
    f.Photometric = c.Photometric;
    f.PlanarConfig = c.Planar;
    f.Compression = c.Compression;
    f.Predictor = c.Predictor;
    f.RowsPerStrip = c.RowsPerStrip;
    // With 16-pixel tiles the 37 x 23 picture needs 3 across and 2 down. The right-hand tiles then
    // carry 5 columns of picture and the lower ones 7 rows; the rest is padding that must not
    // appear in the bitmap.
    f.TileWidth = c.Tile;
    f.TileLength = c.Tile;
    f.BigEndian = c.BigEndian;
    // Samples beyond the colour channels are expected to be dropped: a file with grey and alpha
    // comes back with one channel, one with RGB and alpha with three.
    const std::int32_t channels = c.Photometric == kRgb ? 3 : 1;
    if (c.Samples > channels) {
        // 2 marks an extra sample as unassociated alpha, meaning that the colours have not been
        // multiplied by it.
        f.ExtraSamples.assign(static_cast<std::size_t>(c.Samples - channels), 2);
    }
    // The depth doubles as the seed, so files of the same depth and sample count hold the same
    // picture in different layouts.
    const auto samples = Pattern(std::size_t{f.Width} * f.Height * c.Samples, c.Bits, c.Bits);
    const DecodedImage bitmap = WriteAndRead(c.Name, f, samples);

    ASSERT_EQ(bitmap.Width, 37);
    ASSERT_EQ(bitmap.Height, 23);
    ASSERT_EQ(bitmap.Channels, channels);
    EXPECT_EQ(bitmap.BitsPerComponent, c.Bits);
    EXPECT_EQ(bitmap.ValueBits, c.Bits);
    EXPECT_EQ(bitmap.Type, c.Bits > 8 ? SampleType::U16 : SampleType::U8);
    const std::uint32_t top = (1u << c.Bits) - 1u;
    int mismatches = 0;
    for (std::int32_t y = 0; y < bitmap.Height; ++y) {
        for (std::int32_t x = 0; x < bitmap.Width; ++x) {
            for (std::int32_t ch = 0; ch < channels; ++ch) {
                // The step is the file's samples per pixel, not the bitmap's channels, so alpha is
                // skipped. In GreyAlpha8 the pixel at (3, 1) is sample (37 + 3) x 2 = 80. The list
                // is in pixel order for planar files as well.
                std::uint32_t want =
                    samples[(static_cast<std::size_t>(y) * f.Width + static_cast<std::size_t>(x)) *
                                c.Samples +
                            static_cast<std::size_t>(ch)];
                // The reader is expected to turn such files round so that 0 is black: a stored 200
                // of 8 bits must come back as 55.
                if (c.Photometric == kMinIsWhite) {
                    want = top - want;
                }
                // The count goes up only on a difference and goes on past 5, so the log shows the
                // first five while the check after the loops still sees the total.
                if (SampleOf(bitmap, x, y, ch) != want && ++mismatches <= 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " channel " << ch << ": got "
                                  << SampleOf(bitmap, x, y, ch) << ", wrote " << want;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Values follow the field order of LayoutCase, and trailing ones may be left out. The names become
// part of the test names and of the file names, so they must be unique and hold only letters,
// digits and underscores. Strip heights such as 4 do not divide the 23 rows, which leaves a short
// last strip.
INSTANTIATE_TEST_SUITE_P(
    Variants, TiffLayout,
    ::testing::Values(
        LayoutCase{"Grey8", 8, 1, kMinIsBlack}, LayoutCase{"Grey16", 16, 1, kMinIsBlack},
        LayoutCase{"Grey16BigEndian", 16, 1, kMinIsBlack, 1, kNone, 0, 5, 0, true},
        LayoutCase{"Grey1", 1, 1, kMinIsBlack}, LayoutCase{"Grey2", 2, 1, kMinIsBlack},
        LayoutCase{"Grey4", 4, 1, kMinIsBlack}, LayoutCase{"Grey10", 10, 1, kMinIsBlack},
        LayoutCase{"Grey12", 12, 1, kMinIsBlack}, LayoutCase{"Grey14", 14, 1, kMinIsBlack},
        LayoutCase{"Grey12BigEndianLzw", 12, 1, kMinIsBlack, 1, kLzw, 0, 4, 0, true},
        LayoutCase{"MinIsWhite1", 1, 1, kMinIsWhite}, LayoutCase{"MinIsWhite8", 8, 1, kMinIsWhite},
        LayoutCase{"MinIsWhite16Tiled", 16, 1, kMinIsWhite, 1, kNone, 0, 0, 16},
        LayoutCase{"MinIsWhite16Lzw", 16, 1, kMinIsWhite, 1, kLzw, 2, 5},
        LayoutCase{"GreyAlpha8", 8, 2, kMinIsBlack},
        LayoutCase{"GreyAlpha16Planar", 16, 2, kMinIsBlack, 2}, LayoutCase{"Rgb8", 8, 3, kRgb},
        LayoutCase{"Rgb16", 16, 3, kRgb},
        LayoutCase{"Rgb16BigEndianStrips", 16, 3, kRgb, 1, kNone, 0, 3, 0, true},
        LayoutCase{"Rgba8", 8, 4, kRgb}, LayoutCase{"Rgba16", 16, 4, kRgb},
        LayoutCase{"Rgb16Planar", 16, 3, kRgb, 2, kNone, 0, 4},
        LayoutCase{"Rgba16PlanarLzw", 16, 4, kRgb, 2, kLzw, 2, 4},
        LayoutCase{"Rgb16Tiled", 16, 3, kRgb, 1, kNone, 0, 0, 16},
        LayoutCase{"Rgb16TiledPlanarDeflate", 16, 3, kRgb, 2, kDeflate, 2, 0, 16},
        LayoutCase{"Rgb12", 12, 3, kRgb}, LayoutCase{"Rgb4", 4, 3, kRgb},
        LayoutCase{"Rgb2Planar", 2, 3, kRgb, 2},
        LayoutCase{"Rgb16LzwPredictor", 16, 3, kRgb, 1, kLzw, 2, 2},
        LayoutCase{"Rgb16LzwBigEndian", 16, 3, kRgb, 1, kLzw, 2, 5, 0, true},
        LayoutCase{"Rgb8Lzw", 8, 3, kRgb, 1, kLzw, 0, 7},
        LayoutCase{"Rgb16Deflate", 16, 3, kRgb, 1, kDeflate, 2, 6},
        LayoutCase{"Grey16DeflateTiled", 16, 1, kMinIsBlack, 1, kDeflate, 0, 0, 16},
        LayoutCase{"Rgb8PackBits", 8, 3, kRgb, 1, kPackBits, 0, 3},
        LayoutCase{"Grey1PackBits", 1, 1, kMinIsBlack, 1, kPackBits},
        LayoutCase{"Rgb16Zstd", 16, 3, kRgb, 1, kZstd, 2, 8}),
    [](const ::testing::TestParamInfo<LayoutCase>& row) { return row.param.Name; });

// ----- Images large enough to be decoded by several threads

TEST(TiffParallel, LargeImagesDecodeTheSameInEveryLayout) {
    // 2048 x 1536 x 3 x 16 bits is more than two workers' share, so the strips or tiles are
    // split between threads with a libtiff handle each.
    TiffFixture f;
    f.Width = 2048;
    f.Height = 1536;
    f.BitsPerSample = 16;
    f.SamplesPerPixel = 3;
    f.Photometric = kRgb;
    // One set of samples serves all four files, so a difference between the layouts can come only
    // from how they are stored and read.
    const auto samples = Pattern(std::size_t{f.Width} * f.Height * 3, 16, 11);
    struct Row {
        const char* Name;
        std::uint16_t Compression;
        std::uint32_t RowsPerStrip;
        std::uint32_t Tile;
        bool BigEndian;
    };
    for (const Row& row :
         {Row{"none", kNone, 16, 0, false}, Row{"none_one_strip", kNone, 0, 0, true},
          Row{"lzw", kLzw, 16, 0, false}, Row{"deflate_tiles", kDeflate, 0, 64, true}}) {
        SCOPED_TRACE(row.Name);
        // Each case starts from a copy of the common settings, so that tiles or byte order from
        // one do not carry over into the next.
        TiffFixture g = f;
        g.Compression = row.Compression;
        // The predictor belongs to the LZW and Deflate schemes, so the uncompressed cases go
        // without it.
        g.Predictor = row.Compression == kNone ? 0 : 2;
        // 16 rows per strip cut the picture into 96 strips, and tiles of 64 make 32 x 24 = 768 of
        // them.
        g.RowsPerStrip = row.RowsPerStrip;
        g.TileWidth = row.Tile;
        g.TileLength = row.Tile;
        g.BigEndian = row.BigEndian;
        const DecodedImage bitmap = WriteAndRead(std::string("large_") + row.Name, g, samples);
        ASSERT_EQ(bitmap.Width, 2048);
        ASSERT_EQ(bitmap.Height, 1536);
        ASSERT_EQ(bitmap.Channels, 3);
        std::size_t mismatches = 0;
        for (std::int32_t y = 0; y < bitmap.Height; ++y) {
            const auto values = bitmap.Row16(y);
            for (std::size_t i = 0; i < values.size(); ++i) {
                // Differences are added up without an assertion for each of the 9,437,184 samples,
                // which would slow the test and could flood the log.
                mismatches += values[i] != samples[static_cast<std::size_t>(y) * values.size() + i];
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(TiffParallel, AFailureInAnyWorkerIsReported) {
    TiffFixture f;
    f.Width = 2048;
    f.Height = 1536;
    f.BitsPerSample = 16;
    f.SamplesPerPixel = 3;
    f.Photometric = kRgb;
    f.Compression = kLzw;
    f.RowsPerStrip = 16;
    // The directory has to come before the pixels. At the end of the file it would be the first
    // thing lost to the cut, and the reader would fail before any worker began.
    f.DirectoryFirst = true;
    const fs::path path = Scratch() / "large_cut.tif";
    WriteTiffFixture(path, f, Pattern(std::size_t{f.Width} * f.Height * 3, 16, 12));
    // Only the last strips lose their data: they belong to the last worker, not the caller's.
    fs::resize_file(path, fs::file_size(path) - 30000);
    std::string text;
    try {
        (void)ReadTiff(path.string());
    } catch (const LevranoError& e) {
        text = e.what();
        EXPECT_EQ(e.Number(), ErrorNumber::Corrupt);
    }
    // 1536 rows at 16 per strip make strips 0 to 95, so 95 is the last. The 30,000 bytes removed
    // are far fewer than the 196,608 it holds unpacked, and noise hardly shrinks under LZW. If
    // nothing is thrown, text stays empty and this check fails as well.
    EXPECT_NE(text.find("strip 95 "), std::string::npos) << text;
}

// ----- Palette

TEST(TiffPalette, DeliversColourMapEntriesBroughtToEightBits) {
    for (const std::uint16_t bits :
         {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{4}, std::uint16_t{8}}) {
        SCOPED_TRACE("index bits " + std::to_string(bits));
        const std::size_t entries = std::size_t{1} << bits;
        TiffFixture f;
        f.Width = 9;
        f.Height = 5;
        f.BitsPerSample = bits;
        f.Photometric = kPalette;
        // A TIFF colour map holds all reds, then all greens, then all blues, so entry i of a
        // colour is found at i plus 0, 1 or 2 times the number of entries.
        f.ColorMap.resize(3 * entries);
        for (std::size_t i = 0; i < entries; ++i) {
            f.ColorMap[i] = static_cast<std::uint16_t>(65535 - i * 257);              // red
            f.ColorMap[entries + i] = static_cast<std::uint16_t>(i * 257);            // green
            f.ColorMap[2 * entries + i] = static_cast<std::uint16_t>(i * 128 + 300);  // blue
        }
        const auto indices = Pattern(std::size_t{f.Width} * f.Height, bits, 7);
        const DecodedImage bitmap = WriteAndRead("palette" + std::to_string(bits), f, indices);
        ASSERT_EQ(bitmap.Channels, 3);
        // BitsPerComponent reports the depth of the indices in the file, while ValueBits describes
        // the 8-bit colours that replaced them.
        EXPECT_EQ(bitmap.BitsPerComponent, bits);
        EXPECT_EQ(bitmap.ValueBits, 8);
        EXPECT_EQ(bitmap.Type, SampleType::U8);
        for (std::int32_t y = 0; y < 5; ++y) {
            for (std::int32_t x = 0; x < 9; ++x) {
                const std::uint32_t i = indices[static_cast<std::size_t>(y * 9 + x)];
                // Scales 16 bits to 8 with rounding. The blue of entry 1 is 428 and must give 2,
                // where keeping just the high byte would give 1. Multiples of 257 come out
                // exactly, so green must equal the index itself.
                const auto to8 = [](std::uint32_t v) { return (v * 255 + 32767) / 65535; };
                EXPECT_EQ(SampleOf(bitmap, x, y, 0), to8(65535 - i * 257));
                EXPECT_EQ(SampleOf(bitmap, x, y, 1), i);
                EXPECT_EQ(SampleOf(bitmap, x, y, 2), to8(i * 128 + 300));
            }
        }
    }
}

TEST(TiffPalette, TakesAnEightBitColourMapAsItIs) {
    TiffFixture f;
    f.Width = 4;
    f.Height = 1;
    f.BitsPerSample = 2;
    f.Photometric = kPalette;
    // No entry is above 255, which marks a map written with 8-bit values. Scaled down like a
    // 16-bit map, 255 would shrink to 1 and the picture would be almost black.
    f.ColorMap = {0, 10, 200, 255, 1, 2, 3, 4, 255, 128, 64, 0};
    const DecodedImage bitmap = WriteAndRead("palette8bitmap", f, {3, 2, 1, 0});
    const std::vector<std::uint32_t> red = {255, 200, 10, 0};
    const std::vector<std::uint32_t> blue = {0, 64, 128, 255};
    for (std::int32_t x = 0; x < 4; ++x) {
        EXPECT_EQ(SampleOf(bitmap, x, 0, 0), red[static_cast<std::size_t>(x)]);
        // The indices run 3, 2, 1, 0 and the greens of the map are 1 to 4, so the first pixel has
        // to be 4 and the last 1.
        EXPECT_EQ(SampleOf(bitmap, x, 0, 1), 4u - static_cast<std::uint32_t>(x));
        EXPECT_EQ(SampleOf(bitmap, x, 0, 2), blue[static_cast<std::size_t>(x)]);
    }
}

// ----- Orientation

TEST(TiffOrientation, ShowsTheStoredPictureUprightForEveryCode) {
    // Stored 3 wide, 2 high; value = 10 * row + column, so every position is distinct.
    const std::vector<std::uint32_t> stored = {0, 1, 2, 10, 11, 12};
    // The display picture, row by row, for each code: where row 0 and column 0 of the stored
    // picture end up (top/left, top/right, bottom/right, bottom/left, left/top, ...).
    const std::vector<std::vector<std::vector<std::uint32_t>>> expected = {
        {{0, 1, 2}, {10, 11, 12}},    // 1
        {{2, 1, 0}, {12, 11, 10}},    // 2 mirrored
        {{12, 11, 10}, {2, 1, 0}},    // 3 turned half round
        {{10, 11, 12}, {0, 1, 2}},    // 4 flipped
        {{0, 10}, {1, 11}, {2, 12}},  // 5 transposed
        {{10, 0}, {11, 1}, {12, 2}},  // 6 stored row 0 at the right
        {{12, 2}, {11, 1}, {10, 0}},  // 7 transversed
        {{2, 12}, {1, 11}, {0, 10}},  // 8 stored row 0 at the left, column 0 at the bottom
    };
    // Codes 5 to 8 swap the sides, so the stored 3 x 2 picture must come back 2 wide and 3 high.
    // With code 6 the stored value 10, row 1 and column 0, ends up at the top left.
    for (std::uint16_t code = 1; code <= 8; ++code) {
        SCOPED_TRACE("orientation " + std::to_string(code));
        TiffFixture f;
        f.Width = 3;
        f.Height = 2;
        f.Orientation = code;
        const DecodedImage bitmap = WriteAndRead("orient" + std::to_string(code), f, stored);
        const auto& rows = expected[code - 1u];
        // The sizes are asserted, not merely expected, because the loops below use the bitmap's
        // sides to index the expected rows.
        ASSERT_EQ(bitmap.Height, static_cast<std::int32_t>(rows.size()));
        ASSERT_EQ(bitmap.Width, static_cast<std::int32_t>(rows[0].size()));
        for (std::int32_t y = 0; y < bitmap.Height; ++y) {
            for (std::int32_t x = 0; x < bitmap.Width; ++x) {
                EXPECT_EQ(SampleOf(bitmap, x, y, 0),
                          rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)])
                    << "at " << x << "," << y;
            }
        }
    }
}

// ----- YCbCr and pages

TEST(TiffYCbCr, JpegCompressedComesOutAsRgb) {
    for (const bool tiled : {false, true}) {
        SCOPED_TRACE(tiled ? "tiled" : "strips");
        TiffFixture f;
        f.Width = 48;
        f.Height = 32;
        f.SamplesPerPixel = 3;
        f.Photometric = kYCbCr;
        f.Compression = kJpeg;
        f.JpegQuality = 95;
        f.RowsPerStrip = 16;
        // The same picture is read from strips and from tiles, as the colour conversion has to
        // happen in both.
        if (tiled) {
            f.TileWidth = 16;
            f.TileLength = 16;
        }
        // Smooth areas of distinct colours survive JPEG within a few levels.
        std::vector<std::uint32_t> rgb;
        // Four flat areas meet at x = 24 and y = 16. The samples are handed over as RGB and must
        // come back as RGB, although the file is marked YCbCr.
        for (std::uint32_t y = 0; y < f.Height; ++y) {
            for (std::uint32_t x = 0; x < f.Width; ++x) {
                const bool left = x < 24;
                rgb.push_back(left ? 200 : 30);
                rgb.push_back(y < 16 ? 40 : 160);
                rgb.push_back(left ? 90 : 220);
            }
        }
        const DecodedImage bitmap = WriteAndRead(tiled ? "ycbcr_jpeg_tiled" : "ycbcr_jpeg", f, rgb);
        ASSERT_EQ(bitmap.Channels, 3);
        EXPECT_EQ(bitmap.BitsPerComponent, 8);
        // One point from each area, at least 12 pixels from the borders, where JPEG blurs
        // neighbouring colours into each other. 6 levels are allowed for the loss at quality 95.
        for (const auto& [x, y] :
             std::vector<std::pair<int, int>>{{4, 4}, {40, 4}, {4, 28}, {40, 28}}) {
            for (std::int32_t c = 0; c < 3; ++c) {
                const auto want =
                    static_cast<int>(rgb[static_cast<std::size_t>((y * 48 + x) * 3 + c)]);
                EXPECT_NEAR(static_cast<int>(SampleOf(bitmap, x, y, c)), want, 6)
                    << "at " << x << "," << y << " channel " << c;
            }
        }
    }
}

TEST(TiffYCbCr, UncompressedIsConvertedToRgb) {
    TiffFixture f;
    f.Width = 8;
    f.Height = 2;
    f.SamplesPerPixel = 3;
    f.Photometric = kYCbCr;
    // A factor of 1 gives each pixel its own chroma pair, so the samples are plain triples.
    f.YCbCrSubsampling = 1;
    std::vector<std::uint32_t> ycbcr;
    for (std::uint32_t i = 0; i < 16; ++i) {
        ycbcr.insert(ycbcr.end(), {i * 17, 128, 128});  // neutral chroma: grey = luma
    }
    const DecodedImage bitmap = WriteAndRead("ycbcr_plain", f, ycbcr);
    ASSERT_EQ(bitmap.Channels, 3);
    for (std::int32_t i = 0; i < 16; ++i) {
        for (std::int32_t c = 0; c < 3; ++c) {
            // The greys run from 0 to 15 x 17 = 255, over the whole range. One level of tolerance
            // leaves room for rounding in the conversion.
            EXPECT_NEAR(static_cast<int>(SampleOf(bitmap, i % 8, i / 8, c)), i * 17, 1);
        }
    }
}

TEST(TiffPages, ReadsTheFirstPageOnly) {
    TiffFixture f;
    f.Width = 5;
    f.Height = 3;
    f.BitsPerSample = 16;
    f.SecondPage = true;
    // The second page carries a value of its own, so that samples taken from the wrong page would
    // differ from the first page's pattern.
    f.SecondPageValue = 999;
    const auto samples = Pattern(15, 16, 3);
    const DecodedImage bitmap = WriteAndRead("two_pages", f, samples);
    for (std::int32_t i = 0; i < 15; ++i) {
        EXPECT_EQ(SampleOf(bitmap, i % 5, i / 5, 0), samples[static_cast<std::size_t>(i)]);
    }
}

TEST(TiffPages, ADirectoryCycleDoesNotHang) {
    TiffFixture f;
    f.Width = 4;
    f.Height = 4;
    f.SecondPage = true;
    const fs::path path = Scratch() / "cycle.tif";
    const auto samples = Pattern(16, 8, 4);
    WriteTiffFixture(path, f, samples);
    // The first directory now names itself as the next one, so a reader that follows the chain to
    // its end would go round for ever. If the patch failed, the test would pass without trying
    // that, hence the assertion.
    ASSERT_TRUE(testing::LinkFirstDirectoryToItself(path));
    const DecodedImage bitmap = ReadTiff(path.string());
    for (std::int32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(SampleOf(bitmap, i % 4, i / 4, 0), samples[static_cast<std::size_t>(i)]);
    }
}

// ----- Refused variants

struct RefusedCase {
    std::string Name;
    std::uint16_t Bits;
    std::uint16_t Samples;
    std::uint16_t Photometric;
    // 1 is unsigned integer, 2 signed integer and 3 floating point.
    std::uint16_t SampleFormat;
    // A part of the message that tells the user which variant was refused; the test looks for it
    // anywhere in the text.
    std::string Text;
};

std::ostream& operator<<(std::ostream& os, const RefusedCase& c) {
    return os << c.Name;
}

class TiffRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(TiffRefused, NamesTheVariant) {
    const RefusedCase& c = GetParam();
    TiffFixture f;
    f.Width = 4;
    f.Height = 2;
    f.BitsPerSample = c.Bits;
    f.SamplesPerPixel = c.Samples;
    f.Photometric = c.Photometric;
    f.SampleFormat = c.SampleFormat;
    const fs::path path = Scratch() / ("refused_" + c.Name + ".tif");
    // The picture is 4 x 2, so eight pixels times the samples of each. The values do not matter,
    // since the tags alone must lead to the refusal.
    WriteTiffFixture(path, f, std::vector<std::uint32_t>(8u * c.Samples, 1));
    try {
        (void)ReadTiff(path.string());
        // FAIL records the failure and returns from the test; it does not throw, so the handler
        // below does not take it for a refusal.
        FAIL() << "a " << c.Name << " file was accepted";
    } catch (const LevranoError& e) {
        EXPECT_EQ(e.Number(), ErrorNumber::Unsupported);
        EXPECT_NE(std::string(e.what()).find(c.Text), std::string::npos) << e.what();
    }
}

// The number after the samples and the photometric value is the sample format. Signed16 differs
// from the accepted Grey16 layout in that field alone, and is refused for it.
INSTANTIATE_TEST_SUITE_P(
    Variants, TiffRefused,
    ::testing::Values(RefusedCase{"Float32", 32, 1, kMinIsBlack, 3, "floating-point"},
                      RefusedCase{"Uint32", 32, 3, kRgb, 1, "32 bits per sample"},
                      RefusedCase{"Signed16", 16, 1, kMinIsBlack, 2, "signed integer"},
                      RefusedCase{"Cmyk", 8, 4, kSeparated, 1, "CMYK"},
                      RefusedCase{"LogL", 16, 1, kLogL, 1, "LogL"},
                      RefusedCase{"LogLuv", 16, 3, kLogLuv, 1, "LogLuv"},
                      RefusedCase{"CieLab", 8, 3, kCieLab, 1, "L*a*b*"}),
    [](const ::testing::TestParamInfo<RefusedCase>& row) { return row.param.Name; });

TEST(TiffRefusedCompression, ASchemeWithoutDecoderIsNamed) {
    TiffFixture f;
    f.Width = 4;
    f.Height = 2;
    const fs::path path = Scratch() / "unknown_compression.tif";
    WriteTiffFixture(path, f, std::vector<std::uint32_t>(8, 3));
    // 259 is the tag number of Compression in the TIFF standard.
    constexpr std::uint16_t kCompressionTag = 259;
    // Only the tag changes; the pixel data stays as it was written. The reader therefore has to
    // refuse the file because of the scheme's number and not because some data failed to decode.
    ASSERT_TRUE(testing::PatchShortTag(path, kCompressionTag, 34712));  // JPEG 2000
    std::string text;
    try {
        (void)ReadTiff(path.string());
    } catch (const LevranoError& e) {
        text = e.what();
        EXPECT_EQ(e.Number(), ErrorNumber::Unsupported) << text;
    }
    // This also catches a file that was read without an error, as text would still be empty.
    EXPECT_NE(text.find("compression scheme 34712"), std::string::npos) << text;
}

// ----- Damaged files

ErrorNumber FailureOf(const fs::path& path, std::string& text) {
    try {
        (void)ReadTiff(path.string());
    } catch (const LevranoError& e) {
        text = e.what();
        return e.Number();
    }
    // Tests reuse one string for several files, so the message of an earlier failure must not
    // remain after a success.
    text.clear();
    return ErrorNumber::None;
}

fs::path WriteSample(const std::string& name, std::uint16_t compression) {
    // Written the usual way: pixel data first, the directory at the end.
    TiffFixture f;
    f.Width = 64;
    f.Height = 64;
    f.BitsPerSample = 16;
    f.SamplesPerPixel = 3;
    f.Photometric = kRgb;
    f.Compression = compression;
    // All 64 rows form a single strip, so damage to the pixel data is reported for strip 0.
    f.RowsPerStrip = 64;
    const fs::path path = Scratch() / (name + ".tif");
    WriteTiffFixture(path, f, Pattern(64u * 64u * 3u, 12, 5));
    return path;
}

TEST(TiffDamage, TruncatedDataIsCorruptWithTheReason) {
    for (const std::uint16_t compression : {kNone, kLzw, kDeflate}) {
        // 64 rows per strip give one strip, 8 give eight, so the cut falls within the sole strip
        // in one case and among the later strips in the other.
        for (const std::uint32_t rows : {64u, 8u}) {
            SCOPED_TRACE("compression " + std::to_string(compression) + ", rows per strip " +
                         std::to_string(rows));
            TiffFixture f;
            f.Width = 64;
            f.Height = 64;
            f.BitsPerSample = 16;
            f.SamplesPerPixel = 3;
            f.Photometric = kRgb;
            f.Compression = compression;
            f.RowsPerStrip = rows;
            f.DirectoryFirst = true;  // so that cutting the file cuts the pixel data
            const fs::path path = Scratch() / ("truncated" + std::to_string(compression) + "_" +
                                               std::to_string(rows) + ".tif");
            WriteTiffFixture(path, f, Pattern(64u * 64u * 3u, 16, 5));
            // The same file has to read well before it is shortened; otherwise the error expected
            // below might have nothing to do with the cut.
            ASSERT_NO_THROW((void)ReadTiff(path.string())) << "the whole file must read";
            fs::resize_file(path, fs::file_size(path) * 3 / 4);
            std::string text;
            EXPECT_EQ(FailureOf(path, text), ErrorNumber::Corrupt);
            EXPECT_FALSE(text.empty());
        }
    }
}

TEST(TiffDamage, FileCutShortIsCorrupt) {
    for (const std::uint16_t compression : {kNone, kLzw}) {
        SCOPED_TRACE("compression " + std::to_string(compression));
        const fs::path path = WriteSample("short" + std::to_string(compression), compression);
        // The header survives, but its offset now points past the end of the file, to where the
        // directory was. The reader fails before it knows the size of the picture.
        fs::resize_file(path, 100);
        std::string text;
        EXPECT_EQ(FailureOf(path, text), ErrorNumber::Corrupt);
        EXPECT_FALSE(text.empty());
    }
}

TEST(TiffDamage, GarbledLzwDataCarriesTheDecodersReason) {
    const fs::path path = WriteSample("garbled", kLzw);
    // Opening for both reading and writing keeps the contents; a stream opened for output alone
    // would empty the file.
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    // The header of a classic TIFF takes 8 bytes and the directory comes last here, so the strip's
    // data begins at this offset.
    io.seekp(8);
    // Read as 9-bit LZW codes, bytes full of ones give 511, which the table cannot hold yet at the
    // start of a strip.
    const std::string junk(64, '\xFF');
    io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    // Closing writes out the buffered bytes; until then ReadTiff might still see the undamaged
    // data.
    io.close();
    std::string text;
    EXPECT_EQ(FailureOf(path, text), ErrorNumber::Corrupt);
    // The decoder's own words follow, not a generic fallback, and the path is not repeated.
    const std::string lead = "TIFF strip 0 cannot be decoded: ";
    // A search that may match only at position 0 tests how the text begins. It is asserted because
    // the length check below has a meaning only if the lead is there.
    ASSERT_EQ(text.rfind(lead, 0), 0u) << text;
    EXPECT_GT(text.size(), lead.size() + 5) << text;
    EXPECT_EQ(text.find("the decoder gave up"), std::string::npos) << text;
    EXPECT_EQ(text.find(path.string()), std::string::npos) << text;
}

TEST(TiffDamage, HeaderClaimingAHugeImageIsRefusedBeforeAllocating) {
    TiffFixture f;
    // 60000 x 60000 pixels of 3 x 2 bytes would need 21.6 GB. The file claims all of that in its
    // header while holding next to nothing.
    f.Width = 60000;
    f.Height = 60000;
    f.BitsPerSample = 16;
    f.SamplesPerPixel = 3;
    f.Photometric = kRgb;
    f.RowsPerStrip = 1;
    f.FirstBlockOnly = true;
    const fs::path path = Scratch() / "huge.tif";
    WriteTiffFixture(path, f, {});
    std::string text;
    EXPECT_EQ(FailureOf(path, text), ErrorNumber::Corrupt);
    // The word shows that the file was refused because it is too short for its claim, and not
    // because memory ran out.
    EXPECT_NE(text.find("truncated"), std::string::npos) << text;
}

TEST(TiffDamage, NonTiffAndMissingFiles) {
    const fs::path junk = Scratch() / "junk.tif";
    std::ofstream(junk, std::ios::binary) << "II*\0garbage that is no directory";
    const fs::path empty = Scratch() / "empty.tif";
    // Opening the stream creates the file and the temporary closes it at the end of the statement,
    // which leaves a file of zero bytes.
    std::ofstream(empty, std::ios::binary).flush();
    std::string text;
    EXPECT_EQ(FailureOf(junk, text), ErrorNumber::Corrupt);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(FailureOf(empty, text), ErrorNumber::Corrupt);
    EXPECT_FALSE(text.empty());
    // A missing file is a different kind of failure: callers can tell from the number that there
    // was nothing to open, as opposed to contents that cannot be used.
    EXPECT_EQ(FailureOf(Scratch() / "no_such_file.tif", text), ErrorNumber::FileIo);
}

}  // namespace
}  // namespace levrano::imaging
