/*
 * Analyses a picture too large to hold decoded by reading it in bands, gathering a small display
 * copy and clipping marks in the same pass. LoadStreamedImage installs the stream in the state,
 * and AnalyseStreamed runs the ordinary analysis with a StreamProgress that hands each band to the
 * builders and shows a percentage. CopyAxis maps image pixels to copy pixels for averaging and
 * marking alike, so marks and picture line up. Each builder processes a band in local storage and
 * locks only to merge it; Start comes before a pass and Finish after it.
 */
#include "analysis/streamed_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "analysis/histogram.h"
#include "analysis/image_loading.h"
#include "analysis/image_region.h"
#include "analysis/reporting.h"
#include "imaging/raster_component.h"
#include "util/error.h"

namespace levrano::analysis {
namespace {

/// Where the copy's pixels fall on the image along one axis (copy pixel c stands for
/// [Start(c), Start(c + 1))).
struct CopyAxis {
    std::int64_t Image = 1;
    std::int64_t Copy = 1;
    // For 10 image pixels and 4 copy pixels the starts are 0, 2, 5, 7 and, as the end, 10. The
    // product is formed in 64 bits.
    [[nodiscard]] std::int64_t Start(std::int64_t c) const { return c * Image / Copy; }
    // The exact inverse of Start: with 10 and 4, pixel 1 gives 7 / 10 = 0 and pixel 2 gives 11 /
    // 10 = 1, matching the start at 2. The two must be changed together, or sums and pixel counts
    // would no longer agree.
    [[nodiscard]] std::int64_t Of(std::int64_t i) const { return ((i + 1) * Copy - 1) / Image; }
};

/// The band's rows and columns clipped to [x0, x1) x [y0, y1).
struct Span {
    std::int32_t X0 = 0;
    std::int32_t X1 = 0;
    std::int32_t Y0 = 0;
    std::int32_t Y1 = 0;
    [[nodiscard]] bool Empty() const { return X0 >= X1 || Y0 >= Y1; }
};

// Ends are added in 64 bits so that a large offset plus a size cannot overflow. Without overlap
// the start is not below the end, which Empty detects.
Span Clip(const imaging::PixelBand& rows, const ImageRegion& area) {
    Span s;
    s.X0 = std::max(rows.X, area.X);
    s.X1 = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{rows.X} + rows.Width,
                                                            std::int64_t{area.X} + area.Width));
    s.Y0 = std::max(rows.Y, area.Y);
    s.Y1 = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{rows.Y} + rows.Rows,
                                                            std::int64_t{area.Y} + area.Height));
    return s;
}

/// Sample `index` of a band's row as an unsigned value.
inline std::uint32_t SampleAt(const std::uint8_t* row, bool wide, std::size_t index) {
    if (wide) {
        std::uint16_t v = 0;
        // Copied rather than read through a cast pointer, since a band's rows need not be aligned
        // for 16-bit access.
        std::memcpy(&v, row + 2 * index, sizeof v);
        return v;
    }
    return row[index];
}

/// Calls fn(copyIndex within the band's cells, x, y) for every pixel of `span`, walking each row
/// one copy column at a time; `cells` gets the first copy column and row and the count of
/// columns the span touches.
struct BandCells {
    // Columns and rows here count copy pixels, not image pixels.
    std::int64_t FirstColumn = 0;
    std::int64_t FirstRow = 0;
    std::int64_t Columns = 0;
    std::int64_t Rows = 0;
};

// The span must not be empty, because X1 - 1 and Y1 - 1 are taken as its last pixel. Storage sized
// from the result covers just the copy pixels this band touches.
BandCells CellsOf(const Span& span, const CopyAxis& across, const CopyAxis& down) {
    BandCells cells;
    cells.FirstColumn = across.Of(span.X0);
    cells.FirstRow = down.Of(span.Y0);
    cells.Columns = across.Of(span.X1 - 1) - cells.FirstColumn + 1;
    cells.Rows = down.Of(span.Y1 - 1) - cells.FirstRow + 1;
    return cells;
}

