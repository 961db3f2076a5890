/*
 * Finds the pixels or pattern cells that are burnt or black in each colour channel, counts them by
 * channel set and paints them over the displayed picture. Thresholds become a table from stored
 * value to mark bits, and a cell's byte is the union of its samples' entries. A decoded image
 * yields a whole mask, which is counted, or pooled to picture size and painted. Streamed bands are
 * counted without a mask by calling Start, then Take for the bands, then Total. The PNG outputs do
 * their work only when encoded, so the masks and pictures they refer to must live until then.
 */
#include "analysis/clipping_marks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "analysis/camera_raw_analysis.h"
#include "analysis/histogram.h"
#include "imaging/png_writer.h"
#include "imaging/readers.h"
#include "imaging/smooth_scale.h"
#include "util/error.h"
#include "util/parallel.h"

namespace levrano::analysis {
namespace {

using imaging::DecodedImage;
using imaging::SampleType;

/// Cell rows handed to one worker at least, so that small images stay on one thread.
constexpr std::size_t kMinCellRowsPerChunk = 64;
constexpr std::size_t kMinPictureRowsPerChunk = 16;

/// The mark bits that each stored value of one kind of site (or component) gives: `values`
/// entries per kind, kinds one after the other.
struct MarkTable {
    // Either this covers the whole range of the sample type, or MarkRows caps the stored value to
    // Values - 1 before it looks it up.
    std::size_t Values = 0;
    std::vector<std::uint8_t> Bits;

