#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <gif_lib.h>

#include "imaging/gif_file.h"
#include "imaging/output_files.h"
#include "util/error.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

constexpr std::size_t kWriteBuffer = std::size_t{1} << 16;

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    throw LevranoError(ErrorNumber::FileIo, "Cannot write GIF file '" + path + "': " + what);
}

std::string SystemText(int error) {
    return std::strerror(error);
}

/// Bytes written before the disk is asked to start on them: little enough that the flush at the
/// end finds almost everything on its way already.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{1} << 18;

/// Buffered file output that remembers the first system error. Without a descriptor the
/// bytes stay in the buffer (a file encoded in memory).
struct Output {
    int fd = -1;
    std::vector<GifByteType> buffer;
    int error = 0;
    std::uint64_t written = 0;  ///< bytes gone out
    std::uint64_t synced = 0;   ///< of them, handed to the disk's writeback

    bool Flush() {
        if (error == 0) {
            error = WriteFully(fd, buffer);
            written += buffer.size();
        }
        buffer.clear();
        // The disk starts on what is written while the rest is compressed, so that the flush
        // at the end has little left to wait for. Only a hint: a failure changes nothing.
        if (error == 0 && written - synced >= kWritebackBytes) {
            ::sync_file_range(fd, static_cast<off_t>(synced), static_cast<off_t>(written - synced),
                              SYNC_FILE_RANGE_WRITE);
            synced = written;
        }
        return error == 0;
    }
};

struct MapDeleter {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

int BitsFor(std::size_t colours) {
    int bits = 1;
    while ((std::size_t{1} << bits) < colours) {
        ++bits;
    }
    return bits;
}

}  // namespace

namespace {

/// Checks what can be checked without looking at the pixels, throwing before anything is
/// written, and gives the palette as the file stores it: padded with black to a power of two.
std::unique_ptr<ColorMapObject, MapDeleter> CheckedPalette(const std::string& path,
                                                           const IndexedPicture& picture,
                                                           bool pixelsGiven = true) {
    if (picture.Width < 1 || picture.Height < 1 || picture.Width > kMaxGifSide ||
        picture.Height > kMaxGifSide) {
        throw LevranoError(ErrorNumber::Unsupported,
                           "Cannot write GIF file '" + path + "': a GIF holds 1 to 65535 pixels " +
                               "a side, the picture is " + std::to_string(picture.Width) + "x" +
                               std::to_string(picture.Height));
    }
    const auto width = static_cast<std::size_t>(picture.Width);
    const std::size_t pixels = width * static_cast<std::size_t>(picture.Height);
    if (picture.Palette.empty() || picture.Palette.size() > 256 ||
        (pixelsGiven && picture.Indices.size() != pixels)) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Cannot write GIF file '" + path + "': inconsistent picture data");
    }
    const int bits = BitsFor(picture.Palette.size());
    std::array<GifColorType, 256> colours{};
    for (std::size_t i = 0; i < picture.Palette.size(); ++i) {
        const Colour c = picture.Palette[i];
        colours[i] = {static_cast<GifByteType>(RedOf(c)), static_cast<GifByteType>(GreenOf(c)),
                      static_cast<GifByteType>(BlueOf(c))};
    }
    std::unique_ptr<ColorMapObject, MapDeleter> map(GifMakeMapObject(1 << bits, colours.data()));
    if (map == nullptr) {
        throw LevranoError(ErrorNumber::OutOfMemory,
                           "Cannot write GIF file '" + path + "': out of memory");
    }
    return map;
}

[[noreturn]] void FailPaletteEntry(const std::string& path, std::size_t top, std::size_t colours) {
    throw LevranoError(ErrorNumber::InvalidArgument,
                       "Cannot write GIF file '" + path + "': a pixel uses palette entry " +
                           std::to_string(top) + " of " + std::to_string(colours));
}

/// The highest index among `pixels` when it is `colours` or more, else 0: the bitwise OR of
/// all of them answers most pictures in one cheap pass, the exact maximum only when it must.
std::size_t IndexBeyondPalette(std::span<const std::uint8_t> pixels, std::size_t colours) {
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= pixels.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, pixels.data() + i, 8);
        any |= word;
    }
    for (; i < pixels.size(); ++i) {
        any |= pixels[i];
    }
    std::uint8_t bound = 0;
    for (int shift = 0; shift < 64; shift += 8) {
        bound |= static_cast<std::uint8_t>(any >> shift);
    }
    if (bound < colours) {
        return 0;
    }
    const std::uint8_t top = *std::max_element(pixels.begin(), pixels.end());
    return top >= colours ? top : 0;
}

