/*
 * Checks the arithmetic that links a rectangle dragged in the image pane to a region of image
 * pixels, in both directions. The display mode first fixes the size at which a picture is drawn,
 * and that size together with the image's own size forms the geometry both conversions use. Tables
 * of worked cases cover reduced, enlarged, stretched and natural display. The reverse test feeds
 * each frame back through the forward conversion, so the two must agree on rounding and on
 * inclusive edges.
 */
#include "analysis/image_region.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace levrano::analysis {
namespace {

// The image pane's inner area: 369x249 less its one-pixel border.
constexpr std::int32_t kPaneWidth = 367;
constexpr std::int32_t kPaneHeight = 247;

PaneGeometry GeometryOf(PictureFit fitMode, std::int32_t imageWidth, std::int32_t imageHeight) {
    // Takes the drawn size from the function under test and does not hard-code it, so an error
    // there also shows up in the conversion tests. The drawn size goes first in the result, the
    // image size second.
    const PictureSize picture =
        DisplayedPictureSize(fitMode, kPaneWidth, kPaneHeight, imageWidth, imageHeight);
    return {picture.Width, picture.Height, imageWidth, imageHeight};
}

TEST(DisplayedPictureSize, FollowsTheDisplayMode) {
    struct Row {
        const char* Name;
        PictureFit FitMode;
        std::int32_t CanvasWidth, CanvasHeight;
        PictureSize Expected;
    };
    // In Fit mode the free side is rounded down: 6000x4000 gives 367 / 1.5 = 244.67, so 244, and
    // 2000x3000 gives 247 * 2/3 = 164.67, so 164. Neither side drops below 8: for 20000x50 the
    // height would be 367 * 50 / 20000 = 0.92, and 8 is used.
    const std::array<Row, 12> rows{{
        {"FIT wide picture: full pane width", PictureFit::Fit, 6000, 4000, {367, 244}},
        {"FIT tall picture: full pane height", PictureFit::Fit, 2000, 3000, {164, 247}},
        {"FIT small picture is enlarged", PictureFit::Fit, 30, 20, {367, 244}},
        {"STR fills the pane", PictureFit::Stretch, 6000, 4000, {367, 247}},
        {"REL keeps the picture's size", PictureFit::Natural, 6000, 4000, {6000, 4000}},
        {"REL small picture", PictureFit::Natural, 30, 20, {30, 20}},
        {"FIT one pixel", PictureFit::Fit, 1, 1, {247, 247}},
        {"FIT very wide picture keeps 8 rows", PictureFit::Fit, 20000, 50, {367, 8}},
        {"FIT very tall picture keeps 8 columns", PictureFit::Fit, 50, 20000, {8, 247}},
        {"STR one pixel fills the pane", PictureFit::Stretch, 1, 1, {367, 247}},
        {"STR very wide picture", PictureFit::Stretch, 20000, 50, {367, 247}},
        {"STR very tall picture", PictureFit::Stretch, 50, 20000, {367, 247}},
    }};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(DisplayedPictureSize(row.FitMode, kPaneWidth, kPaneHeight, row.CanvasWidth,
                                       row.CanvasHeight),
                  row.Expected);
    }
}

// Both drag corners are inclusive. The region starts at the image pixel under the first pane
// pixel, rounded down, and ends where the last pane pixel ends, rounded up. For columns 10 to 19
// of 367 over 6000 pixels, 10 * 6000 / 367 = 163.5 gives 163 and 20 * 6000 / 367 = 326.98 gives
// 327, so the width is 164.
TEST(PaneRectToRegion, MapsADragToTheImagePixelsUnderIt) {
    struct Row {
        const char* Name;
        PictureFit FitMode;
        std::int32_t ImageWidth, ImageHeight;
        std::array<std::int32_t, 4> Drag;  // x0, y0, x1, y1 in pane pixels
        ImageRegion Expected;
    };
    // The corners may come in either order and may lie outside the picture: they are sorted and
    // cut first. In the enlarged row a pane pixel covers less than one image pixel, yet columns 13
    // to 24 touch image columns 1 and 2, because 25 * 30 / 367 = 2.04 rounds up to 3.
    const std::array<Row, 9> rows{{
        {"FIT: 10x10 pane pixels",
         PictureFit::Fit,
         6000,
         4000,
         {10, 20, 19, 29},
         {163, 327, 164, 165}},
        {"FIT: drawn from the bottom right",
         PictureFit::Fit,
         6000,
         4000,
         {19, 29, 10, 20},
         {163, 327, 164, 165}},
        {"FIT: last pane pixel ends at the image's edge",
         PictureFit::Fit,
         6000,
         4000,
         {366, 243, 366, 243},
         {5983, 3983, 17, 17}},
        {"FIT: beyond the picture is cut to it",
         PictureFit::Fit,
         6000,
         4000,
         {-5, -5, 400, 300},
         {0, 0, 6000, 4000}},
        {"FIT tall picture",
         PictureFit::Fit,
         2000,
         3000,
         {100, 100, 163, 246},
         {1219, 1214, 781, 1786}},
        {"FIT enlarged: pane pixels share image pixels",
         PictureFit::Fit,
         30,
         20,
         {13, 13, 24, 24},
         {1, 1, 2, 2}},
        {"STR: rows scale by the pane's own height",
         PictureFit::Stretch,
         6000,
         4000,
         {10, 20, 19, 29},
         {163, 323, 164, 163}},
        {"REL: one pane pixel is one image pixel",
         PictureFit::Natural,
         6000,
         4000,
         {10, 20, 19, 29},
         {10, 20, 10, 10}},
        {"REL small picture: cut to the picture",
         PictureFit::Natural,
         30,
         20,
         {25, 15, 100, 100},
         {25, 15, 5, 5}},
    }};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto region =
            PaneRectToRegion(GeometryOf(row.FitMode, row.ImageWidth, row.ImageHeight), row.Drag[0],
                             row.Drag[1], row.Drag[2], row.Drag[3]);
        // An assertion and not an expectation, since the next lines dereference the optional.
        ASSERT_TRUE(region.has_value());
        EXPECT_EQ(*region, row.Expected);
        EXPECT_TRUE(RegionFits(*region, row.ImageWidth, row.ImageHeight));
    }
}