    [[nodiscard]] const std::uint8_t* Kind(std::size_t kind) const {
        return Bits.data() + kind * Values;
    }
};

// Red, green and blue take bits 1, 2 and 4. The same bit moved up by kShadowShift means black in
// that channel, so one byte holds both sets.
std::uint8_t ChannelBit(Channel channel) {
    return static_cast<std::uint8_t>(1u << ChannelIndex(channel));
}

/// The number of runs of `length` samples from `samples` on, of `runs`, before the first that
/// holds a sample outside [low, low + span].
template <class Sample>
std::size_t LeadingQuietRuns(const Sample* samples, std::size_t runs, std::size_t length,
                             Sample low, Sample span) {
    for (std::size_t run = 0; run < runs; ++run) {
        const Sample* p = samples + run * length;
        // The inner loop keeps a plain maximum without an early exit, which is what lets it run on
        // whole vectors; the test comes once per run.
        Sample farthest = 0;
        for (std::size_t i = 0; i < length; ++i) {
            // The subtraction wraps in the unsigned sample type, so one comparison checks both
            // ends. With 8-bit samples, low 10 and span 200, sample 5 becomes 251 and fails, 210
            // becomes 200 and passes, 211 becomes 201 and fails.
            farthest = std::max(farthest, static_cast<Sample>(p[i] - low));
        }
        if (farthest > span) {
            return run;
        }
    }
    return runs;
}

// Every sample of a streamed picture passes here: where the processor has them, the wider
// vector instructions (with an unsigned maximum of their own) take a fraction of the time.
__attribute__((target_clones("avx2", "default"))) std::size_t QuietRuns(
    const std::uint16_t* samples, std::size_t runs, std::size_t length, std::uint16_t low,
    std::uint16_t span) {
    return LeadingQuietRuns(samples, runs, length, low, span);
}

__attribute__((target_clones("avx2", "default"))) std::size_t QuietRuns(const std::uint8_t* samples,
                                                                        std::size_t runs,
                                                                        std::size_t length,
                                                                        std::uint8_t low,
                                                                        std::uint8_t span) {
    return LeadingQuietRuns(samples, runs, length, low, span);
}

/// Fills one kind's entries: value v stands for level (v - black, at least 0) * scale.
void FillKind(MarkTable& table, std::size_t kind, Channel channel, std::uint32_t black,
              std::int32_t burnt, const ClippingSettings& s) {
    // Bits are or-ed into the entries, so the table must start at zero, and several calls for one
    // kind add up their channels, as ComponentTable does for grey.
    const std::uint8_t bit = ChannelBit(channel);
    std::uint8_t* entries = table.Bits.data() + kind * table.Values;
    for (std::size_t v = 0; v < table.Values; ++v) {
        const auto value = static_cast<std::int64_t>(v);
        // Values at or under the black level give 0 rather than a negative level. With black 512
        // and a scale of 4, stored 600 gives 88 * 4 = 352 and stored 500 gives 0.
        const std::int64_t level = (value > black ? value - black : 0) * s.LevelScale;
        // The analysis's rule: black at or under the black threshold, else burnt from the
        // burnt threshold up (a saturation point on the stored value, black included).
        if (level <= s.Black) {
            entries[v] |= static_cast<std::uint8_t>(bit << kShadowShift);
        } else if ((s.BurntStored ? value : level) >= burnt) {
            // Reached only when the value is not black, so one sample cannot be both in the same
            // channel. A cell still can be: one of its green sites may be black and the other
            // burnt.
            entries[v] |= bit;
        }
    }
}

std::size_t BurntIndexOfName(const std::string& name) {
    if (name == "R") {
        return kBurntRed;
    }
    if (name == "G2") {
        return kBurntGreen2;
    }
    if (name == "B") {
        return kBurntBlue;
    }
    // Any name other than R, G2 and B ends here, so a sensor's only green, or a name not listed
    // above, uses the first green threshold instead of failing.
    return kBurntGreen1;
}

// Turns a missing channel into an error before a table is filled, so that no site is marked under
// an assumed colour.
Channel RequireChannel(std::optional<Channel> channel, Bayer pattern) {
    if (!channel) {
        throw LevranoError(ErrorNumber::OutOfRange,
                           "Invalid Bayer pattern " + std::to_string(static_cast<int>(pattern)));
    }
    return *channel;
}

template <class Sample>
const Sample* RowOf(const DecodedImage& image, std::int32_t y) {
    if constexpr (sizeof(Sample) == 2) {
        return image.Row16(y).data();
    } else {
        return image.Row8(y).data();
    }
}

/// Marks the cell rows [rowBegin, rowEnd) of the area. Kinds: RAW mode, the site of the period
/// (periodWidth x periodHeight); RGB mode, the component (one kind for grey).
template <class Sample>
void MarkRows(const DecodedImage& image, const ClippingSettings& s, const MarkTable& table,
              std::int32_t periodWidth, std::int32_t periodHeight, const ImageRegion& area,
              ClippingMask& mask, std::int32_t rowBegin, std::int32_t rowEnd) {
    // In RAW mode a stored value above the table's range is read as its last entry. A 14-bit table
    // has 16384 entries, so a stray 20000 is looked up as 16383.
    const std::size_t top = table.Values - 1;
    const auto stride = static_cast<std::size_t>(image.Channels);
    const std::int32_t areaBottom = area.Y + area.Height;
    const auto x0 = static_cast<std::size_t>(area.X);
    const auto x1 = static_cast<std::size_t>(area.X) + static_cast<std::size_t>(area.Width);
    for (std::int32_t cellRow = rowBegin; cellRow < rowEnd; ++cellRow) {
        std::uint8_t* cells = mask.Bits.data() + static_cast<std::size_t>(cellRow) *
                                                     static_cast<std::size_t>(mask.Columns);
        // A cell row on the edge of the area is marked only from the image rows inside it. With
        // cells 2 high and an area starting at row 3, cell row 1 reads row 3 alone.
        const std::int32_t yBegin = std::max(area.Y, cellRow * mask.CellHeight);
        const std::int32_t yEnd = std::min(areaBottom, (cellRow + 1) * mask.CellHeight);
        for (std::int32_t y = yBegin; y < yEnd; ++y) {
            const auto* row = RowOf<Sample>(image, y);
            if (s.Raw) {
                // Sites are found from the position in the whole image, not in the area, so the
                // area's corner can lie anywhere in the pattern.
                const std::size_t kindRow = static_cast<std::size_t>(y % periodHeight) *
                                            static_cast<std::size_t>(periodWidth);
                // The common 2x2 case picks between two tables by the column's parity and needs no
                // division per sample.
                if (periodWidth == 2 && mask.CellWidth == 2) {
                    const std::uint8_t* even = table.Kind(kindRow);
                    const std::uint8_t* odd = table.Kind(kindRow + 1);
                    for (std::size_t x = x0; x < x1; ++x) {
                        const std::size_t v = std::min<std::size_t>(row[x * stride], top);
                        cells[x >> 1] |= (x & 1) == 0 ? even[v] : odd[v];
                    }
                } else {
                    const auto pw = static_cast<std::size_t>(periodWidth);
                    const auto cw = static_cast<std::size_t>(mask.CellWidth);
                    // Period and cell can differ: a Bayer sensor whose black level repeats every 4
                    // columns has period 4 but cells of 2. There x = 5 uses site 1 of the period
                    // and marks cell 2.
                    std::size_t site = x0 % pw;
                    for (std::size_t x = x0; x < x1; ++x) {
                        const std::size_t v = std::min<std::size_t>(row[x * stride], top);
                        cells[x / cw] |= table.Kind(kindRow + site)[v];
                        site = site + 1 == pw ? 0 : site + 1;
                    }
                }
            } else if (stride == 3) {
                const std::uint8_t* red = table.Kind(0);
                const std::uint8_t* green = table.Kind(1);
                const std::uint8_t* blue = table.Kind(2);
                for (std::size_t x = x0; x < x1; ++x) {
                    const Sample* p = row + 3 * x;
                    // Plain assignment is enough here because each pixel is a cell of its own and
                    // is visited once. The RAW branches must use |= since several samples share a
                    // cell.
                    cells[x] = static_cast<std::uint8_t>(red[p[0]] | green[p[1]] | blue[p[2]]);
                }
            } else {
                const std::uint8_t* grey = table.Kind(0);
                for (std::size_t x = x0; x < x1; ++x) {
                    cells[x] = grey[row[x]];
                }
            }
        }
    }
}

}  // namespace

// The two greens of a tile lie in different rows, so the parity of the row alone tells them apart:
// even rows use the first green threshold, odd rows the second.
std::size_t BurntIndexOfBayerSite(Channel channel, std::int32_t y) {
    if (channel == Channel::Red) {
        return kBurntRed;
    }
    if (channel == Channel::Blue) {
        return kBurntBlue;
    }
    return (y & 1) == 0 ? kBurntGreen1 : kBurntGreen2;
}

namespace {

/// RAW mode on a plain picture: one kind per site of the 2x2 tile, each with its channel's
/// burnt threshold.
MarkTable BayerSiteTable(SampleType type, const ClippingSettings& s) {
    MarkTable table;
    table.Values = type == SampleType::U16 ? 65536 : 256;
    table.Bits.assign(4 * table.Values, 0);
    // Site 0 to 3 stands for y * 2 + x in the tile. MarkRows and MarkCellRow find their tables by
    // this same order, so it cannot change in one place only.
    for (std::int32_t site = 0; site < 4; ++site) {
        const std::int32_t x = site & 1;
        const std::int32_t y = site >> 1;
        const Channel channel = RequireChannel(BayerChannel(x, y, s.BayerPattern), s.BayerPattern);
        FillKind(table, static_cast<std::size_t>(site), channel, 0,
                 s.Burnt[BurntIndexOfBayerSite(channel, y)], s);
    }
    return table;
}

/// RGB mode: one kind per component; a grey sample stands for red, green and blue alike, so
/// their marks join in its one kind.
MarkTable ComponentTable(SampleType type, std::int32_t channels, const ClippingSettings& s) {
    MarkTable table;
    table.Values = type == SampleType::U16 ? 65536 : 256;
    table.Bits.assign((channels == 3 ? 3 : 1) * table.Values, 0);
    const std::array<std::size_t, 3> burnt{kBurntRed, kBurntGreen1, kBurntBlue};
    for (const Channel c : {Channel::Red, Channel::Green, Channel::Blue}) {
        // With one component the three calls all fill kind 0, and a clipped grey sample gets the
        // marks of each channel whose threshold it meets.
        const std::size_t kind = channels == 3 ? ChannelIndex(c) : 0;
        FillKind(table, kind, c, 0, s.Burnt[burnt[ChannelIndex(c)]], s);
    }
    return table;
}

}  // namespace

int ChannelSetIndex(std::uint8_t channels) {
    // R, G, RG, B, RB, GB, RGB by bits 1..7 -> their places in kChannelSetNames.
    static constexpr std::array<int, 8> kIndex{-1, 0, 1, 3, 2, 4, 5, 6};
    // Bits 5 (red and blue) give place 4, "RB"; no bits give -1, which callers must test before
    // indexing. The mask drops the shadow bits, so shadows have to be shifted down before the
    // call.
    return kIndex[channels & kHighlightBits];
}

ClippingMask ComputeClippingMask(const DecodedImage& image, const ClippingSettings& s) {
    if (image.Channels != 1 && image.Channels != 3) {
        throw LevranoError(ErrorNumber::Unsupported,
                           "Unsupported number of channels: " + std::to_string(image.Channels));
    }
    // A scale of 0 or less would bring every level down to 0 or below, and the whole image would
    // be taken for black.
    if (s.LevelScale < 1) {
        throw LevranoError(ErrorNumber::OutOfRange,
                           "Invalid level scale " + std::to_string(s.LevelScale));
    }
    ClippingMask mask;
    mask.ImageWidth = image.Width;
    mask.ImageHeight = image.Height;
    // The mask still carries the image's size, but no cells are laid out for it.
    if (image.Empty() || image.Width <= 0 || image.Height <= 0) {
        return mask;
    }
    const ImageRegion area = s.Region ? *s.Region : ImageRegion{0, 0, image.Width, image.Height};
    if (!RegionFits(area, image.Width, image.Height)) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "The " + RegionDescription(area, image.Width, image.Height) +
                               " does not lie inside the image");
    }

    // Only RAW mode reads the sensor layout. A mosaic analysed in RGB mode goes through
    // ComponentTable like any other picture.
    const bool mosaic = s.Raw && IsSensorMosaic(image);
    std::int32_t periodWidth = 2;
    std::int32_t periodHeight = 2;
    MarkTable table;
    if (mosaic) {
        const imaging::CameraRawLayout& layout = *image.CameraRaw;
        periodWidth = layout.PeriodWidth;
        periodHeight = layout.PeriodHeight;
        const auto sites =
            static_cast<std::size_t>(periodWidth) * static_cast<std::size_t>(periodHeight);
        // The loops below index the three site lists by site number, and the period is used as a
        // divisor, so both are checked before any use.
        if (periodWidth < 1 || periodHeight < 1 || layout.SiteChannel.size() != sites ||
            layout.SiteBlack.size() != sites || layout.SiteReportChannel.size() != sites) {
            throw LevranoError(ErrorNumber::Corrupt, "Inconsistent sensor layout");
        }
        // Bayer sensors are marked per 2x2 tile even when the black level repeats wider.
        if (!layout.BayerPattern) {
            mask.CellWidth = periodWidth;
            mask.CellHeight = periodHeight;
        } else {
            mask.CellWidth = 2;
            mask.CellHeight = 2;
        }
        // One entry for each value the sensor's bit depth can store, per site: 14 bits need 16384
        // entries instead of 65536. The clamp keeps the shift within what a 16-bit sample can
        // hold.
        table.Values = std::size_t{1} << std::clamp<int>(image.ValueBits, 1, 16);
        table.Bits.assign(sites * table.Values, 0);
        for (std::size_t site = 0; site < sites; ++site) {
            const auto x = static_cast<std::int32_t>(site % static_cast<std::size_t>(periodWidth));
            const auto y = static_cast<std::int32_t>(site / static_cast<std::size_t>(periodWidth));
            // For a Bayer sensor the colours follow the pattern in the settings, not the one in
            // the file's layout, so a chosen pattern takes effect here. Other sensors have only
            // their own site channels.
            const Channel channel = RequireChannel(
                layout.BayerPattern ? BayerChannel(x, y, s.BayerPattern) : layout.SiteChannel[site],
                s.BayerPattern);
            // The step through unsigned char keeps a negative char from widening to a huge index;
            // what is left is still checked against the list of names.
            const auto report = static_cast<std::size_t>(
                static_cast<unsigned char>(layout.SiteReportChannel[site]));
            if (report >= layout.ReportChannelNames.size()) {
                throw LevranoError(ErrorNumber::Corrupt, "Inconsistent sensor layout");
            }
            const std::size_t burnt = BurntIndexOfName(layout.ReportChannelNames[report]);
            // With KeepBlack the levels are measured from 0 instead of from the site's black
            // level. The burnt threshold goes by the report channel's name, so it can differ
            // between the two greens.
            FillKind(table, site, channel, s.KeepBlack ? 0u : layout.SiteBlack[site],
                     s.Burnt[burnt], s);
        }
    } else if (s.Raw) {
        mask.CellWidth = 2;
        mask.CellHeight = 2;
        table = BayerSiteTable(image.Type, s);
    } else {
        table = ComponentTable(image.Type, image.Channels, s);
    }

    // Rounded up, so that an odd last column or row still has a cell: a width of 5 with cells of 2
    // gives 3 columns.
    mask.Columns = (image.Width + mask.CellWidth - 1) / mask.CellWidth;
    mask.Rows = (image.Height + mask.CellHeight - 1) / mask.CellHeight;
    mask.Bits.assign(static_cast<std::size_t>(mask.Columns) * static_cast<std::size_t>(mask.Rows),
                     0);
    // The first and last cells are both inclusive and cover cells that the area only touches. For
    // X = 3, width 4 and cells of 2, the pixels 3 to 6 lie in columns 1 to 3.
    mask.FirstColumn = area.X / mask.CellWidth;
    mask.FirstRow = area.Y / mask.CellHeight;
    mask.LastColumn = (area.X + area.Width - 1) / mask.CellWidth;
    mask.LastRow = (area.Y + area.Height - 1) / mask.CellHeight;
    const auto cellRows = static_cast<std::size_t>(mask.LastRow - mask.FirstRow) + 1;
    // Work is split by cell rows rather than image rows, because all the image rows of one cell
    // write to the same byte. The chunks count from 0, hence the added FirstRow.
    util::ParallelChunks(cellRows, kMinCellRowsPerChunk, std::max(1u, s.Workers),
                         [&](std::size_t begin, std::size_t end, unsigned /*chunk*/) {
                             const auto first = static_cast<std::int32_t>(begin) + mask.FirstRow;
                             const auto stop = static_cast<std::int32_t>(end) + mask.FirstRow;
                             if (image.Type == SampleType::U16) {
                                 MarkRows<std::uint16_t>(image, s, table, periodWidth, periodHeight,
                                                         area, mask, first, stop);
                             } else {
                                 MarkRows<std::uint8_t>(image, s, table, periodWidth, periodHeight,
                                                        area, mask, first, stop);
                             }
                         });
    return mask;
}

