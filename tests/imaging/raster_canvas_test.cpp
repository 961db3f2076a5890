/*
 * Checks drawing, clipping, cropping, gamma, scaling and bitmap import on a raster canvas by
 * comparing pixels read back with values worked out by hand. The parameterised tests run once on a
 * true-colour canvas and once on a palette-indexed one, and both must give the same picture. A
 * typical test makes a canvas over a known background, sets the pen or fill colour, draws, and
 * collects the changed pixels into a set for an exact comparison. Plain tests cover what belongs
 * to one kind, such as palette growth and direct row access. The load tests build small decoded
 * images in memory, so no image file is read.
 */
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QImage>
#include <gtest/gtest.h>

#include "app/qt_picture.h"
#include "imaging/decoded_image.h"
#include "imaging/raster_component.h"
#include "tests/support/samples.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

// Default background of the drawing tests. A drawing colour must differ from it, or the drawn
// pixels cannot be told from untouched ones.
constexpr Colour kWhite = Rgb(255, 255, 255);
// The three components differ, so a swap of red and blue shows up in a comparison.
constexpr Colour kInk = Rgb(10, 20, 30);

using Points = std::set<std::pair<int, int>>;

/// Every pixel that differs from the background.
Points Drawn(const RasterComponent& canvas, Colour background) {
    // A set drops drawing order and repeats, so a line drawn in either direction compares equal. A
    // canvas of zero size gives an empty set, because neither loop runs.
    Points points;
    for (int y = 0; y < canvas.CanvasHeight(); ++y) {
        for (int x = 0; x < canvas.CanvasWidth(); ++x) {
            if (canvas.PixelAt(x, y) != background) {
                points.insert({x, y});
            }
        }
    }
    return points;
}

/// Both canvas kinds, so that every drawing test runs on each.
class CanvasKind : public ::testing::TestWithParam<bool> {
  protected:
    // A true parameter selects the indexed kind. There the background already takes one palette
    // entry, which matters to tests that count colours.
    RasterComponent Make(int width, int height, Colour background = kWhite) {
        RasterComponent canvas;
        if (GetParam()) {
            canvas.CreateIndexedCanvas(width, height, background);
        } else {
            canvas.CreateCanvas(width, height, background);
        }
        return canvas;
    }
};

INSTANTIATE_TEST_SUITE_P(Raster, CanvasKind, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             // The returned text becomes the last part of the test name, so a
                             // failure tells which canvas kind broke.
                             return row.param ? "Indexed" : "TrueColour";
                         });

TEST_P(CanvasKind, NewCanvasHasSizeAndBackground) {
    RasterComponent canvas = Make(7, 3, Rgb(1, 2, 3));
    EXPECT_EQ(canvas.CanvasWidth(), 7);
    EXPECT_EQ(canvas.CanvasHeight(), 3);
    EXPECT_EQ(canvas.Indexed(), GetParam());
    // An empty set means that each of the 21 pixels holds the background.
    EXPECT_TRUE(Drawn(canvas, Rgb(1, 2, 3)).empty());
    // Reading outside gives 0 and does not throw. Column 7 is the first one past the right edge,
    // and the background is not 0, so a stray read of a real pixel would be noticed.
    EXPECT_EQ(canvas.PixelAt(-1, 0), 0u);
    EXPECT_EQ(canvas.PixelAt(7, 0), 0u);
}

TEST_P(CanvasKind, PixelsLandWhereAskedAndOutsideAreDropped) {
    RasterComponent canvas = Make(4, 3);
    canvas.SetPenColour(kInk);
    canvas.PlotPixel(0, 0);
    canvas.PlotPixel(3, 2);
    // The first four points lie one step past each edge in turn. On a canvas 4 wide, (4, 0) would
    // land on (0, 1) if only the linear offset were checked, and the exact set below would then
    // show an extra pixel.
    for (auto [x, y] : std::vector<std::pair<int, int>>{
             {-1, 0}, {4, 0}, {0, -1}, {0, 3}, {INT32_MIN, INT32_MAX}}) {
        canvas.PlotPixel(x, y);
    }
    EXPECT_EQ(Drawn(canvas, kWhite), (Points{{0, 0}, {3, 2}}));
    EXPECT_EQ(canvas.PixelAt(3, 2), kInk);
}

