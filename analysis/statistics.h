#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "analysis/analysis_state.h"
#include "analysis/host.h"

namespace levrano::analysis {

/// What the scan of one channel finds. Levels are on the 16-bit scale.
struct ChannelFigures {
    std::int32_t Filled = 0;  ///< levels whose count is above 0
    std::int32_t First = -1;  ///< lowest such level; -1 when none
    std::int32_t Last = 0;    ///< highest such level
    float Levels = 0;         ///< (Filled - 1) / (2^BitDepth - 1)
    float GapDev = 0;         ///< spread of the gaps between filled levels over their mean
    float AmplDev = -1;       ///< spread of the filled levels' counts; -1 when none is filled
};

/// Every figure of the statistics report, as numbers.
struct ReportFigures {
    std::int32_t Total = 0;  ///< ImageWidth * ImageHeight
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int16_t BitDepth = 0;
    std::int16_t LevelScale = 0;
    double Available = 0;  ///< 2^BitDepth
    std::array<std::int32_t, kChannels> Black{};
    std::array<std::int32_t, kChannels> Burnt{};
    std::int32_t HistoMax = 0;
    std::int32_t HistoMaxLevel = 0;
    std::optional<Channel> HistoMaxChannel;  ///< none when no level holds a pixel
    std::int32_t FirstAny = -1;
    std::int32_t LastAny = 0;
    std::array<ChannelFigures, kChannels> Channels{};
};

/// Scans the histograms of `state`. Throws LevranoError for a pixel count beyond 2147483647,
/// missing histograms or no level scale; a zero-pixel image is left for the caller to refuse.
ReportFigures ComputeReportFigures(const AnalysisState& state);

/// A dynamic range on the image's own scale, as the report shows it.
struct RangeFigures {
    double Low = 0;
    double High = 0;
    double Span = 0;                ///< High - Low + 1
    double PercentOfAvailable = 0;  ///< whole percentage of Span / 2^BitDepth
};
RangeFigures RangeOf(std::int32_t first, std::int32_t last, const ReportFigures& figures);

/// The report's one-decimal percentage of a ratio (x * 1000 rounded half to even, in double).
double PercentOneDecimal(double ratio);
/// The same for the single-precision tonal-quality ratios (x * 1000 formed as a float).
double PercentOneDecimalSingle(float ratio);
/// The report's whole percentage of a ratio.
double WholePercent(double ratio);

/// The report's closing section for a camera raw file without a colour filter mosaic: the
/// rendering that RGB mode analysed, and why RAW mode is not offered.
std::string NoMosaicSection(const std::string& formatName);

/// Writes the statistics report into the panel in seven ShowStats calls and sets HistoMax,
/// HistoMaxLevel and HistoMaxChannel. No failure handling of its own: throws LevranoError
/// (overflow of the pixel count, before any write; a zero-pixel image, after the first write)
/// for its caller to report. Every figure is computed from `state` before the first write, so
/// the report describes one set of tables even if the host runs events between the writes.
/// With a region set, the pixel count and the size in the first line are the region's, so the
/// report reads as that of the region cut out into an image of its own. After the camera raw
/// section, one more call writes the sample statistics when the host wants them
/// (Host::SampleStatisticsWanted).
void CalculateStats(AnalysisState& state, Host& host);

}  // namespace levrano::analysis
