#include "zones/zone_classifier.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "util/error.h"
#include "zones/zone_maps.h"
#include "zones/zone_palette.h"

namespace levrano::zones {
namespace {

// Slightly below ln 2, so that an exact power of two falls into the zone below it.
constexpr double kStopDivisor = 0.693147180559945;

// Far above the error of pow and log (a few units in the last place of q) once turned into a
// distance in q, yet well under one level, so only intervals next to a boundary are mixed.
constexpr double kIntervalMargin = 1.0 / (1 << 20);

// Fills out[lo, hi] with zone(i), which never falls as i grows and is known at both ends. Where
// both ends share a zone, so does everything between: the rounding of pow and log can only
// matter within a few units in the last place of a zone boundary, that is on a boundary level,
// and a stretch between two levels of one zone holds none. So the zones take a few hundred
// evaluations instead of one for every value (tens of thousands of pow and log).
template <class Zone>
void FillRising(std::uint8_t* out, std::size_t lo, std::size_t hi, std::uint8_t zoneLo,
                std::uint8_t zoneHi, const Zone& zone) {
    if (zoneLo == zoneHi) {
        std::fill(out + lo, out + hi + 1, zoneLo);
        return;
    }
    if (hi - lo <= 1) {
        out[lo] = zoneLo;
        out[hi] = zoneHi;
        return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto zoneMid = static_cast<std::uint8_t>(zone(mid));
    FillRising(out, lo, mid, zoneLo, zoneMid, zone);
    FillRising(out, mid, hi, zoneMid, zoneHi, zone);
}

// zone(i) for every i of `out`.
template <class Zone>
void FillRising(std::vector<std::uint8_t>& out, const Zone& zone) {
    if (out.empty()) {
        return;
    }
    const std::size_t last = out.size() - 1;
    FillRising(out.data(), 0, last, static_cast<std::uint8_t>(zone(0)),
               static_cast<std::uint8_t>(zone(last)), zone);
}

}  // namespace

std::int16_t ZoneOfLevel(const analysis::AnalysisState& state, double level) {
    if (level <= static_cast<double>(state.BlackThreshold)) {
        return kBlackZone;
    }
    if (level >= static_cast<double>(state.BurntThreshold)) {
        return kBurntZone;
    }
    const double u = std::pow(level / 65535.0, static_cast<double>(state.Gamma));
    const double q = std::log(u) / kStopDivisor;
    if (std::isnan(q)) {
        throw LevranoError(ErrorNumber::InvalidArgument, "Level " + std::to_string(level) +
                                                             " has no zone under gamma " +
                                                             std::to_string(state.Gamma));
    }
    // Above the top of the scale (only with a burnt threshold beyond it) counts as burnt.
    const double zone = std::clamp(std::floor(q) + 18.0, 2.0, 18.0);
    return static_cast<std::int16_t>(zone);
}

std::vector<std::uint8_t> ComponentZoneTable(const analysis::AnalysisState& state,
                                             std::size_t count) {
    std::vector<std::uint8_t> table(count);
    const double scale = state.LevelScale;
    FillRising(table,
               [&](std::size_t v) { return ZoneOfLevel(state, static_cast<double>(v) * scale); });
    return table;
}

LuminanceClassifier::LuminanceClassifier(const analysis::AnalysisState& state)
    : state_(state), interval_(analysis::kLevels) {
    // The zones of each interval's two ends, each rising with the interval.
    std::vector<std::uint8_t> low(interval_.size());
    std::vector<std::uint8_t> high(interval_.size());
    FillRising(low, [&](std::size_t i) {
        return ZoneOfLevel(state_, static_cast<double>(i) - kIntervalMargin);
    });
    FillRising(high, [&](std::size_t i) {
        return ZoneOfLevel(state_, static_cast<double>(i + 1) + kIntervalMargin);
    });
    for (std::size_t i = 0; i < interval_.size(); ++i) {
        interval_[i] = low[i] == high[i] ? low[i] : 0;
    }
}

std::int16_t LuminanceClassifier::Exact(double level) const {
    return ZoneOfLevel(state_, level);
}

std::size_t LuminanceClassifier::MixedIntervals() const {
    return static_cast<std::size_t>(std::count(interval_.begin(), interval_.end(), 0));
}

}  // namespace levrano::zones
