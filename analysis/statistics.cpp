/*
 * Scans the three channel histograms into plain figures and writes them to the host's panel as a
 * text report. CalculateStats first calls ComputeReportFigures, which checks the tables and the
 * level scale that the later divisions and indexing rely on, and then builds the camera raw and
 * sample sections. Only after that does it make its ShowStats calls, in report order. Levels stay
 * on the 16-bit scale until RangeOf divides them by LevelScale for display.
 */
#include "analysis/statistics.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "analysis/camera_raw_analysis.h"
#include "analysis/sample_statistics.h"
#include "util/error.h"
#include "util/format.h"

namespace levrano::analysis {
namespace {

const char* kCrLf = "\r\n";

std::string Percent1(double ratio, const std::string& mark) {
    return util::FormatShortest(PercentOneDecimal(ratio), mark);
}

std::string Percent1Single(float ratio, const std::string& mark) {
    return util::FormatShortest(PercentOneDecimalSingle(ratio), mark);
}

// An empty optional equals neither colour and therefore prints as B.
char ChannelLetter(std::optional<Channel> channel) {
    return channel == Channel::Red ? 'R' : channel == Channel::Green ? 'G' : 'B';
}

/// Population standard deviation of the gaps between filled levels over their mean.
float GapDeviation(const std::vector<std::int32_t>& counts) {
    std::int32_t n = 0;
    std::int32_t sum = 0;
    // A value of -1 means that no filled level has been met, so the first one opens a gap without
    // closing any.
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
    // With no filled level, or just one, there is no gap and the deviation is 0.
    if (n == 0) {
        return 0;
    }
    // Each gap is at least 1, so the mean is too, and the division by it at the end is defined.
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
    // Filled levels 0, 1 and 4 have gaps 1 and 3 with mean 2; the squared differences add up to 2,
    // and sqrt(2 / 2) / 2 gives 0.5, shown as 50%.
    return static_cast<float>(std::sqrt(variance / n) / mean);
}

/// Spread of the counts of the filled levels against total / filled.
float AmplitudeDeviation(const std::vector<std::int32_t>& counts, std::int32_t filled,
                         std::int32_t total) {
    if (filled == 0) {
        return -1;
    }
    // The mean comes from the caller's total, not from adding up the counts, so it is the true
    // mean count only where the counts add up to that total. Counts 30 and 10 with total 40 give
    // mean 20, deviation 10 and result 0.5.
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
std::string DynamicRange(std::int32_t first, std::int32_t last, const ReportFigures& figures,
                         const std::string& mark) {
    const RangeFigures range = RangeOf(first, last, figures);
    return util::FormatSignificant15(range.Span, mark) + " (" +
           util::FormatInteger(static_cast<std::int64_t>(range.PercentOfAvailable)) +
           "% of available), range [" + util::FormatSignificant15(range.Low, mark) + ".." +
           util::FormatSignificant15(range.High, mark) + "]";
}

}  // namespace

double PercentOneDecimal(double ratio) {
    // A ratio of 0.0625 becomes 62.5, rounds to the even 62 and yields 6.2.
    return util::RoundHalfEven(ratio * 1000.0) / 10.0;
}

double PercentOneDecimalSingle(float ratio) {
    // The product must stay in single precision: near a tie, a double product could round to the
    // other tenth.
    const float thousandths = util::RoundHalfEvenF(ratio * 1000.0F);
    return static_cast<double>(thousandths) / 10.0;
}

double WholePercent(double ratio) {
    return util::RoundHalfEven(ratio * 100.0);
}

// Needs a non-zero LevelScale and Available, which ComputeReportFigures supplies. With scale 256
// and 256 levels available, first 512 and last 1024 give low 2, high 4, span 3 and 1%.
RangeFigures RangeOf(std::int32_t first, std::int32_t last, const ReportFigures& figures) {
    RangeFigures range;
    range.Low = static_cast<double>(first) / figures.LevelScale;
    range.High = static_cast<double>(last) / figures.LevelScale;
    range.Span = range.High - range.Low + 1;
    range.PercentOfAvailable = WholePercent(range.Span / figures.Available);
    return range;
}

ReportFigures ComputeReportFigures(const AnalysisState& state) {
    // A region is reported as an image of its own.
    const ImageRegion area = AnalysedArea(state);
    // Multiplied in 64 bits, because 50000 x 50000 is 2.5 billion and would overflow a 32-bit
    // product before it could be checked.
    const std::int64_t wide = static_cast<std::int64_t>(area.Width) * area.Height;
    if (wide > std::numeric_limits<std::int32_t>::max() ||
        wide < std::numeric_limits<std::int32_t>::min()) {
        throw LevranoError(ErrorNumber::Overflow, "Overflow: " + std::to_string(area.Width) + "x" +
                                                      std::to_string(area.Height) +
                                                      " is more than 2147483647 pixels");
    }
    const auto total = static_cast<std::int32_t>(wide);
    // The scans here and in GapDeviation index up to kLevels - 1 without further checks, so each
    // table must have exactly that size.
    for (const auto& channel : state.Histo) {
        if (channel.size() != static_cast<std::size_t>(kLevels)) {
            throw LevranoError(ErrorNumber::OutOfRange, "No histogram has been computed");
        }
    }
    if (state.LevelScale <= 0) {
        throw LevranoError(ErrorNumber::DivisionByZero, "Division by zero: no level scale");
    }

    ReportFigures figures;
    figures.Total = total;
    figures.Width = area.Width;
    figures.Height = area.Height;
    figures.BitDepth = state.BitDepth;
    figures.LevelScale = state.LevelScale;
    figures.Black = state.BlackCount;
    figures.Burnt = state.BurntCount;
    for (std::int32_t level = 0; level < kLevels; ++level) {
        // Channels are visited within each level, so equal maxima go to the lowest level first and
        // then to the lowest channel.
        for (std::size_t k = 0; k < kChannels; ++k) {
            const std::int32_t count = state.Histo[k][static_cast<std::size_t>(level)];
            if (count <= 0) {
                continue;
            }
            ChannelFigures& f = figures.Channels[k];
            ++f.Filled;
            // Levels only rise, so First is set once while Last is overwritten by each filled
            // level.
            if (f.First == -1) {
                f.First = level;
            }
            if (figures.FirstAny == -1) {
                figures.FirstAny = level;
            }
            f.Last = level;
            figures.LastAny = level;
            if (count > figures.HistoMax) {  // strict: the first maximum in scan order wins a tie
                figures.HistoMax = count;
                figures.HistoMaxLevel = level;
                figures.HistoMaxChannel = static_cast<Channel>(k);
            }
        }
    }
    figures.Available = std::pow(2.0, state.BitDepth);
    for (std::size_t k = 0; k < kChannels; ++k) {
        ChannelFigures& f = figures.Channels[k];
        // One is taken off both sides so that a full scale gives 1: 256 filled levels of 8 bits
        // give 255 / 255. A channel with none goes slightly negative, but the report prints N/A
        // for it.
        f.Levels = static_cast<float>((f.Filled - 1) / (figures.Available - 1));
        f.GapDev = GapDeviation(state.Histo[k]);
        // A total of 0 would make the mean in AmplitudeDeviation 0 and the division by it
        // undefined, so AmplDev keeps its -1.
        if (total != 0) {
            f.AmplDev = AmplitudeDeviation(state.Histo[k], f.Filled, total);
        }
    }
    return figures;
}

std::string NoMosaicSection(const std::string& formatName) {
    return "Camera raw (" + formatName + "), no colour filter mosaic:\r\n" +
           "  RGB analysis of LibRaw's linear rendering;\r\n" + "  RAW mode needs a mosaic";
}

void CalculateStats(AnalysisState& state, Host& host) {
    const std::string mark = host.DecimalMark();
    // Everything is computed before the first write: the panel writes let the window run
    // events, and the report must describe the tables as they were when it started.
    const ReportFigures figures = ComputeReportFigures(state);
    const std::int32_t total = figures.Total;
    const double available = figures.Available;
    state.HistoMax = figures.HistoMax;
    state.HistoMaxLevel = figures.HistoMaxLevel;
    state.HistoMaxChannel = figures.HistoMaxChannel;

    std::string cameraRawSection =
        state.CameraRaw ? CameraRawSection(*state.CameraRaw, mark) : std::string();
    // For a raw file without a mosaic this text replaces whatever the camera raw section held.
    if (HoldsRawWithoutMosaic(state)) {
        cameraRawSection = NoMosaicSection(state.Bitmap.CameraRaw->FormatName);
    }
    // Left empty when the host does not want the section, and an empty one is not written at the
    // end.
    const std::string sampleSection =
        host.SampleStatisticsWanted(state.Region.has_value())
            ? SampleStatisticsSection(state, ComputeSampleStatistics(state), mark)
            : std::string();
    // At 16 bits the levels need no reference to another range, so the headings stay bare.
    const std::string suffix =
        state.BitDepth == 16 ? std::string()
                             : " (" + std::to_string(state.BitDepth) + "-bit range reference)";

    host.ShowStats("Total pixels: " + std::to_string(total) + " (" + std::to_string(figures.Width) +
                       "x" + std::to_string(figures.Height) + " image)",
                   false);
    // The percentages below divide by total, so this has to come before the first of them.
    if (total == 0) {
        throw LevranoError(ErrorNumber::DivisionByZero,
                           "Division by zero: the image has no pixels");
    }

    // For 1000 pixels, counts of 5, 0 and 20 read {5;0;20} -> {0.5%;0%;2%}.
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
    host.ShowStats(counts("Black levels: ", figures.Black), true);
    host.ShowStats(counts("Burnt levels: ", figures.Burnt), true);

    host.ShowStats("Histogram maximum: " + std::to_string(figures.HistoMax) + " pixels in level " +
                       ChannelLetter(figures.HistoMaxChannel) + "=" +
                       std::to_string(figures.HistoMaxLevel) + kCrLf,
                   true);

    static constexpr std::array<const char*, kChannels> kNames{"  R: ", "  G: ", "  B: "};
    std::string filled = "Filled levels" + suffix + ":";
    for (std::size_t k = 0; k < kChannels; ++k) {
        filled += kCrLf;
        filled += kNames[k] + std::to_string(figures.Channels[k].Filled) + " (" +
                  Percent1(figures.Channels[k].Filled / available, mark) + "% of available)";
    }
    host.ShowStats(filled, true);

    std::string range = "Dynamic range" + suffix + ":" + kCrLf +
                        "  RGB: " + DynamicRange(figures.FirstAny, figures.LastAny, figures, mark);
    for (std::size_t k = 0; k < kChannels; ++k) {
        const ChannelFigures& f = figures.Channels[k];
        range += kCrLf;
        range += kNames[k];
        // First and Last still hold their starting values for an unfilled channel and are not real
        // levels.
        range += f.Filled == 0 ? std::string("N/A") : DynamicRange(f.First, f.Last, figures, mark);
    }
    host.ShowStats(range, true);

    std::string quality = "Tonal quality" + suffix + ":";
    for (std::size_t k = 0; k < kChannels; ++k) {
        const ChannelFigures& f = figures.Channels[k];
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
    if (state.Bitmap.CameraRaw != nullptr && state.Clipping) {
        const ClippingCounts& clipping = *state.Clipping;
        // The last entry is the one reported as all channels clipped.
        const std::int64_t all = clipping.Highlights.back();
        // With nothing counted the share is set to 0 rather than computed as 0 / 0.
        const double share = clipping.Units == 0
                                 ? 0.0
                                 : static_cast<double>(all) / static_cast<double>(clipping.Units);
        host.ShowStats("All channels clipped: " + std::to_string(all) +
                           (clipping.Cells ? " cells (" : " pixels (") + Percent1(share, mark) +
                           "%)",
                       true);
    }
    if (!sampleSection.empty()) {
        host.ShowStats(sampleSection, true);
    }
}

}  // namespace levrano::analysis
