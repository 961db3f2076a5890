#pragma once

#include <string_view>

#include "analysis/analysis_state.h"
#include "analysis/host.h"

namespace levrano::analysis {

/// Procedure names under which the two binnings report their failures.
inline constexpr std::string_view kLinearPlotColumnsContext = "RecalcularHistoPlot";
inline constexpr std::string_view kLogPlotColumnsContext = "RecalcularHistoLogPlot";

/// Rebuilds HistoPlot (columns of 2^ZoomXLinear levels, sums) and HistoPlotMax over the whole
/// range. Reports its own failures under kLinearPlotColumnsContext.
void ComputeLinearPlotColumns(AnalysisState& state, Host& host);

/// The same for LogHistoPlot from LogHisto and ZoomXLog; context kLogPlotColumnsContext.
void ComputeLogPlotColumns(AnalysisState& state, Host& host);

}  // namespace levrano::analysis
