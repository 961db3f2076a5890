/*
 * Checks the histogram analysis from its level arithmetic up to complete runs on an analysis
 * state. The lower tests compare channel, scale, log bin and caption results with worked values.
 * The parameterised test builds the tables with several worker counts and requires them to equal
 * those of ReferenceAnalysis, a slow count written separately here. The fixture tests install a
 * bitmap with Adopt, run ProcessLoadedImage, then read both the state and what the host recorded.
 * Many of them run it repeatedly on one state, because results left by an earlier run affect the
 * next.
 */
#include "analysis/histogram.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/histogram_internal.h"
#include "imaging/decoded_image.h"
#include "tests/analysis/fixtures.h"
#include "tests/support/recording_host.h"
#include "util/error.h"

namespace levrano::analysis {
namespace {

using testing::Adopt;
using testing::MakeBitmap;
using testing::RandomBitmap;
using testing::RecordingHost;

/// The plain per-pixel definition: columns outer, rows inner, one pixel read at a time, every
/// value classified on its own; the log bins computed level by level.
struct Reference {
    ChannelTable Histo;
    // Index 0 is red, 1 green and 2 blue, as in the tables.
    std::array<std::int32_t, 3> Black{};
    std::array<std::int32_t, 3> Burnt{};
    ChannelTable LogHisto;
};

// Counts all pixels first and then derives the log bins from the finished Histo, so the second
// half never touches the bitmap. It works out scale and bins itself instead of calling
// LevelScaleOf or LogBinOfLevel, so an error in those cannot cancel out in the comparison.
// BayerChannel is shared with the tested code, which is why its site table has a test of its own.
Reference ReferenceAnalysis(const imaging::DecodedImage& bitmap, std::int16_t bitDepth, bool raw,
                            std::int16_t pattern, std::int32_t black, std::int32_t burnt,
                            float gamma) {
    Reference r;
    for (auto& t : r.Histo) {
        t.assign(65536, 0);
    }
    for (auto& t : r.LogHisto) {
        t.assign(4096, 0);
    }
    // Stretches components to the 16-bit level range: depth 8 gives 256, 12 gives 16 and 16 gives
    // 1.
    const auto scale = static_cast<std::int32_t>(std::lround(std::pow(2.0, 16 - bitDepth)));
    auto count = [&](Channel ch, std::int32_t v) {
        // Both thresholds are inclusive, and black wins if a value meets both. Black and burnt
        // values still enter Histo below.
        if (v <= black) {
            ++r.Black[ChannelIndex(ch)];
        } else if (v >= burnt) {
            ++r.Burnt[ChannelIndex(ch)];
        }
        // The checked at() throws for a level past 65535 instead of writing outside the table.
        ++r.Histo[ChannelIndex(ch)].at(static_cast<std::size_t>(v));
    };
    for (std::int32_t x = 0; x < bitmap.Width; ++x) {
        for (std::int32_t y = 0; y < bitmap.Height; ++y) {
            imaging::PixelColor c;
            imaging::ColorAt(bitmap, x, y, c);
            if (raw) {
                // A raw pixel adds one count, to the channel of its site, and only its red
                // component is read. value() throws for a pattern outside 1 to 4.
                count(BayerChannel(x, y, static_cast<Bayer>(pattern)).value(),
                      std::int32_t{c.Red} * scale);
            } else {
                count(Channel::Red, std::int32_t{c.Red} * scale);
                count(Channel::Green, std::int32_t{c.Green} * scale);
                count(Channel::Blue, std::int32_t{c.Blue} * scale);
            }
        }
    }
    // Turns a natural logarithm into 256 bins per halving of the value, so 4096 bins span 16
    // halvings. Level 32768 at gamma 1 gives about -255.99, floored to -256, hence bin 3840.
    const double k = 256.0 / std::log(2.0);
    for (std::size_t ch = 0; ch < 3; ++ch) {
        // Both thresholds are left out. With black at least 0 the logarithm never sees level 0,
        // and with burnt at most 65535 the value stays below 1, so the bin cannot exceed 4095.
        for (std::int32_t l = black + 1; l <= burnt - 1; ++l) {
            const std::int32_t n = r.Histo[ch][static_cast<std::size_t>(l)];
            if (n > 0) {
                const double v = std::pow(l / 65535.0, static_cast<double>(gamma));
                const auto bin = static_cast<std::int32_t>(std::floor(std::log(v) * k)) + 4096;
                // Dark levels can fall below the first bin and are dropped: level 1 at gamma 2.2
                // gives -4916. LogHisto may therefore hold fewer counts than Histo.
                if (bin >= 0) {
                    r.LogHisto[ch][static_cast<std::size_t>(bin)] += n;
                }
            }
        }
    }
    return r;
}

TEST(BayerChannelTest, FollowsTheSiteTableOfEveryPattern) {
    // Rows: pattern; columns: (even, even), (odd, even), (even, odd), (odd, odd).
    constexpr Channel R = Channel::Red;
    constexpr Channel G = Channel::Green;
    constexpr Channel B = Channel::Blue;
    // Column index is x % 2 + 2 * (y % 2), so site (2, 3) reads column 2.
    const Channel expected[4][4] = {{R, G, G, B}, {B, G, G, R}, {G, R, B, G}, {G, B, R, G}};
    for (std::int16_t pattern = 1; pattern <= 4; ++pattern) {
        SCOPED_TRACE("pattern " + std::to_string(pattern));
        // Four rows and columns cover the 2x2 cell twice each way, which shows that it repeats.
        for (std::int32_t y = 0; y < 4; ++y) {
            for (std::int32_t x = 0; x < 4; ++x) {
                EXPECT_EQ(BayerChannel(x, y, static_cast<Bayer>(pattern)),
                          expected[pattern - 1][(x % 2) + 2 * (y % 2)])
                    << x << "," << y;
            }
        }
    }
    // Patterns just outside 1 to 4 give no channel rather than a default one.
    EXPECT_EQ(BayerChannel(0, 0, static_cast<Bayer>(0)), std::nullopt);
    EXPECT_EQ(BayerChannel(1, 1, static_cast<Bayer>(5)), std::nullopt);
}

// The top level is the largest component times the scale, not always 65535: for 12 bits it is 4095
// * 16 = 65520.
TEST(LevelScaleTest, TopLevelOfEveryDepth) {
    struct Row {
        std::int16_t depth;
        std::int16_t scale;
        std::int32_t top;
    };
    for (const Row& row : {Row{8, 256, 65280}, Row{10, 64, 65472}, Row{12, 16, 65520},
                           Row{15, 2, 65534}, Row{16, 1, 65535}}) {
        SCOPED_TRACE(row.depth);
        EXPECT_EQ(LevelScaleOf(row.depth), row.scale);
        EXPECT_EQ(MaxLevelOf(row.depth), row.top);
    }
}

TEST(LogBinOfLevelTest, EdgeBinsAtEveryGamma) {
    // At gamma 2.2 bin 0 begins at about level 423.8, so 424 is the first level with a bin of its
    // own in the table.
    EXPECT_LT(LogBinOfLevel(423, 2.2F), 0);
    EXPECT_EQ(LogBinOfLevel(424, 2.2F), 0);
    for (std::int32_t l = 1; l <= 423; ++l) {
        ASSERT_LT(LogBinOfLevel(l, 2.2F), 0) << l;
    }
    // Level 1 lies just under 16 halvings below the top, about -4095.99 bins, which floors to
    // exactly the first bin.
    EXPECT_EQ(LogBinOfLevel(1, 1.0F), 0);
    for (int tenths = 10; tenths <= 22; ++tenths) {
        const float gamma = static_cast<float>(tenths) / 10.0F;
        SCOPED_TRACE(gamma);
        // The level just below the top gives a tiny negative value that floors to -1, hence bin
        // 4095 whatever the gamma here.
        EXPECT_EQ(LogBinOfLevel(65534, gamma), 4095);
    }
    // One EV below the top starts bin 3840 at gamma 1.
    EXPECT_EQ(LogBinOfLevel(32768, 1.0F), 3840);
    EXPECT_EQ(LogBinOfLevel(32767, 1.0F), 3839);
    // Zero has no logarithm; it must still come back as a negative bin, like other levels below
    // the table.
    EXPECT_LT(LogBinOfLevel(0, 1.0F), 0);
}

TEST(LogBinOfLevelTest, BinsOfARunOfLevelsAreEachLevelsOwnAtAnyGamma) {
    // The run skips the levels that cannot start a bin; every level must still get exactly
    // the bin it gets on its own, wherever the run starts and ends.
    struct Run {
        std::int32_t First;
        std::int32_t Last;
    };
    // The gammas run from 0.1 to 3.0. At 0.1 the levels from 1 to 65534 crowd into the top 410
    // bins, so many neighbours share one; at high gamma neighbouring dark levels lie many bins
    // apart.
    for (int tenths = 1; tenths <= 30; ++tenths) {
        const float gamma = static_cast<float>(tenths) / 10.0F;
        SCOPED_TRACE(gamma);
        for (const Run run :
             {Run{0, 65535}, Run{1, 65534}, Run{424, 425}, Run{7, 7}, Run{32767, 40000}}) {
            const std::vector<std::int32_t> bins =
                internal::LogBinsOfLevels(run.First, run.Last, gamma);
            // Both ends belong to the run, so 424..425 must give two bins. The assertion also
            // guards the indexing below.
            ASSERT_EQ(bins.size(), static_cast<std::size_t>(run.Last - run.First + 1));
            for (std::int32_t l = run.First; l <= run.Last; ++l) {
                ASSERT_EQ(bins[static_cast<std::size_t>(l - run.First)], LogBinOfLevel(l, gamma))
                    << "level " << l << " of " << run.First << ".." << run.Last;
            }
        }
    }
    // A run whose last level precedes its first is empty, not an error.
    EXPECT_TRUE(internal::LogBinsOfLevels(5, 4, 2.2F).empty());
}

TEST(ImageCaptionTest, MegapixelsRoundToEvenInShortestForm) {
    struct Row {
        std::int32_t W, H;
        std::int16_t Bits;
        const char* Mark;
        const char* Expected;
    };
    // The ties show the rounding: 15000 pixels are 0.015 Mpx and become 0.02, while 25000 are
    // 0.025 and also become 0.02. 5000 pixels, 0.005 Mpx, go down to 0, and trailing zeros are
    // left off.
    const Row rows[] = {
        {3008, 2000, 16, ".", "3008x2000 (6.02 Mpx) 16-bit image"},
        {3008, 2000, 16, ",", "3008x2000 (6,02 Mpx) 16-bit image"},
        {100, 50, 8, ".", "100x50 (0 Mpx) 8-bit image"},
        {100, 150, 8, ".", "100x150 (0.02 Mpx) 8-bit image"},
        {100, 250, 8, ".", "100x250 (0.02 Mpx) 8-bit image"},
        {1000, 1000, 16, ".", "1000x1000 (1 Mpx) 16-bit image"},
        {6000, 4000, 8, ".", "6000x4000 (24 Mpx) 8-bit image"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Expected);
        EXPECT_EQ(ImageCaption(row.W, row.H, row.Bits, row.Mark), row.Expected);
    }
    // 65536 * 32768 is 2^31, one more than a signed 32-bit count can hold, so the caption must be
    // refused.
    EXPECT_THROW(ImageCaption(65536, 32768, 16, "."), LevranoError);
}

/// One random image under one set of settings, compared with the reference definition.
struct Case {
    const char* Name;
    std::int32_t Width, Height, Channels;
    std::int16_t Bits;
    bool Raw;
    // The reference uses the pattern only when Raw is set.
    std::int16_t Pattern;
    // Thresholds are levels on the 16-bit scale, not components: in an 8-bit row, 512 and 65024
    // stand for components 2 and 254.
    std::int32_t Black, Burnt;
    float Gamma;
    bool Sparse;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case& row, std::ostream* os) {
    *os << row.Name;
}

class AccumulationTest : public ::testing::TestWithParam<Case> {};

TEST_P(AccumulationTest, EqualsThePerPixelDefinition) {
    const Case& c = GetParam();
    // The seed comes from the image size, so a row gets the same image on each run of one build:
    // 37x29 uses 37 * 7919 + 29 = 293032.
    const auto bitmap =
        RandomBitmap(c.Width, c.Height, c.Channels, c.Bits,
                     static_cast<std::uint32_t>(c.Width * 7919 + c.Height), c.Sparse);
    const Reference expected =
        ReferenceAnalysis(bitmap, c.Bits, c.Raw, c.Pattern, c.Black, c.Burnt, c.Gamma);
    // The reference is computed once; the tables must match it exactly however the work is
    // divided.
    for (unsigned workers : {1u, 3u, 8u}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        internal::AccumulationSettings settings;
        settings.BitDepth = c.Bits;
        // The same power of two that the reference reaches through pow: 12 bits give 1 << 4 = 16.
        settings.LevelScale = static_cast<std::int16_t>(1 << (16 - c.Bits));
        settings.Raw = c.Raw;
        settings.BayerPattern = static_cast<Bayer>(c.Pattern);
        settings.Workers = workers;
        const auto tables = internal::BuildTables(bitmap, settings, c.Black, c.Burnt, c.Gamma);
        EXPECT_EQ(tables.Histo, expected.Histo);
        EXPECT_EQ(tables.BlackCount, expected.Black);
        EXPECT_EQ(tables.BurntCount, expected.Burnt);
        EXPECT_EQ(tables.LogHisto, expected.LogHisto);
    }
}

// The rows cross depth, channel count, thresholds, gamma and Bayer pattern. Odd raw sizes cut the
// 2x2 cell at the edges, and three-channel raw rows show that green and blue are ignored. Names
// become part of the test names, so they must be unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    RandomImages, AccumulationTest,
    ::testing::Values(Case{"Rgb16", 37, 29, 3, 16, false, 1, 0, 65535, 2.2F, false},
                      Case{"Rgb16Sparse", 64, 33, 3, 16, false, 1, 100, 65100, 1.8F, true},
                      Case{"Rgb8", 31, 17, 3, 8, false, 1, 0, 65280, 2.2F, false},
                      Case{"Rgb8Thresholds", 19, 23, 3, 8, false, 1, 512, 65024, 1.0F, true},
                      Case{"Grey16", 41, 13, 1, 16, false, 1, 0, 65535, 1.5F, false},
                      Case{"Grey8", 9, 7, 1, 8, false, 1, 256, 65280, 2.0F, false},
                      Case{"Rgb12", 21, 11, 3, 12, false, 1, 16, 65520, 2.2F, false},
                      Case{"RawRggb16", 33, 27, 1, 16, true, 1, 0, 65535, 2.2F, false},
                      Case{"RawBggr16", 32, 19, 1, 16, true, 2, 37, 65400, 1.3F, false},
                      Case{"RawGrbg16Rgb", 15, 16, 3, 16, true, 3, 0, 65535, 1.0F, true},
                      Case{"RawGbrg8", 17, 9, 1, 8, true, 4, 0, 65280, 2.2F, false},
                      Case{"RawGbrg8Rgb", 11, 3, 3, 8, true, 4, 300, 65280, 1.7F, false},
                      Case{"RawOnePixelWide", 1, 9, 1, 16, true, 1, 0, 65535, 2.2F, false},
                      Case{"OnePixel", 1, 1, 3, 16, false, 1, 0, 65535, 2.2F, false},
                      // Large enough to be split among threads.
                      Case{"Rgb16Threads", 1201, 700, 3, 16, false, 1, 0, 65535, 2.2F, false},
                      Case{"Rgb8Threads", 1501, 777, 3, 8, false, 1, 10, 65280, 1.2F, true},
                      Case{"Raw16Threads", 2003, 1001, 1, 16, true, 2, 0, 65535, 2.2F, false}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.Name); });

