#pragma once

#include "analysis/analysis_state.h"
#include "analysis/host.h"

namespace levrano::analysis {

/// Rebuilds HistoPlot (columns of 2^ZoomXLinear levels, sums) and HistoPlotMax over the whole
/// range. Reports its own failures under "RecalcularHistoPlot".
void RecalcularHistoPlot(AnalysisState& state, Host& host);

/// The same for LogHistoPlot from LogHisto and ZoomXLog; context "RecalcularHistoLogPlot".
void RecalcularHistoLogPlot(AnalysisState& state, Host& host);

}  // namespace levrano::analysis
