#include "analysis/camera_raw_analysis.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/histogram.h"
#include "analysis/image_loading.h"
#include "tests/analysis/fixtures.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/samples.h"
#include "util/error.h"

namespace levrano::analysis {
namespace {

namespace fs = std::filesystem;
using testing::MakeBitmap;
using testing::RecordingHost;

// A 2x2 RGGB layout with its own black level on each site.
imaging::CameraRawLayoutPtr BayerLayout(std::vector<std::uint16_t> blacks) {
    auto layout = std::make_shared<imaging::CameraRawLayout>();
    layout->FormatName = "DNG";
    layout->SiteChannel = {1, 2, 2, 3};
    layout->SiteReportChannel = {0, 1, 2, 3};
    layout->SiteBlack = std::move(blacks);
    layout->ReportChannelNames = {"R", "G1", "G2", "B"};
    layout->WhiteLevel = 16383;
    layout->BayerPattern = 1;
    return layout;
}

imaging::DecodedImage Mosaic(std::int32_t width, std::int32_t height,
                             const std::vector<std::uint16_t>& values,
                             imaging::CameraRawLayoutPtr layout) {
    imaging::DecodedImage bitmap = MakeBitmap(width, height, 1, 14, values);
    bitmap.CameraRaw = std::move(layout);
    return bitmap;
}

TEST(SensorHistogramTest, SubtractsEachSitesBlackClampedAtZeroThenScales) {
    // Sites: (0,0) R black 100, (1,0) G1 101, (0,1) G2 102, (1,1) B 103.
    const imaging::DecodedImage bitmap =
        Mosaic(2, 2, {50, 1101, 102, 16383}, BayerLayout({100, 101, 102, 103}));
    const internal::SensorTables kept = internal::AccumulateSensor(bitmap, 1, true, 4, 1);
    const internal::SensorTables subtracted = internal::AccumulateSensor(bitmap, 1, false, 4, 1);
    EXPECT_EQ(subtracted.Histo[0][0], 1) << "50 under a black of 100 clamps to level 0";
    EXPECT_EQ(subtracted.Histo[1][4000], 1) << "(1101 - 101) * 4";
    EXPECT_EQ(subtracted.Histo[1][0], 1) << "102 - 102";
    EXPECT_EQ(subtracted.Histo[2][(16383 - 103) * 4], 1);
    EXPECT_EQ(kept.Histo[0][200], 1) << "50 * 4, as stored";
    EXPECT_EQ(kept.Histo[1][4404], 1);
    EXPECT_EQ(kept.Histo[1][408], 1);
    EXPECT_EQ(kept.Histo[2][65532], 1);
    EXPECT_TRUE(subtracted.Figures.BlackSubtracted);
    EXPECT_FALSE(kept.Figures.BlackSubtracted);
    ASSERT_EQ(subtracted.Figures.Channels.size(), 4u);
    EXPECT_EQ(subtracted.Figures.Channels[3].Name, "B");
    EXPECT_EQ(subtracted.Figures.Channels[3].Black, 103);
}

TEST(SensorHistogramTest, PatternOptionOrTheFilesOwnColourMapChoosesTheChannel) {
    const std::vector<std::uint16_t> values = {10, 20, 30, 40};
    // A Bayer sensor follows the pattern chosen (BGGR: (0,0) is blue) ...
    const internal::SensorTables bggr =
        internal::AccumulateSensor(Mosaic(2, 2, values, BayerLayout({0, 0, 0, 0})), 2, false, 1, 1);
    EXPECT_EQ(bggr.Histo[2][10], 1);
    EXPECT_EQ(bggr.Histo[0][40], 1);
    // ... any other layout its own map, whatever the pattern option says.
    auto other = std::make_shared<imaging::CameraRawLayout>(*BayerLayout({0, 0, 0, 0}));
    other->BayerPattern = 0;
    other->SiteChannel = {2, 3, 1, 2};
    other->SiteReportChannel = {1, 2, 0, 1};
    other->ReportChannelNames = {"R", "G", "B"};
    const internal::SensorTables mapped =
        internal::AccumulateSensor(Mosaic(2, 2, values, other), 2, false, 1, 1);
    EXPECT_EQ(mapped.Histo[1][10], 1);
    EXPECT_EQ(mapped.Histo[2][20], 1);
    EXPECT_EQ(mapped.Histo[0][30], 1);
    EXPECT_EQ(mapped.Histo[1][40], 1);
    ASSERT_EQ(mapped.Figures.Channels.size(), 3u);
    EXPECT_EQ(mapped.Figures.Channels[1].Pixels, 2) << "both green sites in G";
}

TEST(SensorHistogramTest, RefusesValuesBeyondTheDepth) {
    imaging::DecodedImage bitmap = Mosaic(2, 2, {1, 2, 3, 16383}, BayerLayout({0, 0, 0, 0}));
    bitmap.ValueBits = 12;
    EXPECT_THROW(internal::AccumulateSensor(bitmap, 1, false, 16, 1), LevranoError);
}

struct ChannelCase {
    const char* Name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Runs;  ///< {value, count}
    std::uint32_t Saturation;
    bool Measured;
    std::int64_t Clipped;
    std::int32_t HighestPopulated;
};

TEST(MeasureChannelTest, FindsThePlateauOrFallsBackToTheWhiteLevel) {
    auto smooth = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> extra) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
        for (std::uint32_t v = 1000; v < 2000; ++v) {
            runs.emplace_back(v, 40);
        }
        runs.insert(runs.end(), extra.begin(), extra.end());
        return runs;
    };
    const std::vector<ChannelCase> cases = {
        {"spike", smooth({{15000, 5000}}), 15000, true, 5000, 15000},
        {"plateau over three values", smooth({{14998, 900}, {14999, 1200}, {15000, 3000}}), 14998,
         true, 5100, 15000},
        {"no plateau", smooth({}), 16383, false, 0, 1999},
        {"three hot pixels", smooth({{16383, 3}}), 16383, false, 3, 1999},
        {"flat subject in the lower half", smooth({{5000, 5000}}), 16383, false, 0, 5000},
    };
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::uint32_t> counts(65536, 0);
        for (const auto& [value, count] : c.Runs) {
            counts[value] += count;
        }
        SensorChannelFigures f;
        f.Black = 512;
        f.WhiteLevel = 16383;
        internal::MeasureChannel(counts.data(), counts.size(), f);
        EXPECT_EQ(f.Saturation, c.Saturation);
        EXPECT_EQ(f.SaturationMeasured, c.Measured);
        EXPECT_EQ(f.Clipped, c.Clipped);
        EXPECT_EQ(f.HighestPopulated, c.HighestPopulated);
        EXPECT_DOUBLE_EQ(f.HeadroomEV,
                         std::log2((c.Saturation - 512.0) / (c.HighestPopulated - 512.0)));
    }
}

