#include "analysis/histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <utility>
#include <vector>

#include "analysis/camera_raw_analysis.h"
#include "analysis/clipping_marks.h"
#include "analysis/histogram_internal.h"
#include "analysis/image_loading.h"
#include "analysis/plot_binning.h"
#include "analysis/reporting.h"
#include "analysis/statistics.h"
#include "imaging/pixel_stream.h"
#include "util/error.h"
#include "util/format.h"
#include "util/parallel.h"

namespace levrano::analysis {
namespace {

using imaging::DecodedImage;
using imaging::SampleType;

/// 256 log bins per EV: bin = floor(ln(v) * K) + 4096.
constexpr double kBinsPerNaturalLog = 256.0 / std::numbers::ln2;
constexpr std::int32_t kLogBinOffset = kLogBins;

/// Each worker counts at least this many samples, so that small images stay on one thread and
/// the per-thread tables are worth their merge.
constexpr std::size_t kMinSamplesPerChunk = std::size_t{1} << 20;
/// Rows are handed out in blocks of about this many samples, one block at a time, so that a
/// thread on a core that others share counts fewer of them.
constexpr std::size_t kSamplesPerBlock = std::size_t{1} << 18;

bool IsEven(std::int32_t n) {
    const double half = static_cast<double>(n) / 2.0;
    return half == std::floor(half);
}

bool IsOdd(std::int32_t n) {
    return !IsEven(n);
}

ChannelTable ZeroTable(int length) {
    ChannelTable table;
    for (auto& channel : table) {
        channel.assign(static_cast<std::size_t>(length), 0);
    }
    return table;
}

/// Rows of samples wherever they lie: row y of the image at Base + (y - Y0) * Stride, its
/// pixel x at sample (x - X0) * Channels.
struct RowView {
    const std::uint8_t* Base = nullptr;
    std::size_t Stride = 0;
    std::int32_t X0 = 0;
    std::int32_t Y0 = 0;
    std::size_t Channels = 1;
};

RowView WholeImage(const DecodedImage& bitmap) {
    return {bitmap.Data.get(), bitmap.RowBytes(), 0, 0, static_cast<std::size_t>(bitmap.Channels)};
}

template <class Sample>
const Sample* RowPointer(const RowView& view, std::int32_t y) {
    return reinterpret_cast<const Sample*>(view.Base +
                                           static_cast<std::size_t>(y - view.Y0) * view.Stride);
}

/// One thread's counts. 16-bit samples are counted in 16 bits: half the cache of 32-bit
/// counters, so that the three 64 Ki tables of an RGB image fit a core's L2 beside the rows
/// streaming through; a counter that wraps past 65535 notes its index in Wraps, each note
/// standing for 65536 more. 8-bit tables fit the L1 cache either way and keep 32 bits.
template <class Counter>
struct ThreadCounts {
    Counter* Table = nullptr;  ///< in a CountBlock; none until the thread counts
    std::vector<std::uint32_t> Wraps;
};

struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};

/// The zeroed tables of all threads in one block from calloc. A block this large comes straight
/// from the system already zero: each page is filled in when its thread first counts into it,
/// on that thread, and the whole block goes back at once. A table of its own for each thread
/// costs a memset each and an unmapping each on the thread that merges (about a millisecond
/// for 15 tables of 16-bit counts). Large blocks ask for huge pages: the counts jump about
/// tables of a few hundred kilobytes, a few entries of the address cache where small pages
/// take a hundred, and handing back thousands of small pages takes another millisecond.
template <class Counter>
class CountBlock {
  public:
    CountBlock(std::size_t tables, std::size_t tableSize) : tableSize_(tableSize) {
        const std::size_t bytes = std::max<std::size_t>(tables, 1) * tableSize * sizeof(Counter);
        const bool huge = bytes >= kHugePage;
        const std::size_t whole = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        // Room to start the tables on a huge page and end them on one.
        block_.reset(static_cast<std::uint8_t*>(std::calloc(huge ? whole + kHugePage : bytes, 1)));
        if (block_ == nullptr) {
            throw std::bad_alloc();
        }
        std::uint8_t* start = block_.get();
        if (huge) {
            const auto at = reinterpret_cast<std::uintptr_t>(start);
            start += ((at + kHugePage - 1) & ~(kHugePage - 1)) - at;
            ::madvise(start, whole, MADV_HUGEPAGE);
        }
        tables_ = reinterpret_cast<Counter*>(start);
    }

    [[nodiscard]] Counter* Table(std::size_t index) const { return tables_ + index * tableSize_; }

  private:
    static constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

