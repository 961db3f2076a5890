/*
 * Checks how camera raw sensor values become histograms, saturation points, burnt counts and
 * report text. The first tests call the internal steps directly with small mosaics or hand-made
 * count tables, so each expected number can be worked out on paper. The later ones write a DNG to
 * a scratch folder and send it through DecodeImageFile and then ProcessLoadedImage, which have to
 * run in that order, and read the results from the AnalysisState and the RecordingHost. The last
 * test compares real sample files with an independent count and is skipped when they are absent.
 */
#include "analysis/camera_raw_analysis.h"

#include <array>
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
    // Sites are numbered y * 2 + x inside the 2x2 cell. SiteChannel sends both greens to one
    // histogram, while SiteReportChannel keeps them apart as G1 and G2 in the figures.
    layout->SiteChannel = {Channel::Red, Channel::Green, Channel::Green, Channel::Blue};
    layout->SiteReportChannel = {0, 1, 2, 3};
    layout->SiteBlack = std::move(blacks);
    layout->ReportChannelNames = {"R", "G1", "G2", "B"};
    layout->WhiteLevel = 16383;
    layout->BayerPattern = Bayer::Rggb;
    return layout;
}

imaging::DecodedImage Mosaic(std::int32_t width, std::int32_t height,
                             const std::vector<std::uint16_t>& values,
                             imaging::CameraRawLayoutPtr layout) {
    // One channel of 14 bits, matching the white level of 16383 in BayerLayout.
    imaging::DecodedImage bitmap = MakeBitmap(width, height, 1, 14, values);
    bitmap.CameraRaw = std::move(layout);
    return bitmap;
}

TEST(SensorHistogramTest, SubtractsEachSitesBlackClampedAtZeroThenScales) {
    // Sites: (0,0) R black 100, (1,0) G1 101, (0,1) G2 102, (1,1) B 103.
    const imaging::DecodedImage bitmap =
        Mosaic(2, 2, {50, 1101, 102, 16383}, BayerLayout({100, 101, 102, 103}));
    // The same mosaic is accumulated twice, with the black kept (true) and subtracted (false). The
    // factor 4 stretches 14-bit values to 16-bit levels: 16383 * 4 = 65532.
    const internal::SensorTables kept = internal::AccumulateSensor(bitmap, Bayer::Rggb, true, 4, 1);
    const internal::SensorTables subtracted =
        internal::AccumulateSensor(bitmap, Bayer::Rggb, false, 4, 1);
    // The clamp matters because 50 - 100 is negative and would be no valid index into the table.
    EXPECT_EQ(subtracted.Histo[0][0], 1) << "50 under a black of 100 clamps to level 0";
    // Subtraction comes before scaling; the other way round this site would land on 1101 * 4 - 101
    // = 4303.
    EXPECT_EQ(subtracted.Histo[1][4000], 1) << "(1101 - 101) * 4";
    EXPECT_EQ(subtracted.Histo[1][0], 1) << "102 - 102";
    // The blue site loses its own black of 103, not the 100 of red: 16280 * 4 = 65120.
    EXPECT_EQ(subtracted.Histo[2][(16383 - 103) * 4], 1);
    EXPECT_EQ(kept.Histo[0][200], 1) << "50 * 4, as stored";
    EXPECT_EQ(kept.Histo[1][4404], 1);
    EXPECT_EQ(kept.Histo[1][408], 1);
    EXPECT_EQ(kept.Histo[2][65532], 1);
    EXPECT_TRUE(subtracted.Figures.BlackSubtracted);
    EXPECT_FALSE(kept.Figures.BlackSubtracted);
    // Histo has three channels but the figures have four, one for each report channel, so B is at
    // index 3 here and at index 2 in Histo.
    ASSERT_EQ(subtracted.Figures.Channels.size(), 4u);
    EXPECT_EQ(subtracted.Figures.Channels[3].Name, "B");
    EXPECT_EQ(subtracted.Figures.Channels[3].Black, 103);
}

