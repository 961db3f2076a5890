#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imaging/raster_component.h"

namespace levrano::imaging {

/// True-colour pixels reduced to palette indices.
struct ReducedColours {
    std::vector<std::uint8_t> Indices;
    std::vector<Colour> Palette;
    bool Exact = false;  ///< every pixel kept its colour
};

/// With at most 256 distinct colours the palette holds exactly those (in order of first
/// appearance); otherwise a median-cut palette of 256 colours, each pixel mapped to the nearest,
/// or with `dither` spread by error diffusion over rows of `width` pixels (flat areas then no
/// longer stay flat, which is why it is off unless asked for).
ReducedColours ReduceColours(std::span<const Colour> pixels, std::int32_t width,
                             bool dither = false);

/// The exact palette of `pixels` (in order of first appearance) and their indices, or nothing
/// as soon as a 257th colour turns up: a photograph gives up within its first rows.
std::optional<ReducedColours> ExactColours(std::span<const Colour> pixels);

}  // namespace levrano::imaging