// The image data is one LZW code stream. Wide pictures are cut into bands of rows that are
// compressed on several threads at once, each band starting from an empty table; the bands are
// then joined with a clear code between them, which every decoder reads as "start a fresh
// table", so the file decodes to the same pixels as one continuous stream.
constexpr int kMaxCode = 4095;
constexpr std::size_t kBandPixels = std::size_t{1} << 19;

/// Rows of each band of a picture but the last, which takes the rest (fewer than twice as many):
/// bands of about 512K pixels whatever the machine, so that a file's bytes never depend on its
/// cores, many bands keep every core busy to the end, and a band's memory stays small however
/// large the picture. A picture under 512K pixels stays one band, byte for byte what giflib
/// writes.
std::size_t RowsPerBand(std::size_t width, std::size_t height) {
    if (width * height < kBandPixels) {
        return std::max<std::size_t>(height, 1);
    }
    return std::max<std::size_t>(1, kBandPixels / std::max<std::size_t>(width, 1));
}

std::size_t BandsFor(std::size_t width, std::size_t height) {
    return std::max<std::size_t>(1, height / RowsPerBand(width, height));
}

/// First and end row of a band.
std::pair<std::size_t, std::size_t> BandSpan(std::size_t width, std::size_t height,
                                             std::size_t band) {
    const std::size_t rows = RowsPerBand(width, height);
    const std::size_t first = std::min(height, rows * band);
    return {first, band + 1 >= BandsFor(width, height) ? height : std::min(height, first + rows)};
}

/// Codes of one band packed LSB first, without the clear code in front of it.
struct LzwBand {
    /// Room for the worst case, left uninitialised: only the pages written are ever touched.
    std::unique_ptr<std::uint8_t[]> Bytes;
    std::uint64_t Bits = 0;    ///< bits used in Bytes
    int EndWidth = 0;          ///< code width the decoder expects after the band's last code
    std::size_t Capacity = 0;  ///< bytes of Bytes
};

/// Bytes that any band of `pixels` pixels fits in: at most one 12-bit code a pixel, a clear
/// code every 4093 codes, the end, and whole words.
std::size_t WorstCaseBytes(std::size_t pixels) {
    return pixels * 3 / 2 + pixels / 1024 + 64;
}

/// Packs codes into words at `out`, which has room for the worst case.
class BitPacker {
  public:
    explicit BitPacker(std::uint8_t* out) : start_(out), out_(out) {}

    void Put(std::uint32_t code, int width) {
        pending_ |= static_cast<std::uint64_t>(code) << count_;
        count_ += width;
        if (count_ >= 32) {
            const auto word = static_cast<std::uint32_t>(pending_);
            std::memcpy(out_, &word, 4);  // x86 and ARM Linux are little-endian
            out_ += 4;
            pending_ >>= 32;
            count_ -= 32;
        }
    }

    /// Writes the remaining bits (the last byte padded with zeros); returns the bits written.
    std::uint64_t Finish() {
        const auto bits =
            static_cast<std::uint64_t>(out_ - start_) * 8 + static_cast<std::uint64_t>(count_);
        while (count_ > 0) {
            *out_++ = static_cast<std::uint8_t>(pending_);
            pending_ >>= 8;
            count_ -= std::min(count_, 8);
        }
        return bits;
    }

  private:
    std::uint8_t* start_;
    std::uint8_t* out_;
    std::uint64_t pending_ = 0;
    int count_ = 0;
};

