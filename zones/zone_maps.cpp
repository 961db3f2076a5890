#include "zones/zone_maps.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "analysis/histogram.h"
#include "analysis/image_region.h"
#include "analysis/reporting.h"
#include "imaging/gif_file.h"
#include "imaging/output_files.h"
#include "imaging/pixel_stream.h"
#include "imaging/png_writer.h"
#include "imaging/raster_component.h"
#include "util/error.h"
#include "util/format.h"
#include "util/parallel.h"
#include "util/product.h"
#include "util/worker_team.h"
#include "zones/key_bar.h"
#include "zones/zone_names.h"
#include "zones/zone_painter.h"
#include "zones/zone_palette.h"
#include "zones/zone_shares.h"

namespace levrano::zones {
namespace {

constexpr std::int32_t kWatermarkSize = 8;
constexpr std::int32_t kWatermarkRise = 15;

void CheckState(const analysis::AnalysisState& state) {
    const imaging::DecodedImage& bitmap = state.Bitmap;
    // A picture that is not held is read again from its stream.
    imaging::StreamLayout shape{bitmap.Width,     bitmap.Height,   bitmap.BitsPerComponent,
                                bitmap.ValueBits, bitmap.Channels, bitmap.Type};
    if (bitmap.Empty()) {
        if (!state.Stream) {
            throw LevranoError(ErrorNumber::InvalidArgument, "No image is loaded");
        }
        shape = state.Stream->Layout();
    }
    if (state.ImageWidth != shape.Width || state.ImageHeight != shape.Height || shape.Width <= 0 ||
        shape.Height <= 0) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Image size " + std::to_string(state.ImageWidth) + "x" +
                               std::to_string(state.ImageHeight) +
                               " does not match the loaded pixels");
    }
    if (shape.Channels != 1 && shape.Channels != 3) {
        throw LevranoError(ErrorNumber::Unsupported,
                           "Unsupported number of channels: " + std::to_string(shape.Channels));
    }
    if (state.LevelScale < 1) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Invalid level scale " + std::to_string(state.LevelScale));
    }
    const auto gamma = static_cast<double>(state.Gamma);
    if (!std::isfinite(gamma) || gamma <= 0.0) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Invalid gamma " + std::to_string(state.Gamma));
    }
}

// A map the GIF format cannot hold is refused before four canvases of its size are made.
void CheckMapSize(std::int32_t canvasWidth, std::int32_t height) {
    if (canvasWidth > imaging::kMaxGifSide || height > imaging::kMaxGifSide) {
        throw LevranoError(ErrorNumber::Unsupported,
                           "The zone maps would be " + std::to_string(canvasWidth) + "x" +
                               std::to_string(height) + " pixels; a GIF holds at most " +
                               std::to_string(imaging::kMaxGifSide) + " pixels a side");
    }
}

// Key bar (when `layout` is given) and watermark on a band of a map whose row 0 is row `top0` of
// the map: the bar's columns start white, as on a fresh canvas. Box j, from the top, has the
// colour of zone 18 - j.
void DrawOverlay(imaging::RasterComponent& canvas, const ZonePalette& palette,
                 const KeyBarLayout* layout, std::int32_t imageWidth, std::int32_t imageHeight,
                 std::int32_t top0) {
    if (layout != nullptr) {
        canvas.SetFillColour(kWhite);
        canvas.PlotBox(imageWidth, 0, layout->BarWidth, canvas.CanvasHeight());
        const auto boxes = static_cast<std::int32_t>(layout->BoxTops.size());
        for (std::int32_t j = 0; j < boxes; ++j) {
            const imaging::Colour colour = palette[static_cast<std::size_t>(kBurntZone - j)];
            const std::int32_t top = layout->BoxTops[static_cast<std::size_t>(j)] - top0;
            canvas.SetPenColour(colour);
            canvas.SetFillColour(colour);
            canvas.PlotBox(imageWidth, top, layout->BarWidth, layout->BoxHeight);
            if (layout->Labels) {
                canvas.SetTextSize(layout->LabelSize);
                canvas.PlotText(kAnselAdamsLabels[static_cast<std::size_t>(j)],
                                imageWidth + layout->LabelOffset, top + 1, kRed);
            }
        }
    }
    canvas.SetTextSize(kWatermarkSize);
    canvas.PlotText(kWebAddress, 0, imageHeight - kWatermarkRise - top0, kRed);
}

// Rows [First, End) of the maps, painted and compressed together: one of the GIF's bands
// (Band), whatever the format, so that every core has bands to compress.
struct MapGroup {
    std::int32_t First = 0;
    std::int32_t End = 0;
    std::size_t Band = 0;
};

std::vector<MapGroup> MapGroups(std::int32_t canvasWidth, std::int32_t height) {
    const std::size_t bands = imaging::GifBandedFile::BandsOf(canvasWidth, height);
    const std::int32_t rows = imaging::GifBandedFile::BandHeight(canvasWidth, height);
    // A band a group, its four maps compressed in two pairs: small groups are little to hold,
    // start soon after their rows come, and many are in flight at once.
    std::vector<MapGroup> groups;
    for (std::size_t b = 0; b < bands; ++b) {
        const auto first = static_cast<std::int32_t>(b) * rows;
        groups.push_back({first, b + 1 == bands ? height : first + rows, b});
    }
    return groups;
}

// The rest of `colours` on a canvas whose palette begins with them.
void CompletePalette(imaging::RasterComponent& canvas,
                     const std::vector<imaging::Colour>& colours) {
    for (std::size_t c = canvas.Palette().size(); c < colours.size(); ++c) {
        canvas.PaletteIndex(colours[c]);
    }
}

// Band canvases of `rows` rows whose palettes begin with `colours`, in order.
void MakeBands(ZoneCanvases& bands, std::int32_t width, std::int32_t rows,
               const std::vector<imaging::Colour>& colours) {
    for (auto& band : bands) {
        band.CreateIndexedCanvas(width, rows, kWhite);
        for (const imaging::Colour colour : colours) {
            band.PaletteIndex(colour);
        }
    }
}

// Rows of a streamed picture for the groups, read by a second pass over the file on a thread of
// its own (or fed by another's pass) while the calling thread compresses: the decoders paint
// each group's rows (the area's columns alone) into the group's band canvases as they hand them
// out, so that no row is copied or read again once it has left the cache; a group is handed
// over once all its rows are painted, in any order. The decoders run at most a few megabytes of
// canvases ahead of the first group not yet compressed, or anywhere while fewer groups than
// that hold canvases: a worker whose rows lie further waits, so that only those are ever held.
// Should the rows stop coming while some wait (a file that delivers them out of order, a decoder
// that stopped), the waiting ends for good and the rest is simply painted: more to hold, never
// stuck. Files stored in planes (one channel at a time) and a decoder that starts again after
// groups were taken are gathered whole instead, and the maps made again from the whole area.
// Thrown on the maps' own thread when the maps made in another's pass are not to be kept:
// deliberately no std::exception, so that no failure is reported for it.
struct PassLost {};

