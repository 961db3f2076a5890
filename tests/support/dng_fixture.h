#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace levrano::testing {

/// A small DNG written with libtiff: one uncompressed 16-bit colour filter image, or with
/// LinearRaw set a linear (already demosaiced) RGB image without a filter pattern.
struct DngFixture {
    std::uint32_t Width = 4;
    std::uint32_t Height = 4;
    /// Colour of each filter site, row by row: 0 red, 1 green, 2 blue (3 emerald).
    std::vector<std::uint8_t> CfaPattern{0, 1, 1, 2};
    std::uint16_t CfaWidth = 2;
    std::uint16_t CfaHeight = 2;
    /// Black level per position of a BlackRepeatWidth x BlackRepeatHeight pattern.
    std::vector<float> BlackLevel{0.0F};
    std::uint16_t BlackRepeatWidth = 1;
    std::uint16_t BlackRepeatHeight = 1;
    std::uint32_t WhiteLevel = 16383;
    /// Margins around the visible area (top, left, bottom, right of ActiveArea); all zero: none.
    std::uint32_t MarginTop = 0;
    std::uint32_t MarginLeft = 0;
    std::uint32_t MarginBottom = 0;
    std::uint32_t MarginRight = 0;
    std::string Make = "Levrano";
    std::string Model = "Test Sensor";
    /// Rows per strip; 0: the whole image in one strip.
    std::uint32_t RowsPerStrip = 0;
    /// PhotometricInterpretation LinearRaw with three samples per pixel: the CFA tags are left
    /// out and the samples are R, G, B of each pixel in turn.
    bool LinearRaw = false;
    /// Samples per LinearRaw pixel: 3 (R, G, B) or 1 (a monochrome sensor).
    std::uint16_t LinearRawSamples = 3;
};

/// Writes `samples` (Width x Height values, LinearRawSamples per pixel for LinearRaw; rows
/// top-down, margins included) as a DNG at `path`. Fails the current test (ADD_FAILURE) when
/// libtiff refuses.
void WriteDngFixture(const std::filesystem::path& path, const DngFixture& fixture,
                     const std::vector<std::uint16_t>& samples);

}  // namespace levrano::testing