TEST(AccumulationTest, RefusesAComponentAboveTheDepth) {
    // A 12-bit image whose stored value 4096 would land on level 65536.
    const auto bitmap = MakeBitmap(2, 1, 1, 12, {4095, 4096});
    internal::AccumulationSettings settings;
    settings.BitDepth = 12;
    settings.LevelScale = 16;
    try {
        internal::AccumulateLevels(bitmap, settings);
        FAIL() << "no error";
    } catch (const LevranoError& e) {
        EXPECT_EQ(e.Number(), ErrorNumber::OutOfRange);
        // The message must name the offending level, not the stored component.
        EXPECT_NE(std::string(e.what()).find("65536"), std::string::npos) << e.what();
    }
}

TEST(AccumulationTest, CountsBeyondWhatOneSixteenBitCounterHolds) {
    // One value in every sample: each thread's 16-bit counter for it wraps many times over.
    constexpr std::int32_t kWidth = 1024;
    constexpr std::int32_t kHeight = 1100;
    constexpr std::int32_t kPixels = kWidth * kHeight;
    struct Row {
        const char* Name;
        std::int32_t Channels;
        std::int16_t Bits;
        bool Raw;
        std::uint16_t Value;
    };
    for (const Row& row : {Row{"rgb16", 3, 16, false, 40000}, Row{"grey16", 1, 16, false, 7},
                           Row{"rgb8", 3, 8, false, 200}, Row{"raw16", 1, 16, true, 65535}}) {
        const auto bitmap =
            MakeBitmap(kWidth, kHeight, row.Channels, row.Bits,
                       std::vector<std::uint16_t>(static_cast<std::size_t>(kPixels * row.Channels),
                                                  row.Value));
        // The level where all counts must land: the 8-bit value 200 becomes 200 << 8 = 51200.
        const auto level = static_cast<std::size_t>(row.Value) << (16 - row.Bits);
        for (unsigned workers : {1u, 3u, 16u}) {
            SCOPED_TRACE(std::string(row.Name) + ", workers " + std::to_string(workers));
            internal::AccumulationSettings settings;
            settings.BitDepth = row.Bits;
            settings.LevelScale = static_cast<std::int16_t>(1 << (16 - row.Bits));
            settings.Raw = row.Raw;
            settings.Workers = workers;
            const ChannelTable histo = internal::AccumulateLevels(bitmap, settings);
            // RGGB: a quarter of the sites are red, a quarter blue, half green.
            const std::array<std::int32_t, 3> expected =
                row.Raw ? std::array{kPixels / 4, kPixels / 2, kPixels / 4}
                        : std::array{kPixels, kPixels, kPixels};
            for (std::size_t ch = 0; ch < 3; ++ch) {
                EXPECT_EQ(histo[ch][level], expected[ch]) << "channel " << ch;
                // The sum over all levels catches counts that a wrapped counter put back at a
                // wrong level, which the single check above would miss.
                std::int64_t sum = 0;
                for (const std::int32_t count : histo[ch]) {
                    sum += count;
                }
                EXPECT_EQ(sum, expected[ch]) << "channel " << ch;
            }
        }
    }
}