// One line to plot, with the exact pixels it must cover; the name goes into the failure trace.
struct LineCase {
    const char* name;
    int x1, y1, x2, y2;
    Points expected;
};

// Where the ideal line falls halfway between two pixels, the larger coordinate wins. In "shallow"
// y is x / 2, so x = 1 gives 0.5 and goes to row 1, and x = 3 gives 1.5 and goes to row 2. The
// reversed cases expect the same pixels, so that choice must not depend on which end comes first.
TEST_P(CanvasKind, LinesDrawBothEndPoints) {
    const std::vector<LineCase> cases = {
        {"single point", 2, 2, 2, 2, {{2, 2}}},
        {"horizontal", 1, 1, 4, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
        {"horizontal reversed", 4, 1, 1, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
        {"vertical", 0, 0, 0, 3, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
        {"diagonal", 0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"anti-diagonal", 3, 0, 0, 3, {{3, 0}, {2, 1}, {1, 2}, {0, 3}}},
        {"shallow", 0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
        {"steep", 0, 0, 1, 4, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}}},
        {"steep reversed", 1, 4, 0, 0, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}}},
        {"shallow reversed", 4, 2, 0, 0, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh canvas for each case keeps pixels of earlier lines out of the set.
        RasterComponent canvas = Make(6, 6);
        canvas.SetPenColour(kInk);
        canvas.PlotLine(c.x1, c.y1, c.x2, c.y2);
        EXPECT_EQ(Drawn(canvas, kWhite), c.expected);
    }
}

TEST_P(CanvasKind, LinesAreClippedPointByPoint) {
    // The plot draws from row 256 (below a 256-row canvas) and up to row -1.
    RasterComponent canvas = Make(8, 256);
    canvas.SetPenColour(kInk);
    // Row 256 is one past the last row, so six of the seven points remain, rows 250 to 255.
    canvas.PlotLine(0, 256, 0, 250);
    canvas.PlotLine(2, -1, 2, 1);
    canvas.PlotLine(4, 256, 4, 256);  // wholly outside
    // On this diagonal y is x + 3 throughout, so the first point on the canvas is (0, 3) and the
    // last is (1, 4).
    canvas.PlotLine(-3, 0, 1, 4);     // enters from the left
    EXPECT_EQ(Drawn(canvas, kWhite), (Points{{0, 255},
                                             {0, 254},
                                             {0, 253},
                                             {0, 252},
                                             {0, 251},
                                             {0, 250},
                                             {2, 0},
                                             {2, 1},
                                             {0, 3},
                                             {1, 4}}));
}

// Moving the start to the canvas edge and beginning the rounding anew there could pick other
// pixels than the full line does, which this comparison would reveal.
TEST_P(CanvasKind, ClippedLineKeepsThePathOfTheWholeLine) {
    // A line that starts and ends outside must hit the pixels that the same line drawn whole on
    // a larger canvas has in the same window.
    constexpr int kDx = 20;
    constexpr int kDy = 7;
    // Big enough to hold the whole line from (0, 0) to (79, 38), so nothing is clipped here and
    // the result can serve as the reference.
    RasterComponent large = Make(120, 70);
    RasterComponent window = Make(40, 30);
    large.SetPenColour(kInk);
    window.SetPenColour(kInk);
    large.PlotLine(0, 0, 79, 38);
    // The same line moved by (-20, -7) runs from (-20, -7) to (59, 31), so both ends lie outside
    // the 40 by 30 window.
    window.PlotLine(-kDx, -kDy, 79 - kDx, 38 - kDy);
    Points expected;
    for (auto [x, y] : Drawn(large, kWhite)) {
        // Keep the reference pixels under the window and move them into its coordinates.
        if (x >= kDx && x < kDx + 40 && y >= kDy && y < kDy + 30) {
            expected.insert({x - kDx, y - kDy});
        }
    }
    // Without this check two empty sets would compare equal and the test would prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(Drawn(window, kWhite), expected);
    // Extreme end points finish at once and draw the right pixels.
    RasterComponent extreme = Make(10, 10);
    extreme.SetPenColour(kInk);
    // The ends are 4294967295 columns apart, which does not fit in a signed 32-bit integer, and a
    // walk over each column would take far too long.
    extreme.PlotLine(INT32_MIN, 5, INT32_MAX, 5);
    Points row;
    for (int x = 0; x < 10; ++x) {
        row.insert({x, 5});
    }
    EXPECT_EQ(Drawn(extreme, kWhite), row);
    // Row 5 is still drawn from the line before, so only the diagonal pixels are checked here and
    // not the full set.
    extreme.PlotLine(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(extreme.PixelAt(i, i), kInk) << i;
    }
}

// A box covers columns x to x + w - 1 and rows y to y + h - 1, cut to the canvas. A width or
// height of zero or less draws nothing and raises no error.
TEST_P(CanvasKind, BoxesAreFilledAndClipped) {
    struct BoxCase {
        const char* name;
        int x, y, w, h;
        int expectedCount;
    };
    // Counts are for a canvas of 6 by 5. "Over the top left" spans columns -2 to 1 and rows -1 to
    // 1, which leaves 2 by 2 = 4 pixels. "Huge" ends before INT32_MIN + INT32_MAX = -1, so it
    // never reaches column 0, while "huge from zero" covers all 30.
    const std::vector<BoxCase> cases = {
        {"inside", 1, 1, 2, 3, 6},
        {"over the top left", -2, -1, 4, 3, 4},
        {"over the bottom right", 4, 3, 10, 10, 4},
        {"covers all", -5, -5, 50, 50, 30},
        {"empty width", 1, 1, 0, 3, 0},
        {"negative height", 1, 1, 2, -3, 0},
        {"outside", 6, 0, 3, 3, 0},
        {"huge", INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 0},
        {"huge from zero", 0, 0, INT32_MAX, INT32_MAX, 30},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        RasterComponent canvas = Make(6, 5);
        canvas.SetFillColour(kInk);
        // The pen gets a colour of its own to show that a box uses the fill colour alone and has
        // no outline in the pen colour.
        canvas.SetPenColour(Rgb(99, 99, 99));
        canvas.PlotBox(c.x, c.y, c.w, c.h);
        const Points drawn = Drawn(canvas, kWhite);
        EXPECT_EQ(static_cast<int>(drawn.size()), c.expectedCount);
        for (auto [x, y] : drawn) {
            EXPECT_GE(x, c.x);
            EXPECT_GE(y, c.y);
            // Widened to 64 bits so that adding a size near INT32_MAX to the start cannot
            // overflow.
            EXPECT_LT(x, static_cast<std::int64_t>(c.x) + c.w);
            EXPECT_LT(y, static_cast<std::int64_t>(c.y) + c.h);
            EXPECT_EQ(canvas.PixelAt(x, y), kInk);
        }
    }
}

TEST_P(CanvasKind, CropKeepsTheRectangle) {
    RasterComponent canvas = Make(5, 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 5; ++x) {
            // Each pixel stores its own column in red and its row in green, so after the crop it
            // still tells where it came from.
            canvas.SetPenColour(
                Rgb(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 7));
            canvas.PlotPixel(x, y);
        }
    }
    // Copied before the crop, and it must keep the full 5 by 4 picture while the original shrinks.
    RasterComponent clipped = canvas;
    canvas.CropTo(1, 2, 3, 2);
    ASSERT_EQ(canvas.CanvasWidth(), 3);
    ASSERT_EQ(canvas.CanvasHeight(), 2);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(canvas.PixelAt(x, y),
                      Rgb(static_cast<std::uint32_t>(x + 1), static_cast<std::uint32_t>(y + 2), 7));
        }
    }
    clipped.CropTo(3, -1, 10, 2);  // clipped to columns 3..4, row 0
    ASSERT_EQ(clipped.CanvasWidth(), 2);
    ASSERT_EQ(clipped.CanvasHeight(), 1);
    EXPECT_EQ(clipped.PixelAt(0, 0), Rgb(3, 0, 7));
    EXPECT_EQ(clipped.PixelAt(1, 0), Rgb(4, 0, 7));
    // Column 5 lies past the canvas, now 2 wide, so nothing would be left; a zero width is refused
    // as well. Both refusals must leave the canvas at its size.
    EXPECT_THROW(clipped.CropTo(5, 0, 2, 2), LevranoError);
    EXPECT_THROW(clipped.CropTo(0, 0, 0, 1), LevranoError);
    EXPECT_EQ(clipped.CanvasWidth(), 2);
}

