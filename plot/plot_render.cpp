/*
 * Turns a histogram table of the analysis state into a 768x256 picture and hands it to the host,
 * the clipboard or a file. Render is the common path: it gathers the display settings in a View,
 * scales a window of the table to pixel heights, then paints highlight, lines or bars, grid, scale
 * and watermark, in that order, because later layers cover or preserve earlier ones. Drawing also
 * writes back: the shown level range and a log maximum of 0 raised to 1 go to the state, the scale
 * text to the host. Bad zooms, bad sectors and empty tables throw LevranoError before the host is
 * given anything.
 */
#include "plot/plot_render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <unistd.h>
#include <vector>

#include "analysis/reporting.h"
#include "imaging/raster_component.h"
#include "util/error.h"
#include "util/format.h"
#include "util/naming.h"
#include "util/product.h"

namespace levrano::plot {
namespace {

using imaging::Colour;
using imaging::Rgb;

constexpr int kPlotWidth = 768;
constexpr int kPlotHeight = 256;
// The window is three steps wide (768 = 3 * 256), so neighbouring sectors overlap by 512 columns.
constexpr int kSectorStep = 256;  // columns between the starts of neighbouring sectors

constexpr Colour kBackground = Rgb(255, 255, 255);
constexpr Colour kHighlight = Rgb(220, 220, 220);
constexpr Colour kBarUnreached = Rgb(190, 190, 190);
constexpr std::array<Colour, analysis::kChannels> kLineColours{Rgb(255, 48, 48), Rgb(48, 170, 48),
                                                               Rgb(48, 48, 255)};
// One full component per channel lets DrawBars mix overlapping bars with OR: red and green give
// yellow, all three give white.
constexpr std::array<Colour, analysis::kChannels> kBarComponents{Rgb(255, 0, 0), Rgb(0, 255, 0),
                                                                 Rgb(0, 0, 255)};
constexpr Colour kGrid = Rgb(135, 135, 135);
constexpr Colour kScale = Rgb(0, 0, 0);
constexpr Colour kWatermark = Rgb(255, 0, 0);

/// Column heights of the 768-column window, per channel. 0 means the column holds no count.
using Heights = std::array<std::array<std::int32_t, kPlotWidth>, analysis::kChannels>;

// The settings of one drawing. Table points into the AnalysisState, which must outlive the View.
// Sector counts from 1. CurrentView leaves Max at 0; Render sets it before the heights are
// computed.
struct View {
    bool Log = false;
    const analysis::ChannelTable* Table = nullptr;
    std::int32_t Max = 0;
    int ZoomX = 0;
    int ZoomY = 0;
    std::int32_t Sector = 1;
    bool Divisions = false;
    bool Labels = false;
    bool Grid = false;
};

// Picks the linear or the log settings and checks the zooms here, because later code uses them as
// shift counts and exponents without another check. The sector is checked in ComputeHeights,
// against the length of the table.
View CurrentView(analysis::AnalysisState& state) {
    View view;
    view.Log = state.LogMode;
    const int m = analysis::PlotModeIndex(state);
    view.Divisions = state.ShowEVDivisions[static_cast<std::size_t>(m)];
    view.Labels = state.ShowLabels[static_cast<std::size_t>(m)];
    view.Grid = state.ShowGrid[static_cast<std::size_t>(m)];
    if (view.Log) {
        view.Table = &state.LogHistoPlot;
        view.ZoomX = state.ZoomXLog;
        view.ZoomY = state.ZoomYLog;
        view.Sector = state.SectorLog;
        // At zoom 4 an EV is 256 >> 4 = 16 columns wide and the 16 EV of the scale take 256
        // columns.
        if (view.ZoomX < 0 || view.ZoomX > 4) {
            throw LevranoError(ErrorNumber::OutOfRange, "Log zoom out of range");
        }
    } else {
        view.Table = &state.HistoPlot;
        view.ZoomX = state.ZoomXLinear;
        view.ZoomY = state.ZoomYLinear;
        view.Sector = state.SectorLinear;
        // Zoom 8 leaves 65536 >> 8 = 256 columns, each standing for 256 levels.
        if (view.ZoomX < 0 || view.ZoomX > 8) {
            throw LevranoError(ErrorNumber::OutOfRange, "Linear zoom out of range");
        }
    }
    if (view.ZoomY < 0 || view.ZoomY > 16) {
        throw LevranoError(ErrorNumber::OutOfRange, "Vertical zoom out of range");
    }
    return view;
}

/// Heights scaled so that the largest column of the whole table is 256 pixels at zoom Y 0.
void ComputeHeights(const View& view, Heights& heights) {
    // A sector beyond the table would read past its end: the window must lie inside it.
    const std::int64_t first = (static_cast<std::int64_t>(view.Sector) - 1) * kSectorStep;
    // All 768 columns must exist even where Render crops the picture later, because the loop below
    // reads that many. With a table of 4096 columns the last valid sector is 14: 13 * 256 + 768 =
    // 4096.
    for (const auto& column : *view.Table) {
        if (column.empty()) {
            throw LevranoError(ErrorNumber::OutOfRange, "No histogram has been computed");
        }
        if (view.Sector < 1 || first + kPlotWidth > static_cast<std::int64_t>(column.size())) {
            throw LevranoError(ErrorNumber::OutOfRange, "Subscript out of range");
        }
    }
    // An empty linear table (no counts at all) draws empty columns rather than dividing by 0.
    const double max = view.Max > 0 ? static_cast<double>(view.Max) : 1.0;
    // With a maximum of 1000 at zoom 0, a count of 500 becomes 500 * 0.256 = 128 pixels. Each
    // vertical zoom step doubles that, so heights may exceed the canvas.
    const double f = std::ldexp(1.0, view.ZoomY) / max * 256.0;
    for (std::size_t ch = 0; ch < heights.size(); ++ch) {
        const std::int32_t* counts = (*view.Table)[ch].data() + first;
        for (int x = 0; x < kPlotWidth; ++x) {
            const std::int32_t v = counts[x];
            // Counts above the maximum only occur in a table built elsewhere; keep them finite.
            const double h = std::min(util::RoundHalfEven(static_cast<double>(v) * f), 1.0e9);
            // The cap of 1.0e9 lies below the int32 limit of 2147483647, so the cast cannot
            // overflow.
            auto height = static_cast<std::int32_t>(std::max(h, 0.0));
            // A small count must stay visible: 1 out of 1000 scales to 0.256, rounds to 0 and is
            // lifted to 1. ColumnEmpty relies on this to tell few counts from none.
            if (height == 0 && v > 0) {
                height = 1;
            }
            heights[ch][static_cast<std::size_t>(x)] = height;
        }
    }
}

// The visible maximum halves with each zoom step: a maximum of 1000 at exponent 3 gives 125 pixels
// and 12.5%. The percentage is rounded to one decimal, so from exponent 11 on (1000 / 2048 is
// below a half) it reads 0.
std::string ScaleText(std::int32_t max, int zoomY, const std::string& decimalMark) {
    const double zoom = std::ldexp(1.0, zoomY);
    const double n = util::RoundHalfEven(static_cast<double>(max) / zoom);
    const double p = util::RoundHalfEven(1000.0 / zoom) / 10.0;
    return "Ymax=" + util::FormatInteger(static_cast<std::int64_t>(n)) + " pixels (" +
           util::FormatShortest(p, decimalMark) + "% of absolute maximum)";
}

// Hidden channels count too: a column filled by a hidden channel alone is not empty.
bool ColumnEmpty(const Heights& heights, std::size_t x) {
    return heights[0][x] == 0 && heights[1][x] == 0 && heights[2][x] == 0;
}

// Has to run before the curves: lines go on top of it, and DrawBars spares these columns through
// its mask.
void DrawHighlight(imaging::RasterComponent& canvas, const Heights& heights) {
    canvas.SetPenColour(kHighlight);
    for (int x = 0; x < kPlotWidth; ++x) {
        if (ColumnEmpty(heights, static_cast<std::size_t>(x))) {
            canvas.PlotLine(x, 0, x, kPlotHeight - 1);
        }
    }
}

void DrawLines(imaging::RasterComponent& canvas, const Heights& heights,
               const std::array<bool, analysis::kChannels>& shown) {
    // Height 255 has its top at row 1, and height 0 at row 256, one below the last row. Anything
    // taller maps to -1, just above the canvas, so the line leaves through the top edge whatever
    // the height.
    const auto yOf = [](std::int32_t h) { return h <= 255 ? kPlotHeight - h : -1; };
    for (std::size_t ch = 0; ch < heights.size(); ++ch) {
        if (!shown[ch]) {
            continue;
        }
        canvas.SetPenColour(kLineColours[ch]);
        const auto& h = heights[ch];
        int previousY = yOf(h[0]);
        // The first column has no left neighbour, so its line rises from the bottom edge.
        canvas.PlotLine(0, kPlotHeight, 0, previousY);
        for (int x = 1; x < kPlotWidth; ++x) {
            const int y = yOf(h[static_cast<std::size_t>(x)]);
            canvas.PlotLine(x - 1, previousY, x, y);
            previousY = y;
        }
    }
}

/// One pass over the rows: a row of a column is reached by a shown channel when that channel's
/// column top lies at or above it. Branch-free per pixel so that the row loop vectorises.
void DrawBars(imaging::RasterComponent& canvas, const Heights& heights,
              const std::array<bool, analysis::kChannels>& shown, bool highlight) {
    std::array<std::array<std::int32_t, kPlotWidth>, analysis::kChannels> reach{};
    std::array<Colour, kPlotWidth> keep{};  // all ones where the column is left as it is
    for (std::size_t x = 0; x < static_cast<std::size_t>(kPlotWidth); ++x) {
        keep[x] = highlight && ColumnEmpty(heights, x) ? ~Colour{0} : Colour{0};
        for (std::size_t ch = 0; ch < heights.size(); ++ch) {
            // The rows need between 1 and 256 pixels, so a hidden channel with reach 0 is never
            // reached, and 256 already fills the column.
            reach[ch][x] = shown[ch] ? std::min(kPlotHeight, heights[ch][x]) : 0;
        }
    }
    for (int y = 0; y < kPlotHeight; ++y) {
        Colour* row = canvas.RgbRow(y);
        const std::int32_t need = kPlotHeight - y;
        for (std::size_t x = 0; x < static_cast<std::size_t>(kPlotWidth); ++x) {
            // Each comparison is 0 or 1, so multiplying keeps or drops the whole component without
            // a branch.
            const Colour c = (static_cast<Colour>(reach[0][x] >= need) * kBarComponents[0]) |
                             (static_cast<Colour>(reach[1][x] >= need) * kBarComponents[1]) |
                             (static_cast<Colour>(reach[2][x] >= need) * kBarComponents[2]);
            const Colour painted = c != 0 ? c : kBarUnreached;
            // Where keep is all ones the highlight pixel survives; elsewhere the new colour
            // replaces it completely.
            row[x] = (row[x] & keep[x]) | (painted & ~keep[x]);
        }
    }
}

void DrawGrid(imaging::RasterComponent& canvas) {
    canvas.SetPenColour(kGrid);
    for (int i = 1; i <= 11; ++i) {
        // Dots sit on odd rows and even columns in both directions, so crossing lines share their
        // pixel.
        for (int y = kPlotHeight - 1; y >= 1; y -= 2) {
            canvas.PlotPixel(64 * i, y);
        }
    }
    for (int i = 1; i <= 3; ++i) {
        for (int x = 0; x <= kPlotWidth - 2; x += 2) {
            // A bar of 64 pixels fills rows 192 to 255 and ends right below the line on row 191;
            // the other lines mark 128 and 192 the same way.
            canvas.PlotPixel(x, 64 * i - 1);
        }
    }
}

/// Draws the EV scale of the log plot; gives the used width.
int DrawLogScale(imaging::RasterComponent& canvas, const View& view) {
    const int w = kSectorStep >> view.ZoomX;
    if (view.Divisions || view.Labels) {
        canvas.SetPenColour(kScale);
        // One sector step of 256 columns covers 2^ZoomX EV: at zoom 1, sector 3 starts at 2 * 2 -
        // 15 = -11. From zoom 3 on the 16 EV fit into 512 columns or fewer, so the scale starts at
        // -15.
        const std::int64_t e0 =
            view.ZoomX >= 3 ? -15 : (std::int64_t{1} << view.ZoomX) * (view.Sector - 1) - 15;
        // One blank column between a division and its label, and at least one between a label
        // and the next: a label that would run into the one before it is left out.
        int labelsEnd = 0;  // where the next label may start
        for (int i = 0; i <= 15 && i * w < kPlotWidth; ++i) {
            const int p = i * w;
            if (view.Divisions && i > 0) {
                canvas.PlotLine(p, 0, p, kPlotHeight - 1);
            }
            if (!view.Labels) {
                continue;
            }
            const std::int64_t ev = e0 + i;
            const int x = i == 0 ? 1 : p + 2;
            const std::string number =
                view.ZoomX < 4 ? util::FormatInteger(ev) + "EV" : util::FormatInteger(ev);
            if (i > 0 && x < labelsEnd) {
                continue;
            }
            canvas.PlotText(number, x, 0, canvas.PenColour());
            // At 16 columns per EV the unit goes on a second text row under the number.
            if (view.ZoomX >= 4) {
                canvas.PlotText("EV", x, imaging::kLineHeight, canvas.PenColour());
            }
            // The glyph advance ends in a blank column; the next label keeps one more clear.
            labelsEnd = x + canvas.TextWidth(number);
        }
    }
    return 16 * w;
}

/// Stores the displayed level range, draws the EV divisions and level labels of the linear plot;
/// gives the used width.
int DrawLinearScale(imaging::RasterComponent& canvas, analysis::AnalysisState& state,
                    const View& view) {
    // A column covers 2^ZoomX levels. At zoom 6, sector 2 shows levels 16384 to 65535; from zoom 7
    // on the whole range fits.
    const std::int64_t span = (std::int64_t{1} << view.ZoomX) * kSectorStep;
    const std::int64_t firstLevel = view.ZoomX >= 7 ? 0 : span * (view.Sector - 1);
    const std::int64_t lastLevel = view.ZoomX >= 7 ? 65535 : span * (view.Sector + 2) - 1;
    // Stored ahead of the early return, so the range is also updated when neither divisions nor
    // labels are drawn.
    state.PlotFirstLevel = static_cast<std::int32_t>(firstLevel);
    state.PlotLastLevel = static_cast<std::int32_t>(lastLevel);
    const int used = 65536 >> view.ZoomX;
    if (!view.Divisions && !view.Labels) {
        return used;
    }
    canvas.SetPenColour(kScale);
    if (view.Divisions) {
        const float g = 1.0F / state.Gamma;
        const double width = view.ZoomX == 7 ? 511.0 : (view.ZoomX == 8 ? 255.0 : 767.0);
        for (int i = 1; i <= 15; ++i) {
            // The linear levels 1, 3, 7 up to 32767 pass through the gamma curve to find where
            // each EV step falls among the encoded levels.
            const double level = util::RoundHalfEven(
                std::pow(static_cast<double>((1 << i) - 1) / 65535.0, static_cast<double>(g)) *
                65535.0);
            if (!(static_cast<double>(firstLevel) < level &&
                  level <= static_cast<double>(lastLevel))) {
                continue;
            }
            auto x = static_cast<std::int32_t>(
                util::RoundHalfEven((level - static_cast<double>(firstLevel)) * width /
                                    static_cast<double>(lastLevel - firstLevel)));
            // At gamma 1 the divisions fall on powers of two; keep them off the odd columns.
            if (g == 1.0F && x % 2 != 0) {
                ++x;
            }
            canvas.PlotLine(x, 0, x, kPlotHeight - 1);
        }
    }
    if (view.Labels) {
        const std::string first = util::FormatInteger(firstLevel);
        const std::string last = util::FormatInteger(lastLevel);
        canvas.PlotText(first, 0, 0, canvas.PenColour());
        // Render crops to the used width afterwards, so the last label is aligned to that edge and
        // not to column 768.
        const int right = std::min(kPlotWidth, used);
        const int x = right - imaging::kGlyphAdvance * static_cast<int>(last.size()) - 1;
        canvas.PlotText(last, x, 0, canvas.PenColour());
    }
    return used;
}

imaging::RasterComponent Render(analysis::AnalysisState& state, analysis::Host& host) {
    View view = CurrentView(state);
    // The 1 is stored in the state and so outlasts this drawing.
    if (view.Log && state.LogHistoPlotMax == 0) {
        state.LogHistoPlotMax = 1;
    }
    view.Max = view.Log ? state.LogHistoPlotMax : state.HistoPlotMax;

    auto heights = std::make_unique<Heights>();
    ComputeHeights(view, *heights);
    // Comes after ComputeHeights, so a failure there leaves the host's scale text as it was.
    host.SetPlotScaleText(ScaleText(view.Max, view.ZoomY, host.DecimalMark()));

    imaging::RasterComponent canvas;
    canvas.CreateCanvas(kPlotWidth, kPlotHeight, kBackground);

    const analysis::PlotDisplayOptions options = host.PlotOptions();
    const std::array<bool, analysis::kChannels> shown{options.ShowRed, options.ShowGreen,
                                                      options.ShowBlue};
    if (options.EmptyLevels) {
        DrawHighlight(canvas, *heights);
    }
    if (options.Lines) {
        DrawLines(canvas, *heights, shown);
    } else {
        DrawBars(canvas, *heights, shown, options.EmptyLevels);
    }
    if (view.Grid) {
        DrawGrid(canvas);
    }
    const int used = view.Log ? DrawLogScale(canvas, view) : DrawLinearScale(canvas, state, view);
    // The crop precedes the watermark, which is placed relative to the cropped width.
    if (used < kPlotWidth) {
        canvas.CropTo(0, 0, used, kPlotHeight);
    }

    const int watermarkX = (used < kPlotWidth ? used / 2 : kPlotWidth / 2) - 56;
    int watermarkY = 0;
    // The watermark moves below the labels: one text row at zooms 1 to 3, two at zoom 4. At zoom 0
    // labels start at columns 1, 258 and 514 and the watermark at 328, so it can share the top
    // row.
    if (view.Log && view.Labels && view.ZoomX >= 1 && view.ZoomX <= 3) {
        watermarkY = 11;
    } else if (view.Log && view.Labels && view.ZoomX == 4) {
        watermarkY = 21;
    }
    canvas.PlotText(kWebAddress, watermarkX, watermarkY, kWatermark);
    return canvas;
}

// The host gets the picture before any copy or save, so a failed save leaves the plot on show. The
// test for standard output must precede the general SaveGif branch, or "-" would be used as a file
// name.
void Draw(analysis::AnalysisState& state, analysis::Host& host, const std::string& path,
          PlotMode mode, const std::string& outputPath) {
    imaging::RasterComponent canvas = Render(state, host);
    const imaging::PictureView picture = canvas.View();
    host.ShowPlotPicture(picture);

    if (mode == PlotMode::Clipboard) {
        host.CopyToClipboard(picture);
        host.ShowMessage("Histogram snapshot copied to Clipboard");
    } else if (mode == PlotMode::SaveGif && outputPath == kStandardOutputName) {
        // Straight down the descriptor: a pipe has nothing to replace, so there is no temporary.
        canvas.SetOutputFormat(imaging::CanvasFormat::Gif);
        canvas.OutputFor(outputPath).Write(STDOUT_FILENO);
        host.ShowMessage(kPlotWrittenToStandardOutput);
    } else if (mode == PlotMode::SaveGif) {
        const std::string name =
            outputPath.empty()
                ? util::OutputNameFor(path, util::kPlotSuffix,
                                      [&host](std::string_view text) { host.ShowMessage(text); })
                : outputPath;
        // A chosen name ending in .png gets a PNG; the default name stays a GIF.
        canvas.SetOutputFormat(util::HasPngExtension(name) ? imaging::CanvasFormat::Png
                                                           : imaging::CanvasFormat::Gif);
        canvas.SaveFile(name);
        host.ShowMessage("Histogram plot saved in '" + name + "'");
    }
}

}  // namespace

void DrawHistogramPlot(analysis::AnalysisState& state, analysis::Host& host,
                       const std::string& path, PlotMode mode, const std::string& outputPath) {
    analysis::Guarded(host, kDrawHistogramPlotContext,
                      [&] { Draw(state, host, path, mode, outputPath); });
}

// Has no guard around it, so errors reach the caller. The state is still changed as in
// DrawHistogramPlot.
imaging::RasterComponent RenderHistogramPlot(analysis::AnalysisState& state, analysis::Host& host) {
    return Render(state, host);
}

std::string PlotScaleText(std::int32_t histoMax, int zoomY, const std::string& decimalMark) {
    return ScaleText(histoMax, zoomY, decimalMark);
}

}  // namespace levrano::plot
