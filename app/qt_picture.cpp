/*
 * Converts a picture view of either layout to a 32-bit QImage that holds its own pixels, so the
 * view's memory may go once the call returns. An empty view gives a null image, while a null image
 * from the conversion itself becomes an exception.
 */
#include "app/qt_picture.h"

#include <array>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace levrano::app {

QImage ToQImage(const imaging::PictureView& picture) {
    if (picture.Empty()) {
        return {};
    }
    QImage image;
    if (picture.Layout == imaging::PixelLayout::Indexed8) {
        image = QImage(picture.Width, picture.Height, QImage::Format_RGB32);
        if (!image.isNull()) {
            // Starts as all zeros, so an index beyond a short palette is drawn black.
            std::array<QRgb, 256> colours{};
            for (std::size_t i = 0; i < picture.Palette.size() && i < colours.size(); ++i) {
                const std::uint32_t c = picture.Palette[i];
                // Red is in the lowest byte: 0xFF8000 gives red 0, green 128, blue 255.
                colours[i] = qRgb(static_cast<int>(c & 0xFFu), static_cast<int>((c >> 8) & 0xFFu),
                                  static_cast<int>((c >> 16) & 0xFFu));
            }
            for (std::int32_t y = 0; y < picture.Height; ++y) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                // Stride counts bytes from row to row and may exceed the width.
                const std::uint8_t* row = picture.Pixels + y * picture.Stride;
                for (std::int32_t x = 0; x < picture.Width; ++x) {
                    line[x] = colours[row[x]];
                }
            }
        }
    } else {
        // Qt's RGBX8888 is the same bytes; the conversion copies them.
        image = QImage(picture.Pixels, picture.Width, picture.Height,
                       static_cast<qsizetype>(picture.Stride), QImage::Format_RGBX8888)
                    .convertToFormat(QImage::Format_RGB32);
    }
    if (image.isNull()) {
        throw LevranoError(ErrorNumber::OutOfMemory,
                           "Not enough memory for a picture of " + std::to_string(picture.Width) +
                               "x" + std::to_string(picture.Height) + " pixels");
    }
    return image;
}

}  // namespace levrano::app
