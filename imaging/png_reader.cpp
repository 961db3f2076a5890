#include <algorithm>
#include <bit>
#include <condition_variable>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <libdeflate.h>
#include <mutex>
#include <png.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <zlib.h>

#include "imaging/exif.h"
#include "imaging/parallel_inflate.h"
#include "imaging/readers.h"
#include "util/error.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

// Deflate never packs more than about 1032 bytes into one; a file far smaller than the rows it
// claims is cut short, and is refused before its image is allocated.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Everything libpng touches lives in plain structs: a longjmp out of the library skips no
// destructor. The C++ side (bitmap, row table, exceptions) stays outside the guarded steps.
struct Session {
    png_structp png;
    png_infop info;
    std::jmp_buf jump;
    char message[256];
    // The bytes come from memory, or from an open file (nullptr: memory).
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
    std::FILE* file;
    bool readError;
    bool endOfData;
    bool rowsDone;
    png_uint_32 width;
    png_uint_32 height;
    int bitDepth;
    int colourType;
    int interlace;
    png_bytep* rows;
    std::size_t rowBytes;
    RowSink* sink;  // streaming: `rows` holds a batch of kSinkBatch rows, handed to it in turn
    bool geometryMismatch;
    int orientation;
};

Session* SessionOf(png_structp png) {
    return static_cast<Session*>(png_get_error_ptr(png));
}

[[noreturn]] void OnError(png_structp png, png_const_charp text) {
    Session* s = SessionOf(png);
    std::snprintf(s->message, sizeof s->message, "%s", text != nullptr ? text : "unknown error");
    std::longjmp(s->jump, 1);
}

void OnWarning(png_structp /*png*/, png_const_charp /*text*/) {
    // Ancillary-chunk complaints (odd colour profiles, bad text chunks) lose no pixel.
}

void ReadBytes(png_structp png, png_bytep out, png_size_t count) {
    auto* s = static_cast<Session*>(png_get_io_ptr(png));
    if (s->file != nullptr) {
        if (std::fread(out, 1, count, s->file) != count) {
            s->readError = std::ferror(s->file) != 0;
            s->endOfData = !s->readError;
            png_error(png, s->readError ? "read error" : "the file ends early");
        }
        return;
    }
    if (count > s->size - s->offset) {
        s->endOfData = true;
        png_error(png, "the file ends early");
    }
    std::memcpy(out, s->data + s->offset, count);
    s->offset += count;
}

bool Guarded(Session& session, void (*step)(Session&)) {
    if (setjmp(session.jump) != 0) {
        return false;
    }
    step(session);
    return true;
}