class StreamedRows final : public imaging::RowSink {
  public:
    /// Rows fed by another's pass (Take from the analysis, then End): no reading of its own.
    struct Fed {};
    StreamedRows(const imaging::PixelStream& stream, const analysis::ImageRegion& area,
                 const std::vector<MapGroup>& groups, Fed /*fed*/)
        : stream_(stream),
          area_(area),
          groups_(groups),
          sets_(groups.size()),
          unmade_(groups.size()),
          images_(groups.size()),
          ready_(groups.size()),
          making_(groups.size()),
          delivered_(groups.size()),
          released_(groups.size()),
          takenGroups_(groups.size()),
          fed_(true) {}
    StreamedRows(const imaging::PixelStream& stream, const analysis::ImageRegion& area,
                 const std::vector<MapGroup>& groups)
        : StreamedRows(stream, area, groups, Fed{}) {
        fed_ = false;
        const unsigned share = util::WorkerCount();
        reader_ = std::thread([this, share] {
            const util::WorkerShare scope(share);
            imaging::StreamResult read = imaging::ReadPixelStream(stream_, *this);
            const std::lock_guard lock(mutex_);
            if (read.Code != imaging::LoadCode::Ok) {
                failure_ = read.Message.empty() ? std::string(imaging::ErrorString(read.Code))
                                                : read.Message;
            }
            done_ = true;
            changed_.notify_all();
        });
    }
    StreamedRows(const StreamedRows&) = delete;
    StreamedRows& operator=(const StreamedRows&) = delete;
    ~StreamedRows() override {
        {
            const std::lock_guard lock(mutex_);
            abandoned_ = true;
            changed_.notify_all();
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    /// Fed rows: the pass that fed them is over (`failure` empty when it read the whole file).
    void End(const std::string& failure) {
        const std::lock_guard lock(mutex_);
        if (!done_) {
            failure_ = failure;
            done_ = true;
        }
        changed_.notify_all();
    }

    /// Fed rows: no more are wanted; the feeder's pass goes on without waiting.
    void Abandon() {
        const std::lock_guard lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }

    /// Fed rows: whether the maps made from them may be kept (once told by Decide); throws
    /// PassLost when not, or when the pass was lost.
    void AwaitVerdict() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return verdict_.has_value(); });
        if (!*verdict_ || lost_) {
            throw PassLost{};
        }
    }
    void Decide(bool keep) {
        const std::lock_guard lock(mutex_);
        verdict_ = keep;
        changed_.notify_all();
    }

    /// From now on the rows are painted as they come, by `painter` into band canvases of
    /// `width` whose palettes begin with `colours`, counted into `counter` when given.
    void Attach(const ZonePainter& painter, std::int32_t width,
                const std::vector<imaging::Colour>& colours, ZoneCounter* counter) {
        const std::lock_guard lock(mutex_);
        width_ = width;
        colours_ = colours;
        counter_ = counter;
        counting_ = counter != nullptr;
        const std::size_t setBytes = std::size_t{kMapCount} * static_cast<std::size_t>(width) *
                                     static_cast<std::size_t>(groups_[0].End - groups_[0].First);
        ahead_ = std::max<std::size_t>(4, kAheadBytes / std::max<std::size_t>(setBytes, 1));
        // The counter's own tallies are the jobs'; the decoders add theirs.
        tallies_.clear();
        painter_ = &painter;
        changed_.notify_all();
    }

    /// No more painting: returns once no row is being painted.
    void Detach() {
        {
            const std::lock_guard lock(mutex_);
            painter_ = nullptr;
        }
        // A row is painted in microseconds.
        while (painting_ != 0) {
            std::this_thread::yield();
        }
        const std::lock_guard lock(mutex_);
        counter_ = nullptr;
        counting_ = false;
        tallies_.clear();
    }

    /// A group's rows once all are painted; null (from NextGroup) when the picture is gathered
    /// whole instead (Whole() after the reading ends). Throws when the reading failed.
    struct GroupRows {
        ZoneCanvases* Painted = nullptr;              ///< the group's canvases, painted
        const imaging::DecodedImage* Rows = nullptr;  ///< else its rows, to be painted
    };
    /// The first group not yet taken whose rows are all painted, whichever it is (`anyOrder`;
    /// else always the first not yet taken): the groups of decoders that each read
    /// their own rows of the picture are compressed as they complete rather than in order, so
    /// that no decoder waits for the head. Rows gathered for the jobs come in order. Returns the
    /// group's number with its rows.
    std::optional<std::pair<std::size_t, GroupRows>> NextGroup(bool anyOrder) {
        std::unique_lock lock(mutex_);
        const auto complete = [&]() -> std::optional<std::size_t> {
            for (std::size_t g = firstUntaken_; g < groups_.size(); ++g) {
                if (!takenGroups_[g] && delivered_[g] == GroupPixels(g)) {
                    return g;
                }
                if (!anyOrder || copying_) {
                    break;
                }
            }
            return std::nullopt;
        };
        const auto progress = [&] {
            std::uint64_t sum = 0;
            for (const auto& pixels : delivered_) {
                sum += pixels;
            }
            return sum;
        };
        std::uint64_t seen = progress();
        auto quiet = std::chrono::steady_clock::now();
        std::optional<std::size_t> found;
        while (!whole_ && !done_ && !lost_ && !(found = complete())) {
            changed_.wait_for(lock, std::chrono::milliseconds(10));
            const auto now = std::chrono::steady_clock::now();
            if (const std::uint64_t sum = progress(); sum != seen) {
                seen = sum;
                quiet = now;
            } else if (waiting_ > 0 && now - quiet > std::chrono::milliseconds(200)) {
                free_ = true;
                changed_.notify_all();
            }
        }
        if (lost_) {
            throw PassLost{};
        }
        if (!whole_ && !found) {
            found = complete();
        }
        if (!whole_ && found) {
            const std::size_t g = *found;
            taken_ = true;
            takenGroups_[g] = true;
            while (firstUntaken_ < groups_.size() && takenGroups_[firstUntaken_]) {
                ++firstUntaken_;
            }
            return std::pair{g, GroupRows{sets_[g].get(), images_[g].get()}};
        }
        WaitForEnd(lock);
        return std::nullopt;
    }

    /// Frees group g's rows and lets the decoders go on; groups may be freed in any order.
    void Release(std::size_t g) {
        // Once every group has its canvases none is wanted again: they go here, on the thread
        // that freed the group, beside the last groups' compression rather than after it.
        std::vector<std::unique_ptr<ZoneCanvases>> unwanted;
        const std::lock_guard lock(mutex_);
        // Kept for a later group: fresh memory would be faulted in again, page by page.
        ready_[g] = nullptr;
        if (sets_[g]) {
            spareSets_.push_back(std::move(sets_[g]));
            --held_;
        }
        if (unmade_ == 0) {
            unwanted.swap(spareSets_);
        }
        if (images_[g]) {
            spareImages_.push_back(std::move(images_[g]));
        }
        released_[g] = true;
        while (next_ < released_.size() && released_[next_]) {
            ++next_;
        }
        changed_.notify_all();
    }

    /// The whole area, when it had to be gathered whole; throws when the reading failed.
    const imaging::DecodedImage& Whole() {
        std::unique_lock lock(mutex_);
        WaitForEnd(lock);
        return wholeImage_;
    }

    void Start(unsigned workers) override {
        const std::lock_guard lock(mutex_);
        // A decoder on one thread would paint every row alone: its rows are gathered instead,
        // for the jobs to paint.
        copying_ = workers <= 1;
        if (taken_ && !whole_) {
            if (fed_) {
                // Another's pass that starts again: the maps are made from a pass of their own.
                lost_ = true;
                abandoned_ = true;
                changed_.notify_all();
                return;
            }
            // Groups already made cannot be taken back: the whole area, from the start.
            GoWhole();
        }
        for (auto& pixels : delivered_) {
            pixels = 0;
        }
        changed_.notify_all();
    }

    void Take(const imaging::PixelBand& rows, unsigned /*worker*/) override {
        const std::int32_t x0 = std::max(rows.X, area_.X);
        const std::int32_t x1 = std::min(rows.X + rows.Width, area_.X + area_.Width);
        const std::int32_t y0 = std::max(rows.Y, area_.Y);
        const std::int32_t y1 = std::min(rows.Y + rows.Rows, area_.Y + area_.Height);
        if (x0 >= x1 || y0 >= y1 || lost_) {
            return;
        }
        const imaging::StreamLayout& layout = stream_.Layout();
        const std::size_t sample = layout.Type == imaging::SampleType::U16 ? 2 : 1;
        const auto channels = static_cast<std::size_t>(layout.Channels);
        const auto columns = static_cast<std::size_t>(x1 - x0);
        if (rows.Plane >= 0 || whole_) {
            std::unique_lock lock(mutex_);
            if (!whole_) {
                GoWhole();
            }
            lock.unlock();
            for (std::int32_t y = y0; y < y1; ++y) {
                const std::uint8_t* from = rows.Data +
                                           static_cast<std::size_t>(y - rows.Y) * rows.Stride +
                                           static_cast<std::size_t>(x0 - rows.X) *
                                               (rows.Plane >= 0 ? 1 : channels) * sample;
                std::uint8_t* to = wholeImage_.MutableRow8(y - area_.Y).data() +
                                   static_cast<std::size_t>(x0 - area_.X) * channels * sample;
                if (rows.Plane < 0) {
                    std::memcpy(to, from, columns * channels * sample);
                } else {
                    const auto plane = static_cast<std::size_t>(rows.Plane);
                    for (std::size_t x = 0; x < columns; ++x) {
                        std::memcpy(to + (x * channels + plane) * sample, from + x * sample,
                                    sample);
                    }
                }
            }
            return;
        }
        std::int32_t y = y0;
        while (y < y1) {
            // The group of area row y, and the rows of the band in it.
            const std::int32_t areaRow = y - area_.Y;
            std::size_t g = std::upper_bound(groups_.begin(), groups_.end(), areaRow,
                                             [](std::int32_t row, const MapGroup& group) {
                                                 return row < group.First;
                                             }) -
                            groups_.begin() - 1;
            const MapGroup& group = groups_[g];
            const std::int32_t end = std::min(y1, area_.Y + group.End);
            if (copying_) {
                if (!Gather(rows, g, y, end, x0, columns)) {
                    return;
                }
                y = end;
                continue;
            }
            // Most rows find their group's canvases ready and paint them without the lock.
            ZoneCanvases* set = nullptr;
            ZoneCounter::Tally* tally = nullptr;
            ++painting_;
            const ZonePainter* painter = painter_.load();
            if (painter != nullptr && !counting_ && !abandoned_ && !whole_) {
                set = ready_[g].load();
            }
            if (set == nullptr) {
                --painting_;
                std::unique_lock lock(mutex_);
                ++waiting_;
                changed_.wait(lock, [&] {
                    return abandoned_ || whole_ ||
                           (painter_ != nullptr && making_[g] == 0 &&
                            (sets_[g] || g < next_ + ahead_ || free_ ||
                             // Decoders of bands far apart must not wait for the head: while
                             // fewer groups than that hold canvases, any group may have its own
                             // (the nearer groups pass regardless, so the head is always
                             // painted, and at most twice that many are held).
                             held_ < ahead_));
                });
                --waiting_;
                if (abandoned_ || g < next_ || released_[g]) {
                    return;  // nobody waits for these rows any more
                }
                if (whole_) {
                    lock.unlock();
                    Take(rows, 0);
                    return;
                }
                if (!sets_[g]) {
                    std::unique_ptr<ZoneCanvases> made;
                    if (!spareSets_.empty()) {
                        made = std::move(spareSets_.back());
                        spareSets_.pop_back();
                    }
                    // Made outside the lock: fresh canvases are faulted in page by page, and
                    // the other decoders go on meanwhile.
                    making_[g] = 1;
                    lock.unlock();
                    const auto madeNow = [&] {
                        lock.lock();
                        making_[g] = 0;
                        changed_.notify_all();
                    };
                    try {
                        if (!made) {
                            made = std::make_unique<ZoneCanvases>();
                        }
                        // Only the last group may differ: its canvases are made again.
                        const std::int32_t height = group.End - group.First;
                        if ((*made)[0].CanvasHeight() != height) {
                            MakeBands(*made, width_, height, colours_);
                        }
                    } catch (...) {
                        madeNow();
                        throw;
                    }
                    madeNow();
                    ready_[g] = made.get();
                    sets_[g] = std::move(made);
                    --unmade_;
                    ++held_;
                    continue;  // the group's rows again, now that its canvases are there
                }
                set = sets_[g].get();
                if (counter_ != nullptr) {
                    // Counts cannot be taken back: a decoder that starts again now reads
                    // the whole area.
                    taken_ = true;
                    if (tallies_.empty()) {
                        tallies_.push_back(&counter_->AddWorker());
                    }
                    tally = tallies_.back();
                    tallies_.pop_back();
                }
                painter = painter_.load();
                ++painting_;
            }
            // Painted while the decoder still holds the rows in the cache.
            const auto painted = [&] {
                if (tally != nullptr) {
                    const std::lock_guard lock(mutex_);
                    if (counter_ != nullptr) {
                        tallies_.push_back(tally);
                    }
                }
                --painting_;
            };
            try {
                painter->PaintPiece(rows, y - area_.Y, end - area_.Y, group.First, *set, tally);
            } catch (...) {
                painted();
                throw;
            }
            painted();
            const auto pixels = static_cast<std::uint64_t>(end - y) * columns;
            if (delivered_[g].fetch_add(pixels) + pixels == GroupPixels(g)) {
                const std::lock_guard lock(mutex_);
                changed_.notify_all();
            }
            y = end;
        }
    }

    // The decoders paint each row they hand over, four maps of it.
    [[nodiscard]] double NanosPerPixel() const override { return kPaintNanosPerPixel; }

  private:
    static constexpr double kPaintNanosPerPixel = 5.0;

    /// Copies rows [y, end) of group g (columns from x0) into the group's rows; false when
    /// nobody waits for them any more.
    bool Gather(const imaging::PixelBand& rows, std::size_t g, std::int32_t y, std::int32_t end,
                std::int32_t x0, std::size_t columns) {
        const imaging::StreamLayout& layout = stream_.Layout();
        const std::size_t bytes = (layout.Type == imaging::SampleType::U16 ? 2 : 1) *
                                  static_cast<std::size_t>(layout.Channels);
        const MapGroup& group = groups_[g];
        // Room for a group twice as tall as the others, so that it serves any group.
        const std::int32_t tallest = 2 * (groups_[0].End - groups_[0].First);
        const std::size_t ahead =
            std::max<std::size_t>(4, kAheadBytes / (static_cast<std::size_t>(tallest) *
                                                    static_cast<std::size_t>(area_.Width) * bytes));
        imaging::DecodedImage* image = nullptr;
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.wait(lock, [&] {
                return g < next_ + ahead || images_[g] || free_ || abandoned_ || whole_;
            });
            --waiting_;
            if (abandoned_ || g < next_ || released_[g] || whole_) {
                if (whole_ && !abandoned_) {
                    lock.unlock();
                    Take(rows, 0);
                }
                return false;
            }
            if (!images_[g] && !spareImages_.empty()) {
                images_[g] = std::move(spareImages_.back());
                spareImages_.pop_back();
            }
            if (!images_[g]) {
                auto made = std::make_unique<imaging::DecodedImage>();
                made->Width = area_.Width;
                made->Height = tallest;
                made->Channels = layout.Channels;
                made->Type = layout.Type;
                made->Data.reset(new std::uint8_t[made->DataBytes()]);
                images_[g] = std::move(made);
            }
            images_[g]->Height = group.End - group.First;
            image = images_[g].get();
        }
        for (std::int32_t r = y; r < end; ++r) {
            std::memcpy(image->MutableRow8(r - area_.Y - group.First).data() +
                            static_cast<std::size_t>(x0 - area_.X) * bytes,
                        rows.Data + static_cast<std::size_t>(r - rows.Y) * rows.Stride +
                            static_cast<std::size_t>(x0 - rows.X) * bytes,
                        columns * bytes);
        }
        const auto pixels = static_cast<std::uint64_t>(end - y) * columns;
        if (delivered_[g].fetch_add(pixels) + pixels == GroupPixels(g)) {
            const std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
        return true;
    }

    /// Bytes of band canvases held at once: the reading runs this far ahead of the first group
    /// not yet compressed, so that no decoder waits while others compress.
    static constexpr std::size_t kAheadBytes = std::size_t{32} << 20;

    [[nodiscard]] std::uint64_t GroupPixels(std::size_t g) const {
        return static_cast<std::uint64_t>(groups_[g].End - groups_[g].First) *
               static_cast<std::uint64_t>(area_.Width);
    }

    // Under the lock.
    void GoWhole() {
        // The groups' rows stay until the end: the calling thread may be painting one of them.
        whole_ = true;
        const imaging::StreamLayout& layout = stream_.Layout();
        wholeImage_.Width = area_.Width;
        wholeImage_.Height = area_.Height;
        wholeImage_.Channels = layout.Channels;
        wholeImage_.Type = layout.Type;
        wholeImage_.BitsPerComponent = layout.BitsPerComponent;
        wholeImage_.Data.reset(new std::uint8_t[wholeImage_.DataBytes()]);
        changed_.notify_all();
    }

    // Under the lock.
    void WaitForEnd(std::unique_lock<std::mutex>& lock) {
        free_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return done_ || lost_; });
        if (lost_) {
            throw PassLost{};
        }
        if (!failure_.empty()) {
            throw LevranoError(ErrorNumber::FileIo, "LoadImage: " + failure_);
        }
        if (!whole_) {
            throw LevranoError(ErrorNumber::Corrupt,
                               "The picture's rows did not all come on reading it again");
        }
    }

    const imaging::PixelStream& stream_;
    const analysis::ImageRegion area_;
    const std::vector<MapGroup>& groups_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<ZoneCanvases>> sets_;       ///< per group, while it is in flight
    std::vector<std::unique_ptr<ZoneCanvases>> spareSets_;  ///< freed, for later groups
    std::size_t unmade_;  ///< groups whose canvases were never made
    /// Rows gathered per group for the jobs to paint, when one thread decodes.
    std::vector<std::unique_ptr<imaging::DecodedImage>> images_;
    std::vector<std::unique_ptr<imaging::DecodedImage>> spareImages_;
    std::atomic<bool> copying_ = false;
    /// Per group, its canvases once they are given out: read without the lock.
    std::vector<std::atomic<ZoneCanvases*>> ready_;
    std::vector<char> making_;                           ///< per group: its canvases are being made
    std::atomic<const ZonePainter*> painter_ = nullptr;  ///< while attached
    ZoneCounter* counter_ = nullptr;
    std::atomic<bool> counting_ = false;        ///< counter_ is set: every row takes the lock
    std::vector<ZoneCounter::Tally*> tallies_;  ///< of the counter, not in use
    std::vector<imaging::Colour> colours_;
    std::int32_t width_ = 0;                             ///< of the canvases
    std::size_t ahead_ = 4;                              ///< groups painted at once
    std::size_t held_ = 0;                               ///< groups holding canvases
    std::atomic<unsigned> painting_ = 0;                 ///< rows being painted, or about to be
    std::vector<std::atomic<std::uint64_t>> delivered_;  ///< pixels painted per group
    std::vector<bool> released_;                         ///< groups painted and freed
    std::vector<bool> takenGroups_;                      ///< groups given out by NextGroup
    std::size_t firstUntaken_ = 0;
    imaging::DecodedImage wholeImage_;
    std::size_t next_ = 0;  ///< groups before it are painted and freed
    unsigned waiting_ = 0;
    bool free_ = false;                ///< nobody waits any more
    std::atomic<bool> whole_ = false;  ///< read without the lock by Take
    bool taken_ = false;
    bool done_ = false;
    std::atomic<bool> abandoned_ = false;  ///< read without the lock by Take
    bool fed_ = false;                     ///< rows from another's pass
    std::atomic<bool> lost_ = false;       ///< that pass started again after groups were taken
    std::optional<bool> verdict_;          ///< fed rows: whether their maps are kept
    std::string failure_;
    std::thread reader_;  ///< last: it starts once everything else is made
};