template <class Fn>
void ForEachPixel(const Span& span, const CopyAxis& across, const CopyAxis& down,
                  const BandCells& cells, Fn&& fn) {
    for (std::int32_t y = span.Y0; y < span.Y1; ++y) {
        // Cells are numbered from the band's own first row and column, so the index fits the local
        // buffer and not the whole copy.
        const std::int64_t rowBase = (down.Of(y) - cells.FirstRow) * cells.Columns;
        std::int64_t c = across.Of(span.X0);
        std::int64_t x = span.X0;
        while (x < span.X1) {
            // A run ends at the next copy column or at the span's edge, so a copy pixel cut by the
            // band's side gets just its part here and the rest from another band.
            const std::int64_t end = std::min<std::int64_t>(span.X1, across.Start(c + 1));
            const std::int64_t cell = rowBase + (c - cells.FirstColumn);
            for (; x < end; ++x) {
                fn(static_cast<std::size_t>(cell), static_cast<std::int32_t>(x), y);
            }
            ++c;
        }
    }
}

template <class Sample>
inline Sample Load(const std::uint8_t* at) {
    Sample v;
    // A byte copy avoids misaligned access and aliasing trouble, and compilers reduce it to a
    // plain load.
    std::memcpy(&v, at, sizeof v);
    return v;
}

/// Adds the display values of a band's pixels to `local` (three sums per cell of `cells`), one
/// run of a copy pixel's columns at a time; a single sample per pixel goes to component `first`.
template <class Sample, std::size_t PerPixel>
void SumBand(const imaging::PixelBand& rows, const Span& span, const CopyAxis& across,
             const CopyAxis& down, const BandCells& cells, const std::uint8_t* table,
             std::size_t first, std::uint64_t* local) {
    constexpr std::size_t kStep = PerPixel * sizeof(Sample);
    for (std::int32_t y = span.Y0; y < span.Y1; ++y) {
        std::uint64_t* out =
            local + static_cast<std::size_t>((down.Of(y) - cells.FirstRow) * cells.Columns * 3);
        // Data points at the band's own first pixel, so both coordinates are taken relative to
        // rows.X and rows.Y. Rows are Stride bytes apart, which may exceed the width of their
        // pixels.
        const std::uint8_t* p = rows.Data + static_cast<std::size_t>(y - rows.Y) * rows.Stride +
                                static_cast<std::size_t>(span.X0 - rows.X) * kStep;
        std::int64_t c = across.Of(span.X0);
        std::int64_t x = span.X0;
        while (x < span.X1) {
            const std::int64_t end = std::min<std::int64_t>(span.X1, across.Start(c + 1));
            // The run is summed in locals and stored once, which spares a memory update per pixel.
            std::uint64_t s0 = 0;
            std::uint64_t s1 = 0;
            std::uint64_t s2 = 0;
            for (; x < end; ++x, p += kStep) {
                s0 += table[Load<Sample>(p)];
                if constexpr (PerPixel == 3) {
                    s1 += table[Load<Sample>(p + sizeof(Sample))];
                    s2 += table[Load<Sample>(p + 2 * sizeof(Sample))];
                }
            }
            std::uint64_t* cell = out + static_cast<std::size_t>(c - cells.FirstColumn) * 3;
            if constexpr (PerPixel == 3) {
                cell[0] += s0;
                cell[1] += s1;
                cell[2] += s2;
            } else {
                // A plane adds to its own colour's sum. Planes of one picture arrive as separate
                // bands and meet again in the same cell.
                cell[first] += s0;
            }
            ++c;
        }
    }
}

std::string CalculatingText(const AnalysisState& state) {
    return state.RawMode ? "Calculating 16-bit RAW histogram..."
                         : "Calculating 16-bit histogram...";
}

/// The clipping settings that the next analysis of a streamed picture will count with: the
/// burnt threshold goes back to the top level when the depth changes, and never under the
/// lowest a user sets.
ClippingSettings NextClippingSettings(const AnalysisState& state, Bayer pattern) {
    // Whatever the analysis is not expected to change is taken from the present state; scale and
    // burnt thresholds are worked out for the new depth.
    ClippingSettings s = ClippingSettingsOf(state, pattern);
    s.LevelScale = LevelScaleOf(state.BitDepth);
    const std::int32_t maxLevel = MaxLevelOf(state.BitDepth);
    // A threshold chosen for another depth has no meaning here, so a changed top level replaces
    // it; with the same top level the user's value stays.
    const std::int32_t burnt = maxLevel != state.MaxLevelPrevious ? maxLevel : state.BurntThreshold;
    s.Burnt.fill(std::max(burnt, kLowestBurntThreshold));
    return s;
}