TEST_P(CanvasKind, GammaOneChangesNoPixel) {
    RasterComponent canvas = Make(256, 3);
    for (int x = 0; x < 256; ++x) {
        const auto v = static_cast<std::uint32_t>(x);
        // Each column gets a colour of its own, and in true colour the red and green components
        // run through the whole range 0 to 255.
        canvas.SetPenColour(Rgb(v, 255 - v, v / 2));
        canvas.PlotLine(x, 0, x, 2);
        // Columns 0 to 250 add 251 colours to the white background, 252 in all, which still fits
        // the palette.
        if (GetParam() && x == 250) {
            break;  // an indexed canvas holds 256 colours, the background among them
        }
    }
    const RasterComponent before = canvas;
    canvas.ApplyGamma(1.0);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 256; ++x) {
            ASSERT_EQ(canvas.PixelAt(x, y), before.PixelAt(x, y)) << x << "," << y;
        }
    }
}

// Each component v becomes 255 * (v / 255)^(1 / g), rounded to the nearest integer. A gamma above
// 1 brightens the middle values and one below 1 darkens them.
TEST_P(CanvasKind, GammaRaisesComponentsToOneOverG) {
    RasterComponent canvas = Make(1, 1, Rgb(0, 128, 255));
    canvas.ApplyGamma(2.2);
    // 255 * (128/255)^(1/2.2) = 186.4...; 0 and 255 stay.
    EXPECT_EQ(canvas.PixelAt(0, 0), Rgb(0, 186, 255));
    RasterComponent dark = Make(1, 1, Rgb(1, 64, 200));
    dark.ApplyGamma(2.2);
    // 20.54..., 136.03..., 228.34...
    EXPECT_EQ(dark.PixelAt(0, 0), Rgb(21, 136, 228));
    RasterComponent back = Make(1, 1, Rgb(186, 186, 186));
    back.ApplyGamma(1.0 / 2.2);  // 255 * (186/255)^2.2 = 127.37...
    EXPECT_EQ(back.PixelAt(0, 0), Rgb(127, 127, 127));
    // The exponent 1 / g does not exist for zero, and a negative one would push values above 255,
    // so both are refused.
    EXPECT_THROW(back.ApplyGamma(0.0), LevranoError);
    EXPECT_THROW(back.ApplyGamma(-1.0), LevranoError);
}