// GoogleTest builds a new fixture for each test, so state and host start fresh there and carry
// over only between runs inside one test.
class ProcessLoadedImageTest : public ::testing::Test {
  protected:
    AnalysisState state;
    RecordingHost host;
};

TEST_F(ProcessLoadedImageTest, SixteenBitImageSetsScaleAndResetsThreshold) {
    // Two pixels, (0, 1, 65535) and (65535, 2, 65534), touching both ends and the levels next to
    // them.
    Adopt(state, MakeBitmap(2, 1, 3, 16, {0, 1, 65535, 65535, 2, 65534}));
    // No earlier analysis has set a top level of 65535, so this value must be replaced and the new
    // one shown on the host.
    state.BurntThreshold = 65100;
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(state.LevelScale, 1);
    EXPECT_EQ(state.MaxLevel, 65535);
    EXPECT_EQ(state.MaxLevelPrevious, 65535);
    EXPECT_EQ(state.BurntThreshold, 65535);
    EXPECT_EQ(host.burntThresholdText, "65535");
    EXPECT_EQ(state.BlackCount, (std::array<std::int32_t, 3>{1, 0, 0}));
    // Only exact 65535 counts as burnt here: red of the second pixel and blue of the first. Blue
    // 65534 does not.
    EXPECT_EQ(state.BurntCount, (std::array<std::int32_t, 3>{1, 0, 1}));
    EXPECT_EQ(state.Histo[0][0], 1);
    EXPECT_EQ(state.Histo[0][65535], 1);
    EXPECT_EQ(host.imageCaption, "2x1 (0 Mpx) 16-bit image");
    // Levels 0 and 65535 stay out of the log histogram; green 1 and 2 fall below bin 0 at gamma
    // 2.2; blue 65534 lands in the top bin.
    std::int64_t logTotal = 0;
    for (const auto& t : state.LogHisto) {
        for (const auto n : t) {
            logTotal += n;
        }
    }
    EXPECT_EQ(logTotal, 1);
    EXPECT_EQ(state.LogHisto[2][4095], 1);
}