// Sets of band canvases in flight, a group's four maps each: the groups are painted and
// compressed on all cores at once, each as soon as its rows have come.
constexpr std::size_t kBandSets = 12;

// The painting, overlay and compression jobs of the groups, on threads of their own, FIFO (a
// job may put its continuation first); a job counts against its band set until it ends and is
// told the number of the thread that runs it. The first failure is rethrown by WaitForSet or
// Finish, and no job starts after it.
class MapJobs {
  public:
    MapJobs(unsigned threads, std::size_t sets) : pending_(sets, 0) {
        const unsigned share = util::WorkerShare::PartOf(std::max(threads, 1u));
        for (unsigned t = 0; t < std::max(threads, 1u); ++t) {
            threads_.emplace_back([this, share, t] {
                const util::WorkerShare scope(std::max(share, 1u));
                Serve(t);
            });
        }
    }
    MapJobs(const MapJobs&) = delete;
    MapJobs& operator=(const MapJobs&) = delete;
    ~MapJobs() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    /// Queues a job last, or first (`first`: a running job's continuation, which frees its
    /// canvases sooner).
    void Post(std::size_t set, std::function<void(unsigned)> job, bool first = false) {
        const std::lock_guard lock(mutex_);
        ++pending_[set];
        if (first) {
            queue_.push_front({set, std::move(job)});
        } else {
            queue_.push_back({set, std::move(job)});
        }
        changed_.notify_all();
    }

