/*
 * Measures the making of zone maps at several depths: painting alone, painting with counting, a
 * pixel-by-pixel reference, the luminance classifier by itself, and the complete run that writes
 * files. The picture benchmarks take width and height from their registered arguments and build a
 * synthetic state before the timed loop, so making the picture is not measured. The painting ones
 * also prepare palette and canvases beforehand and paint over the same canvases in each iteration.
 * Each benchmark reports its items, pixels or levels, so that a rate is printed beside the time.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/analysis_state.h"
#include "analysis/host.h"
#include "imaging/decoded_image.h"
#include "imaging/raster_component.h"
#include "util/parallel.h"
#include "zones/zone_classifier.h"
#include "zones/zone_maps.h"
#include "zones/zone_painter.h"
#include "zones/zone_palette.h"
#include "zones/zone_shares.h"

namespace levrano::zones {
namespace {

namespace fs = std::filesystem;

// A 16-bit RGB photograph-like image: smooth gradients with noise, all zones present.
analysis::AnalysisState SyntheticState(std::int32_t width, std::int32_t height) {
    analysis::AnalysisState state;
    state.Bitmap = imaging::AllocateBitmap(width, height, 3, imaging::SampleType::U16);
    state.ImageWidth = width;
    state.ImageHeight = height;
    state.BitDepth = 16;
    // With a scale of 1 the 16-bit samples serve as levels unchanged.
    state.LevelScale = 1;
    state.Gamma = 2.2F;
    // The fixed seed gives the same noise in each run, so timings of different runs refer to the
    // same picture.
    std::mt19937 random(42);
    std::uniform_int_distribution<int> noise(-400, 400);
    for (std::int32_t y = 0; y < height; ++y) {
        auto row = state.Bitmap.MutableRow16(y);
        for (std::int32_t x = 0; x < width; ++x) {
            // At 1500x1000, x = 750 and y = 500 give 32767 + 10000 = 42767. Towards the bottom
            // right the sum passes 65535 and wraps to dark again. At width 6000, x * 65535 stays
            // near 393 million, well inside an int.
            const int base = (x * 65535 / width + y * 20000 / height) % 65536;
            for (int c = 0; c < 3; ++c) {
                // Dividing by 1, 2 and 3 sets the channels apart: a base of 42767 gives 42767,
                // 21383 and 14255 before noise. The clamp must come before the cast, since -1
                // would otherwise turn into 65535.
                const int v = std::clamp(base / (c + 1) + noise(random), 0, 65535);
                row[static_cast<std::size_t>(x * 3 + c)] = static_cast<std::uint16_t>(v);
            }
        }
    }
    return state;
}

// The canvases have the picture's own size, so a pixel's coordinates are the same in the picture
// and in each map.
ZoneCanvases MakeCanvases(const analysis::AnalysisState& state) {
    ZoneCanvases canvases;
    for (auto& canvas : canvases) {
        canvas.CreateIndexedCanvas(state.ImageWidth, state.ImageHeight, kWhite);
    }
    return canvases;
}

// Tables built once, rows painted in parallel into indexed canvases.
void BM_ZonePainting(benchmark::State& bench) {
    const auto state = SyntheticState(static_cast<std::int32_t>(bench.range(0)),
                                      static_cast<std::int32_t>(bench.range(1)));
    const ZonePalette palette = BuildZonePalette(true);
    ZoneCanvases canvases = MakeCanvases(state);
    for (auto _ : bench) {
        // The painter is built inside the loop, so its preparation is part of the measured time.
        const ZonePainter painter(state, palette, canvases);
        painter.PaintColumns(0, state.ImageWidth);
        // Using a row of the result keeps the compiler from treating the painting as unused work.
        benchmark::DoNotOptimize(canvases[3].IndexRow(0));
    }
    // The iteration count is 64 bits wide and comes first, so the whole product is too; 100
    // iterations at 6000x4000 already make 2.4 billion pixels.
    bench.SetItemsProcessed(bench.iterations() * state.ImageWidth * state.ImageHeight);
}

// The same painting while counting the zone shares, as every zone-map run does.
void BM_ZonePaintingCounted(benchmark::State& bench) {
    const auto state = SyntheticState(static_cast<std::int32_t>(bench.range(0)),
                                      static_cast<std::int32_t>(bench.range(1)));
    const ZonePalette palette = BuildZonePalette(true);
    ZoneCanvases canvases = MakeCanvases(state);
    for (auto _ : bench) {
        const ZonePainter painter(state, palette, canvases);
        // A new counter for each iteration keeps counts from adding up across iterations. Its
        // merged result is read only after PaintColumns has returned.
        ZoneCounter counter(painter.Values(), util::WorkerCount());
        painter.PaintColumns(0, state.ImageWidth, &counter);
        const ZoneShares shares =
            SummariseZones(counter.Merged(), painter.ComponentZones(), painter.LevelZones(), true,
                           std::int64_t{state.ImageWidth} * state.ImageHeight);
        benchmark::DoNotOptimize(shares.Rows.data());
    }
    bench.SetItemsProcessed(bench.iterations() * state.ImageWidth * state.ImageHeight);
}

// The same maps the plain way: one pixel read, four zone evaluations and four plotted pixels
// per pixel, column by column.
void BM_ZonePaintingPlain(benchmark::State& bench) {
    const auto state = SyntheticState(static_cast<std::int32_t>(bench.range(0)),
                                      static_cast<std::int32_t>(bench.range(1)));
    const ZonePalette palette = BuildZonePalette(true);
    ZoneCanvases canvases = MakeCanvases(state);
    for (auto _ : bench) {
        imaging::PixelColor colour;
        for (std::int32_t x = 0; x < state.ImageWidth; ++x) {
            for (std::int32_t y = 0; y < state.ImageHeight; ++y) {
                imaging::ColorAt(state.Bitmap, x, y, colour);
                const double r = colour.Red * static_cast<double>(state.LevelScale);
                const double g = colour.Green * static_cast<double>(state.LevelScale);
                const double b = colour.Blue * static_cast<double>(state.LevelScale);
                // The weights add up to 1, so luminance keeps the range of the channels: r =
                // 60000, g = 30000, b = 20000 give 17610 + 17940 + 2280 = 37830.
                const double levels[4] = {r, g, b, 0.587 * g + 0.299 * r + 0.114 * b};
                // The index ties level to canvas: maps 0 to 2 show red, green and blue, map 3
                // luminance. The levels array has four entries, so kMapCount must not exceed 4.
                for (std::size_t m = 0; m < kMapCount; ++m) {
                    // The pen colour has to be set before each plot, as neighbouring maps and
                    // pixels may fall into different zones.
                    canvases[m].SetPenColour(
                        palette[static_cast<std::size_t>(ZoneOfLevel(state, levels[m]))]);
                    canvases[m].PlotPixel(x, y);
                }
            }
        }
        benchmark::DoNotOptimize(canvases[3].IndexRow(0));
    }
    bench.SetItemsProcessed(bench.iterations() * state.ImageWidth * state.ImageHeight);
}

// Times the classifier without picture or canvases. The 65536 random levels are drawn beforehand
// and the classifier is built once, so the loop holds little besides the Zone calls.
void BM_LuminanceClassifier(benchmark::State& bench) {
    analysis::AnalysisState state;
    state.Gamma = 2.2F;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> level(0, 65535);
    std::vector<double> levels(1 << 16);
    for (auto& v : levels) {
        v = level(random);
    }
    const LuminanceClassifier classifier(state);
    for (auto _ : bench) {
        // The sum gives each Zone result a use; without it the calls could be optimised away.
        int sum = 0;
        for (const double v : levels) {
            sum += classifier.Zone(v);
        }
        benchmark::DoNotOptimize(sum);
    }
    bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(levels.size()));
}

// Discards all reports, so the timed run spends nothing on showing progress or messages.
class NullHost : public analysis::Host {
  public:
    void SetAction(std::string_view) override {}
    void ShowStats(std::string_view, bool) override {}
    void ShowMessage(std::string_view) override {}
    void Beep() override {}
    void CopyToClipboard(const imaging::PictureView&) override {}
    [[nodiscard]] std::string DecimalMark() const override { return "."; }
};

// The whole run: tables, painting, key bar, watermark and four GIFs written.
void BM_CalculateEVZones(benchmark::State& bench) {
    const auto state = SyntheticState(static_cast<std::int32_t>(bench.range(0)),
                                      static_cast<std::int32_t>(bench.range(1)));
    // The folder is created before timing and removed with everything in it at the end, so nothing
    // else should be kept under this name.
    const fs::path folder = fs::temp_directory_path() / "levrano_zones_bench";
    fs::create_directories(folder);
    NullHost host;
    for (auto _ : bench) {
        // Nothing here creates bench.tif; the picture comes from state and only the path is
        // passed.
        if (CalculateEVZones(state, host, (folder / "bench.tif").string(), true, true) !=
            analysis::Outcome::Done) {
            // SkipWithError does not leave the loop by itself, hence the break; the folder is
            // still removed afterwards.
            bench.SkipWithError("CalculateEVZones failed");
            break;
        }
    }
    bench.SetItemsProcessed(bench.iterations() * state.ImageWidth * state.ImageHeight);
    fs::remove_all(folder);
}

// The two Args values arrive as range(0) and range(1), here width and height.
BENCHMARK(BM_ZonePainting)->Args({1500, 1000})->Args({6000, 4000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZonePaintingCounted)
    ->Args({1500, 1000})
    ->Args({6000, 4000})
    ->Unit(benchmark::kMillisecond);
// Only the small size is run: it already takes 1.5 million pixels times four maps, 6 million zone
// evaluations per iteration, against 96 million at 6000x4000.
BENCHMARK(BM_ZonePaintingPlain)->Args({1500, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuminanceClassifier);
// UseRealTime bases the iteration count and the rate on elapsed time. The default, the main
// thread's CPU time, would leave out waiting for the disk and work done on other threads.
BENCHMARK(BM_CalculateEVZones)
    ->Args({1500, 1000})
    ->Args({6000, 4000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace levrano::zones
