#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace levrano::analysis {

struct AnalysisState;

/// Statistics of one channel's samples in the file's own units (stored values minus the black
/// level as signed numbers for camera raw sensor data, the file's integer levels otherwise).
/// A figure that is undefined (no samples, sigma 0 for the SNR, a mean at or below 0 for the
/// SNR and the EV) is NaN.
struct SampleStatistics {
    std::string Name;
    std::int64_t Count = 0;
    double Mean = 0;
    double Median = 0;  ///< the middle value; the mean of the two middle ones for an even count
    double StdDev = 0;  ///< sample standard deviation (n - 1); NaN under two samples
    double SnrDb = 0;   ///< 20 log10(mean / sigma)
    double Min = 0;
    double Max = 0;
    double EvBelowSaturation = 0;  ///< log2(headroom / mean), set by WithHeadroom
};

/// The statistics of a table of counts: entry i counts samples of value (i - zeroIndex) / step,
/// summed exactly. The EV below saturation is left NaN.
SampleStatistics StatisticsOfCounts(std::span<const std::int32_t> counts, std::int64_t zeroIndex,
                                    std::int32_t step);

/// Sets EvBelowSaturation to log2(headroom / mean): how far the mean lies under the level where
/// the channel clips (saturation minus black, or the top level).
void WithHeadroom(SampleStatistics& statistics, double headroom);

/// The statistics of the analysed area of the held, analysed image, from its tables: per sensor
/// channel (R, G1, G2, B ...) for camera raw sensor data in RAW mode, the black level subtracted
/// unless kept and never clamped, the headroom the saturation point (ClippedAt) minus black;
/// else R, G, B from Histo in the file's integer levels, the headroom its top level. Empty
/// before the first analysis.
std::vector<SampleStatistics> ComputeSampleStatistics(const AnalysisState& state);

/// The report's "Sample statistics" section: a heading naming the units and two lines per
/// channel. Numbers use `decimalMark`; an undefined figure reads N/A.
std::string SampleStatisticsSection(const AnalysisState& state,
                                    const std::vector<SampleStatistics>& statistics,
                                    const std::string& decimalMark);

}  // namespace levrano::analysis
