/*
 * Checks the text report on a histogram: counts, percentages, dynamic range, tonal quality and the
 * histogram maximum. Some tests adopt a small bitmap and run the full analysis; others call
 * Prepare, set a few table entries by hand and call CalculateStats directly, which reaches cases
 * that would need large images. The report collects in the recording host, and Line picks single
 * lines out of it. Percentages refer to the image size in the state, so hand-made tables need a
 * matching one.
 */
#include "analysis/statistics.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/histogram.h"
#include "tests/analysis/fixtures.h"
#include "tests/support/recording_host.h"
#include "util/error.h"

namespace levrano::analysis {
namespace {

using testing::Adopt;
using testing::MakeBitmap;
using testing::RecordingHost;

/// Compares a report; on a mismatch the actual text goes into the build folder.
void ExpectReport(const std::string& actual, const std::string& expected, const char* name) {
    // The file is written in binary so that the CR LF line ends survive for a byte comparison.
    // ADD_FAILURE lets the function go on to the comparison below, which prints the difference.
    if (actual != expected) {
        const std::string path = std::string(LEVRANO_BINARY_DIR) + "/" + name + ".actual.txt";
        std::ofstream(path, std::ios::binary) << actual;
        ADD_FAILURE() << "report differs; actual text written to " << path;
    }
    EXPECT_EQ(actual, expected);
}

// GoogleTest builds a new fixture for each test, so state and host start fresh. Within one test
// they carry over from call to call.
class CalculateStatsTest : public ::testing::Test {
  protected:
    /// Empty 16-bit histograms of a w x h image.
    void Prepare(std::int32_t w, std::int32_t h, std::int16_t bits) {
        // Sets what CalculateStats needs from an image without having one. Black and burnt counts
        // and the text in the host are not reset, so a test that calls this repeatedly must see to
        // them itself.
        state.ImageWidth = w;
        state.ImageHeight = h;
        state.BitDepth = bits;
        // 8 bits give a scale of 256 and 16 bits a scale of 1. Tables filled by hand must use
        // scaled levels, such as 10 * 256 for the 8-bit level 10.
        state.LevelScale = static_cast<std::int16_t>(1 << (16 - bits));
        for (auto& t : state.Histo) {
            t.assign(65536, 0);
        }
    }
    /// The panel line that starts with `prefix`.
    [[nodiscard]] std::string Line(const std::string& prefix) const {
        // The first match wins. Filled levels, dynamic range and tonal quality share the prefixes
        // "  R: " and so on, so the prefix must contain enough of the value to reach the intended
        // section.
        std::size_t at = 0;
        while (at < host.stats.size()) {
            std::size_t end = host.stats.find("\r\n", at);
            // The last line has no CR LF after it and runs to the end of the text; `at` then lies
            // past the end and the loop stops.
            if (end == std::string::npos) {
                end = host.stats.size();
            }
            const std::string line = host.stats.substr(at, end - at);
            if (line.rfind(prefix, 0) == 0) {
                return line;
            }
            at = end + 2;
        }
        // Returned instead of failing here, so that the caller's comparison shows which line was
        // sought.
        return "(no line " + prefix + ")";
    }
    AnalysisState state;
    RecordingHost host;
};

TEST_F(CalculateStatsTest, WorkedExampleComesOutByteForByte) {
    // One black pixel, one white, and two of 128, 64, 32. Three filled levels of 256 are 1.2%.
    // Blue's gaps are 32 and 223 around a mean of 127.5, so the deviation of 95.5 is 74.9%. The
    // counts 1, 2, 1 around a mean of 4/3 give 35.4%.
    Adopt(state, MakeBitmap(4, 1, 3, 8, {0, 0, 0, 255, 255, 255, 128, 64, 32, 128, 64, 32}));
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    const std::string expected =
        "Total pixels: 4 (4x1 image)\r\n"
        "Black levels: {1;1;1} -> {25%;25%;25%}\r\n"
        "Burnt levels: {1;1;1} -> {25%;25%;25%}\r\n"
        "Histogram maximum: 2 pixels in level B=8192\r\n"
        "\r\n"
        "Filled levels (8-bit range reference):\r\n"
        "  R: 3 (1.2% of available)\r\n"
        "  G: 3 (1.2% of available)\r\n"
        "  B: 3 (1.2% of available)\r\n"
        "Dynamic range (8-bit range reference):\r\n"
        "  RGB: 256 (100% of available), range [0..255]\r\n"
        "  R: 256 (100% of available), range [0..255]\r\n"
        "  G: 256 (100% of available), range [0..255]\r\n"
        "  B: 256 (100% of available), range [0..255]\r\n"
        "Tonal quality (8-bit range reference):\r\n"
        "  R: 0.8% levels, 0.4% gap std dev, 35.4% ampl std dev\r\n"
        "  G: 0.8% levels, 49.8% gap std dev, 35.4% ampl std dev\r\n"
        "  B: 0.8% levels, 74.9% gap std dev, 35.4% ampl std dev";
    ExpectReport(host.stats, expected, "worked_example");
    EXPECT_EQ(state.HistoMax, 2);
    // The three channels each have a level with 2 pixels. Blue's is the lowest on the 16-bit axis,
    // 32 * 256 = 8192, so it is the one reported.
    EXPECT_EQ(state.HistoMaxLevel, 8192);
    EXPECT_EQ(state.HistoMaxChannel, Channel::Blue);

    // Seven writes: the first replaces, the others append.
    std::vector<std::string> kinds;
    for (const auto& call : host.calls) {
        // A match at position 0 takes in both kinds of write, "stats" and "stats+", and leaves out
        // status and other calls.
        if (call.Kind.rfind("stats", 0) == 0) {
            kinds.push_back(call.Kind);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"stats", "stats", "stats+", "stats+", "stats+",
                                               "stats+", "stats+", "stats+"}));
}

TEST_F(CalculateStatsTest, DecimalMarkComesFromTheHost) {
    Adopt(state, MakeBitmap(4, 1, 3, 8, {0, 0, 0, 255, 255, 255, 128, 64, 32, 128, 64, 32}));
    host.decimalMark = ",";
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(Line("  R: 3"), "  R: 3 (1,2% of available)");
    // Blue's earlier lines begin with 3 and 256, so this prefix reaches the tonal quality line.
    EXPECT_EQ(Line("  B: 0"), "  B: 0,8% levels, 74,9% gap std dev, 35,4% ampl std dev");
}

TEST_F(CalculateStatsTest, SixteenBitHeadingsHaveNoSuffix) {
    Prepare(2, 1, 16);
    // Two pixels, with red at both ends of the axis and green and blue on one level. One filled
    // level of 65536 is 0.0015% and is shown as 0%.
    state.Histo[0][0] = 1;
    state.Histo[0][65535] = 1;
    state.Histo[1][7] = 2;
    state.Histo[2][7] = 2;
    CalculateStats(state, host);
    EXPECT_NE(host.stats.find("\r\nFilled levels:\r\n"), std::string::npos);
    EXPECT_NE(host.stats.find("\r\nDynamic range:\r\n"), std::string::npos);
    EXPECT_NE(host.stats.find("\r\nTonal quality:\r\n"), std::string::npos);
    EXPECT_EQ(Line("  RGB: "), "  RGB: 65536 (100% of available), range [0..65535]");
    EXPECT_EQ(Line("  G: 1 ("), "  G: 1 (0% of available)");
}

TEST_F(CalculateStatsTest, EmptyChannelShowsZeroAndNotAvailable) {
    // RAW, one pixel: only the red site has a value.
    Prepare(1, 1, 16);
    // The combined range is taken from the channels that have samples, so empty green and blue do
    // not pull its lower bound to 0. A single filled level counts as a range of 1, with no gaps
    // and no deviation.
    state.Histo[0][1000] = 1;
    CalculateStats(state, host);
    EXPECT_EQ(Line("  G: 0"), "  G: 0 (0% of available)");
    EXPECT_EQ(Line("  B: 0"), "  B: 0 (0% of available)");
    EXPECT_EQ(Line("  RGB: "), "  RGB: 1 (0% of available), range [1000..1000]");
    EXPECT_EQ(Line("  G: N"), "  G: N/A");
    EXPECT_NE(host.stats.find("Dynamic range:\r\n  RGB: 1 (0% of available), range "
                              "[1000..1000]\r\n  R: 1 (0% of available), range [1000..1000]\r\n"
                              "  G: N/A\r\n  B: N/A\r\nTonal quality:\r\n"
                              "  R: 0% levels, 0% gap std dev, 0% ampl std dev\r\n"
                              "  G: N/A\r\n  B: N/A"),
              std::string::npos)
        << host.stats;
}

TEST_F(CalculateStatsTest, EveryLevelFilledGivesFullFigures) {
    // 65536 pixels for 65536 levels, one on each. The gaps are all 1 and so are the counts, which
    // makes both deviations exactly 0.
    Prepare(65536, 1, 16);
    for (std::size_t l = 0; l < 65536; ++l) {
        state.Histo[0][l] = 1;
    }
    CalculateStats(state, host);
    EXPECT_EQ(Line("  R: 65536"), "  R: 65536 (100% of available)");
    EXPECT_EQ(Line("  R: 100%"), "  R: 100% levels, 0% gap std dev, 0% ampl std dev");
}

TEST_F(CalculateStatsTest, TiesOfTheMaximumGoToTheLowestLevelThenRed) {
    Prepare(10, 1, 16);
    // Green and blue tie at level 100 and red reaches the same count at level 200: the lower level
    // wins, then green before blue. The single pixel at level 50 shows that a smaller count does
    // not win by being lower.
    state.Histo[2][100] = 3;
    state.Histo[1][100] = 3;
    state.Histo[0][200] = 3;
    state.Histo[0][50] = 1;
    CalculateStats(state, host);
    EXPECT_EQ(Line("Histogram maximum"), "Histogram maximum: 3 pixels in level G=100");
    EXPECT_EQ(state.HistoMaxChannel, Channel::Green);
    // Red now joins the tie at level 100 and takes it. The new report replaces the old one in the
    // host, so Line does not find the earlier maximum.
    state.Histo[0][100] = 3;
    CalculateStats(state, host);
    EXPECT_EQ(Line("Histogram maximum"), "Histogram maximum: 3 pixels in level R=100");
}

TEST_F(CalculateStatsTest, PercentagesRoundHalfToEven) {
    struct Row {
        std::int32_t Count;
        const char* Expected;
    };
    // Out of 2000: 1 is 0.05% (0.5 tenths, to even 0), 3 is 0.15% (1.5 -> 2), 5 is 0.25% (2.5 ->
    // 2).
    const Row rows[] = {{1, "0"}, {3, "0.2"}, {5, "0.2"}, {7, "0.4"}, {2000, "100"}};
    // The last two rows are 7 of 2000, which is 0.35% or 3.5 tenths and goes to the even 4, and
    // the full count, which is shown as 100 without a decimal.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Count);
        Prepare(2000, 1, 16);
        // The black counts are set by hand, as CalculateStats takes them from the state instead of
        // deriving them from the tables. The 2000 pixels at level 0 give the other sections
        // something to report.
        state.Histo[0][0] = 2000;
        state.BlackCount = {row.Count, 0, 0};
        host.stats.clear();
        CalculateStats(state, host);
        EXPECT_EQ(Line("Black levels"), std::string("Black levels: {") + std::to_string(row.Count) +
                                            ";0;0} -> {" + row.Expected + "%;0%;0%}");
    }
}