namespace {

/// Adds units counted by their mark bits (64 values) to the counts of their channel sets.
void AddUnitsBySet(ClippingCounts& counts, const std::array<std::int64_t, 64>& bySet) {
    // A unit with both kinds of marks enters both lists but Units only once. Bits 17, red burnt
    // and green black, add to Highlights[0] and Shadows[1]; bits 0 add to Units alone.
    for (std::size_t bits = 0; bits < bySet.size(); ++bits) {
        counts.Units += bySet[bits];
        if (const int high = ChannelSetIndex(static_cast<std::uint8_t>(bits & kHighlightBits));
            high >= 0) {
            counts.Highlights[static_cast<std::size_t>(high)] += bySet[bits];
        }
        if (const int low = ChannelSetIndex(static_cast<std::uint8_t>(bits >> kShadowShift));
            low >= 0) {
            counts.Shadows[static_cast<std::size_t>(low)] += bySet[bits];
        }
    }
}

}  // namespace

ClippingCounts CountClipping(const ClippingMask& mask) {
    ClippingCounts counts;
    counts.Cells = mask.CellWidth * mask.CellHeight > 1;
    // Units by their bits first: the sets are looked up once per distinct mark.
    std::array<std::int64_t, 64> bySet{};
    // Only the cells touched by the analysed area are counted. The mask spans the whole image, and
    // its cells outside the area hold 0, which would otherwise swell Units.
    for (std::int32_t row = mask.FirstRow; row <= mask.LastRow; ++row) {
        const std::uint8_t* cells = mask.Bits.data() + static_cast<std::size_t>(row) *
                                                           static_cast<std::size_t>(mask.Columns);
        for (std::int32_t column = mask.FirstColumn; column <= mask.LastColumn; ++column) {
            ++bySet[cells[column] & 63u];
        }
    }
    AddUnitsBySet(counts, bySet);
    return counts;
}

BurntThresholds BurntThresholdsOf(const AnalysisState& state) {
    BurntThresholds thresholds;
    // Saturation points apply only to the sensor's own values in RAW mode; any other state has one
    // burnt threshold for all channels.
    if (state.RawMode && state.CameraRaw && IsSensorMosaic(state.Bitmap) &&
        state.CameraRaw->Source == CameraRawFigures::BurntSource::Saturation) {
        // Above every stored value: the channels without figures have no sites.
        thresholds.Values.fill(kLevels);
        for (const SensorChannelFigures& f : state.CameraRaw->Channels) {
            // Capped before the cast, so that a very large saturation cannot become negative and
            // mark every sample as burnt.
            thresholds.Values[BurntIndexOfName(f.Name)] =
                static_cast<std::int32_t>(std::min<std::uint32_t>(f.Saturation, kLevels));
        }
        // Tells FillKind to compare these with the stored value, before black is subtracted and
        // the level scaled.
        thresholds.Stored = true;
        return thresholds;
    }
    thresholds.Values.fill(state.BurntThreshold);
    return thresholds;
}

std::shared_ptr<const ClippingMask> ClippingMaskOf(const AnalysisState& state, Bayer bayerPattern) {
    // Kept marks are of use only for the pattern they were made with, since another pattern gives
    // the sites other colours.
    if (const std::shared_ptr<const AnalysedClippingMarks>& kept = state.ClippingMarks;
        kept != nullptr && kept->BayerPattern == bayerPattern) {
        // The returned pointer shares ownership of the whole kept object while pointing at the
        // mask inside it, so the mask stays alive even if the state lets go of it.
        return {kept, &kept->Mask};
    }
    return std::make_shared<const ClippingMask>(
        ComputeClippingMask(state.Bitmap, ClippingSettingsOf(state, bayerPattern)));
}