    /// Waits until no job of the set is left.
    void WaitForSet(std::size_t set) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return pending_[set] == 0 || error_; });
        Rethrow();
    }

    /// Runs fn() once map's jobs of the groups before g have run theirs (files written in order).
    void InTurn(std::size_t map, std::size_t g, const std::function<void()>& fn) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return turn_[map] == g || error_; });
            if (error_) {
                return;
            }
        }
        fn();
        const std::lock_guard lock(mutex_);
        turn_[map] = g + 1;
        changed_.notify_all();
    }

    /// Waits for every job.
    void Finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return error_ || std::all_of(pending_.begin(), pending_.end(),
                                         [](std::size_t n) { return n == 0; });
        });
        Rethrow();
    }

  private:
    struct Job {
        std::size_t Set;
        std::function<void(unsigned)> Run;
    };

    void Serve(unsigned thread) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            Job job = std::move(queue_.front());
            queue_.pop_front();
            if (!error_) {
                lock.unlock();
                try {
                    job.Run(thread);
                } catch (...) {
                    lock.lock();
                    if (!error_) {
                        error_ = std::current_exception();
                    }
                    lock.unlock();
                }
                lock.lock();
            }
            --pending_[job.Set];
            changed_.notify_all();
        }
    }

    // Under the lock.
    void Rethrow() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::vector<std::size_t> pending_;
    std::array<std::size_t, kMapCount> turn_{};
    std::exception_ptr error_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;  ///< last: they start once everything else is made
};

}  // namespace

