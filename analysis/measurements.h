#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis_state.h"
#include "analysis/bayer.h"

namespace levrano::analysis {

/// Figures of this file are in the file's own units: stored sensor values (DN) for the sensor
/// data of camera raw files, the file's integer levels (0..255 for 8 bits) otherwise. Values are
/// taken minus the black level as signed numbers, never clamped at black.

/// How the analysed samples of a held image fall into measurement channels: a slot per site of
/// the repeating period and per component read there. Camera raw sensor data in RAW mode give
/// the sensor's report channels (R, G1, G2, B); other images R, G, B (one grey sample stands for
/// all three; RAW mode on them reads the first component into its Bayer site's channel).
struct SiteSlot {
    std::int8_t Channel = 0;     ///< index into MeasurementLayout::Names
    std::int32_t Black = 0;      ///< subtracted from the stored value (0 with the black kept)
    std::int32_t ClippedAt = 0;  ///< stored values at or above this are clipped
};

struct MeasurementLayout {
    std::vector<std::string> Names;
    std::int32_t PeriodWidth = 1;
    std::int32_t PeriodHeight = 1;
    std::int32_t Components = 1;  ///< samples read per pixel (3 for RGB colour, else 1)
    std::vector<SiteSlot> Slots;  ///< (site * Components + component), site as CameraRawLayout
    bool Grey = false;            ///< one channel measured, reported as R, G and B alike
    /// Stored values at or below Black + this are black by the black threshold (file units).
    std::int32_t BlackThresholdAbove = 0;
};

/// The stored level of `channel` (a name of MeasurementLayout::Names) at or above which a site
/// counts as clipped. The one place that decides clipping for compare and noise: the measured
/// saturation point of the channel in RAW mode on camera raw sensor data (the white level when
/// none was measured), else the first stored value that reaches the burnt threshold.
std::int32_t ClippedAt(const AnalysisState& state, std::string_view channel);

/// The layout of the held, analysed image; `bayerPattern` as the host's option.
MeasurementLayout MeasurementLayoutOf(const AnalysisState& state, Bayer bayerPattern);

/// Why the sites of two layouts do not pair up ("" when they do).
std::string LayoutMismatch(const MeasurementLayout& a, const MeasurementLayout& b);

/// Mean black level of each channel of the layout.
std::vector<double> ChannelBlack(const MeasurementLayout& layout);
/// Clipping level above black of each channel (the lowest over its sites).
std::vector<double> ChannelHeadroom(const MeasurementLayout& layout);

/// Exposure difference of one channel between two shots.
struct ExposureDifference {
    std::string Name;
    double Ev = 0;    ///< median of log2((B - black) / (A - black)); NaN without sites
    double Used = 0;  ///< share of the channel's sites that count, 0..1
    std::int64_t Sites = 0;
    /// Noise of the black level (DN) of A and B, from the values below black; NaN when too few.
    double BlackNoiseA = 0;
    double BlackNoiseB = 0;
};

/// log2 ratios are counted in bins of 1/kRatioBinsPerEv EV over +-16 EV; the median is the
/// centre of the bin that holds it (within 1/2048 EV of the exact one).
inline constexpr int kRatioBinsPerEv = 1024;

/// Per channel, the median log2 ratio of B to A over the analysed area of both (same size and
/// layout, checked by the caller), over the sites that are in neither file clipped (ClippedAt)
/// nor near black: within 4 times the black level's noise of it, or at or below the black
/// threshold. The black level's noise is estimated from the values below black (their square
/// mean over the lower half of a centred distribution); files without such values have none.
std::vector<ExposureDifference> CompareExposure(const AnalysisState& a, const MeasurementLayout& la,
                                                const AnalysisState& b, const MeasurementLayout& lb,
                                                unsigned workers);

/// Temporal and fixed-pattern noise of one channel of a pair of frames.
struct PairNoise {
    std::string Name;
    std::int64_t Sites = 0;
    std::int64_t Used = 0;         ///< sites clipped in neither frame
    double Mean = 0;               ///< mean of (A + B) / 2 minus black
    double TemporalNoise = 0;      ///< std(A - B) / sqrt 2
    double FixedPatternNoise = 0;  ///< sqrt(max(0, var((A + B) / 2) - temporal^2 / 2))
    double SnrDb = 0;              ///< 20 log10(mean / sqrt(temporal^2 + fixed^2))
    double Headroom = 0;           ///< clipping level above black
    bool Dark = false;             ///< |mean| within 3 temporal noise of zero
    double ReadNoise = 0;          ///< temporal noise of a dark pair; NaN otherwise
    double DynamicRangeEv = 0;     ///< log2(headroom / read noise) of a dark pair; NaN otherwise
};

/// The noise of both frames per channel in one pass, the sites clipped in either left out.
std::vector<PairNoise> MeasureNoise(const AnalysisState& a, const MeasurementLayout& la,
                                    const AnalysisState& b, const MeasurementLayout& lb,
                                    unsigned workers);

/// Photon transfer figures of a series of pairs at rising exposure.
struct PhotonTransfer {
    double Gain = 0;                ///< e-/DN: 1 / slope of temporal noise^2 over the mean
    double ReadNoiseElectrons = 0;  ///< NaN when neither a dark pair nor the fit gives it
    double FullWellElectrons = 0;   ///< gain * the lowest headroom of the channels
    int Points = 0;                 ///< (pair, channel) points fitted
};

/// Least squares line of temporal noise^2 against the mean over every channel of every pair whose
/// mean lies below 90 % of its headroom; read noise from the dark pairs' read noise when there are
/// any, else from the intercept. Empty when fewer than two points with different means remain or
/// the slope is not positive.
std::optional<PhotonTransfer> FitPhotonTransfer(const std::vector<std::vector<PairNoise>>& pairs);

/// Nominal exposure difference of B over A in EV from exposure time, f-number and ISO; a field
/// missing in either file counts as equal. Empty without both exposure times.
std::optional<double> NominalDifferenceEv(std::optional<double> timeA, std::optional<double> fA,
                                          std::optional<std::int32_t> isoA,
                                          std::optional<double> timeB, std::optional<double> fB,
                                          std::optional<std::int32_t> isoB);

}  // namespace levrano::analysis
