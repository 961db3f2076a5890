/*
 * Turns a decoded picture so that it displays upright, according to its orientation code. Codes 2
 * to 4 keep the width and height, so rows and pixels are swapped within the bitmap's own buffer.
 * Codes 5 to 8 exchange width and height, so each pixel is copied into a second bitmap at the
 * position the mapping function gives. Pixels move as opaque groups of bytes, whatever the sample
 * type or channel count.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "imaging/readers.h"

namespace levrano::imaging {
namespace {

// Where the stored pixel (x, y) goes in the display image for each orientation code.
// Codes (TIFF/EXIF): 1 top-left, 2 top-right (mirrored), 3 bottom-right (turned 180),
// 4 bottom-left (flipped), 5 left-top (transposed), 6 right-top (turn 90 clockwise to show),
// 7 right-bottom (transversed), 8 left-bottom (turn 90 counter-clockwise to show).
struct Target {
    std::int32_t X;
    std::int32_t Y;
};

// w and h are the stored size, not the displayed one. With code 6 and a 3 by 2 picture, (0, 0)
// goes to (1, 0) and (2, 1) goes to (0, 2), inside a result 2 wide and 3 high.
Target Place(int orientation, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    switch (orientation) {
        case 2:
            return {w - 1 - x, y};
        case 3:
            return {w - 1 - x, h - 1 - y};
        case 4:
            return {x, h - 1 - y};
        case 5:
            return {y, x};
        case 6:
            return {h - 1 - y, x};
        case 7:
            return {h - 1 - y, w - 1 - x};
        case 8:
            return {y, w - 1 - x};
        default:
            return {x, y};
    }
}

}  // namespace

DecodedImage ApplyOrientation(DecodedImage bitmap, int orientation) {
    // Code 1 and codes out of range return the picture unchanged, as does an empty bitmap.
    if (orientation < 2 || orientation > 8 || bitmap.Empty()) {
        return bitmap;
    }
    const std::size_t pixelBytes =
        bitmap.BytesPerSample() * static_cast<std::size_t>(bitmap.Channels);
    if (orientation <= 4) {
        // Mirrors and the half turn keep the size: done in place, no second picture in memory.
        const std::size_t rowBytes = bitmap.RowBytes();
        auto row = [&](std::int32_t y) {
            return bitmap.Data.get() + static_cast<std::size_t>(y) * rowBytes;
        };
        // Code 3 takes both this step and the next: reversing the rows and then the pixels in each
        // row makes the half turn. With an odd height the middle row stays where it is.
        if (orientation == 3 || orientation == 4) {
            for (std::int32_t top = 0, bottom = bitmap.Height - 1; top < bottom; ++top, --bottom) {
                std::swap_ranges(row(top), row(top) + rowBytes, row(bottom));
            }
        }
        if (orientation == 2 || orientation == 3) {
            for (std::int32_t y = 0; y < bitmap.Height; ++y) {
                std::uint8_t* left = row(y);
                // Starts at the row's last pixel, which relies on RowBytes() counting no padding
                // after it. Whole pixels are swapped, so the channel order within each is kept.
                std::uint8_t* right = row(y) + rowBytes - pixelBytes;
                for (; left < right; left += pixelBytes, right -= pixelBytes) {
                    std::swap_ranges(left, left + pixelBytes, right);
                }
            }
        }
        return bitmap;
    }
    const bool swap = orientation >= 5;
    const std::int32_t w = bitmap.Width;
    const std::int32_t h = bitmap.Height;
    // The allocation takes only size, channels and type, so the bit depth fields are carried over
    // separately below.
    DecodedImage out = AllocateBitmap(swap ? h : w, swap ? w : h, bitmap.Channels, bitmap.Type);
    out.BitsPerComponent = bitmap.BitsPerComponent;
    out.ValueBits = bitmap.ValueBits;
    out.ComponentBits = bitmap.ComponentBits;
    for (std::int32_t y = 0; y < h; ++y) {
        const std::uint8_t* src =
            bitmap.Data.get() + static_cast<std::size_t>(y) * bitmap.RowBytes();
        for (std::int32_t x = 0; x < w; ++x) {
            const Target t = Place(orientation, x, y, w, h);
            std::uint8_t* dst = out.Data.get() + static_cast<std::size_t>(t.Y) * out.RowBytes() +
                                static_cast<std::size_t>(t.X) * pixelBytes;
            std::memcpy(dst, src + static_cast<std::size_t>(x) * pixelBytes, pixelBytes);
        }
    }
    return out;
}

}  // namespace levrano::imaging