std::string_view ZoneMapExtension(ZoneMapFormat format) {
    return format == ZoneMapFormat::Png ? ".png" : ".gif";
}

namespace {

// CalculateEVZones; a streamed picture's rows come from `fed` when given (another's pass, whose
// verdict is awaited before the files are put in place) instead of a pass of its own.
analysis::Outcome MakeZoneMaps(const analysis::AnalysisState& state, analysis::Host& host,
                               const std::string& path, bool anselAdams, bool keyBar,
                               const std::string& outputFolder, ZoneMapFormat format,
                               ZoneShares* shares, StreamedRows* fed) {
    return analysis::Guarded(host, kZoneMapsContext, [&] {
        host.SetAction("Generating Zone System images and colour palette...");
        CheckState(state);
        // With a region set, the maps are maps of the region alone.
        const analysis::ImageRegion area = analysis::AnalysedArea(state);
        const std::int32_t width = area.Width;
        const std::int32_t height = area.Height;
        // The layout (and so the key step) is worked out on every run, bar or not.
        const KeyBarLayout layout = ComputeKeyBarLayout(height, anselAdams);
        const std::int32_t canvasWidth = keyBar ? width + layout.BarWidth : width;
        if (format == ZoneMapFormat::Gif) {
            CheckMapSize(canvasWidth, height);
        }

        // The maps are painted, overlaid and compressed a group of rows at a time: only the
        // group's rows of the four maps are ever held, never whole canvases.
        const std::vector<MapGroup> groups = MapGroups(canvasWidth, height);
        // A row of each map, for the painter's palettes and width.
        ZoneCanvases bands;
        MakeBands(bands, canvasWidth, 1, {});
        const ZonePalette palette = BuildZonePalette(anselAdams);
        const std::string progressText = anselAdams ? "Calculating Ansel Adams' Zone System ("
                                                    : "Calculating digital 16-bit Zone System (";

        const ZonePainter painter(state, palette, bands, ZonePainter::ForBands{});
        // Counting slows the painting down; only a caller that asks for the shares pays for it.
        std::optional<ZoneCounter> counter;
        // Rows fed by another's pass are painted from here on, while the rest is made ready:
        // on canvases with the painter's colours, the overlay's joining them before it is drawn.
        bool attached = false;
        if (fed != nullptr) {
            if (shares != nullptr) {
                counter.emplace(painter.Values(), util::WorkerCount());
            }
            fed->Attach(painter, canvasWidth, bands[0].Palette(), counter ? &*counter : nullptr);
            attached = true;
        }
        // However this ends, no decoder paints with this painter any more.
        const auto detach = [](StreamedRows* rows) { rows->Detach(); };
        const std::unique_ptr<StreamedRows, decltype(detach)> detachingFed(fed, detach);
        const KeyBarLayout* bar = keyBar ? &layout : nullptr;
        // The file's palette must be known before its first band is compressed: the overlay's
        // colours join it only where they reach the map, so the overlay is drawn alone first,
        // on bands of the groups' exact heights, for the colours it adds.
        std::vector<imaging::Colour> colours = bands[0].Palette();
        {
            imaging::RasterComponent trial;
            for (const MapGroup& group : groups) {
                const std::int32_t rows = group.End - group.First;
                if (trial.CanvasHeight() != rows) {
                    trial.CreateIndexedCanvas(canvasWidth, rows, kWhite);
                    for (const imaging::Colour colour : colours) {
                        trial.PaletteIndex(colour);
                    }
                }
                DrawOverlay(trial, palette, bar, width, height, group.First);
                colours = trial.Palette();
            }
        }
        for (auto& band : bands) {
            for (const imaging::Colour colour : colours) {
                band.PaletteIndex(colour);
            }
        }

        std::array<std::optional<imaging::GifBandedFile>, kMapCount> gifs;
        std::array<std::optional<imaging::IndexedPngRows>, kMapCount> pngs;
        // Each map's file as it is made (-1: none), and the first failure writing a PNG's bytes.
        std::array<int, kMapCount> descriptors{-1, -1, -1, -1};
        std::array<int, kMapCount> pngErrors{};
        // Makes the maps, from the rows of `held` when given, else from those `streamed` paints
        // as they come; false, with nothing kept, when they stop coming before the end (the rows
        // are then gathered whole). The overlay and compression of a group go on beside the
        // painting of the next ones, each pair of maps a job of its own.
        const auto makeMaps = [&](StreamedRows* streamed, const ZonePainter::Rows* held) {
            for (std::size_t i = 0; i < kMapCount; ++i) {
                if (format == ZoneMapFormat::Gif) {
                    gifs[i].emplace(std::string(kMapLetters.data() + i, 1), canvasWidth, height,
                                    colours);
                } else {
                    pngs[i].emplace(std::string(kMapLetters.data() + i, 1), canvasWidth, height,
                                    colours);
                }
                if (descriptors[i] >= 0) {
                    // Made again from the start: whatever an earlier try wrote goes.
                    if (::ftruncate(descriptors[i], 0) != 0 ||
                        ::lseek(descriptors[i], 0, SEEK_SET) != 0) {
                        pngErrors[i] = errno;
                    }
                    if (gifs[i]) {
                        gifs[i]->WriteAs(descriptors[i]);
                    }
                }
            }
            // The fed rows' first try goes on as attached above.
            const bool attach = streamed != nullptr && !(streamed == fed && attached);
            attached = false;
            if (streamed == nullptr || attach) {
                counter.reset();
            }
            if (shares != nullptr && !counter) {
                // Streamed rows are counted in tallies added as the decoders need them.
                counter.emplace(painter.Values(), util::WorkerCount());
            }
            std::array<ZoneCanvases, kBandSets> sets;
            const auto bandPixels = [&](imaging::RasterComponent& canvas, const MapGroup& group) {
                return std::span<const std::uint8_t>(
                    canvas.IndexRow(0), static_cast<std::size_t>(group.End - group.First) *
                                            static_cast<std::size_t>(canvasWidth));
            };
            // Group g's band of maps i and i + 1, overlaid and compressed as a pair, in the
            // tables of the jobs' thread `thread`.
            std::vector<imaging::GifScratch> scratch(std::max(util::WorkerCount(), 1u));
            const auto compressPair = [&](std::size_t g, ZoneCanvases& canvases, std::size_t i,
                                          unsigned thread) {
                const MapGroup& group = groups[g];
                for (const std::size_t map : {i, i + 1}) {
                    CompletePalette(canvases[map], colours);
                    DrawOverlay(canvases[map], palette, bar, width, height, group.First);
                }
                imaging::GifBandedFile::CompressPair(
                    *gifs[i], group.Band, bandPixels(canvases[i], group), &*gifs[i + 1], group.Band,
                    bandPixels(canvases[i + 1], group), &scratch[thread]);
            };
            // Group g's band of map i alone, the same bytes as in a pair.
            const auto compressOne = [&](std::size_t g, ZoneCanvases& canvases, std::size_t i,
                                         unsigned thread) {
                const MapGroup& group = groups[g];
                CompletePalette(canvases[i], colours);
                DrawOverlay(canvases[i], palette, bar, width, height, group.First);
                imaging::GifBandedFile::CompressPair(*gifs[i], group.Band,
                                                     bandPixels(canvases[i], group), nullptr, 0, {},
                                                     &scratch[thread]);
            };
            MapJobs jobs(util::WorkerCount(), kBandSets);
            // Each map's rows go out in order; a group's whole work is one job, taken in
            // order, so the earliest group waiting is always running.
            const auto writePngGroup = [&](std::size_t g, ZoneCanvases& canvases) {
                for (std::size_t i = 0; i < kMapCount; ++i) {
                    CompletePalette(canvases[i], colours);
                    DrawOverlay(canvases[i], palette, bar, width, height, groups[g].First);
                    jobs.InTurn(i, g, [&] {
                        pngs[i]->Write(bandPixels(canvases[i], groups[g]));
                        const std::vector<std::uint8_t> made = pngs[i]->TakeBytes();
                        if (descriptors[i] >= 0 && pngErrors[i] == 0) {
                            pngErrors[i] = imaging::WriteFully(descriptors[i], made);
                        }
                    });
                }
            };
            // Streamed: jobs of each group still to run; the last frees its canvases.
            std::vector<std::atomic<int>> left(streamed != nullptr ? groups.size() : 0);
            if (attach) {
                streamed->Attach(painter, canvasWidth, colours, counter ? &*counter : nullptr);
            }
            // However this ends, no decoder paints for these maps any more.
            const std::unique_ptr<StreamedRows, decltype(detach)> detaching(streamed, detach);
            std::int32_t column = 0;
            // The k-th group taken: in order, but for a GIF's painted groups, which come as
            // their decoders complete them (its bands are written in order whenever compressed).
            for (std::size_t k = 0; k < groups.size(); ++k) {
                std::size_t g = k;
                std::optional<StreamedRows::GroupRows> got;
                if (streamed != nullptr) {
                    auto next = streamed->NextGroup(format == ZoneMapFormat::Gif);
                    if (!next) {
                        return false;
                    }
                    g = next->first;
                    got = next->second;
                }
                const MapGroup& group = groups[g];
                const std::int32_t rows = group.End - group.First;
                const std::size_t set = g % kBandSets;
                // Rows to paint in a job: the held picture's, or a streamed group's gathered rows.
                std::optional<ZonePainter::Rows> source;
                if (held != nullptr) {
                    source = *held;
                }
                if (streamed != nullptr) {
                    if (got->Rows != nullptr) {
                        source = ZonePainter::Rows{got->Rows, area.Y + group.First, area.X};
                    }
                }
                if (!source) {
                    ZoneCanvases* painted = got->Painted;
                    const auto done = [&, g] {
                        if (left[g].fetch_sub(1) == 1) {
                            streamed->Release(g);
                        }
                    };
                    if (format == ZoneMapFormat::Png) {
                        left[g] = 1;
                        jobs.Post(set, [&, g, painted, done](unsigned /*thread*/) {
                            writePngGroup(g, *painted);
                            done();
                        });
                    } else if (g + 1 == groups.size() && groups.size() > 1) {
                        // The last group, up to twice as tall as the others, comes when little
                        // else is left: its maps one a job, ahead of the queue, so that the
                        // files end with jobs no longer than the others'.
                        left[g] = static_cast<int>(kMapCount);
                        for (std::size_t i = 0; i < kMapCount; ++i) {
                            jobs.Post(
                                set,
                                [&, g, i, painted, done](unsigned thread) {
                                    compressOne(g, *painted, i, thread);
                                    done();
                                },
                                true);
                        }
                    } else {
                        left[g] = 2;
                        jobs.Post(set, [&, g, painted, done](unsigned thread) {
                            compressPair(g, *painted, 0, thread);
                            done();
                        });
                        jobs.Post(set, [&, g, painted, done](unsigned thread) {
                            compressPair(g, *painted, 2, thread);
                            done();
                        });
                    }
                } else {
                    jobs.WaitForSet(set);
                    ZoneCanvases& canvases = sets[set];
                    // The last group's bands are no taller than it: the overlay must not reach
                    // rows beyond the map's last.
                    if (canvases[0].CanvasHeight() != rows) {
                        MakeBands(canvases, canvasWidth, rows, colours);
                    }
                    // Painted, overlaid and compressed on one of the jobs' threads: a thread of
                    // a team painting beside the compressing ones would hold up every group.
                    jobs.Post(set, [&, g, set, from = *source](unsigned thread) {
                        painter.PaintBandHere(groups[g].First, groups[g].End, sets[set], from,
                                              counter ? &counter->Worker(thread) : nullptr);
                        if (streamed != nullptr) {
                            streamed->Release(g);
                        }
                        if (format == ZoneMapFormat::Png) {
                            writePngGroup(g, sets[set]);
                            return;
                        }
                        jobs.Post(
                            set,
                            [&, g, set](unsigned mine) { compressPair(g, sets[set], 2, mine); },
                            true);
                        compressPair(g, sets[set], 0, thread);
                    });
                }
                // The status changes after every tenth finished column: 9, 19, 29, ...; the groups
                // stand for the columns as they go.
                const auto upTo = static_cast<std::int32_t>(
                    static_cast<std::int64_t>(width) * static_cast<std::int64_t>(k + 1) /
                    static_cast<std::int64_t>(groups.size()));
                for (; column < upTo; ++column) {
                    if ((column + 1) % 10 == 0) {
                        const double percent =
                            static_cast<double>(column) / static_cast<double>(width) * 100.0;
                        host.SetAction(progressText +
                                       util::FormatInteger(static_cast<std::int64_t>(
                                           util::RoundHalfEven(percent))) +
                                       "%)...");
                    }
                }
            }
            jobs.Finish();
            return true;
        };
        // Makes the maps, each written into descriptors[i] as it is made.
        const auto paintAll = [&] {
            if (state.Bitmap.Empty()) {
                // Not held: the file is read again, the groups painted as their rows come.
                std::optional<StreamedRows> own;
                StreamedRows* streamed = fed;
                if (streamed == nullptr) {
                    own.emplace(*state.Stream, area, groups);
                    streamed = &*own;
                }
                // However this ends, the feeding pass no longer waits for the maps.
                const auto release = [](StreamedRows* rows) {
                    if (rows != nullptr) {
                        rows->Abandon();
                    }
                };
                const std::unique_ptr<StreamedRows, decltype(release)> abandoning(fed, release);
                if (!makeMaps(streamed, nullptr)) {
                    const imaging::DecodedImage& image = streamed->Whole();
                    const ZonePainter::Rows whole{&image, area.Y, area.X};
                    makeMaps(nullptr, &whole);
                }
                own.reset();
            } else {
                const ZonePainter::Rows held{&state.Bitmap, 0, 0};
                makeMaps(nullptr, &held);
            }
            bands = ZoneCanvases{};
        };
        // Then the end of each file, as its writer would have thrown it.
        const auto finishFile = [&](std::size_t i, const std::string& name) {
            if (format == ZoneMapFormat::Gif) {
                if (descriptors[i] >= 0) {
                    gifs[i]->FinishWriting(name);
                }
                gifs[i].reset();
                return;
            }
            const std::vector<std::uint8_t> rest = pngs[i]->Finish();
            pngs[i].reset();
            if (descriptors[i] < 0) {
                return;
            }
            if (pngErrors[i] == 0) {
                pngErrors[i] = imaging::WriteFully(descriptors[i], rest);
            }
            if (pngErrors[i] != 0) {
                throw LevranoError(ErrorNumber::FileIo,
                                   "Cannot write PNG file '" + name +
                                       "': writing failed: " + std::strerror(pngErrors[i]));
            }
        };
        const auto announce = [&] {
            if (keyBar) {
                host.SetAction("Adding key bar...");
            }
            host.SetAction("Saving image files...");
        };

        // The four maps are written at once under temporary names as they are made, and put in
        // place only when all four are complete, so a failure leaves every earlier map as it
        // was. A cut name is still announced in its file's turn, before that file's own error,
        // if any. A name that cannot be made fails once the maps are made, as before.
        std::array<std::string, kMapCount> names;
        std::array<std::string, kMapCount> cutMessages;
        std::exception_ptr namesFailed;
        try {
            for (std::size_t i = 0; i < kMapCount; ++i) {
                names[i] = ZoneMapName(
                    path, kMapLetters[i], outputFolder,
                    [&](std::string_view message) { cutMessages[i] = message; },
                    ZoneMapExtension(format));
            }
        } catch (const LevranoError&) {
            namesFailed = std::current_exception();
        }
        ZoneShares counted;
        const auto count = [&] {
            if (counter) {
                counted = SummariseZones(
                    counter->Merged(), painter.ComponentZones(), painter.LevelZones(), anselAdams,
                    static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height));
            }
        };
        if (namesFailed) {
            paintAll();
            count();
            announce();
            std::rethrow_exception(namesFailed);
        }
        std::array<imaging::OutputFile, kMapCount> files;
        for (std::size_t i = 0; i < kMapCount; ++i) {
            files[i] = imaging::OutputFile{
                names[i], format == ZoneMapFormat::Gif ? "GIF file" : "PNG file", {}};
        }
        imaging::WriteAllOrNothingTogether(
            files,
            [&](std::span<const int> open, std::span<std::exception_ptr> failures) {
                std::copy(open.begin(), open.end(), descriptors.begin());
                paintAll();
                if (fed != nullptr) {
                    fed->AwaitVerdict();
                }
                count();
                announce();
                for (std::size_t i = 0; i < kMapCount; ++i) {
                    try {
                        finishFile(i, names[i]);
                    } catch (...) {
                        if (!failures[i]) {
                            failures[i] = std::current_exception();
                        }
                    }
                }
            },
            [&](std::size_t i) {
                if (!cutMessages[i].empty()) {
                    host.ShowMessage(cutMessages[i]);
                }
            });
        std::string list;
        for (const std::string& name : names) {
            list += "\r\n'" + name + "'";
        }
        if (shares != nullptr) {
            *shares = std::move(counted);
        }
        host.SetAction("DONE");
        host.ShowMessage("R, G, B and luminance f-stops distribution images saved in:\r\n" + list);
    });
}

}  // namespace

