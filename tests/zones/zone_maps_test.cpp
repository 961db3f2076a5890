/*
 * Runs CalculateEVZones on synthetic images and checks the four GIF maps it writes, the texts it
 * sends to the host and what lies on disk after a failure. MakeState or RandomState builds the
 * pixels, MakeMaps runs the calculation in a scratch folder and keeps host, path and outcome in a
 * MapRun, and DecodeMaps reads the files back. ExpectedColour then gives the colour for a pixel,
 * taking the palette and ZoneOfLevel from the zone code itself, so the hand-written colours, box
 * tops and percentages in single tests are what pin absolute values. The failure tests call
 * CalculateEVZones directly and count folder entries afterwards.
 */
#include "zones/zone_maps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis_state.h"
#include "imaging/decoded_image.h"
#include "imaging/raster_component.h"
#include "tests/support/gif_decode.h"
#include "tests/support/recording_host.h"
#include "tests/support/samples.h"
#include "util/parallel.h"
#include "util/product.h"
#include "zones/key_bar.h"
#include "zones/zone_palette.h"

namespace levrano::zones {
namespace {

namespace fs = std::filesystem;
using imaging::Colour;
using testing::DecodedGif;
using testing::DecodeGif;
using testing::RecordingHost;

// The order is a rule, not a detail: index 0 to 2 is also the channel index that LevelOf takes,
// and index 3 is the luminance map. Loops over `m` or `i` use the same index for the letter, the
// decoded map and the expected colour.
constexpr std::array<char, 4> kLetters{'R', 'G', 'B', 'L'};
constexpr std::int32_t kWatermarkWidth = 19 * 6;  // "www.levrano.example" at size 8
constexpr std::int32_t kWatermarkTop = 15;        // rows above the bottom edge
constexpr std::int32_t kWatermarkHeight = 10;

using PixelFn = std::function<std::array<std::uint16_t, 3>(std::int32_t x, std::int32_t y)>;

// A loaded image as the analysis leaves it: 16-bit (scale 1) or 8-bit (scale 256) samples.
analysis::AnalysisState MakeState(std::int32_t width, std::int32_t height, std::int32_t channels,
                                  imaging::SampleType type, const PixelFn& pixel) {
    // Gamma, the black and burnt thresholds and Region are not set here and keep the defaults of
    // AnalysisState. A test that depends on particular values assigns them after this call.
    analysis::AnalysisState state;
    state.Bitmap = imaging::AllocateBitmap(width, height, channels, type);
    state.Bitmap.BitsPerComponent = type == imaging::SampleType::U16 ? 16 : 8;
    state.Bitmap.ValueBits = state.Bitmap.BitsPerComponent;
    state.ImageWidth = width;
    state.ImageHeight = height;
    state.BitDepth = state.Bitmap.BitsPerComponent;
    // The scale lifts 8-bit samples to the 16-bit range, but not to its very end: 255 * 256 is
    // 65280, not 65535. The 8-bit tests therefore set 65280 as their burnt threshold.
    state.LevelScale = type == imaging::SampleType::U16 ? 1 : 256;
    state.ImageLoaded = true;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const auto v = pixel(x, y);
            // `pixel` returns three values, so `channels` may be at most 3. With one channel only
            // the first value is stored.
            for (std::int32_t c = 0; c < channels; ++c) {
                const auto i = static_cast<std::size_t>(x * channels + c);
                if (type == imaging::SampleType::U16) {
                    state.Bitmap.MutableRow16(y)[i] = v[static_cast<std::size_t>(c)];
                } else {
                    // The cast keeps the low eight bits, so a pixel function for an 8-bit image
                    // has to stay within 0 to 255; 300 would be stored as 44.
                    state.Bitmap.MutableRow8(y)[i] =
                        static_cast<std::uint8_t>(v[static_cast<std::size_t>(c)]);
                }
            }
        }
    }
    return state;
}

// A fixed seed repeats the same picture on every run with the same standard library. The
// distributions may give other numbers elsewhere, so tests derive the expected colours from the
// returned state and hold no sample values of their own.
analysis::AnalysisState RandomState(std::int32_t width, std::int32_t height, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, 65535);
    std::uniform_int_distribution<int> dark(0, 700);
    return MakeState(width, height, 3, imaging::SampleType::U16, [&](std::int32_t, std::int32_t) {
        // Half the samples in the shadows, where the zones are narrow and the thresholds lie.
        std::array<std::uint16_t, 3> v{};
        for (auto& c : v) {
            // One draw picks the range and a second one gives the value. The dark range ends at
            // 700, about one percent of the scale; with uniform values alone, few samples would
            // fall there.
            c = static_cast<std::uint16_t>(random() % 2 == 0 ? value(random) : dark(random));
        }
        return v;
    });
}

// Strips just the last extension: for "dir/img.tif" and 'R' the result is "dir/img_ZON_R.gif".
// Names that get shortened for their length do not follow this pattern, so the tests for those
// build the name themselves.
std::string MapName(const fs::path& image, char letter) {
    return (image.parent_path() / (image.stem().string() + "_ZON_" + letter + ".gif")).string();
}

// Suits only runs that ended in Done and wrote beside the image, so callers assert the outcome
// first.
std::array<DecodedGif, 4> DecodeMaps(const fs::path& image) {
    std::array<DecodedGif, 4> maps;
    for (std::size_t i = 0; i < 4; ++i) {
        maps[i] = DecodeGif(MapName(image, kLetters[i]));
    }
    return maps;
}

// Returns the sample on the common 16-bit scale. Coordinates are those of the whole bitmap; a test
// with a region has to add its offset before calling.
double LevelOf(const analysis::AnalysisState& state, std::int32_t x, std::int32_t y,
               std::size_t channel) {
    imaging::PixelColor colour;
    imaging::ColorAt(state.Bitmap, x, y, colour);
    const std::array<std::uint16_t, 3> v{colour.Red, colour.Green, colour.Blue};
    return static_cast<double>(v[channel]) * state.LevelScale;
}