    std::size_t tableSize_;
    std::unique_ptr<std::uint8_t, FreeBlock> block_;
    Counter* tables_ = nullptr;
};

/// Counts the component values of columns [x0, x1) of rows [y0, y1) into `counts`, `values`
/// counts per slot. Slots: RGB colour 0..2 = red, green, blue; RGB grey 0 = the sample; RAW
/// 0..3 = Bayer site (y odd) * 2 + (x odd) in image coordinates, holding the first component.
/// `slot` moves a one-channel view to the slot of its channel (planes of an RGB file).
template <class Sample, class Counter>
void CountRows(const RowView& view, bool raw, std::int32_t x0, std::int32_t x1, std::int32_t y0,
               std::int32_t y1, ThreadCounts<Counter>& counts, std::size_t values,
               std::size_t slot = 0) {
    // Sites go by image columns; samples are indexed from the view's first column.
    const bool oddFirst = (x0 & 1) != 0;
    const auto first = static_cast<std::size_t>(x0 - view.X0);
    const auto end = static_cast<std::size_t>(x1 - view.X0);
    const std::size_t stride = view.Channels;
    Counter* const base = counts.Table;
    Counter* const table = base + slot * values;
    const auto add = [&](Counter* counter) {
        ++*counter;
        if constexpr (sizeof(Counter) < sizeof(std::uint32_t)) {
            if (*counter == 0) [[unlikely]] {
                counts.Wraps.push_back(static_cast<std::uint32_t>(counter - base));
            }
        }
    };
    for (std::int32_t y = y0; y < y1; ++y) {
        const auto* row = RowPointer<Sample>(view, y);
        if (raw) {
            Counter* even = table + static_cast<std::size_t>(y & 1) * 2 * values;
            Counter* odd = even + values;
            if (oddFirst) {
                std::swap(even, odd);  // the first counted column is an odd site
            }
            std::size_t x = first;
            for (; x + 1 < end; x += 2) {
                add(even + row[x * stride]);
                add(odd + row[(x + 1) * stride]);
            }
            if (x < end) {
                add(even + row[x * stride]);
            }
        } else if (stride == 3) {
            Counter* red = table;
            Counter* green = table + values;
            Counter* blue = table + 2 * values;
            const Sample* stop = row + 3 * end;
            for (const Sample* p = row + 3 * first; p != stop; p += 3) {
                add(red + p[0]);
                add(green + p[1]);
                add(blue + p[2]);
            }
        } else {
            for (std::size_t x = first; x < end; ++x) {
                add(table + row[x]);
            }
        }
    }
}

/// The per-thread tables summed (wrapped 16-bit counters included).
template <class Counter>
std::vector<std::uint32_t> MergeCounts(std::vector<ThreadCounts<Counter>>& partial,
                                       std::size_t tableSize) {
    std::erase_if(partial,
                  [](const ThreadCounts<Counter>& counts) { return counts.Table == nullptr; });
    // On this thread, table after table in vector steps: 15 tables of 16-bit counts take about
    // half a millisecond, less than starting threads to share them out would (measured).
    std::vector<std::uint32_t> total(tableSize, 0);
    for (const ThreadCounts<Counter>& counts : partial) {
        const Counter* table = counts.Table;
        for (std::size_t i = 0; i < tableSize; ++i) {
            total[i] += table[i];
        }
    }
    for (const ThreadCounts<Counter>& counts : partial) {
        for (const std::uint32_t index : counts.Wraps) {
            total[index] += 65536;
        }
    }
    return total;
}

/// Component-value counts of the area, per slot (see CountRows), summed over workers.
template <class Sample, class Counter>
std::vector<std::uint32_t> CountComponentsOf(const DecodedImage& bitmap, bool raw,
                                             const ImageRegion& area, std::size_t slotCount,
                                             std::size_t values, unsigned workers) {
    const std::size_t tableSize = slotCount * values;
    const std::size_t rowSamples = std::max<std::size_t>(
        1, static_cast<std::size_t>(area.Width) * static_cast<std::size_t>(bitmap.Channels));
    const auto rows = static_cast<std::size_t>(area.Height);
    const std::size_t samples = rowSamples * rows;
    const auto threads = static_cast<unsigned>(
        std::clamp<std::size_t>(samples / kMinSamplesPerChunk, 1, std::max(1u, workers)));
    const std::size_t blockRows = std::max<std::size_t>(1, kSamplesPerBlock / rowSamples);
    std::vector<ThreadCounts<Counter>> partial(threads);
    const CountBlock<Counter> block(threads, tableSize);
    util::ParallelBlocks(
        rows, blockRows, threads, [&](std::size_t begin, std::size_t end, unsigned worker) {
            ThreadCounts<Counter>& counts = partial[worker];
            if (counts.Table == nullptr) {
                counts.Table = block.Table(worker);
            }
            CountRows<Sample>(WholeImage(bitmap), raw, area.X, area.X + area.Width,
                              static_cast<std::int32_t>(begin) + area.Y,
                              static_cast<std::int32_t>(end) + area.Y, counts, values);
        });
    return MergeCounts(partial, tableSize);
}

std::vector<std::uint32_t> CountComponents(const DecodedImage& bitmap, bool raw,
                                           const ImageRegion& area, std::size_t slotCount,
                                           std::size_t values, unsigned workers) {
    if (bitmap.Type == SampleType::U16) {
        return CountComponentsOf<std::uint16_t, std::uint16_t>(bitmap, raw, area, slotCount, values,
                                                               workers);
    }
    return CountComponentsOf<std::uint8_t, std::uint32_t>(bitmap, raw, area, slotCount, values,
                                                          workers);
}

std::string OutsideTableMessage(std::size_t value, const internal::AccumulationSettings& s) {
    const auto level = static_cast<std::int64_t>(value) * s.LevelScale;
    return "Level " + std::to_string(level) + " is outside the table 0..65535: component value " +
           std::to_string(value) + " exceeds the " + std::to_string(s.BitDepth) + "-bit range";
}

/// Pixels of the image as a 32-bit count; throws on overflow.
std::int32_t PixelCount(std::int32_t width, std::int32_t height) {
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    if (pixels > std::numeric_limits<std::int32_t>::max() ||
        pixels < std::numeric_limits<std::int32_t>::min()) {
        throw LevranoError(ErrorNumber::Overflow, "Overflow: " + std::to_string(width) + "x" +
                                                      std::to_string(height) +
                                                      " is more than 2147483647 pixels");
    }
    return static_cast<std::int32_t>(pixels);
}

/// Hands every row to two sinks.
class TeeSink final : public imaging::RowSink {
  public:
    TeeSink(imaging::RowSink& first, imaging::RowSink& second) : first_(first), second_(second) {}
    void Start(unsigned workers) override {
        first_.Start(workers);
        second_.Start(workers);
    }
    // The second sink reads the rows while the first has just left them in the cache: a large
    // band goes to both a few rows at a time.
    void Take(const imaging::PixelBand& rows, unsigned worker) override {
        constexpr std::size_t kPieceBytes = std::size_t{32} << 10;
        const auto step = static_cast<std::int32_t>(
            std::clamp<std::size_t>(kPieceBytes / std::max<std::size_t>(rows.Stride, 1), 1,
                                    static_cast<std::size_t>(std::max(rows.Rows, 1))));
        for (std::int32_t r = 0; r < rows.Rows; r += step) {
            imaging::PixelBand piece = rows;
            piece.Y = rows.Y + r;
            piece.Rows = std::min(step, rows.Rows - r);
            piece.Data = rows.Data + static_cast<std::size_t>(r) * rows.Stride;
            first_.Take(piece, worker);
            second_.Take(piece, worker);
        }
    }
    [[nodiscard]] double NanosPerPixel() const override {
        return first_.NanosPerPixel() + second_.NanosPerPixel();
    }

