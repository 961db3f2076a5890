/*
 * Checks a rendered plot by drawing the expected picture separately and comparing the two pixel by
 * pixel. A test can start from an all-zero analysis state, repeat the plot's drawing steps on an
 * ExpectedPlot and hand that to ExpectPictureEquals together with the decoded GIF. The drawing
 * calls share one canvas and one pen, and later calls paint over earlier ones, so their order
 * matters wherever shapes overlap.
 */
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis_state.h"
#include "imaging/raster_component.h"
#include "plot/plot_render.h"
#include "tests/support/gif_decode.h"
#include "tests/support/recording_host.h"
#include "tests/support/samples.h"
#include "util/product.h"

namespace levrano::testing {

// ExpectPictureEquals compares colours for exact equality, with no tolerance, so a shade that is
// one step off counts as a mismatch at each pixel it covers.
inline constexpr imaging::Colour kWhite = imaging::Rgb(255, 255, 255);
inline constexpr imaging::Colour kBlack = imaging::Rgb(0, 0, 0);
inline constexpr imaging::Colour kRed = imaging::Rgb(255, 0, 0);
inline constexpr imaging::Colour kGreen = imaging::Rgb(0, 255, 0);
inline constexpr imaging::Colour kBlue = imaging::Rgb(0, 0, 255);
inline constexpr imaging::Colour kYellow = imaging::Rgb(255, 255, 0);
inline constexpr imaging::Colour kMagenta = imaging::Rgb(255, 0, 255);
inline constexpr imaging::Colour kBarGrey = imaging::Rgb(190, 190, 190);
inline constexpr imaging::Colour kHighlightGrey = imaging::Rgb(220, 220, 220);
inline constexpr imaging::Colour kGridGrey = imaging::Rgb(135, 135, 135);
inline constexpr imaging::Colour kRedLine = imaging::Rgb(255, 48, 48);
inline constexpr imaging::Colour kGreenLine = imaging::Rgb(48, 170, 48);
inline constexpr imaging::Colour kBlueLine = imaging::Rgb(48, 48, 255);

/// A state whose plot tables are all zeros at their full lengths, with the given maxima.
inline analysis::AnalysisState EmptyPlotState(std::int32_t linearMax, std::int32_t logMax) {
    analysis::AnalysisState state;
    for (auto& column : state.HistoPlot) {
        column.assign(analysis::kLevels, 0);
    }
    for (auto& column : state.LogHistoPlot) {
        column.assign(analysis::kLogBins, 0);
    }
    // The maxima are stored as given and not derived from the tables; nothing here ties them to
    // bins that a test fills in later.
    state.HistoPlotMax = linearMax;
    state.LogHistoPlotMax = logMax;
    return state;
}

/// The picture a plot should show, drawn with the raster component's own primitives and font at
/// the places the plot geometry gives.
class ExpectedPlot {
  public:
    // The height is fixed at 256, so the valid rows are 0 to 255. VerticalLine and Grid rely on
    // that figure; only the width varies.
    ExpectedPlot(int width, imaging::Colour background) {
        canvas_.CreateCanvas(width, 256, background);
    }

    void Text(const std::string& text, int x, int y, imaging::Colour colour) {
        canvas_.PlotText(text, x, y, colour);
    }
    // The pen colour stays on the canvas between calls, so each method that draws with the pen
    // sets it first instead of relying on the last caller.
    void Line(int x1, int y1, int x2, int y2, imaging::Colour colour) {
        canvas_.SetPenColour(colour);
        canvas_.PlotLine(x1, y1, x2, y2);
    }
    void VerticalLine(int x, imaging::Colour colour) {
        canvas_.SetPenColour(colour);
        canvas_.PlotLine(x, 0, x, 255);
    }
    /// Dotted grid: vertical lines at x = 64, 128, ... on the odd rows, horizontal lines at
    /// y = 63, 127, 191 on the even columns.
    void Grid() {
        canvas_.SetPenColour(kGridGrey);
        // The right edge is excluded: a canvas 256 wide gets lines at 64, 128 and 192. Where lines
        // cross, as at (64, 63), both loops paint the same pixel in the same grey.
        for (int x = 64; x < canvas_.CanvasWidth(); x += 64) {
            for (int y = 1; y < 256; y += 2) {
                canvas_.PlotPixel(x, y);
            }
        }
        for (int y = 63; y <= 191; y += 64) {
            for (int x = 0; x < canvas_.CanvasWidth(); x += 2) {
                canvas_.PlotPixel(x, y);
            }
        }
    }
    void Watermark(int x, int y) { canvas_.PlotText(kWebAddress, x, y, kRed); }

    [[nodiscard]] const imaging::RasterComponent& Canvas() const { return canvas_; }

  private:
    imaging::RasterComponent canvas_;
};

/// Compares every pixel; on a mismatch names the first few and the file that holds the output.
inline void ExpectPictureEquals(const DecodedGif& gif, const ExpectedPlot& expected,
                                const std::string& where) {
    const auto& canvas = expected.Canvas();
    // A size mismatch returns here, before the loops index the canvas with the GIF's coordinates.
    ASSERT_EQ(gif.Width, canvas.CanvasWidth()) << where;
    ASSERT_EQ(gif.Height, canvas.CanvasHeight()) << where;
    int mismatches = 0;
    for (int y = 0; y < gif.Height; ++y) {
        for (int x = 0; x < gif.Width; ++x) {
            if (gif.At(x, y) != canvas.PixelAt(x, y)) {
                // Counting goes on after the fifth report, so the check at the end still gives the
                // full number of differing pixels.
                if (++mismatches <= 5) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex
                                  << gif.At(x, y) << ", expected " << canvas.PixelAt(x, y)
                                  << std::dec << "; plot written to " << where;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << "plot written to " << where;
}

}  // namespace levrano::testing
