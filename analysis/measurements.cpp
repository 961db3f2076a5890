/*
 * Two images of equal size and layout are walked in step, sample by sample, to get per-channel
 * exposure and noise figures. MeasurementLayoutOf turns an image into a small repeating table of
 * slots, and VisitPairs hands a visitor both slots and both stored values at each position. Each
 * worker fills an accumulator of its own, which the caller merges afterwards, so visitors need no
 * locks. CompareExposure walks the images twice because its second pass needs cut-offs derived
 * from the first; MeasureNoise needs one pass. FitPhotonTransfer then works on the MeasureNoise
 * results of several pairs, while NominalDifferenceEv uses the exposure settings alone.
 */
#include "analysis/measurements.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "analysis/camera_raw_analysis.h"
#include "analysis/histogram.h"
#include "util/error.h"
#include "util/parallel.h"

namespace levrano::analysis {
namespace {

using imaging::DecodedImage;

// VarianceOf multiplies a sum of squares by the count. With 10^8 samples and differences near
// 65535 that product is about 4e25, far beyond 64 bits. The __extension__ prefix keeps pedantic
// builds from warning about the non-standard type.
__extension__ using Int128 = __int128;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
/// Rows are handed out in blocks of about this many samples.
constexpr std::size_t kSamplesPerBlock = std::size_t{1} << 18;
constexpr int kRatioBins = 32 * kRatioBinsPerEv;  // -16 .. +16 EV
// First bin at or above a ratio of 0: bin 16384 covers 0 up to 1/1024 EV, and bin 16383 the step
// just below 0.
constexpr int kRatioZeroBin = 16 * kRatioBinsPerEv;
/// Values below black this many at least, per channel, before their noise is trusted.
constexpr double kMinBelowBlack = 100;

template <class Sample>
const Sample* RowOf(const DecodedImage& image, std::int32_t y) {
    // The branch for the other sample size is discarded at compile time, so its row pointer never
    // has to convert to this Sample type.
    if constexpr (sizeof(Sample) == 2) {
        return image.Row16(y).data();
    } else {
        return image.Row8(y).data();
    }
}

/// visit(accumulator, slotA, slotB, valueA, valueB) for every analysed sample pair, the rows
/// shared out in blocks among the workers; the accumulators of the threads that ran.
template <class Sample, class Acc, class Visit>
std::vector<Acc> VisitPairsOf(const AnalysisState& a, const MeasurementLayout& la,
                              const AnalysisState& b, const MeasurementLayout& lb, unsigned workers,
                              const Acc& blank, Visit& visit) {
    // One area serves both images; VisitPairs has already checked that the two areas are equal.
    const ImageRegion area = AnalysedArea(a);
    const DecodedImage& imageA = a.Bitmap;
    const DecodedImage& imageB = b.Bitmap;
    const auto stride = static_cast<std::size_t>(imageA.Channels);
    const auto components = static_cast<std::size_t>(la.Components);
    const auto periodWidth = static_cast<std::size_t>(la.PeriodWidth);
    const auto periodHeight = static_cast<std::size_t>(la.PeriodHeight);
    const auto first = static_cast<std::size_t>(area.X);
    const std::size_t end = first + static_cast<std::size_t>(area.Width);
    // At least 1, so that an empty area does not divide by zero on the next line.
    const std::size_t rowSamples = std::max<std::size_t>(1, (end - first) * components);
    // A 6000-sample row gives blocks of 262144 / 6000 = 43 rows; a row longer than the block size
    // still gives one row per block.
    const std::size_t blockRows = std::max<std::size_t>(1, kSamplesPerBlock / rowSamples);
    std::vector<Acc> partial(std::max(1u, workers));
    // One char per worker instead of vector<bool>, whose packed bits would make neighbouring
    // workers write to the same byte at once.
    std::vector<char> ran(partial.size(), 0);
    util::ParallelBlocks(
        static_cast<std::size_t>(area.Height), blockRows, std::max(1u, workers),
        [&](unsigned worker) {
            // Copied when the worker starts. A worker that never starts keeps a
            // default-constructed accumulator, whose vectors may be empty.
            partial[worker] = blank;
            ran[worker] = 1;
        },
        [&](std::size_t begin, std::size_t stop, unsigned worker) {
            Acc& acc = partial[worker];
            for (std::size_t y = begin + static_cast<std::size_t>(area.Y);
                 y < stop + static_cast<std::size_t>(area.Y); ++y) {
                const auto* rowA = RowOf<Sample>(imageA, static_cast<std::int32_t>(y));
                const auto* rowB = RowOf<Sample>(imageB, static_cast<std::int32_t>(y));
                // Sites keep their place in the whole sensor's pattern, wherever the area starts.
                const SiteSlot* slotsA =
                    la.Slots.data() + (y % periodHeight) * periodWidth * components;
                const SiteSlot* slotsB =
                    lb.Slots.data() + (y % periodHeight) * periodWidth * components;
                // Column phase within the period: an area starting at x = 5 with a period of 2
                // begins at site 1.
                std::size_t site = first % periodWidth;
                for (std::size_t x = first; x < end; ++x) {
                    const SiteSlot* sa = slotsA + site * components;
                    const SiteSlot* sb = slotsB + site * components;
                    for (std::size_t c = 0; c < components; ++c) {
                        // The step between pixels is the image's channel count, while c runs only
                        // over the components the layout reads. RAW mode on a three-channel image
                        // therefore reads the first sample of each pixel and skips the other two.
                        visit(acc, sa[c], sb[c], static_cast<std::int32_t>(rowA[x * stride + c]),
                              static_cast<std::int32_t>(rowB[x * stride + c]));
                    }
                    site = site + 1 == periodWidth ? 0 : site + 1;
                }
            }
        });
    std::vector<Acc> used;
    for (std::size_t k = 0; k < partial.size(); ++k) {
        // Accumulators that were never set to blank are dropped here, as merging them would index
        // vectors without elements.
        if (ran[k] != 0) {
            used.push_back(std::move(partial[k]));
        }
    }
    return used;
}

template <class Acc, class Visit>
std::vector<Acc> VisitPairs(const AnalysisState& a, const MeasurementLayout& la,
                            const AnalysisState& b, const MeasurementLayout& lb, unsigned workers,
                            const Acc& blank, Visit visit) {
    const DecodedImage& imageA = a.Bitmap;
    const DecodedImage& imageB = b.Bitmap;
    // The inner loop reads rows and slots without further checks, so the requirements are tested
    // here, before any thread starts. LayoutMismatch only compares the two slot tables with each
    // other; the last condition ties their common size to the period and components used for
    // indexing.
    if (imageA.Empty() || imageB.Empty() || imageA.Width != imageB.Width ||
        imageA.Height != imageB.Height || imageA.Channels != imageB.Channels ||
        imageA.Type != imageB.Type || AnalysedArea(a) != AnalysedArea(b) ||
        !LayoutMismatch(la, lb).empty() ||
        la.Slots.size() != static_cast<std::size_t>(la.PeriodWidth) *
                               static_cast<std::size_t>(la.PeriodHeight) *
                               static_cast<std::size_t>(la.Components)) {
        throw LevranoError(ErrorNumber::InvalidArgument, "The two images do not pair up");
    }
    if (imageA.Type == imaging::SampleType::U16) {
        return VisitPairsOf<std::uint16_t>(a, la, b, lb, workers, blank, visit);
    }
    return VisitPairsOf<std::uint8_t>(a, la, b, lb, workers, blank, visit);
}

/// Unbiased variance from the count, sum and sum of squares, exact up to the final division.
double VarianceOf(std::int64_t n, std::int64_t sum, Int128 squares) {
    // A single value has no spread. The NaN passes through the later division and square root into
    // the temporal noise.
    if (n < 2) {
        return kNaN;
    }
    // For the values 1, 2, 3 this is 3 * 14 - 6 * 6 = 6, and 6 / (3 * 2) gives the variance 1.
    // Staying in integers avoids the loss of digits when two large, nearly equal numbers are
    // subtracted.
    const Int128 numerator = static_cast<Int128>(n) * squares - static_cast<Int128>(sum) * sum;
    return static_cast<double>(numerator) / (static_cast<double>(n) * static_cast<double>(n - 1));
}

/// Per channel and file: the values below black, and those at black (half of which belong to the
/// lower half of a distribution centred there).
struct BelowBlack {
    // Entry 2 * channel belongs to file A and 2 * channel + 1 to file B, here and in the two
    // vectors below. Values at black add 0 to the squares.
    std::vector<std::uint64_t> Squares;
    std::vector<std::int64_t> Below;
    std::vector<std::int64_t> AtBlack;
};

// Root mean square distance from black over the lower half. With 150 values below, 100 at black
// and squares adding up to 1800, the count is 150 + 50 = 200 and the noise sqrt(9) = 3.
double BlackNoiseOf(const BelowBlack& sums, std::size_t index) {
    const double count =
        static_cast<double>(sums.Below[index]) + static_cast<double>(sums.AtBlack[index]) / 2;
    // Values at black alone can reach the minimum count, yet they would yield a noise of 0.
    // Without a single value below black the noise is therefore reported as unknown.
    if (count < kMinBelowBlack || sums.Below[index] == 0) {
        return kNaN;
    }
    return std::sqrt(static_cast<double>(sums.Squares[index]) / count);
}

// Counting ratios in bins lets the median be found without storing or sorting a ratio per site.
// The bins are 32 bits wide per worker and are added up in 64 bits when merged.
struct RatioCounts {
    std::vector<std::vector<std::uint32_t>> Bins;  ///< per channel
    std::vector<std::int64_t> Used;
    std::vector<std::int64_t> Sites;
};

// All sums are integers, so the result does not depend on how the rows were shared out among the
// workers.
struct NoiseSums {
    std::int64_t Sites = 0;
    std::int64_t Used = 0;
    std::int64_t Difference = 0;  ///< sum of (A - black) - (B - black)
    Int128 DifferenceSquares = 0;
    std::int64_t Sum = 0;  ///< sum of (A - black) + (B - black)
    Int128 SumSquares = 0;
};

}  // namespace

std::int32_t ClippedAt(const AnalysisState& state, std::string_view channel) {
    // Switch here when clipping changes: compare and noise ask nothing else.
    if (state.RawMode && state.CameraRaw && IsSensorMosaic(state.Bitmap)) {
        // When no channel has this name, control falls through to the burnt threshold below.
        for (const SensorChannelFigures& f : state.CameraRaw->Channels) {
            if (f.Name == channel) {
                // Values above the white level lie beyond the range the camera vouches for, even
                // where the channel's plateau sits higher.
                const std::uint32_t clip =
                    f.WhiteLevel > 0 ? std::min(f.Saturation, f.WhiteLevel) : f.Saturation;
                // 65536 is one above the largest 16-bit value, so a larger level means that no
                // stored value counts as clipped, and the cast stays in range.
                return static_cast<std::int32_t>(std::min<std::uint32_t>(clip, 65536));
            }
        }
    }
    const std::int32_t scale = std::max<std::int32_t>(1, state.LevelScale);
    // Rounded up to the first stored value that reaches the threshold: 1000 with a scale of 256
    // gives 4, since 4 * 256 = 1024 reaches it and 3 * 256 = 768 does not.
    return (state.BurntThreshold + scale - 1) / scale;
}

MeasurementLayout MeasurementLayoutOf(const AnalysisState& state, Bayer bayerPattern) {
    MeasurementLayout layout;
    const DecodedImage& bitmap = state.Bitmap;
    const std::int32_t scale = std::max<std::int32_t>(1, state.LevelScale);
    // Rounded down, unlike the clipping level, because this is the last value still black: 1000
    // with a scale of 256 gives 3. A negative threshold counts as 0.
    layout.BlackThresholdAbove = std::max<std::int32_t>(0, state.BlackThreshold) / scale;
    // Reads layout.Names by reference, so the names must be filled in before the first call.
    auto slot = [&](std::size_t channel, std::int32_t black) {
        return SiteSlot{static_cast<std::int8_t>(channel), black,
                        ClippedAt(state, layout.Names[channel])};
    };
    if (state.RawMode && IsSensorMosaic(bitmap)) {
        const imaging::CameraRawLayout& sensor = *bitmap.CameraRaw;
        const std::size_t sites = static_cast<std::size_t>(sensor.PeriodWidth) *
                                  static_cast<std::size_t>(sensor.PeriodHeight);
        // Both tables are indexed by site below, so their lengths must match the period exactly.
        if (sites == 0 || sensor.SiteReportChannel.size() != sites ||
            sensor.SiteBlack.size() != sites) {
            throw LevranoError(ErrorNumber::Corrupt, "Inconsistent sensor layout");
        }
        layout.Names = sensor.ReportChannelNames;
        layout.PeriodWidth = sensor.PeriodWidth;
        layout.PeriodHeight = sensor.PeriodHeight;
        for (std::size_t site = 0; site < sites; ++site) {
            // Going through unsigned char keeps the index within 0..255 whatever the sign of the
            // stored entry, so the range check below catches a bad one.
            const auto channel = static_cast<std::size_t>(
                static_cast<unsigned char>(sensor.SiteReportChannel[site]));
            if (channel >= layout.Names.size()) {
                throw LevranoError(ErrorNumber::Corrupt, "Inconsistent sensor layout");
            }
            layout.Slots.push_back(slot(channel, state.KeepBlack ? 0 : sensor.SiteBlack[site]));
        }
        return layout;
    }
    layout.Names = {"R", "G", "B"};
    if (state.RawMode) {
        layout.PeriodWidth = 2;
        layout.PeriodHeight = 2;
        for (std::int32_t site = 0; site < 4; ++site) {
            // Sites run row by row, site % 2 being the column and site / 2 the row, which is the
            // order VisitPairsOf uses to index the slots.
            const std::optional<Channel> channel = BayerChannel(site % 2, site / 2, bayerPattern);
            if (!channel) {
                throw LevranoError(
                    ErrorNumber::OutOfRange,
                    "Invalid Bayer pattern " + std::to_string(static_cast<int>(bayerPattern)));
            }
            layout.Slots.push_back(slot(ChannelIndex(*channel), 0));
        }
    } else if (bitmap.Channels == 3) {
        // The period stays 1x1, so the three slots are the components of any pixel.
        layout.Components = 3;
        for (std::size_t channel = 0; channel < 3; ++channel) {
            layout.Slots.push_back(slot(channel, 0));
        }
    } else {
        // The only slot belongs to channel 0. The names G and B have no sites, and the measuring
        // functions replace their entries with copies of the first.
        layout.Grey = true;
        layout.Slots.push_back(slot(0, 0));
    }
    return layout;
}

std::string LayoutMismatch(const MeasurementLayout& a, const MeasurementLayout& b) {
    auto names = [](const MeasurementLayout& layout) {
        std::string text;
        for (const std::string& name : layout.Names) {
            text += (text.empty() ? "" : ", ") + name;
        }
        return text + " in a " + std::to_string(layout.PeriodWidth) + "x" +
               std::to_string(layout.PeriodHeight) + " period";
    };
    // Black and clipping levels are left out on purpose: they may differ between two shots, and
    // visitors receive each file's own slot.
    bool same = a.Names == b.Names && a.PeriodWidth == b.PeriodWidth &&
                a.PeriodHeight == b.PeriodHeight && a.Components == b.Components &&
                a.Grey == b.Grey && a.Slots.size() == b.Slots.size();
    for (std::size_t k = 0; same && k < a.Slots.size(); ++k) {
        same = a.Slots[k].Channel == b.Slots[k].Channel;
    }
    if (same) {
        return "";
    }
    // Checked before the pattern, since a grey and a colour layout share the same names and
    // period, and the pattern text would read alike for both.
    if (a.Grey != b.Grey || a.Components != b.Components) {
        return std::string("its pixels are ") + (b.Grey ? "grey" : "colour") +
               ", the first file's " + (a.Grey ? "grey" : "colour");
    }
    return "its channel pattern (" + names(b) + ") differs from the first file's (" + names(a) +
           ")";
}

std::vector<double> ChannelBlack(const MeasurementLayout& layout) {
    std::vector<double> sum(layout.Names.size(), 0);
    std::vector<double> count(layout.Names.size(), 0);
    for (const SiteSlot& slot : layout.Slots) {
        sum[static_cast<std::size_t>(slot.Channel)] += slot.Black;
        count[static_cast<std::size_t>(slot.Channel)] += 1;
    }
    for (std::size_t k = 0; k < sum.size(); ++k) {
        // Sites of one channel may differ in black: 510 and 514 average to 512. A channel without
        // sites gets 0.
        sum[k] = count[k] > 0 ? sum[k] / count[k] : 0;
    }
    return sum;
}

std::vector<double> ChannelHeadroom(const MeasurementLayout& layout) {
    // Infinity remains for a channel without sites; FitPhotonTransfer tests for it before using
    // the value.
    std::vector<double> headroom(layout.Names.size(), std::numeric_limits<double>::infinity());
    for (const SiteSlot& slot : layout.Slots) {
        double& h = headroom[static_cast<std::size_t>(slot.Channel)];
        h = std::min(h, static_cast<double>(slot.ClippedAt - slot.Black));
    }
    return headroom;
}

std::vector<ExposureDifference> CompareExposure(const AnalysisState& a, const MeasurementLayout& la,
                                                const AnalysisState& b, const MeasurementLayout& lb,
                                                unsigned workers) {
    const std::size_t channels = la.Names.size();
    // First the black level's noise of each file, from the lower half of its values near black.
    BelowBlack blankBelow{std::vector<std::uint64_t>(2 * channels, 0),
                          std::vector<std::int64_t>(2 * channels, 0),
                          std::vector<std::int64_t>(2 * channels, 0)};
    const auto below = VisitPairs(
        a, la, b, lb, workers, blankBelow,
        [](BelowBlack& acc, const SiteSlot& sa, const SiteSlot& sb, std::int32_t va,
           std::int32_t vb) {
            const auto index = static_cast<std::size_t>(sa.Channel) * 2;
            const std::int32_t da = va - sa.Black;
            const std::int32_t db = vb - sb.Black;
            if (da <= 0) {
                // Widened before multiplying, because the square of a distance such as 65535 does
                // not fit in 32 bits.
                acc.Squares[index] += static_cast<std::uint64_t>(std::int64_t{da} * da);
                ++(da < 0 ? acc.Below : acc.AtBlack)[index];
            }
            if (db <= 0) {
                acc.Squares[index + 1] += static_cast<std::uint64_t>(std::int64_t{db} * db);
                ++(db < 0 ? acc.Below : acc.AtBlack)[index + 1];
            }
        });
    BelowBlack belowTotal = blankBelow;
    for (const BelowBlack& part : below) {
        for (std::size_t k = 0; k < 2 * channels; ++k) {
            belowTotal.Squares[k] += part.Squares[k];
            belowTotal.Below[k] += part.Below[k];
            belowTotal.AtBlack[k] += part.AtBlack[k];
        }
    }
    std::vector<ExposureDifference> result(channels);
    // The lowest value above black that counts, per channel and file.
    std::vector<std::int32_t> lowest(2 * channels, 1);
    for (std::size_t ch = 0; ch < channels; ++ch) {
        result[ch].Name = la.Names[ch];
        result[ch].BlackNoiseA = BlackNoiseOf(belowTotal, 2 * ch);
        result[ch].BlackNoiseB = BlackNoiseOf(belowTotal, 2 * ch + 1);
        const double noise[2] = {result[ch].BlackNoiseA, result[ch].BlackNoiseB};
        const std::int32_t threshold[2] = {la.BlackThresholdAbove, lb.BlackThresholdAbove};
        for (std::size_t file = 0; file < 2; ++file) {
            // An unknown noise sets no limit of its own; the black threshold and the minimum of 1
            // still apply.
            const double nearBlack = std::isnan(noise[file]) ? 0.0 : 4 * noise[file];
            // With a noise of 2.6 and a threshold of 3, the candidates are 1, 4 and floor(10.4) +
            // 1 = 11, so 11 is the lowest value used. The minimum of 1 also keeps zero and
            // negative values out of the logarithm table.
            lowest[2 * ch + file] = std::max<std::int32_t>(
                {1, threshold[file] + 1, static_cast<std::int32_t>(std::floor(nearBlack)) + 1});
        }
    }

    // Looked up twice per used pair in place of calling std::log2. Entry 0 is a placeholder that
    // is not read, as the cut-offs are at least 1.
    std::vector<double> log2Of(65536, 0);
    for (std::size_t v = 1; v < log2Of.size(); ++v) {
        log2Of[v] = std::log2(static_cast<double>(v));
    }
    RatioCounts blank{std::vector<std::vector<std::uint32_t>>(
                          channels, std::vector<std::uint32_t>(kRatioBins, 0)),
                      std::vector<std::int64_t>(channels, 0),
                      std::vector<std::int64_t>(channels, 0)};
    const auto ratios = VisitPairs(
        a, la, b, lb, workers, blank,
        [&](RatioCounts& acc, const SiteSlot& sa, const SiteSlot& sb, std::int32_t va,
            std::int32_t vb) {
            const auto ch = static_cast<std::size_t>(sa.Channel);
            // Counted before the tests below, so that Used can be given as a share of all the
            // channel's sites.
            ++acc.Sites[ch];
            const std::int32_t da = va - sa.Black;
            const std::int32_t db = vb - sb.Black;
            if (va >= sa.ClippedAt || vb >= sb.ClippedAt || da < lowest[2 * ch] ||
                db < lowest[2 * ch + 1]) {
                return;
            }
            ++acc.Used[ch];
            const double ratio =
                log2Of[static_cast<std::size_t>(db)] - log2Of[static_cast<std::size_t>(da)];
            // Rounding down instead of towards zero keeps the bins equally wide around 0. A value
            // of 100 in A and 200 in B gives 1 EV, hence bin 1024 + 16384 = 17408.
            const int bin = static_cast<int>(std::floor(ratio * kRatioBinsPerEv)) + kRatioZeroBin;
            // Differences of 1..65535 stay just under 16 EV either way and land in 0..32767 by
            // themselves; the clamp keeps anything beyond within the table.
            ++acc.Bins[ch][static_cast<std::size_t>(std::clamp(bin, 0, kRatioBins - 1))];
        });
    for (std::size_t ch = 0; ch < channels; ++ch) {
        std::int64_t used = 0;
        std::int64_t sites = 0;
        std::vector<std::uint64_t> bins(kRatioBins, 0);
        for (const RatioCounts& part : ratios) {
            used += part.Used[ch];
            sites += part.Sites[ch];
            for (std::size_t k = 0; k < bins.size(); ++k) {
                bins[k] += part.Bins[ch][k];
            }
        }
        ExposureDifference& d = result[ch];
        d.Sites = sites;
        d.Used = sites > 0 ? static_cast<double>(used) / static_cast<double>(sites) : 0.0;
        d.Ev = kNaN;
        // The lower median: the value with (used + 1) / 2 values at or below it.
        const auto rank = static_cast<std::uint64_t>((used + 1) / 2);
        std::uint64_t cumulative = 0;
        // With 5 used sites the rank is 3, with 4 it is 2. Without used sites the loop does not
        // run and Ev stays NaN.
        for (std::size_t k = 0; used > 0 && k < bins.size(); ++k) {
            cumulative += bins[k];
            if (cumulative >= rank) {
                // Bin 17408 gives (1024 + 0.5) / 1024, about 1.0005 EV for an exact ratio of 1.
                d.Ev = (static_cast<double>(k) - kRatioZeroBin + 0.5) / kRatioBinsPerEv;
                break;
            }
        }
    }
    if (la.Grey) {
        result.resize(1);
        for (const char* name : {"G", "B"}) {
            result.push_back(result[0]);
            result.back().Name = name;
        }
    }
    return result;
}

std::vector<PairNoise> MeasureNoise(const AnalysisState& a, const MeasurementLayout& la,
                                    const AnalysisState& b, const MeasurementLayout& lb,
                                    unsigned workers) {
    const std::size_t channels = la.Names.size();
    const std::vector<NoiseSums> blank(channels);
    const auto parts = VisitPairs(a, la, b, lb, workers, blank,
                                  [](std::vector<NoiseSums>& acc, const SiteSlot& sa,
                                     const SiteSlot& sb, std::int32_t va, std::int32_t vb) {
                                      NoiseSums& s = acc[static_cast<std::size_t>(sa.Channel)];
                                      ++s.Sites;
                                      // A clipped value no longer follows the light and would make
                                      // the noise look too small, so the pair is dropped if either
                                      // frame is clipped.
                                      if (va >= sa.ClippedAt || vb >= sb.ClippedAt) {
                                          return;
                                      }
                                      const std::int64_t da = va - sa.Black;
                                      const std::int64_t db = vb - sb.Black;
                                      ++s.Used;
                                      // The fixed pattern is common to both frames and cancels in
                                      // the difference, but stays in the sum. These two series let
                                      // the noise kinds be separated below.
                                      s.Difference += da - db;
                                      s.DifferenceSquares +=
                                          static_cast<Int128>((da - db) * (da - db));
                                      s.Sum += da + db;
                                      s.SumSquares += static_cast<Int128>((da + db) * (da + db));
                                  });
    const std::vector<double> headroomA = ChannelHeadroom(la);
    const std::vector<double> headroomB = ChannelHeadroom(lb);
    std::vector<PairNoise> result(channels);
    for (std::size_t ch = 0; ch < channels; ++ch) {
        NoiseSums total;
        for (const auto& part : parts) {
            const NoiseSums& s = part[ch];
            total.Sites += s.Sites;
            total.Used += s.Used;
            total.Difference += s.Difference;
            total.DifferenceSquares += s.DifferenceSquares;
            total.Sum += s.Sum;
            total.SumSquares += s.SumSquares;
        }
        PairNoise& p = result[ch];
        p.Name = la.Names[ch];
        p.Sites = total.Sites;
        p.Used = total.Used;
        p.Headroom = std::min(headroomA[ch], headroomB[ch]);
        // Each used site added two values to Sum, hence the factor 2.
        p.Mean = total.Used > 0
                     ? static_cast<double>(total.Sum) / (2.0 * static_cast<double>(total.Used))
                     : kNaN;
        // The difference carries the temporal variance of both frames, so half of it belongs to
        // one: a variance of 32 gives 16, a noise of 4.
        const double temporalVariance =
            VarianceOf(total.Used, total.Difference, total.DifferenceSquares) / 2;
        // var((A + B) / 2) is a quarter of the variance of the sums.
        const double meanVariance = VarianceOf(total.Used, total.Sum, total.SumSquares) / 4;
        p.TemporalNoise = std::sqrt(temporalVariance);
        // Averaging two frames leaves half the temporal variance, which is taken off here: 12 - 16
        // / 2 = 4 gives a fixed pattern of 2. Chance can push the difference below zero, which
        // counts as no pattern.
        p.FixedPatternNoise = std::sqrt(std::max(0.0, meanVariance - temporalVariance / 2));
        const double frameNoise =
            std::sqrt(temporalVariance + p.FixedPatternNoise * p.FixedPatternNoise);
        // A NaN temporal noise fails the comparison, so such a pair is not dark.
        p.Dark = !std::isnan(p.Mean) && std::fabs(p.Mean) <= 3 * p.TemporalNoise;
        p.SnrDb =
            !p.Dark && p.Mean > 0 && frameNoise > 0 ? 20 * std::log10(p.Mean / frameNoise) : kNaN;
        p.ReadNoise = p.Dark ? p.TemporalNoise : kNaN;
        // A headroom of 4096 over a read noise of 4 gives log2(1024) = 10 EV. Zero noise is
        // excluded, as the ratio would be infinite.
        p.DynamicRangeEv = p.Dark && p.ReadNoise > 0 && p.Headroom > 0
                               ? std::log2(p.Headroom / p.ReadNoise)
                               : kNaN;
    }
    if (la.Grey) {
        // Drops the G and B entries, which no slot feeds, before copies of the measured channel
        // take their place.
        result.resize(1);
        for (const char* name : {"G", "B"}) {
            result.push_back(result[0]);
            result.back().Name = name;
        }
    }
    return result;
}

// Gathers least squares sums with the mean as x and the temporal variance as y. The points (100,
// 41) and (300, 91) give a slope of 5000 / 20000 = 0.25 and an intercept of 16, hence a gain of 4
// and, without dark pairs, a read noise of 4 * sqrt(16) = 16 electrons.
std::optional<PhotonTransfer> FitPhotonTransfer(const std::vector<std::vector<PairNoise>>& pairs) {
    double n = 0;
    double sx = 0;
    double sy = 0;
    double sxx = 0;
    double sxy = 0;
    double darkSum = 0;
    double darkCount = 0;
    for (const auto& pair : pairs) {
        for (const PairNoise& p : pair) {
            if (p.Used < 2 || std::isnan(p.Mean) || std::isnan(p.TemporalNoise)) {
                continue;
            }
            // Dark pairs supply the read noise and still go on to the fit, where they anchor the
            // line near a mean of 0.
            if (p.Dark && p.ReadNoise > 0) {
                darkSum += p.ReadNoise;
                darkCount += 1;
            }
            // Close to clipping, the brightest sites are left out of the sums and the variance
            // shrinks, which would bend the line. The negated test also rejects NaN.
            if (!(p.Mean < 0.9 * p.Headroom)) {
                continue;
            }
            const double y = p.TemporalNoise * p.TemporalNoise;
            n += 1;
            sx += p.Mean;
            sy += y;
            sxx += p.Mean * p.Mean;
            sxy += p.Mean * y;
        }
    }
    // The guard on n avoids 0 / 0 when no point was kept.
    const double spread = sxx - sx * sx / std::max(n, 1.0);
    // The limit scales with the squares, so rounding residue between practically equal means is
    // not taken for a real spread.
    if (n < 2 || !(spread > 1e-9 * std::max(1.0, sxx))) {
        return std::nullopt;
    }
    const double slope = (sxy - sx * sy / n) / spread;
    if (!(slope > 0)) {
        return std::nullopt;
    }
    const double intercept = (sy - slope * sx) / n;
    PhotonTransfer fit;
    fit.Points = static_cast<int>(n);
    fit.Gain = 1 / slope;
    if (darkCount > 0) {
        fit.ReadNoiseElectrons = fit.Gain * darkSum / darkCount;
    } else {
        fit.ReadNoiseElectrons = intercept > 0 ? fit.Gain * std::sqrt(intercept) : kNaN;
    }
    double headroom = std::numeric_limits<double>::infinity();
    // At least two points were fitted by now, so pairs is not empty. The headroom is read from the
    // first pair only.
    for (const PairNoise& p : pairs.front()) {
        headroom = std::min(headroom, p.Headroom);
    }
    fit.FullWellElectrons = std::isfinite(headroom) ? fit.Gain * headroom : kNaN;
    return fit;
}

std::optional<double> NominalDifferenceEv(std::optional<double> timeA, std::optional<double> fA,
                                          std::optional<std::int32_t> isoA,
                                          std::optional<double> timeB, std::optional<double> fB,
                                          std::optional<std::int32_t> isoB) {
    // The negated comparisons also turn away NaN, which a plain test for <= 0 would let through.
    if (!timeA || !timeB || !(*timeA > 0) || !(*timeB > 0)) {
        return std::nullopt;
    }
    double ev = std::log2(*timeB / *timeA);
    if (fA && fB && *fA > 0 && *fB > 0) {
        // Light falls with the square of the f-number, hence the factor 2, and A is on top because
        // a smaller number in B means more light: 4 against 2 adds 2 EV.
        ev += 2 * std::log2(*fA / *fB);
    }
    if (isoA && isoB && *isoA > 0 && *isoB > 0) {
        // The cast forces a floating-point division; in integers 200 / 400 would be 0 instead of
        // the half that makes -1 EV.
        ev += std::log2(static_cast<double>(*isoB) / *isoA);
    }
    return ev;
}

}  // namespace levrano::analysis