TEST_F(CalculateStatsTest, RawFiguresAreTakenAgainstTheWholeImage) {
    // A 2x2 RAW image in RGGB: one red site of 4 pixels.
    Adopt(state, MakeBitmap(2, 2, 1, 16, {0, 500, 500, 65535}));
    // In RGGB the samples are red 0, green 500 twice and blue 65535. The one black red site is 25%
    // of the 4 pixels, not 100% of the red sites.
    state.RawMode = true;
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(Line("Black levels"), "Black levels: {1;0;0} -> {25%;0%;0%}");
    EXPECT_EQ(Line("Burnt levels"), "Burnt levels: {0;0;1} -> {0%;0%;25%}");
    // Green: one level holding 2 against a mean of 4 / 1 = 4: |2 - 4| / 4 = 50%.
    EXPECT_EQ(Line("  G: 0"), "  G: 0% levels, 0% gap std dev, 50% ampl std dev");
    // Red: 1 against 4: 75%.
    EXPECT_EQ(Line("  R: 0%"), "  R: 0% levels, 0% gap std dev, 75% ampl std dev");
}

TEST_F(CalculateStatsTest, EightBitBoundsAreOnTheImageScale) {
    Prepare(3, 1, 8);
    state.Histo[0][10 * 256] = 1;
    state.Histo[0][20 * 256] = 2;
    state.Histo[1][200 * 256] = 3;
    CalculateStats(state, host);
    // A range counts both ends: 200 - 10 + 1 = 191 of 256 levels is 75%, and 20 - 10 + 1 = 11 is
    // 4%. The bounds are divided by the level scale, while the maximum checked below keeps the
    // 16-bit axis: 200 * 256 = 51200.
    EXPECT_NE(host.stats.find("Dynamic range (8-bit range reference):\r\n"
                              "  RGB: 191 (75% of available), range [10..200]\r\n"
                              "  R: 11 (4% of available), range [10..20]\r\n"
                              "  G: 1 (0% of available), range [200..200]\r\n"
                              "  B: N/A\r\n"),
              std::string::npos)
        << host.stats;
    EXPECT_EQ(Line("Histogram maximum"), "Histogram maximum: 3 pixels in level G=51200");
}

TEST_F(CalculateStatsTest, OverflowAndZeroPixelsThrow) {
    // 65536 x 32768 is 2 to the 31st, one more than a signed 32-bit pixel count can hold. The
    // error must come before the first write, so the host has received no report text.
    Prepare(65536, 32768, 16);
    try {
        CalculateStats(state, host);
        FAIL() << "no error";
    } catch (const LevranoError& e) {
        EXPECT_EQ(e.Number(), ErrorNumber::Overflow);
    }
    EXPECT_EQ(host.Count("stats") + host.Count("stats+"), 0);

    // A width of 0 gives zero pixels. The total is written before the first division by it, so
    // that line stays in the panel when the error is thrown.
    Prepare(0, 5, 16);
    try {
        CalculateStats(state, host);
        FAIL() << "no error";
    } catch (const LevranoError& e) {
        EXPECT_EQ(e.Number(), ErrorNumber::DivisionByZero);
    }
    EXPECT_EQ(host.stats, "Total pixels: 0 (0x5 image)");
}

}  // namespace
}  // namespace levrano::analysis
