#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/analysis_state.h"
#include "analysis/bayer.h"
#include "analysis/host.h"
#include "analysis/outcome.h"
#include "imaging/pixel_stream.h"

namespace levrano::analysis {

/// The lowest burnt threshold a user sets for any image; camera raws in RAW mode go down to
/// their lowest saturation level.
inline constexpr std::int32_t kLowestBurntThreshold = 65024;

/// Images of fewer bits per component are not analysed.
inline constexpr std::int16_t kMinAnalysedBits = 8;

/// The message shown when an image of `bits` bits per component is refused.
std::string RefusedDepthMessage(std::int16_t bits);

/// Procedure name under which ProcessLoadedImage reports its failures.
inline constexpr std::string_view kProcessLoadedImageContext = "ProcessLoadedImage";

/// Builds Histo, BlackCount, BurntCount and LogHisto from the held bitmap in the current mode
/// (RGB, or RAW with the host's Bayer pattern, read once), fixes LevelScale and MaxLevel, resets
/// the burnt threshold when the top level changed, writes the image caption (with a region set:
/// RegionDescription, and the tables cover the region alone), then runs
/// CalculateStats and both plot binnings. Done on success; Failed after a refused depth (< 8 bits:
/// the message box, then an empty status line) or a failure reported under
/// kProcessLoadedImageContext (a pixel count above 2147483647, a component above 2^BitDepth - 1, no
/// pixels, a depth above 16). The panel is emptied first in every case.
///
/// The new tables, scale and threshold are built apart and committed together once complete:
/// a failed run leaves the previous analysis whole, and nothing ever sees half-built tables.
/// The caller keeps analyses from nesting (the window defers analysis commands while a report
/// write yields); the report itself is computed before its first write.
Outcome ProcessLoadedImage(AnalysisState& state, Host& host);
/// The same, with a streamed picture's rows also handed to `also` (when not null) in the
/// analysis's own pass; the analysis of a held picture never calls it.
Outcome ProcessLoadedImage(AnalysisState& state, Host& host, imaging::RowSink* also);
/// The same, leaving out the sets of clipped channels of a streamed picture when
/// `clippingSets` is false (state.Clipping then stays empty), for a caller that never uses them.
Outcome ProcessLoadedImage(AnalysisState& state, Host& host, imaging::RowSink* also,
                           bool clippingSets);

/// 2^(16 - bitDepth) rounded: the factor that brings a component to the 16-bit scale.
std::int16_t LevelScaleOf(std::int16_t bitDepth);
/// (2^bitDepth - 1) * LevelScaleOf(bitDepth): the top level of that depth (65535, 65280 ...).
std::int32_t MaxLevelOf(std::int16_t bitDepth);

/// The channel of the Bayer site (x, y) for `pattern`; none for a value that names no pattern.
std::optional<Channel> BayerChannel(std::int32_t x, std::int32_t y, Bayer pattern);

/// Log bin of a level 1..65534 under `gamma` (floor(ln((l/65535)^gamma) * 256/ln 2) + 4096);
/// negative when the level lies more than 16 EV below the top.
std::int32_t LogBinOfLevel(std::int32_t level, float gamma);

/// The megapixels of the image caption: width * height / 10^6 rounded to two decimals.
double CaptionMegapixels(std::int32_t width, std::int32_t height);

/// "WxH (M Mpx) B-bit image" with the given decimal mark.
std::string ImageCaption(std::int32_t width, std::int32_t height, std::int16_t bitDepth,
                         const std::string& decimalMark);

}  // namespace levrano::analysis
