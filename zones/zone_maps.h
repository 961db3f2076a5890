#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/analysis_state.h"
#include "analysis/host.h"
#include "analysis/outcome.h"
#include "imaging/pixel_stream.h"
#include "zones/zone_shares.h"

namespace levrano::zones {

/// File format of the saved maps.
enum class ZoneMapFormat : std::uint8_t { Gif, Png };

/// ".gif" or ".png".
std::string_view ZoneMapExtension(ZoneMapFormat format);

/// Zone index 1..18 of a level (double, 0..65535) under the state's thresholds and gamma.
std::int16_t ZoneOfLevel(const analysis::AnalysisState& state, double level);

/// Procedure name under which CalculateEVZones reports its failures.
inline constexpr std::string_view kZoneMapsContext = "CalculateEVZones";

/// Makes the four zone maps (R, G, B, luminance) of the held bitmap and saves them as
/// `<stem>_ZON_R/G/B/L.gif` (or .png) beside `path` (in `outputFolder` when not empty). Failed
/// after a failure reported under kZoneMapsContext. The status texts come through
/// host.SetAction on the calling thread (the progress texts after each block of columns). Maps
/// the GIF format cannot hold are refused before any canvas is made. The four files are written
/// all or none (imaging::WriteAllOrNothing): a failure leaves every earlier map as it was and
/// shows no closing message; a cut name is announced in its file's turn; a name without "."
/// fails before any file is written.
///
/// With a region set in the state the maps cover the region alone (the key bar follows its
/// height). When `shares` is given the same run counts the pixels and distinct levels of every
/// zone of each map (no second pass, but slower painting) and stores them there on success.
analysis::Outcome CalculateEVZones(const analysis::AnalysisState& state, analysis::Host& host,
                                   const std::string& path, bool anselAdams, bool keyBar,
                                   const std::string& outputFolder = {},
                                   ZoneMapFormat format = ZoneMapFormat::Gif,
                                   ZoneShares* shares = nullptr);

/// The maps CalculateEVZones would make right after the analysis of a streamed picture, made
/// instead from the analysis's own pass over the file: a zone depends only on the thresholds,
/// gamma and depth, which are known before the analysis unless the analysis changes them. Made
/// with the state as the analysis will be given it; its Sink() goes to
/// analysis::ProcessLoadedImage, which feeds the maps' painting as it reads. The files are put in
/// place, and the host told what CalculateEVZones tells it, only by Finish, and only when the
/// analysis ended as assumed. Destroyed unfinished, it writes nothing.
class ZoneMapsInPass {
  public:
    ZoneMapsInPass(const analysis::AnalysisState& state, const analysis::Host& host,
                   const std::string& path, bool anselAdams, bool keyBar,
                   const std::string& outputFolder, ZoneMapFormat format, bool shares);
    ZoneMapsInPass(const ZoneMapsInPass&) = delete;
    ZoneMapsInPass& operator=(const ZoneMapsInPass&) = delete;
    ~ZoneMapsInPass();

    /// The rows' sink for the analysis; null when the maps cannot be made in its pass (a held
    /// picture, a state the analysis is sure to change or refuse).
    [[nodiscard]] imaging::RowSink* Sink();

    /// After the analysis (`analysed`: it succeeded) of `state`: when it ended with the state
    /// assumed and its pass fed the maps whole, the outcome of CalculateEVZones, whose host calls
    /// are made now, in its order, and whose shares go to `shares` (when not null). None, with
    /// nothing written and the host untold, otherwise: the caller then calls CalculateEVZones.
    std::optional<analysis::Outcome> Finish(const analysis::AnalysisState& state,
                                            analysis::Host& host, bool analysed,
                                            ZoneShares* shares);

  private:
    struct Work;
    std::unique_ptr<Work> work_;
};

}  // namespace levrano::zones