TEST_F(ProcessLoadedImageTest, ReportsStatusTextsInOrder) {
    Adopt(state, MakeBitmap(1, 1, 3, 8, {1, 2, 3}));
    // Text from an earlier report must be emptied before the histogram work is announced.
    host.stats = "old report";
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    // Stops the test here if calls are missing, since the lines below index into the list.
    ASSERT_GE(host.calls.size(), 4u);
    EXPECT_EQ(host.calls[0].Kind, "stats");
    EXPECT_EQ(host.calls[0].Text, "");
    EXPECT_EQ(host.calls[1].Kind, "action");
    EXPECT_EQ(host.calls[1].Text, "Calculating 16-bit histogram...");
    EXPECT_EQ(host.Texts("caption"), std::vector<std::string>{"1x1 (0 Mpx) 8-bit image"});
    EXPECT_EQ(host.Count("stats"), 2);   // the emptying and the report's first write
    EXPECT_EQ(host.Count("stats+"), 6);  // the report's other six writes
    EXPECT_EQ(host.Count("message"), 0);

    // Clearing the record makes index 1 the action text of the second run, which analyses the same
    // bitmap in raw mode.
    host.calls.clear();
    state.RawMode = true;
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(host.calls[1].Text, "Calculating 16-bit RAW histogram...");
}