  private:
    imaging::RowSink& first_;
    imaging::RowSink& second_;
};

void Analyse(AnalysisState& state, Host& host, imaging::RowSink* also, bool clippingSets) {
    MatchCameraRawPixels(state);
    if (state.BitDepth > 16) {
        throw LevranoError(ErrorNumber::Unsupported,
                           "Image has " + std::to_string(state.BitDepth) +
                               " bits depth. More than 16-bit images not permitted");
    }
    const DecodedImage& bitmap = state.Bitmap;
    // A streamed file is read again by every analysis; its pixels are never held.
    const imaging::PixelStream* stream = bitmap.Empty() ? state.Stream.get() : nullptr;
    const bool streamMatches = stream != nullptr && stream->Layout().Width == state.ImageWidth &&
                               stream->Layout().Height == state.ImageHeight;
    if (!streamMatches && (bitmap.Empty() || bitmap.Width != state.ImageWidth ||
                           bitmap.Height != state.ImageHeight)) {
        throw LevranoError(ErrorNumber::OutOfRange, "No loaded image matches the image size " +
                                                        std::to_string(state.ImageWidth) + "x" +
                                                        std::to_string(state.ImageHeight));
    }
    if (!(state.Gamma > 0.0F) || !std::isfinite(state.Gamma)) {
        throw LevranoError(ErrorNumber::OutOfRange, "Invalid gamma " + std::to_string(state.Gamma));
    }
    // The pixel count must fit 32 bits (the caption and the report count in it).
    PixelCount(state.ImageWidth, state.ImageHeight);

    const std::int16_t levelScale = LevelScaleOf(state.BitDepth);
    const std::int32_t maxLevel = MaxLevelOf(state.BitDepth);
    const bool resetBurnt = maxLevel != state.MaxLevelPrevious;
    const std::int32_t burntThreshold = resetBurnt ? maxLevel : state.BurntThreshold;

    internal::AccumulationSettings settings;
    settings.BitDepth = state.BitDepth;
    settings.LevelScale = levelScale;
    settings.Raw = state.RawMode;
    if (state.RawMode) {
        // The options are read once per analysis; a pattern other than the first three is GBRG.
        settings.BayerPattern = AnalysedPattern(host.BayerPatternOption());
    }
    settings.Workers = util::WorkerCount();
    if (state.Region && !RegionFits(*state.Region, state.ImageWidth, state.ImageHeight)) {
        throw LevranoError(
            ErrorNumber::InvalidArgument,
            "The " + RegionDescription(*state.Region, state.ImageWidth, state.ImageHeight) +
                " does not lie inside the image");
    }
    settings.Region = state.Region;

    // Everything is built apart and only then committed, so a failure leaves the previous
    // analysis whole (tables, scale and threshold agree with each other).
    internal::HistogramTables tables;
    std::optional<CameraRawFigures> cameraRaw;
    std::optional<ClippingCounts> clipping;
    std::int32_t burnt = burntThreshold;
    if (state.RawMode && IsSensorMosaic(bitmap)) {
        internal::SensorTables sensor =
            internal::AccumulateSensor(bitmap, settings.BayerPattern, state.KeepBlack, levelScale,
                                       settings.Workers, settings.Region);
        if (state.BurntFromSaturation) {
            burnt = internal::BurntThresholdFromSaturation(sensor.Figures, maxLevel);
            tables = internal::TablesFromClipped(std::move(sensor.Histo), sensor.Clipped,
                                                 state.BlackThreshold, state.Gamma);
        } else {
            sensor.Figures.BurntThreshold = burnt;
            tables = internal::TablesFromLevels(std::move(sensor.Histo), state.BlackThreshold,
                                                burnt, state.Gamma);
        }
        cameraRaw = std::move(sensor.Figures);
    } else {
        // Thresholds under the lowest allowed belong to a camera raw's sensor values.
        burnt = std::max(burntThreshold, kLowestBurntThreshold);
        if (streamMatches) {
            // The sets of clipped channels are counted as the rows pass.
            ClippingSettings s;
            s.Raw = state.RawMode;
            s.BayerPattern = settings.BayerPattern;
            s.LevelScale = levelScale;
            s.Burnt.fill(burnt);
            s.Black = state.BlackThreshold;
            s.Region = settings.Region;
            ClippingStreamCounter sets(s, stream->Layout());
            // The caller's sink (the window's picture, its progress) takes the same pass.
            std::optional<TeeSink> both;
            if (also != nullptr) {
                both.emplace(sets, *also);
            }
            imaging::RowSink* extra = both ? static_cast<imaging::RowSink*>(&*both) : &sets;
            if (!clippingSets) {
                extra = also;
            }
            tables = internal::TablesFromLevels(
                internal::AccumulateStreamLevels(*stream, settings, extra), state.BlackThreshold,
                burnt, state.Gamma);
            if (clippingSets) {
                clipping = sets.Total();
            }
        } else {
            tables =
                internal::BuildTables(bitmap, settings, state.BlackThreshold, burnt, state.Gamma);
        }
    }

    state.LevelScale = levelScale;
    state.MaxLevel = maxLevel;
    if (resetBurnt) {
        state.MaxLevelPrevious = maxLevel;
    }
    if (resetBurnt || burnt != burntThreshold) {
        state.BurntThreshold = burnt;
        host.SetBurntThresholdText(std::to_string(state.BurntThreshold));
    }
    state.CameraRaw = std::move(cameraRaw);
    host.SetImageCaption(state.Region
                             ? RegionDescription(*state.Region, state.ImageWidth, state.ImageHeight)
                             : ImageCaption(state.ImageWidth, state.ImageHeight, state.BitDepth,
                                            host.DecimalMark()));
    state.Histo = std::move(tables.Histo);
    state.BlackCount = tables.BlackCount;
    state.BurntCount = tables.BurntCount;
    state.LogHisto = std::move(tables.LogHisto);
    state.Clipping = clipping;
    state.ClippingMarks = nullptr;
    if (bitmap.CameraRaw != nullptr) {
        // The report's line on fully clipped cells: the marks' count, as the analysis counted;
        // the marks are kept for a marked picture.
        auto marks = std::make_shared<AnalysedClippingMarks>();
        marks->BayerPattern = settings.BayerPattern;
        marks->Mask = ComputeClippingMask(bitmap, ClippingSettingsOf(state, settings.BayerPattern));
        state.Clipping = CountClipping(marks->Mask);
        state.ClippingMarks = std::move(marks);
    }

    CalculateStats(state, host);
    ComputeLinearPlotColumns(state, host);
    ComputeLogPlotColumns(state, host);
}

}  // namespace