/// Greedy longest-match LZW of one band with the code-width and table-reset rules of giflib's
/// encoder, so one band gives exactly the bytes giflib gives. The table is direct: entry (code,
/// pixel). Each pixel waits for its table lookup, so CompressTogether runs two bands in turns
/// on one thread: their lookups are independent and overlap.
class BandCompressor {
  public:
    /// `borrowed`, when given, is a table of an earlier band, all zeros: it is used instead of a
    /// fresh one and left all zeros again.
    BandCompressor(std::span<const std::uint8_t> pixels, int minCodeSize, LzwBand& band,
                   std::vector<std::uint16_t>* borrowed = nullptr)
        : data_(pixels.data()),
          count_(pixels.size()),
          shift_(minCodeSize),
          clearCode_(1u << minCodeSize),
          firstFree_(clearCode_ + 2),
          minWidth_(minCodeSize + 1),
          table_(TableOf(borrowed, minCodeSize, own_)),
          borrowed_(borrowed != nullptr),
          band_(band),
          packer_(AllocateBytes(band, pixels.size())),
          next_(firstFree_),
          width_(minWidth_),
          widthLimit_(1u << minWidth_) {}
    BandCompressor(const BandCompressor&) = delete;
    BandCompressor& operator=(const BandCompressor&) = delete;
    ~BandCompressor() {
        if (borrowed_) {
            // Every entry made lies below next_ << shift_, as Reset knows.
            std::fill_n(table_, static_cast<std::size_t>(next_) << shift_, 0);
        }
    }

    /// Compresses the band alone.
    void Compress() { Finish(Walk(1, data_[0])); }

    /// Compresses two bands of the same code size at once, in turns, pixel by pixel. Kept out
    /// of line so that the loop has the registers to itself.
    [[gnu::noinline]] static void CompressTogether(BandCompressor& a, BandCompressor& b) {
        const std::uint8_t* dataA = a.data_;
        const std::uint8_t* dataB = b.data_;
        std::uint16_t* tableA = a.table_;
        std::uint16_t* tableB = b.table_;
        const int shift = a.shift_;
        const std::size_t common = std::min(a.count_, b.count_);
        std::uint32_t prefixA = dataA[0];
        std::uint32_t prefixB = dataB[0];
        for (std::size_t i = 1; i < common; ++i) {
            const std::uint32_t pixelA = dataA[i];
            const std::uint32_t pixelB = dataB[i];
            std::uint16_t* slotA = tableA + ((prefixA << shift) | pixelA);
            std::uint16_t* slotB = tableB + ((prefixB << shift) | pixelB);
            const std::uint32_t nextA = *slotA;
            const std::uint32_t nextB = *slotB;
            if (nextA != 0) {
                prefixA = nextA;
            } else {
                a.Miss(prefixA, slotA);
                prefixA = pixelA;
            }
            if (nextB != 0) {
                prefixB = nextB;
            } else {
                b.Miss(prefixB, slotB);
                prefixB = pixelB;
            }
        }
        const std::size_t start = std::max<std::size_t>(common, 1);
        a.Finish(a.Walk(start, prefixA));
        b.Finish(b.Walk(start, prefixB));
    }

    [[nodiscard]] int CodeSize() const { return shift_; }

  private:
    // 0 marks an empty slot: no entry is ever numbered below firstFree_.
    static std::uint16_t* TableOf(std::vector<std::uint16_t>* borrowed, int minCodeSize,
                                  std::vector<std::uint16_t>& own) {
        const std::size_t entries = static_cast<std::size_t>(kMaxCode + 1) << minCodeSize;
        std::vector<std::uint16_t>& table = borrowed != nullptr ? *borrowed : own;
        if (table.size() != entries) {
            table.assign(entries, 0);
        }
        return table.data();
    }

    static std::uint8_t* AllocateBytes(LzwBand& band, std::size_t pixels) {
        const std::size_t bytes = WorstCaseBytes(pixels);
        // Room a band written out before left, its pages already in place, is taken again.
        if (!band.Bytes || band.Capacity < bytes) {
            band.Bytes.reset(new std::uint8_t[bytes]);
            band.Capacity = bytes;
        }
        return band.Bytes.get();
    }

    /// Takes pixels [from, count) after `prefix`; returns the prefix left at the end.
    std::uint32_t Walk(std::size_t from, std::uint32_t prefix) {
        const std::uint8_t* data = data_;
        std::uint16_t* table = table_;
        const int shift = shift_;
        for (std::size_t i = from; i < count_; ++i) {
            const std::uint32_t pixel = data[i];
            std::uint16_t* slot = table + ((prefix << shift) | pixel);
            if (*slot != 0) {
                prefix = *slot;
            } else {
                Miss(prefix, slot);
                prefix = pixel;
            }
        }
        return prefix;
    }

    /// The longest match ended with `prefix`: its code goes out and the string one pixel
    /// longer gets the next entry, at `slot`, unless the table is full and starts again.
    void Miss(std::uint32_t prefix, std::uint16_t* slot) {
        packer_.Put(prefix, width_);
        if (next_ >= widthLimit_) {
            ++width_;
            widthLimit_ <<= 1;
        }
        if (next_ >= kMaxCode) [[unlikely]] {
            Reset();
        } else {
            *slot = static_cast<std::uint16_t>(next_++);
        }
    }

