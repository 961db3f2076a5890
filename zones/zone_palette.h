#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "imaging/raster_component.h"

namespace levrano::zones {

/// Zone indices: 1 black (at or under the black threshold), 2..17 one stop each from the darkest
/// to the brightest, 18 burnt (at or over the burnt threshold).
inline constexpr std::int16_t kBlackZone = 1;
inline constexpr std::int16_t kBurntZone = 18;
inline constexpr int kZoneCount = 18;

/// Colours by zone index 1..18; entry 0 is unused (black).
using ZonePalette = std::array<imaging::Colour, kZoneCount + 1>;

/// Digital 16-bit system: 1 blue, 2..17 greys (i - 2) * 17, 18 red. Ansel Adams: 1..7 black,
/// 8..18 the greys of zones 0..X, nearest((i - 8) * 255 / 10) with ties to even.
ZonePalette BuildZonePalette(bool anselAdams);

/// Key-bar labels of the Ansel Adams system, from the top box (zone X) down to zone 0.
inline constexpr std::array<std::string_view, 11> kAnselAdamsLabels{
    "X", "IX", "VIII", "VII", "VI", "V", "IV", "III", "II", "I", "0"};

inline constexpr imaging::Colour kWhite = imaging::Rgb(255, 255, 255);
inline constexpr imaging::Colour kRed = imaging::Rgb(255, 0, 0);
inline constexpr imaging::Colour kBlue = imaging::Rgb(0, 0, 255);

}  // namespace levrano::zones
