// The clipping marks: which channels of a pixel or sensor cell count as burnt or black, how
// marks reach a scaled picture, and that they agree with the analysis's own counts.

#include "analysis/clipping_marks.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/camera_raw_analysis.h"
#include "analysis/histogram.h"
#include "analysis/histogram_internal.h"
#include "analysis/image_loading.h"
#include "imaging/image_library.h"
#include "imaging/output_files.h"
#include "imaging/raster_component.h"
#include "imaging/readers.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/samples.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

using analysis::ClippingMask;
using analysis::ClippingSettings;
using analysis::ComputeClippingMask;
using imaging::DecodedImage;
using imaging::SampleType;

// The test against the analysis counts builds these bits as 1 << ch for channels 0, 1 and 2, so
// red, green and blue must stay the three lowest bits in that order.
constexpr std::uint8_t R = analysis::kClipRed;
constexpr std::uint8_t G = analysis::kClipGreen;
constexpr std::uint8_t B = analysis::kClipBlue;
// Highlight bits and shadow bits share one byte, the shadows kShadowShift places higher, so one
// mark can say that red is burnt and green is black: R | Shadow(G). The cast is needed because the
// shift is done in int.
constexpr std::uint8_t Shadow(std::uint8_t bits) {
    return static_cast<std::uint8_t>(bits << analysis::kShadowShift);
}

// The values come in as 16-bit numbers for both sample types and are written unscaled, so an 8-bit
// case must keep them within 0 to 255 or the cast below cuts them. A test reaches the 16-bit scale
// through LevelScale, not here.
DecodedImage OnePixel(SampleType type, std::array<std::uint16_t, 3> rgb) {
    DecodedImage image = imaging::AllocateBitmap(1, 1, 3, type);
    for (std::size_t c = 0; c < 3; ++c) {
        if (type == SampleType::U16) {
            image.MutableRow16(0)[c] = rgb[c];
        } else {
            image.MutableRow8(0)[c] = static_cast<std::uint8_t>(rgb[c]);
        }
    }
    return image;
}

