#include "imaging/gif_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <gif_lib.h>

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

/// Buffered file output that remembers the first system error. Without a descriptor the
/// bytes stay in the buffer (a file encoded in memory).
struct Output {
    int fd = -1;
    std::vector<GifByteType> buffer;
    int error = 0;

    bool Flush() {
        if (error == 0) {
            error = WriteFully(fd, buffer);
        }
        buffer.clear();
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
                                                           const IndexedPicture& picture) {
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
        picture.Indices.size() != pixels) {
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
constexpr std::size_t kMinBandPixels = std::size_t{1} << 18;

/// Codes of one band packed LSB first, without the clear code in front of it.
struct LzwBand {
    /// Room for the worst case, left uninitialised: only the pages written are ever touched.
    std::unique_ptr<std::uint8_t[]> Bytes;
    std::uint64_t Bits = 0;  ///< bits used in Bytes
    int EndWidth = 0;        ///< code width the decoder expects after the band's last code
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
    BandCompressor(std::span<const std::uint8_t> pixels, int minCodeSize, LzwBand& band)
        : data_(pixels.data()),
          count_(pixels.size()),
          shift_(minCodeSize),
          clearCode_(1u << minCodeSize),
          firstFree_(clearCode_ + 2),
          minWidth_(minCodeSize + 1),
          // 0 marks an empty slot: no entry is ever numbered below firstFree_.
          table_(static_cast<std::size_t>(kMaxCode + 1) << minCodeSize, 0),
          band_(band),
          packer_(AllocateBytes(band, pixels.size())),
          next_(firstFree_),
          width_(minWidth_),
          widthLimit_(1u << minWidth_) {}

    /// Compresses the band alone.
    void Compress() { Finish(Walk(1, data_[0])); }

    /// Compresses two bands of the same code size at once, in turns, pixel by pixel. Kept out
    /// of line so that the loop has the registers to itself.
    [[gnu::noinline]] static void CompressTogether(BandCompressor& a, BandCompressor& b) {
        const std::uint8_t* dataA = a.data_;
        const std::uint8_t* dataB = b.data_;
        std::uint16_t* tableA = a.table_.data();
        std::uint16_t* tableB = b.table_.data();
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
    static std::uint8_t* AllocateBytes(LzwBand& band, std::size_t pixels) {
        band.Bytes.reset(new std::uint8_t[WorstCaseBytes(pixels)]);
        return band.Bytes.get();
    }

    /// Takes pixels [from, count) after `prefix`; returns the prefix left at the end.
    std::uint32_t Walk(std::size_t from, std::uint32_t prefix) {
        const std::uint8_t* data = data_;
        std::uint16_t* table = table_.data();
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
        std::fill_n(table_.begin(), static_cast<std::size_t>(next_) << shift_, 0);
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
    std::vector<std::uint16_t> table_;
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
    static constexpr std::size_t kStage = 255 * 256;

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
    // The bands follow the machine's cores, not this file's share of them, so that a file's
    // bytes do not depend on how many files are written beside it.
    const unsigned cores = util::MachineWorkers();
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
        // Two bands per core, compressed in pairs; a picture under 512K pixels stays one band,
        // byte for byte what giflib writes.
        const std::size_t bands = std::min<std::size_t>(
            {std::size_t{2} * cores, std::max<std::size_t>(1, width * height / kMinBandPixels),
             height});
        stream.Bands.resize(bands);
        stream.BandsLeft = bands;
        for (std::size_t b = 0; b < bands; ++b) {
            const std::size_t firstRow = height * b / bands;
            const std::size_t endRow = height * (b + 1) / bands;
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
    Output out;
    out.fd = descriptor;
    out.buffer.reserve(kWriteBuffer + 512);
    out.buffer = stream.Head;
    SubBlockWriter blocks(out);
    BitJoiner joiner(blocks);
    const std::uint32_t clearCode = 1u << stream.MinCodeSize;
    int codeWidth = stream.MinCodeSize + 1;
    for (LzwBand& band : stream.Bands) {
        joiner.Put(clearCode, codeWidth);
        joiner.Append(band);
        codeWidth = band.EndWidth;
        // Gone out: the memory goes back while the other files are still being compressed.
        band.Bytes.reset();
    }
    joiner.Put(clearCode + 1, codeWidth);
    joiner.Finish();
    blocks.Finish();
    out.buffer.push_back(';');
    if (out.error != 0) {
        Fail(stream.Path, "writing the pixels failed: " + SystemText(out.error));
    }
    if (!out.Flush()) {
        Fail(stream.Path, "writing failed: " + SystemText(out.error));
    }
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

namespace {

/// Colour -> palette index for up to 256 colours: open addressing over 1024 slots.
class ExactPalette {
  public:
    ExactPalette() { keys_.fill(kEmpty); }

    /// Index of `colour`, adding it; -1 once a 257th colour turns up.
    int IndexOf(Colour colour) {
        std::uint32_t slot = (colour * 2654435761u) >> 22;
        while (true) {
            if (keys_[slot] == colour) {
                return values_[slot];
            }
            if (keys_[slot] == kEmpty) {
                if (palette_.size() == 256) {
                    return -1;
                }
                keys_[slot] = colour;
                values_[slot] = static_cast<std::uint8_t>(palette_.size());
                palette_.push_back(colour);
                return values_[slot];
            }
            slot = (slot + 1) & 1023u;
        }
    }
    std::vector<Colour>& Palette() { return palette_; }

  private:
    static constexpr Colour kEmpty = 0xFFFFFFFFu;  // no real colour has the top byte set
    std::array<Colour, 1024> keys_{};
    std::array<std::uint8_t, 1024> values_{};
    std::vector<Colour> palette_;
};

constexpr int kBinBits = 5;
constexpr int kBins = 1 << (3 * kBinBits);

int BinOf(Colour c) {
    return static_cast<int>(((RedOf(c) >> 3) << 10) | ((GreenOf(c) >> 3) << 5) | (BlueOf(c) >> 3));
}

struct Bin {
    std::uint64_t count = 0;
    std::uint64_t sum[3] = {0, 0, 0};
};

/// Red (axis 0), green (1) or blue (2) coordinate of a bin number.
int Coordinate(int bin, int axis) {
    return (bin >> (kBinBits * (2 - axis))) & ((1 << kBinBits) - 1);
}

struct Box {
    std::size_t first = 0;  // range in the list of used bins
    std::size_t last = 0;   // one past
    std::uint64_t count = 0;
    int axis = 0;
    int extent = 0;
};

/// Median cut over a 15-bit colour histogram; the palette entries are the mean colours of the
/// boxes, and every bin maps to its nearest palette entry.
ReducedColours MedianCut(std::span<const Colour> pixels, std::int32_t width, bool dither) {
    std::vector<Bin> bins(kBins);
    for (Colour c : pixels) {
        Bin& bin = bins[static_cast<std::size_t>(BinOf(c))];
        ++bin.count;
        bin.sum[0] += RedOf(c);
        bin.sum[1] += GreenOf(c);
        bin.sum[2] += BlueOf(c);
    }
    std::vector<int> used;
    for (int i = 0; i < kBins; ++i) {
        if (bins[static_cast<std::size_t>(i)].count != 0) {
            used.push_back(i);
        }
    }
    auto measure = [&](Box& box) {
        int lo[3] = {31, 31, 31};
        int hi[3] = {0, 0, 0};
        box.count = 0;
        for (std::size_t i = box.first; i < box.last; ++i) {
            const int b = used[i];
            box.count += bins[static_cast<std::size_t>(b)].count;
            for (int a = 0; a < 3; ++a) {
                const int v = Coordinate(b, a);
                lo[a] = std::min(lo[a], v);
                hi[a] = std::max(hi[a], v);
            }
        }
        box.axis = 0;
        box.extent = hi[0] - lo[0];
        for (int a = 1; a < 3; ++a) {
            if (hi[a] - lo[a] > box.extent) {
                box.axis = a;
                box.extent = hi[a] - lo[a];
            }
        }
    };
    std::vector<Box> boxes;
    boxes.push_back({0, used.size(), 0, 0, 0});
    measure(boxes[0]);
    while (boxes.size() < 256) {
        // Split the box with the largest spread weighted by its population.
        std::size_t pick = boxes.size();
        double best = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const Box& b = boxes[i];
            if (b.last - b.first < 2) {
                continue;
            }
            const double score = static_cast<double>(b.count) * b.extent * b.extent;
            if (pick == boxes.size() || score > best) {
                pick = i;
                best = score;
            }
        }
        if (pick == boxes.size()) {
            break;
        }
        Box box = boxes[pick];
        const int axis = box.axis;
        auto begin = used.begin() + static_cast<std::ptrdiff_t>(box.first);
        auto end = used.begin() + static_cast<std::ptrdiff_t>(box.last);
        std::sort(begin, end,
                  [&](int a, int b) { return Coordinate(a, axis) < Coordinate(b, axis); });
        std::uint64_t half = 0;
        std::size_t cut = box.first + 1;
        for (std::size_t i = box.first; i + 1 < box.last; ++i) {
            half += bins[static_cast<std::size_t>(used[i])].count;
            cut = i + 1;
            if (2 * half >= box.count) {
                break;
            }
        }
        Box lower{box.first, cut, 0, 0, 0};
        Box upper{cut, box.last, 0, 0, 0};
        measure(lower);
        measure(upper);
        boxes[pick] = lower;
        boxes.push_back(upper);
    }

    ReducedColours out;
    for (const Box& box : boxes) {
        std::uint64_t sum[3] = {0, 0, 0};
        for (std::size_t i = box.first; i < box.last; ++i) {
            const Bin& bin = bins[static_cast<std::size_t>(used[i])];
            for (int a = 0; a < 3; ++a) {
                sum[a] += bin.sum[a];
            }
        }
        auto mean = [&](int a) {
            return static_cast<std::uint32_t>((sum[a] + box.count / 2) / box.count);
        };
        out.Palette.push_back(Rgb(mean(0), mean(1), mean(2)));
    }
    // Each bin goes to its nearest entry; a few rounds of moving every entry to the mean of
    // its bins (Lloyd's method) then lower the error that the box boundaries left.
    std::vector<std::uint8_t> binIndex(kBins, 0);
    auto assign = [&] {
        for (int b : used) {
            const Bin& bin = bins[static_cast<std::size_t>(b)];
            std::int64_t c[3];
            for (int a = 0; a < 3; ++a) {
                c[a] = static_cast<std::int64_t>((bin.sum[a] + bin.count / 2) / bin.count);
            }
            std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
            std::size_t best = 0;
            for (std::size_t i = 0; i < out.Palette.size(); ++i) {
                const Colour p = out.Palette[i];
                const std::int64_t dr = c[0] - RedOf(p);
                const std::int64_t dg = c[1] - GreenOf(p);
                const std::int64_t db = c[2] - BlueOf(p);
                const std::int64_t d = dr * dr + dg * dg + db * db;
                if (d < bestDistance) {
                    bestDistance = d;
                    best = i;
                }
            }
            binIndex[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(best);
        }
    };
    assign();
    for (int round = 0; round < 3; ++round) {
        std::vector<Bin> means(out.Palette.size());
        for (int b : used) {
            const Bin& bin = bins[static_cast<std::size_t>(b)];
            Bin& mean = means[binIndex[static_cast<std::size_t>(b)]];
            mean.count += bin.count;
            for (int a = 0; a < 3; ++a) {
                mean.sum[a] += bin.sum[a];
            }
        }
        for (std::size_t i = 0; i < means.size(); ++i) {
            const Bin& mean = means[i];
            if (mean.count == 0) {
                continue;  // an entry that lost all its bins keeps its colour
            }
            auto component = [&](int a) {
                return static_cast<std::uint32_t>((mean.sum[a] + mean.count / 2) / mean.count);
            };
            out.Palette[i] = Rgb(component(0), component(1), component(2));
        }
        assign();
    }
    out.Indices.resize(pixels.size());
    if (!dither || width < 1) {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            out.Indices[i] = binIndex[static_cast<std::size_t>(BinOf(pixels[i]))];
        }
        return out;
    }
    // Floyd-Steinberg: the error of each pixel goes to its right and lower neighbours. Shifted
    // colours can land in bins that no pixel had; those get their nearest entry on first use.
    std::vector<bool> known(kBins, false);
    for (int b : used) {
        known[static_cast<std::size_t>(b)] = true;
    }
    auto nearest = [&](int r, int g, int b) {
        const int bin = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
        if (!known[static_cast<std::size_t>(bin)]) {
            std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
            std::size_t best = 0;
            for (std::size_t i = 0; i < out.Palette.size(); ++i) {
                const Colour p = out.Palette[i];
                const std::int64_t dr = r - static_cast<std::int64_t>(RedOf(p));
                const std::int64_t dg = g - static_cast<std::int64_t>(GreenOf(p));
                const std::int64_t db = b - static_cast<std::int64_t>(BlueOf(p));
                const std::int64_t d = dr * dr + dg * dg + db * db;
                if (d < bestDistance) {
                    bestDistance = d;
                    best = i;
                }
            }
            binIndex[static_cast<std::size_t>(bin)] = static_cast<std::uint8_t>(best);
            known[static_cast<std::size_t>(bin)] = true;
        }
        return binIndex[static_cast<std::size_t>(bin)];
    };
    const auto w = static_cast<std::size_t>(width);
    // Errors in sixteenths, three per pixel, for this row and the next (one spare each side).
    std::vector<int> current(3 * (w + 2), 0);
    std::vector<int> next(3 * (w + 2), 0);
    for (std::size_t start = 0; start < pixels.size(); start += w) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t x = 0; x < w && start + x < pixels.size(); ++x) {
            const Colour c = pixels[start + x];
            const std::uint32_t source[3] = {RedOf(c), GreenOf(c), BlueOf(c)};
            int wanted[3];
            for (int a = 0; a < 3; ++a) {
                const int e = current[3 * (x + 1) + static_cast<std::size_t>(a)];
                wanted[a] =
                    std::clamp(static_cast<int>(source[a]) + (e >= 0 ? e + 8 : e - 8) / 16, 0, 255);
            }
            const std::uint8_t index = nearest(wanted[0], wanted[1], wanted[2]);
            out.Indices[start + x] = index;
            const Colour got = out.Palette[index];
            const int chosen[3] = {static_cast<int>(RedOf(got)), static_cast<int>(GreenOf(got)),
                                   static_cast<int>(BlueOf(got))};
            for (int a = 0; a < 3; ++a) {
                const int error = wanted[a] - chosen[a];
                const auto ua = static_cast<std::size_t>(a);
                current[3 * (x + 2) + ua] += 7 * error;
                next[3 * x + ua] += 3 * error;
                next[3 * (x + 1) + ua] += 5 * error;
                next[3 * (x + 2) + ua] += error;
            }
        }
        std::swap(current, next);
    }
    return out;
}

}  // namespace

std::optional<ReducedColours> ExactColours(std::span<const Colour> pixels) {
    ReducedColours out;
    ExactPalette exact;
    Colour last = 0;
    int lastIndex = -1;
    // The indices are written only once the first rows have not already given up: a photograph
    // then never touches the pages of a picture-sized buffer.
    constexpr std::size_t kProbe = std::size_t{1} << 16;
    const std::size_t probe = std::min(pixels.size(), kProbe);
    for (std::size_t i = 0; i < probe; ++i) {
        const Colour c = pixels[i] & 0x00FFFFFFu;
        if (c != last || lastIndex < 0) {
            lastIndex = exact.IndexOf(c);
            last = c;
            if (lastIndex < 0) {
                return std::nullopt;
            }
        }
    }
    out.Indices.resize(pixels.size());
    lastIndex = -1;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const Colour c = pixels[i] & 0x00FFFFFFu;
        if (c != last || lastIndex < 0) {
            lastIndex = exact.IndexOf(c);
            last = c;
            if (lastIndex < 0) {
                return std::nullopt;
            }
        }
        out.Indices[i] = static_cast<std::uint8_t>(lastIndex);
    }
    out.Palette = std::move(exact.Palette());
    out.Exact = true;
    return out;
}

ReducedColours ReduceColours(std::span<const Colour> pixels, std::int32_t width, bool dither) {
    std::optional<ReducedColours> exact = ExactColours(pixels);
    if (!exact) {
        return MedianCut(pixels, width, dither);
    }
    return std::move(*exact);
}

}  // namespace levrano::imaging

namespace levrano::imaging {
namespace {

[[noreturn]] void ReadFailed(ErrorNumber number, const std::string& path, const std::string& what) {
    throw LevranoError(number, "Cannot read GIF file '" + path + "': " + what);
}

std::string GifText(int error) {
    const char* text = GifErrorString(error);
    return text != nullptr ? text : "giflib error " + std::to_string(error);
}

ErrorNumber NumberOfGifError(int error) {
    switch (error) {
        case D_GIF_ERR_NOT_GIF_FILE:
            return ErrorNumber::Unsupported;
        case D_GIF_ERR_NOT_ENOUGH_MEM:
            return ErrorNumber::OutOfMemory;
        default:
            return ErrorNumber::Corrupt;
    }
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

int ReadFromFile(GifFileType* gif, GifByteType* bytes, int length) {
    if (length <= 0) {
        return 0;
    }
    auto* file = static_cast<std::FILE*>(gif->UserData);
    return static_cast<int>(std::fread(bytes, 1, static_cast<std::size_t>(length), file));
}

/// Owns the giflib decoder.
class Decoder {
  public:
    Decoder(std::FILE* file, const std::string& path) : path_(path) {
        int error = 0;
        gif_ = DGifOpen(file, ReadFromFile, &error);
        if (gif_ == nullptr) {
            ReadFailed(NumberOfGifError(error), path, GifText(error));
        }
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        int error = 0;
        DGifCloseFile(gif_, &error);
    }

    [[nodiscard]] GifFileType* get() const { return gif_; }

    [[noreturn]] void Failed(const std::string& step) const {
        ReadFailed(NumberOfGifError(gif_->Error), path_, step + ": " + GifText(gif_->Error));
    }

  private:
    std::string path_;
    GifFileType* gif_ = nullptr;
};

void SkipExtension(const Decoder& decoder) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(decoder.get(), &code, &block) != GIF_OK) {
        decoder.Failed("bad extension block");
    }
    while (block != nullptr) {
        if (DGifGetExtensionNext(decoder.get(), &block) != GIF_OK) {
            decoder.Failed("bad extension block");
        }
    }
}

// One LZW code takes at least 2 bits and stands for at most 4096 pixels: a file can never hold
// more pixels than this many per byte.
constexpr std::uint64_t kMostPixelsPerByte = 8 * 4096 / 2;

DecodedImage DecodeImage(const Decoder& decoder, const std::string& path, std::uint64_t fileBytes) {
    GifFileType* gif = decoder.get();
    if (DGifGetImageDesc(gif) != GIF_OK) {
        decoder.Failed("bad image descriptor");
    }
    const GifImageDesc& desc = gif->Image;
    if (desc.Width < 1 || desc.Height < 1) {
        ReadFailed(ErrorNumber::Corrupt, path,
                   "the image is " + std::to_string(desc.Width) + "x" +
                       std::to_string(desc.Height) + " pixels");
    }
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr || map->ColorCount < 1) {
        ReadFailed(ErrorNumber::Corrupt, path, "the image has no palette");
    }
    // A tiny file must not make us allocate a huge picture it cannot fill.
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(desc.Width) * static_cast<std::uint64_t>(desc.Height);
    if (pixels * 3 <= kMaxImageBytes && pixels > fileBytes * kMostPixelsPerByte) {
        ReadFailed(ErrorNumber::Corrupt, path,
                   "a file of " + std::to_string(fileBytes) + " bytes cannot hold a " +
                       std::to_string(desc.Width) + "x" + std::to_string(desc.Height) + " image");
    }
    DecodedImage bitmap;
    try {
        bitmap = AllocateBitmap(desc.Width, desc.Height, 3, SampleType::U8);
    } catch (const LevranoError& e) {
        ReadFailed(e.Number(), path, e.what());
    }
    bitmap.BitsPerComponent = 8;
    bitmap.ValueBits = 8;

