// The zone shares that a zone-map run counts.

#include "zones/zone_shares.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis_state.h"
#include "imaging/decoded_image.h"
#include "tests/support/recording_host.h"
#include "tests/support/samples.h"
#include "zones/zone_classifier.h"
#include "zones/zone_maps.h"

namespace levrano::zones {
namespace {

namespace fs = std::filesystem;
using testing::RecordingHost;

// The order is that of the four columns in Pixels and Levels: index 3 is the luminance, and each
// letter also ends a map's file name, as in img_ZON_R.gif.
constexpr std::array<char, 4> kLetters{'R', 'G', 'B', 'L'};

// Builds a loaded state by hand, with no file behind it, from seeded noise. The depth, scale and
// thresholds all follow from `type` and have to agree with one another, since zones are worked out
// on scaled levels and not on raw samples.
analysis::AnalysisState RandomState(std::int32_t width, std::int32_t height, std::int32_t channels,
                                    imaging::SampleType type, unsigned seed) {
    analysis::AnalysisState state;
    state.Bitmap = imaging::AllocateBitmap(width, height, channels, type);
    const bool wide = type == imaging::SampleType::U16;
    state.Bitmap.BitsPerComponent = wide ? 16 : 8;
    state.Bitmap.ValueBits = state.Bitmap.BitsPerComponent;
    state.ImageWidth = width;
    state.ImageHeight = height;
    state.BitDepth = state.Bitmap.BitsPerComponent;
    // Brings 8-bit samples onto the 16-bit scale: the top sample 255 becomes 255 * 256 = 65280,
    // which is the MaxLevel set below.
    state.LevelScale = wide ? 1 : 256;
    state.MaxLevel = wide ? 65535 : 65280;
    state.BurntThreshold = wide ? 65100 : 65280;
    // In 8-bit images 120 falls between the first two scaled levels, 0 and 256, so only sample 0
    // lies under it.
    state.BlackThreshold = 120;
    state.ImageLoaded = true;
    std::mt19937 random(seed);
    const int top = wide ? 65535 : 255;
    std::uniform_int_distribution<int> any(0, top);
    std::uniform_int_distribution<int> dark(0, wide ? 900 : 8);
    for (std::int32_t y = 0; y < height; ++y) {
        // Runs over samples and not pixels, so every channel of a pixel gets a draw of its own.
        for (std::size_t i = 0; i < state.Bitmap.RowSamples(); ++i) {
            // Half in the shadows, where the zones are narrow and the black threshold lies.
            const int v = random() % 2 == 0 ? any(random) : dark(random);
            if (wide) {
                state.Bitmap.MutableRow16(y)[i] = static_cast<std::uint16_t>(v);
            } else {
                state.Bitmap.MutableRow8(y)[i] = static_cast<std::uint8_t>(v);
            }
        }
    }
    return state;
}

/// Line of the table that holds zone index `zone` (brightest line first).
std::size_t RowOfZone(std::int16_t zone, bool anselAdams) {
    if (anselAdams) {
        return zone >= 9 ? static_cast<std::size_t>(kBurntZone - zone) : 10;
    }
    return static_cast<std::size_t>(kBurntZone - zone);
}

/// The table counted the plain way: each pixel of the area read on its own and classified by
/// ZoneOfLevel, levels gathered in sets (luminance, summed exactly, in whole levels).
ZoneShares ReferenceShares(const analysis::AnalysisState& state, bool anselAdams) {
    const analysis::ImageRegion area = analysis::AnalysedArea(state);
    // Must cover every index RowOfZone can give, because the vectors below are indexed without a
    // check.
    const std::size_t rows = anselAdams ? 11 : 18;
    std::vector<std::array<std::int64_t, 4>> pixels(rows);
    std::vector<std::array<std::set<std::int64_t>, 4>> levels(rows);
    for (std::int32_t x = area.X; x < area.X + area.Width; ++x) {
        for (std::int32_t y = area.Y; y < area.Y + area.Height; ++y) {
            imaging::PixelColor c;
            imaging::ColorAt(state.Bitmap, x, y, c);
            // Widened before the product, then scaled: an 8-bit 200 becomes level 51200.
            const std::array<std::int64_t, 3> rgb{std::int64_t{c.Red} * state.LevelScale,
                                                  std::int64_t{c.Green} * state.LevelScale,
                                                  std::int64_t{c.Blue} * state.LevelScale};
            // Same order as kLetters. The luminance keeps its fraction here, so its zone is chosen
            // from the exact value.
            const std::array<double, 4> level{
                static_cast<double>(rgb[0]), static_cast<double>(rgb[1]),
                static_cast<double>(rgb[2]), LuminanceLevel(rgb[0], rgb[1], rgb[2])};
            for (std::size_t m = 0; m < 4; ++m) {
                const std::size_t row = RowOfZone(ZoneOfLevel(state, level[m]), anselAdams);
                ++pixels[row][m];
                // The set keeps a repeated level once. Rounding down matters for the luminance
                // alone: 1000.2 and 1000.9 both count as level 1000.
                levels[row][m].insert(static_cast<std::int64_t>(std::floor(level[m])));
            }
        }
    }
    ZoneShares shares;
    shares.AnselAdams = anselAdams;
    shares.PixelsPerMap = std::int64_t{area.Width} * area.Height;
    for (std::size_t row = 0; row < rows; ++row) {
        // Label is left unset, so the comparison with a real run covers the figures and not the
        // names of the lines.
        ZoneShareRow line;
        for (std::size_t m = 0; m < 4; ++m) {
            line.Pixels[m] = pixels[row][m];
            line.Levels[m] = static_cast<std::int32_t>(levels[row][m].size());
        }
        shares.Rows.push_back(line);
    }
    return shares;
}

// One run to compare. Name becomes part of a scratch folder and of the googletest name, so it must
// be unique and made of letters, digits or underscores.
struct SharesCase {
    const char* Name;
    bool AnselAdams;
    std::int32_t Channels;
    imaging::SampleType Type;
    std::optional<analysis::ImageRegion> Region;
};

// googletest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const SharesCase& row, std::ostream* out) {
    *out << row.Name;
}

class ZoneSharesTest : public ::testing::TestWithParam<SharesCase> {};

TEST_P(ZoneSharesTest, EqualAPerPixelCountAndAddUpToTheMappedArea) {
    const SharesCase& c = GetParam();
    analysis::AnalysisState state = RandomState(61, 47, c.Channels, c.Type, 3);
    // Has to be set before both the run and ReferenceShares, which read the area from the state.
    state.Region = c.Region;
    RecordingHost host;
    const fs::path image = testing::ScratchFolder(std::string("zone-shares-") + c.Name) / "img.tif";
    ZoneShares shares;
    ASSERT_EQ(CalculateEVZones(state, host, image.string(), c.AnselAdams, true, {},
                               ZoneMapFormat::Gif, &shares),
              analysis::Outcome::Done);

    const ZoneShares expected = ReferenceShares(state, c.AnselAdams);
    EXPECT_EQ(shares.AnselAdams, c.AnselAdams);
    EXPECT_EQ(shares.PixelsPerMap, expected.PixelsPerMap);
    // Stops the test on a mismatch, as the loop uses one index for both tables.
    ASSERT_EQ(shares.Rows.size(), expected.Rows.size());
    for (std::size_t row = 0; row < shares.Rows.size(); ++row) {
        SCOPED_TRACE("line " + shares.Rows[row].Label);
        EXPECT_EQ(shares.Rows[row].Pixels, expected.Rows[row].Pixels);
        EXPECT_EQ(shares.Rows[row].Levels, expected.Rows[row].Levels);
    }
    // Needs no reference: each pixel belongs to exactly one line per column, so a pixel dropped or
    // counted twice shows up here. The 33 by 40 region must give 1320 in every column.
    for (std::size_t m = 0; m < 4; ++m) {
        std::int64_t sum = 0;
        for (const ZoneShareRow& row : shares.Rows) {
            sum += row.Pixels[m];
        }
        EXPECT_EQ(sum, shares.PixelsPerMap) << kLetters[m];
    }
}

// Both tables run with and without a region. The grey region starts at x = 1 and is 60 wide, so it
// ends exactly at the right edge of the 61-pixel image.
INSTANTIATE_TEST_SUITE_P(
    Runs, ZoneSharesTest,
    ::testing::Values(SharesCase{"AnselAdamsRgb16", true, 3, imaging::SampleType::U16,
                                 std::nullopt},
                      SharesCase{"DigitalRgb16", false, 3, imaging::SampleType::U16, std::nullopt},
                      SharesCase{"DigitalRgb16Region", false, 3, imaging::SampleType::U16,
                                 analysis::ImageRegion{5, 3, 33, 40}},
                      SharesCase{"AnselAdamsGrey8Region", true, 1, imaging::SampleType::U8,
                                 analysis::ImageRegion{1, 1, 60, 20}}),
    [](const ::testing::TestParamInfo<SharesCase>& row) { return std::string(row.param.Name); });

// Gives an empty string when the file cannot be opened. Two missing maps would therefore compare
// equal, which is why the caller also checks that the bytes are not empty.
std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Maps the same pixels twice, once as a region of a larger image and once as an image of their
// own, and expects identical files and shares. Anything that leaks in from outside the region, or
// depends on its position, makes the two differ.
TEST(ZoneMapsOfARegion, AreTheMapsOfTheRegionCroppedIntoItsOwnImage) {
    const analysis::ImageRegion region{7, 4, 40, 33};
    analysis::AnalysisState whole = RandomState(61, 47, 3, imaging::SampleType::U16, 9);
    whole.Region = region;
    // Only the depth, scale and thresholds of this state are kept; its single pixel and its size
    // are replaced below.
    analysis::AnalysisState cropped = RandomState(1, 1, 3, imaging::SampleType::U16, 9);
    cropped.Bitmap =
        imaging::AllocateBitmap(region.Width, region.Height, 3, imaging::SampleType::U16);
    // The new bitmap replaces the one RandomState had set up, so its depth fields must be filled
    // in again.
    cropped.Bitmap.BitsPerComponent = 16;
    cropped.Bitmap.ValueBits = 16;
    cropped.ImageWidth = region.Width;
    cropped.ImageHeight = region.Height;
    for (std::int32_t y = 0; y < region.Height; ++y) {
        for (std::size_t i = 0; i < cropped.Bitmap.RowSamples(); ++i) {
            // Samples are interleaved, three to a pixel: the first one copied is sample 7 * 3 = 21
            // of source row 4.
            cropped.Bitmap.MutableRow16(y)[i] =
                whole.Bitmap.Row16(region.Y + y)[static_cast<std::size_t>(region.X) * 3 + i];
        }
    }
    for (const bool anselAdams : {true, false}) {
        SCOPED_TRACE(anselAdams ? "Ansel Adams" : "digital");
        RecordingHost host;
        // Both images are called img.tif in separate folders, so the maps have equal names and can
        // be paired by letter.
        const fs::path a = testing::ScratchFolder("zone-region-whole") / "img.tif";
        const fs::path b = testing::ScratchFolder("zone-region-crop") / "img.tif";
        ZoneShares regionShares;
        ZoneShares cropShares;
        ASSERT_EQ(CalculateEVZones(whole, host, a.string(), anselAdams, true, {},
                                   ZoneMapFormat::Gif, &regionShares),
                  analysis::Outcome::Done);
        ASSERT_EQ(CalculateEVZones(cropped, host, b.string(), anselAdams, true, {},
                                   ZoneMapFormat::Gif, &cropShares),
                  analysis::Outcome::Done);
        for (const char letter : kLetters) {
            const std::string name = std::string("img_ZON_") + letter + ".gif";
            const std::string bytes = Bytes(a.parent_path() / name);
            EXPECT_FALSE(bytes.empty());
            EXPECT_EQ(bytes, Bytes(b.parent_path() / name)) << letter;
        }
        EXPECT_EQ(ZoneSharesText(regionShares, "."), ZoneSharesText(cropShares, "."));
    }
}

TEST(ZoneSharesText, OneLinePerZoneWithTheLocalesDecimalMark) {
    ZoneShares shares;
    shares.AnselAdams = false;
    shares.PixelsPerMap = 2000;
    // The digital table has 18 lines; those not filled in below keep their defaults and are not
    // checked one by one.
    shares.Rows.resize(18);
    // Each column adds up to PixelsPerMap over the three filled lines, for red 1 + 3 + 1996 =
    // 2000.
    shares.Rows[0] = {"burnt", {1, 0, 0, 0}, {1, 0, 0, 0}};
    shares.Rows[1] = {"16", {3, 2000, 0, 0}, {2, 41, 0, 0}};
    shares.Rows[17] = {"black", {1996, 0, 2000, 2000}, {1, 0, 1, 1}};
    const std::string text = ZoneSharesText(shares, ",");
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find("\r\n", start);
        // On the last piece `end` is npos, and substr cuts the oversized length to what remains. A
        // line break at the very end of the text would add an empty 21st line.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 2;
    }
    // A heading, the column titles and 18 zones. The check must stop the test, since lines[19] is
    // read below.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0], "Zone shares (digital 16-bit): % of pixels, levels");
    EXPECT_EQ(lines[1], "  Zone   R           G           B           L");
    // 1 in 2000 is 0.05 %, which rounds to even: 0.
    EXPECT_EQ(lines[2], "  burnt  0% 1        0% 0        0% 0        0% 0");
    // 3 in 2000 is 0.15 %, a tie that goes to the even tenth, 0.2.
    EXPECT_EQ(lines[3], "  16     0,2% 2      100% 41     0% 0        0% 0");
    EXPECT_EQ(lines[19], "  black  99,8% 1     0% 0        100% 1      100% 1");

    // The third argument puts tabs between the columns in place of padding.
    const std::string tabbed = ZoneSharesText(shares, ".", true);
    EXPECT_NE(tabbed.find("\r\n  Zone\tR\tG\tB\tL\r\n"
                          "  burnt\t0% 1\t0% 0\t0% 0\t0% 0\r\n"
                          "  16\t0.2% 2\t100% 41\t0% 0\t0% 0\r\n"),
              std::string::npos)
        << tabbed;
}

}  // namespace
}  // namespace levrano::zones