// Whether a chunk before the image data claims more bytes than the file has left. libpng
// allocates (and clears) a chunk's claimed size before reading it, so a few hundred bytes could
// otherwise cost gigabytes before the read fails; the file is cut short either way.
bool ChunkRunsPastTheEnd(const Session& s) {
    std::uint64_t size = s.size;
    std::uint64_t start = 0;
    if (s.file != nullptr) {
        struct stat status {};
        const long at = std::ftell(s.file);
        if (fstat(fileno(s.file), &status) != 0 || !S_ISREG(status.st_mode) || at < 0) {
            return false;  // not a plain file: libpng finds out as it reads
        }
        size = static_cast<std::uint64_t>(status.st_size);
        start = static_cast<std::uint64_t>(at);
    } else {
        start = s.offset;
    }
    auto bytesAt = [&](std::uint64_t offset, std::uint8_t(&out)[8]) {
        if (s.file == nullptr) {
            std::memcpy(out, s.data + offset, 8);
            return true;
        }
        return std::fseek(s.file, static_cast<long>(offset), SEEK_SET) == 0 &&
               std::fread(out, 1, 8, s.file) == 8;
    };
    bool past = false;
    // After the signature: length and type of each chunk, up to the first image data.
    for (std::uint64_t offset = start + 8; offset + 8 <= size;) {
        std::uint8_t header[8];
        if (!bytesAt(offset, header)) {
            break;
        }
        const std::uint64_t length =
            (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        if (std::memcmp(header + 4, "IDAT", 4) == 0 || length > PNG_UINT_31_MAX) {
            break;  // the image data is streamed; an impossible length is libpng's to refuse
        }
        if (length + 12 > size - offset) {
            past = true;
            break;
        }
        offset += length + 12;
    }
    if (s.file != nullptr && std::fseek(s.file, static_cast<long>(start), SEEK_SET) != 0) {
        return false;
    }
    return past;
}

void ReadHeader(Session& s) {
    if (ChunkRunsPastTheEnd(s)) {
        s.endOfData = true;
        png_error(s.png, "the file ends early");
    }
    png_set_read_fn(s.png, &s, ReadBytes);
    // Our own size limits (checked before allocation) replace libpng's default ones.
    png_set_user_limits(s.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(s.png, s.info);
    png_get_IHDR(s.png, s.info, &s.width, &s.height, &s.bitDepth, &s.colourType, &s.interlace,
                 nullptr, nullptr);
}

void SetTransforms(Session& s) {
    if (s.colourType == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(s.png);  // no tRNS expansion: alpha is dropped anyway
    } else if (s.bitDepth < 8) {
        png_set_packing(s.png);  // one byte per sample, the value kept as it is
    }
    if ((s.colourType & PNG_COLOR_MASK_ALPHA) != 0) {
        png_set_strip_alpha(s.png);
    }
    if (s.bitDepth == 16 && std::endian::native == std::endian::little) {
        png_set_swap(s.png);
    }
}

void DecodeRows(Session& s) {
    SetTransforms(s);
    png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    if (png_get_rowbytes(s.png, s.info) != s.rowBytes) {
        s.geometryMismatch = true;
        return;
    }
    png_read_image(s.png, s.rows);
    s.rowsDone = true;
}

constexpr png_uint_32 kSinkBatch = 16;

// A picture without interlacing, row by row into the sink.
void DecodeRowsToSink(Session& s) {
    SetTransforms(s);
    png_read_update_info(s.png, s.info);
    if (png_get_rowbytes(s.png, s.info) != s.rowBytes) {
        s.geometryMismatch = true;
        return;
    }
    for (png_uint_32 y = 0; y < s.height; y += kSinkBatch) {
        const png_uint_32 count = std::min(kSinkBatch, s.height - y);
        png_read_rows(s.png, s.rows, nullptr, count);
        PixelBand band;
        band.Y = static_cast<std::int32_t>(y);
        band.Width = static_cast<std::int32_t>(s.width);
        band.Rows = static_cast<std::int32_t>(count);
        band.Data = s.rows[0];
        band.Stride = s.rowBytes;
        s.sink->Take(band, 0);
    }
    s.rowsDone = true;
}

// Chunks after the pixels (an eXIf placed late); a file that ends here has lost no pixel.
void ReadEnd(Session& s) {
    png_read_end(s.png, s.info);
}

int OrientationOfExif(const std::uint8_t* exif, std::size_t count) {
    // The chunk holds the TIFF structure without the APP1 "Exif\0\0" header.
    static constexpr std::uint8_t kHeader[] = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<std::uint8_t> payload(kHeader, kHeader + sizeof kHeader);
    payload.insert(payload.end(), exif, exif + count);
    return ExifOrientation(payload);
}

void ReadOrientation(Session& s) {
    png_uint_32 count = 0;
    png_bytep exif = nullptr;
    s.orientation = 1;
    if (png_get_eXIf_1(s.png, s.info, &count, &exif) != 0 && exif != nullptr && count > 0) {
        s.orientation = OrientationOfExif(exif, count);
    }
}

// Owns libpng's structures; destroying it frees every libpng allocation, also after a failure.
class Decoder {
  public:
    Decoder(std::span<const std::uint8_t> bytes, std::FILE* file) : session_() {
        session_.data = bytes.data();
        session_.size = bytes.size();
        session_.file = file;
        session_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &session_, OnError, OnWarning);
        if (session_.png != nullptr) {
            session_.info = png_create_info_struct(session_.png);
        }
        if (session_.png == nullptr || session_.info == nullptr) {
            png_destroy_read_struct(&session_.png, &session_.info, nullptr);
            throw LevranoError(ErrorNumber::OutOfMemory, "PNG decoder: out of memory");
        }
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() { png_destroy_read_struct(&session_.png, &session_.info, nullptr); }

    Session& Get() { return session_; }

  private:
    Session session_;
};

[[noreturn]] void ThrowDecoderError(const Session& s) {
    if (s.readError) {
        throw LevranoError(ErrorNumber::FileIo, "PNG: read error");
    }
    if (s.endOfData) {
        throw LevranoError(ErrorNumber::Corrupt,
                           "truncated PNG: the file ends before the image is complete");
    }
    throw LevranoError(ErrorNumber::Corrupt, std::string("PNG decoder: ") + s.message);
}

int ChannelsOf(int colourType) {
    return (colourType & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
}

// The checks made on the header before anything is allocated for the pixels; a picture that
// is not to be held (`held` false) is held to the pixel count only.
void CheckHeader(const Session& s, std::uint64_t fileBytes, bool held = true) {
    const int channels = ChannelsOf(s.colourType);
    // Bytes of the filtered rows as stored (before deinterlacing), one filter byte a row.
    const int storedSamples = channels + ((s.colourType & PNG_COLOR_MASK_ALPHA) != 0 ? 1 : 0);
    const int storedBits =
        s.colourType == PNG_COLOR_TYPE_PALETTE ? s.bitDepth : storedSamples * s.bitDepth;
    const std::uint64_t storedBytes =
        static_cast<std::uint64_t>(s.height) *
        (1 +
         (static_cast<std::uint64_t>(s.width) * static_cast<std::uint64_t>(storedBits) + 7) / 8);
    const std::uint64_t pixels = static_cast<std::uint64_t>(s.width) * s.height;
    if (pixels > 0x7fffffffU ||
        (held && pixels * static_cast<std::uint64_t>(channels) * (s.bitDepth == 16 ? 2U : 1U) >
                     kMaxImageBytes)) {
        throw LevranoError(ErrorNumber::Overflow, "Image too large: " + std::to_string(s.width) +
                                                      "x" + std::to_string(s.height) +
                                                      " is beyond the program's limits");
    }
    if (fileBytes * kMaxDeflateRatio < storedBytes) {
        throw LevranoError(ErrorNumber::Corrupt,
                           "truncated PNG: " + std::to_string(fileBytes) + " bytes cannot hold a " +
                               std::to_string(s.width) + "x" + std::to_string(s.height) + " image");
    }
}

// The common PNG (8 or 16 bits, grey or colour, with or without alpha, not interlaced) is
// decoded here rather than by libpng, as a pipeline: the calling thread reads the image data
// chunks and fills blocks of rows with their inflated bytes (inflated on several threads by a
// ParallelInflater), a second thread unfilters each block and writes its pixels. Whatever this path
// finds unusual (a CRC or zlib error, a bad filter byte, too little data, an eXIf chunk after the
// pixels) makes it give up, and libpng decodes the file from the start: it gives every message, and
// the pixels are the same either way.

/// Where the chunk bytes come from: memory or an open file.
class ChunkSource {
  public:
    ChunkSource(std::span<const std::uint8_t> bytes, std::FILE* file, std::uint64_t at)
        : bytes_(bytes), file_(file), at_(at) {}

    /// Reads exactly count bytes; false at the end of the data or on a read error.
    bool Read(std::uint8_t* out, std::size_t count) {
        if (file_ != nullptr) {
            if (std::fread(out, 1, count, file_) != count) {
                return false;
            }
        } else {
            if (at_ > bytes_.size() || count > bytes_.size() - at_) {
                return false;
            }
            std::memcpy(out, bytes_.data() + at_, count);
        }
        at_ += count;
        return true;
    }
    bool Skip(std::uint64_t count) {
        if (file_ != nullptr) {
            if (count > 0x7fffffffU || std::fseek(file_, static_cast<long>(count), SEEK_CUR) != 0) {
                return false;
            }
        }
        at_ += count;
        return true;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::FILE* file_;
    std::uint64_t at_;
};

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

/// The layout of the stored rows and of the pixels made from them.
struct RowLayout {
    std::size_t Width = 0;
    std::size_t Height = 0;
    std::size_t StoredSamples = 0;  ///< per pixel, alpha included
    std::size_t Channels = 0;       ///< per pixel, alpha dropped
    std::size_t SampleBytes = 0;    ///< 1 or 2
    [[nodiscard]] std::size_t StoredBytes() const { return Width * StoredSamples * SampleBytes; }
    [[nodiscard]] std::size_t PixelStep() const { return StoredSamples * SampleBytes; }
};

std::uint8_t Paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int p = int{a} + int{b} - int{c};
    const int pa = std::abs(p - int{a});
    const int pb = std::abs(p - int{b});
    const int pc = std::abs(p - int{c});
    if (pa <= pb && pa <= pc) {
        return a;
    }
    return pb <= pc ? b : c;
}

/// Undoes the filter of one row in place against the row above (all zero for the first);
/// false for a filter type PNG does not have.
bool UnfilterRow(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* above, std::size_t n,
                 std::size_t step) {
    switch (filter) {
        case 0:
            return true;
        case 1:
            for (std::size_t i = step; i < n; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + row[i - step]);
            }
            return true;
        case 2:
            for (std::size_t i = 0; i < n; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
            }
            return true;
        case 3:
            for (std::size_t i = 0; i < std::min(step, n); ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + (above[i] >> 1));
            }
            for (std::size_t i = step; i < n; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - step] + above[i]) >> 1));
            }
            return true;
        case 4:
            for (std::size_t i = 0; i < std::min(step, n); ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
            }
            for (std::size_t i = step; i < n; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] +
                                                   Paeth(row[i - step], above[i], above[i - step]));
            }
            return true;
        default:
            return false;
    }
}

