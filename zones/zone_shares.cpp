/*
 * Turns what the painting workers counted into a table of zone shares and then into text. Each
 * worker fills its own tally; Merged folds them into one, SummariseZones groups the zones of that
 * tally into lines, and ZoneSharesText prints those lines. Merged reads the tallies without a
 * lock, so it has to run after the workers have finished. Pixel counts add up, while levels are
 * held as bits so that one seen many times counts once.
 */
#include "zones/zone_shares.h"

#include <bit>
#include <string_view>
#include <utility>

#include "util/format.h"

namespace levrano::zones {
namespace {

// 65536 levels at 64 bits a word make 1024 words, the length of the level table and of each zone's
// stretch in the mixed one.
constexpr std::size_t kLevelWords = 65536 / 64;

/// Zone indices that make up one line of the table.
struct RowZones {
    std::string Label;
    std::int16_t First = 0;
    std::int16_t Last = 0;
};

// The lines together take in zones 1..18 once each, so a map's pixels are split among them with
// none counted twice.
std::vector<RowZones> RowsOf(bool anselAdams) {
    std::vector<RowZones> rows;
    if (anselAdams) {
        // Indices 9..18 are zones I..X; everything darker, black included, is zone 0.
        for (std::int16_t zone = kBurntZone; zone >= 9; --zone) {
            rows.push_back(
                {std::string(kAnselAdamsLabels[static_cast<std::size_t>(kBurntZone - zone)]), zone,
                 zone});
        }
        rows.push_back({"0", kBlackZone, 8});
    } else {
        rows.push_back({"burnt", kBurntZone, kBurntZone});
        for (std::int16_t zone = kBurntZone - 1; zone > kBlackZone; --zone) {
            rows.push_back({std::to_string(zone - 1), zone, zone});
        }
        rows.push_back({"black", kBlackZone, kBlackZone});
    }
    return rows;
}

// Text already at or over the width comes back unchanged, never cut.
std::string Padded(std::string text, std::size_t width) {
    // Widths count characters; every text here is ASCII but for the decimal mark.
    while (text.size() < width) {
        text += ' ';
    }
    return text;
}

}  // namespace

ZoneCounter::ZoneCounter(std::size_t values, unsigned workers) : values_(values) {
    // At least one tally exists even for zero workers, because Merged starts from the front one.
    for (unsigned w = 0; w < std::max(1u, workers); ++w) {
        AddWorker();
    }
}

ZoneCounter::Tally& ZoneCounter::AddWorker() {
    Tally& tally = tallies_.emplace_back();
    for (auto& bits : tally.ComponentValues) {
        // Rounds up to whole words: 256 values need 4, 65536 need 1024.
        bits.assign((values_ + 63) / 64, 0);
    }
    tally.LuminanceLevels.assign(kLevelWords, 0);
    tally.MixedLuminanceLevels.assign((kZoneCount + 1) * kLevelWords, 0);
    return tally;
}

ZoneCounter::Tally ZoneCounter::Merged() const {
    // Copies the first tally, so the loop over the others starts at 1 lest its pixels be added
    // twice.
    Tally total = tallies_.front();
    auto merge = [](std::vector<std::uint64_t>& into, const std::vector<std::uint64_t>& from) {
        // Both tables have the same length, since AddWorker sizes every tally alike.
        for (std::size_t i = 0; i < into.size(); ++i) {
            into[i] |= from[i];
        }
    };
    for (std::size_t w = 1; w < tallies_.size(); ++w) {
        const Tally& tally = tallies_[w];
        for (std::size_t m = 0; m < kMapCount; ++m) {
            for (std::size_t z = 0; z <= kZoneCount; ++z) {
                total.Pixels[m][z] += tally.Pixels[m][z];
            }
        }
        for (std::size_t c = 0; c < 3; ++c) {
            merge(total.ComponentValues[c], tally.ComponentValues[c]);
        }
        merge(total.LuminanceLevels, tally.LuminanceLevels);
        merge(total.MixedLuminanceLevels, tally.MixedLuminanceLevels);
    }
    return total;
}

namespace {

bool Has(const std::vector<std::uint64_t>& bits, std::size_t bit) {
    return (bits[bit >> 6] >> (bit & 63) & 1U) != 0;
}

}  // namespace

ZoneShares SummariseZones(const ZoneCounter::Tally& tally,
                          const std::vector<std::uint8_t>& componentZones,
                          const std::vector<std::uint8_t>& levelZones, bool anselAdams,
                          std::int64_t pixelsPerMap) {
    ZoneShares shares;
    shares.AnselAdams = anselAdams;
    shares.PixelsPerMap = pixelsPerMap;
    for (const RowZones& zones : RowsOf(anselAdams)) {
        ZoneShareRow row;
        row.Label = zones.Label;
        auto inRow = [&](std::uint8_t zone) { return zone >= zones.First && zone <= zones.Last; };
        for (std::size_t m = 0; m < kMapCount; ++m) {
            for (std::int16_t zone = zones.First; zone <= zones.Last; ++zone) {
                row.Pixels[m] +=
                    static_cast<std::int64_t>(tally.Pixels[m][static_cast<std::size_t>(zone)]);
            }
        }
        for (std::size_t c = 0; c < 3; ++c) {
            const auto& present = tally.ComponentValues[c];
            for (std::size_t v = 0; v < componentZones.size() && v < present.size() * 64; ++v) {
                if (Has(present, v) && inRow(componentZones[v])) {
                    ++row.Levels[c];
                }
            }
        }
        for (std::size_t level = 0; level < levelZones.size() && level < 65536; ++level) {
            // Zone 0 marks a mixed level, which is counted from the per-zone bits further down.
            if (levelZones[level] != 0 && inRow(levelZones[level]) &&
                Has(tally.LuminanceLevels, level)) {
                ++row.Levels[3];
            }
        }
        // A mixed level can hold luminances of two zones: a line counts it once if any of its
        // zones holds it.
        for (std::size_t word = 0; word < kLevelWords; ++word) {
            std::uint64_t present = 0;
            for (std::int16_t zone = zones.First; zone <= zones.Last; ++zone) {
                // Level 130 of zone 9 sits in word 9 * 1024 + 2, at bit 2. For a line of zones
                // 1..8 the OR counts a level held by zones 7 and 8 once, but a level held by 8 and
                // 9 counts in both their lines.
                present |=
                    tally.MixedLuminanceLevels[static_cast<std::size_t>(zone) * kLevelWords + word];
            }
            row.Levels[3] += std::popcount(present);
        }
        shares.Rows.push_back(row);
    }
    return shares;
}

std::string ZoneSharesText(const ZoneShares& shares, const std::string& decimalMark, bool tabbed) {
    constexpr std::size_t kLabelWidth = 7;
    constexpr std::size_t kCellWidth = 12;
    static constexpr std::array<std::string_view, kMapCount> kMaps{"R", "G", "B", "L"};
    // Cells after the last are not padded, so no line ends in blanks.
    auto cell = [&](std::string text, std::size_t width, bool last) {
        if (last) {
            return text;
        }
        return tabbed ? text + '\t' : Padded(std::move(text), width);
    };
    std::string text = shares.AnselAdams ? "Zone shares (Ansel Adams): % of pixels, levels"
                                         : "Zone shares (digital 16-bit): % of pixels, levels";
    text += "\r\n  " + cell("Zone", kLabelWidth, false);
    for (std::size_t m = 0; m < kMaps.size(); ++m) {
        text += cell(std::string(kMaps[m]), kCellWidth, m + 1 == kMaps.size());
    }
    for (const ZoneShareRow& row : shares.Rows) {
        text += "\r\n  " + cell(row.Label, kLabelWidth, false);
        for (std::size_t m = 0; m < kMaps.size(); ++m) {
            // The share is rounded to tenths of a percent: 1 pixel of 3 gives 333.3, then 333,
            // then 33.3. Lines are rounded one by one, so a column may not add up to exactly 100.
            // A pixel total of zero prints zero shares instead of dividing by it.
            const double ratio =
                shares.PixelsPerMap > 0
                    ? static_cast<double>(row.Pixels[m]) / static_cast<double>(shares.PixelsPerMap)
                    : 0.0;
            text +=
                cell(util::FormatShortest(util::RoundHalfEven(ratio * 1000.0) / 10.0, decimalMark) +
                         "% " + std::to_string(row.Levels[m]),
                     kCellWidth, m + 1 == kMaps.size());
        }
    }
    return text;
}

}  // namespace levrano::zones