// The width grows while the height shrinks, so one call covers both directions. Blending equal
// colours must give that colour again, with no drift from rounding and no darker rim at the edges.
TEST_P(CanvasKind, ScaleKeepsFlatColoursAndResizes) {
    RasterComponent canvas = Make(10, 8, Rgb(40, 80, 120));
    canvas.ScaleTo(25, 3);
    EXPECT_EQ(canvas.CanvasWidth(), 25);
    EXPECT_EQ(canvas.CanvasHeight(), 3);
    EXPECT_TRUE(Drawn(canvas, Rgb(40, 80, 120)).empty());
    EXPECT_THROW(canvas.ScaleTo(0, 3), LevranoError);
}

// Uneven components reveal a red and blue swap on the way to Qt's packed pixel, and the marked
// pixel is the last of the last row, where a wrong row offset would show.
TEST_P(CanvasKind, PictureShowsTheCanvas) {
    RasterComponent canvas = Make(3, 2, Rgb(1, 2, 3));
    canvas.SetPenColour(Rgb(200, 100, 50));
    canvas.PlotPixel(2, 1);
    const QImage picture = app::ToQImage(canvas.View());
    ASSERT_EQ(picture.format(), QImage::Format_RGB32);
    ASSERT_EQ(picture.width(), 3);
    ASSERT_EQ(picture.height(), 2);
    EXPECT_EQ(picture.pixel(0, 0), qRgb(1, 2, 3));
    EXPECT_EQ(picture.pixel(2, 1), qRgb(200, 100, 50));
}

