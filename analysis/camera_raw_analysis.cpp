/*
 * Turns the sensor values of a camera raw file into level histograms, clipping tables and
 * saturation figures. MatchCameraRawPixels makes the held picture fit the mode, decoding the file
 * again when it does not. AccumulateSensor accepts only the sensor mosaic, counts its stored
 * values once per site of the repeating pattern, and derives everything else from those counts.
 * MeasureChannel looks for a plateau in a reported channel's counts, and the saturation point it
 * settles on decides which sites are entered as clipped. CameraRawSection only formats the
 * resulting figures.
 */
#include "analysis/camera_raw_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/histogram.h"
#include "analysis/sample_statistics.h"
#include "imaging/image_library.h"
#include "util/error.h"
#include "util/format.h"
#include "util/parallel.h"

namespace levrano::analysis {
namespace {

using imaging::DecodedImage;

constexpr std::size_t kValues = 65536;
// Counting tables of all workers together stay under this many bytes.
constexpr std::size_t kMaxCountingBytes = std::size_t{32} << 20;
constexpr std::size_t kMinSamplesPerChunk = std::size_t{1} << 20;

// Share of a channel's pixels above which a value counts as populated (0.01 %).
constexpr double kPopulatedShare = 1e-4;
// A filled value belongs to a plateau when it holds more than this many times the typical
// count of the filled values in the upper half of the range (and one more site).
constexpr double kPlateauFactor = 6.0;
// With fewer filled values than this in the upper half, the missing ones count as empty.
constexpr std::size_t kBaselineValues = 64;

// MatchCameraRawPixels tests for Ok before calling this, so the default branch only sees failures;
// a load code without a case of its own is reported as Corrupt.
ErrorNumber NumberOf(imaging::LoadCode code) {
    switch (code) {
        case imaging::LoadCode::NoSuchFile:
        case imaging::LoadCode::NotReadable:
            return ErrorNumber::FileIo;
        case imaging::LoadCode::UnknownFormat:
        case imaging::LoadCode::Unsupported:
            return ErrorNumber::Unsupported;
        case imaging::LoadCode::TooLarge:
        case imaging::LoadCode::OutOfMemory:
            return ErrorNumber::OutOfMemory;
        default:
            return ErrorNumber::Corrupt;
    }
}

// Stored-value counts per site of the layout's period, summed over workers.
std::vector<std::uint32_t> CountSites(const DecodedImage& bitmap,
                                      const imaging::CameraRawLayout& layout,
                                      const ImageRegion& area, unsigned workers) {
    const auto periodWidth = static_cast<std::size_t>(layout.PeriodWidth);
    const auto periodHeight = static_cast<std::size_t>(layout.PeriodHeight);
    const std::size_t tableSize = periodWidth * periodHeight * kValues;
    const auto perTable = tableSize * sizeof(std::uint32_t);
    // Every worker fills a full table of its own. A 2x2 period takes 4 * 65536 * 4 bytes = 1 MiB,
    // which allows 32 workers; a 6x6 period takes 9 MiB, which allows 3. At least one worker
    // remains whatever the table size.
    workers = static_cast<unsigned>(
        std::clamp<std::size_t>(kMaxCountingBytes / perTable, 1, std::max(1u, workers)));
    // Sites keep their place in the whole sensor's pattern, wherever the area starts.
    const auto first = static_cast<std::size_t>(area.X);
    const auto end = first + static_cast<std::size_t>(area.Width);
    const auto top = static_cast<std::size_t>(area.Y);
    // Small areas are not worth a table per worker: at a width of 4000 a chunk has at least
    // 1048576 / 4000 = 262 rows. The inner max keeps a zero width from dividing by zero.
    const std::size_t minRows = std::max<std::size_t>(
        1, kMinSamplesPerChunk / std::max<std::size_t>(1, static_cast<std::size_t>(area.Width)));
    std::vector<std::vector<std::uint32_t>> partial(workers);
    const unsigned used = util::ParallelChunks(
        static_cast<std::size_t>(area.Height), minRows, workers,
        [&](std::size_t begin, std::size_t stop, unsigned index) {
            auto& counts = partial[index];
            // The table is allocated inside the worker, so indices that get no chunk cost no
            // memory.
            counts.assign(tableSize, 0);
            for (std::size_t y = top + begin; y < top + stop; ++y) {
                const std::uint16_t* row = bitmap.Row16(static_cast<std::int32_t>(y)).data();
                // y is the row in the whole sensor, not in the area, so the row's place in the
                // pattern holds for any chunk start.
                std::uint32_t* siteRow = counts.data() + (y % periodHeight) * periodWidth * kValues;
                if (periodWidth == 2) {
                    std::uint32_t* even = siteRow;
                    std::uint32_t* odd = siteRow + kValues;
                    // In an area that starts on an odd column the first pixel belongs to site 1,
                    // so the two tables trade places and the loop below need not test parity.
                    if ((first & 1) != 0) {
                        std::swap(even, odd);
                    }
                    std::size_t x = first;
                    for (; x + 1 < end; x += 2) {
                        ++even[row[x]];
                        ++odd[row[x + 1]];
                    }
                    // An odd width leaves one last pixel, which has the same column parity as the
                    // first.
                    if (x < end) {
                        ++even[row[x]];
                    }
                } else {
                    std::size_t site = first % periodWidth;
                    for (std::size_t x = first; x < end; ++x) {
                        ++siteRow[site * kValues + row[x]];
                        site = site + 1 == periodWidth ? 0 : site + 1;
                    }
                }
            }
        });
    std::vector<std::uint32_t> total = std::move(partial[0]);
    // partial[0] is still empty when no chunk ran, as with a height of 0; the resize then yields a
    // table of zeros that callers can index as usual.
    total.resize(tableSize, 0);
    for (unsigned k = 1; k < used; ++k) {
        for (std::size_t i = 0; i < tableSize; ++i) {
            total[i] += partial[k][i];
        }
    }
    return total;
}

// Ties go to the even digit: 0.25 with one decimal becomes 2.5, rounds to 2 and gives 0.2.
std::string Decimal(double value, int decimals, const std::string& mark) {
    const double scale = std::pow(10.0, decimals);
    return util::FormatShortest(util::RoundHalfEven(value * scale) / scale, mark);
}

}  // namespace

// A rendering can carry the layout too, so the layout alone does not prove sensor values; the
// single 16-bit channel tells them apart.
bool IsSensorMosaic(const DecodedImage& bitmap) {
    return bitmap.CameraRaw != nullptr && bitmap.Channels == 1 &&
           bitmap.Type == imaging::SampleType::U16;
}

bool HoldsCameraRaw(const AnalysisState& state) {
    return state.Bitmap.CameraRaw != nullptr;
}

bool HoldsRawWithoutMosaic(const AnalysisState& state) {
    return state.Bitmap.CameraRaw != nullptr && !state.Bitmap.CameraRaw->Mosaic;
}

void MatchCameraRawPixels(AnalysisState& state) {
    // RawMode equal to IsSensorMosaic means the held picture already fits: sensor values in RAW
    // mode, or a rendering in RGB mode.
    if (!HoldsCameraRaw(state) || state.RawMode == IsSensorMosaic(state.Bitmap)) {
        return;
    }
    // Keeps the layout at hand for the source path and for handing it on to a rendering that
    // arrives without one.
    const imaging::CameraRawLayoutPtr layout = state.Bitmap.CameraRaw;
    if (!layout->Mosaic) {
        throw LevranoError(ErrorNumber::Unsupported, std::string(kNoMosaicRawMode));
    }
    imaging::LoadResult loaded =
        imaging::LoadPicture(layout->SourcePath, state.RawMode ? imaging::PictureKind::Analysis
                                                               : imaging::PictureKind::Linear16);
    if (loaded.Code != imaging::LoadCode::Ok) {
        throw LevranoError(NumberOf(loaded.Code), loaded.Message);
    }
    if (loaded.Bitmap.CameraRaw == nullptr) {
        // The rendering keeps the layout, so that RAW mode can come back to the sensor values.
        loaded.Bitmap.CameraRaw = layout;
    }
    // The explicit throws all lie above this point, so a failed load leaves the held picture, its
    // sizes and the region as they were.
    state.Bitmap.Data.reset();
    state.Bitmap = std::move(loaded.Bitmap);
    // This has to compare before the sizes below are overwritten, because ImageWidth and
    // ImageHeight still describe the previous picture here.
    if (state.Bitmap.Width != state.ImageWidth || state.Bitmap.Height != state.ImageHeight) {
        state.Region.reset();  // drawn on the other picture, whose pixels these are not
    }
    state.ImageWidth = state.Bitmap.Width;
    state.ImageHeight = state.Bitmap.Height;
    state.BitDepth = state.Bitmap.BitsPerComponent;
    // Back on the sensor values, the threshold follows their saturation point again.
    state.BurntFromSaturation = state.RawMode;
}

std::string CameraRawSection(const CameraRawFigures& figures, const std::string& mark) {
    // Lines kept about as wide as the report's own, so that they fit the window's panel.
    std::string text = "Camera raw (" + figures.FormatName + "), black level " +
                       (figures.BlackSubtracted ? "subtracted" : "kept") + ":";
    for (const SensorChannelFigures& f : figures.Channels) {
        // A channel without pixels shows 0 % instead of dividing by zero; 300 clipped sites of
        // 1000000 show as 0.03 %.
        const double clipped =
            f.Pixels == 0 ? 0.0
                          : 100.0 * static_cast<double>(f.Clipped) / static_cast<double>(f.Pixels);
        // The range appears only for a plateau of several values, such as "16370..16383
        // (measured)"; without a plateau both ends equal the white level. The indent of name
        // length plus 4 puts "clipped" right under "black".
        text += "\r\n  " + f.Name + ": black " + Decimal(f.Black, 1, mark) + ", white " +
                std::to_string(f.WhiteLevel) + ", saturation " + std::to_string(f.Saturation) +
                (f.PlateauTop > f.Saturation ? ".." + std::to_string(f.PlateauTop) : "") +
                (f.SaturationMeasured ? " (measured)" : " (white level)") + "\r\n" +
                std::string(f.Name.size() + 4, ' ') + "clipped " + Decimal(clipped, 2, mark) +
                "%, headroom " +
                (std::isnan(f.HeadroomEV) ? std::string("N/A")
                                          : Decimal(f.HeadroomEV, 2, mark) + " EV");
    }
    text += "\r\n  (the lowest saturation point is at level " +
            std::to_string(figures.SaturationLevel) + ")";
    if (figures.Source == CameraRawFigures::BurntSource::Saturation) {
        return text + "\r\n  Burnt count: each channel from its own saturation point";
    }
    return text + "\r\n  Burnt count: every channel from level " +
           std::to_string(figures.BurntThreshold) + ", as set";
}

namespace internal {

// Black and WhiteLevel must be set in f beforehand, as the search range, the fallback and the
// headroom all depend on them. The counts are indexed by stored value, black included.
void MeasureChannel(const std::uint32_t* counts, std::size_t values, SensorChannelFigures& f) {
    std::int64_t pixels = 0;
    std::int64_t top = -1;
    for (std::size_t v = 0; v < values; ++v) {
        pixels += counts[v];
        if (counts[v] != 0) {
            top = static_cast<std::int64_t>(v);
        }
    }
    f.Pixels = pixels;
    // The white level is the answer unless the search below accepts a plateau and overwrites these
    // three fields.
    f.Saturation = f.WhiteLevel;
    f.PlateauTop = f.WhiteLevel;
    f.SaturationMeasured = false;
    // Only filled values are compared: a linearisation table leaves most values of the top
    // range empty (levels 5 or 11 apart), so neighbouring values say nothing.
    // A plateau in the lower half of the range is a flat subject, not the sensor's limit.
    const double midpoint = f.Black + (static_cast<double>(f.WhiteLevel) - f.Black) / 2;
    std::vector<std::size_t> upper;  // filled values of the upper half, from the top down
    // With black 512 and white 15872 the midpoint is 8192, so the walk stops at 8192 and 8193 is
    // the lowest value it can take.
    for (std::int64_t v = top; v >= 0 && static_cast<double>(v) > midpoint; --v) {
        if (counts[static_cast<std::size_t>(v)] != 0) {
            upper.push_back(static_cast<std::size_t>(v));
        }
    }
    if (!upper.empty()) {
        // The typical count of a filled value there: the median, robust to the plateau's few
        // values; an almost empty upper half counts as 0.
        std::vector<std::uint32_t> typical(std::max(upper.size(), kBaselineValues), 0);
        // With 20 filled values the other 44 of the 64 entries stay 0, so the median is 0 and the
        // limit 1: any value held by two or more sites then stands out. A median of 50 gives a
        // limit of 301.
        for (std::size_t k = 0; k < upper.size(); ++k) {
            typical[k] = counts[upper[k]];
        }
        const auto middle = typical.begin() + static_cast<std::ptrdiff_t>(typical.size() / 2);
        std::nth_element(typical.begin(), middle, typical.end());
        const double limit = kPlateauFactor * static_cast<double>(*middle) + 1.0;
        // A plateau needs 0.001 % of the channel's pixels, but at least 8: 6000000 pixels ask for
        // 60 sites, 500000 for the minimum of 8.
        const std::int64_t minMass = std::max<std::int64_t>(8, pixels / 100000);
        const double range =
            std::max(static_cast<double>(f.WhiteLevel), static_cast<double>(top)) - f.Black;
        // Bounds how far a plateau may spread below its highest value: black 512 and white 15872
        // give 15360 / 16 = 960 levels. Values found above the white level widen the range.
        const auto maxSpan = static_cast<std::size_t>(std::max(16.0, range / 16));
        const auto over = [&](std::size_t k) {
            return static_cast<double>(counts[upper[k]]) > limit;
        };
        // Sites above the candidate: hot pixels and noise stay well under the plateau's mass.
        std::int64_t above = 0;
        std::size_t i = 0;
        while (i < upper.size()) {
            // A value that does not stand out cannot start a plateau, but its sites count against
            // any candidate further down.
            if (!over(i)) {
                above += counts[upper[i]];
                ++i;
                continue;
            }
            // The plateau runs down over the filled values that stand out, one that does not
            // allowed between two that do (a spread plateau is not smooth).
            std::size_t low = i;
            int gap = 0;
            // upper runs downwards, so upper[i] - upper[k] cannot wrap. For the sequence over,
            // under, over, under, under, the run ends at the third value: low moves only on a
            // value that stands out, so trailing gaps are left out.
            for (std::size_t k = i + 1;
                 k < upper.size() && gap <= 1 && upper[i] - upper[k] <= maxSpan; ++k) {
                if (over(k)) {
                    low = k;
                    gap = 0;
                } else {
                    ++gap;
                }
            }
            std::int64_t mass = 0;
            // The sum includes a tolerated gap value inside the run, since its sites lie on the
            // plateau too.
            for (std::size_t k = i; k <= low; ++k) {
                mass += counts[upper[k]];
            }
            // A run of 5000 sites tolerates up to 500 above it. The first run accepted from the
            // top wins, so lower peaks are not examined.
            if (mass >= minMass && above * 10 <= mass) {
                f.Saturation = static_cast<std::uint32_t>(upper[low]);
                f.PlateauTop = static_cast<std::uint32_t>(upper[i]);
                f.SaturationMeasured = true;
                break;
            }
            // A rejected run joins the sites above the next candidate: 30 rejected sites, with
            // nothing else above, require the next run to hold at least 300.
            above += mass;
            i = low + 1;
        }
    }
    f.Clipped = 0;
    // Counts everything from the saturation point up, including hot pixels above the plateau; a
    // saturation point outside the table gives 0.
    for (std::size_t v = f.Saturation; v < values; ++v) {
        f.Clipped += counts[v];
    }
    f.HighestPopulated = -1;
    for (std::size_t v = values; v-- > 0;) {
        // The comparison is strict: of 1000000 pixels a value needs more than 100. In an empty
        // channel 0 > 0 fails throughout and HighestPopulated stays -1.
        if (static_cast<double>(counts[v]) > kPopulatedShare * static_cast<double>(pixels)) {
            f.HighestPopulated = static_cast<std::int32_t>(v);
            break;
        }
    }
    const double headroom = static_cast<double>(f.Saturation) - f.Black;
    // Anywhere on a spread plateau is clipped: no headroom, not less than none.
    const bool onPlateau = f.SaturationMeasured && f.HighestPopulated >= 0 &&
                           static_cast<std::uint32_t>(f.HighestPopulated) >= f.Saturation &&
                           static_cast<std::uint32_t>(f.HighestPopulated) <= f.PlateauTop;
    // A populated value above PlateauTop, or above an unmeasured white level, is taken as it is
    // and makes the headroom negative.
    const double highest =
        (onPlateau ? static_cast<double>(f.Saturation) : static_cast<double>(f.HighestPopulated)) -
        f.Black;
    // Black 512, saturation 15872 and highest populated value 4352 give log2(15360 / 3840) = 2 EV.
    // The guards keep zero and negative numbers out of the division and the logarithm.
    f.HeadroomEV = f.HighestPopulated < 0 || headroom <= 0 || highest <= 0
                       ? std::numeric_limits<double>::quiet_NaN()
                       : std::log2(headroom / highest);
}

// Works in three steps that must keep their order: count per site, merge the sites into report
// channels and measure them, then enter the clipped sites using the measured points.
SensorTables AccumulateSensor(const DecodedImage& bitmap, Bayer bayerPattern, bool keepBlack,
                              std::int16_t levelScale, unsigned workers,
                              const std::optional<ImageRegion>& region) {
    if (!IsSensorMosaic(bitmap)) {
        throw LevranoError(ErrorNumber::Unsupported, "No camera raw sensor data are loaded");
    }
    const imaging::CameraRawLayout& layout = *bitmap.CameraRaw;
    const std::size_t sites = static_cast<std::size_t>(layout.PeriodWidth) *
                              static_cast<std::size_t>(layout.PeriodHeight);
    // The per-site arrays are indexed by site number without further checks below, so their
    // lengths must match the period exactly.
    if (sites == 0 || layout.SiteChannel.size() != sites || layout.SiteBlack.size() != sites ||
        layout.SiteReportChannel.size() != sites) {
        throw LevranoError(ErrorNumber::Corrupt, "Inconsistent sensor layout");
    }
    const ImageRegion area = region ? *region : ImageRegion{0, 0, bitmap.Width, bitmap.Height};
    if (!RegionFits(area, bitmap.Width, bitmap.Height)) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "The " + RegionDescription(area, bitmap.Width, bitmap.Height) +
                               " does not lie inside the image");
    }
    const std::vector<std::uint32_t> counts = CountSites(bitmap, layout, area, workers);
    const std::size_t topValue = (std::size_t{1} << bitmap.ValueBits) - 1;

