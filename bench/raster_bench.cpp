/*
 * Times the raster canvas and the GIF encoder on pictures the size of a 24 Mpx photograph and on
 * small plots. Canvases are filled by fixed formulas or generators with fixed seeds, so a
 * benchmark sees the same pixels in every run. That filling happens before the timed loop unless
 * the drawing itself is what is measured. Benchmarks that save a GIF rewrite one file in the
 * temporary folder and remove it after the loop. The last group covers the way to the screen:
 * conversion to a QImage, scaling and gamma.
 */
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/qt_picture.h"
#include "imaging/gif_file.h"
#include "imaging/raster_component.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

/// A zone-map-like picture: smooth regions of `colours` colours with ragged borders.
RasterComponent ZoneLikeCanvas(int width, int height, int colours) {
    // The index table has 256 entries, so `colours` must be from 1 to 256. Colour 0 is Rgb(0, 0,
    // 255), the same as the background, so even 256 colours ask for no 257th palette entry.
    RasterComponent canvas;
    canvas.CreateIndexedCanvas(width, height, Rgb(0, 0, 255));  // colour 0 below
    std::uint8_t indices[256];
    for (int i = 0; i < colours; ++i) {
        const auto v = static_cast<std::uint32_t>(i);
        indices[i] = canvas.PaletteIndex(Rgb(v, (v * 37) & 255, 255 - v));
    }
    std::uint32_t noise = 12345;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = canvas.IndexRow(y);
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // The top two bits of the noise add 0 to 3 before the division, which frays the
            // borders. At x = 117, y = 0 the sum is 39 plus noise: 0 stays on level 0, while 1, 2
            // or 3 reaches level 1. Levels beyond the last colour wrap round, so with 18 colours
            // level 20 gets colour 2.
            const int level = ((x / 3 + y / 2) + static_cast<int>(noise >> 30)) / 40;
            row[x] = indices[level % colours];
        }
    }
    return canvas;
}