    [[gnu::noinline]] void Reset() {
        packer_.Put(clearCode_, width_);
        std::fill_n(table_, static_cast<std::size_t>(next_) << shift_, 0);
        next_ = firstFree_;
        width_ = minWidth_;
        widthLimit_ = 1u << width_;
    }

    void Finish(std::uint32_t prefix) {
        packer_.Put(prefix, width_);
        if (next_ >= widthLimit_) {
            ++width_;
        }
        band_.EndWidth = width_;
        band_.Bits = packer_.Finish();
    }

    const std::uint8_t* data_;
    std::size_t count_;
    const int shift_;
    const std::uint32_t clearCode_;
    const std::uint32_t firstFree_;
    const int minWidth_;
    std::vector<std::uint16_t> own_;  ///< the table, unless one is borrowed
    std::uint16_t* table_;
    bool borrowed_;
    LzwBand& band_;
    BitPacker packer_;
    std::uint32_t next_;
    int width_;
    std::uint32_t widthLimit_;
};

/// Cuts the joined code stream into the format's sub-blocks of at most 255 bytes.
class SubBlockWriter {
  public:
    explicit SubBlockWriter(Output& out) : out_(out) { stage_.reserve(kStage + 8); }

    /// Room for `n` more bytes of code stream; Commit(n) then takes them.
    std::uint8_t* Reserve(std::size_t n) {
        if (stage_.size() + n > kStage) {
            Frame(false);
        }
        const std::size_t at = stage_.size();
        stage_.resize(at + n);
        return stage_.data() + at;
    }

    void Finish() {
        Frame(true);
        out_.buffer.push_back(0);
    }

  private:
    static constexpr std::size_t kStage = std::size_t{255} * 256;

    void Frame(bool all) {
        std::size_t done = 0;
        while (stage_.size() - done >= 255 || (all && done < stage_.size())) {
            const std::size_t n = std::min<std::size_t>(255, stage_.size() - done);
            out_.buffer.push_back(static_cast<std::uint8_t>(n));
            out_.buffer.insert(out_.buffer.end(),
                               stage_.begin() + static_cast<std::ptrdiff_t>(done),
                               stage_.begin() + static_cast<std::ptrdiff_t>(done + n));
            done += n;
        }
        stage_.erase(stage_.begin(), stage_.begin() + static_cast<std::ptrdiff_t>(done));
        if (out_.fd >= 0 && out_.buffer.size() >= kWriteBuffer) {
            out_.Flush();
        }
    }

    Output& out_;
    std::vector<std::uint8_t> stage_;
};

/// Appends bit strings at any bit position, whole words at a time.
class BitJoiner {
  public:
    explicit BitJoiner(SubBlockWriter& blocks) : blocks_(blocks) {}

    void Put(std::uint32_t value, int bits) {
        pending_ |= static_cast<std::uint64_t>(value) << count_;
        count_ += bits;
        while (count_ >= 8) {
            *blocks_.Reserve(1) = static_cast<std::uint8_t>(pending_);
            pending_ >>= 8;
            count_ -= 8;
        }
    }

    void Append(const LzwBand& band) {
        const std::uint8_t* bytes = band.Bytes.get();
        const std::uint64_t wholeBytes = band.Bits / 8;
        constexpr std::size_t kRun = 4096;
        std::uint64_t i = 0;
        // pending_ holds fewer than 8 bits here, so 32 more always fit.
        while (i + 4 <= wholeBytes) {
            const std::size_t words = std::min<std::uint64_t>(kRun, (wholeBytes - i) / 4);
            std::uint8_t* target = blocks_.Reserve(4 * words);
            for (std::size_t k = 0; k < words; ++k, i += 4) {
                std::uint32_t word = 0;
                std::memcpy(&word, bytes + i, 4);
                pending_ |= static_cast<std::uint64_t>(word) << count_;
                const auto low = static_cast<std::uint32_t>(pending_);
                std::memcpy(target + 4 * k, &low, 4);
                pending_ >>= 32;
            }
        }
        for (; i < wholeBytes; ++i) {
            Put(bytes[i], 8);
        }
        const int rest = static_cast<int>(band.Bits % 8);
        if (rest > 0) {
            Put(bytes[wholeBytes] & ((1u << rest) - 1), rest);
        }
    }

