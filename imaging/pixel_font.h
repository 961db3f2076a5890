#pragma once

#include <array>
#include <cstdint>

namespace levrano::imaging {

/// The built-in pixel font: one glyph per printable ASCII character (32..126), each at most
/// kGlyphInkWidth x kGlyphInkHeight ink pixels inside a kFontCellWidth x kFontCellHeight cell.
/// Any other byte draws a hollow box. The font is our own and needs no system fonts.
inline constexpr int kFontCellWidth = 6;
inline constexpr int kFontCellHeight = 10;
inline constexpr int kGlyphInkWidth = 5;
inline constexpr int kGlyphInkHeight = 8;
/// Cell row of the glyph's first ink row (one empty row above, one below).
inline constexpr int kGlyphTop = 1;

/// Ink rows of one glyph, top first; bit 4 is the leftmost column, bit 0 the rightmost.
using GlyphRows = std::array<std::uint8_t, kGlyphInkHeight>;

[[nodiscard]] const GlyphRows& Glyph(unsigned char character);

/// Whether cell pixel (x, y) is ink when the font is drawn at `scale` (>= 1): x in
/// 0..kFontCellWidth*scale-1, y in 0..kFontCellHeight*scale-1. Scale 1 is the glyph as drawn;
/// larger scales enlarge it with edge-directed corner smoothing (Scale2x at scale 2, the same
/// corner rule carried to any factor), so diagonals stay smooth and the ink stays two-colour.
[[nodiscard]] bool InkAt(const GlyphRows& glyph, std::int64_t x, std::int64_t y,
                         std::int64_t scale);

}  // namespace levrano::imaging