ClippingSettings ClippingSettingsOf(const AnalysisState& state, Bayer bayerPattern) {
    ClippingSettings s;
    s.Raw = state.RawMode;
    s.BayerPattern = bayerPattern;
    s.KeepBlack = state.KeepBlack;
    // A state without a scale of its own gets the one that belongs to its bit depth, which keeps
    // ComputeClippingMask from rejecting a zero.
    s.LevelScale = state.LevelScale > 0 ? state.LevelScale : LevelScaleOf(state.BitDepth);
    const BurntThresholds burnt = BurntThresholdsOf(state);
    s.Burnt = burnt.Values;
    s.BurntStored = burnt.Stored;
    s.Black = state.BlackThreshold;
    s.Region = state.Region;
    s.Workers = util::WorkerCount();
    return s;
}

ClippingStreamCounter::ClippingStreamCounter(const ClippingSettings& settings,
                                             const imaging::StreamLayout& layout)
    : settings_(settings), layout_(layout) {
    area_ = settings.Region ? *settings.Region : ImageRegion{0, 0, layout.Width, layout.Height};
    // The sites of the 2x2 tile or the components, as ComputeClippingMask marks a picture that
    // is no mosaic.
    MarkTable table = settings.Raw ? BayerSiteTable(layout.Type, settings)
                                   : ComponentTable(layout.Type, layout.Channels, settings);
    values_ = table.Values;
    table_ = std::move(table.Bits);
    if (!settings.Raw) {
        // The longest stretch of values that no channel marks: black lies below it and burnt
        // above, so in practice it is the one between the thresholds.
        const std::size_t kinds = table_.size() / values_;
        std::size_t best = 0;
        std::size_t bestLength = 0;
        std::size_t run = 0;
        // Runs one step past the last value: that extra step counts as marked and closes a stretch
        // that reaches the top. With 8-bit samples, scale 1, black 2 and burnt 250, values 3 to
        // 249 are free, so low is 3 and span 246.
        for (std::size_t v = 0; v <= values_; ++v) {
            bool marks = v == values_;
            for (std::size_t kind = 0; kind < kinds && !marks; ++kind) {
                marks = table_[kind * values_ + v] != 0;
            }
            if (!marks) {
                ++run;
            } else {
                if (run > bestLength) {
                    bestLength = run;
                    best = v - run;
                }
                run = 0;
            }
        }
        // If every value is marked there is no quiet stretch, and Take must look up each pixel.
        quiet_ = bestLength > 0;
        quietLow_ = static_cast<std::uint32_t>(best);
        quietSpan_ = static_cast<std::uint32_t>(bestLength > 0 ? bestLength - 1 : 0);
    }
}

// Must run before the first Take and size the lists for every worker number that Take will be
// given. It drops counts, carried rows and open cells, so the counter can be used for another
// pass.
void ClippingStreamCounter::Start(unsigned workers) {
    bySet_.assign(workers, {});
    scratch_.assign(workers, {});
    carry_.assign(workers, {});
    planar_ = false;
    const std::lock_guard lock(openMutex_);
    open_.clear();
}

// Different workers may call this at once, since each writes its own entries of bySet_, scratch_
// and carry_ without a lock. Two calls with the same worker number must not overlap.
void ClippingStreamCounter::Take(const imaging::PixelBand& rows, unsigned worker) {
    if (settings_.Raw) {
        // RAW mode reads the first component only.
        if (rows.Plane > 0) {
            return;
        }
    } else if (rows.Plane >= 0 && layout_.Channels != 1) {
        // A plane that holds one component cannot tell which other channels of its pixels are
        // clipped, so the set is unknown and Total will return nothing.
        planar_ = true;
        return;
    }
    const std::int32_t x0 = std::max(rows.X, area_.X);
    // The sums are made in 64 bits, as a band or area near the largest coordinate could overflow
    // 32; the smaller of the two is then narrowed back.
    const auto x1 = static_cast<std::int32_t>(std::min<std::int64_t>(
        std::int64_t{rows.X} + rows.Width, std::int64_t{area_.X} + area_.Width));
    const std::int32_t y0 = std::max(rows.Y, area_.Y);
    const auto y1 = static_cast<std::int32_t>(std::min<std::int64_t>(
        std::int64_t{rows.Y} + rows.Rows, std::int64_t{area_.Y} + area_.Height));
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    if (settings_.Raw) {
        TakeCells(rows, x0, x1, y0, y1, worker);
        return;
    }
    std::array<std::int64_t, 64>& counts = bySet_[worker];
    const std::uint8_t* red = table_.data();
    const std::uint8_t* green = red + values_;
    const std::uint8_t* blue = green + values_;
    // Most pixels clip nothing: adding each to one counter would make every pixel wait on the
    // last one's increment. Only the marked ones are counted; the rest is what is left.
    const auto channels = static_cast<std::size_t>(layout_.Channels);
    // Counts one row of the band between x0 and x1 for either sample type. The row pointer starts
    // at the band's left edge, so columns are taken relative to rows.X.
    const auto count = [&](const auto* row) {
        using Sample = std::remove_cv_t<std::remove_pointer_t<decltype(row)>>;
        std::int64_t marked = 0;
        const auto add = [&](std::uint8_t bits) {
            if (bits != 0) {
                ++counts[bits];
                ++marked;
            }
        };
        const auto mark = [&](std::int32_t from, std::int32_t to) {
            if (channels == 3) {
                for (std::int32_t x = from; x < to; ++x) {
                    const auto* p = row + 3 * static_cast<std::size_t>(x - rows.X);
                    add(static_cast<std::uint8_t>(red[p[0]] | green[p[1]] | blue[p[2]]));
                }
            } else {
                for (std::int32_t x = from; x < to; ++x) {
                    add(red[row[static_cast<std::size_t>(x - rows.X)]]);
                }
            }
        };
        // A run of pixels whose samples all lie between the thresholds is checked with one
        // vector comparison instead of a table look-up per sample; only runs that hold a
        // clipped sample are marked pixel by pixel.
        constexpr std::int32_t kRun = 64;
        const auto low = static_cast<Sample>(quietLow_);
        const auto span = static_cast<Sample>(quietSpan_);
        std::int32_t x = x0;
        if (quiet_) {
            // Only full runs go through the fast check. A stretch of 200 pixels has 3 runs, 192
            // pixels, and the last 8 are left to the mark call after this block.
            const auto runs = static_cast<std::size_t>((x1 - x0) / kRun);
            const Sample* first = row + channels * static_cast<std::size_t>(x0 - rows.X);
            std::size_t run = 0;
            while (run < runs) {
                // Returns how many runs from here on are quiet. If the second of 3 runs holds a
                // clipped sample the first call gives 1, run 1 is marked pixel by pixel, and the
                // search goes on at run 2.
                run += QuietRuns(first + run * kRun * channels, runs - run, kRun * channels, low,
                                 span);
                if (run < runs) {
                    const std::int32_t at = x0 + static_cast<std::int32_t>(run) * kRun;
                    mark(at, at + kRun);
                    ++run;
                }
            }
            x = x0 + static_cast<std::int32_t>(runs) * kRun;
        }
        // Takes the tail after the full runs, or the whole row when there is no quiet stretch.
        mark(x, x1);
        // The unmarked pixels are found by subtraction: a row of 1000 pixels with 3 marked adds
        // 997 here. This keeps the sum of all counters equal to the pixels seen.
        counts[0] += std::int64_t{x1 - x0} - marked;
    };
    for (std::int32_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = rows.Data + static_cast<std::size_t>(y - rows.Y) * rows.Stride;
        if (layout_.Type == SampleType::U16) {
            count(reinterpret_cast<const std::uint16_t*>(row));
        } else {
            count(row);
        }
    }
}

