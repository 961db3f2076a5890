#pragma once

#include <cstdint>
#include <vector>

#include "imaging/decoded_image.h"

namespace levrano::testing {

/// Every sample of the image, rows top-down, a pixel's channels together.
std::vector<std::uint16_t> SamplesOf(const imaging::DecodedImage& bitmap);

/// Checks every sample against `expected` (same layout as SamplesOf), naming the first few
/// pixels that differ.
void ExpectSamples(const imaging::DecodedImage& bitmap, const std::vector<std::uint16_t>& expected);

/// A deep copy (the record owns its pixels and only moves).
imaging::DecodedImage CopyOf(const imaging::DecodedImage& bitmap);

}  // namespace levrano::testing