TEST_F(ProcessLoadedImageTest, EndsWithBothPlotBinnings) {
    // Red 1000 twice and 1020 once: one column of 128 levels (default zoom 7) holds all three.
    Adopt(state, MakeBitmap(3, 1, 3, 16, {1000, 5, 5, 1000, 6, 6, 1020, 7, 7}));
    // With no log zoom each plot entry is a single bin, so the plot can be indexed by the bin
    // itself.
    state.ZoomXLog = 0;
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    // 1000 / 128 is 7, a column covering levels 896 to 1023, so 1020 falls into it too.
    EXPECT_EQ(state.HistoPlot[0][1000 / 128], 3);
    EXPECT_EQ(state.HistoPlotMax, 3);
    const auto bin = static_cast<std::size_t>(LogBinOfLevel(1000, 2.2F));
    // At gamma 2.2 level 1000 is in bin 697 and 1020 in bin 713, so the log plot keeps them apart
    // and peaks at 2. Green and blue levels 5 to 7 lie below bin 0 and add nothing.
    EXPECT_EQ(state.LogHistoPlot[0][bin], 2);
    EXPECT_EQ(state.LogHistoPlotMax, 2);
    // The unbinned maximum is 2, from level 1000 occurring twice, although the binned column
    // reaches 3.
    EXPECT_EQ(state.HistoMax, 2);
}