/// One unfiltered stored row into pixels: alpha dropped, 16-bit samples in native order.
void StoreRow(const RowLayout& layout, const std::uint8_t* stored, std::uint8_t* out) {
    if (layout.StoredSamples == layout.Channels &&
        (layout.SampleBytes == 1 || std::endian::native == std::endian::big)) {
        std::memcpy(out, stored, layout.StoredBytes());
        return;
    }
    if (layout.StoredSamples == layout.Channels) {
        // Every sample kept: one plain loop over the row, which the compiler vectorises.
        const std::size_t n = layout.StoredBytes();
        for (std::size_t i = 0; i + 1 < n; i += 2) {
            out[i] = stored[i + 1];
            out[i + 1] = stored[i];
        }
        return;
    }
    const std::size_t keep = layout.Channels * layout.SampleBytes;
    const std::size_t step = layout.PixelStep();
    for (std::size_t x = 0; x < layout.Width; ++x, stored += step, out += keep) {
        if (layout.SampleBytes == 1 || std::endian::native == std::endian::big) {
            std::memcpy(out, stored, keep);
        } else {
            for (std::size_t i = 0; i < keep; i += 2) {
                out[i] = stored[i + 1];
                out[i + 1] = stored[i];
            }
        }
    }
}

/// The inflated rows, in blocks that the two threads hand to each other. The pixels go into
/// `bitmap`, or without one to `sink` a block at a time (worker 0).
class RowPipeline {
  public:
    RowPipeline(const RowLayout& layout, DecodedImage* bitmap, RowSink* sink)
        : layout_(layout), bitmap_(bitmap), sink_(sink), rowBytes_(layout.StoredBytes() + 1) {
        // Blocks of about 256 KiB, eight in turn.
        blockRows_ = std::max<std::size_t>(1, (std::size_t{256} << 10) / rowBytes_);
        blocks_.resize(kBlocks);
        for (Block& block : blocks_) {
            block.Bytes.resize(blockRows_ * rowBytes_);
        }
        above_.assign(layout.StoredBytes(), 0);
        if (bitmap_ == nullptr) {
            pixelRowBytes_ = layout.Width * layout.Channels * layout.SampleBytes;
            pixels_.resize(blockRows_ * pixelRowBytes_);
        }
    }