    SensorTables result;
    for (auto& channel : result.Histo) {
        channel.assign(kLevels, 0);
    }
    const std::size_t reportChannels = layout.ReportChannelNames.size();
    std::vector<std::vector<std::uint32_t>> reportCounts(reportChannels,
                                                         std::vector<std::uint32_t>(kValues, 0));
    // The stored values minus black as signed numbers, offset by kValues: the sample statistics
    // must not see the dark half of the noise folded onto 0 as Histo does.
    std::vector<std::vector<std::int32_t>> signedCounts(reportChannels,
                                                        std::vector<std::int32_t>(2 * kValues, 0));
    std::vector<double> blackSum(reportChannels, 0);
    std::vector<int> siteCount(reportChannels, 0);
    std::vector<Channel> channelOfSite(sites);
    for (std::size_t site = 0; site < sites; ++site) {
        const auto x =
            static_cast<std::int32_t>(site % static_cast<std::size_t>(layout.PeriodWidth));
        const auto y =
            static_cast<std::int32_t>(site / static_cast<std::size_t>(layout.PeriodWidth));
        // The chosen pattern replaces only the Histo channel of a Bayer sensor. The report channel
        // comes from the layout, so another pattern moves counts between histograms but leaves the
        // saturation figures alone.
        const std::optional<Channel> channel =
            layout.BayerPattern ? BayerChannel(x, y, bayerPattern) : layout.SiteChannel[site];
        if (!channel) {
            throw LevranoError(
                ErrorNumber::OutOfRange,
                "Invalid Bayer pattern " + std::to_string(static_cast<int>(bayerPattern)));
        }
        channelOfSite[site] = *channel;
        // Through unsigned char an entry of -1 becomes 255, so the range check below can reject it
        // instead of indexing before the tables.
        const auto report =
            static_cast<std::size_t>(static_cast<unsigned char>(layout.SiteReportChannel[site]));
        if (report >= reportChannels) {
            throw LevranoError(ErrorNumber::Corrupt, "Inconsistent sensor layout");
        }
        const std::uint32_t black = keepBlack ? 0 : layout.SiteBlack[site];
        const std::uint32_t* siteCounts = counts.data() + site * kValues;
        auto& table = result.Histo[ChannelIndex(*channel)];
        auto& reported = reportCounts[report];
        // The pointer is shifted so that signedSite[v] is entry kValues + v - black: a stored 500
        // with black 512 lands at 65524, which stands for -12.
        std::int32_t* const signedSite = signedCounts[report].data() + kValues - black;
        for (std::size_t v = 0; v < kValues; ++v) {
            const std::uint32_t count = siteCounts[v];
            if (count == 0) {
                continue;
            }
            // Only values that occur are tested. A 14-bit file may hold up to 16383, and a higher
            // value stops the analysis before it is turned into a level.
            if (v > topValue) {
                throw LevranoError(ErrorNumber::OutOfRange,
                                   "Sensor value " + std::to_string(v) + " exceeds the " +
                                       std::to_string(bitmap.ValueBits) + "-bit range");
            }
            // With black 512 and scale 4 a stored 1512 becomes level 4000, while 500 lies below
            // black and becomes 0 instead of wrapping around.
            const std::size_t level =
                (v > black ? v - black : 0) * static_cast<std::size_t>(levelScale);
            table[level] += static_cast<std::int32_t>(count);
            reported[v] += count;
            signedSite[v] += static_cast<std::int32_t>(count);
        }
        // The file's black level is averaged even when it is kept, because the midpoint and the
        // headroom are still reckoned from it.
        blackSum[report] += layout.SiteBlack[site];
        ++siteCount[report];
    }

