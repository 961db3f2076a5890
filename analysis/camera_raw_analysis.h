#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "analysis/analysis_state.h"
#include "analysis/bayer.h"
#include "analysis/camera_raw_figures.h"
#include "analysis/image_region.h"
#include "imaging/decoded_image.h"

namespace levrano::analysis {

/// True when the held image came from a camera raw file (its sensor values or a rendering).
bool HoldsCameraRaw(const AnalysisState& state);

/// True for the stored sensor values of a camera raw file (one channel, layout attached).
bool IsSensorMosaic(const imaging::DecodedImage& bitmap);

/// True for a camera raw file without a colour filter mosaic: only its rendering can be
/// analysed, in RGB mode.
bool HoldsRawWithoutMosaic(const AnalysisState& state);

/// Why RAW mode refuses a camera raw file without a mosaic, as one line.
inline constexpr std::string_view kNoMosaicRawMode =
    "RAW mode needs a colour filter mosaic, and this camera raw file has none";

/// Makes the held camera raw image fit the mode: RAW mode reads the stored sensor values, RGB
/// mode LibRaw's 16-bit linear rendering. Decodes the file again when the other one is held and
/// sets ImageWidth, ImageHeight and BitDepth; nothing changes for other files. Throws
/// LevranoError when the file can no longer be decoded (the held image stays), and in RAW mode
/// for a file without a mosaic (kNoMosaicRawMode).
void MatchCameraRawPixels(AnalysisState& state);

namespace internal {

/// The RAW-mode tables of a camera raw mosaic and its sensor figures.
struct SensorTables {
    ChannelTable Histo;
    /// The part of Histo that is clipped: the sites at or above their own channel's
    /// saturation point.
    ChannelTable Clipped;
    CameraRawFigures Figures;
};

/// Histo of the stored sensor values: each site counts to its channel (the Bayer pattern
/// 1..4 for a 2x2 Bayer sensor, else the file's own colour map), the site's black level
/// subtracted and clamped at 0 unless `keepBlack`, then times `levelScale`. Fills the sensor
/// figures except the burnt threshold, and Clipped. With a region, only its pixels count, each
/// site keeping its place in the whole sensor's pattern.
SensorTables AccumulateSensor(const imaging::DecodedImage& bitmap, Bayer bayerPattern,
                              bool keepBlack, std::int16_t levelScale, unsigned workers,
                              const std::optional<ImageRegion>& region = std::nullopt);

/// The burnt threshold shown while every channel counts from its own saturation point: the
/// lowest of them (SaturationLevel), at most maxLevel. Sets BurntThreshold and Source.
std::int32_t BurntThresholdFromSaturation(CameraRawFigures& figures, std::int32_t maxLevel);

/// Measures the saturation point, clipped sites and headroom of one channel from its
/// stored-value counts: the plateau is the run of filled values at the top of the upper half
/// that hold more than 6 times the median count of that half's filled values (hot pixels and
/// noise above it allowed while they hold under a tenth of its sites); without one, the white
/// level.
void MeasureChannel(const std::uint32_t* counts, std::size_t values, SensorChannelFigures& f);

}  // namespace internal
}  // namespace levrano::analysis
