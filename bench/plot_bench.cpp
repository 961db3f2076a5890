/*
 * Times the redraw of a histogram plot, without a window. BM_Redraw builds a synthetic analysis
 * state once, then draws it over and over through a host that keeps just the picture's width and a
 * count of messages. The width feeds the benchmark's optimisation barrier, and the count decides
 * after the loop whether the result is valid. The arguments choose bars or lines, linear or
 * logarithmic columns, and the zoom.
 */
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "analysis/analysis_state.h"
#include "analysis/host.h"
#include "plot/plot_render.h"

namespace {

using levrano::analysis::AnalysisState;

/// Takes the picture and drops everything else, like a window that only repaints its pane.
class PaneHost : public levrano::analysis::Host {
  public:
    explicit PaneHost(bool lines) { options_.Lines = lines; }
    void SetAction(std::string_view /*text*/) override {}
    void ShowStats(std::string_view /*text*/, bool /*append*/) override {}
    // Counted instead of shown, so that BM_Redraw can tell after the loop that a drawing reported
    // something.
    void ShowMessage(std::string_view /*text*/) override { ++messages; }
    void Beep() override {}
    void CopyToClipboard(const levrano::imaging::PictureView& /*picture*/) override {}
    [[nodiscard]] std::string DecimalMark() const override { return "."; }
    void ShowPlotPicture(const levrano::imaging::PictureView& picture) override {
        width = picture.Width;
    }
    [[nodiscard]] levrano::analysis::PlotDisplayOptions PlotOptions() const override {
        return options_;
    }

    int width = 0;
    int messages = 0;

  private:
    levrano::analysis::PlotDisplayOptions options_;
};

/// Columns of a busy photograph: every column filled, uneven heights in all three channels.
AnalysisState BusyState() {
    AnalysisState state;
    // The fixed seed gives the same column heights in every run, which keeps timings comparable.
    std::mt19937 random(42);
    std::uniform_int_distribution<std::int32_t> count(0, 100000);
    for (auto& column : state.HistoPlot) {
        column.resize(levrano::analysis::kLevels);
        for (auto& v : column) {
            v = count(random);
        }
    }
    for (auto& column : state.LogHistoPlot) {
        column.resize(levrano::analysis::kLogBins);
        for (auto& v : column) {
            v = count(random);
        }
    }
    // Equal to the upper bound of the distribution, which is inclusive, so no column is taller
    // than its maximum.
    state.HistoPlotMax = 100000;
    state.LogHistoPlotMax = 100000;
    state.ShowEVDivisions = {true, true};
    return state;
}

/// Arguments: lines (0 bars, 1 lines), log (0, 1), horizontal zoom exponent.
void BM_Redraw(benchmark::State& bench) {
    const bool lines = bench.range(0) != 0;
    const bool log = bench.range(1) != 0;
    AnalysisState state = BusyState();
    // LogMode and the zoom have to agree: the zoom argument goes into the field of the chosen
    // scale and the other keeps its default.
    state.LogMode = log;
    (log ? state.ZoomXLog : state.ZoomXLinear) = static_cast<std::int16_t>(bench.range(2));
    PaneHost host(lines);
    for (auto _ : bench) {
        levrano::plot::DrawHistogramPlot(state, host, "/tmp/img.tif",
                                         levrano::plot::PlotMode::Show);
        benchmark::DoNotOptimize(host.width);
    }
    // Checked outside the timed loop. Without it, a drawing that gives up early would pass for a
    // fast one.
    if (host.messages != 0) {
        bench.SkipWithError("the drawing reported a failure");
    }
}

// Linear plots take zoom 0 to 8 and logarithmic ones 0 to 4, for both styles: 2 * (9 + 5) = 28
// runs. The order of the values must match the range() indices in BM_Redraw and the names given to
// ArgNames.
void RedrawArgs(benchmark::internal::Benchmark* b) {
    for (int lines = 0; lines <= 1; ++lines) {
        for (int zoom = 0; zoom <= 8; ++zoom) {
            b->Args({lines, 0, zoom});
        }
        for (int zoom = 0; zoom <= 4; ++zoom) {
            b->Args({lines, 1, zoom});
        }
    }
}

BENCHMARK(BM_Redraw)
    ->ArgNames({"lines", "log", "zoom"})
    ->Apply(RedrawArgs)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
