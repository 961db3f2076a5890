#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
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
    /// The TIFF orientation (1..8) of the picture to show; 0: no tag.
    std::uint16_t Orientation = 0;
};

/// Writes `samples` (Width x Height values, LinearRawSamples per pixel for LinearRaw; rows
/// top-down, margins included) as a DNG at `path`. Fails the current test (ADD_FAILURE) when
/// libtiff refuses.
void WriteDngFixture(const std::filesystem::path& path, const DngFixture& fixture,
                     const std::vector<std::uint16_t>& samples);

/// A colour filter fixture (RGGB) of that size, black level and white level.
DngFixture SensorDng(std::uint32_t width, std::uint32_t height, float black, std::uint32_t white);

/// The samples of a fixture with a 2x2 filter repeat: `value(x, y, site)` for each, row by row;
/// `site` is its place in its 2x2 cell, row by row (RGGB: 0 red, 1 and 2 the greens, 3 blue).
std::vector<std::uint16_t> SiteSamples(
    const DngFixture& dng,
    const std::function<std::uint16_t(std::uint32_t x, std::uint32_t y, int site)>& value);

/// The sites of x in [Left, Right) and y in [Top, Bottom), given their own value per site.
struct SiteBox {
    std::uint32_t Left = 0;
    std::uint32_t Top = 0;
    std::uint32_t Right = 0;
    std::uint32_t Bottom = 0;
    std::array<std::uint16_t, 4> Values{};
};

/// `base` per site everywhere but in `boxes` (the last box holding a site wins), e.g. RGGB
/// sites with a clipped corner.
std::vector<std::uint16_t> BoxedSiteSamples(const DngFixture& dng,
                                            const std::array<std::uint16_t, 4>& base,
                                            const std::vector<SiteBox>& boxes = {});

/// A LinearRaw fixture of R, G, B pixels of that size, white 65535.
DngFixture LinearDng(std::uint32_t width, std::uint32_t height);

/// The samples of a three-sample LinearRaw fixture: `rgb(i)` for pixel i, counted row by row.
std::vector<std::uint16_t> PixelSamples(
    const DngFixture& dng, const std::function<std::array<std::uint16_t, 3>(std::uint32_t)>& rgb);

}  // namespace levrano::testing
