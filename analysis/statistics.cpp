#include "analysis/statistics.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "util/error.h"
#include "util/format.h"

namespace levrano::analysis {
namespace {

/// What the scan of one channel finds.
struct ChannelFigures {
    std::int32_t Filled = 0;
    std::int32_t First = -1;
    std::int32_t Last = 0;
    float Levels = 0;
    float GapDev = 0;
    float AmplDev = -1;
};

const char* kCrLf = "\r\n";

/// One-decimal percentage of a ratio, formed and rounded in double precision.
std::string Percent1(double ratio, const std::string& mark) {
    return util::FormatShortest(util::RoundHalfEven(ratio * 1000.0) / 10.0, mark);
}

/// One-decimal percentage of a single-precision ratio: x * 1000 formed and rounded as a float.
std::string Percent1Single(float ratio, const std::string& mark) {
    const float thousandths = util::RoundHalfEvenF(ratio * 1000.0F);
    return util::FormatShortest(static_cast<double>(thousandths) / 10.0, mark);
}

/// Whole percentage of a ratio (double precision).
std::string Percent0(double ratio) {
    return util::FormatInteger(static_cast<std::int64_t>(util::RoundHalfEven(ratio * 100.0)));
}

char ChannelLetter(std::int16_t channel) {
    return channel == 1 ? 'R' : channel == 2 ? 'G' : 'B';
}

/// Population standard deviation of the gaps between filled levels over their mean.
float GapDeviation(const std::vector<std::int32_t>& counts) {
    std::int32_t n = 0;
    std::int32_t sum = 0;
    std::int32_t previous = -1;
    for (std::int32_t level = 0; level < kLevels; ++level) {
        if (counts[static_cast<std::size_t>(level)] > 0) {
            if (previous >= 0) {
                ++n;
                sum += level - previous;
            }
            previous = level;
        }
    }
    if (n == 0) {
        return 0;
    }
    const double mean = static_cast<double>(sum) / n;
    double variance = 0;
    previous = -1;
    for (std::int32_t level = 0; level < kLevels; ++level) {
        if (counts[static_cast<std::size_t>(level)] > 0) {
            if (previous >= 0) {
                const double d = (level - previous) - mean;
                variance += d * d;
            }
            previous = level;
        }
    }
    return static_cast<float>(std::sqrt(variance / n) / mean);
}

/// Spread of the counts of the filled levels against total / filled.
float AmplitudeDeviation(const std::vector<std::int32_t>& counts, std::int32_t filled,
                         std::int32_t total) {
    if (filled == 0) {
        return -1;
    }
    const double mean = static_cast<double>(total) / filled;
    double variance = 0;
    for (const std::int32_t count : counts) {
        if (count > 0) {
            const double d = count - mean;
            variance += d * d;
        }
    }
    return static_cast<float>(std::sqrt(variance / filled) / mean);
}

/// "span (p% of available), range [first..last]" on the image's own scale.
std::string DynamicRange(std::int32_t first, std::int32_t last, std::int16_t levelScale,
                         double available, const std::string& mark) {
    const double low = static_cast<double>(first) / levelScale;
    const double high = static_cast<double>(last) / levelScale;
    const double span = high - low + 1;
    return util::FormatSignificant15(span, mark) + " (" + Percent0(span / available) +
           "% of available), range [" + util::FormatSignificant15(low, mark) + ".." +
           util::FormatSignificant15(high, mark) + "]";
}

}  // namespace

void CalculateStats(AnalysisState& state, Host& host) {
    const std::string mark = host.DecimalMark();
    const std::int64_t wide = static_cast<std::int64_t>(state.ImageWidth) * state.ImageHeight;
    if (wide > std::numeric_limits<std::int32_t>::max() ||
        wide < std::numeric_limits<std::int32_t>::min()) {
        throw LevranoError(ErrorNumber::Overflow, "Overflow: " + std::to_string(state.ImageWidth) +
                                                      "x" + std::to_string(state.ImageHeight) +
                                                      " is more than 2147483647 pixels");
    }
    const auto total = static_cast<std::int32_t>(wide);
    for (const auto& channel : state.Histo) {
        if (channel.size() != static_cast<std::size_t>(kLevels)) {
            throw LevranoError(ErrorNumber::OutOfRange, "No histogram has been computed");
        }
    }
    if (state.LevelScale <= 0) {
        throw LevranoError(ErrorNumber::DivisionByZero, "Division by zero: no level scale");
    }

    // Everything is computed before the first write: the panel writes let the window run
    // events, and the report must describe the tables as they were when it started.
    std::array<ChannelFigures, kChannels> figures{};
    std::int32_t firstAny = -1;
    std::int32_t lastAny = 0;
    std::int32_t histoMax = 0;
    std::int32_t histoMaxLevel = 0;
    std::int16_t histoMaxChannel = -1;
    for (std::int32_t level = 0; level < kLevels; ++level) {
        for (std::size_t k = 0; k < kChannels; ++k) {
            const std::int32_t count = state.Histo[k][static_cast<std::size_t>(level)];
            if (count <= 0) {
                continue;
            }
            ChannelFigures& f = figures[k];
            ++f.Filled;
            if (f.First == -1) {
                f.First = level;
            }
            if (firstAny == -1) {
                firstAny = level;
            }
            f.Last = level;
            lastAny = level;
            if (count > histoMax) {  // strict: the first maximum in scan order wins a tie
                histoMax = count;
                histoMaxLevel = level;
                histoMaxChannel = static_cast<std::int16_t>(k + 1);
            }
        }
    }
    const double available = std::pow(2.0, state.BitDepth);
    for (std::size_t k = 0; k < kChannels; ++k) {
        ChannelFigures& f = figures[k];
        f.Levels = static_cast<float>((f.Filled - 1) / (available - 1));
        f.GapDev = GapDeviation(state.Histo[k]);
        if (total != 0) {
            f.AmplDev = AmplitudeDeviation(state.Histo[k], f.Filled, total);
        }
    }
    state.HistoMax = histoMax;
    state.HistoMaxLevel = histoMaxLevel;
    state.HistoMaxChannel = histoMaxChannel;

    const std::string cameraRawSection =
        state.CameraRaw ? CameraRawSection(*state.CameraRaw, mark) : std::string();
    const std::string suffix =
        state.BitDepth == 16 ? std::string()
                             : " (" + std::to_string(state.BitDepth) + "-bit range reference)";

    host.ShowStats("Total pixels: " + std::to_string(total) + " (" +
                       std::to_string(state.ImageWidth) + "x" + std::to_string(state.ImageHeight) +
                       " image)",
                   false);
    if (total == 0) {
        throw LevranoError(ErrorNumber::DivisionByZero,
                           "Division by zero: the image has no pixels");
    }

    auto counts = [&](const char* title, const std::array<std::int32_t, kChannels>& c) {
        std::string text = title;
        for (std::size_t k = 0; k < kChannels; ++k) {
            text += k == 0 ? "{" : ";";
            text += std::to_string(c[k]);
        }
        text += "} -> {";
        for (std::size_t k = 0; k < kChannels; ++k) {
            text += Percent1(static_cast<double>(c[k]) / total, mark) + "%";
            text += k + 1 < kChannels ? ";" : "}";
        }
        return text;
    };
    host.ShowStats(counts("Black levels: ", state.BlackCount), true);
    host.ShowStats(counts("Burnt levels: ", state.BurntCount), true);

    host.ShowStats("Histogram maximum: " + std::to_string(histoMax) + " pixels in level " +
                       ChannelLetter(histoMaxChannel) + "=" + std::to_string(histoMaxLevel) + kCrLf,
                   true);

    static constexpr std::array<const char*, kChannels> kNames{"  R: ", "  G: ", "  B: "};
    std::string filled = "Filled levels" + suffix + ":";
    for (std::size_t k = 0; k < kChannels; ++k) {
        filled += kCrLf;
        filled += kNames[k] + std::to_string(figures[k].Filled) + " (" +
                  Percent1(figures[k].Filled / available, mark) + "% of available)";
    }
    host.ShowStats(filled, true);

    std::string range = "Dynamic range" + suffix + ":" + kCrLf + "  RGB: " +
                        DynamicRange(firstAny, lastAny, state.LevelScale, available, mark);
    for (std::size_t k = 0; k < kChannels; ++k) {
        range += kCrLf;
        range += kNames[k];
        range += figures[k].Filled == 0 ? std::string("N/A")
                                        : DynamicRange(figures[k].First, figures[k].Last,
                                                       state.LevelScale, available, mark);
    }
    host.ShowStats(range, true);

    std::string quality = "Tonal quality" + suffix + ":";
    for (std::size_t k = 0; k < kChannels; ++k) {
        const ChannelFigures& f = figures[k];
        quality += kCrLf;
        quality += kNames[k];
        quality += f.Filled == 0 ? std::string("N/A")
                                 : Percent1Single(f.Levels, mark) + "% levels, " +
                                       Percent1Single(f.GapDev, mark) + "% gap std dev, " +
                                       Percent1Single(f.AmplDev, mark) + "% ampl std dev";
    }
    host.ShowStats(quality, true);
    if (!cameraRawSection.empty()) {
        host.ShowStats(cameraRawSection, true);
    }
}

}  // namespace levrano::analysis