// An empty result covers two cases: a drag wholly beside the 30x20 picture, and a geometry with a
// zero size, where no scale exists.
TEST(PaneRectToRegion, GivesNothingOffThePictureOrWithoutOne) {
    const PaneGeometry small = GeometryOf(PictureFit::Natural, 30, 20);
    EXPECT_FALSE(PaneRectToRegion(small, 40, 0, 60, 10).has_value());
    EXPECT_FALSE(PaneRectToRegion(small, -9, -9, -1, -1).has_value());
    EXPECT_FALSE(PaneRectToRegion({0, 0, 30, 20}, 0, 0, 5, 5).has_value());
    EXPECT_FALSE(PaneRectToRegion({30, 20, 0, 0}, 0, 0, 5, 5).has_value());
}

TEST(RegionToPaneRect, FramesTheRegionAndMapsBackToIt) {
    struct Row {
        const char* Name;
        PictureFit FitMode;
        std::int32_t ImageWidth, ImageHeight;
        ImageRegion Region;
        PaneRect Expected;
    };
    // Expected holds left, top, right and bottom, the last two inclusive. Region columns 2400 to
    // 3599 give a left edge of 2400 * 367 / 6000 = 146.8, so 146, and an end of 3600 * 367 / 6000
    // = 220.2, rounded up to 221, so the last column is 220.
    const std::array<Row, 3> rows{{
        {"FIT reduced", PictureFit::Fit, 6000, 4000, {2400, 1600, 1200, 800}, {146, 97, 220, 146}},
        {"FIT enlarged: one image pixel spans many pane pixels",
         PictureFit::Fit,
         30,
         20,
         {1, 1, 1, 1},
         {12, 12, 24, 24}},
        {"REL", PictureFit::Natural, 6000, 4000, {5, 6, 7, 8}, {5, 6, 11, 13}},
    }};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const PaneGeometry geometry = GeometryOf(row.FitMode, row.ImageWidth, row.ImageHeight);
        const auto rect = RegionToPaneRect(geometry, row.Region);
        ASSERT_TRUE(rect.has_value());
        EXPECT_EQ(*rect, row.Expected);
        // Dragging over the frame selects the region again; where the frame's edge pixels also
        // show part of neighbouring image pixels, those too: at most one pane pixel's worth.
        const auto back =
            PaneRectToRegion(geometry, rect->Left, rect->Top, rect->Right, rect->Bottom);
        ASSERT_TRUE(back.has_value());
        // The region that comes back must contain the original on all four sides; rounding may
        // widen it but never cut it.
        EXPECT_LE(back->X, row.Region.X);
        EXPECT_LE(back->Y, row.Region.Y);
        EXPECT_GE(back->X + back->Width, row.Region.X + row.Region.Width);
        EXPECT_GE(back->Y + back->Height, row.Region.Y + row.Region.Height);
        // Image columns per pane column, rounded up: (6000 + 366) / 367 = 17. Each side may gain
        // that much, so a width of 1200 may return as up to 1234; the first row gives 1228. In the
        // enlarged row the value is 1, and a width of 1 returns as 3, exactly the limit.
        const std::int32_t perPaneColumn =
            (geometry.ImageWidth + geometry.PictureWidth - 1) / geometry.PictureWidth;
        const std::int32_t perPaneRow =
            (geometry.ImageHeight + geometry.PictureHeight - 1) / geometry.PictureHeight;
        EXPECT_LE(back->Width, row.Region.Width + 2 * perPaneColumn);
        EXPECT_LE(back->Height, row.Region.Height + 2 * perPaneRow);
        // At natural size one pane pixel is one image pixel, so nothing is rounded and the round
        // trip must be exact.
        if (row.FitMode == PictureFit::Natural) {
            EXPECT_EQ(*back, row.Region);
        }
    }
}

TEST(ImageRegion, FitsOnlyInsideTheImage) {
    EXPECT_TRUE(RegionFits({0, 0, 6, 4}, 6, 4));
    EXPECT_TRUE(RegionFits({5, 3, 1, 1}, 6, 4));
    // Starts on the last column, but 5 + 2 = 7 passes the width of 6.
    EXPECT_FALSE(RegionFits({5, 3, 2, 1}, 6, 4));
    EXPECT_FALSE(RegionFits({0, 4, 1, 1}, 6, 4));
    EXPECT_FALSE(RegionFits({-1, 0, 1, 1}, 6, 4));
    EXPECT_FALSE(RegionFits({0, 0, 0, 1}, 6, 4));
    // The sum of x and width does not fit in 32 bits. Wrapped round it would be -2 and seem to lie
    // inside the image, so the check must not depend on that sum in 32 bits.
    EXPECT_FALSE(RegionFits({2147483647, 0, 2147483647, 1}, 6, 4));
    EXPECT_EQ(RegionDescription({2400, 1600, 1200, 800}, 6000, 4000),
              "region 1200x800 at 2400,1600 of 6000x4000");
}

}  // namespace
}  // namespace levrano::analysis