namespace internal {

namespace {

/// Adds the component-value counts per slot (see CountRows) to `histo` on the 16-bit scale.
void LevelsFromCounts(const std::vector<std::uint32_t>& counts, std::size_t slotCount,
                      std::size_t values, const AccumulationSettings& settings,
                      ChannelTable& histo) {
    const std::size_t maxComponent = (std::size_t{1} << settings.BitDepth) - 1;
    for (std::size_t slot = 0; slot < slotCount; ++slot) {
        const std::uint32_t* slotCounts = counts.data() + slot * values;
        for (std::size_t v = maxComponent + 1; v < values; ++v) {
            if (slotCounts[v] != 0) {
                throw LevranoError(ErrorNumber::OutOfRange, OutsideTableMessage(v, settings));
            }
        }
        const std::size_t top = std::min(values - 1, maxComponent);
        auto add = [&](Channel channel) {
            auto& table = histo[ChannelIndex(channel)];
            for (std::size_t v = 0; v <= top; ++v) {
                table[v * static_cast<std::size_t>(settings.LevelScale)] +=
                    static_cast<std::int32_t>(slotCounts[v]);
            }
        };
        if (settings.Raw) {
            const auto x = static_cast<std::int32_t>(slot & 1);
            const auto y = static_cast<std::int32_t>(slot >> 1);
            const std::optional<Channel> channel = BayerChannel(x, y, settings.BayerPattern);
            if (!channel) {
                throw LevranoError(ErrorNumber::OutOfRange,
                                   "Invalid Bayer pattern " +
                                       std::to_string(static_cast<int>(settings.BayerPattern)));
            }
            add(*channel);
        } else if (slotCount == 1) {
            add(Channel::Red);
            add(Channel::Green);
            add(Channel::Blue);
        } else {
            add(static_cast<Channel>(slot));  // one slot per component, red first
        }
    }
}

}  // namespace

/// Counts streamed rows as CountComponents counts a held bitmap: every worker into its own
/// table, only the area's pixels, each keeping its place (and Bayer site) in the whole image.
template <class Sample, class Counter>
class StreamCounter final : public imaging::RowSink {
  public:
    StreamCounter(bool raw, const ImageRegion& area, std::size_t slotCount, std::size_t values,
                  std::size_t channels)
        : raw_(raw), area_(area), slotCount_(slotCount), values_(values), channels_(channels) {}