analysis::Outcome CalculateEVZones(const analysis::AnalysisState& state, analysis::Host& host,
                                   const std::string& path, bool anselAdams, bool keyBar,
                                   const std::string& outputFolder, ZoneMapFormat format,
                                   ZoneShares* shares) {
    return MakeZoneMaps(state, host, path, anselAdams, keyBar, outputFolder, format, shares,
                        nullptr);
}

}  // namespace levrano::zones

namespace levrano::zones {
namespace {

// Host calls of maps made on a thread of their own, kept to be made later on the caller's, in
// their order; what the maps read of the host is read once, up front.
class DeferredHost final : public analysis::Host {
  public:
    explicit DeferredHost(const analysis::Host& host)
        : mark_(host.DecimalMark()),
          pane_(host.ImagePaneSize()),
          bayer_(host.BayerPatternOption()),
          plot_(host.PlotOptions()) {}

    void SetAction(std::string_view text) override {
        Keep([text = std::string(text)](Host& host) { host.SetAction(text); });
    }
    void ShowStats(std::string_view text, bool append) override {
        Keep([text = std::string(text), append](Host& host) { host.ShowStats(text, append); });
    }
    void ShowMessage(std::string_view text) override {
        Keep([text = std::string(text)](Host& host) { host.ShowMessage(text); });
    }
    void ShowErrorBox(std::string_view context, ErrorNumber number,
                      std::string_view description) override {
        Keep([context = std::string(context), number, description = std::string(description)](
                 Host& host) { host.ShowErrorBox(context, number, description); });
    }
    void Beep() override {
        Keep([](Host& host) { host.Beep(); });
    }
    void ProcessEvents() override {
        Keep([](Host& host) { host.ProcessEvents(); });
    }
    void CopyToClipboard(const imaging::PictureView& /*picture*/) override {
        throw LevranoError(ErrorNumber::Unsupported, "No clipboard while the maps are made");
    }
    [[nodiscard]] std::string DecimalMark() const override { return mark_; }
    [[nodiscard]] std::optional<imaging::PixelSize> ImagePaneSize() const override { return pane_; }
    [[nodiscard]] analysis::Bayer BayerPatternOption() const override { return bayer_; }
    [[nodiscard]] analysis::PlotDisplayOptions PlotOptions() const override { return plot_; }

