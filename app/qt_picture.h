#pragma once

#include <QImage>
#include <QSize>

#include "imaging/picture_view.h"

namespace levrano::app {

/// A copy of the core's picture as the panes and the clipboard take it: RGB32, each pixel
/// 0xFFRRGGBB, an index beyond an indexed picture's palette black (0 in the pixel, which RGB32
/// shows as black). An empty view gives a null image; throws LevranoError when there is no memory
/// for the copy.
QImage ToQImage(const imaging::PictureView& picture);

/// A size of the core as Qt's, and back.
inline QSize ToQSize(imaging::PixelSize size) {
    return {size.Width, size.Height};
}
inline imaging::PixelSize ToPixelSize(QSize size) {
    return {size.width(), size.height()};
}

}  // namespace levrano::app