bool SameMarks(const ClippingSettings& a, const ClippingSettings& b) {
    // These are the settings the mark builder reads. One added there has to be compared here as
    // well, or marks made with outdated settings would be accepted.
    return a.Raw == b.Raw && a.BayerPattern == b.BayerPattern && a.LevelScale == b.LevelScale &&
           a.Burnt == b.Burnt && a.Black == b.Black && a.Region == b.Region;
}

/// The analysis of a streamed picture with its progress shown, `copy` (when given) and the
/// requested marks taking the same pass.
Outcome AnalyseStreamed(AnalysisState& state, Host& host, imaging::PixelSize copySize,
                        imaging::RowSink* copy, MarksRequest* marks) {
    const imaging::StreamLayout layout = state.Stream->Layout();
    std::optional<ClippingSettings> foreseen;
    std::optional<ClippingMarkBuilder> marker;
    if (marks != nullptr) {
        // Cleared first, so that a failed pass or a wrong forecast leaves no mask rather than an
        // old one.
        marks->Mask.reset();
        foreseen = NextClippingSettings(state, marks->Pattern);
        marker.emplace(*foreseen, layout, copySize);
    }
    StreamProgress progress(host, CalculatingText(state), layout, copy,
                            marker ? &*marker : nullptr);
    const Outcome result = ProcessLoadedImage(state, host, &progress);
    // The marks were made during the pass with forecast settings, so they are kept only if the
    // state now holds the same ones. Otherwise the mask stays empty although the analysis
    // succeeded.
    if (result == Outcome::Done && marker &&
        SameMarks(*foreseen, ClippingSettingsOf(state, marks->Pattern))) {
        marks->Mask = marker->Finish();
    }
    return result;
}

}  // namespace

std::uint64_t HeldBytes(const imaging::StreamLayout& layout) {
    const std::uint64_t sample = layout.Type == imaging::SampleType::U16 ? 2 : 1;
    // Widened before multiplying: 30000 x 20000 pixels with 3 channels of 16 bits are 3.6 billion
    // bytes, beyond a signed 32-bit result. Negative sides count as 0.
    return static_cast<std::uint64_t>(std::max(layout.Width, 0)) *
           static_cast<std::uint64_t>(std::max(layout.Height, 0)) *
           static_cast<std::uint64_t>(std::max(layout.Channels, 1)) * sample;
}