    void Replay(Host& host) const {
        for (const auto& call : calls_) {
            call(host);
        }
    }

  private:
    void Keep(std::function<void(Host&)> call) { calls_.push_back(std::move(call)); }

    std::string mark_;
    std::optional<imaging::PixelSize> pane_;
    analysis::Bayer bayer_;
    analysis::PlotDisplayOptions plot_;
    std::vector<std::function<void(Host&)>> calls_;
};

// The fields the maps read, as the analysis leaves them for a state it is given.
bool SameForMaps(const analysis::AnalysisState& a, const analysis::AnalysisState& b) {
    return a.Bitmap.Empty() && b.Bitmap.Empty() && a.Stream == b.Stream &&
           a.ImageWidth == b.ImageWidth && a.ImageHeight == b.ImageHeight &&
           a.BitDepth == b.BitDepth && a.LevelScale == b.LevelScale &&
           a.BlackThreshold == b.BlackThreshold && a.BurntThreshold == b.BurntThreshold &&
           std::bit_cast<std::uint32_t>(a.Gamma) == std::bit_cast<std::uint32_t>(b.Gamma) &&
           a.Region == b.Region && a.RawMode == b.RawMode;
}

}  // namespace

struct ZoneMapsInPass::Work {
    explicit Work(const analysis::Host& host) : Deferred(host) {}
    analysis::AnalysisState Assumed;
    std::vector<MapGroup> Groups;
    std::optional<StreamedRows> Rows;
    DeferredHost Deferred;
    ZoneShares Shares;
    analysis::Outcome Made = analysis::Outcome::Failed;
    bool Lost = false;
    std::thread Maker;  ///< last: it starts once everything else is made
};

ZoneMapsInPass::ZoneMapsInPass(const analysis::AnalysisState& state, const analysis::Host& host,
                               const std::string& path, bool anselAdams, bool keyBar,
                               const std::string& outputFolder, ZoneMapFormat format, bool shares) {
    // Held pictures, RAW mode and what the analysis refuses go the ordinary way.
    if (!state.Bitmap.Empty() || !state.Stream || state.RawMode || state.BitDepth < 8 ||
        state.BitDepth > 16) {
        return;
    }
    auto work = std::make_unique<Work>(host);
    analysis::AnalysisState& assumed = work->Assumed;
    assumed.ImageWidth = state.ImageWidth;
    assumed.ImageHeight = state.ImageHeight;
    assumed.Stream = state.Stream;
    assumed.BitDepth = state.BitDepth;
    assumed.BlackThreshold = state.BlackThreshold;
    assumed.Gamma = state.Gamma;
    assumed.Region = state.Region;
    // As the analysis sets them: a new top level resets the burnt threshold, and no threshold
    // lies under the lowest allowed outside a camera raw's sensor values.
    assumed.LevelScale = analysis::LevelScaleOf(state.BitDepth);
    assumed.MaxLevel = analysis::MaxLevelOf(state.BitDepth);
    assumed.MaxLevelPrevious = assumed.MaxLevel;
    assumed.BurntThreshold = std::max(
        assumed.MaxLevel != state.MaxLevelPrevious ? assumed.MaxLevel : state.BurntThreshold,
        analysis::kLowestBurntThreshold);
    analysis::ImageRegion area;
    try {
        if (state.Region &&
            !analysis::RegionFits(*state.Region, state.ImageWidth, state.ImageHeight)) {
            return;
        }
        CheckState(assumed);
        area = analysis::AnalysedArea(assumed);
        const KeyBarLayout layout = ComputeKeyBarLayout(area.Height, anselAdams);
        const std::int32_t canvasWidth = keyBar ? area.Width + layout.BarWidth : area.Width;
        if (format == ZoneMapFormat::Gif) {
            CheckMapSize(canvasWidth, area.Height);
        }
        work->Groups = MapGroups(canvasWidth, area.Height);
    } catch (const LevranoError&) {
        return;  // reported by CalculateEVZones in its turn
    }
    work->Rows.emplace(*assumed.Stream, area, work->Groups, StreamedRows::Fed{});
    const unsigned share = util::WorkerCount();
    Work* w = work.get();
    w->Maker = std::thread([w, share, path, anselAdams, keyBar, outputFolder, format, shares] {
        const util::WorkerShare scope(share);
        try {
            w->Made = MakeZoneMaps(w->Assumed, w->Deferred, path, anselAdams, keyBar, outputFolder,
                                   format, shares ? &w->Shares : nullptr, &*w->Rows);
        } catch (...) {
            w->Lost = true;  // PassLost, or nothing else a caller would see: made again
        }
        // Maps that failed before their rows were asked for: the pass must not wait for them.
        w->Rows->Abandon();
    });
    work_ = std::move(work);
}

ZoneMapsInPass::~ZoneMapsInPass() {
    if (work_ && work_->Maker.joinable()) {
        work_->Rows->Abandon();
        work_->Rows->End("The analysis did not end");
        work_->Rows->Decide(false);
        work_->Maker.join();
    }
}

imaging::RowSink* ZoneMapsInPass::Sink() {
    return work_ ? &*work_->Rows : nullptr;
}

std::optional<analysis::Outcome> ZoneMapsInPass::Finish(const analysis::AnalysisState& state,
                                                        analysis::Host& host, bool analysed,
                                                        ZoneShares* shares) {
    if (!work_) {
        return std::nullopt;
    }
    const std::unique_ptr<Work> work = std::move(work_);
    const bool kept = analysed && SameForMaps(state, work->Assumed);
    work->Rows->End(analysed ? std::string() : std::string("The analysis did not end"));
    work->Rows->Decide(kept);
    work->Maker.join();
    // A failure is met again by CalculateEVZones, in its own pass: its report stays its own.
    if (!kept || work->Lost || work->Made != analysis::Outcome::Done) {
        return std::nullopt;
    }
    work->Deferred.Replay(host);
    if (shares != nullptr) {
        *shares = std::move(work->Shares);
    }
    return work->Made;
}

}  // namespace levrano::zones