    void Start(unsigned workers) override {
        partial_.clear();
        partial_.resize(workers);
        block_.reset();
        block_.emplace(workers, slotCount_ * values_);
    }

    void Take(const imaging::PixelBand& rows, unsigned worker) override {
        const std::int32_t x0 = std::max(rows.X, area_.X);
        const auto x1 = static_cast<std::int32_t>(std::min<std::int64_t>(
            std::int64_t{rows.X} + rows.Width, std::int64_t{area_.X} + area_.Width));
        const std::int32_t y0 = std::max(rows.Y, area_.Y);
        const auto y1 = static_cast<std::int32_t>(std::min<std::int64_t>(
            std::int64_t{rows.Y} + rows.Rows, std::int64_t{area_.Y} + area_.Height));
        // RAW mode reads the first component only.
        if (x0 >= x1 || y0 >= y1 || (raw_ && rows.Plane > 0)) {
            return;
        }
        ThreadCounts<Counter>& counts = partial_[worker];
        if (counts.Table == nullptr) {
            counts.Table = block_->Table(worker);
        }
        const RowView view{rows.Data, rows.Stride, rows.X, rows.Y,
                           rows.Plane >= 0 ? std::size_t{1} : channels_};
        const auto slot = static_cast<std::size_t>(!raw_ && rows.Plane > 0 ? rows.Plane : 0);
        CountRows<Sample>(view, raw_, x0, x1, y0, y1, counts, values_, slot);
    }

    std::vector<std::uint32_t> Total() { return MergeCounts(partial_, slotCount_ * values_); }