template <class Sample>
void ClippingStreamCounter::MarkCellRow(const imaging::PixelBand& rows, std::int32_t x0,
                                        std::int32_t x1, std::int32_t yBegin, std::int32_t yEnd,
                                        std::uint8_t* cells) const {
    // A band of one plane has its samples side by side. An interleaved band is stepped by whole
    // pixels, so only the first component is read.
    const auto stride =
        rows.Plane >= 0 ? std::size_t{1} : static_cast<std::size_t>(layout_.Channels);
    for (std::int32_t y = yBegin; y < yEnd; ++y) {
        const auto* row = reinterpret_cast<const Sample*>(
                              rows.Data + static_cast<std::size_t>(y - rows.Y) * rows.Stride) +
                          static_cast<std::size_t>(x0 - rows.X) * stride;
        // Sites by their place in the whole image's tile, whatever the band's or area's corner.
        const std::uint8_t* even = table_.data() + static_cast<std::size_t>(y & 1) * 2 * values_;
        const std::uint8_t* odd = even + values_;
        std::uint8_t* cell = cells;
        std::int32_t x = x0;
        // A stretch that starts on an odd column begins in the right half of a cell. From 3 up to
        // 8 this marks column 3 into the first cell, and the loop then takes the pairs 4-5 and
        // 6-7.
        if ((x & 1) != 0) {
            *cell++ |= odd[row[0]];
            row += stride;
            ++x;
        }
        for (; x + 1 < x1; x += 2) {
            *cell++ |= static_cast<std::uint8_t>(even[row[0]] | odd[row[stride]]);
            row += 2 * stride;
        }
        // One even column is left over; its cell gets only the left half here, and the right half
        // belongs to another band or lies outside the area.
        if (x < x1) {
            *cell |= even[row[0]];
        }
    }
}

// Counts complete cells straight into the worker's own counters. A cell whose rows are cut by the
// band is carried to the worker's next band if possible, and cells cut in other ways are put
// together in open_ under the lock.
void ClippingStreamCounter::TakeCells(const imaging::PixelBand& rows, std::int32_t x0,
                                      std::int32_t x1, std::int32_t y0, std::int32_t y1,
                                      unsigned worker) {
    const std::int32_t areaRight = area_.X + area_.Width;
    const std::int32_t areaBottom = area_.Y + area_.Height;
    const std::int32_t firstColumn = x0 >> 1;
    const std::int32_t lastColumn = (x1 - 1) >> 1;
    const std::int32_t firstRow = y0 >> 1;
    const std::int32_t lastRow = (y1 - 1) >> 1;
    std::vector<std::uint8_t>& cells = scratch_[worker];
    cells.resize(static_cast<std::size_t>(lastColumn - firstColumn) + 1);
    std::array<std::int64_t, 64>& counts = bySet_[worker];
    Carry& carry = carry_[worker];
    // The carried rows fit only if this band has the same columns and starts right where they
    // ended. After rows 0 to 2, cell row 1 has row 2 carried; a band from row 3 on then completes
    // it.
    const bool joins = carry.CellRow == firstRow && carry.X0 == x0 && carry.X1 == x1 &&
                       carry.RowsEnd == std::max(2 * firstRow, y0);
    // The worker has moved to another place, so its carried rows are handed over for whichever
    // band brings the rest. Dropping them would leave those cells open and make Total return
    // nothing.
    if (carry.CellRow >= 0 && !joins) {
        AddShared(carry.CellRow, carry.X0 >> 1, (carry.X1 - 1) >> 1,
                  carry.RowsEnd - carry.RowsBegin, carry.X0, carry.X1, carry.Bits.data(), worker);
        carry.CellRow = -1;
    }
    // The band holds the whole width of a cell row's cells but at its ends, where the band or
    // the area may cut a cell.
    const bool leftCut = (x0 & 1) != 0 && x0 > area_.X;
    const bool rightCut = (x1 & 1) != 0 && x1 < areaRight;
    for (std::int32_t cellRow = firstRow; cellRow <= lastRow; ++cellRow) {
        // The cell's rows inside the area, and those of them in this band.
        const std::int32_t top = std::max(2 * cellRow, area_.Y);
        const std::int32_t bottom = std::min(2 * cellRow + 2, areaBottom);
        std::int32_t yBegin = std::max(top, y0);
        const std::int32_t yEnd = std::min(bottom, y1);
        std::fill(cells.begin(), cells.end(), std::uint8_t{0});
        if (layout_.Type == SampleType::U16) {
            MarkCellRow<std::uint16_t>(rows, x0, x1, yBegin, yEnd, cells.data());
        } else {
            MarkCellRow<std::uint8_t>(rows, x0, x1, yBegin, yEnd, cells.data());
        }
        if (cellRow == firstRow && carry.CellRow >= 0) {
            for (std::size_t c = 0; c < cells.size(); ++c) {
                cells[c] |= carry.Bits[c];
            }
            // The joined cells now reach back to the carried rows, which is what the completeness
            // test below looks at. The carry is emptied first because the same cell row may have
            // to be carried again.
            yBegin = carry.RowsBegin;
            carry.CellRow = -1;
        }
        if (yBegin != top || yEnd != bottom) {
            // Only the last cell row can go on in the band below, and only if its upper rows are
            // here. A cell whose top is missing waits for a band above and goes to the shared
            // cells.
            if (cellRow == lastRow && yBegin == top) {
                // The buffer moves out and back in, so its memory is used again instead of being
                // allocated for each band.
                carry = Carry{cellRow, x0, x1, yBegin, yEnd, std::move(carry.Bits)};
                carry.Bits.assign(cells.begin(), cells.end());
            } else {
                AddShared(cellRow, firstColumn, lastColumn, yEnd - yBegin, x0, x1, cells.data(),
                          worker);
            }
            continue;
        }
        // The rows are complete from here on, so only the cells cut by the band's left and right
        // ends still lack sites. The ones between are counted without the lock.
        const std::int32_t whole0 = firstColumn + (leftCut ? 1 : 0);
        const std::int32_t whole1 = lastColumn - (rightCut ? 1 : 0);
        for (std::int32_t column = whole0; column <= whole1; ++column) {
            ++counts[cells[static_cast<std::size_t>(column - firstColumn)]];
        }
        if (leftCut) {
            AddShared(cellRow, firstColumn, firstColumn, yEnd - yBegin, x0, x1, cells.data(),
                      worker);
        }
        if (rightCut && (lastColumn != firstColumn || !leftCut)) {
            AddShared(cellRow, lastColumn, lastColumn, yEnd - yBegin, x0, x1,
                      cells.data() + (lastColumn - firstColumn), worker);
        }
    }
}

