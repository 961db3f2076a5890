#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/camera_raw_figures.h"
#include "analysis/clipping_counts.h"
#include "analysis/image_region.h"
#include "imaging/channel.h"
#include "imaging/decoded_image.h"
#include "imaging/pixel_stream.h"

namespace levrano::analysis {

struct DisplayCopy;
struct AnalysedClippingMarks;

inline constexpr int kLevels = 65536;  ///< levels of the 16-bit scale
inline constexpr int kLogBins = 4096;  ///< 16 EV of 256 bins
inline constexpr int kChannels = 3;    ///< red, green, blue: imaging::Channel
using imaging::Channel;
using imaging::ChannelIndex;

/// A table of counts per channel: Table[ChannelIndex(channel)][level or bin]. Empty (size 0)
/// until the first analysis builds it.
using ChannelTable = std::array<std::vector<std::int32_t>, kChannels>;

/// Everything about the one image under analysis and every view setting that outlives a
/// command. One instance lives from program start to exit; the start values below are the
/// program's defaults (ResetToStartValues restores them).
struct AnalysisState {
    // Image and histogram data.
    std::int32_t ImageWidth = 0;
    std::int32_t ImageHeight = 0;
    imaging::DecodedImage Bitmap;
    /// A file analysed without holding its pixels (Bitmap empty): every analysis reads it again.
    std::shared_ptr<const imaging::PixelStream> Stream;
    /// The window's picture of a streamed file, made smaller while the file was read
    /// (analysis/streamed_picture.h); null for a held picture.
    std::shared_ptr<const DisplayCopy> Display;
    /// Pictures that would take more bytes than this when decoded whole are streamed by the
    /// window instead of held. Tests lower it to exercise that path on small files.
    std::uint64_t StreamBudget = imaging::kMaxImageBytes;
    std::int16_t BitDepth = 0;
    std::int16_t LevelScale = 0;  ///< 2^(16 - BitDepth): 256 for 8-bit, 1 for 16-bit
    std::int32_t MaxLevel = 0;    ///< (2^BitDepth - 1) * LevelScale
    std::int32_t MaxLevelPrevious = 0;
    ChannelTable Histo;  ///< counts per level 0..65535
    std::array<std::int32_t, kChannels> BlackCount{};
    std::array<std::int32_t, kChannels> BurntCount{};
    ChannelTable LogHisto;  ///< counts per log bin 0..4095
    std::int32_t HistoMax = 0;
    std::int32_t HistoMaxLevel = 0;
    std::optional<Channel> HistoMaxChannel;  ///< none while none is found
    ChannelTable HistoPlot;                  ///< linear plot columns (full 65536 length)
    std::int32_t HistoPlotMax = 0;
    ChannelTable LogHistoPlot;  ///< log plot columns (full 4096 length)
    std::int32_t LogHistoPlotMax = 0;
    bool ImageLoaded = false;
    /// Sensor figures of the last RAW-mode analysis of a camera raw file; empty otherwise.
    std::optional<CameraRawFigures> CameraRaw;
    /// Cells or pixels by their set of clipped channels, counted by the last analysis of a
    /// camera raw or a streamed picture (as the clipping marks count them); empty otherwise.
    std::optional<ClippingCounts> Clipping;
    /// The clipping marks those counts of a camera raw were counted from
    /// (analysis/clipping_marks.h), for a marked picture of the same analysis; null otherwise.
    std::shared_ptr<const AnalysedClippingMarks> ClippingMarks;

    // Analysis settings.
    std::int32_t BlackThreshold = 0;  ///< 0..512
    /// 65024..MaxLevel; camera raws in RAW mode from their lowest saturation level.
    std::int32_t BurntThreshold = 65535;
    float Gamma = 2.2F;  ///< 1.0..2.2 in steps of 0.1, single precision
    bool RawMode = false;
    bool LogMode = false;
    /// The part of the image that the analysis and the zone maps cover; the whole image when
    /// unset. Loading another image clears it.
    std::optional<ImageRegion> Region;
    /// Camera raw files: analyse the stored values without subtracting the black level.
    bool KeepBlack = false;
    /// Camera raw files: RAW-mode analyses count each site as burnt at or above its own
    /// channel's saturation point, and BurntThreshold shows the lowest of them (set by a load
    /// and by the return to the sensor values, cleared when the user sets a threshold).
    bool BurntFromSaturation = false;
    std::int16_t GammaTimerDelay = 0;

    // One-time notices, each shown at most once per run.
    bool RawNoticeShown = false;
    bool LogNoticeShown = false;
    bool EVNoticeShown = false;
    bool ZonesNoticeShown = false;

    // View settings. The two-entry arrays are indexed by plot mode: 0 linear, 1 log.
    PictureFit FitMode = PictureFit::Fit;
    std::int32_t SectorLinear = 1;
    std::int32_t SectorLog = 1;
    std::int16_t ZoomXLinear = 7;
    std::int16_t ZoomXLog = 3;
    std::int16_t ZoomYLinear = 0;
    std::int16_t ZoomYLog = 0;
    std::array<bool, 2> ShowEVDivisions{false, true};
    std::array<bool, 2> ShowLabels{true, true};
    std::array<bool, 2> ShowGrid{true, true};
    std::int32_t PlotFirstLevel = 0;
    std::int32_t PlotLastLevel = 0;
    std::int32_t PointerLevel = 0;
};

/// Puts every field back to its start value (releasing the held bitmap).
void ResetToStartValues(AnalysisState& state);

/// The analysed part of the image: the region when one is set, else the whole image.
inline ImageRegion AnalysedArea(const AnalysisState& state) {
    return state.Region ? *state.Region : ImageRegion{0, 0, state.ImageWidth, state.ImageHeight};
}

/// Index 0 (linear) or 1 (log) into the per-mode option pairs for the current plot mode.
inline int PlotModeIndex(const AnalysisState& state) {
    return state.LogMode ? 1 : 0;
}

}  // namespace levrano::analysis
