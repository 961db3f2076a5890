#pragma once

#include <cstdint>

namespace levrano::analysis {

/// The colour order of a 2x2 Bayer tile, top row first. The numbers are those the camera raw
/// layout records and the "Invalid Bayer pattern" message shows.
enum class Bayer : std::uint8_t { Rggb = 1, Bggr = 2, Grbg = 3, Gbrg = 4 };

/// The pattern the analysis reads for a host's choice: any value past the first three is GBRG.
constexpr Bayer AnalysedPattern(Bayer option) {
    return option == Bayer::Rggb || option == Bayer::Bggr || option == Bayer::Grbg ? option
                                                                                   : Bayer::Gbrg;
}

}  // namespace levrano::analysis
