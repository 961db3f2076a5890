/*
 * Decodes a GIF with giflib and paints its first image onto a zero-filled canvas of the logical
 * screen's size, turning palette indices into colours.
 */
#include "tests/support/gif_decode.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

namespace levrano::testing {

DecodedGif DecodeGif(const std::string& path) {
    DecodedGif out;
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr) {
        ADD_FAILURE() << "cannot open GIF " << path << ": " << GifErrorString(error);
        return out;
    }
    // The count check guards the access to SavedImages[0] below.
    if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
        ADD_FAILURE() << "cannot decode GIF " << path << ": " << GifErrorString(gif->Error);
        DGifCloseFile(gif, &error);
        return out;
    }
    const SavedImage& image = gif->SavedImages[0];
    // An image's own palette takes precedence over the global one. With neither, PaletteSize is 0
    // and the pixels stay 0.
    const ColorMapObject* map =
        image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif->SColorMap;
    out.Width = gif->SWidth;
    out.Height = gif->SHeight;
    out.PaletteSize = map != nullptr ? map->ColorCount : 0;
    out.Pixels.assign(static_cast<std::size_t>(out.Width) * static_cast<std::size_t>(out.Height),
                      0);
    const int left = image.ImageDesc.Left;
    const int top = image.ImageDesc.Top;
    for (int y = 0; y < image.ImageDesc.Height; ++y) {
        for (int x = 0; x < image.ImageDesc.Width; ++x) {
            const int index = image.RasterBits[y * image.ImageDesc.Width + x];
            // Indices beyond the palette and pixels beyond the right or bottom edge are skipped:
            // on a screen 5 wide, an image at Left 2 loses its columns from x = 3.
            if (map == nullptr || index >= map->ColorCount || x + left >= out.Width ||
                y + top >= out.Height) {
                continue;
            }
            const GifColorType c = map->Colors[index];
            out.Pixels[static_cast<std::size_t>(y + top) * static_cast<std::size_t>(out.Width) +
                       static_cast<std::size_t>(x + left)] = imaging::Rgb(c.Red, c.Green, c.Blue);
        }
    }
    DGifCloseFile(gif, &error);
    return out;
}

}  // namespace levrano::testing
