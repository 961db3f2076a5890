#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "imaging/camera_raw.h"

namespace levrano::imaging {

/// One pixel as the analysis reads it: red, green, blue at the file's own depth (never rescaled),
/// and a fourth component that nothing reads.
struct PixelColor {
    std::uint16_t Red = 0;
    std::uint16_t Green = 0;
    std::uint16_t Blue = 0;
    std::uint16_t Alpha = 0;
};

/// Sample storage of a decoded image.
enum class SampleType : std::uint8_t { U8, U16 };

/// The decoded image: rows top-down in display orientation, samples interleaved, 1 channel
/// (grey, the sample standing for red, green and blue) or 3 (red, green, blue). Alpha is dropped
/// at decoding. The record owns its pixels; moving it moves them, and a default record is empty.
struct DecodedImage {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    /// Bits per component that the file declares (1..16); for palette files the bits of the index.
    std::int16_t BitsPerComponent = 0;
    /// Bits that the stored values span (values are 0..2^ValueBits-1). Equals BitsPerComponent
    /// except for palette files (8: BMP palettes, and TIFF colour maps brought to 8 bits) and
    /// bit-field BMPs, whose fields are each kept at their own width but stored at the widest.
    std::int16_t ValueBits = 0;
    /// Bits of each of red, green, blue when they differ (bit-field BMPs with fields under 8
    /// bits, e.g. 5-6-5: {5, 6, 5}); all 0 when every component spans ValueBits. A display copy
    /// scales each component by its own width: v * 255 / (2^bits - 1), rounded.
    std::array<std::int16_t, 3> ComponentBits{};
    std::int32_t Channels = 0;  ///< 1 or 3
    SampleType Type = SampleType::U8;
    std::unique_ptr<std::uint8_t[]> Data;  ///< Height rows of RowBytes() bytes each
    /// Set for a camera raw file: the pixels are then its stored sensor values (one channel).
    CameraRawLayoutPtr CameraRaw;

    [[nodiscard]] bool Empty() const { return Data == nullptr; }
    [[nodiscard]] std::size_t BytesPerSample() const { return Type == SampleType::U16 ? 2 : 1; }
    [[nodiscard]] std::size_t RowSamples() const {
        return static_cast<std::size_t>(Width) * static_cast<std::size_t>(Channels);
    }
    [[nodiscard]] std::size_t RowBytes() const { return RowSamples() * BytesPerSample(); }
    [[nodiscard]] std::size_t DataBytes() const {
        return RowBytes() * static_cast<std::size_t>(Height);
    }

    /// Row y (0 at the top) as samples; only valid for the matching sample type.
    [[nodiscard]] std::span<const std::uint8_t> Row8(std::int32_t y) const {
        return {Data.get() + static_cast<std::size_t>(y) * RowBytes(), RowSamples()};
    }
    [[nodiscard]] std::span<const std::uint16_t> Row16(std::int32_t y) const {
        return {reinterpret_cast<const std::uint16_t*>(Data.get() +
                                                       static_cast<std::size_t>(y) * RowBytes()),
                RowSamples()};
    }
    [[nodiscard]] std::span<std::uint8_t> MutableRow8(std::int32_t y) {
        return {Data.get() + static_cast<std::size_t>(y) * RowBytes(), RowSamples()};
    }
    [[nodiscard]] std::span<std::uint16_t> MutableRow16(std::int32_t y) {
        return {
            reinterpret_cast<std::uint16_t*>(Data.get() + static_cast<std::size_t>(y) * RowBytes()),
            RowSamples()};
    }
};

/// Fills `color` for the pixel in column x (0 at the left) and row y (0 at the top); a grey
/// sample stands in red, green and blue. Coordinates outside the image leave `color` unchanged.
void ColorAt(const DecodedImage& bitmap, std::int32_t x, std::int32_t y, PixelColor& color);

/// Allocates an image's pixel buffer after checking its size; throws LevranoError: Corrupt when
/// the geometry is invalid, Overflow when the buffer would exceed kMaxImageBytes or the pixels
/// exceed 2,147,483,647.
/// The checks of AllocateBitmap alone, for readers that only look at a header.

void CheckBitmapSize(std::int32_t width, std::int32_t height, std::int32_t channels,
                     SampleType type);
/// The pixel count alone (Overflow above 2,147,483,647), for pictures never held whole.
void CheckPixelCount(std::int32_t width, std::int32_t height);

DecodedImage AllocateBitmap(std::int32_t width, std::int32_t height, std::int32_t channels,
                            SampleType type);

/// Asks the kernel for huge pages inside a large buffer that has not been written yet (the
/// pixel buffers of AllocateBitmap get this already); harmless where it has none to give.
void AdviseHugePages(void* start, std::size_t bytes);

/// Touches every page of a fresh bitmap's buffer on this thread's share of the cores, for a
/// decoder that writes it on one thread: the kernel clears a page when it is first touched,
/// and that work is then spread instead of slowing the decoder down. The contents stay
/// unspecified.
void PrefaultInParallel(DecodedImage& bitmap);

/// Largest decoded pixel buffer the program accepts (4 GiB: a 16-bit RGB image of 715 Mpx).
inline constexpr std::size_t kMaxImageBytes = std::size_t{4} << 30;

}  // namespace levrano::imaging