    /// Runs `fill(bytes, count)` (false: give up) for every block on this thread and unfilters
    /// the blocks on another one, or on this one after each fill without a second thread.
    template <class Fill>
    bool Run(Fill&& fill, bool twoThreads) {
        const std::size_t total = (layout_.Height + blockRows_ - 1) / blockRows_;
        if (!twoThreads) {
            for (std::size_t b = 0; b < total; ++b) {
                Block& block = blocks_[0];
                const std::size_t rows = RowsOf(b);
                if (!fill(block.Bytes.data(), rows * rowBytes_) || !Unfilter(block, b, rows)) {
                    return false;
                }
            }
            return true;
        }
        auto unfilterAll = [&] {
            for (std::size_t b = 0; b < total; ++b) {
                Block& block = blocks_[b % kBlocks];
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return failed_ || filled_ > b; });
                    if (failed_) {
                        return;
                    }
                }
                bool ok = false;
                try {
                    ok = Unfilter(block, b, RowsOf(b));
                } catch (...) {
                    // The sink's failure is the caller's, not the file's.
                    sinkFailure_ = std::current_exception();
                }
                {
                    const std::lock_guard lock(mutex_);
                    failed_ = failed_ || !ok;
                    freed_ = b + 1;
                }
                changed_.notify_all();
                if (!ok) {
                    return;
                }
            }
        };
        std::thread unfilterer;
        try {
            unfilterer = std::thread(unfilterAll);
        } catch (const std::system_error&) {
            return Run(std::forward<Fill>(fill), false);  // no thread to be had: one does it all
        }
        bool ok = true;
        for (std::size_t b = 0; b < total && ok; ++b) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return failed_ || freed_ + kBlocks > b; });
                if (failed_) {
                    break;
                }
            }
            ok = fill(blocks_[b % kBlocks].Bytes.data(), RowsOf(b) * rowBytes_);
            {
                const std::lock_guard lock(mutex_);
                failed_ = failed_ || !ok;
                if (ok) {
                    filled_ = b + 1;
                }
            }
            changed_.notify_all();
        }
        unfilterer.join();
        if (sinkFailure_) {
            std::rethrow_exception(sinkFailure_);
        }
        return !failed_;
    }

  private:
    static constexpr std::size_t kBlocks = 8;
    struct Block {
        std::vector<std::uint8_t> Bytes;
    };

    [[nodiscard]] std::size_t RowsOf(std::size_t block) const {
        return std::min(blockRows_, layout_.Height - block * blockRows_);
    }

    bool Unfilter(Block& block, std::size_t index, std::size_t rows) {
        const std::size_t n = layout_.StoredBytes();
        const std::size_t step = layout_.PixelStep();
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint8_t* row = block.Bytes.data() + r * rowBytes_;
            if (!UnfilterRow(row[0], row + 1, above_.data(), n, step)) {
                return false;
            }
            std::memcpy(above_.data(), row + 1, n);
            const std::size_t y = index * blockRows_ + r;
            StoreRow(layout_, row + 1,
                     bitmap_ != nullptr ? bitmap_->Data.get() + y * bitmap_->RowBytes()
                                        : pixels_.data() + r * pixelRowBytes_);
        }
        if (bitmap_ == nullptr) {
            PixelBand band;
            band.Y = static_cast<std::int32_t>(index * blockRows_);
            band.Width = static_cast<std::int32_t>(layout_.Width);
            band.Rows = static_cast<std::int32_t>(rows);
            band.Data = pixels_.data();
            band.Stride = pixelRowBytes_;
            sink_->Take(band, 0);
        }
        return true;
    }

    const RowLayout& layout_;
    DecodedImage* bitmap_;
    RowSink* sink_;
    std::vector<std::uint8_t> pixels_;  ///< a block's pixels, for the sink
    std::size_t pixelRowBytes_ = 0;
    std::exception_ptr sinkFailure_;
    std::size_t rowBytes_;
    std::size_t blockRows_ = 1;
    std::vector<Block> blocks_;
    std::vector<std::uint8_t> above_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t filled_ = 0;  // blocks inflated
    std::size_t freed_ = 0;   // blocks unfiltered
    bool failed_ = false;
};

