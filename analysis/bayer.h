#pragma once

#include "imaging/bayer.h"

namespace levrano::analysis {

using imaging::Bayer;

/// The pattern the analysis reads for a host's choice: any value past the first three is GBRG.
constexpr Bayer AnalysedPattern(Bayer option) {
    return option == Bayer::Rggb || option == Bayer::Bggr || option == Bayer::Grbg ? option
                                                                                   : Bayer::Gbrg;
}

}  // namespace levrano::analysis