    void Finish() {
        if (count_ > 0) {
            *blocks_.Reserve(1) = static_cast<std::uint8_t>(pending_);
            pending_ = 0;
            count_ = 0;
        }
    }

  private:
    SubBlockWriter& blocks_;
    std::uint64_t pending_ = 0;
    int count_ = 0;
};

void PutWord(std::vector<std::uint8_t>& bytes, std::int32_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

/// Header, logical screen with the global palette, and image descriptor as giflib writes them,
/// up to the LZW minimum code size.
std::vector<std::uint8_t> FileHead(const IndexedPicture& picture, const ColorMapObject& map) {
    std::vector<std::uint8_t> head;
    head.reserve(32 + 3 * static_cast<std::size_t>(std::max(map.ColorCount, 0)));
    const int paletteBits = map.BitsPerPixel;
    const std::string_view signature = "GIF89a";
    head.insert(head.end(), signature.begin(), signature.end());
    PutWord(head, picture.Width);
    PutWord(head, picture.Height);
    head.push_back(static_cast<std::uint8_t>(0x80 | (7 << 4) | (paletteBits - 1)));
    head.push_back(0);  // background colour
    head.push_back(0);  // aspect ratio
    for (int i = 0; i < map.ColorCount; ++i) {
        head.push_back(map.Colors[i].Red);
        head.push_back(map.Colors[i].Green);
        head.push_back(map.Colors[i].Blue);
    }
    head.push_back(',');
    PutWord(head, 0);
    PutWord(head, 0);
    PutWord(head, picture.Width);
    PutWord(head, picture.Height);
    head.push_back(0);  // no local palette, not interlaced
    head.push_back(static_cast<std::uint8_t>(std::max(2, paletteBits)));
    return head;
}

/// Writes the file: the head, the bands joined with a clear code in front of each, the end code
/// and the trailer. Each band's memory goes back as soon as it is out.
void WriteJoined(const std::string& path, const std::vector<std::uint8_t>& head, int minCodeSize,
                 std::vector<LzwBand>& bands, int descriptor) {
    Output out;
    out.fd = descriptor;
    out.buffer.reserve(kWriteBuffer + 512);
    out.buffer = head;
    SubBlockWriter blocks(out);
    BitJoiner joiner(blocks);
    const std::uint32_t clearCode = 1u << minCodeSize;
    int codeWidth = minCodeSize + 1;
    for (LzwBand& band : bands) {
        joiner.Put(clearCode, codeWidth);
        joiner.Append(band);
        codeWidth = band.EndWidth;
        band.Bytes.reset();
    }
    joiner.Put(clearCode + 1, codeWidth);
    joiner.Finish();
    blocks.Finish();
    out.buffer.push_back(';');
    if (out.error != 0) {
        Fail(path, "writing the pixels failed: " + SystemText(out.error));
    }
    if (!out.Flush()) {
        Fail(path, "writing failed: " + SystemText(out.error));
    }
}

}  // namespace

/// One picture's file in pieces: everything before the code stream, then its bands.
struct GifEncoding::Stream {
    std::string Path;
    IndexedPicture Picture;
    std::vector<std::uint8_t> Head;
    int MinCodeSize = 2;
    std::vector<LzwBand> Bands;
    std::exception_ptr Failure;
    std::size_t BandsLeft = 0;      ///< bands not yet compressed (guarded by the mutex)
    std::size_t BeyondPalette = 0;  ///< highest index beyond the palette seen in any band
    bool Written = false;
};

/// One band of one picture.
struct GifEncoding::Job {
    Stream* Target;
    std::size_t Band;
    std::span<const std::uint8_t> Pixels;
};

