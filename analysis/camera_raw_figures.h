#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/sample_statistics.h"

namespace levrano::analysis {

/// Saturation and headroom of one sensor channel (R, G1, G2, B for Bayer sensors; R, G, B
/// otherwise). Levels here are stored sensor values, black included.
struct SensorChannelFigures {
    std::string Name;
    double Black = 0;  ///< black level from the metadata (mean over the channel's sites)
    std::uint32_t WhiteLevel = 0;  ///< white level from the metadata
    /// Saturation point: the lowest value of the plateau at the channel's top values when one
    /// is found (SaturationMeasured), else the white level.
    std::uint32_t Saturation = 0;
    /// Highest value of that plateau (above Saturation when the plateau is spread over several
    /// values); Saturation when none is found.
    std::uint32_t PlateauTop = 0;
    bool SaturationMeasured = false;
    /// Saturation as an analysis level (0..65535), black subtracted when it is.
    std::int32_t Level = 0;
    std::int64_t Pixels = 0;
    std::int64_t Clipped = 0;  ///< pixels at or above Saturation: the channel's burnt sites
    /// Highest value holding more than 0.01 % of the channel's pixels; -1 when none does.
    std::int32_t HighestPopulated = -1;
    /// log2((Saturation - Black) / (HighestPopulated - Black)); NaN when undefined.
    double HeadroomEV = 0;
    /// Statistics of the channel's stored values minus each site's black level (none when kept),
    /// unclamped; the EV below saturation is left for ComputeSampleStatistics.
    SampleStatistics Samples;
};

/// The camera raw figures of one RAW-mode analysis of a camera raw file, kept apart from their
/// text so that any output format can carry them.
struct CameraRawFigures {
    std::string FormatName;       ///< "CR2", "DNG" ...
    bool BlackSubtracted = true;  ///< false with the stored values kept as they are
    std::vector<SensorChannelFigures> Channels;
    /// Analysis level (0..65535) of the lowest saturation point over the channels, black
    /// subtracted when it is.
    std::int32_t SaturationLevel = 0;
    /// The burnt threshold of the analysis: with Source Saturation the lowest of the channels'
    /// points (SaturationLevel, at most the top level), which the window's box shows.
    std::int32_t BurntThreshold = 0;
    /// Which rule counted the burnt sites.
    enum class BurntSource : std::uint8_t {
        Saturation,  ///< every site against its own channel's saturation point
        Kept,        ///< one threshold for every channel, as set (by the user)
    } Source = BurntSource::Kept;
};

/// The report's closing section for a camera raw file: one heading line, a line per channel and
/// the line that says which level the burnt count uses. Numbers use `decimalMark`.
std::string CameraRawSection(const CameraRawFigures& figures, const std::string& decimalMark);

}  // namespace levrano::analysis