imaging::PixelSize DisplayCopySize(std::int32_t imageWidth, std::int32_t imageHeight,
                                   imaging::PixelSize limit, std::uint64_t budget) {
    const double w = std::max(imageWidth, 1);
    const double h = std::max(imageHeight, 1);
    // The 1.0 keeps a small picture from being enlarged. That leaves no copy side longer than the
    // image's, so each copy pixel covers at least one image pixel, which the averaging in Finish
    // depends on.
    double scale = std::min({1.0, std::max(limit.Width, 1) / w, std::max(limit.Height, 1) / h});
    // A copy pixel is budgeted at four bytes.
    const auto pixels = static_cast<double>(budget) / 4.0;
    // For 40000 x 30000 within 2000 x 2000 the scale is 0.05, giving 2000 x 1500. A budget of
    // 4,000,000 bytes allows one million pixels, so the scale drops to about 0.0289 and the copy
    // to 1154 x 866.
    if (w * h * scale * scale > pixels) {
        scale = std::sqrt(pixels / (w * h));
    }
    // A side the screen decides comes out whole despite the scale's rounding.
    auto width = static_cast<std::int64_t>(std::max(1.0, std::floor(w * scale + 1e-6)));
    // At least one row remains for a very flat picture: 100000 x 10 at scale 0.01 would otherwise
    // have height 0.
    auto height = static_cast<std::int64_t>(std::max(1.0, std::floor(h * scale + 1e-6)));
    // Rounding may leave a pixel too many for the budget.
    while (static_cast<std::uint64_t>(width * height) * 4 > budget && (width > 1 || height > 1)) {
        (width >= height ? width : height) -= 1;
    }
    // Shrinking stops at 1 x 1 even if the budget is under four bytes.
    return {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

// ---- Display copy --------------------------------------------------------------------------

DisplayCopyBuilder::DisplayCopyBuilder(const imaging::StreamLayout& layout, imaging::PixelSize size)
    : layout_(layout), size_(size) {
    // One entry for each value the sample type can hold, so the summing loops can look up without
    // a range check.
    const std::size_t entries = layout.Type == imaging::SampleType::U16 ? 65536 : 256;
    const int bits = std::clamp<int>(layout.ValueBits, 1, 16);
    const std::uint32_t top = (std::uint32_t{1} << bits) - 1;
    // As a held picture's display converts (RasterComponent::FromBitmap); values beyond the
    // range show as the top.
    table_.assign(entries, 255);
    for (std::uint32_t v = 0; v <= top && v < entries; ++v) {
        // This is v * 255 / top rounded to nearest: with 10 bits, 512 gives 262143 / 2046 = 128.
        table_[v] = static_cast<std::uint8_t>((2 * v * 255 + top) / (2 * top));
    }
    sums_.assign(static_cast<std::size_t>(size.Width) * static_cast<std::size_t>(size.Height) * 3,
                 0);
}

void DisplayCopyBuilder::Start(unsigned /*workers*/) {
    // Sums from an earlier pass must go, since Take only adds.
    const std::lock_guard lock(mutex_);
    std::fill(sums_.begin(), sums_.end(), 0);
}

void DisplayCopyBuilder::Take(const imaging::PixelBand& rows, unsigned /*worker*/) {
    const Span span = Clip(rows, ImageRegion{0, 0, layout_.Width, layout_.Height});
    // Only three components are shown, so a fourth or later plane is ignored.
    if (span.Empty() || rows.Plane > 2) {
        return;
    }
    const CopyAxis across{layout_.Width, size_.Width};
    const CopyAxis down{layout_.Height, size_.Height};
    const BandCells cells = CellsOf(span, across, down);
    // Summing into a private buffer lets workers run side by side without holding the lock for
    // each pixel.
    std::vector<std::uint64_t> local(static_cast<std::size_t>(cells.Columns * cells.Rows) * 3, 0);
    const bool wide = layout_.Type == imaging::SampleType::U16;
    // A plane number of 0 or more means a band of one component; below 0 the samples of a pixel
    // lie together.
    const bool one = rows.Plane >= 0 || layout_.Channels == 1;
    const std::size_t first = rows.Plane >= 0 ? static_cast<std::size_t>(rows.Plane) : 0;
    if (wide) {
        one ? SumBand<std::uint16_t, 1>(rows, span, across, down, cells, table_.data(), first,
                                        local.data())
            : SumBand<std::uint16_t, 3>(rows, span, across, down, cells, table_.data(), first,
                                        local.data());
    } else {
        one ? SumBand<std::uint8_t, 1>(rows, span, across, down, cells, table_.data(), first,
                                       local.data())
            : SumBand<std::uint8_t, 3>(rows, span, across, down, cells, table_.data(), first,
                                       local.data());
    }
    const std::lock_guard lock(mutex_);
    for (std::int64_t r = 0; r < cells.Rows; ++r) {
        const auto target =
            static_cast<std::size_t>(((cells.FirstRow + r) * size_.Width + cells.FirstColumn) * 3);
        const auto source = static_cast<std::size_t>(r * cells.Columns * 3);
        for (std::size_t i = 0; i < static_cast<std::size_t>(cells.Columns) * 3; ++i) {
            // Added, not assigned: a copy pixel on the border of two bands, or fed by separate
            // planes, receives several contributions. Their order does not matter.
            sums_[target + i] += local[source + i];
        }
    }
}

// Takes no lock, so it must not run until the pass has ended and no worker is adding.
DisplayCopy DisplayCopyBuilder::Finish() const {
    DisplayCopy copy;
    copy.Width = size_.Width;
    copy.Height = size_.Height;
    copy.Pixels.resize(static_cast<std::size_t>(size_.Width) *
                       static_cast<std::size_t>(size_.Height));
    const CopyAxis across{layout_.Width, size_.Width};
    const CopyAxis down{layout_.Height, size_.Height};
    const bool grey = layout_.Channels == 1;
    for (std::int32_t r = 0; r < size_.Height; ++r) {
        const std::int64_t rows = down.Start(r + 1) - down.Start(r);
        for (std::int32_t c = 0; c < size_.Width; ++c) {
            // The pixel count comes from the same boundaries that assigned the pixels, so it
            // matches the sum once the whole image has been read.
            const auto count =
                static_cast<std::uint64_t>(rows * (across.Start(c + 1) - across.Start(c)));
            const std::size_t i =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(size_.Width) +
                static_cast<std::size_t>(c);
            // Half the count is added to round to nearest: a sum of 1003 over 4 pixels gives 1005
            // / 4 = 251.
            auto mean = [&](std::size_t k) {
                return static_cast<std::uint32_t>((sums_[i * 3 + k] + count / 2) / count);
            };
            const std::uint32_t red = mean(0);
            // A grey picture fills only the first sum, which therefore serves all three colours.
            copy.Pixels[i] =
                grey ? imaging::Rgb(red, red, red) : imaging::Rgb(red, mean(1), mean(2));
        }
    }
    return copy;
}

// ---- Clipping marks ------------------------------------------------------------------------

ClippingMarkBuilder::ClippingMarkBuilder(const ClippingSettings& settings,
                                         const imaging::StreamLayout& layout,
                                         imaging::PixelSize size)
    : settings_(settings),
      layout_(layout),
      size_(size),
      area_(settings.Region ? *settings.Region : ImageRegion{0, 0, layout.Width, layout.Height}) {
    // One byte per copy pixel, holding the highlight and shadow bits of the channels together.
    bits_.assign(static_cast<std::size_t>(size.Width) * static_cast<std::size_t>(size.Height), 0);
}

void ClippingMarkBuilder::Start(unsigned /*workers*/) {
    const std::lock_guard lock(mutex_);
    std::fill(bits_.begin(), bits_.end(), 0);
}

// Gives the channel's bit for a burnt sample, the same bit moved up by kShadowShift for a black
// one, and 0 for anything between. The position matters only in RAW mode, where it decides the
// channel.
std::uint8_t ClippingMarkBuilder::Bits(std::uint32_t value, int component, std::int32_t x,
                                       std::int32_t y) const {
    // The channel (0..2) and its burnt threshold, as the analysis counts them.
    int channel = component;
    std::size_t burnt = component == 0 ? kBurntRed : component == 1 ? kBurntGreen1 : kBurntBlue;
    if (settings_.Raw) {
        const std::optional<Channel> site = BayerChannel(x, y, settings_.BayerPattern);
        // A site to which the pattern assigns no channel leaves no mark.
        if (!site) {
            return 0;
        }
        channel = static_cast<int>(ChannelIndex(*site));
        burnt = BurntIndexOfBayerSite(*site, y);
    }
    // Thresholds are on the scaled levels, so the stored value is multiplied up first, in 64 bits
    // to rule out overflow.
    const std::int64_t level = std::int64_t{value} * settings_.LevelScale;
    const auto bit = static_cast<std::uint8_t>(1u << channel);
    // Black is tested first and returns, so one sample cannot be both shadow and highlight even if
    // the thresholds overlap. Both limits are inclusive.
    if (level <= settings_.Black) {
        return static_cast<std::uint8_t>(bit << kShadowShift);
    }
    return level >= settings_.Burnt[burnt] ? bit : std::uint8_t{0};
}

void ClippingMarkBuilder::Take(const imaging::PixelBand& rows, unsigned /*worker*/) {
    // Pixels outside the region are left unmarked, while the axes below still span the whole
    // image, which keeps marks in the display copy's coordinates.
    const Span span = Clip(rows, area_);
    // RAW mode reads the first component only.
    if (span.Empty() || rows.Plane > 2 || (settings_.Raw && rows.Plane > 0)) {
        return;
    }
    const CopyAxis across{layout_.Width, size_.Width};
    const CopyAxis down{layout_.Height, size_.Height};
    const BandCells cells = CellsOf(span, across, down);
    std::vector<std::uint8_t> local(static_cast<std::size_t>(cells.Columns * cells.Rows), 0);
    const bool wide = layout_.Type == imaging::SampleType::U16;
    const std::size_t perPixel =
        rows.Plane >= 0 ? std::size_t{1} : static_cast<std::size_t>(layout_.Channels);
    const bool grey = layout_.Channels == 1 && !settings_.Raw;
    // RAW mode looks at one sample per pixel, and otherwise samples after the third are skipped.
    const std::size_t components = settings_.Raw ? 1 : std::min<std::size_t>(perPixel, 3);
    const int firstComponent = rows.Plane >= 0 ? rows.Plane : 0;
    ForEachPixel(span, across, down, cells, [&](std::size_t cell, std::int32_t x, std::int32_t y) {
        const std::uint8_t* row = rows.Data + static_cast<std::size_t>(y - rows.Y) * rows.Stride;
        const std::size_t at = static_cast<std::size_t>(x - rows.X) * perPixel;
        std::uint8_t bits = 0;
        for (std::size_t k = 0; k < components; ++k) {
            const std::uint32_t value = SampleAt(row, wide, at + k);
            if (grey) {
                // A grey sample stands for all three channels.
                for (int ch = 0; ch < 3; ++ch) {
                    bits |= Bits(value, ch, x, y);
                }
            } else {
                bits |= Bits(value, firstComponent + static_cast<int>(k), x, y);
            }
        }
        // A single clipped pixel marks its whole copy pixel, so reduction does not hide small
        // clipped spots. Averaging first would lose them.
        local[cell] |= bits;
    });
    const std::lock_guard lock(mutex_);
    for (std::int64_t r = 0; r < cells.Rows; ++r) {
        const auto target =
            static_cast<std::size_t>((cells.FirstRow + r) * size_.Width + cells.FirstColumn);
        const auto source = static_cast<std::size_t>(r * cells.Columns);
        for (std::size_t i = 0; i < static_cast<std::size_t>(cells.Columns); ++i) {
            // Merging by OR gives the same result whatever order the bands arrive in, and keeps
            // marks from neighbouring bands in a shared copy pixel.
            bits_[target + i] |= local[source + i];
        }
    }
}

ClippingMask ClippingMarkBuilder::Finish() const {
    ClippingMask mask;
    // Image size and grid size are both the copy's, so the mask has one cell per displayed copy
    // pixel.
    mask.ImageWidth = size_.Width;
    mask.ImageHeight = size_.Height;
    mask.Columns = size_.Width;
    mask.Rows = size_.Height;
    mask.Bits = bits_;
    const CopyAxis across{layout_.Width, size_.Width};
    const CopyAxis down{layout_.Height, size_.Height};
    // First and last are both inclusive. With 1000 columns reduced to 100, a region at 100 that is
    // 50 wide runs from column 10 to column 14.
    mask.FirstColumn = static_cast<std::int32_t>(across.Of(area_.X));
    mask.FirstRow = static_cast<std::int32_t>(down.Of(area_.Y));
    mask.LastColumn = static_cast<std::int32_t>(across.Of(std::int64_t{area_.X} + area_.Width - 1));
    mask.LastRow = static_cast<std::int32_t>(down.Of(std::int64_t{area_.Y} + area_.Height - 1));
    return mask;
}

// ---- Progress ------------------------------------------------------------------------------

StreamProgress::StreamProgress(Host& host, std::string text, const imaging::StreamLayout& layout,
                               imaging::RowSink* next, imaging::RowSink* also)
    : host_(host),
      text_(std::move(text)),
      layout_(layout),
      next_(next),
      also_(also),
      owner_(std::this_thread::get_id()) {}

void StreamProgress::Start(unsigned workers) {
    // Counters restart with the pass, or a second pass would begin at the percentage the first one
    // reached.
    taken_ = 0;
    shown_ = 0;
    for (imaging::RowSink* sink : {next_, also_}) {
        if (sink != nullptr) {
            sink->Start(workers);
        }
    }
}

double StreamProgress::NanosPerPixel() const {
    double sum = 0;
    for (const imaging::RowSink* sink : {next_, also_}) {
        if (sink != nullptr) {
            sum += sink->NanosPerPixel();
        }
    }
    // Both sinks process each band one after the other on the calling thread, so their costs add
    // up.
    return sum;
}

void StreamProgress::Take(const imaging::PixelBand& rows, unsigned worker) {
    for (imaging::RowSink* sink : {next_, also_}) {
        if (sink != nullptr) {
            sink->Take(rows, worker);
        }
    }
    // Remembered for the total below: planar data delivers every pixel once per channel.
    if (rows.Plane >= 0) {
        planar_ = true;
    }
    const std::uint64_t taken = taken_ += static_cast<std::uint64_t>(std::max(rows.Width, 0)) *
                                          static_cast<std::uint64_t>(std::max(rows.Rows, 0));
    // Workers only count. Just the thread that created this object goes on to call the host and
    // change shown_.
    if (std::this_thread::get_id() != owner_) {
        return;
    }
    // For 1000 x 1000 pixels with 3 channels of 16 bits, 6,000,000 bytes are 3,000,000 samples,
    // the total for planar bands; interleaved bands add up to 1,000,000.
    const std::uint64_t total = HeldBytes(layout_) /
                                (layout_.Type == imaging::SampleType::U16 ? 2 : 1) /
                                (planar_ ? 1 : static_cast<std::uint64_t>(layout_.Channels));
    const auto tenths = static_cast<int>(std::min<std::uint64_t>(
        10, total == 0 ? 10 : taken * 10 / std::max<std::uint64_t>(total, 1)));
    // The status changes once per new tenth: 340,000 of 1,000,000 shows 30%. The full 100% is left
    // out.
    if (tenths > shown_ && tenths < 10) {
        shown_ = tenths;
        host_.SetAction(text_ + " " + std::to_string(tenths * 10) + "%");
    }
}

// ---- Window procedures ---------------------------------------------------------------------

StreamOpening LoadStreamedImage(AnalysisState& state, Host& host, const std::string& path,
                                imaging::PixelSize screen, MarksRequest* marks) {
    // Returns before the picture is accepted for streaming leave this value, which tells the
    // caller to take the ordinary way.
    StreamOpening result = StreamOpening::DecodeWhole;
    const Outcome guarded = Guarded(host, kLoadImageContext, [&] {
        imaging::StreamResult opened =
            imaging::OpenPixelStream(path, imaging::LoadOptions{kMinAnalysedBits});
        // Failures and refusals are LoadImage's to report, in its own words.
        if (opened.Code != imaging::LoadCode::Ok || opened.HeaderOnly || !opened.Stream ||
            HeldBytes(opened.Stream->Layout()) <= state.StreamBudget) {
            return;
        }
        // From here on, leaving early or by an exception means failure, until the last step sets
        // Streamed.
        result = StreamOpening::Failed;
        host.SetAction("Loading 16-bit data...");
        const imaging::StreamLayout layout = opened.Stream->Layout();
        const imaging::PixelSize copySize =
            DisplayCopySize(layout.Width, layout.Height, screen, state.StreamBudget);
        DisplayCopyBuilder builder(layout, copySize);

        // The new picture goes in for the pass; the previous one comes back if it fails (the
        // analysis commits its tables only when it succeeds).
        imaging::DecodedImage heldBefore = std::move(state.Bitmap);
        // A moved-from picture need not be empty, and an empty Bitmap is how ProcessStreamedImage
        // recognises a streamed one.
        state.Bitmap = imaging::DecodedImage{};
        std::shared_ptr<const imaging::PixelStream> streamBefore = std::move(state.Stream);
        std::shared_ptr<const DisplayCopy> displayBefore = std::move(state.Display);
        const std::int32_t widthBefore = state.ImageWidth;
        const std::int32_t heightBefore = state.ImageHeight;
        const std::int16_t depthBefore = state.BitDepth;
        const std::optional<ImageRegion> regionBefore = state.Region;
        const bool saturationBefore = state.BurntFromSaturation;
        state.Stream = opened.Stream;
        state.ImageWidth = layout.Width;
        state.ImageHeight = layout.Height;
        state.BitDepth = opened.Header.BitsPerComponent;
        state.Region.reset();  // a region belongs to the image it was drawn on
        state.BurntFromSaturation = false;
        if (AnalyseStreamed(state, host, copySize, &builder, marks) != Outcome::Done) {
            // Everything replaced above has to be put back here; a field added to the swap needs
            // its line in this block too.
            state.Bitmap = std::move(heldBefore);
            state.Stream = std::move(streamBefore);
            state.Display = std::move(displayBefore);
            state.ImageWidth = widthBefore;
            state.ImageHeight = heightBefore;
            state.BitDepth = depthBefore;
            state.Region = regionBefore;
            state.BurntFromSaturation = saturationBefore;
            return;
        }
        // The previous picture was kept only for going back, so its memory is released before the
        // new copy is built.
        heldBefore = imaging::DecodedImage{};
        state.Display = std::make_shared<const DisplayCopy>(builder.Finish());
        // A display failure is reported inside this call and does not undo the load, as the
        // analysis is already complete.
        ShowDisplayCopy(state, host);
        host.SetImagePath(path);
        result = StreamOpening::Streamed;
    });
    // An exception while opening would leave DecodeWhole in result, but the user has already seen
    // that error, so Failed is returned instead.
    return guarded == Outcome::Done ? result : StreamOpening::Failed;
}

Outcome ProcessStreamedImage(AnalysisState& state, Host& host, MarksRequest* marks) {
    // A picture held in memory takes the ordinary analysis, and the marks request is then left
    // untouched.
    if (!state.Stream || !state.Display || !state.Bitmap.Empty()) {
        return ProcessLoadedImage(state, host);
    }
    // The display copy does not depend on the analysis settings, so none is rebuilt and only its
    // size is needed for the marks.
    return AnalyseStreamed(state, host, {state.Display->Width, state.Display->Height}, nullptr,
                           marks);
}

void ShowDisplayCopy(AnalysisState& state, Host& host) {
    Guarded(host, kShowImageContext, [&] {
        host.SetAction("Displaying image...");
        // Written as a negated comparison so that NaN is refused as well; gamma is a divisor
        // below.
        if (!(state.Gamma > 0.0F) || !std::isfinite(state.Gamma)) {
            throw LevranoError(ErrorNumber::OutOfRange,
                               "Invalid gamma " + std::to_string(state.Gamma));
        }
        const std::optional<imaging::PixelSize> pane = host.ImagePaneSize();
        if (!pane || !state.Display) {
            return;
        }
        const DisplayCopy& copy = *state.Display;
        imaging::RasterComponent picture;
        picture.CreateCanvas(copy.Width, copy.Height, 0);
        // Copied as one block from row 0, which relies on the canvas rows following each other
        // without gaps.
        std::copy(copy.Pixels.begin(), copy.Pixels.end(), picture.RgbRow(0));
        // In the other modes the copy is shown at its own reduced size.
        if (state.FitMode == PictureFit::Fit || state.FitMode == PictureFit::Stretch) {
            // The size the whole image would be shown at, so that the pane looks as it would.
            const PictureSize size = DisplayedPictureSize(state.FitMode, pane->Width, pane->Height,
                                                          state.ImageWidth, state.ImageHeight);
            picture.ScaleTo(size.Width, size.Height);
        }
        // A gamma setting of 2.2 gives 1 here, and 1.1 gives 2.
        picture.ApplyGamma(2.2 / static_cast<double>(state.Gamma));
        host.ShowImagePicture(picture.View());
    });
}

ClippingMask StreamedClippingMask(const AnalysisState& state, Host& host, Bayer bayerPattern) {
    if (!state.Stream || !state.Display) {
        throw LevranoError(ErrorNumber::InvalidArgument, "No streamed picture is loaded");
    }
    const imaging::StreamLayout& layout = state.Stream->Layout();
    // Built at the display copy's size, so the marks can be laid over it directly. This costs a
    // complete read of the picture.
    ClippingMarkBuilder marks(ClippingSettingsOf(state, bayerPattern), layout,
                              {state.Display->Width, state.Display->Height});
    StreamProgress progress(host, "Finding clipped pixels...", layout, &marks);
    imaging::StreamResult read = imaging::ReadPixelStream(*state.Stream, progress);
    // A broken read throws, so a mask covering only some of the rows is not returned.
    if (read.Code != imaging::LoadCode::Ok) {
        throw LevranoError(ErrorNumber::FileIo, read.Message.empty()
                                                    ? std::string(imaging::ErrorString(read.Code))
                                                    : read.Message);
    }
    return marks.Finish();
}

double DisplayCopyScale(const AnalysisState& state) {
    if (!state.Display || state.Display->Width <= 0) {
        return 1.0;
    }
    // Image pixels per copy pixel, measured along the width: 6000 shown as 1500 gives 4. Without a
    // copy the scale is 1.
    return static_cast<double>(state.ImageWidth) / state.Display->Width;
}

}  // namespace levrano::analysis