/// Inflates the image data chunks that begin at the source's position into `out`, a piece
/// at a time, checking each chunk's CRC once it is read whole. The inflating is spread over
/// several threads; the chunks are read on the calling one, some pieces ahead of the output.
class ImageDataReader {
  public:
    explicit ImageDataReader(ChunkSource& source)
        : source_(source),
          // Every chunk's CRC-32 already checks the compressed bytes: zlib's Adler-32 of the
          // inflated ones (a tenth of the inflate time) adds nothing, and is not checked.
          inflater_([this](std::uint8_t* out, std::size_t max) { return Payload(out, max); }) {}
    ImageDataReader(const ImageDataReader&) = delete;
    ImageDataReader& operator=(const ImageDataReader&) = delete;

    bool Fill(std::uint8_t* out, std::size_t count) { return inflater_.Fill(out, count); }

    /// After the last row: reads the rest of the image data chunks and checks their CRCs, as
    /// libpng does before it counts the image as read (the last chunk's CRC is otherwise never
    /// looked at, and damage in its bytes would go unseen). False where a CRC fails or the file
    /// ends inside the chunks: libpng's verdict is wanted then.
    bool RestIntact() {
        std::uint8_t scratch[4096];
        while (Payload(scratch, sizeof scratch) != 0) {
        }
        return intact_;
    }

    /// After the last row: skips what is left of the image data and looks at the chunks after
    /// it up to IEND; true when none of them is an eXIf (whose handling is libpng's).
    bool NoExifAfter() {
        if (!after_ && !source_.Skip(chunkLeft_ + (inChunk_ ? 4 : 0))) {
            return true;  // the file ends here: nothing more to learn from it
        }
        for (bool first = true;; first = false) {
            std::uint8_t head[8];
            if (first && after_) {
                std::memcpy(head, afterHead_, 8);
            } else if (!source_.Read(head, 8)) {
                return true;
            }
            const std::uint32_t length = BigEndian32(head);
            const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
            if (type == "eXIf") {
                return false;
            }
            if (type == "IEND" || length > 0x7fffffffU ||
                !source_.Skip(std::uint64_t{length} + 4)) {
                return true;
            }
        }
    }

