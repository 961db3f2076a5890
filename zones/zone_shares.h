#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "zones/zone_palette.h"

namespace levrano::zones {

/// The four maps in their fixed order: red, green, blue, luminance.
inline constexpr int kMapCount = 4;

/// What the painting of one zone-map run has seen, gathered per worker and merged at the end:
/// for each map the pixels of every zone and which levels occur (for the luminance, whole levels:
/// the luminance rounded down on the 0..65535 scale). Every table is a few kilobytes, so that
/// counting stays in the workers' caches: a level whose unit interval lies in one zone (see
/// LuminanceClassifier) is known by its level alone; only the few others keep their zone.
class ZoneCounter {
  public:
    struct Tally {
        std::array<std::array<std::uint64_t, kZoneCount + 1>, kMapCount> Pixels{};  ///< [map][zone]
        std::array<std::vector<std::uint64_t>, 3> ComponentValues;  ///< bit per component value
        std::vector<std::uint64_t> LuminanceLevels;       ///< bit per whole level of one zone
        std::vector<std::uint64_t> MixedLuminanceLevels;  ///< bit zone * 65536 + whole level
    };

    /// Room for `workers` tallies over component values 0..values-1.
    ZoneCounter(std::size_t values, unsigned workers);

    /// The tally of worker `index` (< workers); each worker writes only its own.
    [[nodiscard]] Tally& Worker(unsigned index) { return tallies_.at(index); }
    /// A tally for one more worker: the others stay where they are. Not while Merged runs.
    Tally& AddWorker();
    /// The workers' tallies added up.
    [[nodiscard]] Tally Merged() const;
    [[nodiscard]] std::size_t Values() const { return values_; }

    static void Mark(std::vector<std::uint64_t>& bits, std::size_t bit) {
        bits[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }

  private:
    std::size_t values_;
    std::deque<Tally> tallies_;  ///< a deque: a tally added leaves the others in place
};

/// One line of the table: a zone of the chosen system (or the digital system's black or burnt
/// class) with its pixels and distinct levels in each map.
struct ZoneShareRow {
    std::string Label;
    std::array<std::int64_t, kMapCount> Pixels{};
    std::array<std::int32_t, kMapCount> Levels{};
};

/// The zones of one run, brightest first: Ansel Adams X .. 0, or digital burnt, 16 .. 1, black.
struct ZoneShares {
    bool AnselAdams = true;
    std::int64_t PixelsPerMap = 0;  ///< pixels of the mapped area; each map's rows add up to it
    std::vector<ZoneShareRow> Rows;
};

/// The table of a run from its counts; `componentZones` gives the zone (1..18) of each component
/// value, as the channel maps were painted, and `levelZones` the zone of each whole luminance
/// level whose unit interval lies in one zone (0 for the others).
ZoneShares SummariseZones(const ZoneCounter::Tally& tally,
                          const std::vector<std::uint8_t>& componentZones,
                          const std::vector<std::uint8_t>& levelZones, bool anselAdams,
                          std::int64_t pixelsPerMap);

/// The table as text (CR LF between lines): a heading, a column line and one line per zone,
/// each map's share as a one-decimal percentage of its pixels, then its distinct levels. Columns
/// are padded with spaces for a fixed-pitch terminal, or with `tabbed` separated by one tab for
/// a text box that sets its own tab stops.
std::string ZoneSharesText(const ZoneShares& shares, const std::string& decimalMark,
                           bool tabbed = false);

}  // namespace levrano::zones