TEST(SensorHistogramTest, PatternOptionOrTheFilesOwnColourMapChoosesTheChannel) {
    // Four different values, one per site, show by their level which channel each site went to. A
    // factor of 1 and zero blacks leave them unchanged.
    const std::vector<std::uint16_t> values = {10, 20, 30, 40};
    // A Bayer sensor follows the pattern chosen (BGGR: (0,0) is blue) ...
    const internal::SensorTables bggr = internal::AccumulateSensor(
        Mosaic(2, 2, values, BayerLayout({0, 0, 0, 0})), Bayer::Bggr, false, 1, 1);
    // The layout itself says RGGB, which would put 10 in red; finding it in blue proves that the
    // chosen pattern wins.
    EXPECT_EQ(bggr.Histo[2][10], 1);
    EXPECT_EQ(bggr.Histo[0][40], 1);
    // ... any other layout its own map, whatever the pattern option says.
    auto other = std::make_shared<imaging::CameraRawLayout>(*BayerLayout({0, 0, 0, 0}));
    // Without a Bayer pattern the chosen option has nothing to replace, so SiteChannel decides: 10
    // to green, 20 to blue, 30 to red, 40 to green.
    other->BayerPattern.reset();
    other->SiteChannel = {Channel::Green, Channel::Blue, Channel::Red, Channel::Green};
    // Both green sites point at report channel 1, so three figures come out instead of four.
    other->SiteReportChannel = {1, 2, 0, 1};
    other->ReportChannelNames = {"R", "G", "B"};
    const internal::SensorTables mapped =
        internal::AccumulateSensor(Mosaic(2, 2, values, other), Bayer::Bggr, false, 1, 1);
    EXPECT_EQ(mapped.Histo[1][10], 1);
    EXPECT_EQ(mapped.Histo[2][20], 1);
    EXPECT_EQ(mapped.Histo[0][30], 1);
    EXPECT_EQ(mapped.Histo[1][40], 1);
    ASSERT_EQ(mapped.Figures.Channels.size(), 3u);
    EXPECT_EQ(mapped.Figures.Channels[1].Pixels, 2) << "both green sites in G";
}

TEST(SensorHistogramTest, RefusesValuesBeyondTheDepth) {
    imaging::DecodedImage bitmap = Mosaic(2, 2, {1, 2, 3, 16383}, BayerLayout({0, 0, 0, 0}));
    // Twelve bits allow values up to 4095. The 16383 in the mosaic, times the factor 16, would be
    // level 262128, far beyond the 16-bit range, so it has to be refused and not counted.
    bitmap.ValueBits = 12;
    EXPECT_THROW(internal::AccumulateSensor(bitmap, Bayer::Rggb, false, 16, 1), LevranoError);
}

// One table for MeasureChannel and the figures expected from it. Saturation is the lowest value of
// the plateau, or the white level when Measured is false. Clipped counts the sites from Saturation
// upwards. HighestPopulated passes over a handful of stray sites.
struct ChannelCase {
    const char* Name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Runs;  ///< {value, count}
    std::uint32_t Saturation;
    bool Measured;
    std::int64_t Clipped;
    std::int32_t HighestPopulated;
};

TEST(MeasureChannelTest, FindsThePlateauOrFallsBackToTheWhiteLevel) {
    // A featureless body of 1000 neighbouring values with 40 sites each, to which a case adds its
    // spike. The body alone must not be taken for a plateau.
    auto smooth = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> extra) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
        for (std::uint32_t v = 1000; v < 2000; ++v) {
            runs.emplace_back(v, 40);
        }
        runs.insert(runs.end(), extra.begin(), extra.end());
        return runs;
    };
    // In the three-value case the point is the lowest value, 14998, so 900 + 1200 + 3000 = 5100
    // sites are clipped. The three hot pixels at 16383 still count as clipped, yet they neither
    // make a plateau nor raise the highest populated value above 1999. The spike at 5000 lies
    // below half the white level and is read as a flat subject.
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
            // Adding, not assigning, lets a spike share a value with the body.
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
        // Populated values on a measured plateau are clipped: no headroom there.
        const double highest = c.Measured && c.HighestPopulated >= static_cast<int>(c.Saturation)
                                   ? c.Saturation
                                   : c.HighestPopulated;
        // Black is taken off both values before the ratio. Without a plateau that is (16383 - 512)
        // / (1999 - 512) = 10.67, about 3.42 EV.
        EXPECT_DOUBLE_EQ(f.HeadroomEV, std::log2((c.Saturation - 512.0) / (highest - 512.0)));
    }
}

