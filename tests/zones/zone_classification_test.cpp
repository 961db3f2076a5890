/*
 * Verifies how brightness levels are sorted into zones 1 to 18 and how those zones are shown.
 * ZoneOfLevel is the reference: from a level, the gamma and the two thresholds it gives a zone,
 * and both the component table and the luminance classifier must agree with it. The luminance
 * helpers reduce an RGB triple to a level, as a double or as an integer number of thousandths. The
 * remaining tests fix the palette colours and the geometry of the key bar. Levels are on a 16-bit
 * scale whatever the depth of the input, which is why the state carries a level scale.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis_state.h"
#include "imaging/pixel_font.h"
#include "imaging/raster_component.h"
#include "util/error.h"
#include "zones/key_bar.h"
#include "zones/zone_classifier.h"
#include "zones/zone_maps.h"
#include "zones/zone_palette.h"

namespace levrano::zones {
namespace {

// The defaults put the thresholds at the two ends of the 16-bit scale. A level scale of 1 takes
// component values as levels; 256 would spread 8-bit values over the scale.
analysis::AnalysisState StateWith(float gamma, std::int32_t black = 0, std::int32_t burnt = 65535,
                                  std::int16_t levelScale = 1) {
    analysis::AnalysisState state;
    state.Gamma = gamma;
    state.BlackThreshold = black;
    state.BurntThreshold = burnt;
    state.LevelScale = levelScale;
    return state;
}

// The level is a double because a weighted luminance can fall between two integers.
struct LevelRow {
    double Level;
    std::int16_t Zone;
};

TEST(ZoneOfLevel, GammaOneGivesOneZonePerStop) {
    const auto state = StateWith(1.0F);
    // Between the thresholds the rows follow 18 plus the floor of log2(level / 65535). Level 255
    // is 1/257 of the scale, about -8.005 stops, floor -9, zone 9; level 256 lies just above -8
    // stops and gets zone 10.
    const std::vector<LevelRow> rows{{0, 1},      {1, 2},      {2, 3},      {255, 9},
                                     {256, 10},   {32767, 16}, {32768, 17}, {65534, 17},
                                     {65535, 18}, {3, 3},      {4, 4}};
    for (const auto& row : rows) {
        SCOPED_TRACE("level " + std::to_string(row.Level));
        EXPECT_EQ(ZoneOfLevel(state, row.Level), row.Zone);
    }
}

TEST(ZoneOfLevel, GammaTwoPointTwoCompressesTheShadows) {
    const auto state = StateWith(2.2F);
    // Gamma multiplies the distance from the top. Level 4096 is about 4 stops down, times 2.2 is
    // 8.8, so the floor is -9 and the zone 9. Level 256 lands 17.6 stops down, below the lowest
    // zone, and is held at 2 because zone 1 belongs to the black threshold.
    const std::vector<LevelRow> rows{{0, 1},      {1, 2},      {2, 2},      {255, 2},
                                     {256, 2},    {1000, 4},   {4096, 9},   {32768, 15},
                                     {40000, 16}, {50000, 17}, {65535, 18}, {65534, 17}};
    for (const auto& row : rows) {
        SCOPED_TRACE("level " + std::to_string(row.Level));
        EXPECT_EQ(ZoneOfLevel(state, row.Level), row.Zone);
    }
}

TEST(ZoneOfLevel, ExactPowerOfTwoFallsIntoTheZoneBelow) {
    // 32767.5 / 65535 is exactly 1/2; the divisor just under ln 2 puts it one zone down.
    const auto state = StateWith(1.0F);
    EXPECT_EQ(ZoneOfLevel(state, 32767.5), 16);
    // The shift of the boundary is wider than one step between doubles, so the next level up is
    // still in zone 16.
    EXPECT_EQ(ZoneOfLevel(state, std::nextafter(32767.5, 65535.0)), 16);
    EXPECT_EQ(ZoneOfLevel(state, 32768.0), 17);
}

TEST(ZoneOfLevel, ThresholdsHaveZonesOfTheirOwnAndBlackComesFirst) {
    const auto state = StateWith(2.2F, 512, 65024);
    // Both thresholds include their own level: 512 is already black and 65024 already burnt, while
    // half a level inside them the logarithm decides.
    EXPECT_EQ(ZoneOfLevel(state, 512), 1);
    EXPECT_EQ(ZoneOfLevel(state, 511.5), 1);
    EXPECT_EQ(ZoneOfLevel(state, 512.5), 2);
    EXPECT_EQ(ZoneOfLevel(state, 65024), 18);
    EXPECT_EQ(ZoneOfLevel(state, 65023.5), 17);
    const auto same = StateWith(1.0F, 300, 300);
    // Level 300 meets both thresholds here, and the answer 1 shows that black is tested first.
    EXPECT_EQ(ZoneOfLevel(same, 300), 1);
    EXPECT_EQ(ZoneOfLevel(same, 300.5), 18);
}

TEST(ZoneOfLevel, LuminanceOfBlackAndOfOneRedLevel) {
    const auto state = StateWith(2.2F);
    const auto luminance = [](double r, double g, double b) {
        return 0.587 * g + 0.299 * r + 0.114 * b;
    };
    EXPECT_EQ(ZoneOfLevel(state, luminance(0, 0, 0)), 1);
    // One red level is a luminance of 0.299: above the black threshold, so not zone 1, yet deeper
    // than the darkest stop, so held at zone 2.
    EXPECT_EQ(ZoneOfLevel(state, luminance(1, 0, 0)), 2);
    EXPECT_EQ(ZoneOfLevel(StateWith(1.0F), luminance(1, 0, 0)), 2);
}

TEST(LuminanceLevel, WhiteIsBurntAtEveryDepth) {
    // 16-bit white under the default thresholds, and 8-bit white (255 * 256) at its top level.
    EXPECT_EQ(LuminanceLevel(65535, 65535, 65535), 65535.0);
    EXPECT_EQ(ZoneOfLevel(StateWith(2.2F), LuminanceLevel(65535, 65535, 65535)), 18);
    EXPECT_EQ(ZoneOfLevel(StateWith(2.2F, 0, 65280), LuminanceLevel(65280, 65280, 65280)), 18);
    // The plain double sum falls a hair short of white: the fault this guards against.
    EXPECT_LT(0.587 * 65535.0 + 0.299 * 65535.0 + 0.114 * 65535.0, 65535.0);
}

// The exact luminance must move no pixel into another zone but those whose plain double sum
// missed an integer threshold it really meets. Checked for every grey of the 16-bit scale and a
// dense grid plus random RGB triples, under several gammas and thresholds.
TEST(LuminanceLevel, ChangesNoZoneButOnAThresholdItMeets) {
    struct Row {
        float Gamma;
        std::int32_t Black;
        std::int32_t Burnt;
    };
    const std::vector<Row> rows{{1.0F, 0, 65535},
                                {1.8F, 0, 65535},
                                {2.2F, 0, 65535},
                                {2.2F, 512, 65024},
                                {1.0F, 100, 65100}};
    for (const Row& row : rows) {
        SCOPED_TRACE("gamma " + std::to_string(row.Gamma) + ", thresholds " +
                     std::to_string(row.Black) + " and " + std::to_string(row.Burnt));
        const auto state = StateWith(row.Gamma, row.Black, row.Burnt);
        const LuminanceClassifier classifier(state);
        int greysOff = 0;
        // The weights add up to exactly 1000 thousandths, so a grey must come back as its own
        // value without rounding error.
        for (std::int64_t v = 0; v <= 65535; ++v) {
            greysOff += LuminanceLevel(v, v, v) == static_cast<double>(v) ? 0 : 1;
        }
        EXPECT_EQ(greysOff, 0);
        int moved = 0;
        int onThreshold = 0;
        // Classifies one colour by the plain sum, by the exact level and by the integer
        // thousandths. The last two must agree; the first two may differ only where the luminance
        // equals a threshold.
        const auto check = [&](std::int64_t r, std::int64_t g, std::int64_t b) {
            const double plain = 0.587 * static_cast<double>(g) + 0.299 * static_cast<double>(r) +
                                 0.114 * static_cast<double>(b);
            const double exact = LuminanceLevel(r, g, b);
            const std::int16_t before = classifier.Zone(plain);
            const std::int16_t after = classifier.Zone(exact);
            // The painter's road, from the integer sum, must agree with the level's.
            if (classifier.ZoneOfThousandths(LuminanceThousandths(r, g, b)) != after &&
                ++moved < 5) {
                ADD_FAILURE() << "(" << r << ", " << g << ", " << b << ") differs by road";
            }
            if (before == after) {
                return;
            }
            // The integer sum has no rounding, so it settles whether the luminance is a whole
            // level. White gives 65535000, a multiple of 1000, and so meets a burnt threshold of
            // 65535.
            const std::int64_t sum = 587 * g + 299 * r + 114 * b;
            const bool meetsThreshold =
                sum % 1000 == 0 && (sum / 1000 == row.Black || sum / 1000 == row.Burnt);
            // Meeting a threshold is not enough: the new zone must also be the one that the
            // threshold level itself has.
            if (meetsThreshold && after == ZoneOfLevel(state, static_cast<double>(sum / 1000))) {
                ++onThreshold;
                return;
            }
            // The counter is shared with the check above and runs on after four messages, so a
            // broad failure does not flood the log but still fails below.
            if (++moved < 5) {
                ADD_FAILURE() << "(" << r << ", " << g << ", " << b << ") moved from zone "
                              << before << " to " << after;
            }
        };
        for (std::int64_t v = 0; v <= 65535; ++v) {
            check(v, v, v);
        }
        constexpr std::int64_t kStep = 1041;  // 63 steps across the scale, odd and off the powers
        for (std::int64_t r = 0; r <= 65535; r += kStep) {
            for (std::int64_t g = 0; g <= 65535; g += kStep) {
                for (std::int64_t b = 0; b <= 65535; b += kStep) {
                    check(r, g, b);
                }
            }
        }
        // The fixed seed makes a failing triple come up again on the next run.
        std::mt19937 random(7);
        std::uniform_int_distribution<std::int64_t> component(0, 65535);
        std::uniform_int_distribution<std::int64_t> dark(0, 1200);
        for (int n = 0; n < 300000; ++n) {
            // Every second triple stays at 1200 or below, because draws over the full scale would
            // seldom reach the dark zones or the black thresholds of 100 and 512.
            const auto pick = [&] { return n % 2 == 0 ? component(random) : dark(random); };
            const std::int64_t r = pick();
            const std::int64_t g = pick();
            check(r, g, pick());
        }
        EXPECT_EQ(moved, 0);
        // White (and each grey at a threshold) is what the change is for.
        if (row.Burnt == 65535) {
            // White is such a colour whenever the burnt threshold is 65535, so a count of zero
            // would mean the exact level made no difference.
            EXPECT_GE(onThreshold, 1);
        }
    }
}

TEST(ZoneOfLevel, StaysInRangeAndRejectsLevelsWithoutZone) {
    // A burnt threshold above the scale must not give a zone past 18.
    const auto state = StateWith(1.0F, 0, 70000);
    // Neither level reaches the threshold of 70000, so the logarithm decides: 65535 is zero stops
    // from the top and 69999 about 0.1 stop above it, and both floors are 0.
    EXPECT_EQ(ZoneOfLevel(state, 65535), 18);
    EXPECT_EQ(ZoneOfLevel(state, 69999), 18);
    EXPECT_EQ(ZoneOfLevel(state, std::numeric_limits<double>::infinity()), 18);
    // A negative black threshold lets 0 through to the logarithm: the darkest stop.
    EXPECT_EQ(ZoneOfLevel(StateWith(1.0F, -1), 0.0), 2);
    // A level of -5 is above the black threshold of -10 but has no logarithm, and NaN compares
    // false with any threshold. Both must end in an error, not in an arbitrary zone.
    EXPECT_THROW((void)ZoneOfLevel(StateWith(1.0F, -10), -5.0), LevranoError);
    EXPECT_THROW((void)ZoneOfLevel(state, std::nan("")), LevranoError);
}

TEST(ZonePalette, DigitalSystemIsBlueGreysRed) {
    const ZonePalette palette = BuildZonePalette(false);
    EXPECT_EQ(palette[1], imaging::Rgb(0, 0, 255));
    EXPECT_EQ(palette[18], imaging::Rgb(255, 0, 0));
    // Sixteen greys span 0 to 255 in steps of 255 / 15 = 17, so zone 10 has 8 * 17 = 136.
    const std::vector<std::uint32_t> greys{0,   17,  34,  51,  68,  85,  102, 119,
                                           136, 153, 170, 187, 204, 221, 238, 255};
    for (std::size_t i = 2; i <= 17; ++i) {
        SCOPED_TRACE("zone " + std::to_string(i));
        EXPECT_EQ(palette[i], imaging::Rgb(greys[i - 2], greys[i - 2], greys[i - 2]));
    }
}

TEST(ZonePalette, AnselAdamsSystemIsElevenGreys) {
    const ZonePalette palette = BuildZonePalette(true);
    // These seven zones share black with zone 8, which leaves eleven different greys for the
    // eighteen zones.
    for (std::size_t i = 1; i <= 7; ++i) {
        EXPECT_EQ(palette[i], imaging::Rgb(0, 0, 0)) << "zone " << i;
    }
    // Steps of 25.5 with halves rounded to even: 25.5 becomes 26, but 76.5 becomes 76 and 178.5
    // becomes 178.
    const std::vector<std::uint32_t> greys{0, 26, 51, 76, 102, 128, 153, 178, 204, 230, 255};
    for (std::size_t i = 8; i <= 18; ++i) {
        SCOPED_TRACE("zone " + std::to_string(i));
        EXPECT_EQ(palette[i], imaging::Rgb(greys[i - 8], greys[i - 8], greys[i - 8]));
    }
}

TEST(KeyBarLayout, AnselAdamsAtHeight3000) {
    const KeyBarLayout layout = ComputeKeyBarLayout(3000, true);
    // Eleven boxes share the height, 3000 / 11. Tops are rounded from multiples of this unrounded
    // step, so errors do not add up: the last top is 2727, where ten widths of 273 would give
    // 2730.
    EXPECT_NEAR(layout.Step, 272.727, 0.001);
    EXPECT_EQ(layout.BarWidth, 273);
    // The height is the nearest integer to the step plus one, 273.727, so a box reaches the top of
    // the next one even where rounding sets the tops 273 apart.
    EXPECT_EQ(layout.BoxHeight, 274);
    EXPECT_EQ(layout.BoxTops, (std::vector<std::int32_t>{0, 273, 545, 818, 1091, 1364, 1636, 1909,
                                                         2182, 2455, 2727}));
    EXPECT_TRUE(layout.Labels);
    // Half the step (136, font scale 17) would make "VIII" 408 pixels wide in a 273-pixel box;
    // scale 9 (216 pixels) is the largest that leaves the 27-pixel offset free on both sides.
    EXPECT_EQ(layout.LabelSize, 72);
    EXPECT_EQ(layout.LabelOffset, 27);
}

TEST(KeyBarLayout, TheWidestLabelFitsItsBoxWithAMargin) {
    struct Row {
        std::int32_t Height;
        bool Labels;
        std::int32_t Size;
    };
    // 450: step 40.9, bar 41, offset 4: scale 1 (24 pixels) fits, scale 2 (48) would not.
    // 4000: step 363.6, bar 364, offset 36: scale 12 (288 pixels in 292).
    // 320: step 29.1, bar 29, offset 3: 24 pixels do not fit in 23, so no labels.
    // 11000: step 1000, offset 100: scale 33 (792 pixels in 800).
    const std::vector<Row> rows{{450, true, 8},   {4000, true, 96}, {330, true, 8},
                                {320, false, 15}, {33, false, 2},   {11000, true, 264}};
    // At 330 the step and bar are 30 and the offset 3, so 3 + 24 + 3 fills the box exactly.
    // Without labels the size stays at half the step: 320 gives 14.5 and a little, rounded to 15.
    for (const Row& row : rows) {
        SCOPED_TRACE("height " + std::to_string(row.Height));
        const KeyBarLayout layout = ComputeKeyBarLayout(row.Height, true);
        EXPECT_EQ(layout.Labels, row.Labels);
        EXPECT_EQ(layout.LabelSize, row.Size);
        if (layout.Labels) {
            const std::int32_t scale = imaging::TextScaleFor(layout.LabelSize);
            // Four glyph advances, the length of the widest label, "VIII".
            const std::int32_t width = 4 * imaging::kGlyphAdvance * scale;
            // The right margin is at least one pixel, even where the offset rounds to 0.
            EXPECT_LE(layout.LabelOffset + width + std::max(layout.LabelOffset, 1),
                      layout.BarWidth);
            EXPECT_LE(imaging::kFontCellHeight * scale + 1, layout.BoxHeight);
        }
    }
}

TEST(KeyBarLayout, DigitalAtHeight3000) {
    const KeyBarLayout layout = ComputeKeyBarLayout(3000, false);
    // One box for each of the eighteen zones: 3000 / 18.
    EXPECT_NEAR(layout.Step, 166.667, 0.001);
    EXPECT_EQ(layout.BarWidth, 167);
    EXPECT_EQ(layout.BoxHeight, 168);
    EXPECT_EQ(layout.BoxTops,
              (std::vector<std::int32_t>{0, 167, 333, 500, 667, 833, 1000, 1167, 1333, 1500, 1667,
                                         1833, 2000, 2167, 2333, 2500, 2667, 2833}));
    EXPECT_FALSE(layout.Labels);
}

TEST(KeyBarLayout, RoundsHalvesToEven) {
    // Height 33: step 3, label size nearest(1.5) = 2, offset nearest(0.3) = 0.
    const KeyBarLayout a = ComputeKeyBarLayout(33, true);
    EXPECT_EQ(a.BarWidth, 3);
    EXPECT_EQ(a.BoxHeight, 4);
    EXPECT_EQ(a.LabelSize, 2);
    EXPECT_EQ(a.LabelOffset, 0);
    // Height 55: step 5, label size nearest(2.5) = 2.
    EXPECT_EQ(ComputeKeyBarLayout(55, true).LabelSize, 2);
    // Height 9: digital step 0.5: bar width nearest(0.5) = 0, box height nearest(1.5) = 2,
    // tops nearest(0.5 j): 0, 0, 1, 2, 2, 2, 3, 4, 4, ...
    const KeyBarLayout d = ComputeKeyBarLayout(9, false);
    EXPECT_EQ(d.BarWidth, 0);
    EXPECT_EQ(d.BoxHeight, 2);
    EXPECT_EQ(std::vector<std::int32_t>(d.BoxTops.begin(), d.BoxTops.begin() + 8),
              (std::vector<std::int32_t>{0, 0, 1, 2, 2, 2, 3, 4}));
}

TEST(ComponentZoneTable, MatchesZoneOfLevelForEveryValue) {
    for (const std::int16_t scale : {std::int16_t{1}, std::int16_t{16}, std::int16_t{256}}) {
        for (const float gamma : {1.0F, 1.8F, 2.2F}) {
            const auto state = StateWith(gamma, 40, 65100, scale);
            // A scale of 256 goes with 8-bit values, the last of which gives 255 * 256 = 65280.
            // With a scale of 16 the table runs on to level 1048560, so it also covers levels far
            // beyond the burnt threshold.
            const std::size_t count = scale == 256 ? 256 : 65536;
            const auto table = ComponentZoneTable(state, count);
            ASSERT_EQ(table.size(), count);
            for (std::size_t v = 0; v < count; ++v) {
                const double level = static_cast<double>(v) * scale;
                if (table[v] != ZoneOfLevel(state, level)) {
                    FAIL() << "value " << v << " scale " << scale << " gamma " << gamma;
                }
            }
        }
    }
}

// Smallest double in (low, high] whose zone is at least `zone`, by bisection on adjacent doubles.
double FirstLevelOfZone(const analysis::AnalysisState& state, std::int16_t zone, double low,
                        double high) {
    // The zone at high is at least the one sought and the zone at low is below it. The search
    // relies on zones never falling as the level rises, and ends when no double lies between the
    // two.
    while (std::nextafter(low, high) < high) {
        const double mid = low + (high - low) / 2;
        // The midpoint can round onto an end, and going on from there would repeat the same step
        // forever.
        if (mid <= low || mid >= high) {
            break;
        }
        if (ZoneOfLevel(state, mid) >= zone) {
            high = mid;
        } else {
            low = mid;
        }
    }
    return high;
}

// The parameter is ten times the gamma, because whole numbers give an exact range and usable test
// names.
class LuminanceClassifierTest : public ::testing::TestWithParam<int> {};

TEST_P(LuminanceClassifierTest, EqualsZoneOfLevelEverywhere) {
    const float gamma = static_cast<float>(GetParam()) / 10.0F;
    struct Thresholds {
        std::int32_t Black;
        std::int32_t Burnt;
    };
    for (const Thresholds t :
         {Thresholds{0, 65535}, Thresholds{512, 65024}, Thresholds{37, 65300}}) {
        SCOPED_TRACE("gamma " + std::to_string(gamma) + " black " + std::to_string(t.Black) +
                     " burnt " + std::to_string(t.Burnt));
        const auto state = StateWith(gamma, t.Black, t.Burnt);
        const LuminanceClassifier classifier(state);
        EXPECT_LE(classifier.MixedIntervals(), 40u);
        int mismatches = 0;
        const auto check = [&](double level) {
            if (classifier.Zone(level) != ZoneOfLevel(state, level) && ++mismatches <= 5) {
                ADD_FAILURE() << "level " << std::hexfloat << level;
            }
        };
        for (int i = 0; i < analysis::kLevels; ++i) {
            const double level = i;
            check(level);
            check(level + 0.5);
            // For level 0 this is a tiny negative number, which must come out as black rather than
            // reach the logarithm.
            check(std::nextafter(level, -1.0));
            check(std::nextafter(level, 1e9));
        }
        // Around every zone boundary, to the last bit.
        for (std::int16_t zone = 3; zone <= 17; ++zone) {
            // Zone 2 starts right above the black threshold and zone 18 at the burnt one, both
            // integers tried above, so the boundaries sought are those from 3 to 17.
            double edge = FirstLevelOfZone(state, zone, t.Black, t.Burnt);
            // At least, not equal: with black at 512 and gamma 1.0 the first level above it is
            // already in zone 11, so zones 3 to 10 do not occur.
            ASSERT_GE(ZoneOfLevel(state, edge), zone);
            // Going back 64 doubles and then checking 128 puts the boundary in the middle of the
            // stretch tested.
            for (int step = 0; step < 64; ++step) {
                edge = std::nextafter(edge, -1.0);
            }
            for (int step = 0; step < 128; ++step) {
                check(edge);
                edge = std::nextafter(edge, 1e9);
            }
        }
        // Luminance values that real pixels give, and beyond the scale.
        std::mt19937 random(static_cast<unsigned>(GetParam()));
        std::uniform_int_distribution<int> component(0, 65535);
        for (int n = 0; n < 200000; ++n) {
            const double r = component(random);
            const double g = component(random);
            const double b = component(random);
            // The plain double sum serves here as a source of levels with long fractions; both
            // sides of the comparison get the same value.
            check(0.587 * g + 0.299 * r + 0.114 * b);
        }
        check(65535.0 * 16);
        check(65536.0);
        EXPECT_EQ(mismatches, 0);
    }
}

// The end of the range is excluded, so the parameters run from 10 to 22, gammas 1.0 to 2.2.
INSTANTIATE_TEST_SUITE_P(GammaSteps, LuminanceClassifierTest, ::testing::Range(10, 23),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return "Gamma" + std::to_string(row.param);
                         });

}  // namespace
}  // namespace levrano::zones