// Gathers parts of cells until all their sites inside the area have come, then counts each cell
// once. It counts sites without noting which, so each pixel may arrive only once.
void ClippingStreamCounter::AddOpenCells(OpenRows& open, std::int32_t cellRow, std::int32_t column0,
                                         std::int32_t column1, std::int32_t rows, std::int32_t x0,
                                         std::int32_t x1, const std::uint8_t* bits,
                                         std::array<std::int64_t, 64>& counts) const {
    const std::int32_t areaRight = area_.X + area_.Width;
    const std::int32_t rowsInArea =
        std::min(2 * cellRow + 2, area_.Y + area_.Height) - std::max(2 * cellRow, area_.Y);
    const std::int32_t areaColumn = area_.X >> 1;
    OpenCells& row = open[cellRow];
    // A cell row gets its entries when its first part arrives, and again if an earlier group of
    // its cells was finished and erased before other cells of the row appeared.
    if (row.Bits.empty()) {
        const auto columns = static_cast<std::size_t>(((areaRight - 1) >> 1) - areaColumn) + 1;
        row.Bits.assign(columns, 0);
        row.Sites.assign(columns, 0);
    }
    for (std::int32_t column = column0; column <= column1; ++column) {
        const std::int32_t left = std::max(2 * column, area_.X);
        const std::int32_t right = std::min(2 * column + 2, areaRight);
        // The part of this cell that the band brings: for columns 4 and 5 with a band starting at
        // 5 and 2 rows, 2 * 1 = 2 of the 4 sites.
        const std::int32_t sites = rows * (std::min(right, x1) - std::max(left, x0));
        const auto at = static_cast<std::size_t>(column - areaColumn);
        // No sites yet means the cell is new, so Open is the number of cells begun but not
        // finished in this row.
        if (row.Sites[at] == 0) {
            ++row.Open;
        }
        row.Bits[at] |= bits[column - column0];
        row.Sites[at] = static_cast<std::uint8_t>(row.Sites[at] + sites);
        // A cell on the edge of the area is complete with fewer than 4 sites. If the area starts
        // at column 1 and both rows lie inside, cell column 0 needs only 2.
        if (row.Sites[at] == rowsInArea * (right - left)) {
            ++counts[row.Bits[at]];
            --row.Open;
        }
    }
    // Finished rows are removed, which keeps the map small and lets Total take an empty map to
    // mean that no cell was left half done.
    if (row.Open == 0) {
        open.erase(cellRow);
    }
}

void ClippingStreamCounter::AddShared(std::int32_t cellRow, std::int32_t column0,
                                      std::int32_t column1, std::int32_t rows, std::int32_t x0,
                                      std::int32_t x1, const std::uint8_t* bits, unsigned worker) {
    // The lock guards open_ alone; the counters passed on belong to the calling worker.
    const std::lock_guard lock(openMutex_);
    AddOpenCells(open_, cellRow, column0, column1, rows, x0, x1, bits, bySet_[worker]);
}

void ClippingStreamCounter::AddCarry(OpenRows& open, const Carry& carry,
                                     std::array<std::int64_t, 64>& counts) const {
    AddOpenCells(open, carry.CellRow, carry.X0 >> 1, (carry.X1 - 1) >> 1,
                 carry.RowsEnd - carry.RowsBegin, carry.X0, carry.X1, carry.Bits.data(), counts);
}

// To be called when the workers have finished. It changes nothing in the counter, and returns no
// value when the channel sets could not be told or a cell stayed incomplete.
std::optional<ClippingCounts> ClippingStreamCounter::Total() const {
    if (planar_) {
        return std::nullopt;
    }
    // The rows the workers still carry close the cells left open at their last bands.
    OpenRows open = open_;
    std::vector<std::array<std::int64_t, 64>> units = bySet_;
    // One more set of counters takes the cells that are completed here, so that no worker's own
    // counts are touched.
    units.emplace_back();
    for (const Carry& carry : carry_) {
        if (carry.CellRow >= 0) {
            AddCarry(open, carry, units.back());
        }
    }
    // Some begun cell never got all its sites, so part of the area was not delivered and the
    // counts would be wrong.
    if (!open.empty()) {
        return std::nullopt;
    }
    ClippingCounts total;
    total.Cells = settings_.Raw;
    for (const auto& bySet : units) {
        AddUnitsBySet(total, bySet);
    }
    return total;
}

std::optional<ClippingCounts> ReportClippingCounts(const AnalysisState& state, Bayer bayerPattern) {
    // Counts made during the analysis come first, because a streamed picture may have left no
    // bitmap to count from.
    if (state.Clipping) {
        return state.Clipping;
    }
    if (state.Bitmap.Empty()) {
        return std::nullopt;
    }
    // The pattern as the analysis reads it (a choice past the first three is GBRG).
    const Bayer pattern = AnalysedPattern(bayerPattern);
    return CountClipping(ComputeClippingMask(state.Bitmap, ClippingSettingsOf(state, pattern)));
}

namespace {

/// PoolClippingMask one picture row at a time.
class MaskPooler {
  public:
    MaskPooler(const ClippingMask& mask, std::int32_t pictureWidth, std::int32_t pictureHeight)
        : mask_(mask),
          width_(static_cast<std::size_t>(std::max(0, pictureWidth))),
          height_(static_cast<std::size_t>(std::max(0, pictureHeight))),
          columns_(width_) {
        for (std::size_t x = 0; x < width_; ++x) {
            // The columns are the same for every picture row, so their spans are worked out once
            // here. The constructor body may rely on width_ and oneCell_ because members are
            // initialised before it runs.
            columns_[x] = Span(x, width_, mask.ImageWidth, mask.CellWidth);
            oneCell_ = oneCell_ && columns_[x].first == columns_[x].second;
        }
    }

    [[nodiscard]] std::size_t Width() const { return width_; }

    // Has to be asked before Marked or Row, which read the mask without checking that it has
    // cells.
    [[nodiscard]] bool Empty() const {
        return width_ == 0 || height_ == 0 || mask_.Columns == 0 || mask_.Rows == 0;
    }

    /// False when no cell under picture row y holds a mark.
    [[nodiscard]] bool Marked(std::size_t y) const {
        const auto [firstRow, lastRow] = Span(y, height_, mask_.ImageHeight, mask_.CellHeight);
        const auto columns = static_cast<std::size_t>(mask_.Columns);
        const std::uint8_t* begin =
            mask_.Bits.data() + static_cast<std::size_t>(firstRow) * columns;
        const std::uint8_t* end =
            mask_.Bits.data() + (static_cast<std::size_t>(lastRow) + 1) * columns;
        // The cell rows lie one after the other in memory, so all those under the picture row are
        // searched in one go.
        return std::find_if(begin, end, [](std::uint8_t bits) { return bits != 0; }) != end;
    }

    /// The bits of picture row y into out (width entries); `merged` is scratch for the union of
    /// the cell rows that row covers.
    void Row(std::size_t y, std::vector<std::uint8_t>& merged, std::uint8_t* out) const {
        const auto [firstRow, lastRow] = Span(y, height_, mask_.ImageHeight, mask_.CellHeight);
        const auto columns = static_cast<std::size_t>(mask_.Columns);
        const std::uint8_t* cells =
            mask_.Bits.data() + static_cast<std::size_t>(firstRow) * columns;
        // Only a picture row over several cell rows needs the copy; otherwise the mask's own row
        // is read directly.
        if (firstRow != lastRow) {
            merged.assign(cells, cells + columns);
            for (std::int32_t row = firstRow + 1; row <= lastRow; ++row) {
                const std::uint8_t* from =
                    mask_.Bits.data() + static_cast<std::size_t>(row) * columns;
                for (std::size_t c = 0; c < columns; ++c) {
                    merged[c] |= from[c];
                }
            }
            cells = merged.data();
        }
        if (oneCell_) {
            // Each pixel under one cell, as when the picture is the image's size.
            for (std::size_t x = 0; x < width_; ++x) {
                out[x] = cells[static_cast<std::size_t>(columns_[x].first)];
            }
            return;
        }
        for (std::size_t x = 0; x < width_; ++x) {
            std::uint8_t bits = cells[static_cast<std::size_t>(columns_[x].first)];
            // The union keeps a single clipped cell visible however far the picture is reduced;
            // averaging or picking one cell would lose it.
            for (std::int32_t c = columns_[x].first + 1; c <= columns_[x].second; ++c) {
                bits |= cells[static_cast<std::size_t>(c)];
            }
            out[x] = bits;
        }
    }