TEST_F(ProcessLoadedImageTest, EightBitImageScalesBy256AndBurnsAtComponent255) {
    Adopt(state, MakeBitmap(3, 1, 3, 8, {0, 0, 0, 255, 255, 255, 1, 128, 254}));
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(state.LevelScale, 256);
    EXPECT_EQ(state.MaxLevel, 65280);
    // The burnt threshold follows the top level of the depth, 255 * 256 = 65280. With 65535 no
    // 8-bit sample could ever count as burnt.
    EXPECT_EQ(state.BurntThreshold, 65280);
    EXPECT_EQ(host.burntThresholdText, "65280");
    EXPECT_EQ(state.BurntCount, (std::array<std::int32_t, 3>{1, 1, 1}));
    EXPECT_EQ(state.Histo[1][128 * 256], 1);
    for (std::size_t ch = 0; ch < 3; ++ch) {
        for (std::size_t l = 0; l < 65536; ++l) {
            // Scaled 8-bit components can only land on multiples of 256; a count elsewhere would
            // mean a wrong scale.
            if (l % 256 != 0) {
                ASSERT_EQ(state.Histo[ch][l], 0) << l;
            }
        }
    }
}

// The reset depends on the top level differing from that of the previous analysis, not on a new
// image arriving. A second 8-bit image keeps the chosen 65100, while going to 16 bits and back
// resets the threshold both times and does not bring 65100 back.
TEST_F(ProcessLoadedImageTest, ThresholdResetsOnlyWhenTheTopLevelChanges) {
    Adopt(state, MakeBitmap(1, 1, 3, 8, {1, 2, 3}));
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(state.BurntThreshold, 65280);
    state.BurntThreshold = 65100;  // the user's choice
    Adopt(state, MakeBitmap(2, 1, 3, 8, {1, 2, 3, 4, 5, 6}));
    // Emptied so that an unwanted write to the threshold text during the next run would show.
    host.burntThresholdText.clear();
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(state.BurntThreshold, 65100);
    EXPECT_EQ(host.burntThresholdText, "");
    Adopt(state, MakeBitmap(1, 1, 3, 16, {1, 2, 3}));
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(state.BurntThreshold, 65535);
    EXPECT_EQ(state.MaxLevelPrevious, 65535);
    EXPECT_EQ(host.burntThresholdText, "65535");
    Adopt(state, MakeBitmap(1, 1, 3, 8, {1, 2, 3}));
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(state.BurntThreshold, 65280);
}

