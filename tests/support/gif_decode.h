#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/raster_component.h"

namespace levrano::testing {

/// A GIF file decoded for comparison: the first image's pixels as 0x00BBGGRR colours.
struct DecodedGif {
    int Width = 0;
    int Height = 0;
    int PaletteSize = 0;
    std::vector<imaging::Colour> Pixels;  ///< row-major

    [[nodiscard]] imaging::Colour At(int x, int y) const {
        return Pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) +
                      static_cast<std::size_t>(x)];
    }
};

/// Decodes the file with giflib; fails the current test (and returns an empty result) when the
/// file is missing or not a GIF.
DecodedGif DecodeGif(const std::string& path);

}  // namespace levrano::testing