TEST_P(CanvasKind, DrawingWithExtremeArgumentsStaysOnTheCanvas) {
    // Mixed operations with coordinates at and beyond every edge; run under the sanitizers this
    // catches any write outside the pixel buffer, and it must finish at once.
    const std::int32_t picks[] = {INT32_MIN, -100000, -7, -1, 0,      1,
                                  5,         12,      13, 14, 100000, INT32_MAX};
    // The fixed seed gives the same number sequence on each run. The order in which call arguments
    // are evaluated is left to the compiler, though, so two compilers may pair the coordinates
    // differently.
    std::mt19937 random(7);
    auto pick = [&] { return picks[random() % std::size(picks)]; };
    // The canvas is 13 wide, so the picks 12, 13 and 14 lie on the last column, one past it and
    // two past it.
    RasterComponent canvas = Make(13, 9);
    const Colour colours[] = {kInk, Rgb(1, 1, 1), Rgb(200, 0, 0)};
    for (int i = 0; i < 3000; ++i) {
        // Pen, fill and text take three different colours in each round, shifted by one from round
        // to round.
        canvas.SetPenColour(colours[i % 3]);
        canvas.SetFillColour(colours[(i + 1) % 3]);
        switch (random() % 4) {
            case 0:
                canvas.PlotPixel(pick(), pick());
                break;
            case 1:
                canvas.PlotLine(pick(), pick(), pick(), pick());
                break;
            case 2:
                canvas.PlotBox(pick(), pick(), pick(), pick());
                break;
            default:
                // In rounds divisible by five the text size also comes from the extreme picks,
                // zero and negative ones included; otherwise it is 0 to 39.
                canvas.SetTextSize(i % 5 == 0 ? pick() : static_cast<std::int32_t>(random() % 40));
                canvas.PlotText("Az09~", pick(), pick(), colours[(i + 2) % 3]);
                break;
        }
    }
    for (int y = 0; y < 9; ++y) {
        for (int x = 0; x < 13; ++x) {
            const Colour c = canvas.PixelAt(x, y);
            // Only the background and the three drawing colours may appear, so text must be drawn
            // without blended edges.
            EXPECT_TRUE(c == kWhite || c == kInk || c == Rgb(1, 1, 1) || c == Rgb(200, 0, 0));
        }
    }
    EXPECT_FALSE(Drawn(canvas, kWhite).empty());
    if (GetParam()) {
        // The same four colours bound the palette: a colour used again must not add a second
        // entry.
        EXPECT_LE(canvas.Palette().size(), 4u);
    }
}

// Copying the nearest pixel would leave exactly two colours, so a third one proves that neighbours
// are mixed. The outermost pixels must stay pure black and white.
TEST(RasterTrueColour, SmoothScalingBlendsNeighbours) {
    RasterComponent canvas;
    canvas.CreateCanvas(2, 1, Rgb(0, 0, 0));
    canvas.SetPenColour(Rgb(255, 255, 255));
    canvas.PlotPixel(1, 0);
    canvas.ScaleTo(8, 1);
    // A smooth filter gives intermediate greys between the black and the white half.
    std::set<Colour> colours;
    for (int x = 0; x < 8; ++x) {
        colours.insert(canvas.PixelAt(x, 0));
    }
    EXPECT_GT(colours.size(), 2u);
    EXPECT_EQ(canvas.PixelAt(0, 0), Rgb(0, 0, 0));
    EXPECT_EQ(canvas.PixelAt(7, 0), Rgb(255, 255, 255));
}