GifEncoding::GifEncoding(std::span<const std::string> paths,
                         std::span<const IndexedPicture> pictures) {
    if (paths.size() != pictures.size()) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "GIF encoding: " + std::to_string(paths.size()) + " names for " +
                               std::to_string(pictures.size()) + " pictures");
    }
    streams_.resize(pictures.size());
    const unsigned workers = util::WorkerCount();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        Stream& stream = streams_[i];
        stream.Path = paths[i];
        stream.Picture = pictures[i];
        try {
            const auto map = CheckedPalette(stream.Path, stream.Picture);
            stream.Head = FileHead(stream.Picture, *map);
            stream.MinCodeSize = stream.Head.back();
        } catch (...) {
            stream.Failure = std::current_exception();
            continue;
        }
        const auto width = static_cast<std::size_t>(stream.Picture.Width);
        const auto height = static_cast<std::size_t>(stream.Picture.Height);
        const std::size_t bands = BandsFor(width, height);
        stream.Bands.resize(bands);
        stream.BandsLeft = bands;
        for (std::size_t b = 0; b < bands; ++b) {
            const auto [firstRow, endRow] = BandSpan(width, height, b);
            jobs_.push_back(
                {&stream, b,
                 stream.Picture.Indices.subspan(firstRow * width, (endRow - firstRow) * width)});
        }
    }
    // The bands are taken in order, so the first picture is ready first and can be written
    // while the others are still being compressed.
    const auto runners =
        static_cast<unsigned>(std::clamp<std::size_t>((jobs_.size() + 1) / 2, 1, workers));
    try {
        for (unsigned r = 0; r < runners && jobs_.size() > 1; ++r) {
            runners_.emplace_back([this] { RunJobs(); });
        }
    } catch (const std::system_error&) {
        // Without threads of its own the caller does the work (below), just more slowly.
    }
    if (runners_.empty()) {
        RunJobs();
    }
}

GifEncoding::~GifEncoding() {
    stopping_ = true;
    for (std::thread& runner : runners_) {
        runner.join();
    }
}

void GifEncoding::RunJobs() {
    while (!stopping_) {
        const std::size_t first = nextJob_.fetch_add(2);
        if (first >= jobs_.size()) {
            return;
        }
        const std::size_t last = std::min(first + 2, jobs_.size());
        std::array<std::optional<BandCompressor>, 2> compressors;
        std::array<std::exception_ptr, 2> failures;
        std::array<std::size_t, 2> beyond{};
        for (std::size_t k = first; k < last; ++k) {
            const Job& job = jobs_[k];
            try {
                beyond[k - first] =
                    IndexBeyondPalette(job.Pixels, job.Target->Picture.Palette.size());
                if (beyond[k - first] == 0) {
                    compressors[k - first].emplace(job.Pixels, job.Target->MinCodeSize,
                                                   job.Target->Bands[job.Band]);
                }
            } catch (...) {
                failures[k - first] = std::current_exception();
            }
        }
        try {
            auto& a = compressors[0];
            auto& b = compressors[1];
            if (a && b && a->CodeSize() == b->CodeSize()) {
                BandCompressor::CompressTogether(*a, *b);
            } else if (a && b) {
                a->Compress();
                b->Compress();
            } else if (a) {
                a->Compress();
            } else if (b) {
                b->Compress();
            }
        } catch (...) {
            // Only a failed allocation while packing; both bands are then lost.
            failures[0] = failures[1] = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t k = first; k < last; ++k) {
            Stream& stream = *jobs_[k].Target;
            if (failures[k - first] && !stream.Failure) {
                stream.Failure = failures[k - first];
            }
            stream.BeyondPalette = std::max(stream.BeyondPalette, beyond[k - first]);
            if (--stream.BandsLeft == 0) {
                if (stream.BeyondPalette != 0 && !stream.Failure) {
                    // The message names the highest entry used anywhere in the picture.
                    try {
                        FailPaletteEntry(stream.Path, stream.BeyondPalette,
                                         stream.Picture.Palette.size());
                    } catch (...) {
                        stream.Failure = std::current_exception();
                    }
                }
                ready_.notify_all();
            }
        }
    }
}

void GifEncoding::WriteTo(std::size_t index, int descriptor) {
    Stream& stream = streams_.at(index);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return stream.BandsLeft == 0; });
    }
    if (stream.Failure) {
        std::rethrow_exception(stream.Failure);
    }
    if (stream.Written) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Cannot write GIF file '" + stream.Path + "' twice from one encoding");
    }
    stream.Written = true;
    WriteJoined(stream.Path, stream.Head, stream.MinCodeSize, stream.Bands, descriptor);
}

struct GifBandedFile::State {
    std::string Path;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::vector<Colour> Palette;
    std::vector<std::uint8_t> Head;
    int MinCodeSize = 2;
    std::vector<LzwBand> Bands;
    std::vector<std::size_t> BeyondPalette;  ///< per band, so that bands need no lock