// The zone colour a map must show at (x, y), worked out pixel by pixel the plain way.
Colour ExpectedColour(const analysis::AnalysisState& state, const ZonePalette& palette,
                      std::size_t map, std::int32_t x, std::int32_t y) {
    double level = 0;
    if (map < 3) {
        level = LevelOf(state, x, y, map);
    } else {
        // The sum is done in double and in this order on purpose: floating-point addition is not
        // associative, so another order can end a rounding step away, and a level right on a zone
        // edge would then land in the neighbouring zone.
        level = 0.587 * LevelOf(state, x, y, 1) + 0.299 * LevelOf(state, x, y, 0) +
                0.114 * LevelOf(state, x, y, 2);
    }
    // ZoneOfLevel also reads the state, so the thresholds and gamma must be the ones the maps were
    // made with. Changing the state between the run and the comparison would shift the expected
    // zones.
    return palette[static_cast<std::size_t>(ZoneOfLevel(state, level))];
}

// Marks the whole text area, not just its ink, as pixels whose colour cannot be predicted from the
// zone. For height 41 that is rows 26 to 35 and columns 0 to 113. At height 5 or less no row
// qualifies, because the area ends above the top edge.
bool InWatermark(std::int32_t x, std::int32_t y, std::int32_t height) {
    return x < kWatermarkWidth && y >= height - kWatermarkTop &&
           y < height - kWatermarkTop + kWatermarkHeight;
}

// Keeps the host next to the result so that a test can look at the recorded calls after the run,
// and the image path so that the names of the maps can be derived from it.
struct MapRun {
    RecordingHost host;
    fs::path image;
    analysis::Outcome result = analysis::Outcome::Failed;
};

// The image file itself is not created; its path serves to place and name the maps, while the
// pixels come from `state`.
MapRun MakeMaps(const analysis::AnalysisState& state, const std::string& folder, bool anselAdams,
                bool keyBar, const std::string& fileName = "img.tif") {
    MapRun run;
    run.image = testing::ScratchFolder(folder) / fileName;
    run.result = CalculateEVZones(state, run.host, run.image.string(), anselAdams, keyBar);
    return run;
}

// The parameter selects the zone system: true for Ansel Adams, false for digital.
class ZoneMapsBySystem : public ::testing::TestWithParam<bool> {};