TEST(MeasureChannelTest, HeadroomIsUndefinedWithoutDataAboveBlack) {
    std::vector<std::uint32_t> counts(65536, 0);
    SensorChannelFigures empty;
    empty.WhiteLevel = 4095;
    internal::MeasureChannel(counts.data(), counts.size(), empty);
    EXPECT_TRUE(std::isnan(empty.HeadroomEV));
    EXPECT_EQ(empty.Pixels, 0);
    counts[100] = 50;  // all at the black level
    SensorChannelFigures dark;
    dark.Black = 100;
    dark.WhiteLevel = 4095;
    internal::MeasureChannel(counts.data(), counts.size(), dark);
    EXPECT_TRUE(std::isnan(dark.HeadroomEV));
}

TEST(BurntThresholdFromSaturationTest, StaysWithinTheThresholdRules) {
    struct Row {
        std::int32_t Saturation;
        std::int32_t Threshold;
        CameraRawFigures::BurntSource Source;
    };
    const std::vector<Row> rows = {{57952, 65024, CameraRawFigures::BurntSource::LowestAllowed},
                                   {65300, 65300, CameraRawFigures::BurntSource::Saturation},
                                   {65535, 65532, CameraRawFigures::BurntSource::TopLevel}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Saturation);
        CameraRawFigures figures;
        figures.SaturationLevel = row.Saturation;
        EXPECT_EQ(internal::BurntThresholdFromSaturation(figures, 65532), row.Threshold);
        EXPECT_EQ(figures.BurntThreshold, row.Threshold);
        EXPECT_EQ(figures.Source, row.Source);
    }
}

