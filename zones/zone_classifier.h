#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "analysis/analysis_state.h"

namespace levrano::zones {

/// Luminance of a pixel in thousandths of a level, from its channel levels (integers on the
/// 0..65535 scale): 587 G + 299 R + 114 B, exact.
inline std::int64_t LuminanceThousandths(std::int64_t red, std::int64_t green, std::int64_t blue) {
    return 587 * green + 299 * red + 114 * blue;
}

/// Luminance level of a pixel: 0.587 G + 0.299 R + 0.114 B summed exactly in integers and
/// divided once, so that equal levels give exactly that level (65535 white is 65535, not a hair
/// below) and any other pixel lands within one rounding of the true value.
inline double LuminanceLevel(std::int64_t red, std::int64_t green, std::int64_t blue) {
    return static_cast<double>(LuminanceThousandths(red, green, blue)) / 1000.0;
}

/// Zone of every component value 0..count-1, that is of the level value * LevelScale, under the
/// state's thresholds and gamma. Built once per run: a channel's zone depends on nothing else.
/// Throws LevranoError when the state's gamma or thresholds give no zone.
std::vector<std::uint8_t> ComponentZoneTable(const analysis::AnalysisState& state,
                                             std::size_t count);

/// Classifies fractional levels (luminance) exactly as ZoneOfLevel does, without evaluating a
/// power and a logarithm per pixel. Each unit interval [i, i + 1) of the level scale whose zone
/// cannot change inside it (checked at both ends, widened by a small margin that dwarfs the
/// rounding error of the power and the logarithm) keeps that zone; the few intervals holding a
/// zone boundary or a threshold, and levels beyond the scale, go to ZoneOfLevel itself.
class LuminanceClassifier {
  public:
    explicit LuminanceClassifier(const analysis::AnalysisState& state);

    [[nodiscard]] std::int16_t Zone(double level) const {
        if (level >= 0.0 && level < static_cast<double>(analysis::kLevels)) {
            const std::uint8_t zone = interval_[static_cast<std::size_t>(level)];
            if (zone != 0) {
                return zone;
            }
        }
        return Exact(level);
    }

    /// Zone(level) for the level thousandths / 1000 (as LuminanceLevel gives it), dividing only
    /// where the interval's zone is mixed.
    [[nodiscard]] std::int16_t ZoneOfThousandths(std::int64_t thousandths) const {
        if (thousandths >= 0) {
            const std::int64_t whole = thousandths / 1000;
            if (whole < analysis::kLevels) {
                const std::uint8_t zone = interval_[static_cast<std::size_t>(whole)];
                if (zone != 0) {
                    return zone;
                }
            }
        }
        return Exact(static_cast<double>(thousandths) / 1000.0);
    }

    /// Unit intervals that fall back to ZoneOfLevel (for tests and benchmarks).
    [[nodiscard]] std::size_t MixedIntervals() const;

  private:
    [[nodiscard]] std::int16_t Exact(double level) const;

    const analysis::AnalysisState& state_;
    std::vector<std::uint8_t> interval_;  ///< zone of [i, i + 1), 0 when mixed
};

}  // namespace levrano::zones