    /// The file as it is written band by band (WriteAs); the rest under its lock.
    struct Writer {
        Output Out;
        SubBlockWriter Blocks{Out};
        BitJoiner Joiner{Blocks};
        int CodeWidth = 0;
        std::size_t Next = 0;  ///< first band not written
    };
    std::mutex Lock;
    std::unique_ptr<Writer> Written;
    std::vector<char> Done;  ///< per band: compressed
    /// Under a lock of their own, taken inside Lock or alone: a band that starts need not wait
    /// while the bands before it are joined and written.
    std::mutex SpareLock;
    std::vector<std::unique_ptr<std::uint8_t[]>> Spares;  ///< room of bands written out
    std::size_t SpareBytes = 0;

    /// Writes the bands compressed in a row from the first not written yet. Under Lock.
    void WriteReady() {
        Writer& w = *Written;
        const std::uint32_t clearCode = 1u << MinCodeSize;
        while (w.Next < Bands.size() && Done[w.Next] != 0) {
            LzwBand& band = Bands[w.Next];
            w.Joiner.Put(clearCode, w.CodeWidth);
            w.Joiner.Append(band);
            w.CodeWidth = band.EndWidth;
            {
                const std::lock_guard spares(SpareLock);
                Spares.push_back(std::move(band.Bytes));
                SpareBytes = band.Capacity;
            }
            ++w.Next;
        }
    }
};

GifBandedFile::GifBandedFile(const std::string& path, std::int32_t width, std::int32_t height,
                             std::span<const Colour> palette)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.Path = path;
    s.Width = width;
    s.Height = height;
    s.Palette.assign(palette.begin(), palette.end());
    const IndexedPicture picture{width, height, {}, s.Palette};
    const auto map = CheckedPalette(path, picture, false);
    s.Head = FileHead(picture, *map);
    s.MinCodeSize = s.Head.back();
    const std::size_t bands =
        BandsFor(static_cast<std::size_t>(width), static_cast<std::size_t>(height));
    s.Bands.resize(bands);
    s.BeyondPalette.assign(bands, 0);
    s.Done.assign(bands, 0);
}

GifBandedFile::~GifBandedFile() = default;
GifBandedFile::GifBandedFile(GifBandedFile&&) noexcept = default;
GifBandedFile& GifBandedFile::operator=(GifBandedFile&&) noexcept = default;

std::size_t GifBandedFile::BandsOf(std::int32_t width, std::int32_t height) {
    return BandsFor(static_cast<std::size_t>(std::max(width, 1)),
                    static_cast<std::size_t>(std::max(height, 1)));
}

std::int32_t GifBandedFile::BandHeight(std::int32_t width, std::int32_t height) {
    return static_cast<std::int32_t>(RowsPerBand(static_cast<std::size_t>(std::max(width, 1)),
                                                 static_cast<std::size_t>(std::max(height, 1))));
}

std::size_t GifBandedFile::BandCount() const {
    return state_->Bands.size();
}

std::pair<std::int32_t, std::int32_t> GifBandedFile::BandRows(std::size_t band) const {
    const auto [first, end] = BandSpan(static_cast<std::size_t>(state_->Width),
                                       static_cast<std::size_t>(state_->Height), band);
    return {static_cast<std::int32_t>(first), static_cast<std::int32_t>(end)};
}