  private:
    bool raw_;
    ImageRegion area_;
    std::size_t slotCount_;
    std::size_t values_;
    std::size_t channels_;
    std::optional<CountBlock<Counter>> block_;
    std::vector<ThreadCounts<Counter>> partial_;
};

template <class Sample, class Counter>
std::vector<std::uint32_t> CountStreamed(const imaging::PixelStream& stream, bool raw,
                                         const ImageRegion& area, std::size_t slotCount,
                                         std::size_t values, imaging::RowSink* also) {
    StreamCounter<Sample, Counter> counter(raw, area, slotCount, values,
                                           static_cast<std::size_t>(stream.Layout().Channels));
    std::optional<TeeSink> tee;
    if (also != nullptr) {
        tee.emplace(counter, *also);
    }
    imaging::StreamResult read =
        tee ? imaging::ReadPixelStream(stream, *tee) : imaging::ReadPixelStream(stream, counter);
    if (read.Code != imaging::LoadCode::Ok) {
        throw StreamReadFailure{read.Message.empty() ? std::string(imaging::ErrorString(read.Code))
                                                     : std::move(read.Message)};
    }
    return counter.Total();
}

namespace {

/// The checks every accumulation makes before counting: one or three channels, a depth of 1..16
/// bits and a level scale, a pixel count within the limits.
void CheckAccumulation(int channels, std::int32_t width, std::int32_t height,
                       const AccumulationSettings& settings) {
    if (channels != 1 && channels != 3) {
        throw LevranoError(ErrorNumber::Unsupported,
                           "Unsupported number of channels: " + std::to_string(channels));
    }
    if (settings.BitDepth < 1 || settings.BitDepth > 16 || settings.LevelScale < 1) {
        throw LevranoError(ErrorNumber::OutOfRange,
                           "Unsupported bit depth " + std::to_string(settings.BitDepth));
    }
    PixelCount(width, height);
}

/// The pixels counted: the region, or the whole image; a region outside the image is refused.
ImageRegion AnalysedArea(const AccumulationSettings& settings, std::int32_t width,
                         std::int32_t height) {
    const ImageRegion area = settings.Region ? *settings.Region : ImageRegion{0, 0, width, height};
    if (!RegionFits(area, width, height)) {
        throw LevranoError(
            ErrorNumber::InvalidArgument,
            "The " + RegionDescription(area, width, height) + " does not lie inside the image");
    }
    return area;
}

}  // namespace

ChannelTable AccumulateLevels(const DecodedImage& bitmap, const AccumulationSettings& settings) {
    CheckAccumulation(bitmap.Channels, bitmap.Width, bitmap.Height, settings);
    const std::size_t values = bitmap.Type == SampleType::U16 ? 65536 : 256;
    const std::size_t slotCount = settings.Raw ? 4 : static_cast<std::size_t>(bitmap.Channels);
    ChannelTable histo = ZeroTable(kLevels);
    if (bitmap.Empty() || bitmap.Width <= 0 || bitmap.Height <= 0) {
        return histo;
    }
    const ImageRegion area = AnalysedArea(settings, bitmap.Width, bitmap.Height);
    const std::vector<std::uint32_t> counts =
        CountComponents(bitmap, settings.Raw, area, slotCount, values, settings.Workers);
    LevelsFromCounts(counts, slotCount, values, settings, histo);
    return histo;
}

ChannelTable AccumulateStreamLevels(const imaging::PixelStream& stream,
                                    const AccumulationSettings& settings, imaging::RowSink* also) {
    const imaging::StreamLayout& layout = stream.Layout();
    CheckAccumulation(layout.Channels, layout.Width, layout.Height, settings);
    const bool wide = layout.Type == SampleType::U16;
    const std::size_t values = wide ? 65536 : 256;
    const std::size_t slotCount = settings.Raw ? 4 : static_cast<std::size_t>(layout.Channels);
    ChannelTable histo = ZeroTable(kLevels);
    if (layout.Width <= 0 || layout.Height <= 0) {
        return histo;
    }
    const ImageRegion area = AnalysedArea(settings, layout.Width, layout.Height);
    const std::vector<std::uint32_t> counts =
        wide ? CountStreamed<std::uint16_t, std::uint16_t>(stream, settings.Raw, area, slotCount,
                                                           values, also)
             : CountStreamed<std::uint8_t, std::uint32_t>(stream, settings.Raw, area, slotCount,
                                                          values, also);
    LevelsFromCounts(counts, slotCount, values, settings, histo);
    return histo;
}

void CountBlackBurnt(const ChannelTable& histo, std::int32_t blackThreshold,
                     std::int32_t burntThreshold, std::array<std::int32_t, kChannels>& black,
                     std::array<std::int32_t, kChannels>& burnt) {
    // A value is black when at or below the black threshold, otherwise burnt when at or above
    // the burnt one: both are runs of levels, so the histogram holds the answer.
    const auto lastBlack = std::min<std::int64_t>(blackThreshold, kLevels - 1);
    const auto firstBurnt =
        std::max<std::int64_t>({burntThreshold, std::int64_t{blackThreshold} + 1, 0});
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        std::int64_t blackSum = 0;
        std::int64_t burntSum = 0;
        for (std::int64_t l = 0; l <= lastBlack; ++l) {
            blackSum += histo[ch][static_cast<std::size_t>(l)];
        }
        for (std::int64_t l = firstBurnt; l < kLevels; ++l) {
            burntSum += histo[ch][static_cast<std::size_t>(l)];
        }
        black[ch] = static_cast<std::int32_t>(blackSum);
        burnt[ch] = static_cast<std::int32_t>(burntSum);
    }
}