  private:
    /// The cells under picture pixel p of n along an image side of `size`: the covered image
    /// pixels, at least one, brought to cells of `cell` pixels.
    static std::pair<std::int32_t, std::int32_t> Span(std::size_t p, std::size_t n,
                                                      std::int64_t size, std::int32_t cell) {
        // Shrinking 1000 image pixels to 100, pixel 0 covers 0 to 9, which are cells 0 to 4 when
        // cells are 2 wide. Enlarging 100 to 1000, pixel 15 starts at 1 and would end at 1, so the
        // end is raised to 2 and it shows cell 0.
        const auto first = static_cast<std::int64_t>(p) * size / static_cast<std::int64_t>(n);
        const std::int64_t end = std::max<std::int64_t>(
            first + 1, static_cast<std::int64_t>(p + 1) * size / static_cast<std::int64_t>(n));
        return {static_cast<std::int32_t>(first / cell),
                static_cast<std::int32_t>((std::min(end, size) - 1) / cell)};
    }

    // Held by reference: the mask must outlive the pooler, including poolers kept inside an output
    // that is encoded later.
    const ClippingMask& mask_;
    std::size_t width_;
    std::size_t height_;
    std::vector<std::pair<std::int32_t, std::int32_t>> columns_;
    /// Whether every column's span is a single cell.
    bool oneCell_ = true;
};

/// ClippingMarkColour, here where a row of marks is painted, so that it is inlined there.
inline std::optional<imaging::Colour> MarkColour(std::uint8_t bits, std::int32_t x,
                                                 std::int32_t y) {
    using imaging::Rgb;
    // Burnt channels come first, so a cell that is both burnt and black shows the burnt colour.
    switch (bits & kHighlightBits) {
        case kClipRed:
            return Rgb(255, 0, 0);
        case kClipGreen:
            return Rgb(0, 230, 0);
        case kClipBlue:
            return Rgb(0, 80, 255);
        case kClipRed | kClipGreen:
            return Rgb(255, 235, 0);
        case kClipRed | kClipBlue:
            return Rgb(255, 0, 255);
        case kClipGreen | kClipBlue:
            return Rgb(0, 235, 235);
        case kHighlightBits:
            // Diagonal stripes: seen on white, on any colour, and apart from every solid mark.
            return ((x + y) / 3) % 2 == 0 ? Rgb(255, 128, 0) : Rgb(0, 0, 0);
        default:
            break;
    }
    if ((bits & kShadowBits) != 0) {
        // Black is drawn as a checkerboard of 2x2 pixels whichever channels are black: (0, 0) is
        // blue, (2, 0) white and (2, 2) blue again.
        return ((x / 2) + (y / 2)) % 2 == 0 ? Rgb(40, 60, 255) : Rgb(255, 255, 255);
    }
    return std::nullopt;
}

/// Paints the marks of one picture row (`bits`, one entry per pixel) over its pixels; unmarked
/// stretches are passed over eight pixels at a time.
void PaintRow(imaging::Colour* pixels, const std::uint8_t* bits, std::int32_t width,
              std::int32_t y) {
    for (std::int32_t x = 0; x < width;) {
        if (std::uint64_t eight = 0; x + 8 <= width) {
            // Copying the bytes allows a 64-bit test at any address. If one of the eight is marked
            // the loop goes on by a single pixel and tries again from there.
            std::memcpy(&eight, bits + x, sizeof eight);
            if (eight == 0) {
                x += 8;
                continue;
            }
        }
        if (const std::uint8_t b = bits[x]; b != 0) {
            if (const auto colour = MarkColour(b, x, y)) {
                pixels[x] = *colour;
            }
        }
        ++x;
    }
}

/// The marks of picture row y painted over it.
void MarkRow(const MaskPooler& pooler, std::int32_t y, imaging::Colour* row,
             std::vector<std::uint8_t>& merged, std::vector<std::uint8_t>& bits) {
    // Most rows of most pictures cover no mark at all.
    if (pooler.Empty() || !pooler.Marked(static_cast<std::size_t>(y))) {
        return;
    }
    bits.resize(pooler.Width());
    pooler.Row(static_cast<std::size_t>(y), merged, bits.data());
    PaintRow(row, bits.data(), static_cast<std::int32_t>(bits.size()), y);
}

}  // namespace

// Gives one byte per picture pixel, row after row. A mask without cells gives all zeros, so
// painting it changes nothing.
std::vector<std::uint8_t> PoolClippingMask(const ClippingMask& mask, std::int32_t pictureWidth,
                                           std::int32_t pictureHeight, unsigned workers) {
    const auto width = static_cast<std::size_t>(std::max(0, pictureWidth));
    const auto height = static_cast<std::size_t>(std::max(0, pictureHeight));
    std::vector<std::uint8_t> pooled(width * height, 0);
    const MaskPooler pooler(mask, pictureWidth, pictureHeight);
    if (pooler.Empty()) {
        return pooled;
    }
    util::ParallelChunks(height, kMinPictureRowsPerChunk, std::max(1u, workers),
                         [&](std::size_t begin, std::size_t end, unsigned /*chunk*/) {
                             // Scratch of the chunk's own, reused over its rows; sharing it
                             // between chunks would mix their rows.
                             std::vector<std::uint8_t> merged;
                             for (std::size_t y = begin; y < end; ++y) {
                                 pooler.Row(y, merged, pooled.data() + y * width);
                             }
                         });
    return pooled;
}

std::optional<imaging::Colour> ClippingMarkColour(std::uint8_t bits, std::int32_t x,
                                                  std::int32_t y) {
    return MarkColour(bits, x, y);
}

void PaintClippingMarks(imaging::RasterComponent& canvas, const std::vector<std::uint8_t>& pooled) {
    const std::int32_t width = canvas.CanvasWidth();
    const std::int32_t height = canvas.CanvasHeight();
    // The marks are read at the same offsets as the pixels, so a size mismatch would shift them or
    // read past the end.
    if (pooled.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Clipping marks of another size than the picture");
    }
    if (width == 0 || height == 0) {
        return;
    }
    // Fetched once before the workers start. The other rows are reached by adding whole widths,
    // which relies on the canvas rows lying close together.
    imaging::Colour* pixels = canvas.RgbRow(0);
    util::ParallelChunks(
        static_cast<std::size_t>(height), kMinPictureRowsPerChunk, util::WorkerCount(),
        [&](std::size_t begin, std::size_t end, unsigned /*chunk*/) {
            for (std::size_t y = begin; y < end; ++y) {
                const std::size_t at = y * static_cast<std::size_t>(width);
                PaintRow(pixels + at, pooled.data() + at, width, static_cast<std::int32_t>(y));
            }
        });
}

imaging::RasterComponent LoadShownPicture(const std::string& path, std::int32_t longSide) {
    imaging::RasterComponent picture;
    picture.LoadFile(path, longSide);
    return picture;
}

std::optional<imaging::RasterComponent> LoadShownPictureBeside(const std::string& path) {
    // Such a file's picture is made from the analysed values, so it cannot be loaded independently
    // of the analysis; ShownPictureOf makes it once the state exists.
    if (imaging::DisplayRendersSensorValues(path)) {
        return std::nullopt;
    }
    return LoadShownPicture(path);
}

