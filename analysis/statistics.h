#pragma once

#include "analysis/analysis_state.h"
#include "analysis/host.h"

namespace levrano::analysis {

/// Writes the statistics report into the panel in seven ShowStats calls and sets HistoMax,
/// HistoMaxLevel and HistoMaxChannel. No failure handling of its own: throws LevranoError
/// (overflow of the pixel count, before any write; a zero-pixel image, after the first write)
/// for its caller to report. Every figure is computed from `state` before the first write, so
/// the report describes one set of tables even if the host runs events between the writes.
/// With a region set, the pixel count and the size in the first line are the region's, so the
/// report reads as that of the region cut out into an image of its own.
void CalculateStats(AnalysisState& state, Host& host);

}  // namespace levrano::analysis