// Compares all four maps with the per-pixel reference, without a key bar so that the map has
// exactly the size of the image.
TEST_P(ZoneMapsBySystem, EveryPixelHasTheColourOfItsZone) {
    const bool anselAdams = GetParam();
    // Each system gets its own seed and, below, its own folder, so the two instances share neither
    // picture nor files.
    auto state = RandomState(53, 41, anselAdams ? 7u : 8u);
    state.Gamma = 2.2F;
    state.BlackThreshold = 120;
    state.BurntThreshold = 65100;
    // Exact zone edges, the thresholds and the ends of the scale.
    state.Bitmap.MutableRow16(0)[0] = 120;
    // Row 0 holds interleaved samples, so these six values are the red, green and blue of pixels
    // (0, 0) and (1, 0). Both sides of each threshold occur: 120 and 121, 65100 and 65099. Row 0
    // is well above the watermark, which starts at row 26, so these pixels are compared.
    state.Bitmap.MutableRow16(0)[1] = 121;
    state.Bitmap.MutableRow16(0)[2] = 65100;
    state.Bitmap.MutableRow16(0)[3] = 65099;
    state.Bitmap.MutableRow16(0)[4] = 0;
    state.Bitmap.MutableRow16(0)[5] = 65535;
    const MapRun run =
        MakeMaps(state, anselAdams ? "zones-pixels-a" : "zones-pixels-d", anselAdams, false);
    ASSERT_EQ(run.result, analysis::Outcome::Done)
        << (run.host.calls.empty() ? "" : run.host.calls.back().Text);
    const ZonePalette palette = BuildZonePalette(anselAdams);
    const auto maps = DecodeMaps(run.image);
    for (std::size_t m = 0; m < 4; ++m) {
        SCOPED_TRACE(std::string("map ") + kLetters[m]);
        ASSERT_EQ(maps[m].Width, 53);
        ASSERT_EQ(maps[m].Height, 41);
        int wrong = 0;
        for (std::int32_t y = 0; y < 41; ++y) {
            for (std::int32_t x = 0; x < 53; ++x) {
                if (InWatermark(x, y, 41)) {
                    continue;
                }
                // The order of the conditions matters: `wrong` grows only on a mismatch, and the
                // first four are reported by position. Later ones are still counted, so one
                // systematic error does not flood the log but the final count is complete.
                if (maps[m].At(x, y) != ExpectedColour(state, palette, m, x, y) && ++wrong < 5) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Maps large enough to be painted and compressed in several bands (one band at a time with a
// single worker): heights that no band divides, the key bar crossing every band border, and a
// region whose offsets are not band aligned.
TEST(ZoneMaps, BandBordersChangeNoPixel) {
    struct Case {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        bool anselAdams;
        std::optional<analysis::ImageRegion> region;
    };
    // The region case cuts 701 by 1111 pixels starting at column 37 and row 113, which stays
    // inside the 900 by 1400 image (738 and 1224 are its ends). Both offsets are odd, so map rows
    // and bitmap rows are out of step.
    const std::array<Case, 3> cases{{
        {"odd height", 700, 1003, true, std::nullopt},
        {"digital", 620, 1501, false, std::nullopt},
        {"region", 900, 1400, true, analysis::ImageRegion{37, 113, 701, 1111}},
    }};
    // Declared outside the loop so that it stays alive during the runs of all three cases.
    const util::WorkerShare oneWorker(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Levels that change along the rows, so that every band has zones of its own.
        auto state = MakeState(
            c.width, c.height, 3, imaging::SampleType::U16, [&](std::int32_t x, std::int32_t y) {
                // The product is divided last to keep the fraction: at height 1003, row 1 gives 65
                // and the last row 65469. Dividing first would give 0 for each row. Green divides
                // this value by 1 to 5 depending on the column, and blue runs the other way, so
                // the channels differ from each other.
                const auto v =
                    static_cast<std::uint16_t>((static_cast<std::int64_t>(y) * 65535) / c.height);
                return std::array<std::uint16_t, 3>{v, static_cast<std::uint16_t>(v / (1 + x % 5)),
                                                    static_cast<std::uint16_t>(65535 - v)};
            });
        state.Region = c.region;
        const analysis::ImageRegion area =
            c.region.value_or(analysis::ImageRegion{0, 0, c.width, c.height});
        const MapRun run =
            MakeMaps(state, std::string("zones-bands-") + c.name, c.anselAdams, true);
        ASSERT_EQ(run.result, analysis::Outcome::Done)
            << (run.host.calls.empty() ? "" : run.host.calls.back().Text);
        const ZonePalette palette = BuildZonePalette(c.anselAdams);
        // The layout follows the height of the region, not that of the whole image, because the
        // bar stands beside the cut-out area.
        const KeyBarLayout layout = ComputeKeyBarLayout(area.Height, c.anselAdams);
        const auto maps = DecodeMaps(run.image);
        for (std::size_t m = 0; m < 4; ++m) {
            SCOPED_TRACE(std::string("map ") + kLetters[m]);
            ASSERT_EQ(maps[m].Width, area.Width + layout.BarWidth);
            ASSERT_EQ(maps[m].Height, area.Height);
            int wrong = 0;
            for (std::int32_t y = 0; y < area.Height; ++y) {
                for (std::int32_t x = 0; x < area.Width; ++x) {
                    // Two coordinate systems meet here: the watermark and the map count from the
                    // corner of the region, while the expected colour is looked up in the full
                    // bitmap and needs the offset added.
                    if (!InWatermark(x, y, area.Height) &&
                        maps[m].At(x, y) !=
                            ExpectedColour(state, palette, m, x + area.X, y + area.Y) &&
                        ++wrong < 5) {
                        ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
                    }
                }
                // The bar's last column holds no label: the lowest box over the row, or white.
                Colour bar = kWhite;
                // Scanned from the top box down without stopping, so that on a row covered by two
                // boxes the later one wins, just as a box drawn later covers an earlier one.
                for (std::size_t j = 0; j < layout.BoxTops.size(); ++j) {
                    if (y >= layout.BoxTops[j] && y < layout.BoxTops[j] + layout.BoxHeight) {
                        bar = palette[kBurntZone - j];
                    }
                }
                if (maps[m].At(area.Width + layout.BarWidth - 1, y) != bar && ++wrong < 5) {
                    ADD_FAILURE() << "key bar row " << y;
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Systems, ZoneMapsBySystem, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             // Gives the instances readable names; without this they would be
                             // numbered.
                             return row.param ? std::string("AnselAdams") : std::string("Digital");
                         });

// Checks the scaling of 8-bit levels and the case of a single channel, where the red, green, blue
// and luminance maps all come from the same sample.
TEST(ZoneMaps, GreyEightBitImageUsesOneSampleForAllChannels) {
    auto state = MakeState(16, 16, 1, imaging::SampleType::U8, [](std::int32_t x, std::int32_t y) {
        // With x and y from 0 to 15 this yields each value from 0 to 255 exactly once, so the
        // picture contains the whole 8-bit range.
        const auto v = static_cast<std::uint16_t>(x * 16 + y);
        return std::array<std::uint16_t, 3>{v, v, v};
    });
    state.Gamma = 1.0F;
    // Equals the level of sample 255, so exactly one pixel of the picture reaches the threshold.
    state.BurntThreshold = 65280;
    const MapRun run = MakeMaps(state, "zones-grey8", false, false);
    ASSERT_EQ(run.result, analysis::Outcome::Done);
    const ZonePalette palette = BuildZonePalette(false);
    const auto maps = DecodeMaps(run.image);
    for (std::size_t m = 0; m < 4; ++m) {
        for (std::int32_t y = 0; y < 16; ++y) {
            for (std::int32_t x = 0; x < 16; ++x) {
                // At height 16 the watermark occupies rows 1 to 10 over the full width, so the
                // loop compares row 0 and rows 11 to 15. The direct check of (0, 1) further down
                // lies in that band and depends on the text leaving that corner free of ink.
                if (!InWatermark(x, y, 16)) {
                    ASSERT_EQ(maps[m].At(x, y), ExpectedColour(state, palette, m, x, y))
                        << kLetters[m] << " (" << x << ", " << y << ")";
                }
            }
        }
    }
    // Sample 1 is level 256: zone 10 at gamma 1; sample 255 is level 65280: burnt.
    EXPECT_EQ(maps[0].At(0, 1), palette[10]);
    // Pixel (15, 15) holds 15 * 16 + 15 = 255. The colours here are written as plain RGB values,
    // so they also pin the palette and not just the choice of zone.
    EXPECT_EQ(maps[0].At(15, 15), imaging::Rgb(255, 0, 0));
    EXPECT_EQ(maps[0].At(0, 0), imaging::Rgb(0, 0, 255));
}

// The luminance map is the delicate one: 0.587 + 0.299 + 0.114 times the top level is computed
// with rounding, and a result slightly below the threshold would take pure white out of the burnt
// zone.
TEST(ZoneMaps, WhiteIsBurntInTheLuminanceMapAtEveryDepth) {
    const ZonePalette digital = BuildZonePalette(false);
    for (const auto type : {imaging::SampleType::U16, imaging::SampleType::U8}) {
        const bool wide = type == imaging::SampleType::U16;
        SCOPED_TRACE(wide ? "16-bit" : "8-bit");
        const std::uint16_t white = wide ? 65535 : 255;
        auto state = MakeState(12, 12, 3, type, [&](std::int32_t, std::int32_t) {
            return std::array<std::uint16_t, 3>{white, white, white};
        });
        // Set to the highest level the depth can reach, which leaves no margin: a luminance that
        // comes out lower by any amount fails the test.
        state.BurntThreshold = wide ? 65535 : 65280;
        const MapRun run = MakeMaps(state, wide ? "zones-white-16" : "zones-white-8", false, false);
        ASSERT_EQ(run.result, analysis::Outcome::Done);
        const auto maps = DecodeMaps(run.image);
        for (std::size_t m = 0; m < 4; ++m) {
            SCOPED_TRACE(std::string("map ") + kLetters[m]);
            EXPECT_EQ(maps[m].At(5, 0), digital[kBurntZone]);
        }
    }
}

// Each label, drawn alone on a canvas large enough for it, against what the map shows in its
// box: every ink pixel must be there (nothing cut, so "VIII" never reads "VII"), inside the box
// with the offset free on the right as on the left.
TEST(ZoneMaps, KeyBarLabelsAreWholeInsideTheirBoxes) {
    // One small and one large bar: a step of about 41 rows at height 450 and about 364 at height
    // 4000.
    for (const std::int32_t height : {450, 4000}) {
        SCOPED_TRACE("height " + std::to_string(height));
        // Three columns are far fewer than the watermark needs, so its text runs on into the bar
        // near the bottom. It is red like the labels, so it can add red there but cannot make
        // label ink count as missing.
        constexpr std::int32_t kWidth = 3;
        auto state = RandomState(kWidth, height, 13);
        const MapRun run = MakeMaps(state, "zones-labels-" + std::to_string(height), true, true);
        ASSERT_EQ(run.result, analysis::Outcome::Done);
        const KeyBarLayout layout = ComputeKeyBarLayout(height, true);
        ASSERT_TRUE(layout.Labels);
        const DecodedGif map = DecodeGif(MapName(run.image, 'L'));
        ASSERT_EQ(map.Width, kWidth + layout.BarWidth);
        // First column a label may not touch. With a bar of 273 and an offset of 27 it would be 3
        // + 273 - 27 = 249: text starts at column 30 and the last 27 columns of the bar stay free.
        const std::int32_t right = kWidth + layout.BarWidth - layout.LabelOffset;
        for (std::size_t j = 0; j < kAnselAdamsLabels.size(); ++j) {
            SCOPED_TRACE(std::string(kAnselAdamsLabels[j]));
            imaging::RasterComponent alone;
            // Four bars wide, so that a label too long for the bar is still complete here and its
            // surplus ink is found, and not cut off in the reference as well.
            alone.CreateIndexedCanvas(4 * layout.BarWidth, layout.BoxHeight, kWhite);
            alone.SetTextSize(layout.LabelSize);
            alone.PlotText(kAnselAdamsLabels[j], 0, 0, kRed);
            const std::int32_t top = layout.BoxTops[j];
            int missing = 0;
            int outside = 0;
            // The last canvas row is left out because labels start one row below the top of their
            // box: row BoxHeight - 1 would land at top + BoxHeight, already below the box.
            for (std::int32_t y = 0; y < layout.BoxHeight - 1; ++y) {
                for (std::int32_t x = 0; x < alone.CanvasWidth(); ++x) {
                    if (alone.PixelAt(x, y) != kRed) {
                        continue;
                    }
                    const std::int32_t mx = kWidth + layout.LabelOffset + x;
                    const std::int32_t my = top + 1 + y;
                    // Tested before the map is read, so that ink beyond the right or bottom limit
                    // is counted as outside and At is not asked for a pixel past the edge.
                    if (mx >= right || my >= height) {
                        ++outside;
                    } else if (map.At(mx, my) != kRed) {
                        ++missing;
                    }
                }
            }
            EXPECT_EQ(outside, 0);
            EXPECT_EQ(missing, 0);
        }
    }
}

// A reference map drawn through the raster component from the plain per-pixel colours and the
// key bar geometry written out by hand.
struct BarBox {
    std::int32_t Top;
    std::size_t Zone;
};

// Pins the geometry with numbers instead of calling ComputeKeyBarLayout, so an error in the layout
// itself shows up here. The image is 120 columns wide, more than the 114 of the watermark, so
// nothing but boxes and labels appears in the bar.
TEST(ZoneMaps, AnselAdamsKeyBarAtHeight3000) {
    constexpr std::int32_t kWidth = 120;
    constexpr std::int32_t kHeight = 3000;
    auto state = RandomState(kWidth, kHeight, 11);
    const MapRun run = MakeMaps(state, "zones-keybar-a", true, true);
    ASSERT_EQ(run.result, analysis::Outcome::Done);
    const ZonePalette palette = BuildZonePalette(true);
    // Multiples of 3000 / 11 = 272.73, each rounded on its own: 2 * 272.73 = 545.45 gives 545.
    // Adding up a rounded step of 273 would give 546 and drift further with each box.
    const std::vector<std::int32_t> tops{0,    273,  545,  818,  1091, 1364,
                                         1636, 1909, 2182, 2455, 2727};
    imaging::RasterComponent reference;
    reference.CreateIndexedCanvas(kWidth + 273, kHeight, kWhite);
    for (std::size_t j = 0; j < tops.size(); ++j) {
        reference.SetFillColour(palette[18 - j]);
        // Boxes are one row taller than the bar is wide, 274 against 273, which closes gaps left
        // by rounding the tops. The last one would end at 2727 + 274 = 3001 and is cut at the
        // canvas edge.
        reference.PlotBox(kWidth, tops[j], 273, 274);
        reference.SetTextSize(72);
        // Drawn right after its own box and before the next, so any ink reaching the shared row is
        // covered by the following box. Drawing the labels in a second pass would give a different
        // picture there.
        reference.PlotText(kAnselAdamsLabels[j], kWidth + 27, tops[j] + 1, kRed);
    }
    const auto maps = DecodeMaps(run.image);
    for (std::size_t m = 0; m < 4; ++m) {
        SCOPED_TRACE(std::string("map ") + kLetters[m]);
        ASSERT_EQ(maps[m].Width, kWidth + 273);
        ASSERT_EQ(maps[m].Height, kHeight);
        int wrong = 0;
        for (std::int32_t y = 0; y < kHeight; ++y) {
            // Covers the bar alone; the image part of the map is checked by other tests.
            for (std::int32_t x = kWidth; x < kWidth + 273; ++x) {
                if (maps[m].At(x, y) != reference.PixelAt(x, y) && ++wrong < 5) {
                    ADD_FAILURE() << "key bar pixel (" << x << ", " << y << ")";
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        // Consecutive boxes overlap by one row: the last row of box 0 belongs to box 1.
        EXPECT_EQ(maps[m].At(kWidth + 1, 272), palette[18]);
        EXPECT_EQ(maps[m].At(kWidth + 1, 273), palette[17]);
        EXPECT_EQ(maps[m].At(kWidth + 1, kHeight - 1), palette[8]);
        // The labels are red and begin no further left than their offset.
        bool red = false;
        for (std::int32_t y = 0; y < kHeight; ++y) {
            for (std::int32_t x = kWidth; x < kWidth + 273; ++x) {
                if (maps[m].At(x, y) == kRed) {
                    red = true;
                    // Since the boxes begin at column kWidth, this also requires that no zone
                    // colour in the bar is red: a red box would break the limit with its first
                    // pixel.
                    ASSERT_GE(x, kWidth + 27);
                }
            }
        }
        EXPECT_TRUE(red);
    }
}

// Like the test above for the digital system, but with plain colours instead of a reference
// canvas, since each row of a bar without text has a single colour.
TEST(ZoneMaps, DigitalKeyBarAtHeight3000HasEighteenBoxesAndNoText) {
    constexpr std::int32_t kWidth = 120;
    constexpr std::int32_t kHeight = 3000;
    auto state = RandomState(kWidth, kHeight, 12);
    const MapRun run = MakeMaps(state, "zones-keybar-d", false, true);
    ASSERT_EQ(run.result, analysis::Outcome::Done);
    const ZonePalette palette = BuildZonePalette(false);
    // Multiples of 3000 / 18 = 166.67, rounded one by one, which is why the distances alternate
    // between 166 and 167.
    const std::vector<std::int32_t> tops{0,    167,  333,  500,  667,  833,  1000, 1167, 1333,
                                         1500, 1667, 1833, 2000, 2167, 2333, 2500, 2667, 2833};
    const auto maps = DecodeMaps(run.image);
    for (std::size_t m = 0; m < 4; ++m) {
        SCOPED_TRACE(std::string("map ") + kLetters[m]);
        ASSERT_EQ(maps[m].Width, kWidth + 167);
        // Each row of the bar shows the last box drawn over it, in every column of the bar.
        for (std::int32_t y = 0; y < kHeight; ++y) {
            std::size_t zone = 0;
            for (std::size_t j = 0; j < tops.size(); ++j) {
                // Box height 168, one more than the bar width of 167. Row 167 lies in boxes 0 and
                // 1, and the later assignment makes it zone 17.
                if (y >= tops[j] && y < tops[j] + 168) {
                    zone = 18 - j;
                }
            }
            // Zone 0 stands for a row that no box covers. It cannot be a real result, because the
            // last box, j = 17, has zone 1.
            ASSERT_NE(zone, 0u);
            for (std::int32_t x = kWidth; x < kWidth + 167; ++x) {
                ASSERT_EQ(maps[m].At(x, y), palette[zone]) << "(" << x << ", " << y << ")";
            }
        }
        EXPECT_EQ(maps[m].At(kWidth, 0), kRed);
        // Row 200 is in box 1 alone, which spans rows 167 to 334 while box 2 starts at 333.
        // Together with the first and last row it fixes three palette colours by name.
        EXPECT_EQ(maps[m].At(kWidth, 200), kWhite);
        EXPECT_EQ(maps[m].At(kWidth, kHeight - 1), kBlue);
    }
}

TEST(ZoneMaps, WithoutKeyBarTheMapsAreTheImageSizeWithTheWatermark) {
    // A mid-grey picture: no zone colour is red in either system, so red is the watermark.
    for (const bool anselAdams : {true, false}) {
        SCOPED_TRACE(anselAdams ? "Ansel Adams" : "digital");
        auto state =
            MakeState(131, 37, 3, imaging::SampleType::U16, [](std::int32_t, std::int32_t) {
                return std::array<std::uint16_t, 3>{20000, 30000, 40000};
            });
        const MapRun run = MakeMaps(state, "zones-nokey", anselAdams, false);
        ASSERT_EQ(run.result, analysis::Outcome::Done);
        // Makes sure that the loop below has something to look at; with no recorded action it
        // would pass without checking anything.
        EXPECT_EQ(run.host.Count("action") > 0, true);
        for (const auto& text : run.host.Texts("action")) {
            EXPECT_NE(text, "Adding key bar...");
        }
        imaging::RasterComponent reference;
        // The image is wider than the 114 columns of the text and taller than its 15 rows, so the
        // reference holds the whole watermark without clipping.
        reference.CreateIndexedCanvas(131, 37, kWhite);
        reference.SetTextSize(8);
        reference.PlotText(kWebAddress, 0, 37 - 15, kRed);
        const auto maps = DecodeMaps(run.image);
        for (std::size_t m = 0; m < 4; ++m) {
            SCOPED_TRACE(std::string("map ") + kLetters[m]);
            ASSERT_EQ(maps[m].Width, 131);
            ASSERT_EQ(maps[m].Height, 37);
            int redPixels = 0;
            for (std::int32_t y = 0; y < 37; ++y) {
                for (std::int32_t x = 0; x < 131; ++x) {
                    // Compared in both directions: red where the reference has none is as wrong as
                    // missing ink.
                    const bool expectRed = reference.PixelAt(x, y) == kRed;
                    ASSERT_EQ(maps[m].At(x, y) == kRed, expectRed) << "(" << x << ", " << y << ")";
                    redPixels += expectRed ? 1 : 0;
                }
            }
            // Guards against an empty comparison: if the text drew nothing in both the map and the
            // reference, the pixels would agree and the test would prove nothing.
            EXPECT_GT(redPixels, 50);
        }
    }
}

// Uses a threshold instead of an exact picture, because here the zones under the text come from
// random pixels and the exact shape is tested above.
TEST(ZoneMaps, WatermarkIsDrawnOverTheKeyBarMapsToo) {
    auto state = RandomState(130, 44, 5);
    const MapRun run = MakeMaps(state, "zones-watermark-key", true, true);
    ASSERT_EQ(run.result, analysis::Outcome::Done);
    const auto maps = DecodeMaps(run.image);
    for (std::size_t m = 0; m < 4; ++m) {
        int red = 0;
        // Rows 29 to 38 and columns 0 to 113. The bar starts at column 130, so the red of its
        // labels cannot be counted as watermark.
        for (std::int32_t y = 44 - 15; y < 44 - 5; ++y) {
            for (std::int32_t x = 0; x < kWatermarkWidth; ++x) {
                red += maps[m].At(x, y) == kRed ? 1 : 0;
            }
        }
        EXPECT_GT(red, 50) << kLetters[m];
    }
}

// Filters out the other status texts. Searching backwards from position 0 tests the start of the
// text only, so the word further inside a text does not count.
std::vector<std::string> ProgressTexts(const RecordingHost& host) {
    std::vector<std::string> out;
    for (const auto& text : host.Texts("action")) {
        if (text.rfind("Calculating ", 0) == 0) {
            out.push_back(text);
        }
    }
    return out;
}

// Fixes the complete order of host calls. Width 25 has two progress columns, index 9 and 19: 9 /
// 25 is 36% and 19 / 25 is 76%. An added, dropped or moved call breaks the comparison.
TEST(ZoneMaps, StatusSequenceAndClosingMessage) {
    auto state = RandomState(25, 12, 3);
    const MapRun run = MakeMaps(state, "zones-status", true, true);
    ASSERT_EQ(run.result, analysis::Outcome::Done);
    const std::string folder = run.image.parent_path().string();
    std::vector<std::pair<std::string, std::string>> calls;
    for (const auto& call : run.host.calls) {
        calls.emplace_back(call.Kind, call.Text);
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"action", "Generating Zone System images and colour palette..."},
        {"action", "Calculating Ansel Adams' Zone System (36%)..."},
        {"action", "Calculating Ansel Adams' Zone System (76%)..."},
        {"action", "Adding key bar..."},
        {"action", "Saving image files..."},
        {"action", "DONE"},
        {"message", "R, G, B and luminance f-stops distribution images saved in:\r\n\r\n'" +
                        folder + "/img_ZON_R.gif'\r\n'" + folder + "/img_ZON_G.gif'\r\n'" + folder +
                        "/img_ZON_B.gif'\r\n'" + folder + "/img_ZON_L.gif'"},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(run.host.Count("beep"), 0);
}

// The percentage is column index / width * 100 at columns 9, 19, 29 and so on. Width 9 ends at
// index 8 and reports nothing; width 19 ends at 18 and reports once, 9 / 19 = 47%. Halves go to
// the even number: 22.5 becomes 22 and 47.5 becomes 48.
TEST(ZoneMaps, ProgressEveryTenColumnsRoundedHalfToEven) {
    struct Row {
        std::int32_t Width;
        bool AnselAdams;
        std::vector<std::string> Percent;
    };
    const std::vector<Row> rows{
        {9, true, {}},
        {10, true, {"90"}},
        {40, false, {"22", "48", "72", "98"}},  // exact halves: 22.5, 47.5, 72.5, 97.5
        {19, false, {"47"}},
        {200, true, {"4",  "10", "14", "20", "24", "30", "34", "40", "44", "50",
                     "55", "60", "64", "70", "74", "80", "84", "90", "94", "100"}},
        // 39 / 600 * 100 is exactly 6.5, 109 / 200 * 100 a little above 54.5.
        {600, false, {"2",  "3",  "5",  "6",  "8",  "10", "12", "13", "15", "16", "18", "20",
                      "22", "23", "25", "26", "28", "30", "32", "33", "35", "36", "38", "40",
                      "42", "43", "45", "46", "48", "50", "52", "53", "55", "56", "58", "60",
                      "62", "63", "65", "66", "68", "70", "72", "73", "75", "76", "78", "80",
                      "82", "83", "85", "86", "88", "90", "92", "93", "95", "96", "98", "100"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("width " + std::to_string(row.Width));
        // Four rows are enough, since the number of reports depends on the width alone.
        auto state = RandomState(row.Width, 4, 1);
        const MapRun run = MakeMaps(state, "zones-progress", row.AnselAdams, false);
        ASSERT_EQ(run.result, analysis::Outcome::Done);
        const auto texts = ProgressTexts(run.host);
        const std::string head = row.AnselAdams ? "Calculating Ansel Adams' Zone System ("
                                                : "Calculating digital 16-bit Zone System (";
        std::vector<std::string> expected;
        for (const auto& p : row.Percent) {
            expected.push_back(head + p + "%)...");
        }
        EXPECT_EQ(texts, expected);
    }
}

// Checks, when a cut-name message comes, that the file it names is not there yet.
class ProbeHost : public RecordingHost {
  public:
    // Looks at the disk at the moment of the call. After the run the files exist in any case, and
    // the order of message and file could no longer be told.
    void ShowMessage(std::string_view text) override {
        const std::size_t open = text.find('\'');
        if (text.rfind("Max output filename length exceeded.", 0) == 0 && open != text.npos) {
            // Takes the text between the quotes and relies on the closing quote being the last
            // character: for a text ending in 'ab' the length is size - open - 2 = 2.
            const std::string name(text.substr(open + 1, text.size() - open - 2));
            fileExistedAtMessage.push_back(fs::exists(folder / name));
        }
        // Passes the text on so that it is still recorded; without this the message counts in the
        // test would be zero.
        RecordingHost::ShowMessage(text);
    }
    // Must be set before the run, because the message holds a bare file name without its folder.
    fs::path folder;
    std::vector<bool> fileExistedAtMessage;
};

// Expects five messages in all: one before each of the four files and the closing one. A stem of
// 93 characters would make names of 93 + 10 = 103 characters.
TEST(ZoneMaps, LongNamesAreCutWithOneMessageBeforeEachFile) {
    auto state = RandomState(12, 12, 2);
    const std::string stem(93, 's');
    ProbeHost host;
    host.folder = testing::ScratchFolder("zones-longname");
    const fs::path image = host.folder / (stem + ".tif");
    ASSERT_EQ(CalculateEVZones(state, host, image.string(), true, false), analysis::Outcome::Done);
    const auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The cut name has 87 + 3 + 10 = 100 characters: the start of the stem, three dots, and
        // the untouched ending that tells the four maps apart.
        const std::string cut = std::string(87, 's') + "..._ZON_" + kLetters[i] + ".gif";
        EXPECT_EQ(
            messages[i],
            "Max output filename length exceeded. Filename will be truncated to '" + cut + "'");
        EXPECT_TRUE(fs::exists(host.folder / cut)) << cut;
        EXPECT_EQ(DecodeGif((host.folder / cut).string()).Width, 12);
    }
    // Four entries show that a name was found in each cut message, and their value shows that none
    // of the files existed at that time.
    EXPECT_EQ(host.fileExistedAtMessage, std::vector<bool>(4, false));
    EXPECT_EQ(messages[4].rfind("R, G, B and luminance", 0), 0u);
}

// Counts direct entries of any kind, including folders and pipes, so callers can notice leftovers
// as well as missing files. The results assume a scratch folder that starts out empty.
std::size_t FilesIn(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++n;
    }
    return n;
}

// The name is taken apart late, when the maps are already drawn, so the failure comes after the
// key bar and the saving step have been announced. The folder must stay empty all the same.
TEST(ZoneMaps, FileNameWithoutDotFailsAfterDrawingAndWritesNothing) {
    auto state = RandomState(20, 10, 4);
    RecordingHost host;
    const fs::path folder = testing::ScratchFolder("zones-nodot");
    EXPECT_EQ(CalculateEVZones(state, host, (folder / "img").string(), false, true),
              analysis::Outcome::Failed);
    EXPECT_EQ(FilesIn(folder), 0u);
    const auto actions = host.Texts("action");
    // An assertion that stops the test, since the index arithmetic below would wrap around with
    // fewer than three entries.
    ASSERT_GE(actions.size(), 3u);
    EXPECT_EQ(actions[actions.size() - 3], "Adding key bar...");
    EXPECT_EQ(actions[actions.size() - 2], "Saving image files...");
    EXPECT_EQ(actions.back(), "An unexpected error occurred");
    const auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("'CalculateEVZones'"), std::string::npos) << messages[0];
}

std::string FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string. Old maps have at least some text, so a
    // deleted one is noticed in the comparison.
    return {std::istreambuf_iterator<char>(in), {}};
}

// Old maps at every name but `blocked`, which gets a folder or a pipe.
struct OldMaps {
    // Contents in the order of kLetters; the entry of a blocked name stays empty and is not
    // compared.
    std::array<std::string, 4> Bytes;
};

// Pass 4 or more as `blocked` to get four ordinary files. In either case the folder ends up with
// four entries, which the later counts rely on.
OldMaps PlaceOldMaps(const fs::path& image, std::size_t blocked, bool pipe) {
    OldMaps old;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string name = MapName(image, kLetters[i]);
        if (i == blocked) {
            if (pipe) {
                EXPECT_EQ(::mkfifo(name.c_str(), 0600), 0);
            } else {
                fs::create_directory(name);
            }
            continue;
        }
        // The letter makes the contents differ, so maps that were swapped would be noticed too.
        old.Bytes[i] = "old map " + std::string(1, kLetters[i]);
        std::ofstream(name, std::ios::binary) << old.Bytes[i];
    }
    return old;
}

void ExpectOldMapsUntouched(const fs::path& image, const OldMaps& old, std::size_t blocked) {
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(std::string("map ") + kLetters[i]);
        const std::string name = MapName(image, kLetters[i]);
        // The blocked name is not read: opening a pipe for reading waits for a writer, and the
        // test would hang. The check also passes when nothing is there, but then the count of
        // entries at the end comes out wrong.
        if (i == blocked) {
            EXPECT_FALSE(fs::is_regular_file(name));
        } else {
            EXPECT_EQ(FileBytes(name), old.Bytes[i]);
        }
    }
    // Nothing else: no temporary is left behind.
    EXPECT_EQ(FilesIn(image.parent_path()), 4u);
}

// All four maps are replaced or none. On POSIX a file can be renamed onto a pipe but not onto a
// folder, so the two kinds of obstacle do not test the same thing.
TEST(ZoneMaps, AnyMapThatCannotBeWrittenLeavesEveryOldMapAsItWas) {
    auto state = RandomState(20, 10, 6);
    for (const bool pipe : {false, true}) {
        // The position matters: with the last map blocked, three maps that could be written come
        // before it, and their old contents must survive too.
        for (std::size_t blocked = 0; blocked < 4; ++blocked) {
            SCOPED_TRACE(std::string(pipe ? "pipe" : "folder") + " at map " + kLetters[blocked]);
            RecordingHost host;
            const fs::path folder = testing::ScratchFolder(
                std::string("zones-allornone-") + (pipe ? "pipe-" : "dir-") + kLetters[blocked]);
            const fs::path image = folder / "img.tif";
            const OldMaps old = PlaceOldMaps(image, blocked, pipe);
            EXPECT_EQ(CalculateEVZones(state, host, image.string(), true, false),
                      analysis::Outcome::Failed);
            ExpectOldMapsUntouched(image, old, blocked);
            const auto messages = host.Texts("message");
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_NE(messages[0].find("'CalculateEVZones'"), std::string::npos);
            // The error has to name the blocked file, not just the function, so that the user can
            // tell which of the four is in the way.
            EXPECT_NE(messages[0].find(MapName(image, kLetters[blocked])), std::string::npos)
                << messages[0];
            EXPECT_EQ(host.action, "An unexpected error occurred");
            for (const auto& text : host.Texts("action")) {
                EXPECT_NE(text, "DONE");
            }
        }
    }
}

TEST(ZoneMaps, AFullDiskLeavesEveryOldMapAsItWas) {
    // A file size limit stands in for a disk that fills up: every write beyond it fails
    // (EFBIG). It lies between the sizes of the smallest and the largest map, so some maps
    // could be written and others not.
    auto state = RandomState(40, 30, 12);
    // A first run with the same state and options measures the map sizes, so the limit adapts to
    // the encoder and is not a fixed number here.
    const fs::path sizes = testing::ScratchFolder("zones-full-sizes");
    RecordingHost sizing;
    ASSERT_EQ(CalculateEVZones(state, sizing, (sizes / "img.tif").string(), true, true),
              analysis::Outcome::Done);
    std::vector<std::uintmax_t> bytes;
    for (const char letter : kLetters) {
        bytes.push_back(fs::file_size(MapName(sizes / "img.tif", letter)));
    }
    const auto [smallest, largest] = std::minmax_element(bytes.begin(), bytes.end());
    ASSERT_LT(*smallest, *largest);
    // Halving rounds down but stays in range: for 900 and 901 bytes the limit is 900, which the
    // smallest map still fits and the largest exceeds.
    const auto limitBytes = static_cast<rlim_t>((*smallest + *largest) / 2);

    const fs::path folder = testing::ScratchFolder("zones-full");
    const fs::path image = folder / "img.tif";
    // Index 4 blocks none of the names. This has to happen before the limit is set, so that
    // preparing the folder cannot fail.
    const OldMaps old = PlaceOldMaps(image, 4, false);
    // The limit belongs to the process, and a lowered hard limit cannot be raised again without
    // privileges. Setting it in a child keeps it away from the tests that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The signal is ignored above because its default action ends the process; ignored, the
        // write returns an error that the code can handle.
        const rlimit limit{limitBytes, limitBytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        RecordingHost host;
        // In the child no gtest assertion is used, since its result would stay in the child's
        // memory. The exit status carries the verdict, and _exit leaves without running the
        // handlers of the copied test program.
        const analysis::Outcome result = CalculateEVZones(state, host, image.string(), true, true);
        const bool reported = host.Texts("message").size() == 1;
        ::_exit(result == analysis::Outcome::Failed && reported ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The status holds an exit code only after a normal exit; a child ended by a signal must stop
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run did not fail with one error box";
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(FileBytes(MapName(image, kLetters[i])), old.Bytes[i]) << kLetters[i];
    }
    EXPECT_EQ(FilesIn(folder), 4u);
}

// Announcing all names up front would give four messages here; the run stops at the second map, so
// two is the proof that each name is reported when its turn comes.
TEST(ZoneMaps, EachCutNameIsAnnouncedJustBeforeItsFile) {
    auto state = RandomState(6, 6, 8);
    RecordingHost host;
    const fs::path folder = testing::ScratchFolder("zones-cut-order");
    const std::string stem(93, 'c');
    // The green map cannot be written: only the red and green names are announced.
    fs::create_directory(folder / (std::string(87, 'c') + "..._ZON_G.gif"));
    // The folder created above bears the shortened name, not the full one, because that is the
    // name the green map is written under.
    EXPECT_EQ(CalculateEVZones(state, host, (folder / (stem + ".tif")).string(), true, false),
              analysis::Outcome::Failed);
    std::size_t cutMessages = 0;
    for (const auto& text : host.Texts("message")) {
        // Counted by prefix, since the error message of the failed run is in the same list.
        cutMessages += text.rfind("Max output filename length exceeded.", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(cutMessages, 2u);
}

TEST(ZoneMaps, WritesIntoAnotherFolderWhenAsked) {
    auto state = RandomState(8, 8, 9);
    RecordingHost host;
    const fs::path out = testing::ScratchFolder("zones-outdir");
    // The folder does not exist, so writing there by mistake would fail. The name has two dots and
    // just the last part is removed, which leaves "photo.v2".
    const std::string image = "/nonexistent-folder/photo.v2.tiff";
    ASSERT_EQ(CalculateEVZones(state, host, image, true, true, out.string()),
              analysis::Outcome::Done);
    for (const char letter : kLetters) {
        EXPECT_TRUE(fs::exists(out / (std::string("photo.v2_ZON_") + letter + ".gif"))) << letter;
    }
}

TEST(ZoneMaps, MapsBeyondTheGifLimitAreRefusedBeforeAnyCanvas) {
    // Four canvases of these sizes would take gigabytes; the refusal comes first.
    struct Row {
        std::int32_t Width;
        std::int32_t Height;
        bool KeyBar;
    };
    // Each row breaks the limit in another way: height, width, and width with the bar. In the
    // last, 65535 is still allowed, but 11 rows give a bar of 11 / 11 = 1 column and 65536 in
    // total.
    const std::vector<Row> rows{{1, 100000, false}, {70000, 1, false}, {65535, 11, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.Width) + "x" + std::to_string(row.Height));
        auto state = MakeState(row.Width, row.Height, 3, imaging::SampleType::U8,
                               [](std::int32_t, std::int32_t) {
                                   return std::array<std::uint16_t, 3>{1, 2, 3};
                               });
        RecordingHost host;
        const fs::path folder = testing::ScratchFolder("zones-too-large");
        EXPECT_EQ(CalculateEVZones(state, host, (folder / "img.tif").string(), true, row.KeyBar),
                  analysis::Outcome::Failed);
        const auto messages = host.Texts("message");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find("at most 65535 pixels a side"), std::string::npos)
            << messages[0];
        EXPECT_EQ(FilesIn(folder), 0u);
        // Progress text would mean that the zones had been worked out before the size was refused.
        for (const auto& text : host.Texts("action")) {
            EXPECT_EQ(text.find("Calculating"), std::string::npos) << text;
        }
    }
}

// Three states that must be refused: one without pixels, one whose width disagrees with its
// bitmap, and one with gamma 0.
TEST(ZoneMaps, RefusesAStateWithoutPixels) {
    analysis::AnalysisState state;
    // Shared by the three runs, so its messages add up: one after the first and three at the end,
    // that is, one for each refusal.
    RecordingHost host;
    const fs::path folder = testing::ScratchFolder("zones-empty");
    EXPECT_EQ(CalculateEVZones(state, host, (folder / "img.tif").string(), true, true),
              analysis::Outcome::Failed);
    EXPECT_EQ(FilesIn(folder), 0u);
    ASSERT_EQ(host.Count("message"), 1);
    EXPECT_NE(host.Texts("message")[0].find("No image is loaded"), std::string::npos);

    auto mismatched = RandomState(8, 8, 1);
    // The bitmap keeps its 8 columns; trusting the stated 9 would mean reading beyond each row.
    mismatched.ImageWidth = 9;
    EXPECT_EQ(CalculateEVZones(mismatched, host, (folder / "img.tif").string(), true, true),
              analysis::Outcome::Failed);
    auto badGamma = RandomState(8, 8, 1);
    badGamma.Gamma = 0.0F;
    EXPECT_EQ(CalculateEVZones(badGamma, host, (folder / "img.tif").string(), true, true),
              analysis::Outcome::Failed);
    EXPECT_EQ(FilesIn(folder), 0u);
    EXPECT_EQ(host.Count("message"), 3);
}

TEST(ZoneMaps, TinyImagesGetTheirKeyBarWithoutFailing) {
    // Under eleven rows the key step is below one pixel: zero-width bars, text size 0 or 1, and
    // the watermark above the top edge must all be drawn (or dropped) without a failure.
    for (const bool anselAdams : {true, false}) {
        // The heights lie around the points where something changes. In the Ansel Adams system 5 /
        // 11 rounds to a bar of 0 columns and 6 / 11 to 1; in the digital one 6 / 18 gives 0 and
        // 10 / 18 gives 1. Up to height 5 the watermark is fully above the image, and from 6 on
        // part of it shows.
        for (const std::int32_t height : {1, 2, 5, 6, 10, 11, 17, 25}) {
            SCOPED_TRACE(std::string(anselAdams ? "A" : "D") + " height " + std::to_string(height));
            auto state = RandomState(3, height, static_cast<unsigned>(height));
            const MapRun run = MakeMaps(state, "zones-tiny", anselAdams, true);
            ASSERT_EQ(run.result, analysis::Outcome::Done)
                << (run.host.calls.empty() ? "" : run.host.calls.back().Text);
            // Worked out here from the height, not taken from ComputeKeyBarLayout, so that the
            // layout is checked as well. For 17 rows the bar has 2 columns with 11 steps and 1
            // with 18.
            const std::int32_t bar = static_cast<std::int32_t>(
                std::nearbyint(static_cast<double>(height) / (anselAdams ? 11.0 : 18.0)));
            const DecodedGif gif = DecodeGif(MapName(run.image, 'L'));
            EXPECT_EQ(gif.Width, 3 + bar);
            EXPECT_EQ(gif.Height, height);
        }
    }
}

}  // namespace
}  // namespace levrano::zones
