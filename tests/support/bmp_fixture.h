#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace levrano::testing {

/// A BMP file to write for a test. Pixels are given top row first, whatever the file's row order.
struct BmpFixture {
    std::int32_t Width = 1;
    std::int32_t Height = 1;
    /// 12 (core), 16 or 64 (OS/2), 40 (info), 52, 56, 108 (v4), 124 (v5).
    std::uint32_t HeaderSize = 40;
    int BitCount = 24;
    /// 0 none, 1 RLE8, 2 RLE4, 3 bit fields, 6 bit fields with alpha.
    std::uint32_t Compression = 0;
    bool TopDown = false;
    /// Red, green, blue, alpha masks: written for compression 3 and 6 (and inside headers of 52
    /// bytes and more).
    std::array<std::uint32_t, 4> Masks{};
    /// Palette as 0xRRGGBB; written for BitCount <= 8 (ColoursUsed = its size unless set).
    std::vector<std::uint32_t> Palette;
    std::uint32_t ColoursUsed = 0;  ///< 0: the palette's size
    /// Width x Height values: palette indices (<= 8 bits), 0xRRGGBB (24 bits) or the raw pixel
    /// word (16 and 32 bits). With RLE compression and an empty Rle, they are run-length encoded.
    std::vector<std::uint32_t> Pixels;
    /// The RLE stream as written, for tests that need deltas, literal runs or broken streams.
    std::vector<std::uint8_t> Rle;
    /// Extra bytes between the palette and the pixel data.
    std::uint32_t Gap = 0;
};

/// The complete file.
std::vector<std::uint8_t> WriteBmp(const BmpFixture& fixture);

/// Writes bytes to a file (fails the current test when it cannot).
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace levrano::testing