TEST_F(ProcessLoadedImageTest, RefusesDepthsBelowEightAndKeepsThePreviousAnalysis) {
    Adopt(state, MakeBitmap(1, 1, 3, 16, {7, 8, 9}));
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    // Copies taken before the refused run, to compare with the tables afterwards.
    const ChannelTable histo = state.Histo;
    const ChannelTable plot = state.HistoPlot;
    // Adopt has already replaced the bitmap and depth in the state; what must survive the refusal
    // is the analysis results.
    Adopt(state, MakeBitmap(2, 2, 1, 1, {0, 1, 1, 0}));
    host.calls.clear();
    EXPECT_EQ(ProcessLoadedImage(state, host), Outcome::Failed);
    EXPECT_EQ(
        host.Texts("message"),
        std::vector<std::string>{"Image has 1 bits depth. Less than 8-bit images not permitted"});
    EXPECT_EQ(host.action, "");
    EXPECT_EQ(host.stats, "");
    EXPECT_EQ(state.Histo, histo);
    EXPECT_EQ(state.HistoPlot, plot);
    // Still the scale of the earlier 16-bit run.
    EXPECT_EQ(state.LevelScale, 1);
    EXPECT_EQ(host.Count("caption"), 0);
}

TEST_F(ProcessLoadedImageTest, ValueOutsideTheTableIsReportedAndChangesNothing) {
    Adopt(state, MakeBitmap(1, 1, 3, 8, {7, 8, 9}));
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    const ChannelTable histo = state.Histo;
    // Green of the second pixel is 4096, which at 12 bits scales to level 65536. The error appears
    // only while counting, later than the depth check.
    Adopt(state, MakeBitmap(2, 1, 3, 12, {1, 2, 3, 4, 4096, 5}));
    host.calls.clear();
    EXPECT_EQ(ProcessLoadedImage(state, host), Outcome::Failed);
    const auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 1u);
    // rfind with position 0 matches only at the start, so this tests the beginning of the message
    // and leaves its ending open.
    EXPECT_EQ(messages[0].rfind("Unexpected error occurred in the 'ProcessLoadedImage' module\r\n"
                                "Error number 9, described as 'Level 65536",
                                0),
              0u)
        << messages[0];
    EXPECT_EQ(host.action, "An unexpected error occurred");
    EXPECT_EQ(state.Histo, histo);
    // Scale, top level and threshold must still be those of the 8-bit run, not 16 and 65520. New
    // values may therefore reach the state only after counting has succeeded.
    EXPECT_EQ(state.LevelScale, 256);
    EXPECT_EQ(state.MaxLevel, 65280);
    EXPECT_EQ(state.BurntThreshold, 65280);
}

