/*
 * Computes mean, median, deviation, signal-to-noise ratio and headroom per channel from tables of
 * counts, and formats them as a report section. ComputeSampleStatistics takes the ready sensor
 * figures for a mosaic in RAW mode and otherwise runs StatisticsOfCounts on the histograms; both
 * paths then pass through WithHeadroom. Undefined figures travel as NaN and become N/A only when
 * SampleStatisticsSection prints them.
 */
#include "analysis/sample_statistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/analysis_state.h"
#include "analysis/camera_raw_analysis.h"
#include "analysis/measurements.h"
#include "util/format.h"

namespace levrano::analysis {
namespace {

// The extension marker keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ using Int128 = __int128;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kCrLf = "\r\n";

// Ties go to the even digit: 0.125 at two decimals becomes 12.5, then 12, and prints as 0.12.
std::string Decimal(double value, int decimals, const std::string& mark) {
    if (!std::isfinite(value)) {
        return "N/A";
    }
    const double scale = std::pow(10.0, decimals);
    return util::FormatShortest(util::RoundHalfEven(value * scale) / scale, mark);
}

// Both the figures and the heading's units are chosen by this test, so they cannot disagree. It
// must also hold before CameraRaw is dereferenced.
bool SensorValues(const AnalysisState& state) {
    return state.RawMode && state.CameraRaw && IsSensorMosaic(state.Bitmap);
}

}  // namespace

SampleStatistics StatisticsOfCounts(std::span<const std::int32_t> counts, std::int64_t zeroIndex,
                                    std::int32_t step) {
    SampleStatistics s;
    std::int64_t n = 0;
    std::int64_t sum = 0;
    // The later product n * squares outgrows 64 bits: 100 million samples of value 60000 give
    // squares of 3.6e17 and a product of 3.6e25.
    Int128 squares = 0;
    std::int64_t first = -1;
    std::int64_t last = -1;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const std::int64_t count = counts[i];
        if (count <= 0) {
            continue;
        }
        // With zeroIndex 512, entry 500 holds samples of value -12, so values below black keep
        // their sign.
        const std::int64_t value = static_cast<std::int64_t>(i) - zeroIndex;
        n += count;
        sum += count * value;
        squares += static_cast<Int128>(count) * value * value;
        first = first < 0 ? static_cast<std::int64_t>(i) : first;
        last = static_cast<std::int64_t>(i);
    }
    s.Count = n;
    s.EvBelowSaturation = kNaN;
    // Leaving here also keeps first and last, still -1, from being used as indices below.
    if (n == 0) {
        s.Mean = s.Median = s.StdDev = s.SnrDb = s.Min = s.Max = kNaN;
        return s;
    }
    const double unit = std::max<std::int32_t>(1, step);
    s.Mean = static_cast<double>(sum) / static_cast<double>(n) / unit;
    s.Min = static_cast<double>(first - zeroIndex) / unit;
    s.Max = static_cast<double>(last - zeroIndex) / unit;
    if (n < 2) {
        s.StdDev = kNaN;
    } else {
        // Exact up to the final division, so that a flat patch gives exactly 0.
        const Int128 spread = static_cast<Int128>(n) * squares - static_cast<Int128>(sum) * sum;
        // For the samples 1, 2 and 3 the spread is 3 * 14 - 6 * 6 = 6, and 6 / (3 * 2) gives a
        // variance of 1.
        const double variance = static_cast<double>(spread) /
                                (static_cast<double>(n) * static_cast<double>(n - 1)) /
                                (unit * unit);
        s.StdDev = std::sqrt(std::max(0.0, variance));
    }
    // A NaN deviation fails the comparison too, so a single sample gives an undefined ratio.
    s.SnrDb = s.Mean > 0 && s.StdDev > 0 ? 20.0 * std::log10(s.Mean / s.StdDev) : kNaN;
    // The samples of 0-based ranks (n - 1) / 2 and n / 2: the same one for an odd count.
    const std::int64_t lowRank = (n - 1) / 2;
    const std::int64_t highRank = n / 2;
    double low = kNaN;
    std::int64_t seen = 0;
    // Entry i covers the ranks from seen to seen + count - 1. The entry at last is filled, so the
    // loop reaches the high rank there at the latest.
    for (auto i = static_cast<std::size_t>(first); i <= static_cast<std::size_t>(last); ++i) {
        const std::int64_t count = std::max<std::int32_t>(0, counts[i]);
        if (count == 0) {
            continue;
        }
        const auto value = static_cast<double>(static_cast<std::int64_t>(i) - zeroIndex);
        // NaN means that the low middle sample is not found yet. With one sample each at 10 and
        // 20, low becomes 10 and the median 15.
        if (std::isnan(low) && seen + count > lowRank) {
            low = value;
        }
        if (seen + count > highRank) {
            s.Median = (low + value) / 2 / unit;
            break;
        }
        seen += count;
    }
    return s;
}

