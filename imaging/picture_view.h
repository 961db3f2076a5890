#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace levrano::imaging {

/// A size in pixels.
struct PixelSize {
    std::int32_t Width = 0;
    std::int32_t Height = 0;

    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

/// How the pixels of a PictureView lie in memory.
enum class PixelLayout {
    /// Four bytes a pixel: red, green, blue and one unused.
    Rgbx8,
    /// One byte a pixel, an index into the view's palette; an index beyond the palette is black.
    Indexed8,
};

/// A picture the core lends to its host (a canvas's pixels, without a copy): valid while the
/// call that hands it on runs. A host that keeps the picture copies it.
struct PictureView {
    const std::uint8_t* Pixels = nullptr;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    /// Bytes from the start of one row to the start of the next.
    std::ptrdiff_t Stride = 0;
    PixelLayout Layout = PixelLayout::Rgbx8;
    /// Indexed8 only: the colours as 0x00BBGGRR (red in the low byte), at most 256.
    std::span<const std::uint32_t> Palette;

    [[nodiscard]] bool Empty() const { return Width == 0 || Height == 0; }
};

}  // namespace levrano::imaging