std::vector<std::int32_t> LogBinsOfLevels(std::int32_t first, std::int32_t last, float gamma) {
    std::vector<std::int32_t> bins;
    if (last < first) {
        return bins;
    }
    bins.reserve(static_cast<std::size_t>(last - first) + 1);
    // The unrounded bin, gamma * K * ln(l / 65535), grows with the level by at least
    // gamma * K / 65535 a level, thousands of times the rounding of pow and log. So every level
    // a whole level below the point where the next bin begins lies in the bin of the last level
    // worked out exactly; only the levels next to that point are worked out again.
    const double perLog = static_cast<double>(gamma) * kBinsPerNaturalLog;
    std::int32_t level = first;
    while (level <= last) {
        const std::int32_t bin = LogBinOfLevel(level, gamma);
        bins.push_back(bin);
        ++level;
        const double next = bin < 0 ? -kLogBinOffset : bin + 1 - kLogBinOffset;
        const double begins = 65535.0 * std::exp(next / perLog);
        if (!(perLog > 0.0) || !(begins >= 0.0)) {
            continue;  // no steady growth to rely on: level by level
        }
        const std::int32_t same = begins > static_cast<double>(last) + 1.0
                                      ? last
                                      : static_cast<std::int32_t>(std::floor(begins)) - 1;
        for (; level <= same; ++level) {
            bins.push_back(bin);
        }
    }
    return bins;
}

ChannelTable BuildLogHistogram(const ChannelTable& histo, std::int32_t blackThreshold,
                               std::int32_t burntThreshold, float gamma) {
    ChannelTable log = ZeroTable(kLogBins);
    const std::int64_t first = std::max<std::int64_t>(std::int64_t{blackThreshold} + 1, 0);
    const std::int64_t last = std::min<std::int64_t>(std::int64_t{burntThreshold} - 1, kLevels - 1);
    if (last < first) {
        return log;
    }
    // Bins are found only where one may begin (see LogBinsOfLevels), a few thousand pow and
    // log calls instead of one per level; then added up in level order.
    const std::vector<std::int32_t> bins =
        LogBinsOfLevels(static_cast<std::int32_t>(first), static_cast<std::int32_t>(last), gamma);
    for (std::int64_t l = first; l <= last; ++l) {
        const std::int32_t bin = bins[static_cast<std::size_t>(l - first)];
        if (bin < 0 || bin >= kLogBins) {
            continue;  // more than 16 EV below the top (level 0 gives no bin at all)
        }
        const auto level = static_cast<std::size_t>(l);
        for (std::size_t ch = 0; ch < kChannels; ++ch) {
            if (histo[ch][level] > 0) {
                log[ch][static_cast<std::size_t>(bin)] += histo[ch][level];
            }
        }
    }
    return log;
}

HistogramTables BuildTables(const DecodedImage& bitmap, const AccumulationSettings& settings,
                            std::int32_t blackThreshold, std::int32_t burntThreshold, float gamma) {
    return TablesFromLevels(AccumulateLevels(bitmap, settings), blackThreshold, burntThreshold,
                            gamma);
}

HistogramTables TablesFromLevels(ChannelTable histo, std::int32_t blackThreshold,
                                 std::int32_t burntThreshold, float gamma) {
    HistogramTables tables;
    tables.Histo = std::move(histo);
    CountBlackBurnt(tables.Histo, blackThreshold, burntThreshold, tables.BlackCount,
                    tables.BurntCount);
    tables.LogHisto = BuildLogHistogram(tables.Histo, blackThreshold, burntThreshold, gamma);
    return tables;
}

