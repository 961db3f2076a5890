#pragma once

#include <cstdint>

namespace levrano::imaging {

/// The colour order of a 2x2 Bayer tile, top row first. The numbers are those the "Invalid Bayer
/// pattern" message shows, in the order of the window's pattern buttons.
enum class Bayer : std::uint8_t { Rggb = 1, Bggr = 2, Grbg = 3, Gbrg = 4 };

}  // namespace levrano::imaging