// Each case runs a one-pixel picture through ComputeClippingMask and checks the single byte that
// comes back. A component's level is its sample times LevelScale. It counts as black at or under
// the black threshold, and otherwise as burnt at or over its own burnt threshold.
TEST(ClippingMarks, PixelComponentsAgainstThresholds) {
    struct Case {
        const char* name;
        SampleType type;
        std::int16_t levelScale;
        std::array<std::uint16_t, 3> rgb;
        // Four thresholds for three components: red, first green, second green, blue. A pixel has
        // only one green, which is held against the first green's threshold; blue reads the fourth
        // entry, not the third.
        std::array<std::int32_t, 4> burnt;
        std::int32_t black;
        std::uint8_t expected;
    };
    // The highest 16-bit value as threshold: only a sample at the very top is burnt, and 65534 is
    // not.
    const std::array<std::int32_t, 4> top{65535, 65535, 65535, 65535};
    // With a scale of 256, an 8-bit 255 becomes 65280 and passes 65024, while 253 becomes 64768
    // and does not; 1 becomes 256, which is just black when the black threshold is 256, and 2
    // becomes 512, which is not. In the case with four different thresholds, 61000 reaches red's
    // 60000 and blue's 61000 but not green's 62000.
    const Case cases[] = {
        {"nothing clipped", SampleType::U16, 1, {30000, 40000, 50000}, top, 0, 0},
        {"red at the threshold", SampleType::U16, 1, {65535, 40000, 50000}, top, 0, R},
        {"one below the threshold", SampleType::U16, 1, {65534, 65534, 65534}, top, 0, 0},
        {"all three", SampleType::U16, 1, {65535, 65535, 65535}, top, 0, R | G | B},
        {"lower threshold",
         SampleType::U16,
         1,
         {65100, 65000, 65023},
         {65024, 65024, 65024, 65024},
         0,
         R},
        {"each channel its own",
         SampleType::U16,
         1,
         {61000, 61000, 61000},
         {60000, 62000, 62000, 61000},
         0,
         R | B},
        {"green reads the first green",
         SampleType::U16,
         1,
         {0, 61000, 0},
         {65535, 61000, 65535, 65535},
         0,
         G | Shadow(R | B)},
        {"black at the threshold", SampleType::U16, 1, {0, 10, 11}, top, 10, Shadow(R | G)},
        {"8-bit scaled",
         SampleType::U8,
         256,
         {255, 253, 0},
         {65024, 65024, 65024, 65024},
         0,
         R | Shadow(B)},
        {"8-bit one under",
         SampleType::U8,
         256,
         {253, 1, 2},
         {65024, 65024, 65024, 65024},
         256,
         Shadow(G)},
        // The analysis counts a value as black before burnt: a threshold at or under the black
        // one marks only black.
        {"black wins over burnt",
         SampleType::U16,
         1,
         {100, 200, 300},
         {50, 50, 250, 250},
         200,
         Shadow(R | G) | B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClippingSettings s;
        s.LevelScale = c.levelScale;
        s.Burnt = c.burnt;
        s.Black = c.black;
        const ClippingMask mask = ComputeClippingMask(OnePixel(c.type, c.rgb), s);
        // An assertion that ends the test here, since the next check reads the first byte and
        // would run past an empty mask.
        ASSERT_EQ(mask.Bits.size(), 1U);
        EXPECT_EQ(mask.Bits[0], c.expected);
    }
}

// A picture with one component has no channels to tell apart, so its value marks red, green and
// blue together. The default settings are used as they come, and they must count 65535 as burnt
// and 0 as black for this to hold.
TEST(ClippingMarks, GreyPixelStandsForAllThree) {
    DecodedImage image = imaging::AllocateBitmap(2, 1, 1, SampleType::U16);
    image.MutableRow16(0)[0] = 65535;
    image.MutableRow16(0)[1] = 0;
    const ClippingMask mask = ComputeClippingMask(image, ClippingSettings{});
    EXPECT_EQ(mask.Bits, (std::vector<std::uint8_t>{R | G | B, Shadow(R | G | B)}));
}

/// A 4x2 RGGB mosaic of 12-bit values with a black level of 256 at every site.
DecodedImage Mosaic(const std::array<std::uint16_t, 8>& values) {
    // The eight values are given row by row, so site (x, y) takes values[y * 4 + x]. They are
    // stored as 16-bit samples although only 12 bits are used.
    DecodedImage image = imaging::AllocateBitmap(4, 2, 1, SampleType::U16);
    for (std::int32_t y = 0; y < 2; ++y) {
        for (std::int32_t x = 0; x < 4; ++x) {
            image.MutableRow16(y)[static_cast<std::size_t>(x)] =
                values[static_cast<std::size_t>(y * 4 + x)];
        }
    }
    image.BitsPerComponent = 12;
    image.ValueBits = 12;
    auto layout = std::make_shared<imaging::CameraRawLayout>();
    layout->FormatName = "DNG";
    layout->BayerPattern = analysis::Bayer::Rggb;
    // The four entries follow the 2x2 tile row by row: top left, top right, bottom left, bottom
    // right. Both greens name the same channel here.
    layout->SiteChannel = {analysis::Channel::Red, analysis::Channel::Green,
                           analysis::Channel::Green, analysis::Channel::Blue};
    // Unlike the channels above, the report channels keep the two greens apart, as G1 in the red
    // row and G2 in the blue row.
    layout->SiteReportChannel = {0, 1, 2, 3};
    layout->SiteBlack = {256, 256, 256, 256};
    layout->ReportChannelNames = {"R", "G1", "G2", "B"};
    layout->WhiteLevel = 4095;
    image.CameraRaw = layout;
    return image;
}

// On a sensor mosaic a mark belongs to a 2x2 cell, not to a site: the cell's byte joins what its
// red, two green and blue sites give. The 4x2 mosaic therefore yields two bytes. Each green site
// is held against its own threshold, yet both set the same green bit.
TEST(ClippingMarks, SensorCellsTakeEverySiteOfTheirTile) {
    struct Case {
        const char* name;
        std::array<std::uint16_t, 8> sites;  // rows of 4: R G R G / G B G B
        bool keepBlack;
        std::array<std::int32_t, 4> burnt;
        std::int32_t black;
        std::array<std::uint8_t, 2> expected;  // the two 2x2 cells
    };
    // Level = (value - 256) * 16: 4095 -> 61424, 3840 -> 57344.
    const std::array<std::int32_t, 4> at61424{61424, 61424, 61424, 61424};
    // With the black level subtracted, 4094 gives (4094 - 256) * 16 = 61408, one step under 61424,
    // so nothing is marked. With it kept, 4094 * 16 = 65504 meets its threshold exactly. Samples
    // of 100 and 256 both come to level 0 and count as black, the first because a negative
    // difference is held at 0, while 257 gives 16 and is not black.
    const Case cases[] = {
        {"red site of the first cell",
         {4095, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
         false,
         at61424,
         0,
         {R, 0}},
        {"one green of two",
         {1000, 1000, 1000, 1000, 4095, 1000, 1000, 4095},
         false,
         at61424,
         0,
         {G, B}},
        {"black subtracted: one under",
         {4094, 4094, 4094, 4094, 4094, 4094, 4094, 4094},
         false,
         at61424,
         0,
         {0, 0}},
        {"black kept",
         {4094, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
         true,
         {65504, 65504, 65504, 65504},
         0,
         {R, 0}},
        // 3840 at the first cell's G1 and the second cell's G2 (level 57344).
        {"the second green its own",
         {1000, 3840, 1000, 1000, 1000, 1000, 3840, 1000},
         false,
         {61424, 61424, 57344, 61424},
         0,
         {0, G}},
        {"the first green its own",
         {1000, 3840, 1000, 1000, 1000, 1000, 3840, 1000},
         false,
         {61424, 57344, 61424, 61424},
         0,
         {G, 0}},
        {"under the black level is 0",
         {100, 256, 1000, 1000, 257, 1000, 1000, 1000},
         false,
         at61424,
         0,
         {Shadow(R | G), 0}},
        {"both marks in one cell",
         {4095, 1000, 1000, 1000, 200, 1000, 1000, 1000},
         false,
         at61424,
         0,
         {R | Shadow(G), 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClippingSettings s;
        s.Raw = true;
        s.BayerPattern = analysis::Bayer::Rggb;
        // Brings 12-bit samples to the 16-bit scale on which the thresholds are given: one sensor
        // step is 16 levels.
        s.LevelScale = 16;
        s.KeepBlack = c.keepBlack;
        s.Burnt = c.burnt;
        s.Black = c.black;
        const ClippingMask mask = ComputeClippingMask(Mosaic(c.sites), s);
        // The shape is asserted before the bytes are compared, so a wrong cell layout is reported
        // as such and not as wrong marks.
        ASSERT_EQ(mask.Columns, 2);
        ASSERT_EQ(mask.Rows, 1);
        EXPECT_EQ(mask.Bits, (std::vector<std::uint8_t>{c.expected[0], c.expected[1]}));
    }
}

// The mosaic's own layout says RGGB while the settings say BGGR, and the settings must win. The
// sample of 4095 at the top left gives level 61424, which reaches the threshold, so the mark
// appears under blue.
TEST(ClippingMarks, ChannelsFollowTheChosenBayerPattern) {
    // The red site of RGGB is the blue one of BGGR.
    ClippingSettings s;
    s.Raw = true;
    s.LevelScale = 16;
    s.Burnt = {61424, 61424, 61424, 61424};
    s.BayerPattern = analysis::Bayer::Bggr;
    const ClippingMask mask =
        ComputeClippingMask(Mosaic({4095, 1000, 1000, 1000, 1000, 1000, 1000, 1000}), s);
    EXPECT_EQ(mask.Bits[0], B);
}

// The region cuts through the second cell: of its columns 2 and 3 only column 3 is inside. Clipped
// sites also lie in column 0, outside the region, and must leave the first cell unmarked.
TEST(ClippingMarks, RegionMarksAndCountsOnlyItsCells) {
    ClippingSettings s;
    s.Raw = true;
    s.LevelScale = 16;
    s.Burnt = {61424, 61424, 61424, 61424};
    s.Region = analysis::ImageRegion{3, 0, 1, 2};  // the right column: a G and a B site
    const ClippingMask mask =
        ComputeClippingMask(Mosaic({4095, 1000, 1000, 4095, 4095, 1000, 1000, 4095}), s);
    // The mask still has a byte for each cell of the whole image, not just for the region, so the
    // marks keep their place in the picture. The cell outside holds 0.
    EXPECT_EQ(mask.Bits, (std::vector<std::uint8_t>{0, G | B}));
    const analysis::ClippingCounts counts = analysis::CountClipping(mask);
    EXPECT_TRUE(counts.Cells);
    // Only the cell touched by the region is counted as a unit, though the mask holds two. A share
    // of clipped cells is then a share of the region, not of the image.
    EXPECT_EQ(counts.Units, 1);
    EXPECT_EQ(counts.Highlights[5], 1);  // GB
    EXPECT_EQ(counts.Highlights[0] + counts.Highlights[1] + counts.Highlights[6], 0);
}

// A 2x2 region on a 1x1 image must throw and must not be cut down to fit.
TEST(ClippingMarks, RegionOutsideTheImageIsRefused) {
    ClippingSettings s;
    s.Region = analysis::ImageRegion{0, 0, 2, 2};
    EXPECT_THROW(ComputeClippingMask(OnePixel(SampleType::U16, {0, 0, 0}), s), LevranoError);
}

// The index of a set and its name come from separate places, ChannelSetIndex and kChannelSetNames.
// The test spells each set's name from its bits, always in the order R, G, B, and checks that the
// table holds it at that index. Reordering one without the other fails here.
TEST(ClippingMarks, ChannelSetsCountedByTheirExactSet) {
    const std::array<std::uint8_t, 8> sets{0, R, G, R | G, B, R | B, G | B, R | G | B};
    // Starts at 1 because entry 0 is the empty set, which has no index of its own and is checked
    // after the loop.
    for (std::size_t bits = 1; bits < sets.size(); ++bits) {
        const int index = analysis::ChannelSetIndex(sets[bits]);
        ASSERT_GE(index, 0);
        std::string name;
        if ((sets[bits] & R) != 0) {
            name += 'R';
        }
        if ((sets[bits] & G) != 0) {
            name += 'G';
        }
        if ((sets[bits] & B) != 0) {
            name += 'B';
        }
        EXPECT_EQ(analysis::kChannelSetNames[static_cast<std::size_t>(index)], name);
    }
    // The empty set gives -1, so a caller must test for it before using the result as an array
    // index.
    EXPECT_EQ(analysis::ChannelSetIndex(0), -1);
}

// The marks and the histogram tables count clipped values by separate routes. Running both over
// the same pixels with the same thresholds shows any difference in how they treat a value exactly
// at a threshold.
TEST(ClippingMarks, PerChannelMarksAgreeWithTheAnalysisCounts) {
    // Random 16-bit pixels crowded near both ends: each channel's marked pixels must be the
    // analysis's BurntCount and BlackCount for the same thresholds.
    constexpr std::int32_t kWidth = 97;
    constexpr std::int32_t kHeight = 61;
    DecodedImage image = imaging::AllocateBitmap(kWidth, kHeight, 3, SampleType::U16);
    // The fixed seed gives the generator the same sequence on each run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, 2);
    // The low range reaches past the black thresholds of 300 and 512, and the high range starts
    // below the burnt thresholds of 65024 and 65200, so values fall on both sides of each. With
    // the pair 0 and 65535 only the extreme values count.
    std::uniform_int_distribution<int> low(0, 600);
    std::uniform_int_distribution<int> high(64900, 65535);
    for (std::int32_t y = 0; y < kHeight; ++y) {
        // The row holds three components per pixel and each is drawn on its own, so the channels
        // of one pixel clip independently and their counts differ.
        for (std::uint16_t& v : image.MutableRow16(y)) {
            const int which = pick(random);
            v = static_cast<std::uint16_t>(which == 0   ? low(random)
                                           : which == 1 ? high(random)
                                                        : 30000);
        }
    }
    for (const auto& [black, burnt] :
         {std::pair{0, 65535}, std::pair{300, 65024}, std::pair{512, 65200}}) {
        SCOPED_TRACE(burnt);
        analysis::internal::AccumulationSettings settings;
        const analysis::internal::HistogramTables tables =
            analysis::internal::BuildTables(image, settings, black, burnt, 2.2F);
        ClippingSettings s;
        s.Burnt = {burnt, burnt, burnt, burnt};
        s.Black = black;
        // Several workers share the rows here, and the counts must come out as if one had done
        // them all.
        s.Workers = 4;
        const ClippingMask mask = ComputeClippingMask(image, s);
        for (int ch = 0; ch < 3; ++ch) {
            // One bit serves both counts: as it stands for the highlight, and moved up by Shadow
            // for the black mark.
            const auto bit = static_cast<std::uint8_t>(1 << ch);
            std::int32_t burntMarks = 0;
            std::int32_t blackMarks = 0;
            for (const std::uint8_t bits : mask.Bits) {
                burntMarks += (bits & bit) != 0 ? 1 : 0;
                blackMarks += (bits & Shadow(bit)) != 0 ? 1 : 0;
            }
            EXPECT_EQ(burntMarks, tables.BurntCount[static_cast<std::size_t>(ch)]) << ch;
            EXPECT_EQ(blackMarks, tables.BlackCount[static_cast<std::size_t>(ch)]) << ch;
        }
    }
}

// Builds a mask by hand, without analysing an image, with one cell per pixel and a single marked
// cell. Columns and rows equal the image's sides, and the cell size is left at its default. The
// caller must keep x and y inside the sides, because the index is not checked.
ClippingMask SinglePixelMask(std::int32_t width, std::int32_t height, std::int32_t x,
                             std::int32_t y, std::uint8_t bits) {
    ClippingMask mask;
    mask.ImageWidth = mask.Columns = width;
    mask.ImageHeight = mask.Rows = height;
    mask.Bits.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    mask.Bits[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
              static_cast<std::size_t>(x)] = bits;
    return mask;
}

// Scaling by averaging or by picking one pixel in sixteen could lose a lone clipped pixel. Pooling
// must carry its full set of bits to exactly one picture pixel and leave the others at 0.
TEST(ClippingMarks, SingleClippedPixelSurvivesScalingDown) {
    struct Case {
        std::int32_t x;
        std::int32_t y;
        std::int32_t pictureWidth;
        std::int32_t pictureHeight;
    };
    // A 160x96 image shown at 10x6 (16 times smaller), and at odd sizes.
    for (const Case& c : {Case{0, 0, 10, 6}, Case{159, 95, 10, 6}, Case{77, 40, 10, 6},
                          Case{77, 40, 7, 5}, Case{159, 0, 3, 1}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        const ClippingMask mask = SinglePixelMask(160, 96, c.x, c.y, R | B);
        const std::vector<std::uint8_t> pooled =
            analysis::PoolClippingMask(mask, c.pictureWidth, c.pictureHeight, 3);
        ASSERT_EQ(pooled.size(), static_cast<std::size_t>(c.pictureWidth * c.pictureHeight));
        // The division rounds down, so pixel 77 of 160 shown 10 wide lands at 770 / 160 = 4, and
        // row 40 of 96 shown 6 high at 240 / 96 = 2. The far corner (159, 95) gives 9 and 5, the
        // last column and row, so the result stays inside the picture.
        const std::int32_t px = c.x * c.pictureWidth / 160;
        const std::int32_t py = c.y * c.pictureHeight / 96;
        for (std::int32_t y = 0; y < c.pictureHeight; ++y) {
            for (std::int32_t x = 0; x < c.pictureWidth; ++x) {
                const std::uint8_t expected = x == px && y == py ? (R | B) : 0;
                EXPECT_EQ(pooled[static_cast<std::size_t>(y * c.pictureWidth + x)], expected)
                    << x << "," << y;
            }
        }
    }
}

TEST(ClippingMarks, PoolingJoinsTheSetsUnderAPixelAndEnlargesCells) {
    ClippingMask mask = SinglePixelMask(4, 4, 0, 0, R);
    // Bits[1] is the pixel right of the red one. At half size both fall under the first picture
    // pixel, which must show red and blue joined, not whichever came last.
    mask.Bits[1] = B;
    EXPECT_EQ(analysis::PoolClippingMask(mask, 2, 2), (std::vector<std::uint8_t>{R | B, 0, 0, 0}));
    // Cells of 2x2 sites over a 4x2 image shown at 8x4: each cell covers 4x4 picture pixels.
    ClippingMask cells;
    cells.ImageWidth = 4;
    cells.ImageHeight = 2;
    cells.CellWidth = cells.CellHeight = 2;
    cells.Columns = 2;
    cells.Rows = 1;
    cells.Bits = {0, G};
    const std::vector<std::uint8_t> pooled = analysis::PoolClippingMask(cells, 8, 4);
    for (std::size_t i = 0; i < pooled.size(); ++i) {
        // In the eight-wide picture columns 0 to 3 belong to the unmarked first cell and 4 to 7 to
        // the green one, in each of the four rows.
        EXPECT_EQ(pooled[i], (i % 8) >= 4 ? G : 0) << i;
    }
}

// The PNG made row by row holds the very pixels of the picture scaled, brought to gamma and
// marked whole: growing (a half-size raw rendering), keeping and shrinking the picture.
TEST(ClippingMarks, PictureMarkedRowByRowIsThePictureMarkedWhole) {
    // The picture is what the component holds, the image is the size the marks refer to. The
    // output takes the image's size, so the first case doubles the picture, the second keeps it
    // and the third shrinks it.
    struct Case {
        std::int32_t pictureWidth;
        std::int32_t pictureHeight;
        std::int32_t imageWidth;
        std::int32_t imageHeight;
        float gamma;
    };
    const fs::path folder = ScratchFolder("clipping-marks-rows");
    std::mt19937 random(41);
    for (const Case& c : {Case{37, 23, 74, 46, 1.6F}, Case{40, 25, 40, 25, 2.2F},
                          Case{120, 70, 81, 50, 1.0F}, Case{31, 300, 62, 600, 1.8F}}) {
        SCOPED_TRACE(std::to_string(c.imageWidth) + "x" + std::to_string(c.imageHeight));
        imaging::RasterComponent picture;
        picture.CreateCanvas(c.pictureWidth, c.pictureHeight, 0);
        // One pointer from row 0 is run over the whole picture, which relies on the rows lying one
        // after another without gaps.
        imaging::Colour* pixels = picture.RgbRow(0);
        for (std::int32_t i = 0; i < c.pictureWidth * c.pictureHeight; ++i) {
            pixels[i] = imaging::Rgb(random() & 0xFF, random() & 0xFF, random() & 0xFF);
        }
        // Cells of 2x2 sites, a quarter of them marked with any highlight and shadow bits.
        ClippingMask mask;
        mask.ImageWidth = c.imageWidth;
        mask.ImageHeight = c.imageHeight;
        mask.CellWidth = mask.CellHeight = 2;
        // Rounded up, so that an odd side still gets a cell for its last column or row: 81 columns
        // need 41 cells, the last one only one site wide.
        mask.Columns = (c.imageWidth + 1) / 2;
        mask.Rows = (c.imageHeight + 1) / 2;
        mask.Bits.resize(static_cast<std::size_t>(mask.Columns) *
                         static_cast<std::size_t>(mask.Rows));
        for (std::uint8_t& bits : mask.Bits) {
            // The value 63 keeps the six lowest bits, so a marked cell may hold highlights,
            // shadows or both.
            bits = random() % 4 == 0 ? static_cast<std::uint8_t>(random() & 63) : 0;
        }
        analysis::AnalysisState state;
        state.Gamma = c.gamma;

        const fs::path path = folder / "marks.png";
        // The output must be made and written while the picture is still unmarked.
        // MarkShownPicture then changes the same picture in place, and both ways have to start
        // from the same pixels.
        const imaging::OutputFile file =
            analysis::MarkedShownPictureOutput(picture, state, mask, path.string());
        imaging::WriteAllOrNothing(std::span<const imaging::OutputFile>(&file, 1));
        analysis::MarkShownPicture(picture, state, mask);

        const imaging::LoadResult written = imaging::LoadBitmap(path.string());
        ASSERT_EQ(written.Code, imaging::LoadCode::Ok) << written.Message;
        // The written file has the image's size, not the picture's. Asserting it first keeps the
        // pixel loop below within the rows of the bitmap.
        ASSERT_EQ(written.Bitmap.Width, c.imageWidth);
        ASSERT_EQ(written.Bitmap.Height, c.imageHeight);
        // Differences are summed and checked once per case, so a broken case gives one message
        // with a count and not thousands of lines.
        int differing = 0;
        for (std::int32_t y = 0; y < c.imageHeight; ++y) {
            const auto row = written.Bitmap.Row8(y);
            for (std::int32_t x = 0; x < c.imageWidth; ++x) {
                const auto at = static_cast<std::size_t>(3 * x);
                differing +=
                    imaging::Rgb(row[at], row[at + 1], row[at + 2]) != picture.PixelAt(x, y) ? 1
                                                                                             : 0;
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

// Here the output is made straight from the sensor rendering, with no finished picture to read
// from. It must match the picture that ShownPictureOf renders whole and MarkShownPicture then
// marks.
TEST(ClippingMarks, CameraRawPictureRenderedInBandsIsTheWholePicturesMarked) {
    const fs::path folder = ScratchFolder("clipping-marks-raw-bands");
    std::mt19937 random(43);
    // Upright, turned and mirrored; odd sides; tall enough for several bands of rows.
    for (const auto& [orientation, width, height] :
         {std::tuple{1, 64, 48}, std::tuple{6, 67, 45}, std::tuple{3, 40, 300},
          std::tuple{8, 300, 41}, std::tuple{5, 33, 150}}) {
        SCOPED_TRACE("orientation " + std::to_string(orientation) + ", " + std::to_string(width) +
                     "x" + std::to_string(height));
        DngFixture dng = SensorDng(static_cast<std::uint32_t>(width),
                                   static_cast<std::uint32_t>(height), 256.0F, 4095);
        dng.Orientation = static_cast<std::uint16_t>(orientation);
        // The callback ignores the site it is asked for and gives any 12-bit value from 0 to 4095.
        // Neighbouring sites then differ strongly, so a row or band taken from the wrong place
        // changes the colours.
        const std::vector<std::uint16_t> samples =
            SiteSamples(dng, [&](std::uint32_t, std::uint32_t, int) {
                return static_cast<std::uint16_t>(random() % 4096);
            });
        const fs::path raw = folder / "bands.dng";
        WriteDngFixture(raw, dng, samples);
        imaging::LoadResult sensor = imaging::LoadBitmap(raw.string());
        ASSERT_EQ(sensor.Code, imaging::LoadCode::Ok) << sensor.Message;
        analysis::AnalysisState state;
        // The bitmap moves into the state, and from here on it has to be read from there and not
        // from the load result.
        state.Bitmap = std::move(sensor.Bitmap);
        // The output made from a rendering takes no state and so no gamma. A gamma of 1 lets the
        // whole picture be compared with it.
        state.Gamma = 1.0F;
        const std::optional<imaging::SensorRendering> rendering =
            imaging::SensorRendering::Of(state.Bitmap);
        // A bitmap that cannot be rendered gives an empty optional, and the code below
        // dereferences it.
        ASSERT_TRUE(rendering);
        ClippingMask mask;
        mask.ImageWidth = width;
        mask.ImageHeight = height;
        mask.CellWidth = mask.CellHeight = 2;
        mask.Columns = (width + 1) / 2;
        mask.Rows = (height + 1) / 2;
        mask.Bits.resize(static_cast<std::size_t>(mask.Columns) *
                         static_cast<std::size_t>(mask.Rows));
        for (std::uint8_t& bits : mask.Bits) {
            bits = random() % 4 == 0 ? static_cast<std::uint8_t>(random() & 63) : 0;
        }

        const fs::path path = folder / "bands.png";
        const imaging::OutputFile file =
            analysis::MarkedShownPictureOutput(*rendering, mask, path.string());
        imaging::WriteAllOrNothing(std::span<const imaging::OutputFile>(&file, 1));
        imaging::RasterComponent picture = analysis::ShownPictureOf(state, raw.string());
        // Makes sure the picture compared against comes from the sensor data. If it showed
        // something else, the comparison would not be of the same rendering.
        ASSERT_TRUE(picture.ShowsRawRendering());
        analysis::MarkShownPicture(picture, state, mask);

        const imaging::LoadResult written = imaging::LoadBitmap(path.string());
        ASSERT_EQ(written.Code, imaging::LoadCode::Ok) << written.Message;
        // The written sides are those given to the fixture for each orientation: 67 by 45 stays 67
        // by 45 even with orientation 6.
        ASSERT_EQ(written.Bitmap.Width, width);
        ASSERT_EQ(written.Bitmap.Height, height);
        int differing = 0;
        for (std::int32_t y = 0; y < height; ++y) {
            const auto row = written.Bitmap.Row8(y);
            for (std::int32_t x = 0; x < width; ++x) {
                const auto at = static_cast<std::size_t>(3 * x);
                differing +=
                    imaging::Rgb(row[at], row[at + 1], row[at + 2]) != picture.PixelAt(x, y) ? 1
                                                                                             : 0;
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

// Bad input has to throw when the output is made, before anything is handed over for writing.
// First the picture has no canvas; then it has one, but the gamma is 0. The name none.png is only
// passed along, as no write is asked for.
TEST(ClippingMarks, PictureMarkedRowByRowRefusesWhatWholeMarkingRefuses) {
    imaging::RasterComponent picture;
    const ClippingMask mask = SinglePixelMask(4, 4, 0, 0, R);
    analysis::AnalysisState state;
    EXPECT_THROW(analysis::MarkedShownPictureOutput(picture, state, mask, "none.png"),
                 LevranoError);
    picture.CreateCanvas(2, 2, 0);
    state.Gamma = 0.0F;
    EXPECT_THROW(analysis::MarkedShownPictureOutput(picture, state, mask, "none.png"),
                 LevranoError);
}

TEST(ClippingMarks, EverySetHasItsOwnColourAndShadowsTheirs) {
    // Over a 6x6 patch (the stripes and checker repeat within it) no two sets look alike.
    std::vector<std::vector<imaging::Colour>> looks;
    // The seven possible highlight sets and one shadow mark. Each patch is compared with those
    // before it, so every pair is checked once.
    for (std::uint8_t bits :
         {R, G, B, static_cast<std::uint8_t>(R | G), static_cast<std::uint8_t>(R | B),
          static_cast<std::uint8_t>(G | B), static_cast<std::uint8_t>(R | G | B), Shadow(G)}) {
        std::vector<imaging::Colour> patch;
        for (std::int32_t y = 0; y < 6; ++y) {
            for (std::int32_t x = 0; x < 6; ++x) {
                const auto colour = analysis::ClippingMarkColour(bits, x, y);
                // Asserted before the value is taken, since a mark without a colour gives an empty
                // optional.
                ASSERT_TRUE(colour.has_value());
                patch.push_back(*colour);
            }
        }
        for (const auto& other : looks) {
            EXPECT_NE(patch, other) << int{bits};
        }
        looks.push_back(patch);
    }
    // All three channels clipped is a white sky: its marks must not be white.
    for (std::int32_t x = 0; x < 6; ++x) {
        EXPECT_NE(*analysis::ClippingMarkColour(R | G | B, x, 0), imaging::Rgb(255, 255, 255));
    }
    EXPECT_FALSE(analysis::ClippingMarkColour(0, 0, 0).has_value());
    // Highlights win where a cell has both.
    EXPECT_EQ(analysis::ClippingMarkColour(R | Shadow(B), 0, 0),
              analysis::ClippingMarkColour(R, 0, 0));
}

// A mark's colour depends on its place as well as its set, so the painter has to use each pixel's
// own column and row, even when it has skipped a stretch or is inside a run.
TEST(ClippingMarks, PaintingPutsEachMarksColourOnItsOwnPixel) {
    // Widths either side of the eight pixels passed over at a time; marks alone after unmarked
    // stretches of every length, in runs, and at the row's end.
    constexpr std::int32_t kWidths[] = {1, 7, 8, 9, 16, 17, 37, 64};
    const std::uint8_t kinds[] = {R, G, B, static_cast<std::uint8_t>(R | G | B), Shadow(G)};
    const imaging::Colour background = imaging::Rgb(1, 2, 3);
    std::mt19937 random(5);
    for (const std::int32_t width : kWidths) {
        const std::int32_t height = 6;
        std::vector<std::uint8_t> pooled(static_cast<std::size_t>(width) * height, 0);
        for (std::size_t i = 0; i < pooled.size(); ++i) {
            // About one pixel in eleven is marked at random, every 29th for certain, and the last
            // one too, so even the smallest canvas holds a mark and the final pixel cannot be
            // passed over.
            if (random() % 11 == 0 || i % 29 == 28 || i + 1 == pooled.size()) {
                pooled[i] = kinds[random() % std::size(kinds)];
            }
        }
        imaging::RasterComponent canvas;
        canvas.CreateCanvas(width, height, background);
        analysis::PaintClippingMarks(canvas, pooled);
        const imaging::Colour* pixels = canvas.RgbRow(0);
        for (std::int32_t y = 0; y < height; ++y) {
            for (std::int32_t x = 0; x < width; ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * width + x;
                // ClippingMarkColour gives nothing for an unmarked pixel, and the background
                // stands in for it. This also checks that unmarked pixels are left untouched.
                const imaging::Colour expected =
                    analysis::ClippingMarkColour(pooled[at], x, y).value_or(background);
                ASSERT_EQ(pixels[at], expected) << width << " wide, (" << x << ", " << y << ")";
            }
        }
    }
}

// Recounts the clipped cells of real raw files with plain loops over the sites and compares units
// and all seven sets with CountClipping. The recount reads the layout directly and uses no mask.
TEST(ClippingMarks, SampleCellsMatchAPlainCountOfTheSites) {
    const auto folder = SamplesFolder();
    if (folder.empty() || !std::filesystem::exists(folder / "raw" / "sample3.dng")) {
        GTEST_SKIP() << "no raw samples";
    }
    for (const char* name : {"sample3.dng", "sample2.dng"}) {
        SCOPED_TRACE(name);
        imaging::LoadResult loaded = imaging::LoadBitmap((folder / "raw" / name).string());
        ASSERT_EQ(loaded.Code, imaging::LoadCode::Ok) << loaded.Message;
        const DecodedImage& image = loaded.Bitmap;
        ASSERT_TRUE(analysis::IsSensorMosaic(image));
        const imaging::CameraRawLayout& layout = *image.CameraRaw;
        const std::int16_t scale = analysis::LevelScaleOf(image.BitsPerComponent);
        constexpr std::int32_t kBurnt = 61440;  // 3840 above the black level, on 12 bits
        ClippingSettings s;
        s.Raw = true;
        s.BayerPattern = layout.BayerPattern.value();
        s.LevelScale = scale;
        s.Burnt = {kBurnt, kBurnt, kBurnt, kBurnt};
        s.Workers = 8;
        const analysis::ClippingCounts counts =
            analysis::CountClipping(ComputeClippingMask(image, s));

        std::array<std::int64_t, 7> expected{};
        std::int64_t cells = 0;
        // Rounded up like the mask's own rows and columns. For an odd side the last cell is cut
        // off, and the std::min limits below keep the site loops inside the image.
        for (std::int32_t cy = 0; cy < (image.Height + 1) / 2; ++cy) {
            for (std::int32_t cx = 0; cx < (image.Width + 1) / 2; ++cx) {
                std::uint8_t set = 0;
                for (std::int32_t y = 2 * cy; y < std::min(image.Height, 2 * cy + 2); ++y) {
                    for (std::int32_t x = 2 * cx; x < std::min(image.Width, 2 * cx + 2); ++x) {
                        const std::int32_t v = image.Row16(y)[static_cast<std::size_t>(x)];
                        const std::int32_t black = layout.SiteBlack[layout.SiteIndex(x, y)];
                        // A sample under its site's black level is held at 0 before scaling. On 12
                        // bits the scale is 16, so a difference of 3840 gives 61440 and just
                        // counts, while 3839 gives 61424 and does not.
                        const std::int32_t level = std::max(0, v - black) * scale;
                        if (level > 0 && level >= kBurnt) {
                            // Both green sites set the same bit, so a cell with two burnt greens
                            // still adds one to the set.
                            set |= static_cast<std::uint8_t>(
                                1u << analysis::ChannelIndex(
                                    analysis::BayerChannel(x, y, layout.BayerPattern.value())
                                        .value()));
                        }
                    }
                }
                // Unclipped cells are counted too, because Units is the number of cells looked at
                // and not of those marked.
                ++cells;
                if (set != 0) {
                    ++expected[static_cast<std::size_t>(analysis::ChannelSetIndex(set))];
                }
            }
        }
        EXPECT_EQ(counts.Units, cells);
        EXPECT_EQ(counts.Highlights, expected);
        if (std::string(name) == "sample3.dng") {
            // Heavily clipped: green plateaus at 3840, so most clipped cells hold green.
            EXPECT_GT(expected[6] + expected[3] + expected[5] + expected[1], cells / 4);
        }
    }
}

/// Cells of `state`'s marks holding each burnt site kind: red, first green, second green, blue
/// (one site of each kind per 2x2 cell at most, so cells count sites). A green's count comes
/// from the marks with the other green's threshold out of reach.
std::array<std::int64_t, 4> MarkedSitesByKind(const analysis::AnalysisState& state,
                                              analysis::Bayer pattern) {
    std::array<std::int64_t, 4> sites{};
    const ClippingSettings settings = analysis::ClippingSettingsOf(state, pattern);
    for (std::size_t kind = 0; kind < 4; ++kind) {
        ClippingSettings s = settings;
        // Both green kinds share the bit G, so the mask alone cannot tell which green was burnt.
        // That is why they are separated through the thresholds below.
        const std::uint8_t bit = kind == analysis::kBurntRed    ? R
                                 : kind == analysis::kBurntBlue ? B
                                                                : G;
        if (bit == G) {
            // 1 << 20 is 1048576, far over the 65535 at the top of the 16-bit scale, so the other
            // green cannot set the bit and each marked cell stands for one site of the green being
            // counted.
            s.Burnt[kind == analysis::kBurntGreen1 ? analysis::kBurntGreen2
                                                   : analysis::kBurntGreen1] = 1 << 20;
        }
        const ClippingMask mask = ComputeClippingMask(state.Bitmap, s);
        for (const std::uint8_t cell : mask.Bits) {
            sites[kind] += (cell & bit) != 0 ? 1 : 0;
        }
    }
    return sites;
}

// Checks the marks twice against the analysis: with the counts in the state, and with the line of
// text the host received. Both give one figure for green, so the two green kinds are added up
// before comparing.
void ExpectMarksMatchTheBurntLine(const analysis::AnalysisState& state,
                                  const testing::RecordingHost& host, analysis::Bayer pattern) {
    const std::array<std::int64_t, 4> sites = MarkedSitesByKind(state, pattern);
    EXPECT_EQ(sites[analysis::kBurntRed], state.BurntCount[0]);
    EXPECT_EQ(sites[analysis::kBurntGreen1] + sites[analysis::kBurntGreen2], state.BurntCount[1]);
    EXPECT_EQ(sites[analysis::kBurntBlue], state.BurntCount[2]);
    // The plain indexes 0 to 3 follow the order of the kBurnt constants: red, first green, second
    // green, blue.
    const std::string line = "Burnt levels: {" + std::to_string(sites[0]) + ";" +
                             std::to_string(sites[1] + sites[2]) + ";" + std::to_string(sites[3]) +
                             "}";
    EXPECT_NE(host.stats.find(line), std::string::npos) << line << "\n" << host.stats;
}

// Each channel clips at its own level: red at 4000, first green at 3000, second green at 3500,
// blue at 4095. Blue's 3256 lies above both greens' points and must not be marked.
TEST(ClippingMarks, CameraRawMarksCountEachChannelFromItsOwnPoint) {
    const auto folder = testing::ScratchFolder("clipping_own_points");
    const testing::DngFixture dng = testing::SensorDng(30, 24, 256.0F, 4095);
    // The four values before the boxes fill the sensor by site kind, and each box gives its left,
    // top, right and bottom, then its own four values. The first box covers 10 by 8 sites, or 20
    // cells; the second 10 by 12, or 30 cells. The box edges are even, so no cell is split between
    // two areas.
    const std::vector<std::uint16_t> samples = testing::BoxedSiteSamples(
        dng, {1256, 2256, 2256, 3256},
        {{0, 0, 10, 8, {4000, 3000, 2256, 4095}}, {20, 12, 30, 24, {1256, 2256, 3500, 3256}}});
    const std::string path = (folder / "own_points.dng").string();
    testing::WriteDngFixture(path, dng, samples);
    // Levels and clipping points shift together when the black level is kept, so the same sites
    // must count both ways.
    for (const bool keepBlack : {false, true}) {
        SCOPED_TRACE(keepBlack ? "black kept" : "black subtracted");
        analysis::AnalysisState state;
        testing::RecordingHost host;
        ASSERT_NO_FATAL_FAILURE(testing::LoadRawFile(state, host, path, keepBlack));
        ASSERT_TRUE(state.CameraRaw.has_value());
        ASSERT_EQ(state.CameraRaw->Source, analysis::CameraRawFigures::BurntSource::Saturation);
        // 20 red, 20 + 30 green, 20 blue sites clipped.
        EXPECT_EQ(state.BurntCount, (std::array<std::int32_t, 3>{20, 50, 20}));
        ExpectMarksMatchTheBurntLine(state, host, analysis::Bayer::Rggb);
        const analysis::ClippingCounts counts = analysis::CountClipping(ComputeClippingMask(
            state.Bitmap, analysis::ClippingSettingsOf(state, analysis::Bayer::Rggb)));
        // The corner's 20 cells have all three, the second green's 30 only green.
        EXPECT_EQ(counts.Highlights, (std::array<std::int64_t, 7>{0, 30, 0, 0, 0, 0, 20}));

        // A threshold the user sets counts every channel from it, and so do the marks.
        state.BurntFromSaturation = false;
        // The threshold is on the 16-bit scale, so the sensor value 3100 has to lose the black
        // level when the levels do: (3100 - 256) * 16 = 45504, or 3100 * 16 = 49600 with black
        // kept. Either way a sample of 3100 or more counts.
        state.BurntThreshold = (3100 - (keepBlack ? 0 : 256)) * 16;
        // Runs the analysis again on the image already loaded. Until then the counts, the marks
        // and the host's text still belong to the former threshold.
        ASSERT_EQ(analysis::ProcessLoadedImage(state, host), analysis::Outcome::Done);
        ASSERT_EQ(state.CameraRaw->Source, analysis::CameraRawFigures::BurntSource::Kept);
        // Blue's 3256 and the second green's 3500 now count, the first green's 3000 not.
        EXPECT_EQ(state.BurntCount, (std::array<std::int32_t, 3>{20, 30, 180}));
        ExpectMarksMatchTheBurntLine(state, host, analysis::Bayer::Rggb);
    }
}

TEST(ClippingMarks, MarksKeptByTheAnalysisAreThoseOfItsLastSettings) {
    const auto folder = testing::ScratchFolder("clipping_kept_marks");
    const testing::DngFixture dng = testing::SensorDng(30, 24, 256.0F, 4095);
    const std::vector<std::uint16_t> samples = testing::BoxedSiteSamples(
        dng, {1256, 2256, 2256, 3256},
        {{0, 0, 10, 8, {4000, 3000, 2256, 4095}}, {20, 12, 30, 24, {1256, 2256, 3500, 3256}}});
    const std::string path = (folder / "kept.dng").string();
    testing::WriteDngFixture(path, dng, samples);
    analysis::AnalysisState state;
    testing::RecordingHost host;
    ASSERT_NO_FATAL_FAILURE(testing::LoadRawFile(state, host, path, false));
    ASSERT_NE(state.ClippingMarks, nullptr);
    // Computes the marks afresh from the state as it is at the time of the call, to compare with
    // those the analysis kept.
    const auto made = [&](analysis::Bayer pattern) {
        return ComputeClippingMask(state.Bitmap, analysis::ClippingSettingsOf(state, pattern)).Bits;
    };
    // The analysed pattern takes the kept marks.
    const std::shared_ptr<const ClippingMask> kept =
        analysis::ClippingMaskOf(state, analysis::Bayer::Rggb);
    // Comparing addresses, not contents, shows that the kept mask itself is handed out and not
    // computed again.
    EXPECT_EQ(kept.get(), &state.ClippingMarks->Mask);
    EXPECT_EQ(kept->Bits, made(analysis::Bayer::Rggb));
    // Another threshold, another analysis: its own marks, not the former ones.
    state.BurntFromSaturation = false;
    state.BurntThreshold = (3100 - 256) * 16;
    ASSERT_EQ(analysis::ProcessLoadedImage(state, host), analysis::Outcome::Done);
    // The new threshold marks blue in every cell, where before only the first box had it, so equal
    // bytes would mean that the old marks were still being given out.
    EXPECT_NE(analysis::ClippingMaskOf(state, analysis::Bayer::Rggb)->Bits, kept->Bits);
    EXPECT_EQ(analysis::ClippingMaskOf(state, analysis::Bayer::Rggb)->Bits,
              made(analysis::Bayer::Rggb));
}

TEST(ClippingMarks, SampleMarksMatchTheBurntLine) {
    const auto folder = SamplesFolder();
    if (folder.empty() || !std::filesystem::exists(folder / "raw" / "sample3.dng")) {
        GTEST_SKIP() << "no raw samples";
    }
    analysis::AnalysisState state;
    state.RawMode = true;
    testing::RecordingHost host;
    // Decoding and analysing are called separately here, so that the file's own Bayer pattern can
    // be given to the host in between. The same pattern is then used for the marks.
    ASSERT_EQ(analysis::DecodeImageFile(state, host, (folder / "raw" / "sample3.dng").string()),
              analysis::Outcome::Done);
    ASSERT_NE(state.Bitmap.CameraRaw, nullptr);
    host.bayerPattern = state.Bitmap.CameraRaw->BayerPattern.value();
    ASSERT_EQ(analysis::ProcessLoadedImage(state, host), analysis::Outcome::Done);
    ASSERT_TRUE(state.CameraRaw.has_value());
    ASSERT_EQ(state.CameraRaw->Source, analysis::CameraRawFigures::BurntSource::Saturation);
    ExpectMarksMatchTheBurntLine(state, host, host.bayerPattern);
    // Green's plateau at 3840 (the lowest point) is marked, and blue from its own 4005 up.
    EXPECT_GT(state.BurntCount[1], 0);
}

}  // namespace
}  // namespace levrano::testing
