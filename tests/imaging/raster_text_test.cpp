/*
 * Draws text with the bitmap font onto small canvases and checks the result pixel by pixel. Each
 * test creates its own canvas, sets a text size if it needs one, plots, and then reads the pixels
 * back. Most reads go through a helper that reduces a canvas to an ink count, inclusive bounds and
 * a flag for stray colours. The expected numbers rest on a character cell 6 columns wide and 10
 * rows high, multiplied by the text scale.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "imaging/pixel_font.h"
#include "imaging/raster_component.h"

namespace levrano::imaging {
namespace {

constexpr Colour kWhite = Rgb(255, 255, 255);
constexpr Colour kRed = Rgb(255, 0, 0);

// With no ink the bounds keep their starting values, so left exceeds right. Check count before
// relying on them.
struct Ink {
    int count = 0;
    int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;  // inclusive bounds
    bool otherColour = false;
};

// Any pixel that is not the background counts as ink and widens the bounds, even one in a wrong
// colour. Such a pixel also sets otherColour, which then stays set.
Ink InkOf(const RasterComponent& canvas, Colour background, Colour ink) {
    Ink out;
    for (int y = 0; y < canvas.CanvasHeight(); ++y) {
        for (int x = 0; x < canvas.CanvasWidth(); ++x) {
            const Colour c = canvas.PixelAt(x, y);
            if (c == background) {
                continue;
            }
            out.otherColour = out.otherColour || c != ink;
            ++out.count;
            out.left = std::min(out.left, x);
            out.top = std::min(out.top, y);
            out.right = std::max(out.right, x);
            out.bottom = std::max(out.bottom, y);
        }
    }
    return out;
}

TEST(RasterText, EveryCharacterInkStaysInItsCell) {
    for (int c = 32; c < 127; ++c) {
        const std::string text(1, static_cast<char>(c));
        SCOPED_TRACE(text);
        RasterComponent canvas;
        // Plotting at (10, 10) on 30x30 leaves room on every side, so ink that strays from the
        // cell is seen and not clipped away.
        canvas.CreateCanvas(30, 30, kWhite);
        canvas.PlotText(text, 10, 10, kRed);
        const Ink ink = InkOf(canvas, kWhite, kRed);
        EXPECT_FALSE(ink.otherColour);
        if (c == ' ') {
            EXPECT_EQ(ink.count, 0);
            continue;
        }
        // Stops here on a blank glyph, because the starting bounds would satisfy some of the
        // checks below without any ink.
        ASSERT_GT(ink.count, 0);
        EXPECT_GE(ink.left, 10);
        EXPECT_LE(ink.right, 10 + kGlyphInkWidth - 1);
        EXPECT_GE(ink.top, 10);
        EXPECT_LE(ink.bottom, 10 + kLineHeight - 1);
        // The ink may sit high or low within the line, but its own extent has a limit of its own.
        EXPECT_LE(ink.bottom - ink.top + 1, kGlyphInkHeight);
    }
}

TEST(RasterText, DigitsAreSixPixelsApartAndTenHigh) {
    RasterComponent canvas;
    // Ten digits of 6 columns fill 60 of the 80 columns and 10 of the 12 rows; the rest must stay
    // blank.
    canvas.CreateCanvas(80, 12, kWhite);
    canvas.PlotText("0123456789", 0, 0, kRed);
    EXPECT_EQ(canvas.TextWidth("0123456789"), 60);
    for (int digit = 0; digit < 10; ++digit) {
        SCOPED_TRACE(digit);
        // The digit's own cell holds its ink; the column between cells stays empty.
        RasterComponent cell = canvas;
        // Cropping changes the canvas, hence the copy. Coordinates restart at 0, so digit 3 is cut
        // from columns 18 to 23 and its gap becomes column 5.
        cell.CropTo(digit * 6, 0, 6, 10);
        const Ink ink = InkOf(cell, kWhite, kRed);
        EXPECT_GT(ink.count, 0);
        EXPECT_FALSE(ink.otherColour);
        EXPECT_LE(ink.right, 4);
        for (int y = 0; y < 12; ++y) {
            EXPECT_EQ(canvas.PixelAt(digit * 6 + 5, y), kWhite);
        }
    }
    for (int x = 0; x < 80; ++x) {
        EXPECT_EQ(canvas.PixelAt(x, 10), kWhite);
        EXPECT_EQ(canvas.PixelAt(x, 11), kWhite);
    }
    for (int y = 0; y < 12; ++y) {
        for (int x = 60; x < 80; ++x) {
            EXPECT_EQ(canvas.PixelAt(x, y), kWhite);
        }
    }
}

TEST(RasterText, DigitsDifferFromEachOther) {
    for (int a = 0; a < 10; ++a) {
        for (int b = a + 1; b < 10; ++b) {
            EXPECT_NE(Glyph(static_cast<unsigned char>('0' + a)),
                      Glyph(static_cast<unsigned char>('0' + b)))
                << a << " and " << b;
        }
    }
}

TEST(RasterText, SizesScaleTheCell) {
    struct SizeCase {
        int size;
        int scale;
    };
    // Sizes below 8 still give scale 1. Halfway sizes go to the even scale: 12 is 1.5 times 8 and
    // gives 2, 20 is 2.5 times 8 and gives 2 as well.
    for (const SizeCase& c :
         {SizeCase{8, 1}, SizeCase{1, 1}, SizeCase{0, 1}, SizeCase{-5, 1}, SizeCase{11, 1},
          SizeCase{12, 2}, SizeCase{16, 2}, SizeCase{20, 2}, SizeCase{24, 3}, SizeCase{136, 17}}) {
        SCOPED_TRACE(c.size);
        RasterComponent canvas;
        canvas.CreateCanvas(1, 1, kWhite);
        canvas.SetTextSize(c.size);
        EXPECT_EQ(canvas.TextScale(), c.scale);
        EXPECT_EQ(canvas.TextWidth("VIII"), 4 * 6 * c.scale);
    }
}

TEST(RasterText, DoubleSizeDoublesTheGlyph) {
    RasterComponent small;
    small.CreateCanvas(20, 20, kWhite);
    small.PlotText("0", 0, 0, kRed);
    RasterComponent large;
    large.CreateCanvas(20, 30, kWhite);
    large.SetTextSize(16);
    large.PlotText("0", 0, 0, kRed);
    const Ink one = InkOf(small, kWhite, kRed);
    const Ink two = InkOf(large, kWhite, kRed);
    EXPECT_FALSE(two.otherColour);
    EXPECT_EQ(two.left, 2 * one.left);
    EXPECT_EQ(two.top, 2 * one.top);
    // Bounds are inclusive and column x becomes columns 2x and 2x + 1, so a right edge at 4 moves
    // to 9.
    EXPECT_EQ(two.right, 2 * one.right + 1);
    EXPECT_EQ(two.bottom, 2 * one.bottom + 1);
    // Size 16 is the Scale2x enlargement of size 8 (each pixel becomes four; a corner takes
    // the colour of its two edge neighbours when they agree and the other two differ).
    auto ink = [&](int x, int y) { return small.PixelAt(x, y) == kRed; };
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 6; ++x) {
            const bool p = ink(x, y);
            // a, b, c and d are the neighbours above, right, left and below. Beyond the 6x10 cell
            // they count as empty.
            const bool a = y > 0 && ink(x, y - 1);
            const bool b = x < 5 && ink(x + 1, y);
            const bool c = x > 0 && ink(x - 1, y);
            const bool d = y < 9 && ink(x, y + 1);
            // Order is top left, top right, bottom left, bottom right. If p is empty and only a
            // and c are ink, the first entry turns to ink and the other three stay empty.
            const bool expected[4] = {
                (c == a && c != d && a != b) ? a : p,
                (a == b && a != c && b != d) ? b : p,
                (d == c && d != b && c != a) ? c : p,
                (b == d && b != a && d != c) ? d : p,
            };
            for (int i = 0; i < 4; ++i) {
                // i % 2 picks the column and i / 2 the row of the 2x2 block, matching the order of
                // expected.
                const int lx = 2 * x + i % 2;
                const int ly = 2 * y + i / 2;
                EXPECT_EQ(large.PixelAt(lx, ly) == kRed, expected[i]) << lx << "," << ly;
            }
        }
    }
}

TEST(RasterText, LargeTextIsSmoothButTwoColour) {
    // A diagonal stroke at a large size gets a staircase much finer than the scale.
    RasterComponent canvas;
    canvas.CreateIndexedCanvas(6 * 17, 10 * 17, kWhite);
    canvas.SetTextSize(136);
    canvas.PlotText("X", 0, 0, kRed);
    const Ink ink = InkOf(canvas, kWhite, kRed);
    EXPECT_FALSE(ink.otherColour);
    // Blended edge pixels would need palette entries of their own; two entries mean background and
    // text colour only.
    EXPECT_EQ(canvas.Palette().size(), 2u);
    EXPECT_LE(ink.right, 5 * 17 - 1);
    EXPECT_LE(ink.bottom, 9 * 17 - 1);
    // Blocky enlargement would change a row's first ink column only every 17 rows; smoothing
    // moves it along the stroke.
    int changes = 0;
    int previous = -1;
    // These are 34 rows, or two font rows at scale 17. Blocky output could change at most twice
    // here, counting the first row against the starting -1.
    for (int y = 17 * 3; y < 17 * 5; ++y) {
        int first = -1;
        for (int x = 0; x < canvas.CanvasWidth(); ++x) {
            if (canvas.PixelAt(x, y) == kRed) {
                first = x;
                break;
            }
        }
        if (first != previous) {
            ++changes;
        }
        previous = first;
    }
    EXPECT_GT(changes, 17);
}

TEST(RasterText, TextIsClippedAndLinesStackTenApart) {
    RasterComponent canvas;
    canvas.CreateCanvas(10, 25, kWhite);
    canvas.PlotText("8888\n8", -3, 0, kRed);  // starts left of the canvas, runs off the right
    canvas.PlotText("8", 8, 20, kRed);        // runs off the bottom right
    // Adding a cell's size to INT32_MAX overflows an int, so clipping has to cope with positions
    // at both ends of the range.
    canvas.PlotText("8", INT32_MIN, INT32_MAX, kRed);
    canvas.PlotText("8", INT32_MAX, INT32_MIN, kRed);
    const Ink ink = InkOf(canvas, kWhite, kRed);
    EXPECT_FALSE(ink.otherColour);
    // Ink in both the first and last column shows that partly visible glyphs are cut, not dropped.
    EXPECT_EQ(ink.left, 0);
    EXPECT_EQ(ink.right, 9);
    // The second line's "8" lies 10 rows below the first line's, at x = -3 (partly visible).
    EXPECT_EQ(canvas.PixelAt(0, 11), canvas.PixelAt(0, 1));
    // The width is that of the longest line, 4 * 6 = 24; the line break and the second line add
    // nothing.
    EXPECT_EQ(canvas.TextWidth("8888\n8"), 24);
    EXPECT_EQ(canvas.TextWidth(""), 0);
}

TEST(RasterText, UnprintableBytesDrawABox) {
    RasterComponent canvas;
    canvas.CreateCanvas(6, 10, kWhite);
    canvas.PlotText("\x01", 0, 0, kRed);
    const Ink ink = InkOf(canvas, kWhite, kRed);
    // Twenty pixels make an outline 5 wide and 7 high: two rows of 5, and 5 more on each side
    // between them.
    EXPECT_EQ(ink.count, 2 * 5 + 2 * 5);
    // This byte is negative where char is signed, yet it must still take one ordinary cell.
    EXPECT_EQ(canvas.TextWidth("\xe9"), 6);
}

TEST(RasterText, IndexedCanvasAddsTheTextColour) {
    RasterComponent canvas;
    canvas.CreateIndexedCanvas(30, 10, kWhite);
    canvas.PlotText("abc", 0, 0, kRed);
    // Must hold before entry 1 is read below.
    ASSERT_EQ(canvas.Palette().size(), 2u);
    EXPECT_EQ(canvas.Palette()[1], kRed);
    EXPECT_GT(InkOf(canvas, kWhite, kRed).count, 10);
}

}  // namespace
}  // namespace levrano::imaging