void GifBandedFile::CompressPair(GifBandedFile& a, std::size_t bandA,
                                 std::span<const std::uint8_t> pixelsA, GifBandedFile* b,
                                 std::size_t bandB, std::span<const std::uint8_t> pixelsB,
                                 GifScratch* scratch) {
    std::array<std::optional<BandCompressor>, 2> compressors;
    const auto start = [scratch](GifBandedFile& file, std::size_t band,
                                 std::span<const std::uint8_t> pixels,
                                 std::optional<BandCompressor>& compressor, std::size_t which) {
        State& s = *file.state_;
        const auto [first, end] = file.BandRows(band);
        if (pixels.size() !=
            static_cast<std::size_t>(end - first) * static_cast<std::size_t>(s.Width)) {
            throw LevranoError(ErrorNumber::InvalidArgument,
                               "Cannot write GIF file '" + s.Path + "': inconsistent picture data");
        }
        s.BeyondPalette[band] = IndexBeyondPalette(pixels, s.Palette.size());
        if (s.BeyondPalette[band] == 0) {
            if (s.Written) {
                const std::lock_guard spares(s.SpareLock);
                if (!s.Spares.empty()) {
                    s.Bands[band].Bytes = std::move(s.Spares.back());
                    s.Bands[band].Capacity = s.SpareBytes;
                    s.Spares.pop_back();
                }
            }
            compressor.emplace(pixels, s.MinCodeSize, s.Bands[band],
                               scratch != nullptr ? &scratch->tables_[which] : nullptr);
        }
    };
    // Out as soon as the bands before them are: only what waits for an earlier band is held.
    const auto finished = [](GifBandedFile& file, std::size_t band) {
        State& s = *file.state_;
        if (!s.Written) {
            return;
        }
        if (s.BeyondPalette[band] != 0) {
            return;  // never written: the file fails at its end
        }
        const std::lock_guard lock(s.Lock);
        s.Done[band] = 1;
        s.WriteReady();
    };
    start(a, bandA, pixelsA, compressors[0], 0);
    if (b != nullptr) {
        start(*b, bandB, pixelsB, compressors[1], 1);
    }
    auto& x = compressors[0];
    auto& y = compressors[1];
    if (x && y && x->CodeSize() == y->CodeSize()) {
        BandCompressor::CompressTogether(*x, *y);
    } else {
        if (x) {
            x->Compress();
        }
        if (y) {
            y->Compress();
        }
    }
    finished(a, bandA);
    if (b != nullptr) {
        finished(*b, bandB);
    }
}

void GifBandedFile::WriteAs(int descriptor) {
    State& s = *state_;
    const std::lock_guard lock(s.Lock);
    s.Written = std::make_unique<State::Writer>();
    State::Writer& w = *s.Written;
    w.Out.fd = descriptor;
    w.Out.buffer.reserve(kWriteBuffer + 512);
    w.Out.buffer = s.Head;
    w.CodeWidth = s.MinCodeSize + 1;
}

/// Names the file `path` (when given) and refuses a band that used an index beyond the palette.
GifBandedFile::State& GifBandedFile::TakePathAndCheckPalette(State& s, const std::string& path) {
    if (!path.empty()) {
        s.Path = path;
    }
    const std::size_t beyond = *std::max_element(s.BeyondPalette.begin(), s.BeyondPalette.end());
    if (beyond != 0) {
        FailPaletteEntry(s.Path, beyond, s.Palette.size());
    }
    return s;
}

void GifBandedFile::FinishWriting(const std::string& path) {
    State& s = TakePathAndCheckPalette(*state_, path);
    const std::lock_guard lock(s.Lock);
    if (!s.Written || s.Written->Next != s.Bands.size()) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Cannot write GIF file '" + s.Path + "': a band was not compressed");
    }
    State::Writer& w = *s.Written;
    const std::uint32_t clearCode = 1u << s.MinCodeSize;
    w.Joiner.Put(clearCode + 1, w.CodeWidth);
    w.Joiner.Finish();
    w.Blocks.Finish();
    w.Out.buffer.push_back(';');
    if (w.Out.error != 0) {
        Fail(s.Path, "writing the pixels failed: " + SystemText(w.Out.error));
    }
    if (!w.Out.Flush()) {
        Fail(s.Path, "writing failed: " + SystemText(w.Out.error));
    }
    s.Written.reset();
    const std::lock_guard spares(s.SpareLock);
    s.Spares.clear();
}

void GifBandedFile::WriteTo(int descriptor, const std::string& path) {
    State& s = TakePathAndCheckPalette(*state_, path);
    for (const LzwBand& band : s.Bands) {
        if (!band.Bytes) {
            throw LevranoError(ErrorNumber::InvalidArgument,
                               "Cannot write GIF file '" + s.Path + "': a band was not compressed");
        }
    }
    WriteJoined(s.Path, s.Head, s.MinCodeSize, s.Bands, descriptor);
}

void EncodeGif(const std::string& path, const IndexedPicture& picture, int descriptor) {
    GifEncoding encoding(std::span<const std::string>(&path, 1),
                         std::span<const IndexedPicture>(&picture, 1));
    encoding.WriteTo(0, descriptor);
}

void WriteGif(const std::string& path, const IndexedPicture& picture) {
    const OutputFile file{path, "GIF file",
                          [&](int descriptor) { EncodeGif(path, picture, descriptor); }};
    WriteAllOrNothing(std::span<const OutputFile>(&file, 1));
}

}  // namespace levrano::imaging
