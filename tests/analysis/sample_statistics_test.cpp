/*
 * Checks the per-channel sample figures: mean, median, standard deviation, SNR, extremes and
 * distance to saturation. StatisticsOfCounts is tested on small count tables, and
 * ComputeSampleStatistics on images that ProcessLoadedImage or the raw loader has analysed first,
 * since it reads its figures from the state. Reference works out the same figures from a plain
 * list of samples, as an independent check. The last tests cover the report section: when it is
 * written, where it stands and how it is worded.
 */
#include "analysis/sample_statistics.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/histogram.h"
#include "analysis/image_loading.h"
#include "tests/analysis/fixtures.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/samples.h"

namespace levrano::analysis {
namespace {

namespace fs = std::filesystem;
using testing::MakeBitmap;
using testing::RecordingHost;

// Marks a figure that does not exist, such as the SNR of samples without spread.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Equal, or both NaN.
void ExpectFigure(double actual, double expected, const char* what) {
    // NaN compares unequal even to itself, so an expected NaN needs a test of its own.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " = " << actual;
    } else {
        // The tolerance grows with the expected value: 1e-9 up to a size of 1, and about 6.6e-5 at
        // 65535, which leaves room for rounding in long sums.
        EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << what;
    }
}

// Name is left out of the comparison; the tests on images check it separately.
void ExpectStatistics(const SampleStatistics& actual, const SampleStatistics& expected) {
    EXPECT_EQ(actual.Count, expected.Count);
    ExpectFigure(actual.Mean, expected.Mean, "mean");
    ExpectFigure(actual.Median, expected.Median, "median");
    ExpectFigure(actual.StdDev, expected.StdDev, "std dev");
    ExpectFigure(actual.SnrDb, expected.SnrDb, "SNR");
    ExpectFigure(actual.Min, expected.Min, "min");
    ExpectFigure(actual.Max, expected.Max, "max");
    ExpectFigure(actual.EvBelowSaturation, expected.EvBelowSaturation, "EV below saturation");
}

/// The figures of a plain list of values, worked out the long way.
SampleStatistics Reference(std::vector<double> values, double headroom) {
    // Needs at least one value, because the median and the extremes index into the list.
    // `headroom` is the saturation value in the same units as the samples, so with black
    // subtracted it must be reduced by the black level too.
    SampleStatistics s;
    s.Count = static_cast<std::int64_t>(values.size());
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (const double v : values) {
        sum += v;
    }
    s.Mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (const double v : values) {
        squares += (v - s.Mean) * (v - s.Mean);
    }
    // The divisor is n - 1, the standard deviation of a sample, so a single value has none.
    s.StdDev =
        values.size() < 2 ? kNaN : std::sqrt(squares / static_cast<double>(values.size() - 1));
    const std::size_t n = values.size();
    // After sorting, both indices meet in the middle for an odd count (n = 3 gives 1 and 1) and
    // take the two middle values for an even one (n = 4 gives 1 and 2).
    s.Median = (values[(n - 1) / 2] + values[n / 2]) / 2;
    s.Min = values.front();
    s.Max = values.back();
    // The logarithm needs a positive mean and a spread above zero; otherwise there is no SNR. A
    // mean equal to the standard deviation would give 0 dB.
    s.SnrDb = s.Mean > 0 && s.StdDev > 0 ? 20 * std::log10(s.Mean / s.StdDev) : kNaN;
    // Each halving of the mean adds one EV: mean 30 under a headroom of 65535 lies about 11.09 EV
    // below it.
    s.EvBelowSaturation = s.Mean > 0 ? std::log2(headroom / s.Mean) : kNaN;
    return s;
}

// An entry at index i counts samples of value (i - ZeroIndex) / Step. Index 0 with ZeroIndex 2 is
// therefore -2, and index 4 with Step 2 is level 2.
TEST(StatisticsOfCountsTest, GivesTheKnownFiguresOfSmallTables) {
    struct Row {
        const char* Name;
        std::vector<std::int32_t> Counts;
        std::int64_t ZeroIndex;
        std::int32_t Step;
        SampleStatistics Expected;
    };
    const double sqrt2 = std::sqrt(2.0);
    // The odd row holds 1, 2 and 9: mean 4, squared deviations 9 + 4 + 25 = 38, and 38 / 2 = 19
    // under the root. The last figure of each row is NaN because the saturation value is not known
    // until WithHeadroom is called.
    const std::vector<Row> rows = {
        {"one value five times: no spread, no SNR",
         {0, 0, 5},
         0,
         1,
         {"", 5, 2, 2, 0, kNaN, 2, 2, kNaN}},
        {"even count: the median halfway between the middle two",
         {0, 1, 0, 1},
         0,
         1,
         {"", 2, 2, 2, sqrt2, 20 * std::log10(2 / sqrt2), 1, 3, kNaN}},
        {"odd count: the middle value",
         {0, 1, 1, 0, 0, 0, 0, 0, 0, 1},
         0,
         1,
         {"", 3, 4, 2, std::sqrt(19.0), 20 * std::log10(4 / std::sqrt(19.0)), 1, 9, kNaN}},
        {"signed values around zero: no SNR of a zero mean",
         {0, 1, 1, 1, 1, 1},
         3,
         1,
         {"", 5, 0, 0, std::sqrt(2.5), kNaN, -2, 2, kNaN}},
        {"a negative mean", {3, 1}, 2, 1, {"", 4, -1.75, -2, 0.5, kNaN, -2, -1, kNaN}},
        {"levels in steps of the level scale",
         {1, 0, 0, 0, 1},
         0,
         2,
         {"", 2, 1, 1, sqrt2, 20 * std::log10(1 / sqrt2), 0, 2, kNaN}},
        {"one sample: no standard deviation", {0, 1}, 0, 1, {"", 1, 1, 1, kNaN, kNaN, 1, 1, kNaN}},
        {"no samples", {0, 0}, 0, 1, {"", 0, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ExpectStatistics(StatisticsOfCounts(row.Counts, row.ZeroIndex, row.Step), row.Expected);
    }
}

TEST(StatisticsOfCountsTest, HeadroomGivesTheEvBelowItOnlyForAPositiveMean) {
    // Two samples at level 4 have mean 4, and 64 / 4 = 16 is 2 to the 4th, so 4 EV.
    SampleStatistics s = StatisticsOfCounts(std::vector<std::int32_t>{0, 0, 0, 0, 2}, 0, 1);
    WithHeadroom(s, 64);
    EXPECT_DOUBLE_EQ(s.EvBelowSaturation, 4.0);
    // With ZeroIndex 1 the two samples are -1 and 0. Their mean is negative and has no logarithm,
    // so the figure stays NaN.
    s = StatisticsOfCounts(std::vector<std::int32_t>{1, 1}, 1, 1);
    WithHeadroom(s, 64);
    EXPECT_TRUE(std::isnan(s.EvBelowSaturation)) << "mean -0.5";
}

/// Values of `channel` 0..2 (R, G, B) of an interleaved image, as the file holds them.
std::vector<double> ChannelValues(const std::vector<std::uint16_t>& samples, int channels,
                                  int channel) {
    std::vector<double> values;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A grey image gives its whole list for each of R, G and B; otherwise the position modulo
        // 3 selects the channel.
        if (channels == 1 || static_cast<int>(i % 3) == channel) {
            values.push_back(samples[i]);
        }
    }
    return values;
}

// The figures must come back in the file's own levels, although the histogram axis has 65536
// levels for 8-bit images too. An 8-bit sample of 10 is counted at level 2560 but has to be
// reported as 10.
TEST(SampleStatisticsTest, RgbImagesGiveTheFiguresOfTheirOwnLevels) {
    struct Row {
        const char* Name;
        std::int32_t Width;
        std::int32_t Height;
        std::int32_t Channels;
        std::int16_t Bits;
        std::vector<std::uint16_t> Samples;
    };
    const std::vector<Row> rows = {
        {"8-bit colour", 2, 2, 3, 8, {10, 0, 255, 20, 0, 255, 30, 0, 255, 40, 0, 1}},
        {"16-bit colour", 3, 1, 3, 16, {0, 65535, 1000, 65535, 65535, 2001, 300, 65534, 40000}},
        {"8-bit grey: the same figures on R, G and B", 3, 1, 1, 8, {7, 9, 200}},
        {"12-bit grey", 2, 2, 1, 12, {4095, 1, 2, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        AnalysisState state;
        // The samples go in directly, without a file. The analysis must run before
        // ComputeSampleStatistics, which works on the tables left in the state.
        testing::Adopt(state,
                       MakeBitmap(row.Width, row.Height, row.Channels, row.Bits, row.Samples));
        RecordingHost host;
        ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
        const std::vector<SampleStatistics> statistics = ComputeSampleStatistics(state);
        ASSERT_EQ(statistics.size(), 3u);
        // The highest level of the bit depth serves as the headroom: 255, 4095 or 65535.
        const double top = std::pow(2.0, row.Bits) - 1;
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(statistics[static_cast<std::size_t>(k)].Name);
            EXPECT_EQ(statistics[static_cast<std::size_t>(k)].Name, std::string(1, "RGB"[k]));
            ExpectStatistics(statistics[static_cast<std::size_t>(k)],
                             Reference(ChannelValues(row.Samples, row.Channels, k), top));
        }
    }
}

TEST(SampleStatisticsTest, ARegionAndRawModeOnSensorDataCountOnlyTheirSamples) {
    // 4x2 grey 16-bit samples; the region is the middle 2x2.
    const std::vector<std::uint16_t> samples = {1, 10, 20, 2, 3, 30, 60, 4};
    AnalysisState state;
    testing::Adopt(state, MakeBitmap(4, 2, 1, 16, samples));
    // Columns 1 and 2 of both rows: 10 and 20 from the first, 30 and 60 from the second. The outer
    // samples 1, 2, 3 and 4 would pull the mean down if they were counted.
    state.Region = ImageRegion{1, 0, 2, 2};
    RecordingHost host;
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    std::vector<SampleStatistics> statistics = ComputeSampleStatistics(state);
    ASSERT_EQ(statistics.size(), 3u);
    ExpectStatistics(statistics[0], Reference({10, 20, 30, 60}, 65535));

    // RAW mode, RGGB over the whole image: red at the even sites of even rows.
    state.Region.reset();
    state.RawMode = true;
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    statistics = ComputeSampleStatistics(state);
    ASSERT_EQ(statistics.size(), 3u);
    // Row 0 is 1, 10, 20, 2 and row 1 is 3, 30, 60, 4. Red takes 1 and 20, green takes 10 and 2
    // from the first row and 3 and 60 from the second, and blue takes 30 and 4.
    ExpectStatistics(statistics[0], Reference({1, 20}, 65535));
    ExpectStatistics(statistics[1], Reference({10, 2, 3, 60}, 65535));
    ExpectStatistics(statistics[2], Reference({30, 4}, 65535));
}

// A dark frame: each sensor channel holds black - 7, - 2, + 3 and + 8 alike (G2 100 higher), so
// half of it lies below black. Clamped at black its mean would be 2.75, not 0.5.
TEST(SampleStatisticsTest, CameraRawDarkFrameGivesTheSignedFiguresOfEachSensorChannel) {
    const fs::path folder = testing::ScratchFolder("sample_statistics_dark");
    const testing::DngFixture dng = testing::SensorDng(32, 24, 512.0F, 16383);
    // The offsets add up to 2, so their mean is 0.5.
    const std::vector<int> offsets = {-7, -2, 3, 8};
    const std::vector<std::uint16_t> samples =
        testing::SiteSamples(dng, [&](std::uint32_t x, std::uint32_t y, int site) {
            // Halving x and y gives the four sites of a 2x2 cell the same offset, and the offset
            // changes from cell to cell. Each channel has 16 x 12 = 192 sites, 48 for each offset.
            // The smallest stored value is 505, so the unsigned samples can still hold values
            // below black.
            return static_cast<std::uint16_t>(512 + offsets[(x / 2 + y / 2) % 4] +
                                              (site == 2 ? 100 : 0));
        });
    const std::string path = (folder / "dark.dng").string();
    testing::WriteDngFixture(path, dng, samples);
    // The same file is read with black kept and with black subtracted. Mean, median and extremes
    // move by 512, while the standard deviation stays the same.
    for (const bool keepBlack : {false, true}) {
        SCOPED_TRACE(keepBlack ? "black kept" : "black subtracted");
        AnalysisState state;
        RecordingHost host;
        // An ASSERT that fails inside the helper leaves the helper alone; this macro ends the test
        // as well, before figures are read from a state that was not loaded.
        ASSERT_NO_FATAL_FAILURE(testing::LoadRawFile(state, host, path, keepBlack));
        const std::vector<SampleStatistics> statistics = ComputeSampleStatistics(state);
        ASSERT_EQ(statistics.size(), 4u);
        const double black = keepBlack ? 0 : 512;
        const std::vector<std::string> names = {"R", "G1", "G2", "B"};
        for (std::size_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(names[k]);
            EXPECT_EQ(statistics[k].Name, names[k]);
            std::vector<double> values;
            // 48 rounds of the four offsets rebuild the 192 samples of a channel. Their order
            // differs from that in the file, which does not matter because Reference sorts them.
            for (int i = 0; i < 16 * 12 / 4; ++i) {
                for (const int offset : offsets) {
                    values.push_back(512 + offset + (k == 2 ? 100 : 0) - black);
                }
            }
            // The headroom shrinks with the black level: 16383 when black is kept, 15871 when it
            // is subtracted.
            ExpectStatistics(statistics[k], Reference(values, 16383 - black));
        }
        // Checked against literal numbers as well, so that an error shared with Reference cannot
        // hide. A minimum of -7 shows that values below black are not clamped.
        EXPECT_DOUBLE_EQ(statistics[0].Mean, keepBlack ? 512.5 : 0.5);
        EXPECT_DOUBLE_EQ(statistics[0].Min, keepBlack ? 505 : -7);
    }
}

TEST(SampleStatisticsSectionTest, ClosesTheReportOnlyWhenTheHostWantsIt) {
    AnalysisState state;
    testing::Adopt(state, MakeBitmap(2, 1, 3, 8, {10, 0, 255, 21, 0, 255}));
    // The region covers the whole 2x1 image, so this report can also be compared with that of a
    // run without a region.
    state.Region = ImageRegion{0, 0, 2, 1};
    RecordingHost plain;
    plain.decimalMark = ",";
    ASSERT_EQ(ProcessLoadedImage(state, plain), Outcome::Done);
    EXPECT_EQ(plain.stats.find("Sample statistics"), std::string::npos) << plain.stats;

    struct Row {
        const char* Name;
        bool Always;
        bool ForRegions;
        bool Region;
        bool Shown;
    };
    // Two independent settings: the first asks for the section in general, the second just when a
    // region is set. The third row has the second setting but no region, and its report must equal
    // the plain one.
    const Row rows[] = {
        {"asked for", true, false, false, true},
        {"for a region, with one", false, true, true, true},
        {"for a region, without one", false, true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        RecordingHost host;
        host.decimalMark = ",";
        host.sampleStatistics = row.Always;
        host.sampleStatisticsForRegions = row.ForRegions;
        state.Region = row.Region ? std::optional(ImageRegion{0, 0, 2, 1}) : std::nullopt;
        ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
        if (!row.Shown) {
            EXPECT_EQ(host.stats, plain.stats);
            continue;
        }
        // Red holds 10 and 21: mean 15.5, standard deviation the root of 60.5 or 7.78, SNR 5.99
        // shown as 6, and log2(255 / 15.5) = 4.04. Green has a zero mean, so neither ratio exists.
        // Blue sits at 255, hence 0 EV. The decimal comma comes from the host.
        const std::string section =
            "Sample statistics (8-bit levels):\r\n"
            "  R: mean 15,5, median 15,5, std dev 7,78\r\n"
            "     SNR 6 dB, min 10, max 21, 4,04 EV below saturation\r\n"
            "  G: mean 0, median 0, std dev 0\r\n"
            "     SNR N/A, min 0, max 0, EV below saturation N/A\r\n"
            "  B: mean 255, median 255, std dev 0\r\n"
            "     SNR N/A, min 255, max 255, 0 EV below saturation";
        // The length is asserted first, because the unsigned subtraction in the next line would
        // wrap around for a shorter report.
        ASSERT_GE(host.stats.size(), section.size());
        EXPECT_EQ(host.stats.substr(host.stats.size() - section.size()), section) << host.stats;
        EXPECT_EQ(host.Texts("stats+").back(), section) << "one write of its own, the last";
    }
}

// A 2x2 sensor gives one sample per channel. Red is 90 under a black of 100, so the sign shows
// which scale the figures are on: 90 with black kept, -10 with it subtracted.
TEST(SampleStatisticsSectionTest, NamesTheSensorUnitsOfACameraRaw) {
    AnalysisState state;
    auto layout = std::make_shared<imaging::CameraRawLayout>();
    layout->FormatName = "DNG";
    layout->SiteChannel = {Channel::Red, Channel::Green, Channel::Green, Channel::Blue};
    layout->SiteReportChannel = {0, 1, 2, 3};
    layout->SiteBlack = {100, 100, 100, 100};
    layout->ReportChannelNames = {"R", "G1", "G2", "B"};
    layout->WhiteLevel = 16383;
    layout->BayerPattern = Bayer::Rggb;
    imaging::DecodedImage bitmap = MakeBitmap(2, 2, 1, 14, {90, 110, 120, 130});
    bitmap.CameraRaw = layout;
    // The image is adopted once. The loop then changes KeepBlack alone and analyses again, so the
    // stored samples must still include their black level after a run that subtracts it.
    testing::Adopt(state, std::move(bitmap));
    state.RawMode = true;
    for (const bool keepBlack : {false, true}) {
        state.KeepBlack = keepBlack;
        RecordingHost host;
        host.sampleStatistics = true;
        ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
        // The expected text stops at the median, so the figures after it play no part here.
        const std::string heading = std::string("Sample statistics (raw DN, black ") +
                                    (keepBlack ? "kept" : "subtracted") + "):\r\n  R: mean " +
                                    (keepBlack ? "90" : "-10") + ", median";
        EXPECT_NE(host.stats.find(heading), std::string::npos) << host.stats;
    }
}

}  // namespace
}  // namespace levrano::analysis
