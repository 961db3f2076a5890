// The analysis of a region of the image.

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/camera_raw_analysis.h"
#include "analysis/histogram.h"
#include "analysis/histogram_internal.h"
#include "imaging/decoded_image.h"
#include "tests/analysis/fixtures.h"
#include "tests/support/recording_host.h"
#include "util/error.h"

namespace levrano::analysis {
namespace {

using testing::Adopt;
using testing::RandomBitmap;
using testing::RecordingHost;

/// The region's pixels copied into an image of their own.
imaging::DecodedImage Crop(const imaging::DecodedImage& bitmap, const ImageRegion& region) {
    // The copy has the region's size but the channel count and sample type of the source, so that
    // both images go through the same analysis. The region must lie inside the source, as nothing
    // here checks it.
    imaging::DecodedImage crop =
        imaging::AllocateBitmap(region.Width, region.Height, bitmap.Channels, bitmap.Type);
    // AllocateBitmap is told the sample type, which cannot tell 12-bit values from 16-bit ones.
    // Both depth fields are therefore copied, or the crop could be analysed at another level
    // scale.
    crop.BitsPerComponent = bitmap.BitsPerComponent;
    crop.ValueBits = bitmap.ValueBits;
    // The offset counts samples, not pixels: X = 3 in a three-channel image starts at sample 9 of
    // the row.
    const std::size_t offset = static_cast<std::size_t>(region.X) * bitmap.Channels;
    for (std::int32_t y = 0; y < region.Height; ++y) {
        for (std::size_t i = 0; i < crop.RowSamples(); ++i) {
            if (bitmap.Type == imaging::SampleType::U16) {
                crop.MutableRow16(y)[i] = bitmap.Row16(region.Y + y)[offset + i];
            } else {
                crop.MutableRow8(y)[i] = bitmap.Row8(region.Y + y)[offset + i];
            }
        }
    }
    return crop;
}

/// Per pixel, with every site's channel taken at its position in the whole image.
ChannelTable ReferenceRawLevels(const imaging::DecodedImage& bitmap, const ImageRegion& region,
                                std::int16_t pattern, std::int32_t scale) {
    // A slow but plain count to hold the optimised accumulation against. It covers one-channel
    // images, whose value is read from the Red member.
    ChannelTable histo;
    for (auto& channel : histo) {
        channel.assign(kLevels, 0);
    }
    for (std::int32_t x = region.X; x < region.X + region.Width; ++x) {
        for (std::int32_t y = region.Y; y < region.Y + region.Height; ++y) {
            imaging::PixelColor c;
            imaging::ColorAt(bitmap, x, y, c);
            // x and y are positions in the whole image. Counting from the region's corner instead
            // would swap the channels as soon as X or Y is odd. `value()` needs a pattern that
            // BayerChannel knows; the callers pass 1 to 4.
            const Channel channel = BayerChannel(x, y, static_cast<Bayer>(pattern)).value();
            // The scale moves a sample to the 16-bit level axis: an 8-bit 255 at scale 256 is
            // counted at level 65280, and 16-bit samples use scale 1.
            ++histo[ChannelIndex(channel)][static_cast<std::size_t>(std::int32_t{c.Red} * scale)];
        }
    }
    return histo;
}

// Crosses the four patterns with regions whose corners are even, odd in one direction and odd in
// both. A region that restarted the mosaic at its own corner would put counts in the wrong
// channel.
TEST(RegionAccumulation, RawSitesKeepTheWholeImagesPhaseAtOddOffsets) {
    const imaging::DecodedImage bitmap = RandomBitmap(11, 9, 1, 16, 7);
    const std::array<ImageRegion, 6> regions{{
        {0, 0, 11, 9},  // the whole image
        {1, 0, 5, 4},   // odd column
        {0, 1, 4, 5},   // odd row
        {1, 1, 3, 3},   // both odd, odd sizes
        {3, 5, 6, 2},
        {10, 8, 1, 1},  // the last pixel alone
    }};
    for (std::int16_t pattern = 1; pattern <= 4; ++pattern) {
        for (const ImageRegion& region : regions) {
            SCOPED_TRACE("pattern " + std::to_string(pattern) + ", " +
                         RegionDescription(region, 11, 9));
            internal::AccumulationSettings settings;
            settings.Raw = true;
            settings.BayerPattern = static_cast<Bayer>(pattern);
            settings.Region = region;
            EXPECT_EQ(internal::AccumulateLevels(bitmap, settings),
                      ReferenceRawLevels(bitmap, region, pattern, 1));
        }
    }
}

// The workers' tables must add up to the plain count over 599 x 3590 sites. A row skipped or
// counted twice where two workers meet would change the totals, and a worker starting with the
// wrong row parity would mix up the channels.
TEST(RegionAccumulation, WorkersSplitTheRegionsRowsExactly) {
    // Tall enough for two workers at this width; the region starts at an odd row and column.
    const imaging::DecodedImage bitmap = RandomBitmap(601, 3600, 1, 8, 11);
    const ImageRegion region{1, 3, 599, 3590};
    internal::AccumulationSettings settings;
    settings.BitDepth = 8;
    // 256 is 1 << (16 - 8), and the reference below gets the same factor. Its pattern number 3
    // stands for the Grbg set here.
    settings.LevelScale = 256;
    settings.Raw = true;
    settings.BayerPattern = Bayer::Grbg;
    settings.Workers = 4;
    settings.Region = region;
    EXPECT_EQ(internal::AccumulateLevels(bitmap, settings),
              ReferenceRawLevels(bitmap, region, 3, 256));
}

TEST(RegionAccumulation, RefusesARegionOutsideTheImage) {
    const imaging::DecodedImage bitmap = RandomBitmap(6, 4, 3, 16, 1);
    internal::AccumulationSettings settings;
    // Columns 4 to 6 are asked for, but the image ends at column 5. The height of 4 fits exactly,
    // so the width alone causes the refusal.
    settings.Region = ImageRegion{4, 0, 3, 4};
    EXPECT_THROW(internal::AccumulateLevels(bitmap, settings), LevranoError);
}

// Camera raw adds a black level per sensor site, so a lost phase can go wrong in two ways: a count
// in another channel, or another site's black subtracted. The expected table is built site by site
// from whole-sensor coordinates.
TEST(RegionAccumulation, CameraRawSitesKeepTheWholeSensorsPhaseAtOddOffsets) {
    auto layout = std::make_shared<imaging::CameraRawLayout>();
    layout->FormatName = "DNG";
    layout->SiteChannel = {Channel::Red, Channel::Green, Channel::Green, Channel::Blue};
    layout->SiteReportChannel = {0, 1, 2, 3};
    // The four blacks differ on purpose, even between the two greens. With equal values,
    // subtracting the black of a neighbouring site would go unnoticed.
    layout->SiteBlack = {100, 101, 102, 103};
    layout->ReportChannelNames = {"R", "G1", "G2", "B"};
    layout->WhiteLevel = 16383;
    layout->BayerPattern = Bayer::Rggb;
    imaging::DecodedImage bitmap = RandomBitmap(7, 5, 1, 14, 21);
    bitmap.CameraRaw = layout;
    const std::array<ImageRegion, 4> regions{
        {{0, 0, 7, 5}, {1, 1, 4, 3}, {3, 0, 3, 5}, {6, 4, 1, 1}}};
    // Two different patterns against one layout: the channel must follow the pattern passed in,
    // while the black level stays tied to the sensor site.
    for (const std::int16_t pattern : {std::int16_t{1}, std::int16_t{4}}) {
        for (const ImageRegion& region : regions) {
            SCOPED_TRACE("pattern " + std::to_string(pattern) + ", " +
                         RegionDescription(region, 7, 5));
            ChannelTable expected;
            for (auto& channel : expected) {
                channel.assign(kLevels, 0);
            }
            for (std::int32_t y = region.Y; y < region.Y + region.Height; ++y) {
                for (std::int32_t x = region.X; x < region.X + region.Width; ++x) {
                    const std::uint32_t v = bitmap.Row16(y)[static_cast<std::size_t>(x)];
                    // Sites are numbered row by row within the 2x2 cell: x = 3, y = 0 is site 1
                    // with black 101, and x = 0, y = 1 is site 2 with black 102.
                    const std::uint32_t black =
                        layout->SiteBlack[static_cast<std::size_t>((y % 2) * 2 + (x % 2))];
                    const Channel channel = BayerChannel(x, y, static_cast<Bayer>(pattern)).value();
                    // Samples at or below black count at level 0; the comparison comes first
                    // because the unsigned subtraction would wrap around. The factor 4 spreads
                    // 14-bit values over the 16-bit axis: 16383 over black 100 gives 16283 * 4 =
                    // 65132, still inside the table.
                    ++expected[ChannelIndex(channel)][(v > black ? v - black : 0) * 4];
                }
            }
            const internal::SensorTables tables = internal::AccumulateSensor(
                bitmap, static_cast<Bayer>(pattern), false, 4, 1, region);
            EXPECT_EQ(tables.Histo, expected);
        }
    }
}

// One image kind with the region to analyse. Channels and Bits shape the random image, and Raw
// sets RawMode on both sides of the comparison.
struct CropCase {
    const char* Name;
    std::int32_t Channels;
    std::int16_t Bits;
    bool Raw;
    ImageRegion Region;  // even offsets in RAW mode, where the crop's own phase must agree
};

// GoogleTest finds this overload by argument lookup and prints the case by name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const CropCase& row, std::ostream* out) {
    *out << row.Name;
}

class RegionReportTest : public ::testing::TestWithParam<CropCase> {};

// The same pixels are analysed twice: as a region of the full image, and as an image of their own
// without a region. Text, tables, counts and plots must agree, which shows that nothing outside
// the region leaks into the results.
TEST_P(RegionReportTest, EqualsTheAnalysisOfTheRegionCroppedIntoItsOwnImage) {
    const CropCase& c = GetParam();
    const imaging::DecodedImage full = RandomBitmap(23, 17, c.Channels, c.Bits, 5, true);

    AnalysisState whole;
    RecordingHost wholeHost;
    // Cropping to the full extent makes a copy, so `full` is still there for the second crop.
    Adopt(whole, Crop(full, {0, 0, 23, 17}));
    whole.RawMode = c.Raw;
    whole.Region = c.Region;
    // Both sides need the same threshold, here other than the start value 0, or their black counts
    // could not be compared.
    whole.BlackThreshold = 3;

    AnalysisState cropped;
    RecordingHost croppedHost;
    Adopt(cropped, Crop(full, c.Region));
    cropped.RawMode = c.Raw;
    cropped.BlackThreshold = 3;

    ASSERT_EQ(ProcessLoadedImage(whole, wholeHost), Outcome::Done);
    ASSERT_EQ(ProcessLoadedImage(cropped, croppedHost), Outcome::Done);
    EXPECT_EQ(wholeHost.stats, croppedHost.stats);
    // Two equal reports could still both be wrong about the size, so the region's own figures are
    // checked too: Rgb16 must say 77 pixels and 11x7, not 23x17.
    EXPECT_NE(
        wholeHost.stats.find("Total pixels: " + std::to_string(c.Region.Width * c.Region.Height) +
                             " (" + std::to_string(c.Region.Width) + "x" +
                             std::to_string(c.Region.Height) + " image)"),
        std::string::npos)
        << wholeHost.stats;
    EXPECT_EQ(whole.Histo, cropped.Histo);
    EXPECT_EQ(whole.BlackCount, cropped.BlackCount);
    EXPECT_EQ(whole.BurntCount, cropped.BurntCount);
    EXPECT_EQ(whole.LogHisto, cropped.LogHisto);
    EXPECT_EQ(whole.HistoPlot, cropped.HistoPlot);
    EXPECT_EQ(whole.LogHistoPlot, cropped.LogHistoPlot);
    // The caption is where the region shows: it names the region within the 23x17 image.
    EXPECT_EQ(wholeHost.imageCaption, RegionDescription(c.Region, 23, 17));
}

// Rgb8 and Grey12 reach the bottom edge (1 + 16 and 2 + 15 are both 17), and Grey12 is a single
// column. Raw16 starts at column 2, row 4, both even, so the crop begins on the same mosaic site
// as the full image.
INSTANTIATE_TEST_SUITE_P(Images, RegionReportTest,
                         ::testing::Values(CropCase{"Rgb16", 3, 16, false, {3, 5, 11, 7}},
                                           CropCase{"Rgb8", 3, 8, false, {0, 1, 22, 16}},
                                           CropCase{"Grey12", 1, 12, false, {7, 2, 1, 15}},
                                           CropCase{"Raw16", 1, 16, true, {2, 4, 9, 9}}),
                         [](const ::testing::TestParamInfo<CropCase>& row) {
                             // This becomes the last part of the test's name, so the names must be
                             // unique and made of letters, digits or underscores.
                             return std::string(row.param.Name);
                         });

// The region spans columns 2 to 6 of a 6-pixel-wide image, one too many. The failure has to come
// before the tables of the earlier analysis are touched.
TEST(RegionAnalysis, ARegionOutsideTheImageFailsAndKeepsThePreviousAnalysis) {
    AnalysisState state;
    RecordingHost host;
    Adopt(state, RandomBitmap(6, 4, 3, 16, 3));
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    const ChannelTable before = state.Histo;
    state.Region = ImageRegion{2, 2, 5, 2};
    EXPECT_EQ(ProcessLoadedImage(state, host), Outcome::Failed);
    EXPECT_EQ(state.Histo, before);
    // The count covers both runs: the good one showed no message, and the refused one showed
    // exactly one.
    EXPECT_EQ(host.Count("message"), 1);
}

}  // namespace
}  // namespace levrano::analysis