TEST(RasterIndexed, DrawingAddsColoursUpTo256) {
    RasterComponent canvas;
    canvas.CreateIndexedCanvas(16, 16, Rgb(0, 0, 0));
    ASSERT_EQ(canvas.Palette().size(), 1u);
    // Starts at 1 because black is already in the palette as the background. The 255 new colours
    // then fill it to 256, and each gets its own pixel: i = 17 goes to (1, 1).
    for (std::uint32_t i = 1; i < 256; ++i) {
        canvas.SetPenColour(Rgb(i, 0, 0));
        canvas.PlotPixel(static_cast<int>(i % 16), static_cast<int>(i / 16));
    }
    EXPECT_EQ(canvas.Palette().size(), 256u);
    canvas.SetPenColour(Rgb(5, 0, 0));  // a known colour still draws
    canvas.PlotPixel(0, 0);
    EXPECT_EQ(canvas.PixelAt(0, 0), Rgb(5, 0, 0));
    // With the palette full, a new colour is refused whether it comes from the pen, the fill or a
    // direct request.
    canvas.SetPenColour(Rgb(0, 1, 0));
    EXPECT_THROW(canvas.PlotPixel(1, 0), LevranoError);
    canvas.SetFillColour(Rgb(0, 2, 0));
    EXPECT_THROW(canvas.PlotBox(0, 0, 2, 2), LevranoError);
    EXPECT_THROW(canvas.PaletteIndex(Rgb(0, 3, 0)), LevranoError);
    // This pixel was set in the loop with i = 1. The refused pixel and the refused box both
    // covered it, so its old value shows that neither wrote anything.
    EXPECT_EQ(canvas.PixelAt(1, 0), Rgb(1, 0, 0));
    EXPECT_EQ(canvas.Palette().size(), 256u);
}

