#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imaging/bayer.h"
#include "imaging/channel.h"

namespace levrano::imaging {

/// What the half-size display rendering of our own takes from the file's colour metadata (read
/// through LibRaw after unpacking), for a 2x2 RGB Bayer tile. The rendering is LibRaw's
/// half-size one: each 2x2 cell's sites less their black, scaled by the white balance to the
/// white level, both greens averaged, through the camera-to-sRGB matrix, then the gamma curve
/// with the white point from the picture's histogram, turned upright.
struct CameraRawColour {
    /// Colour of the tile's sites (x + 2 * y): 0 red, 1 green, 2 blue, 3 the second green.
    std::array<std::uint8_t, 4> SiteColour{};
    /// White balance of each colour, the smallest 1.
    std::array<float, 4> Balance{};
    /// Camera colours (red, green, blue) to sRGB; none: the camera's colours are shown as they are.
    std::optional<std::array<std::array<float, 3>, 3>> ToSrgb;
    /// The white level less the common black; lowered to the data's top when that lies above
    /// AdjustMaximum of it.
    std::uint32_t Range = 0;
    std::uint32_t CommonBlack = 0;
    float AdjustMaximum = 0.0F;
    float BrightShare = 0.0F;  ///< share of the pixels allowed above the white point
    float Brightness = 1.0F;
    std::array<double, 2> Gamma{};  ///< power and toe slope of the output curve
    std::int32_t Flip = 0;          ///< 1: mirror the columns, 2: the rows, 4: swap the axes
};

/// What a camera raw file tells about its sensor, kept beside the stored sensor values (a
/// one-channel 16-bit DecodedImage over the visible area, values exactly as stored).
///
/// A file without a colour filter mosaic (linear DNG, three-layer sensors, data the camera
/// interpolated) has no sites to read: its bitmap is LibRaw's 16-bit linear rendering instead,
/// Mosaic is false and the site tables are empty.
///
/// Sites repeat with the period PeriodWidth x PeriodHeight (2x2 for Bayer, 6x6 for X-Trans, or
/// larger when the black level varies by position); site (x, y) of the image is entry
/// (y % PeriodHeight) * PeriodWidth + x % PeriodWidth of the tables.
struct CameraRawLayout {
    std::string FormatName;  ///< the format's usual short name: "CR2", "NEF", "DNG" ...
    std::int32_t PeriodWidth = 2;
    std::int32_t PeriodHeight = 2;
    /// Analysis channel of each site (the second green and emerald are Green too).
    std::vector<Channel> SiteChannel;
    /// Report channel of each site, an index into ReportChannelNames.
    std::vector<std::int8_t> SiteReportChannel;
    /// Black level of each site as stored (common, per-colour and per-position parts summed).
    std::vector<std::uint16_t> SiteBlack;
    /// "R", "G1", "G2", "B" for Bayer sensors; "R", "G", "B" otherwise.
    std::vector<std::string> ReportChannelNames;
    std::uint32_t WhiteLevel = 0;       ///< from the metadata, as stored (black included)
    std::optional<Bayer> BayerPattern;  ///< none for other layouts (X-Trans, 2x4 ...)
    std::string SourcePath;             ///< the file, for the renderings made later
    bool Mosaic = true;                 ///< false: no colour filter mosaic, RGB mode only
    /// Set where the display rendering is our own from these sensor values; the other files
    /// show their preview or LibRaw's rendering (other layouts, unusual metadata).
    std::optional<CameraRawColour> Colour;

    [[nodiscard]] std::size_t SiteIndex(std::int32_t x, std::int32_t y) const {
        return static_cast<std::size_t>(y % PeriodHeight) * static_cast<std::size_t>(PeriodWidth) +
               static_cast<std::size_t>(x % PeriodWidth);
    }
};

using CameraRawLayoutPtr = std::shared_ptr<const CameraRawLayout>;

}  // namespace levrano::imaging