TEST_F(ProcessLoadedImageTest, PixelCountOverflowIsReported) {
    // The geometry alone decides; the pixels are never read.
    imaging::DecodedImage huge;
    // The product is 2^31 pixels, one above the signed 32-bit maximum.
    huge.Width = 65536;
    huge.Height = 32768;
    huge.Channels = 1;
    huge.BitsPerComponent = 16;
    huge.Type = imaging::SampleType::U16;
    // Room for a single 16-bit sample, so the size has to be refused before pixels are visited.
    huge.Data = std::make_unique<std::uint8_t[]>(2);
    Adopt(state, std::move(huge));
    EXPECT_EQ(ProcessLoadedImage(state, host), Outcome::Failed);
    const auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("'ProcessLoadedImage' module\r\nError number 6,"), std::string::npos)
        << messages[0];
}

TEST_F(ProcessLoadedImageTest, MissingOrDeeperBitmapsAreReported) {
    // Depth and size are set without a bitmap, so only the missing image can cause the first
    // failure.
    state.BitDepth = 16;
    state.ImageWidth = 4;
    state.ImageHeight = 4;
    EXPECT_EQ(ProcessLoadedImage(state, host), Outcome::Failed);
    Adopt(state, MakeBitmap(1, 1, 1, 16, {5}));
    // Set after Adopt, which would overwrite it with the bitmap's own 16.
    state.BitDepth = 17;
    EXPECT_EQ(ProcessLoadedImage(state, host), Outcome::Failed);
    const auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[1].find("17 bits depth"), std::string::npos) << messages[1];
    // Back to a valid depth, so that the zero gamma alone causes the third failure.
    state.BitDepth = 16;
    state.Gamma = 0.0F;
    EXPECT_EQ(ProcessLoadedImage(state, host), Outcome::Failed);
    EXPECT_EQ(host.Count("message"), 3);
    // No run succeeded, so the tables were never filled.
    EXPECT_TRUE(state.Histo[0].empty());
}

TEST_F(ProcessLoadedImageTest, RawModeUsesTheHostPatternAndTheRedComponent) {
    // RGB pixels; only red is read. Sites (0,0) (1,0) / (0,1) (1,1).
    Adopt(state, MakeBitmap(2, 2, 3, 16, {10, 999, 999, 20, 999, 999, 30, 999, 999, 40, 999, 999}));
    state.RawMode = true;
    struct Row {
        std::int16_t Option;
        std::int32_t RedLevel, BlueLevel;
    };
    // RGGB: red site (0,0)=10, blue (1,1)=40; BGGR the other way; GRBG red (1,0)=20, blue
    // (0,1)=30; GBRG and any unknown option: red (0,1)=30, blue (1,0)=20.
    const Row rows[] = {{1, 10, 40}, {2, 40, 10}, {3, 20, 30}, {4, 30, 20}, {0, 30, 20}};
    for (const Row& row : rows) {
        SCOPED_TRACE("option " + std::to_string(row.Option));
        // The pattern is taken from the host on each run, so changing it is enough to analyse the
        // same bitmap anew. Option 0 ends up as GBRG although BayerChannel itself gives no channel
        // for 0.
        host.bayerPattern = static_cast<Bayer>(row.Option);
        ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
        EXPECT_EQ(state.Histo[0][static_cast<std::size_t>(row.RedLevel)], 1);
        EXPECT_EQ(state.Histo[2][static_cast<std::size_t>(row.BlueLevel)], 1);
        std::int64_t total = 0;
        for (const auto& t : state.Histo) {
            for (const auto n : t) {
                total += n;
            }
        }
        // One count per site. The total also shows that tables are rebuilt for each run instead of
        // added to.
        EXPECT_EQ(total, 4);
        EXPECT_EQ(state.Histo[1][999], 0);
    }
}

TEST_F(ProcessLoadedImageTest, OnePixelImageCountsOncePerChannelOrOnceInRaw) {
    Adopt(state, MakeBitmap(1, 1, 3, 16, {100, 200, 300}));
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(state.Histo[0][100] + state.Histo[1][200] + state.Histo[2][300], 3);
    state.RawMode = true;
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(state.Histo[0][100], 1);
    // The green and blue counts of the first run must be gone after the raw run, where the only
    // site is red.
    EXPECT_EQ(state.Histo[1][200] + state.Histo[2][300], 0);
}

}  // namespace
}  // namespace levrano::analysis
