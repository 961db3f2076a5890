/*
 * Converts between image pixels and the pixels of the picture a pane shows of that image, and
 * chooses that picture's size. A drag on the pane becomes an image region and a region becomes a
 * pane rectangle, both through the same geometry and integer arithmetic. Starts round down and
 * ends round up, so a partly touched pixel counts as touched. The functions hold no state.
 */
#include "analysis/image_region.h"

#include <algorithm>
#include <cmath>

namespace levrano::analysis {
namespace {

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b;  // a >= 0, b > 0
}

// Adding b - 1 before the truncating division rounds up; this too relies on a >= 0 and b > 0.
std::int64_t CeilDiv(std::int64_t a, std::int64_t b) {
    return (a + b - 1) / b;
}

bool Usable(const PaneGeometry& g) {
    return g.PictureWidth > 0 && g.PictureHeight > 0 && g.ImageWidth > 0 && g.ImageHeight > 0;
}

// A picture squeezed thinner than this looks like an empty pane: it keeps this many display
// pixels across (or the whole pane where that is smaller).
constexpr std::int32_t kLeastDisplayedSize = 8;

// The minimum is itself capped by the pane, so a 4-pixel pane gives 4 rather than 8.
std::int32_t AtLeastVisible(double size, std::int32_t pane) {
    return static_cast<std::int32_t>(
        std::max(static_cast<double>(std::min(kLeastDisplayedSize, pane)), size));
}

}  // namespace

bool RegionFits(const ImageRegion& region, std::int32_t imageWidth, std::int32_t imageHeight) {
    // The sums are taken in 64 bits because X + Width can exceed the 32-bit range.
    return region.X >= 0 && region.Y >= 0 && region.Width >= 1 && region.Height >= 1 &&
           std::int64_t{region.X} + region.Width <= imageWidth &&
           std::int64_t{region.Y} + region.Height <= imageHeight;
}

std::string RegionDescription(const ImageRegion& region, std::int32_t imageWidth,
                              std::int32_t imageHeight) {
    return "region " + std::to_string(region.Width) + "x" + std::to_string(region.Height) + " at " +
           std::to_string(region.X) + "," + std::to_string(region.Y) + " of " +
           std::to_string(imageWidth) + "x" + std::to_string(imageHeight);
}

std::optional<ImageRegion> PaneRectToRegion(const PaneGeometry& geometry, std::int32_t x0,
                                            std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    if (!Usable(geometry)) {
        return std::nullopt;
    }
    // Ordering the ends makes the drag direction irrelevant. A drag wholly outside the picture
    // ends up with left > right or top > bottom after the cut.
    const std::int64_t left = std::max(std::min(x0, x1), 0);
    const std::int64_t top = std::max(std::min(y0, y1), 0);
    const std::int64_t right = std::min(std::max(x0, x1), geometry.PictureWidth - 1);
    const std::int64_t bottom = std::min(std::max(y0, y1), geometry.PictureHeight - 1);
    if (left > right || top > bottom) {
        return std::nullopt;
    }
    const std::int64_t iw = geometry.ImageWidth;
    const std::int64_t ih = geometry.ImageHeight;
    const std::int64_t pw = geometry.PictureWidth;
    const std::int64_t ph = geometry.PictureHeight;
    // With a 6000-column image shown 800 wide, pane pixel 1 alone gives floor(7.5) = 7 and
    // ceil(15) = 15, hence columns 7 to 14. As right + 1 is at most PictureWidth, the end never
    // passes the image edge, and the region is at least one pixel wide.
    const std::int64_t firstColumn = FloorDiv(left * iw, pw);
    const std::int64_t endColumn = CeilDiv((right + 1) * iw, pw);
    const std::int64_t firstRow = FloorDiv(top * ih, ph);
    const std::int64_t endRow = CeilDiv((bottom + 1) * ih, ph);
    ImageRegion region;
    region.X = static_cast<std::int32_t>(firstColumn);
    region.Y = static_cast<std::int32_t>(firstRow);
    region.Width = static_cast<std::int32_t>(endColumn - firstColumn);
    region.Height = static_cast<std::int32_t>(endRow - firstRow);
    return region;
}

std::optional<PaneRect> RegionToPaneRect(const PaneGeometry& geometry, const ImageRegion& region) {
    if (!Usable(geometry) || region.Width < 1 || region.Height < 1) {
        return std::nullopt;
    }
    const std::int64_t iw = geometry.ImageWidth;
    const std::int64_t ih = geometry.ImageHeight;
    const std::int64_t pw = geometry.PictureWidth;
    const std::int64_t ph = geometry.PictureHeight;
    // The first pane pixel is the one holding the region's left edge, the last the one whose
    // area still reaches into its last column.
    PaneRect rect;
    rect.Left = static_cast<std::int32_t>(FloorDiv(std::int64_t{region.X} * pw, iw));
    rect.Top = static_cast<std::int32_t>(FloorDiv(std::int64_t{region.Y} * ph, ih));
    // The rounded-up end is exclusive, so 1 is taken off for the inclusive edge. Columns 7 to 14
    // of the example above return as pane pixels 0 to 1, one wider than the drag.
    rect.Right =
        static_cast<std::int32_t>(CeilDiv((std::int64_t{region.X} + region.Width) * pw, iw) - 1);
    rect.Bottom =
        static_cast<std::int32_t>(CeilDiv((std::int64_t{region.Y} + region.Height) * ph, ih) - 1);
    return rect;
}

PictureSize DisplayedPictureSize(PictureFit fitMode, std::int32_t paneWidth,
                                 std::int32_t paneHeight, std::int32_t canvasWidth,
                                 std::int32_t canvasHeight) {
    paneWidth = std::max(1, paneWidth);
    paneHeight = std::max(1, paneHeight);
    switch (fitMode) {
        case PictureFit::Fit: {
            const double proportion =
                static_cast<double>(canvasWidth) / static_cast<double>(canvasHeight);
            // A pane relatively narrower than the canvas is limited by its width: 800x600 with a
            // 6000x4000 canvas compares 1.33 with 1.5 and gives 800x533.
            if (static_cast<double>(paneWidth) / paneHeight < proportion) {
                return {paneWidth, AtLeastVisible(std::floor(paneWidth / proportion), paneHeight)};
            }
            return {AtLeastVisible(std::floor(paneHeight * proportion), paneWidth), paneHeight};
        }
        case PictureFit::Stretch:
            return {paneWidth, paneHeight};
        case PictureFit::Natural:
        default:
            return {canvasWidth, canvasHeight};
    }
}

}  // namespace levrano::analysis