  private:
    /// The next bytes of the image data chunks' payload; 0 at their end, or where a chunk's CRC
    /// or the file fails.
    std::size_t Payload(std::uint8_t* out, std::size_t max) {
        if (done_) {
            return 0;
        }
        while (chunkLeft_ == 0) {
            if (inChunk_) {
                std::uint8_t stored[4];
                inChunk_ = false;
                if (!source_.Read(stored, 4) || BigEndian32(stored) != crc_) {
                    intact_ = false;
                    done_ = true;
                    return 0;
                }
            }
            std::uint8_t head[8];
            if (!source_.Read(head, 8)) {
                done_ = true;
                return 0;
            }
            if (std::memcmp(head + 4, "IDAT", 4) != 0) {
                // The image data ends here; this chunk is looked at after the rows.
                std::memcpy(afterHead_, head, 8);
                after_ = true;
                done_ = true;
                return 0;
            }
            chunkLeft_ = BigEndian32(head);
            if (chunkLeft_ > 0x7fffffffU) {
                intact_ = false;
                done_ = true;
                return 0;
            }
            crc_ = libdeflate_crc32(0, head + 4, 4);
            inChunk_ = true;
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, max));
        if (!source_.Read(out, n)) {
            intact_ = false;
            done_ = true;
            return 0;
        }
        crc_ = libdeflate_crc32(crc_, out, n);
        chunkLeft_ -= n;
        return n;
    }

    ChunkSource& source_;
    std::uint64_t chunkLeft_ = 0;
    bool inChunk_ = false;
    bool done_ = false;
    bool intact_ = true;  // no CRC failed and the file did not end inside a chunk
    bool after_ = false;  // the head of the chunk after the image data is in afterHead_
    std::uint8_t afterHead_[8] = {};
    std::uint32_t crc_ = 0;
    ParallelInflater inflater_;  // last: its workers end before the reader's fields go
};

// Rows beyond this are left to libpng: a block holds at least one row, and zlib counts its
// output in 32 bits.
constexpr std::uint64_t kMostDirectRowBytes = std::uint64_t{256} << 20;

bool TakesTheDirectPath(const Session& s) {
    const std::uint64_t rowBytes = std::uint64_t{s.width} * 4 * 2 + 1;
    return s.interlace == PNG_INTERLACE_NONE && s.colourType != PNG_COLOR_TYPE_PALETTE &&
           (s.bitDepth == 8 || s.bitDepth == 16) && rowBytes <= kMostDirectRowBytes;
}

/// The direct path for a file libpng has read the header of, up to the first image data
/// chunk (whose head begins at `dataAt`); false where libpng must decode it.
bool DecodeDirectly(const Session& s, std::span<const std::uint8_t> bytes, std::FILE* file,
                    std::uint64_t dataAt, DecodedImage* bitmap, RowSink* sink) {
    if (file != nullptr &&
        (dataAt > 0x7fffffffU || std::fseek(file, static_cast<long>(dataAt), SEEK_SET) != 0)) {
        return false;
    }
    RowLayout layout;
    layout.Width = s.width;
    layout.Height = s.height;
    layout.Channels = static_cast<std::size_t>(ChannelsOf(s.colourType));
    layout.StoredSamples = layout.Channels + ((s.colourType & PNG_COLOR_MASK_ALPHA) != 0 ? 1 : 0);
    layout.SampleBytes = s.bitDepth == 16 ? 2 : 1;
    ChunkSource source(bytes, file, dataAt);
    ImageDataReader reader(source);
    if (bitmap != nullptr) {
        PrefaultInParallel(*bitmap);
    } else {
        sink->Start(1);
    }
    RowPipeline pipeline(layout, bitmap, sink);
    const bool decoded =
        pipeline.Run([&](std::uint8_t* out, std::size_t count) { return reader.Fill(out, count); },
                     util::WorkerCount() > 1);
    return decoded && reader.RestIntact() && reader.NoExifAfter();
}