imaging::RasterComponent ShownPictureOf(const AnalysisState& state, const std::string& path) {
    // The values already in memory are rendered where that is possible, and the file is read only
    // as the fallback.
    if (std::optional<imaging::DecodedImage> rendering =
            imaging::RenderSensorValues(state.Bitmap)) {
        imaging::RasterComponent picture;
        picture.FromRawRendering(*rendering);
        return picture;
    }
    return LoadShownPicture(path);
}

void MarkShownPicture(imaging::RasterComponent& picture, const AnalysisState& state,
                      const ClippingMask& mask) {
    MarkShownPictureAt(picture, state, mask, mask.ImageWidth, mask.ImageHeight);
}

void MarkShownPictureAt(imaging::RasterComponent& picture, const AnalysisState& state,
                        const ClippingMask& mask, std::int32_t width, std::int32_t height) {
    // Written as a negated comparison so that NaN is refused as well; the gamma is used as a
    // divisor below.
    if (!(state.Gamma > 0.0F) || !std::isfinite(state.Gamma)) {
        throw LevranoError(ErrorNumber::OutOfRange, "Invalid gamma " + std::to_string(state.Gamma));
    }
    // A camera raw's rendering may be smaller than its sensor (half size, or the preview).
    if (picture.CanvasWidth() != width || picture.CanvasHeight() != height) {
        picture.ScaleTo(width, height);
    }
    // The picture is brought from the screen's 2.2 to the state's gamma: 2.2 leaves it as it is
    // and 1.0 gives an exponent of 2.2. A raw rendering always gets 1.0.
    picture.ApplyGamma(picture.ShowsRawRendering() ? 1.0 : 2.2 / static_cast<double>(state.Gamma));
    // Marks go on last. Scaling after them would blur the stripes and checks, and the gamma step
    // would change their colours.
    PaintClippingMarks(picture, PoolClippingMask(mask, picture.CanvasWidth(),
                                                 picture.CanvasHeight(), util::WorkerCount()));
}

// Only prepares the output; the pixels are read when the returned function is called with a
// descriptor. The picture and the mask must stay alive and unchanged until then.
imaging::OutputFile MarkedShownPictureOutput(const imaging::RasterComponent& picture,
                                             const AnalysisState& state, const ClippingMask& mask,
                                             const std::string& path) {
    if (!(state.Gamma > 0.0F) || !std::isfinite(state.Gamma)) {
        throw LevranoError(ErrorNumber::OutOfRange, "Invalid gamma " + std::to_string(state.Gamma));
    }
    const imaging::PictureView view = picture.View();
    // The pixels are read as an array of Colour without gaps, so each pixel must take 4 bytes and
    // a row must have no padding.
    if (view.Empty() || view.Layout != imaging::PixelLayout::Rgbx8 ||
        view.Stride != static_cast<std::ptrdiff_t>(view.Width) * 4) {
        throw LevranoError(ErrorNumber::InvalidArgument, "There is no picture to mark");
    }
    const std::int32_t width = mask.ImageWidth;
    const std::int32_t height = mask.ImageHeight;
    // Each row is scaled, brought to the screen's gamma and marked as it is compressed: the
    // picture is never held at the image's full size.
    struct Pass {
        imaging::SmoothScaler Scaler;
        MaskPooler Pooler;
        std::array<std::uint8_t, 256> Levels;
    };
    auto pass = std::make_shared<const Pass>(
        Pass{imaging::SmoothScaler(reinterpret_cast<const imaging::Colour*>(view.Pixels),
                                   view.Width, view.Height, width, height),
             MaskPooler(mask, width, height),
             imaging::GammaLevels(
                 picture.ShowsRawRendering() ? 1.0 : 2.2 / static_cast<double>(state.Gamma))});
    // Remembers whether the gamma table changes anything, so that the usual case skips the
    // look-ups for every pixel.
    bool identity = true;
    for (std::size_t c = 0; c < pass->Levels.size(); ++c) {
        identity = identity && pass->Levels[c] == c;
    }
    // The row function owns a share of the scaler, pooler and levels, which keeps them alive after
    // this function has returned.
    const imaging::RgbRowSource rows{
        width, height, [pass, width, identity](std::int32_t y, imaging::Colour* row) {
            pass->Scaler.Row(y, row);
            if (!identity) {
                const auto& levels = pass->Levels;
                for (std::int32_t x = 0; x < width; ++x) {
                    const imaging::Colour c = row[x];
                    row[x] = imaging::Rgb(levels[imaging::RedOf(c)], levels[imaging::GreenOf(c)],
                                          levels[imaging::BlueOf(c)]);
                }
            }
            // Local to each call, so the function changes no shared data of its own when rows are
            // produced side by side.
            std::vector<std::uint8_t> merged;
            std::vector<std::uint8_t> bits;
            MarkRow(pass->Pooler, y, row, merged, bits);
        }};
    return imaging::OutputFile{path, "PNG file", [rows, path](int descriptor) {
                                   imaging::EncodePng(path, rows, descriptor);
                               }};
}

imaging::OutputFile MarkedShownPictureOutput(const imaging::SensorRendering& rendering,
                                             const ClippingMask& mask, const std::string& path) {
    const std::int32_t width = mask.ImageWidth;
    const std::int32_t height = mask.ImageHeight;
    if (rendering.Width() <= 0 || rendering.Height() <= 0 || width <= 0 || height <= 0) {
        throw LevranoError(ErrorNumber::InvalidArgument, "There is no picture to mark");
    }
    // Each band of rows renders the part of the picture it is scaled from, so that neither the
    // rendering nor the picture is held whole. A camera raw's rendering is already encoded for
    // the screen: no gamma.
    struct Pass {
        // A reference, like the mask in the pooler: the caller keeps the rendering alive until the
        // file has been encoded.
        const imaging::SensorRendering& Rendering;
        imaging::SmoothScaler Scaler;
        MaskPooler Pooler;
    };
    auto pass = std::make_shared<const Pass>(
        Pass{rendering,
             imaging::SmoothScaler(nullptr, rendering.Width(), rendering.Height(), width, height),
             MaskPooler(mask, width, height)});
    imaging::RgbRowSource rows{width, height, nullptr};
    rows.FillRows = [pass, width](std::int32_t begin, std::int32_t end, imaging::Colour* out,
                                  std::vector<imaging::Colour>& band) {
        // Asks which source rows the output rows [begin, end) are scaled from, with last
        // exclusive, so only those have to be rendered and held.
        const auto [first, last] = pass->Scaler.SourceRows(begin, end);
        const auto sourceWidth = static_cast<std::size_t>(pass->Rendering.Width());
        band.resize(static_cast<std::size_t>(last - first) * sourceWidth);
        pass->Rendering.Rows(first, last, band.data());
        std::vector<std::uint8_t> merged;
        std::vector<std::uint8_t> bits;
        for (std::int32_t y = begin; y < end; ++y) {
            imaging::Colour* row =
                out + static_cast<std::size_t>(y - begin) * static_cast<std::size_t>(width);
            // The band starts at source row first, not at 0; the scaler needs that number to find
            // its rows in it.
            pass->Scaler.Row(y, row, band.data(), first);
            // Painted after scaling, so the marks keep their sharp edges, at the position in the
            // whole picture, so the patterns run on from one band to the next.
            MarkRow(pass->Pooler, y, row, merged, bits);
        }
    };
    return imaging::OutputFile{path, "PNG file", [rows, path](int descriptor) {
                                   imaging::EncodePng(path, rows, descriptor);
                               }};
}

}  // namespace levrano::analysis