HistogramTables TablesFromClipped(ChannelTable histo, const ChannelTable& clipped,
                                  std::int32_t blackThreshold, float gamma) {
    HistogramTables tables;
    std::array<std::int32_t, kChannels> none{};
    CountBlackBurnt(histo, blackThreshold, kLevels, tables.BlackCount, none);
    // A clipped site at or under the black threshold is black, as with one threshold.
    ChannelTable unclipped = histo;
    const auto firstBurnt = static_cast<std::size_t>(std::clamp(blackThreshold + 1, 0, kLevels));
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        std::int64_t burnt = 0;
        for (std::size_t l = firstBurnt; l < static_cast<std::size_t>(kLevels); ++l) {
            burnt += clipped[ch][l];
            unclipped[ch][l] -= clipped[ch][l];
        }
        tables.BurntCount[ch] = static_cast<std::int32_t>(burnt);
    }
    tables.LogHisto = BuildLogHistogram(unclipped, blackThreshold, kLevels, gamma);
    tables.Histo = std::move(histo);
    return tables;
}

}  // namespace internal

std::int16_t LevelScaleOf(std::int16_t bitDepth) {
    return static_cast<std::int16_t>(util::RoundHalfEven(std::pow(2.0, 16 - bitDepth)));
}

std::int32_t MaxLevelOf(std::int16_t bitDepth) {
    return static_cast<std::int32_t>(
        util::RoundHalfEven((std::pow(2.0, bitDepth) - 1) * LevelScaleOf(bitDepth)));
}

std::optional<Channel> BayerChannel(std::int32_t x, std::int32_t y, Bayer pattern) {
    switch (pattern) {
        case Bayer::Rggb:
            if (IsEven(x) && IsEven(y)) {
                return Channel::Red;
            }
            return IsOdd(x) && IsOdd(y) ? Channel::Blue : Channel::Green;
        case Bayer::Bggr:
            if (IsOdd(x) && IsOdd(y)) {
                return Channel::Red;
            }
            return IsEven(x) && IsEven(y) ? Channel::Blue : Channel::Green;
        case Bayer::Grbg:
            if (IsOdd(x) && IsEven(y)) {
                return Channel::Red;
            }
            return IsEven(x) && IsOdd(y) ? Channel::Blue : Channel::Green;
        case Bayer::Gbrg:
            if (IsEven(x) && IsOdd(y)) {
                return Channel::Red;
            }
            return IsOdd(x) && IsEven(y) ? Channel::Blue : Channel::Green;
        default:
            return std::nullopt;
    }
}

std::int32_t LogBinOfLevel(std::int32_t level, float gamma) {
    const double v = std::pow(static_cast<double>(level) / 65535.0, static_cast<double>(gamma));
    const double bin = std::floor(std::log(v) * kBinsPerNaturalLog);
    if (!(bin >= -kLogBinOffset)) {
        return -1;  // below bin 0, or level 0 (ln 0)
    }
    return static_cast<std::int32_t>(bin) + kLogBinOffset;
}

double CaptionMegapixels(std::int32_t width, std::int32_t height) {
    const std::int32_t pixels = PixelCount(width, height);
    return util::RoundHalfEven(static_cast<double>(pixels) / 10000.0) / 100.0;
}

std::string ImageCaption(std::int32_t width, std::int32_t height, std::int16_t bitDepth,
                         const std::string& decimalMark) {
    const double megapixels = CaptionMegapixels(width, height);
    return std::to_string(width) + "x" + std::to_string(height) + " (" +
           util::FormatShortest(megapixels, decimalMark) + " Mpx) " + std::to_string(bitDepth) +
           "-bit image";
}

std::string RefusedDepthMessage(std::int16_t bits) {
    return "Image has " + std::to_string(bits) +
           " bits depth. Less than 8-bit images not permitted";
}

Outcome ProcessLoadedImage(AnalysisState& state, Host& host) {
    return ProcessLoadedImage(state, host, nullptr);
}

Outcome ProcessLoadedImage(AnalysisState& state, Host& host, imaging::RowSink* also) {
    return ProcessLoadedImage(state, host, also, true);
}

Outcome ProcessLoadedImage(AnalysisState& state, Host& host, imaging::RowSink* also,
                           bool clippingSets) {
    host.ShowStats("", false);
    host.SetAction(state.RawMode ? "Calculating 16-bit RAW histogram..."
                                 : "Calculating 16-bit histogram...");
    if (state.BitDepth < kMinAnalysedBits) {
        host.ShowMessage(RefusedDepthMessage(state.BitDepth));
        host.SetAction("");
        return Outcome::Failed;
    }
    try {
        return Guarded(host, kProcessLoadedImageContext,
                       [&] { Analyse(state, host, also, clippingSets); });
    } catch (const internal::StreamReadFailure& failure) {
        // Reported as the load of a held picture would have reported it.
        ReportError(host, std::string(kLoadImageContext) + ": " + failure.Message);
        return Outcome::Failed;
    }
}

}  // namespace levrano::analysis