// Decodes from `bytes`, or from `file` when it is not null (`fileBytes` long), by the direct
// path where it can unless `libpngOnly`.
DecodedImage Decode(std::span<const std::uint8_t> bytes, std::FILE* file, std::uint64_t fileBytes,
                    std::int16_t minBits, bool libpngOnly = false) {
    DecodedImage bitmap;
    int orientation = 1;
    const long start = file != nullptr ? std::ftell(file) : 0;
    bool again = false;
    {
        Decoder decoder(bytes, file);
        Session& s = decoder.Get();
        if (!Guarded(s, ReadHeader)) {
            ThrowDecoderError(s);
        }
        CheckHeader(s, fileBytes);
        const int channels = ChannelsOf(s.colourType);
        if (s.bitDepth < minBits) {
            // An eXIf chunk may follow the pixels: the size is given as stored.
            return HeaderOnly(static_cast<std::int32_t>(s.width),
                              static_cast<std::int32_t>(s.height),
                              static_cast<std::int16_t>(s.bitDepth));
        }
        bitmap =
            AllocateBitmap(static_cast<std::int32_t>(s.width), static_cast<std::int32_t>(s.height),
                           channels, s.bitDepth == 16 ? SampleType::U16 : SampleType::U8);
        bitmap.BitsPerComponent = static_cast<std::int16_t>(s.bitDepth);
        bitmap.ValueBits =
            static_cast<std::int16_t>(s.colourType == PNG_COLOR_TYPE_PALETTE ? 8 : s.bitDepth);
        bool direct = false;
        if (!libpngOnly && TakesTheDirectPath(s)) {
            // libpng has read the header up to the head of the first image data chunk.
            const long read = file != nullptr ? std::ftell(file) : static_cast<long>(s.offset);
            direct =
                read >= 8 && DecodeDirectly(s, bytes, file, static_cast<std::uint64_t>(read) - 8,
                                            &bitmap, nullptr);
            again = !direct;
        }
        if (direct) {
            ReadOrientation(s);
            orientation = s.orientation;
        } else if (!again) {
            std::vector<png_bytep> rows(static_cast<std::size_t>(s.height));
            for (std::size_t y = 0; y < rows.size(); ++y) {
                rows[y] = bitmap.Data.get() + y * bitmap.RowBytes();
            }
            s.rows = rows.data();
            s.rowBytes = bitmap.RowBytes();
            if (!Guarded(s, DecodeRows)) {
                ThrowDecoderError(s);
            }
            if (s.geometryMismatch) {
                throw LevranoError(ErrorNumber::Corrupt,
                                   "PNG decoder: the decoded rows do not match the header");
            }
            Guarded(s, ReadEnd);
            ReadOrientation(s);
            orientation = s.orientation;
        }
    }
    if (again) {
        // libpng decodes the file from its start and gives its own verdict.
        bitmap = DecodedImage();
        if (file != nullptr && std::fseek(file, start, SEEK_SET) != 0) {
            throw LevranoError(ErrorNumber::FileIo, "PNG: read error");
        }
        return Decode(bytes, file, fileBytes, minBits, true);
    }
    return ApplyOrientation(std::move(bitmap), orientation);
}

// Walks the chunks after the header, skipping their data unread, for what the decoder learns
// only by reading to the end: an eXIf chunk placed after the pixels gives the orientation, and
// a file that ends inside the image data is cut short. Gives the orientation (1 without one).
int WalkChunks(std::FILE* file, std::uint64_t fileBytes) {
    // libpng refuses chunks beyond its chunk allocation limit; such an eXIf counts for nothing.
    constexpr std::uint32_t kMaxExifBytes = 8000000;
    std::uint64_t at = 8;  // after the signature
    bool inData = false;
    for (;;) {
        std::uint8_t head[8];
        if (at + 8 > fileBytes || std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 ||
            std::fread(head, 1, 8, file) != 8) {
            // The end of the file: the pixels are whole unless it came inside their chunks.
            return 1;
        }
        const std::uint32_t length = BigEndian32(head);
        const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
        const std::uint64_t next = at + 12 + length;
        if (type == "IDAT") {
            inData = true;
            if (next > fileBytes) {
                throw LevranoError(ErrorNumber::Corrupt,
                                   "truncated PNG: the file ends before the image is complete");
            }
        } else if (type == "IEND" || length > 0x7fffffffU) {
            return 1;
        } else if (type == "eXIf" && inData) {
            if (length == 0 || length > kMaxExifBytes || next > fileBytes) {
                return 1;
            }
            std::vector<std::uint8_t> exif(length);
            if (std::fread(exif.data(), 1, exif.size(), file) != exif.size()) {
                return 1;
            }
            return OrientationOfExif(exif.data(), exif.size());
        } else if (inData) {
            inData = false;
        }
        at = next;
    }
}