    CameraRawFigures& figures = result.Figures;
    figures.FormatName = layout.FormatName;
    figures.BlackSubtracted = !keepBlack;
    std::int64_t lowestLevel = kLevels - 1;
    std::vector<std::uint32_t> saturation(reportChannels, 0);
    for (std::size_t k = 0; k < reportChannels; ++k) {
        // A report channel that no site uses is left out, so positions in figures.Channels can
        // differ from k; saturation stays indexed by k for the clipping pass.
        if (siteCount[k] == 0) {
            continue;
        }
        SensorChannelFigures f;
        f.Name = layout.ReportChannelNames[k];
        f.Black = blackSum[k] / siteCount[k];
        f.WhiteLevel = layout.WhiteLevel;
        MeasureChannel(reportCounts[k].data(), kValues, f);
        f.Samples = StatisticsOfCounts(signedCounts[k], static_cast<std::int64_t>(kValues), 1);
        f.Samples.Name = f.Name;
        saturation[k] = f.Saturation;
        const double subtracted = keepBlack ? 0.0 : f.Black;
        const double level =
            std::max(0.0, static_cast<double>(f.Saturation) - subtracted) * levelScale;
        // Saturation 15872 with black 512 and scale 4 gives level 61440, or 63488 when the black
        // level is kept.
        f.Level = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            static_cast<std::int64_t>(util::RoundHalfEven(level)), 0, kLevels - 1));
        lowestLevel = std::min<std::int64_t>(lowestLevel,
                                             static_cast<std::int64_t>(util::RoundHalfEven(level)));
        figures.Channels.push_back(std::move(f));
    }
    // lowestLevel starts at the top level, so a layout without any used report channel ends at
    // 65535.
    figures.SaturationLevel =
        static_cast<std::int32_t>(std::clamp<std::int64_t>(lowestLevel, 0, kLevels - 1));

    // The clipped sites by level: each site against its own channel's point, on the stored
    // value, so that the black level moves their levels but never which sites they are.
    for (auto& channel : result.Clipped) {
        channel.assign(kLevels, 0);
    }
    // This needs a second pass because a channel's saturation point is known only once all its
    // sites are merged.
    for (std::size_t site = 0; site < sites; ++site) {
        const auto report =
            static_cast<std::size_t>(static_cast<unsigned char>(layout.SiteReportChannel[site]));
        const std::uint32_t black = keepBlack ? 0 : layout.SiteBlack[site];
        const std::uint32_t* siteCounts = counts.data() + site * kValues;
        auto& table = result.Clipped[ChannelIndex(channelOfSite[site])];
        // When the saturation point lies above topValue, as an unmeasured white level may, the
        // loop does not run and the site adds nothing.
        for (std::size_t v = saturation[report]; v <= topValue && v < kValues; ++v) {
            const std::size_t level =
                (v > black ? v - black : 0) * static_cast<std::size_t>(levelScale);
            // The level formula is the one used for Histo, so a clipped count never exceeds the
            // Histo count at the same level. Sites with black 512 and 520 put the same stored
            // 15872 at levels 61440 and 61408 for scale 4.
            table[level] += static_cast<std::int32_t>(siteCounts[v]);
        }
    }
    return result;
}

// AccumulateSensor leaves Source at Kept; calling this switches the report's last line to the
// per-channel rule. With a top level of 65532, a saturation level of 65535 is shown as 65532,
// while 61440 stays unchanged.
std::int32_t BurntThresholdFromSaturation(CameraRawFigures& figures, std::int32_t maxLevel) {
    figures.BurntThreshold = std::min(figures.SaturationLevel, maxLevel);
    figures.Source = CameraRawFigures::BurntSource::Saturation;
    return figures.BurntThreshold;
}

}  // namespace internal
}  // namespace levrano::analysis