// The histogram shapes of real files: levels left by a linearisation table (every 11th or 5th
// value filled), plateaus of one value or spread over several, noise above them.
TEST(MeasureChannelTest, FindsThePlateauOfRealFilesShapes) {
    using RunList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // Filled values from `first` to `last` every `step`, `count` sites each.
    const auto body = [](std::uint32_t first, std::uint32_t last, std::uint32_t step,
                         std::uint32_t count) {
        RunList runs;
        // The last value may fall short of the end: from 2000 in steps of 11 the body up to 3829
        // stops at 3826.
        for (std::uint32_t v = first; v <= last; v += step) {
            runs.emplace_back(v, count);
        }
        return runs;
    };
    const auto join = [](std::initializer_list<RunList> parts) {
        RunList all;
        for (const RunList& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    RunList spread;  // 4005..4085, 5 apart, as the blue of a Nikon DNG
    for (std::uint32_t v = 4005, k = 0; v <= 4085; v += 5, ++k) {
        // Since 7 and 16 share no factor, the first 16 counts take each multiple from 0 to 15
        // once, in a mixed order. They range from 20000 to 275000, so the plateau has to be
        // recognised although its values are very uneven.
        spread.emplace_back(v, 20000 + 17000 * ((k * 7) % 16));
    }
    RunList noise;  // single sites and pairs scattered over the values above 3840
    for (std::uint32_t v = 3843; v <= 4095; v += 7) {
        // Odd values get two sites and even ones get one, 56 sites over 37 values, the last of
        // them at 4095.
        noise.emplace_back(v, 1 + v % 2);
    }
    struct Case {
        const char* Name;
        std::uint32_t White;
        RunList Runs;
        std::uint32_t Saturation;
        std::uint32_t PlateauTop;
        bool Measured;
    };
    // The white level is no upper limit: in the second case the plateau sits at 4095 with a white
    // level of 3840, and the 4500 sites at 4090 stay outside it. With noise above the plateau its
    // top remains 3840. Without a plateau both Saturation and PlateauTop equal the white level,
    // even when 200000 sites share the value 3000, because the image continues above it.
    const std::vector<Case> cases = {
        {"one value below the white level", 4095,
         join({body(2000, 3829, 11, 2500), {{3840, 1000000}}}), 3840, 3840, true},
        {"one value above the white level, a partial level under it", 3840,
         join({body(2000, 3829, 11, 1400),
               body(3840, 4085, 5, 1300),
               {{4090, 4500}},
               {{4095, 1600000}}}),
         4095, 4095, true},
        {"spread over several values", 3840, join({body(2000, 3994, 11, 2500), spread}), 4005, 4085,
         true},
        {"quantised top with dense levels", 4095,
         join({body(2100, 3829, 11, 20000), {{3840, 150000}}}), 3840, 3840, true},
        {"noise above the plateau", 4095,
         join({body(2000, 3829, 11, 2500), {{3840, 1000000}}, noise}), 3840, 3840, true},
        {"no clipping", 3840, body(100, 3829, 11, 2500), 3840, 3840, false},
        {"a flat subject with the image going on above it", 4095,
         join({body(2000, 3994, 11, 2500), {{3000, 200000}}}), 4095, 4095, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::uint32_t> counts(65536, 0);
        for (const auto& [value, count] : c.Runs) {
            counts[value] += count;
        }
        SensorChannelFigures f;
        f.WhiteLevel = c.White;
        internal::MeasureChannel(counts.data(), counts.size(), f);
        EXPECT_EQ(f.Saturation, c.Saturation);
        EXPECT_EQ(f.PlateauTop, c.PlateauTop);
        EXPECT_EQ(f.SaturationMeasured, c.Measured);
        std::int64_t atOrAbove = 0;  // every site from the saturation point up
        for (const auto& [value, count] : c.Runs) {
            // Noise above the plateau counts as clipped too: in that case 1000000 + 56 sites are
            // expected, although PlateauTop stays at 3840.
            atOrAbove += value >= c.Saturation ? count : 0;
        }
        EXPECT_EQ(f.Clipped, atOrAbove);
        if (c.Measured) {
            EXPECT_EQ(f.HeadroomEV, 0) << "clipped: no headroom, anywhere on the plateau";
        }
    }
}

TEST(MeasureChannelTest, HeadroomIsUndefinedWithoutDataAboveBlack) {
    // The table is used twice, first with no counts and then with all sites on the black level.
    std::vector<std::uint32_t> counts(65536, 0);
    SensorChannelFigures empty;
    empty.WhiteLevel = 4095;
    internal::MeasureChannel(counts.data(), counts.size(), empty);
    EXPECT_TRUE(std::isnan(empty.HeadroomEV));
    EXPECT_EQ(empty.Pixels, 0);
    // The highest value less the black is 100 - 100 = 0, so the headroom ratio has no usable
    // divisor. NaN is the agreed answer, not infinity.
    counts[100] = 50;  // all at the black level
    SensorChannelFigures dark;
    dark.Black = 100;
    dark.WhiteLevel = 4095;
    internal::MeasureChannel(counts.data(), counts.size(), dark);
    EXPECT_TRUE(std::isnan(dark.HeadroomEV));
}

TEST(BurntThresholdFromSaturationTest, ShowsTheLowestPointUpToTheTopLevel) {
    struct Row {
        std::int32_t Saturation;
        std::int32_t Threshold;
    };
    // Below 65024 too: the burnt sites are counted against the channels' own points.
    const std::vector<Row> rows = {{57952, 57952}, {65300, 65300}, {65535, 65532}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Saturation);
        CameraRawFigures figures;
        figures.SaturationLevel = row.Saturation;
        EXPECT_EQ(internal::BurntThresholdFromSaturation(figures, 65532), row.Threshold);
        // The call must also record the threshold and its source in the figures, since the report
        // text is built from them.
        EXPECT_EQ(figures.BurntThreshold, row.Threshold);
        EXPECT_EQ(figures.Source, CameraRawFigures::BurntSource::Saturation);
    }
}

TEST(CameraRawSectionTest, NamesEveryChannelAndTheBurntThreshold) {
    // The figures are filled in by hand, so this checks wording and number formats apart from any
    // measuring.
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
    red.PlateauTop = 15520;
    // Green and blue start as copies of red and change just what their lines should show
    // differently: green an unmeasured point and no headroom, blue a plateau that spans several
    // values.
    SensorChannelFigures green = red;
    green.Name = "G";
    green.SaturationMeasured = false;
    green.Clipped = 0;
    green.HeadroomEV = std::nan("");
    SensorChannelFigures blue = red;
    blue.Name = "B";
    blue.Saturation = 15400;
    blue.PlateauTop = 15480;
    figures.Channels = {red, green, blue};
    figures.SaturationLevel = 62080;
    figures.BurntThreshold = 62080;
    figures.Source = CameraRawFigures::BurntSource::Saturation;
    // One clipped site of three gives 33,33%, with the decimal mark passed in. An unmeasured point
    // is marked as the white level, a NaN headroom prints as N/A, and a range appears where
    // PlateauTop lies above Saturation, as for blue.
    const std::string channels =
        "Camera raw (NEF), black level kept:\r\n"
        "  R: black 600,5, white 15520, saturation 15520 (measured)\r\n"
        "     clipped 33,33%, headroom 0,5 EV\r\n"
        "  G: black 600,5, white 15520, saturation 15520 (white level)\r\n"
        "     clipped 0%, headroom N/A\r\n"
        "  B: black 600,5, white 15520, saturation 15400..15480 (measured)\r\n"
        "     clipped 33,33%, headroom 0,5 EV\r\n"
        "  (the lowest saturation point is at level 62080)\r\n";
    EXPECT_EQ(CameraRawSection(figures, ","),
              channels + "  Burnt count: each channel from its own saturation point");
    // With a kept threshold the channel lines stay the same and just the closing line changes, now
    // naming the one level used for every channel.
    figures.BurntThreshold = 61000;
    figures.Source = CameraRawFigures::BurntSource::Kept;
    EXPECT_EQ(CameraRawSection(figures, ","),
              channels + "  Burnt count: every channel from level 61000, as set");
}

// Writes a fresh DNG for each test, small enough for every count to be known. Of its 720 sites
// each of the four colour positions has 180, of which 20 are clipped and 160 are not.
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
                // Site 0 is red, 3 is blue, and 1 and 2 are the greens. The samples are stored row
                // by row, the order the nested loops produce.
                const int site = static_cast<int>((y & 1) * 2 + (x & 1));
                const std::uint16_t value = site == 0 ? 1256 : site == 3 ? 3256 : 2256;
                // The clipped corner has even sides, so each colour position gets the same share:
                // 10 * 8 / 4 = 20 sites.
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
    // Decoding alone already switches the threshold to follow the saturation; the figures come
    // with ProcessLoadedImage.
    ASSERT_EQ(DecodeImageFile(state, host, path_), Outcome::Done);
    EXPECT_TRUE(state.BurntFromSaturation);
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    ASSERT_TRUE(state.CameraRaw.has_value());
    const CameraRawFigures& figures = *state.CameraRaw;
    ASSERT_EQ(figures.Channels.size(), 4u);
    for (const SensorChannelFigures& f : figures.Channels) {
        SCOPED_TRACE(f.Name);
        EXPECT_EQ(f.Saturation, 4000u);
        EXPECT_TRUE(f.SaturationMeasured);
        // The greens are measured apart, so each of the four channels has 180 sites.
        EXPECT_EQ(f.Pixels, 180);
        EXPECT_EQ(f.Clipped, 20);
        EXPECT_EQ(f.Black, 256);
        EXPECT_EQ(f.HeadroomEV, 0) << "clipped: the top level is the saturation point";
    }
    // (4000 - 256) * 16 = 59904: the box shows it, below the 65024 of other files.
    EXPECT_EQ(figures.SaturationLevel, 59904);
    EXPECT_EQ(state.BurntThreshold, 59904);
    EXPECT_EQ(host.burntThresholdText, "59904");
    EXPECT_EQ(figures.Source, CameraRawFigures::BurntSource::Saturation);
    EXPECT_TRUE(state.BurntFromSaturation) << "every analysis until the user sets a threshold";
    // The burnt line counts exactly the clipped sites (green: both sites).
    EXPECT_EQ(state.BurntCount, (std::array<std::int32_t, 3>{20, 40, 20}));
    // The bodies land on 1000 * 16, 2000 * 16 and 3000 * 16. Green holds 320 sites because the
    // histogram joins G1 and G2.
    EXPECT_EQ(state.Histo[0][(1256 - 256) * 16], 160);
    EXPECT_EQ(state.Histo[1][(2256 - 256) * 16], 320);
    EXPECT_EQ(state.Histo[2][(3256 - 256) * 16], 160);
    EXPECT_NE(host.stats.find("Camera raw (DNG), black level subtracted:"), std::string::npos)
        << host.stats;
    // The clipped share is 20 / 180 = 11.11%. The second line is indented by six blanks here, one
    // more than for a one-letter name, to align under the text after the colon.
    EXPECT_NE(host.stats.find("  G2: black 256, white 4095, saturation 4000 (measured)\r\n"
                              "      clipped 11.11%, headroom 0 EV"),
              std::string::npos)
        << host.stats;

    // A threshold the user set (one for every channel) stays through the next analysis.
    state.BurntFromSaturation = false;
    state.BurntThreshold = 65100;
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(state.BurntThreshold, 65100);
    EXPECT_EQ(state.CameraRaw->Source, CameraRawFigures::BurntSource::Kept);
}

TEST_F(CameraRawLoadTest, RgbModeAnalysesLibRawsRenderingAndComesBack) {
    AnalysisState state;
    // The same file is first analysed as a developed RGB picture and then as sensor data.
    state.RawMode = false;
    state.Gamma = 1.0F;
    RecordingHost host;
    ASSERT_EQ(DecodeImageFile(state, host, path_), Outcome::Done);
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(state.Bitmap.Channels, 3) << "the 16-bit linear rendering";
    EXPECT_EQ(state.BitDepth, 16);
    EXPECT_FALSE(state.CameraRaw.has_value()) << "sensor figures belong to RAW mode";
    EXPECT_EQ(host.stats.find("Camera raw"), std::string::npos);
    // No second decode follows: ProcessLoadedImage alone has to bring back the sensor values when
    // the mode changes.
    state.RawMode = true;
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(state.Bitmap.Channels, 1) << "back to the sensor values";
    EXPECT_EQ(state.BitDepth, 12);
    // The figures were dropped in RGB mode, so their return shows that they were measured again.
    ASSERT_TRUE(state.CameraRaw.has_value());
    EXPECT_EQ(state.CameraRaw->Source, CameraRawFigures::BurntSource::Saturation)
        << "the threshold follows the sensor's saturation again";
    EXPECT_EQ(state.BurntThreshold, 59904);
}

TEST_F(CameraRawLoadTest, AFailedLoadKeepsTheCameraRawAnalysis) {
    AnalysisState state;
    state.RawMode = true;
    RecordingHost host;
    ASSERT_EQ(DecodeImageFile(state, host, path_), Outcome::Done);
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    const fs::path broken = folder_ / "broken.raf";
    // The file begins with a raw signature but ends after 36 bytes, so there is no image to
    // decode.
    const std::string bytes = std::string("FUJIFILMCCD-RAW 0201") + std::string(16, 'x');
    testing::WriteFile(broken.string(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_EQ(DecodeImageFile(state, host, broken.string()), Outcome::Failed);
    ASSERT_NE(state.Bitmap.CameraRaw, nullptr);
    // The path still names the first file: a failed load must not replace any part of the image,
    // the depth or the figures already held.
    EXPECT_EQ(state.Bitmap.CameraRaw->SourcePath, path_);
    EXPECT_EQ(state.BitDepth, 12);
    EXPECT_TRUE(state.CameraRaw.has_value());
}

// Every channel clips at its own point: red at 4000, green at 3000, blue at 4095; blue's 3256
// lies above green's point but is not clipped.
TEST(SensorBurntTest, EachSiteCountsAgainstItsOwnChannelWhateverTheBlackChoice) {
    const fs::path folder = testing::ScratchFolder("sensor_burnt");
    // The box covers the same 10x8 corner as the fixture above, so again 20 of the 180 sites of
    // each position are clipped, but now at a different value per channel.
    const testing::DngFixture dng = testing::SensorDng(30, 24, 256.0F, 4095);
    const std::vector<std::uint16_t> samples = testing::BoxedSiteSamples(
        dng, {1256, 2256, 2256, 3256}, {{0, 0, 10, 8, {4000, 3000, 3000, 4095}}});
    const std::string path = (folder / "own_points.dng").string();
    testing::WriteDngFixture(path, dng, samples);
    // The state and host are new in each pass, so no threshold is carried over from one black
    // choice to the other.
    for (const bool keepBlack : {false, true}) {
        SCOPED_TRACE(keepBlack ? "black kept" : "black subtracted");
        AnalysisState state;
        RecordingHost host;
        // A fatal failure inside the helper ends just the helper; this macro makes it end the test
        // as well, before the missing figures are read.
        ASSERT_NO_FATAL_FAILURE(testing::LoadRawFile(state, host, path, keepBlack));
        ASSERT_TRUE(state.CameraRaw.has_value());
        const std::vector<SensorChannelFigures>& channels = state.CameraRaw->Channels;
        ASSERT_EQ(channels.size(), 4u);
        EXPECT_EQ(channels[0].Saturation, 4000u);
        EXPECT_EQ(channels[1].Saturation, 3000u);
        EXPECT_EQ(channels[2].Saturation, 3000u);
        EXPECT_EQ(channels[3].Saturation, 4095u);
        // One shared threshold would fail here. With black subtracted, green's point is level
        // 43904, and blue's unclipped 3256 lies at 48000, so all 180 blue sites would count
        // instead of 20.
        EXPECT_EQ(state.BurntCount, (std::array<std::int32_t, 3>{20, 40, 20}));
        for (const SensorChannelFigures& f : channels) {
            EXPECT_EQ(f.Clipped, 20) << f.Name;
        }
        // The box shows the lowest point: green's.
        EXPECT_EQ(state.BurntThreshold, (3000 - (keepBlack ? 0 : 256)) * 16);
        // The clipped sites stay out of the EV histogram, the others are all in it.
        for (std::size_t ch = 0; ch < 3; ++ch) {
            std::int64_t logged = 0;
            for (const std::int32_t count : state.LogHisto[ch]) {
                logged += count;
            }
            // Of 180 sites 160 remain after the 20 clipped ones, and twice that for green, so
            // clipped sites are neither logged nor are others lost.
            EXPECT_EQ(logged, ch == 1 ? 320 : 160) << "channel " << ch;
        }
        EXPECT_NE(host.stats.find("Burnt levels: {20;40;20}"), std::string::npos) << host.stats;
        EXPECT_NE(host.stats.find("  Burnt count: each channel from its own saturation point"),
                  std::string::npos)
            << host.stats;
    }
}

// The shared Nikon samples: sample2 unclipped, sample3 clipped (green at exactly 3840, red at
// 4095, blue spread over 4005..4085). The figures are checked against a plain count of the
// decoded sites.
TEST(CameraRawSamplesTest, ClippingMatchesAPlainCountOfTheSites) {
    const fs::path samples = testing::SamplesFolder();
    // Looks for sample3 alone; if sample2 is missing, the decode below fails instead of skipping.
    if (samples.empty() || !fs::exists(samples / "raw" / "sample3.dng")) {
        GTEST_SKIP() << "the raw samples are not there";
    }
    struct Expected {
        const char* File;
        bool Clipped;
    };
    for (const Expected& sample : {Expected{"sample2.dng", false}, Expected{"sample3.dng", true}}) {
        SCOPED_TRACE(sample.File);
        AnalysisState state;
        state.RawMode = true;
        RecordingHost host;
        ASSERT_EQ(DecodeImageFile(state, host, (samples / "raw" / sample.File).string()),
                  Outcome::Done);
        ASSERT_NE(state.Bitmap.CameraRaw, nullptr);
        const imaging::CameraRawLayout& layout = *state.Bitmap.CameraRaw;
        // A Bayer sensor follows the pattern chosen on the host. It has to match the file's own,
        // or the figures would be assigned differently from the plain count, which uses the
        // layout.
        host.bayerPattern = layout.BayerPattern.value();
        ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
        ASSERT_TRUE(state.CameraRaw.has_value());
        const std::vector<SensorChannelFigures>& channels = state.CameraRaw->Channels;
        ASSERT_EQ(channels.size(), 4u);

        // Per report channel: its sites' values, counted plainly.
        std::vector<std::vector<std::int64_t>> values(4, std::vector<std::int64_t>(65536, 0));
        // This count uses the decoded values and the layout but none of the measured figures, so
        // it can serve as an independent check.
        for (std::int32_t y = 0; y < state.Bitmap.Height; ++y) {
            const auto row = state.Bitmap.Row16(y);
            for (std::int32_t x = 0; x < state.Bitmap.Width; ++x) {
                const auto report =
                    static_cast<std::size_t>(layout.SiteReportChannel[layout.SiteIndex(x, y)]);
                ++values[report][row[static_cast<std::size_t>(x)]];
            }
        }
        std::array<std::int64_t, 3> burnt{};
        for (std::size_t k = 0; k < 4; ++k) {
            const SensorChannelFigures& f = channels[k];
            SCOPED_TRACE(f.Name);
            std::int64_t sites = 0;
            std::int64_t atOrAbove = 0;
            for (std::size_t v = 0; v < 65536; ++v) {
                sites += values[k][v];
                atOrAbove += v >= f.Saturation ? values[k][v] : 0;
            }
            EXPECT_EQ(f.Pixels, sites);
            EXPECT_EQ(f.Clipped, atOrAbove);
            // Both greens go to index 1, as in BurntCount, which has one entry per colour.
            burnt[f.Name == "R" ? 0 : f.Name == "B" ? 2 : 1] += atOrAbove;
            EXPECT_EQ(f.SaturationMeasured, sample.Clipped);
            if (!sample.Clipped) {
                EXPECT_EQ(f.Saturation, f.WhiteLevel);
                // Multiplying keeps this in integers: fewer than one site in 10000 may reach the
                // white level.
                EXPECT_LT(atOrAbove * 10000, sites) << "a few hot sites at most";
                // The remaining checks describe a plateau, which an unclipped file does not have.
                continue;
            }
            const bool green = f.Name == "G1" || f.Name == "G2";
            EXPECT_EQ(f.Saturation, green ? 3840u : f.Name == "R" ? 4095u : 4005u);
            EXPECT_EQ(f.PlateauTop, green ? 3840u : f.Name == "R" ? 4095u : 4085u);
            // Above the plateau nothing is filled; just under it, the counts fall steeply.
            std::int64_t above = 0;
            for (std::size_t v = f.PlateauTop + 1; v < 65536; ++v) {
                above += values[k][v];
            }
            EXPECT_EQ(above, 0);
            EXPECT_GT(atOrAbove * 2, sites) << "more than half of the sites are clipped";
        }
        for (std::size_t ch = 0; ch < 3; ++ch) {
            // The burnt count adds up the clipped sites of the report channels, so green is the
            // sum of G1 and G2.
            EXPECT_EQ(state.BurntCount[ch], burnt[ch]) << "channel " << ch;
        }
    }
}

}  // namespace
}  // namespace levrano::analysis
