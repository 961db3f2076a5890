#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis_state.h"
#include "analysis/bayer.h"
#include "imaging/decoded_image.h"
#include "imaging/pixel_stream.h"

namespace levrano::analysis::internal {

/// What one accumulation needs besides the pixels.
struct AccumulationSettings {
    std::int16_t BitDepth = 16;   ///< 8..16; components above 2^BitDepth - 1 are refused
    std::int16_t LevelScale = 1;  ///< 2^(16 - BitDepth)
    bool Raw = false;             ///< one value per pixel (the first component) to its Bayer site
    Bayer BayerPattern = Bayer::Rggb;  ///< RAW only
    unsigned Workers = 1;              ///< threads for large images
    /// Pixels counted: the whole image when unset. Bayer sites keep the full image's phase.
    std::optional<ImageRegion> Region;
};

/// The per-level tables of one analysis, built apart from the state so that a failing run
/// never leaves half-built tables behind.
struct HistogramTables {
    ChannelTable Histo;
    std::array<std::int32_t, kChannels> BlackCount{};
    std::array<std::int32_t, kChannels> BurntCount{};
    ChannelTable LogHisto;
};

/// Histo of `bitmap` (levels 0..65535 per channel) read row by row. Throws LevranoError
/// (OutOfRange) when a component lies above 2^BitDepth - 1, since its level would fall outside
/// the table, or (InvalidArgument) when the region does not lie inside the image. The image must
/// hold at most 2147483647 pixels.
ChannelTable AccumulateLevels(const imaging::DecodedImage& bitmap,
                              const AccumulationSettings& settings);

/// A streamed file that could not be read to its end: Message is the text LoadBitmap would
/// give for it. Not a std::exception, so that it passes the analysis's own failure handling
/// and is reported as a failed load.
struct StreamReadFailure {
    std::string Message;
};

/// AccumulateLevels of a picture read from `stream` instead of a held bitmap: the same table,
/// the same refusals; throws StreamReadFailure when the file cannot be decoded. `also`, when
/// given, takes the same rows in the same pass.
ChannelTable AccumulateStreamLevels(const imaging::PixelStream& stream,
                                    const AccumulationSettings& settings,
                                    imaging::RowSink* also = nullptr);

/// Values at or below `blackThreshold`, and the others at or above `burntThreshold`, per
/// channel, read from the histogram (the same counts as classifying every value).
void CountBlackBurnt(const ChannelTable& histo, std::int32_t blackThreshold,
                     std::int32_t burntThreshold, std::array<std::int32_t, kChannels>& black,
                     std::array<std::int32_t, kChannels>& burnt);

/// LogBinOfLevel of every level in [first, last], in order (first at least 0).
std::vector<std::int32_t> LogBinsOfLevels(std::int32_t first, std::int32_t last, float gamma);

/// LogHisto from Histo: every level strictly between the thresholds goes to LogBinOfLevel's bin,
/// negative bins dropped. Each bin is computed once per level for all three channels.
ChannelTable BuildLogHistogram(const ChannelTable& histo, std::int32_t blackThreshold,
                               std::int32_t burntThreshold, float gamma);

/// All of the above for one analysis.
HistogramTables BuildTables(const imaging::DecodedImage& bitmap,
                            const AccumulationSettings& settings, std::int32_t blackThreshold,
                            std::int32_t burntThreshold, float gamma);

/// The black and burnt counts and LogHisto of an already accumulated Histo.
HistogramTables TablesFromLevels(ChannelTable histo, std::int32_t blackThreshold,
                                 std::int32_t burntThreshold, float gamma);

/// The same with every channel's burnt sites given by `clipped` (a part of `histo`, level by
/// level) instead of a threshold: they count as burnt above the black threshold and stay out
/// of LogHisto.
HistogramTables TablesFromClipped(ChannelTable histo, const ChannelTable& clipped,
                                  std::int32_t blackThreshold, float gamma);

}  // namespace levrano::analysis::internal
