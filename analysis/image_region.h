#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace levrano::analysis {

/// A rectangle of image pixels in upright orientation: columns X..X+Width-1, rows Y..Y+Height-1.
struct ImageRegion {
    std::int32_t X = 0;
    std::int32_t Y = 0;
    std::int32_t Width = 0;
    std::int32_t Height = 0;

    friend bool operator==(const ImageRegion&, const ImageRegion&) = default;
};

/// True when the region holds at least one pixel and lies wholly inside an image of that size.
bool RegionFits(const ImageRegion& region, std::int32_t imageWidth, std::int32_t imageHeight);

/// "region WxH at X,Y of IWxIH", as the status line and the image caption write it.
std::string RegionDescription(const ImageRegion& region, std::int32_t imageWidth,
                              std::int32_t imageHeight);

/// A pane's picture of an image: the picture (imageWidth x imageHeight pixels scaled to
/// pictureWidth x pictureHeight) drawn from the pane's top-left corner. Pane pixel p covers the
/// image columns [p * imageWidth / pictureWidth, (p + 1) * imageWidth / pictureWidth), and the
/// same for rows.
struct PaneGeometry {
    std::int32_t PictureWidth = 0;
    std::int32_t PictureHeight = 0;
    std::int32_t ImageWidth = 0;
    std::int32_t ImageHeight = 0;
};

/// The image pixels under a drag from pane pixel (x0, y0) to pane pixel (x1, y1), both ends
/// included, in either direction: every image pixel that some pane pixel of the rectangle covers.
/// The rectangle is first cut to the picture; nothing (no region) when it misses the picture or
/// the geometry is empty.
std::optional<ImageRegion> PaneRectToRegion(const PaneGeometry& geometry, std::int32_t x0,
                                            std::int32_t y0, std::int32_t x1, std::int32_t y1);

/// Pane pixels whose area holds part of the region: first and last column and row (inclusive).
struct PaneRect {
    std::int32_t Left = 0;
    std::int32_t Top = 0;
    std::int32_t Right = 0;
    std::int32_t Bottom = 0;

    friend bool operator==(const PaneRect&, const PaneRect&) = default;
};

/// Where a region lies on the pane's picture (may reach beyond the pane in REL mode); nothing
/// when the geometry is empty.
std::optional<PaneRect> RegionToPaneRect(const PaneGeometry& geometry, const ImageRegion& region);

/// How the image pane shows a picture, in the order a double click steps through them; the fit
/// mode label shows FIT, STR and REL.
enum class PictureFit : std::uint8_t {
    Fit,      ///< inside the pane, proportions kept, small pictures enlarged
    Stretch,  ///< the pane's size
    Natural,  ///< the canvas's own size
};

/// Size of the picture that the image pane shows of a canvas in display mode fitMode. Pane
/// sizes below 1 count as 1.
struct PictureSize {
    std::int32_t Width = 0;
    std::int32_t Height = 0;

    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};
PictureSize DisplayedPictureSize(PictureFit fitMode, std::int32_t paneWidth,
                                 std::int32_t paneHeight, std::int32_t canvasWidth,
                                 std::int32_t canvasHeight);

}  // namespace levrano::analysis