    // Interlaced images store every 8th row from 0, every 8th from 4, every 4th from 2, then
    // every 2nd from 1; plain images are one pass over every row.
    struct Pass {
        std::int32_t first;
        std::int32_t step;
    };
    constexpr std::array<Pass, 4> kInterlaced{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
    constexpr std::array<Pass, 1> kPlain{{{0, 1}}};
    const std::span<const Pass> passes =
        desc.Interlace ? std::span<const Pass>(kInterlaced) : std::span<const Pass>(kPlain);

    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    for (const Pass& pass : passes) {
        for (std::int32_t y = pass.first; y < desc.Height; y += pass.step) {
            if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK) {
                decoder.Failed("image data ends early or is damaged at row " + std::to_string(y));
            }
            std::span<std::uint8_t> row = bitmap.MutableRow8(y);
            for (std::size_t x = 0; x < line.size(); ++x) {
                const int index = line[x];
                if (index >= map->ColorCount) {
                    ReadFailed(ErrorNumber::Corrupt, path,
                               "a pixel uses palette entry " + std::to_string(index) + " of " +
                                   std::to_string(map->ColorCount));
                }
                const GifColorType& colour = map->Colors[index];
                row[3 * x] = colour.Red;
                row[3 * x + 1] = colour.Green;
                row[3 * x + 2] = colour.Blue;
            }
        }
    }
    return bitmap;
}

}  // namespace

DecodedImage ReadGif(const std::string& path) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        ReadFailed(ErrorNumber::FileIo, path, SystemText(errno));
    }
    struct stat info {};
    const std::uint64_t fileBytes = ::fstat(::fileno(file.get()), &info) == 0 && info.st_size > 0
                                        ? static_cast<std::uint64_t>(info.st_size)
                                        : 0;
    const Decoder decoder(file.get(), path);
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(decoder.get(), &record) != GIF_OK) {
            decoder.Failed("bad record");
        }
        switch (record) {
            case EXTENSION_RECORD_TYPE:
                SkipExtension(decoder);
                break;
            case IMAGE_DESC_RECORD_TYPE:
                return DecodeImage(decoder, path, fileBytes);
            case TERMINATE_RECORD_TYPE:
                ReadFailed(ErrorNumber::Corrupt, path, "the file holds no image");
            default:
                ReadFailed(ErrorNumber::Corrupt, path, "unexpected record");
        }
    }
}

}  // namespace levrano::imaging
