#include "zones/zone_classifier.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "util/error.h"
#include "util/parallel.h"
#include "zones/zone_maps.h"
#include "zones/zone_palette.h"

namespace levrano::zones {
namespace {

// Slightly below ln 2, so that an exact power of two falls into the zone below it.
constexpr double kStopDivisor = 0.693147180559945;

// Far above the error of pow and log (a few units in the last place of q) once turned into a
// distance in q, yet well under one level, so only intervals next to a boundary are mixed.
constexpr double kIntervalMargin = 1.0 / (1 << 20);

constexpr std::size_t kTableChunk = 4096;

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
    util::ParallelChunks(
        count, kTableChunk, util::WorkerCount(), [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t v = begin; v < end; ++v) {
                table[v] =
                    static_cast<std::uint8_t>(ZoneOfLevel(state, static_cast<double>(v) * scale));
            }
        });
    return table;
}

LuminanceClassifier::LuminanceClassifier(const analysis::AnalysisState& state)
    : state_(state), interval_(analysis::kLevels) {
    util::ParallelChunks(interval_.size(), kTableChunk, util::WorkerCount(),
                         [&](std::size_t begin, std::size_t end, unsigned) {
                             for (std::size_t i = begin; i < end; ++i) {
                                 const double low = static_cast<double>(i) - kIntervalMargin;
                                 const double high = static_cast<double>(i + 1) + kIntervalMargin;
                                 const std::int16_t a = ZoneOfLevel(state_, low);
                                 const std::int16_t b = ZoneOfLevel(state_, high);
                                 interval_[i] = a == b ? static_cast<std::uint8_t>(a) : 0;
                             }
                         });
}

std::int16_t LuminanceClassifier::Exact(double level) const {
    return ZoneOfLevel(state_, level);
}

std::size_t LuminanceClassifier::MixedIntervals() const {
    return static_cast<std::size_t>(std::count(interval_.begin(), interval_.end(), 0));
}

}  // namespace levrano::zones