void WithHeadroom(SampleStatistics& statistics, double headroom) {
    // A NaN headroom fails the test and stays NaN. Headroom 12000 over mean 3000 gives 2 EV.
    statistics.EvBelowSaturation =
        statistics.Mean > 0 && headroom > 0 ? std::log2(headroom / statistics.Mean) : kNaN;
}

std::vector<SampleStatistics> ComputeSampleStatistics(const AnalysisState& state) {
    std::vector<SampleStatistics> result;
    if (SensorValues(state)) {
        // The sensor's own counts, taken in the analysis pass before any clamping at black.
        const MeasurementLayout layout = MeasurementLayoutOf(state, Bayer::Rggb);
        const std::vector<double> headroom = ChannelHeadroom(layout);
        for (const SensorChannelFigures& f : state.CameraRaw->Channels) {
            SampleStatistics s = f.Samples;
            s.Name = f.Name;
            // Headroom is ordered like layout.Names, not like the channels, hence the search by
            // name. A channel the layout lacks gets NaN.
            const auto found = std::find(layout.Names.begin(), layout.Names.end(), f.Name);
            WithHeadroom(s, found == layout.Names.end()
                                ? kNaN
                                : headroom[static_cast<std::size_t>(found - layout.Names.begin())]);
            result.push_back(std::move(s));
        }
        return result;
    }
    static constexpr std::array<const char*, kChannels> kNames{"R", "G", "B"};
    const std::int32_t scale = std::max<std::int32_t>(1, state.LevelScale);
    const double top = static_cast<double>(state.MaxLevel) / scale;
    for (std::size_t k = 0; k < kChannels; ++k) {
        // One missing table empties the whole result, including channels already added.
        if (state.Histo[k].empty()) {
            return {};
        }
        SampleStatistics s = StatisticsOfCounts(state.Histo[k], 0, scale);
        s.Name = kNames[k];
        WithHeadroom(s, top);
        result.push_back(std::move(s));
    }
    return result;
}

std::string SampleStatisticsSection(const AnalysisState& state,
                                    const std::vector<SampleStatistics>& statistics,
                                    const std::string& mark) {
    std::string units;
    if (SensorValues(state)) {
        units =
            state.CameraRaw->BlackSubtracted ? "raw DN, black subtracted" : "raw DN, black kept";
    } else {
        units = std::to_string(state.BitDepth) + "-bit levels";
    }
    std::string text = "Sample statistics (" + units + "):";
    for (const SampleStatistics& s : statistics) {
        // Two lines per channel, about as wide as the report's own.
        text += kCrLf;
        text += "  " + s.Name + ": mean " + Decimal(s.Mean, 2, mark) + ", median " +
                Decimal(s.Median, 1, mark) + ", std dev " + Decimal(s.StdDev, 2, mark);
        text += kCrLf;
        // The padding covers two spaces, the name and ": ", which puts SNR right under "mean".
        text += std::string(s.Name.size() + 4, ' ') + "SNR " +
                (std::isfinite(s.SnrDb) ? Decimal(s.SnrDb, 1, mark) + " dB" : "N/A") + ", min " +
                Decimal(s.Min, 1, mark) + ", max " + Decimal(s.Max, 1, mark) + ", " +
                (std::isfinite(s.EvBelowSaturation)
                     ? Decimal(s.EvBelowSaturation, 2, mark) + " EV below saturation"
                     : "EV below saturation N/A");
    }
    return text;
}

}  // namespace levrano::analysis