TEST(CameraRawSectionTest, NamesEveryChannelAndTheBurntThreshold) {
    CameraRawFigures figures;
    figures.FormatName = "NEF";
    figures.BlackSubtracted = false;
    SensorChannelFigures red;
    red.Name = "R";
    red.Black = 600.5;
    red.WhiteLevel = 15520;
    red.Saturation = 15520;
    red.SaturationMeasured = true;
    red.Pixels = 3;
    red.Clipped = 1;
    red.HeadroomEV = 0.5;
    SensorChannelFigures green = red;
    green.Name = "G";
    green.SaturationMeasured = false;
    green.Clipped = 0;
    green.HeadroomEV = std::nan("");
    figures.Channels = {red, green};
    figures.SaturationLevel = 62080;
    figures.BurntThreshold = 65024;
    figures.Source = CameraRawFigures::BurntSource::LowestAllowed;
    EXPECT_EQ(CameraRawSection(figures, ","),
              "Camera raw (NEF), black level kept:\r\n"
              "  R: black 600,5, white 15520, saturation 15520 (measured)\r\n"
              "     clipped 33,33%, headroom 0,5 EV\r\n"
              "  G: black 600,5, white 15520, saturation 15520 (white level)\r\n"
              "     clipped 0%, headroom N/A\r\n"
              "  Burnt count from level 65024, the lowest threshold allowed\r\n"
              "  (the saturation point is at level 62080)");
}

class CameraRawLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = testing::ScratchFolder("camera_raw_load");
        // 30x24 RGGB sites, black 256, white 4095 (12-bit); the top-left 10x8 corner is clipped
        // at 4000, the rest holds 1256 on red, 2256 on green, 3256 on blue.
        dng_.Width = 30;
        dng_.Height = 24;
        dng_.BlackLevel = {256.0F};
        dng_.WhiteLevel = 4095;
        for (std::uint32_t y = 0; y < dng_.Height; ++y) {
            for (std::uint32_t x = 0; x < dng_.Width; ++x) {
                const int site = static_cast<int>((y & 1) * 2 + (x & 1));
                const std::uint16_t value = site == 0 ? 1256 : site == 3 ? 3256 : 2256;
                samples_.push_back(x < 10 && y < 8 ? 4000 : value);
            }
        }
        path_ = (folder_ / "clipped.dng").string();
        testing::WriteDngFixture(path_, dng_, samples_);
    }

    fs::path folder_;
    testing::DngFixture dng_;
    std::vector<std::uint16_t> samples_;
    std::string path_;
};

