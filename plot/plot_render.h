#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/analysis_state.h"
#include "analysis/host.h"
#include "imaging/raster_component.h"

namespace levrano::plot {

/// Plot modes of DrawHistogramPlot.
enum class PlotMode : std::int16_t { Show = 0, Clipboard = 1, SaveGif = 2 };

/// Procedure name under which DrawHistogramPlot reports its failures.
inline constexpr std::string_view kDrawHistogramPlotContext = "DibujarHistograma";

/// The output path that sends the plot, as GIF, to standard output.
inline constexpr std::string_view kStandardOutputName = "-";
/// The message shown once the plot went to standard output.
inline constexpr std::string_view kPlotWrittenToStandardOutput =
    "Histogram plot written to standard output";

/// Draws the plot of the current mode (linear or log) into a fresh 768x256 canvas, writes the
/// scale text, shows it, and for Clipboard / SaveGif copies it or saves `<stem>_HIS.gif` beside
/// `path` (or at `outputPath` when not empty, as PNG when that name ends in ".png" in any letter
/// case; to standard output when it is kStandardOutputName). Reports its own failures under
/// kDrawHistogramPlotContext.
void DrawHistogramPlot(analysis::AnalysisState& state, analysis::Host& host,
                       const std::string& path, PlotMode mode, const std::string& outputPath = {});

/// The picture DrawHistogramPlot shows, drawn the same way (the scale text set on the host too),
/// for callers that put it elsewhere; throws LevranoError where DrawHistogramPlot reports.
[[nodiscard]] imaging::RasterComponent RenderHistogramPlot(analysis::AnalysisState& state,
                                                           analysis::Host& host);

/// The scale text above the plot for the largest column count `histoMax` at vertical zoom
/// exponent `zoomY`: "Ymax=N pixels (P% of absolute maximum)".
[[nodiscard]] std::string PlotScaleText(std::int32_t histoMax, int zoomY,
                                        const std::string& decimalMark);

}  // namespace levrano::plot