void BM_GifWriteIndexed(benchmark::State& state) {
    const int colours = static_cast<int>(state.range(0));
    const RasterComponent canvas = ZoneLikeCanvas(6000, 4000, colours);
    const std::string path = (fs::temp_directory_path() / "levrano_bench.gif").string();
    for (auto _ : state) {
        canvas.SaveFile(path);
    }
    // The size is that of the last iteration's file, so it has to be read before the file is
    // removed.
    state.counters["MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
    state.SetItemsProcessed(state.iterations() * 6000 * 4000);
    fs::remove(path);
}
BENCHMARK(BM_GifWriteIndexed)->Arg(18)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Four fresh zone-map canvases of a 24 Mpx photograph, filled white: mostly the kernel
/// handing out and zeroing new pages.
void BM_CreateZoneCanvases(benchmark::State& state) {
    for (auto _ : state) {
        // Created inside the loop so that each iteration allocates afresh; releasing the four
        // canvases is part of the time as well.
        std::vector<RasterComponent> canvases(4);
        for (RasterComponent& canvas : canvases) {
            canvas.CreateIndexedCanvas(6364, 4000, Rgb(255, 255, 255));
        }
        benchmark::DoNotOptimize(canvases[3].IndexRow(3999));
    }
}
BENCHMARK(BM_CreateZoneCanvases)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The four zone maps of a 24 Mpx photograph compressed together and written to /dev/null:
/// the encoder alone, without the disk.
void BM_GifEncodeFourMaps(benchmark::State& state) {
    std::vector<RasterComponent> canvases;
    for (int i = 0; i < 4; ++i) {
        // The widths run from 6364 down to 6361, so the four maps differ in size and in their
        // pixels.
        canvases.push_back(ZoneLikeCanvas(6364 - i, 4000, 12));
    }
    std::vector<std::string> names(4, "map.gif");
    std::vector<IndexedPicture> pictures;
    // Views are taken after all canvases are in place, so no growth of the vector moves a canvas
    // that already has a view.
    for (const RasterComponent& canvas : canvases) {
        pictures.push_back(canvas.IndexedView());
    }
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        // Both the construction and the writes are timed, so the compression counts whichever of
        // them does it. A new object per iteration keeps finished output from being reused.
        GifEncoding encoding(names, pictures);
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            encoding.WriteTo(i, sink);
        }
    }
    ::close(sink);
    state.SetItemsProcessed(state.iterations() * 4 * 6364 * 4000);
}
BENCHMARK(BM_GifEncodeFourMaps)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Worst case for the encoder: every pixel an independent random index.
void BM_GifWriteNoise(benchmark::State& state) {
    RasterComponent canvas;
    canvas.CreateIndexedCanvas(6000, 4000, 0);
    // Starts at 1 because black, colour 0, is already the background. With the 255 greys added
    // here the palette has 256 colours, so any byte is a valid index below.
    for (std::uint32_t i = 1; i < 256; ++i) {
        (void)canvas.PaletteIndex(Rgb(i, i, i));
    }
    std::uint32_t noise = 987654321;
    for (int y = 0; y < 4000; ++y) {
        std::uint8_t* row = canvas.IndexRow(y);
        for (int x = 0; x < 6000; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // Takes the top byte, because the low bits of such a generator repeat quickly: the
            // lowest one merely alternates between 0 and 1.
            row[x] = static_cast<std::uint8_t>(noise >> 24);
        }
    }
    const std::string path = (fs::temp_directory_path() / "levrano_bench_noise.gif").string();
    for (auto _ : state) {
        canvas.SaveFile(path);
    }
    state.counters["MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
    fs::remove(path);
}
BENCHMARK(BM_GifWriteNoise)->Unit(benchmark::kMillisecond)->UseRealTime();

/// True-colour canvas of a zone-map size with 18 colours: colour counting plus encoding.
void BM_GifWriteTrueColour(benchmark::State& state) {
    // The same picture as in BM_GifWriteIndexed with 18 colours, so the difference between the two
    // times shows what starting from true colour costs.
    RasterComponent indexed = ZoneLikeCanvas(6000, 4000, 18);
    RasterComponent canvas;
    canvas.CreateCanvas(6000, 4000, 0);
    for (int y = 0; y < 4000; ++y) {
        for (int x = 0; x < 6000; ++x) {
            canvas.RgbRow(y)[x] = indexed.PixelAt(x, y);
        }
    }
    const std::string path = (fs::temp_directory_path() / "levrano_bench_rgb.gif").string();
    for (auto _ : state) {
        canvas.SaveFile(path);
    }
    fs::remove(path);
}
BENCHMARK(BM_GifWriteTrueColour)->Unit(benchmark::kMillisecond)->UseRealTime();

// A small true-colour plot of 768 vertical lines in two colours on white. Line x rises (x * 7) %
// 256 pixels from the bottom row: x = 10 ends at 255 - 70 = 185, and x = 37 wraps to a height of 3
// and ends at 252. The remainder keeps the lines inside the 256 rows.
void BM_GifWritePlot(benchmark::State& state) {
    RasterComponent canvas;
    canvas.CreateCanvas(768, 256, Rgb(255, 255, 255));
    for (int x = 0; x < 768; ++x) {
        canvas.SetPenColour(Rgb(static_cast<std::uint32_t>(x % 3 == 0) * 255, 48, 48));
        canvas.PlotLine(x, 255, x, 255 - (x * 7) % 256);
    }
    const std::string path = (fs::temp_directory_path() / "levrano_bench_plot.gif").string();
    for (auto _ : state) {
        canvas.SaveFile(path);
    }
    fs::remove(path);
}
BENCHMARK(BM_GifWritePlot)->Unit(benchmark::kMicrosecond);

/// The bars plot: every pixel of a 768x256 canvas after a pen change.
void BM_PlotPixelBars(benchmark::State& state) {
    RasterComponent canvas;
    if (state.range(0) != 0) {
        canvas.CreateIndexedCanvas(768, 256, Rgb(255, 255, 255));
    } else {
        canvas.CreateCanvas(768, 256, Rgb(255, 255, 255));
    }
    const Colour colours[] = {Rgb(190, 190, 190), Rgb(255, 0, 0), Rgb(255, 255, 0)};
    for (auto _ : state) {
        for (int x = 0; x < 768; ++x) {
            for (int y = 0; y < 256; ++y) {
                // The pen is set for each pixel even when the colour stays the same, so the cost
                // of the call is part of the result. Down a column the colour changes every 64
                // rows: column 0 takes colours 0, 1, 2 and 0 again.
                canvas.SetPenColour(colours[(x + y / 64) % 3]);
                canvas.PlotPixel(x, y);
            }
        }
        benchmark::DoNotOptimize(canvas.PixelAt(5, 5));
    }
    state.SetItemsProcessed(state.iterations() * 768 * 256);
}
BENCHMARK(BM_PlotPixelBars)->ArgName("indexed")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

/// Full-canvas fill through the row fast path (6000x4000 indexed).
void BM_IndexRowFill(benchmark::State& state) {
    RasterComponent canvas;
    canvas.CreateIndexedCanvas(6000, 4000, 0);
    // Looked up once before the loop, so the timed part is plain byte stores with no palette
    // search.
    const std::uint8_t index = canvas.PaletteIndex(Rgb(10, 20, 30));
    for (auto _ : state) {
        for (int y = 0; y < 4000; ++y) {
            std::uint8_t* row = canvas.IndexRow(y);
            for (int x = 0; x < 6000; ++x) {
                row[x] = index;
            }
        }
        benchmark::DoNotOptimize(canvas.IndexRow(0));
    }
    state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}
BENCHMARK(BM_IndexRowFill)->Unit(benchmark::kMillisecond);

/// Full-canvas fill with PlotBox row spans (768x256 true colour).
void BM_PlotBoxFill(benchmark::State& state) {
    RasterComponent canvas;
    canvas.CreateCanvas(768, 256, 0);
    for (auto _ : state) {
        canvas.SetFillColour(Rgb(1, 2, 3));
        canvas.PlotBox(0, 0, 768, 256);
        benchmark::DoNotOptimize(canvas.PixelAt(5, 5));
    }
    state.SetItemsProcessed(state.iterations() * 768 * 256);
}
BENCHMARK(BM_PlotBoxFill)->Unit(benchmark::kMicrosecond);

// Draws a large label eleven times, 273 rows apart, from y = 1 to y = 2731 on a canvas 3000 rows
// high. The canvas is not cleared, so later iterations draw over the same pixels.
void BM_LargeText(benchmark::State& state) {
    RasterComponent canvas;
    canvas.CreateIndexedCanvas(300, 3000, Rgb(255, 255, 255));
    canvas.SetTextSize(136);
    for (auto _ : state) {
        for (int j = 0; j < 11; ++j) {
            canvas.PlotText("VIII", 27, 273 * j + 1, Rgb(255, 0, 0));
        }
    }
}
BENCHMARK(BM_LargeText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace levrano::imaging

namespace levrano::imaging {
namespace {

/// The display path of a 24 Mpx photograph: picture, fit to a pane, gamma.
RasterComponent PhotoCanvas() {
    RasterComponent canvas;
    canvas.CreateCanvas(6000, 4000, 0);
    for (int y = 0; y < 4000; ++y) {
        Colour* row = canvas.RgbRow(y);
        for (int x = 0; x < 6000; ++x) {
            // The channels repeat every 256 pixels: x = 300, y = 10 gives red 44, green 10 and
            // blue 54.
            row[x] = Rgb(static_cast<std::uint32_t>(x & 255), static_cast<std::uint32_t>(y & 255),
                         static_cast<std::uint32_t>((x + y) & 255));
        }
    }
    return canvas;
}

// The picture a pane shows: the window's copy of the canvas.
void BM_ToQImage(benchmark::State& state) {
    const RasterComponent canvas = PhotoCanvas();
    for (auto _ : state) {
        benchmark::DoNotOptimize(app::ToQImage(canvas.View()));
    }
}
BENCHMARK(BM_ToQImage)->Unit(benchmark::kMillisecond);

void BM_ScaleToPane(benchmark::State& state) {
    const RasterComponent photo = PhotoCanvas();
    for (auto _ : state) {
        // ScaleTo works on the canvas itself, so each iteration needs a full-size one again. The
        // clock is stopped while the 24 Mpx copy is made, or the copy would be counted as scaling.
        state.PauseTiming();
        RasterComponent canvas = photo;
        state.ResumeTiming();
        // 900x600 keeps the 3:2 shape of the 6000x4000 picture.
        canvas.ScaleTo(900, 600);
        benchmark::DoNotOptimize(canvas.PixelAt(1, 1));
    }
}
BENCHMARK(BM_ScaleToPane)->Unit(benchmark::kMillisecond);

// Gamma is applied to the same canvas again and again without restoring it, so an iteration starts
// from the pixels the previous one left.
void BM_ApplyGamma(benchmark::State& state) {
    RasterComponent canvas = PhotoCanvas();
    for (auto _ : state) {
        canvas.ApplyGamma(1.1);
    }
}
BENCHMARK(BM_ApplyGamma)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace levrano::imaging
