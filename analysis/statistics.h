#pragma once

#include "analysis/analysis_state.h"
#include "analysis/host.h"

namespace levrano::analysis {

/// Writes the statistics report into the panel in seven ShowStats calls and sets HistoMax,
/// HistoMaxLevel and HistoMaxChannel. No failure handling of its own: throws LevranoError
/// (overflow of the pixel count, a zero-pixel image) for its caller to report.
void CalculateStats(AnalysisState& state, Host& host);

}  // namespace levrano::analysis