// Decode's way for a stream: the same paths, the rows handed to `sink`.
void DecodeToSink(std::FILE* file, std::uint64_t fileBytes, RowSink& sink, bool libpngOnly) {
    const long start = std::ftell(file);
    bool again = false;
    {
        Decoder decoder({}, file);
        Session& s = decoder.Get();
        if (!Guarded(s, ReadHeader)) {
            ThrowDecoderError(s);
        }
        CheckHeader(s, fileBytes, false);
        bool direct = false;
        if (!libpngOnly && TakesTheDirectPath(s)) {
            const long read = std::ftell(file);
            direct = read >= 8 && DecodeDirectly(s, {}, file, static_cast<std::uint64_t>(read) - 8,
                                                 nullptr, &sink);
            again = !direct;
        }
        if (!direct && !again) {
            // Starting again drops what a direct attempt handed over.
            sink.Start(1);
            const std::size_t rowBytes = static_cast<std::size_t>(s.width) *
                                         static_cast<std::size_t>(ChannelsOf(s.colourType)) *
                                         (s.bitDepth == 16 ? 2 : 1);
            std::vector<std::uint8_t> batch(rowBytes * kSinkBatch);
            std::vector<png_bytep> rows(kSinkBatch);
            for (std::size_t r = 0; r < rows.size(); ++r) {
                rows[r] = batch.data() + r * rowBytes;
            }
            s.rows = rows.data();
            s.rowBytes = rowBytes;
            s.sink = &sink;
            if (!Guarded(s, DecodeRowsToSink)) {
                ThrowDecoderError(s);
            }
            if (s.geometryMismatch) {
                throw LevranoError(ErrorNumber::Corrupt,
                                   "PNG decoder: the decoded rows do not match the header");
            }
        }
    }
    if (again) {
        if (std::fseek(file, start, SEEK_SET) != 0) {
            throw LevranoError(ErrorNumber::FileIo, "PNG: read error");
        }
        DecodeToSink(file, fileBytes, sink, true);
    }
}

}  // namespace

bool ReadPngStreamHeader(std::FILE* file, std::uint64_t fileBytes, std::int16_t minBits,
                         StreamLayout& header, bool& headerOnly) {
    bool exifBeforePixels = false;
    int orientation = 1;
    bool interlaced = false;
    {
        Decoder decoder({}, file);
        Session& s = decoder.Get();
        if (!Guarded(s, ReadHeader)) {
            ThrowDecoderError(s);
        }
        CheckHeader(s, fileBytes, false);
        header.Width = static_cast<std::int32_t>(s.width);
        header.Height = static_cast<std::int32_t>(s.height);
        header.BitsPerComponent = static_cast<std::int16_t>(s.bitDepth);
        header.ValueBits =
            static_cast<std::int16_t>(s.colourType == PNG_COLOR_TYPE_PALETTE ? 8 : s.bitDepth);
        header.Channels = ChannelsOf(s.colourType);
        header.Type = s.bitDepth == 16 ? SampleType::U16 : SampleType::U8;
        headerOnly = s.bitDepth < minBits;
        if (headerOnly) {
            return false;
        }
        ReadOrientation(s);
        png_uint_32 count = 0;
        png_bytep exif = nullptr;
        exifBeforePixels = png_get_eXIf_1(s.png, s.info, &count, &exif) != 0;
        orientation = s.orientation;
        interlaced = s.interlace != PNG_INTERLACE_NONE;
    }
    if (interlaced) {
        return false;  // the passes fill the whole picture together
    }
    const int late = WalkChunks(file, fileBytes);
    if (!exifBeforePixels) {
        orientation = late;
    }
    return orientation < 2 || orientation > 8;
}

void StreamPngFile(std::FILE* file, std::uint64_t fileBytes, RowSink& sink) {
    DecodeToSink(file, fileBytes, sink, false);
}

ImageHeader ProbePng(std::FILE* file, std::uint64_t fileBytes) {
    ImageHeader header;
    int orientation = 1;
    bool exifBeforePixels = false;
    {
        Decoder decoder({}, file);
        Session& s = decoder.Get();
        if (!Guarded(s, ReadHeader)) {
            ThrowDecoderError(s);
        }
        CheckHeader(s, fileBytes, false);  // a header describes any picture that streams
        ReadOrientation(s);
        png_uint_32 count = 0;
        png_bytep exif = nullptr;
        exifBeforePixels = png_get_eXIf_1(s.png, s.info, &count, &exif) != 0;
        orientation = s.orientation;
        header.Width = static_cast<std::int32_t>(s.width);
        header.Height = static_cast<std::int32_t>(s.height);
        header.BitsPerComponent = static_cast<std::int16_t>(s.bitDepth);
    }
    const int late = WalkChunks(file, fileBytes);
    if (!exifBeforePixels) {
        orientation = late;
    }
    if (orientation >= 5 && orientation <= 8) {
        std::swap(header.Width, header.Height);
    }
    return header;
}

DecodedImage ReadPng(std::span<const std::uint8_t> file, std::int16_t minBits) {
    return Decode(file, nullptr, file.size(), minBits);
}

DecodedImage ReadPngFile(std::FILE* file, std::uint64_t fileBytes, std::int16_t minBits) {
    return Decode({}, file, fileBytes, minBits);
}

}  // namespace levrano::imaging