TEST(RasterIndexed, FastPathsWriteIndices) {
    RasterComponent canvas;
    canvas.CreateIndexedCanvas(4, 2, Rgb(9, 9, 9));
    // The first request adds the colour and later ones return the same index, so code that fills
    // rows can ask once and reuse the result.
    const std::uint8_t red = canvas.PaletteIndex(Rgb(255, 0, 0));
    EXPECT_EQ(canvas.PaletteIndex(Rgb(255, 0, 0)), red);
    canvas.IndexRow(1)[3] = red;
    EXPECT_EQ(canvas.PixelAt(3, 1), Rgb(255, 0, 0));
    EXPECT_EQ(canvas.PixelAt(2, 1), Rgb(9, 9, 9));
    // Row access must match the canvas kind, and the row must exist: this canvas is indexed and
    // has only rows 0 and 1.
    EXPECT_THROW((void)canvas.RgbRow(0), LevranoError);
    EXPECT_THROW((void)canvas.IndexRow(2), LevranoError);
    // An index that PaletteIndex never gave reads as black and is refused when saving.
    canvas.IndexRow(0)[0] = 200;
    EXPECT_EQ(canvas.PixelAt(0, 0), 0u);
    EXPECT_EQ(app::ToQImage(canvas.View()).pixel(0, 0), qRgb(0, 0, 0));
    const std::string path =
        levrano::testing::ScratchFolder("raster_bad_index").string() + "/bad.gif";
    // The palette has two entries, so index 200 has no colour to save. The check below requires
    // that the refused save leaves no file behind.
    EXPECT_THROW(canvas.SaveFile(path), LevranoError);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The counterpart for true colour: rows hold colours directly, and both index calls throw because
// there is no palette.
TEST(RasterTrueColour, FastPathWritesColours) {
    RasterComponent canvas;
    canvas.CreateCanvas(3, 2, 0);
    canvas.RgbRow(1)[2] = Rgb(1, 2, 3);
    EXPECT_EQ(canvas.PixelAt(2, 1), Rgb(1, 2, 3));
    EXPECT_THROW((void)canvas.IndexRow(0), LevranoError);
    EXPECT_THROW((void)canvas.PaletteIndex(0), LevranoError);
    EXPECT_THROW((void)canvas.RgbRow(-1), LevranoError);
}

TEST(RasterCanvas, RefusesImpossibleSizes) {
    RasterComponent canvas;
    EXPECT_THROW(canvas.CreateCanvas(0, 5, 0), LevranoError);
    EXPECT_THROW(canvas.CreateCanvas(5, -1, 0), LevranoError);
    EXPECT_THROW(canvas.CreateIndexedCanvas(INT32_MAX, INT32_MAX, 0), LevranoError);
    // 70000 * 70000 is 4900000000, which would wrap to 605032704 in 32 bits and look like a
    // possible size, so the limit has to be tested on a wider product.
    EXPECT_THROW(canvas.CreateCanvas(70000, 70000, 0), LevranoError);
    EXPECT_EQ(canvas.CanvasWidth(), 0);
    // Drawing without a canvas is harmless.
    canvas.PlotPixel(0, 0);
    canvas.PlotLine(0, 0, 5, 5);
    canvas.PlotBox(0, 0, 5, 5);
    canvas.PlotText("x", 0, 0, 0);
    // A canvas that was never created, or whose creation was refused, converts to a null picture.
    EXPECT_TRUE(app::ToQImage(canvas.View()).isNull());
}

TEST(RasterCanvas, OnlyTheGifFormatIsAccepted) {
    RasterComponent canvas;
    canvas.SetOutputFormat(CanvasFormat::Gif);
    EXPECT_EQ(canvas.OutputFormat(), CanvasFormat::Gif);
    // An enum can hold numbers that it does not name, so the setter has to check the value before
    // it takes it.
    EXPECT_THROW(canvas.SetOutputFormat(static_cast<CanvasFormat>(1)), LevranoError);
}

/// A decoded image built in the test.
DecodedImage MakeBitmap(int width, int height, int channels, SampleType type, int valueBits,
                        const std::vector<std::uint16_t>& samples) {
    // Samples are given row by row from the top without padding, the channels of a pixel side by
    // side. The list must hold height * RowSamples() values, since it is indexed without a bounds
    // check.
    DecodedImage bitmap = AllocateBitmap(width, height, channels, type);
    // Both depth fields get the same value; a test that needs them to differ changes them
    // afterwards.
    bitmap.BitsPerComponent = static_cast<std::int16_t>(valueBits);
    bitmap.ValueBits = static_cast<std::int16_t>(valueBits);
    for (int y = 0; y < height; ++y) {
        for (std::size_t i = 0; i < bitmap.RowSamples(); ++i) {
            const std::uint16_t v = samples[static_cast<std::size_t>(y) * bitmap.RowSamples() + i];
            // The storage type decides which row accessor is valid. With 8-bit storage the value
            // is narrowed, so samples must stay within 0 to 255.
            if (type == SampleType::U16) {
                bitmap.MutableRow16(y)[i] = v;
            } else {
                bitmap.MutableRow8(y)[i] = static_cast<std::uint8_t>(v);
            }
        }
    }
    return bitmap;
}

// The scale follows the declared bits and not the storage width: a 12-bit value kept in 16 bits is
// divided by 4095. Results are rounded to the nearest integer and capped at 255.
TEST(RasterLoad, DisplayCopyScalesEachDepthTo8Bits) {
    struct DepthCase {
        const char* name;
        SampleType type;
        int bits;
        std::vector<std::uint16_t> rgb;
        Colour expected;
    };
    const std::vector<DepthCase> cases = {
        {"8-bit", SampleType::U8, 8, {0, 128, 255}, Rgb(0, 128, 255)},
        {"16-bit", SampleType::U16, 16, {0, 32768, 65535}, Rgb(0, 128, 255)},
        // 257 * 255 / 65535 = 1 exactly; 128 * 255 / 65535 = 0.498 -> 0; 129 -> 0.502 -> 1.
        {"16-bit small", SampleType::U16, 16, {257, 128, 129}, Rgb(1, 0, 1)},
        // 2048 * 255 / 4095 = 127.53 -> 128; 4095 -> 255; 8 -> 0.498 -> 0.
        {"12-bit", SampleType::U16, 12, {2048, 4095, 8}, Rgb(128, 255, 0)},
        {"1-bit", SampleType::U8, 1, {0, 1, 1}, Rgb(0, 255, 255)},
        // A value beyond the declared range shows as the top.
        {"beyond range", SampleType::U16, 10, {1023, 1024, 65535}, Rgb(255, 255, 255)},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        RasterComponent canvas;
        canvas.FromBitmap(MakeBitmap(1, 1, 3, c.type, c.bits, c.rgb));
        EXPECT_FALSE(canvas.Indexed());
        EXPECT_EQ(canvas.PixelAt(0, 0), c.expected);
    }
}

TEST(RasterLoad, ComponentsOfTheirOwnWidthsScaleEach) {
    // A 5-6-5 bit-field picture: red and blue span 0..31, green 0..63.
    DecodedImage bitmap = MakeBitmap(3, 1, 3, SampleType::U8, 6, {31, 63, 31, 16, 32, 1, 0, 1, 15});
    bitmap.BitsPerComponent = 5;
    // Widths per component take the place of the common 6 bits. With 6 bits for red, its top value
    // 31 would give 31 * 255 / 63 = 125.5 and not 255.
    bitmap.ComponentBits = {5, 6, 5};
    RasterComponent canvas;
    canvas.FromBitmap(bitmap);
    // 16 * 255 / 31 = 131.6; 32 * 255 / 63 = 129.5; 1 * 255 / 31 = 8.2; 15 * 255 / 31 = 123.4.
    EXPECT_EQ(canvas.PixelAt(0, 0), Rgb(255, 255, 255));
    EXPECT_EQ(canvas.PixelAt(1, 0), Rgb(132, 130, 8));
    EXPECT_EQ(canvas.PixelAt(2, 0), Rgb(0, 4, 123));
}

TEST(RasterLoad, GreyGoesToAllThreeComponents) {
    RasterComponent canvas;
    canvas.FromBitmap(MakeBitmap(3, 2, 1, SampleType::U16, 16, {0, 65535, 32767, 1, 2, 3}));
    ASSERT_EQ(canvas.CanvasWidth(), 3);
    ASSERT_EQ(canvas.CanvasHeight(), 2);
    EXPECT_EQ(canvas.PixelAt(0, 0), Rgb(0, 0, 0));
    EXPECT_EQ(canvas.PixelAt(1, 0), Rgb(255, 255, 255));
    // 32767 * 255 / 65535 = 127.498, just under the half, so it rounds down; 32768 would give 128.
    EXPECT_EQ(canvas.PixelAt(2, 0), Rgb(127, 127, 127));
    EXPECT_EQ(canvas.PixelAt(0, 1), Rgb(0, 0, 0));
}

TEST(RasterLoad, EmptyOrOddBitmapIsRefused) {
    RasterComponent canvas;
    EXPECT_THROW(canvas.FromBitmap(DecodedImage{}), LevranoError);
    DecodedImage odd = MakeBitmap(1, 1, 3, SampleType::U8, 8, {1, 2, 3});
    // With zero bits the top value would be 2^0 - 1 = 0 and scaling would divide by it, so such a
    // bitmap has to be refused first.
    odd.ValueBits = 0;
    EXPECT_THROW(canvas.FromBitmap(odd), LevranoError);
}

}  // namespace
}  // namespace levrano::imaging