TEST_F(CameraRawLoadTest, AnalysisSetsTheBurntThresholdFromTheSaturationOnce) {
    AnalysisState state;
    state.RawMode = true;
    RecordingHost host;
    ASSERT_EQ(DecodeImageFile(state, host, path_), 0);
    EXPECT_TRUE(state.BurntFromSaturation);
    ASSERT_EQ(ProcessLoadedImage(state, host), 0);
    ASSERT_TRUE(state.CameraRaw.has_value());
    const CameraRawFigures& figures = *state.CameraRaw;
    ASSERT_EQ(figures.Channels.size(), 4u);
    for (const SensorChannelFigures& f : figures.Channels) {
        SCOPED_TRACE(f.Name);
        EXPECT_EQ(f.Saturation, 4000u);
        EXPECT_TRUE(f.SaturationMeasured);
        EXPECT_EQ(f.Pixels, 180);
        EXPECT_EQ(f.Clipped, 20);
        EXPECT_EQ(f.Black, 256);
        EXPECT_EQ(f.HeadroomEV, 0) << "clipped: the top level is the saturation point";
    }
    // (4000 - 256) * 16 = 59904: below the lowest threshold allowed.
    EXPECT_EQ(figures.SaturationLevel, 59904);
    EXPECT_EQ(state.BurntThreshold, 65024);
    EXPECT_EQ(host.burntThresholdText, "65024");
    EXPECT_FALSE(state.BurntFromSaturation) << "only the first analysis after a load";
    EXPECT_EQ(state.Histo[0][(1256 - 256) * 16], 160);
    EXPECT_EQ(state.Histo[1][(2256 - 256) * 16], 320);
    EXPECT_EQ(state.Histo[2][(3256 - 256) * 16], 160);
    EXPECT_NE(host.stats.find("Camera raw (DNG), black level subtracted:"), std::string::npos)
        << host.stats;
    EXPECT_NE(host.stats.find("  G2: black 256, white 4095, saturation 4000 (measured)\r\n"
                              "      clipped 11.11%, headroom 0 EV"),
              std::string::npos)
        << host.stats;

    // A threshold the user moved stays through the next analysis.
    state.BurntThreshold = 65100;
    ASSERT_EQ(ProcessLoadedImage(state, host), 0);
    EXPECT_EQ(state.BurntThreshold, 65100);
    EXPECT_EQ(state.CameraRaw->Source, CameraRawFigures::BurntSource::Kept);
}

TEST_F(CameraRawLoadTest, RgbModeAnalysesLibRawsRenderingAndComesBack) {
    AnalysisState state;
    state.RawMode = false;
    state.Gamma = 1.0F;
    RecordingHost host;
    ASSERT_EQ(DecodeImageFile(state, host, path_), 0);
    ASSERT_EQ(ProcessLoadedImage(state, host), 0);
    EXPECT_EQ(state.Bitmap.Channels, 3) << "the 16-bit linear rendering";
    EXPECT_EQ(state.BitDepth, 16);
    EXPECT_FALSE(state.CameraRaw.has_value()) << "sensor figures belong to RAW mode";
    EXPECT_EQ(host.stats.find("Camera raw"), std::string::npos);
    state.RawMode = true;
    ASSERT_EQ(ProcessLoadedImage(state, host), 0);
    EXPECT_EQ(state.Bitmap.Channels, 1) << "back to the sensor values";
    EXPECT_EQ(state.BitDepth, 12);
    ASSERT_TRUE(state.CameraRaw.has_value());
    EXPECT_EQ(state.CameraRaw->Source, CameraRawFigures::BurntSource::LowestAllowed)
        << "the threshold follows the sensor's saturation again";
    EXPECT_EQ(state.BurntThreshold, 65024);
}

TEST_F(CameraRawLoadTest, AFailedLoadKeepsTheCameraRawAnalysis) {
    AnalysisState state;
    state.RawMode = true;
    RecordingHost host;
    ASSERT_EQ(DecodeImageFile(state, host, path_), 0);
    ASSERT_EQ(ProcessLoadedImage(state, host), 0);
    const fs::path broken = folder_ / "broken.raf";
    const std::string bytes = std::string("FUJIFILMCCD-RAW 0201") + std::string(16, 'x');
    testing::WriteFile(broken.string(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(DecodeImageFile(state, host, broken.string()), -1);
    ASSERT_NE(state.Bitmap.CameraRaw, nullptr);
    EXPECT_EQ(state.Bitmap.CameraRaw->SourcePath, path_);
    EXPECT_EQ(state.BitDepth, 12);
    EXPECT_TRUE(state.CameraRaw.has_value());
}

}  // namespace
}  // namespace levrano::analysis
