#include "analysis/plot_binning.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "analysis/reporting.h"
#include "util/error.h"

namespace levrano::analysis {
namespace {

/// Column sums of `source` (bins 0..length-1) for 2^zoom bins per column, over the table's full
/// length, and their maximum over every used column and channel. The new table is built apart
/// and replaces the old one only when complete.
void BinColumns(const ChannelTable& source, int length, std::int16_t zoom, std::int16_t maxZoom,
                std::string_view what, ChannelTable& plot, std::int32_t& plotMax) {
    if (zoom < 0 || zoom > maxZoom) {
        throw LevranoError(ErrorNumber::OutOfRange, std::string(what) + " zoom " +
                                                        std::to_string(zoom) + " is outside 0.." +
                                                        std::to_string(maxZoom));
    }
    const int shift = zoom;
    const std::int32_t n = std::int32_t{1} << shift;
    ChannelTable columns;
    std::int32_t maximum = 0;
    // length is at least 1 (the tables are kLevels or kLogBins long).
    const std::size_t used =
        (static_cast<std::size_t>(length) - 1) / static_cast<std::size_t>(n) + 1;
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        columns[ch].assign(static_cast<std::size_t>(length), 0);
        const auto& bins = source[ch];
        if (bins.empty()) {
            continue;  // no analysis yet: all columns stay 0
        }
        if (bins.size() != static_cast<std::size_t>(length)) {
            throw LevranoError(ErrorNumber::OutOfRange,
                               std::string(what) + " histogram has " + std::to_string(bins.size()) +
                                   " entries instead of " + std::to_string(length));
        }
        for (std::size_t k = 0; k < used; ++k) {
            std::int64_t sum = 0;
            const std::size_t begin = k << shift;
            const std::size_t end = std::min(begin + static_cast<std::size_t>(n), bins.size());
            for (std::size_t i = begin; i < end; ++i) {
                sum += bins[i];
            }
            if (sum > std::numeric_limits<std::int32_t>::max() ||
                sum < std::numeric_limits<std::int32_t>::min()) {
                throw LevranoError(ErrorNumber::Overflow, "Overflow: the sum of column " +
                                                              std::to_string(k) +
                                                              " exceeds the 32-bit range");
            }
            columns[ch][k] = static_cast<std::int32_t>(sum);
            maximum = std::max(maximum, columns[ch][k]);
        }
    }
    plot = std::move(columns);
    plotMax = maximum;
}

}  // namespace

void ComputeLinearPlotColumns(AnalysisState& state, Host& host) {
    Guarded(host, kLinearPlotColumnsContext, [&] {
        BinColumns(state.Histo, kLevels, state.ZoomXLinear, 8, "Linear", state.HistoPlot,
                   state.HistoPlotMax);
    });
}

void ComputeLogPlotColumns(AnalysisState& state, Host& host) {
    Guarded(host, kLogPlotColumnsContext, [&] {
        BinColumns(state.LogHisto, kLogBins, state.ZoomXLog, 4, "Log", state.LogHistoPlot,
                   state.LogHistoPlotMax);
    });
}

}  // namespace levrano::analysis
