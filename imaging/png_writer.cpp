#include "imaging/png_writer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <libdeflate.h>
#include <limits>
#include <memory>
#include <mutex>
#include <png.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "imaging/huffman_deflate.h"
#include "imaging/output_files.h"
#include "util/error.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

constexpr std::size_t kWriteBuffer = std::size_t{1} << 16;
// The format's own limit on a side.
constexpr std::int32_t kMaxPngSide = 0x7fffffff;

// libpng's callbacks reach the session through this pointer; a longjmp out of libpng lands in
// Guarded, whose frame holds nothing to destroy.
struct Session {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::jmp_buf jump{};
    char message[256] = {};
    int fd = -1;
    int error = 0;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t>* memory = nullptr;  // set: the bytes go here, not to fd

    bool Flush() {
        if (memory != nullptr) {
            memory->insert(memory->end(), buffer.begin(), buffer.end());
        } else if (error == 0) {
            error = WriteFully(fd, buffer);
        }
        buffer.clear();
        return error == 0;
    }
};

[[noreturn]] void OnError(png_structp png, png_const_charp text) {
    auto* s = static_cast<Session*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", text != nullptr ? text : "unknown error");
    std::longjmp(s->jump, 1);
}

void OnWarning(png_structp /*png*/, png_const_charp /*text*/) {}

void WriteToFile(png_structp png, png_bytep bytes, png_size_t count) {
    auto* s = static_cast<Session*>(png_get_io_ptr(png));
    s->buffer.insert(s->buffer.end(), bytes, bytes + count);
    if (s->buffer.size() >= kWriteBuffer && !s->Flush()) {
        png_error(png, "writing failed");
    }
}

void FlushNothing(png_structp /*png*/) {}

template <class Step>
bool Guarded(Session& s, const Step& step) {
    if (setjmp(s.jump) != 0) {
        return false;
    }
    step();
    return true;
}

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    throw LevranoError(ErrorNumber::FileIo, "Cannot write PNG file '" + path + "': " + what);
}

class Encoder {
  public:
    Encoder(const std::string& path, int descriptor) : path_(path) {
        session_.fd = descriptor;
        session_.buffer.reserve(kWriteBuffer + 8192);
        session_.png =
            png_create_write_struct(PNG_LIBPNG_VER_STRING, &session_, OnError, OnWarning);
        if (session_.png != nullptr) {
            session_.info = png_create_info_struct(session_.png);
        }
        if (session_.png == nullptr || session_.info == nullptr) {
            png_destroy_write_struct(&session_.png, &session_.info);
            Fail(path, "cannot start the encoder");
        }
        png_set_write_fn(session_.png, &session_, WriteToFile, FlushNothing);
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() { png_destroy_write_struct(&session_.png, &session_.info); }

    Session& Get() { return session_; }

    [[noreturn]] void Failed() {
        Fail(path_, session_.error != 0
                        ? std::string("writing failed: ") + std::strerror(session_.error)
                        : std::string("encoding failed: ") + session_.message);
    }

    void Finish() {
        if (!session_.Flush()) {
            Failed();
        }
    }

  private:
    std::string path_;
    Session session_;
};

void CheckSize(const std::string& path, std::int32_t width, std::int32_t height,
               std::size_t pixels) {
    if (width <= 0 || height <= 0 || width > kMaxPngSide || height > kMaxPngSide ||
        pixels != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        Fail(path, "the picture's size does not match its pixels");
    }
}

/// Rows of one strip: a strip's dictionary reset costs little against its bytes, and strips this
/// short keep every thread busy until the last few.
constexpr std::size_t kRowsPerStrip = 32;
// The format's limit on a chunk's length.
constexpr std::size_t kMaxChunk = 0x7fffffff;

void PutBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void PutChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data,
              std::size_t length) {
    PutBigEndian(out, static_cast<std::uint32_t>(length));
    const std::size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + length);
    uLong crc = crc32(0, out.data() + at, static_cast<uInt>(4));
    // Data past what one call takes is summed in parts.
    for (std::size_t done = 0; done < length;) {
        const std::size_t part = std::min<std::size_t>(length - done, 1u << 30);
        crc = crc32(crc, data + done, static_cast<uInt>(part));
        done += part;
    }
    PutBigEndian(out, static_cast<std::uint32_t>(crc));
}

/// One deflated strip of the filtered rows as the file's IDAT chunks, and what the stream's
/// checksum needs of it.
struct Strip {
    std::vector<std::uint8_t> Bytes;
    uLong Adler = 1;
    std::size_t Length = 0;  ///< filtered bytes before compression
};

/// What one thread keeps from strip to strip, so that the buffers' pages are made once, not for
/// every strip.
struct StripScratch {
    std::vector<Colour> Source;
    std::vector<Colour> Band;  ///< for the picture's FillRows
    std::vector<std::uint8_t> Rows;
    std::vector<std::uint8_t> Out;
};

/// The pixels of one row as RGB bytes, each less the same byte of the pixel to its left (the
/// Sub filter): the four bytes of a pixel at once, borrows kept in their own byte, and four
/// pixels stored as three words.
void SubFiltered(const Colour* pixels, std::size_t width, std::uint8_t* out) {
    constexpr std::uint32_t kHigh = 0x80808080u;
    auto minus = [](Colour a, Colour b) {
        return ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
    };
    Colour left = 0;
    std::size_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; x + 4 <= width; x += 4) {
            const std::uint32_t a = minus(pixels[x], left);
            const std::uint32_t b = minus(pixels[x + 1], pixels[x]);
            const std::uint32_t c = minus(pixels[x + 2], pixels[x + 1]);
            const std::uint32_t d = minus(pixels[x + 3], pixels[x + 2]);
            left = pixels[x + 3];
            const std::uint32_t words[3] = {(a & 0xFFFFFFu) | (b << 24),
                                            ((b >> 8) & 0xFFFFu) | (c << 16),
                                            ((c >> 16) & 0xFFu) | (d << 8)};
            std::memcpy(out + 3 * x, words, sizeof words);
        }
    }
    for (; x < width; ++x) {
        const std::uint32_t d = minus(pixels[x], left);
        left = pixels[x];
        out[3 * x] = static_cast<std::uint8_t>(d);
        out[3 * x + 1] = static_cast<std::uint8_t>(d >> 8);
        out[3 * x + 2] = static_cast<std::uint8_t>(d >> 16);
    }
}

/// Deflates the rows [begin, end) of `picture`, each Sub filtered, as raw deflate ending on a
/// byte boundary, or with the stream's last block for the last strip, after the zlib header for
/// the first; framed as IDAT chunks here, so that their CRCs are made on every core.
Strip DeflateStrip(const RgbRowSource& picture, std::size_t begin, std::size_t end, bool last,
                   StripScratch& scratch) {
    const auto width = static_cast<std::size_t>(picture.Width);
    std::vector<Colour>& source = scratch.Source;
    source.resize(picture.FillRows ? (end - begin) * width : width);
    if (picture.FillRows) {
        picture.FillRows(static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end),
                         source.data(), scratch.Band);
    }
    const std::size_t rowBytes = 1 + 3 * width;
    Strip strip;
    strip.Length = (end - begin) * rowBytes;
    std::vector<std::uint8_t>& rows = scratch.Rows;
    rows.resize(strip.Length);
    for (std::size_t y = begin; y < end; ++y) {
        const Colour* pixels = source.data();
        if (picture.FillRows) {
            pixels += (y - begin) * width;
        } else {
            picture.Fill(static_cast<std::int32_t>(y), source.data());
        }
        std::uint8_t* row = rows.data() + (y - begin) * rowBytes;
        row[0] = 1;  // Sub
        SubFiltered(pixels, width, row + 1);
    }
    // libdeflate's Adler-32 is several times zlib's on one core; the strips' sums are joined
    // with zlib's adler32_combine.
    strip.Adler =
        libdeflate_adler32(static_cast<std::uint32_t>(strip.Adler), rows.data(), rows.size());
    std::vector<std::uint8_t>& deflated = scratch.Out;
    deflated.clear();
    if (begin == 0) {
        // The zlib header (deflate, 32 KiB window, fastest level).
        deflated.insert(deflated.end(), {0x78, 0x01});
    }
    DeflateLiterals(rows, last, deflated);
    strip.Bytes.reserve(deflated.size() + 12 * (deflated.size() / kMaxChunk + 1));
    for (std::size_t at = 0; at < deflated.size();) {
        const std::size_t part = std::min(deflated.size() - at, kMaxChunk);
        PutChunk(strip.Bytes, "IDAT", deflated.data() + at, part);
        at += part;
    }
    return strip;
}

/// The quick PNG: the rows deflated in strips on every core and joined into one zlib stream
/// (each strip but the last ending on a byte boundary), the chunks written here,
/// each strip as soon as those before it are out, so that the writing overlaps the compression.
void EncodeQuickPng(const std::string& path, const RgbRowSource& picture, int descriptor,
                    std::vector<std::uint8_t>* memory) {
    if (picture.Width <= 0 || picture.Height <= 0 || (!picture.Fill && !picture.FillRows)) {
        Fail(path, "there is no picture to write");
    }
    const auto height = static_cast<std::size_t>(picture.Height);
    // Strips of a fixed height, each taken by the next free thread: the bytes do not depend on
    // the machine's cores, and a thread slowed down by the rest of the machine holds up nobody.
    const std::size_t strips = (height + kRowsPerStrip - 1) / kRowsPerStrip;
    std::vector<Strip> deflated(strips);
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    PutBigEndian(header, static_cast<std::uint32_t>(picture.Width));
    PutBigEndian(header, static_cast<std::uint32_t>(picture.Height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, adaptive, no interlace
    PutChunk(out, "IHDR", header.data(), header.size());
    int error = 0;
    const auto put = [&](const std::vector<std::uint8_t>& bytes) {
        if (memory != nullptr) {
            memory->insert(memory->end(), bytes.begin(), bytes.end());
        } else if (error == 0) {
            error = WriteFully(descriptor, bytes);
        }
    };
    put(out);
    out.clear();
    uLong adler = 1;
    // Strips are written in order by whichever thread finds the next one done; one at a time.
    std::mutex order;
    std::vector<bool> done(strips, false);
    std::size_t next = 0;
    bool writing = false;
    const auto emit = [&](const Strip& strip) {
        adler = adler32_combine(adler, strip.Adler, static_cast<z_off_t>(strip.Length));
        put(strip.Bytes);
    };
    try {
        const unsigned workers = util::WorkerCount();
        std::vector<std::unique_ptr<StripScratch>> scratch(workers);
        util::ParallelBlocks(
            height, kRowsPerStrip, workers,
            [&](unsigned worker) { scratch[worker] = std::make_unique<StripScratch>(); },
            [&](std::size_t begin, std::size_t end, unsigned worker) {
                const std::size_t index = begin / kRowsPerStrip;
                Strip strip =
                    DeflateStrip(picture, begin, end, index + 1 == strips, *scratch[worker]);
                std::unique_lock<std::mutex> lock(order);
                deflated[index] = std::move(strip);
                done[index] = true;
                if (writing) {
                    return;
                }
                writing = true;
                while (next < strips && done[next]) {
                    const Strip ready = std::move(deflated[next++]);
                    lock.unlock();
                    emit(ready);
                    lock.lock();
                }
                writing = false;
            });
    } catch (const std::bad_alloc&) {
        Fail(path, "not enough memory to compress the picture");
    }
    // The stream's checksum in a chunk of its own, so that no strip waits for those after it.
    std::vector<std::uint8_t> checksum;
    PutBigEndian(checksum, static_cast<std::uint32_t>(adler));
    PutChunk(out, "IDAT", checksum.data(), checksum.size());
    PutChunk(out, "IEND", nullptr, 0);
    put(out);
    if (error != 0) {
        Fail(path, std::string("writing failed: ") + std::strerror(error));
    }
}

void EncodeIndexed(const std::string& path, const IndexedPicture& picture, int descriptor,
                   std::vector<std::uint8_t>* memory) {
    CheckSize(path, picture.Width, picture.Height, picture.Indices.size());
    if (picture.Palette.empty() || picture.Palette.size() > 256) {
        Fail(path,
             "the palette has " + std::to_string(picture.Palette.size()) + " colours, not 1..256");
    }
    std::vector<png_color> palette(picture.Palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = {static_cast<png_byte>(RedOf(picture.Palette[i])),
                      static_cast<png_byte>(GreenOf(picture.Palette[i])),
                      static_cast<png_byte>(BlueOf(picture.Palette[i]))};
    }
    for (const std::uint8_t index : picture.Indices) {
        if (index >= palette.size()) {
            Fail(path, "a pixel names colour " + std::to_string(index) + " beyond the palette");
        }
    }
    const auto width = static_cast<std::size_t>(picture.Width);
    Encoder encoder(path, descriptor);
    Session& s = encoder.Get();
    s.memory = memory;
    const bool done = Guarded(s, [&] {
        png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(picture.Width),
                     static_cast<png_uint_32>(picture.Height), 8, PNG_COLOR_TYPE_PALETTE,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(s.png, s.info, palette.data(), static_cast<int>(palette.size()));
        // Filters rarely pay off on palette indices.
        png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_write_info(s.png, s.info);
        for (std::int32_t y = 0; y < picture.Height; ++y) {
            // libpng only reads the row.
            png_write_row(s.png, const_cast<png_bytep>(picture.Indices.data() +
                                                       static_cast<std::size_t>(y) * width));
        }
        png_write_end(s.png, s.info);
    });
    if (!done) {
        encoder.Failed();
    }
    encoder.Finish();
}

void EncodeRgb(const std::string& path, const RgbPicture& picture, int descriptor,
               std::vector<std::uint8_t>* memory) {
    CheckSize(path, picture.Width, picture.Height, picture.Pixels.size());
    if (picture.Quick) {
        const auto width = static_cast<std::size_t>(picture.Width);
        const RgbRowSource rows{picture.Width, picture.Height, [&](std::int32_t y, Colour* row) {
                                    std::copy_n(
                                        picture.Pixels.data() + static_cast<std::size_t>(y) * width,
                                        width, row);
                                }};
        EncodeQuickPng(path, rows, descriptor, memory);
        return;
    }
    const auto width = static_cast<std::size_t>(picture.Width);
    std::vector<png_byte> row(width * 3);
    Encoder encoder(path, descriptor);
    Session& s = encoder.Get();
    s.memory = memory;
    const bool done = Guarded(s, [&] {
        png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(picture.Width),
                     static_cast<png_uint_32>(picture.Height), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(s.png, s.info);
        for (std::int32_t y = 0; y < picture.Height; ++y) {
            const Colour* source = picture.Pixels.data() + static_cast<std::size_t>(y) * width;
            for (std::size_t x = 0; x < width; ++x) {
                row[3 * x] = static_cast<png_byte>(RedOf(source[x]));
                row[3 * x + 1] = static_cast<png_byte>(GreenOf(source[x]));
                row[3 * x + 2] = static_cast<png_byte>(BlueOf(source[x]));
            }
            png_write_row(s.png, row.data());
        }
        png_write_end(s.png, s.info);
    });
    if (!done) {
        encoder.Failed();
    }
    encoder.Finish();
}

}  // namespace

struct IndexedPngRows::State {
    State(const std::string& file, std::int32_t w, std::int32_t h)
        : path(file), width(w), height(h), encoder(file, -1) {}
    std::string path;
    std::int32_t width;
    std::int32_t height;
    std::int32_t rowsDone = 0;
    std::size_t colours = 0;
    std::vector<std::uint8_t> bytes;
    Encoder encoder;
};

IndexedPngRows::IndexedPngRows(const std::string& path, std::int32_t width, std::int32_t height,
                               std::span<const Colour> palette) {
    if (width <= 0 || height <= 0) {
        Fail(path, "the picture's size does not match its pixels");
    }
    if (palette.empty() || palette.size() > 256) {
        Fail(path, "the palette has " + std::to_string(palette.size()) + " colours, not 1..256");
    }
    state_ = std::make_unique<State>(path, width, height);
    State& st = *state_;
    st.colours = palette.size();
    std::vector<png_color> colours(palette.size());
    for (std::size_t i = 0; i < colours.size(); ++i) {
        colours[i] = {static_cast<png_byte>(RedOf(palette[i])),
                      static_cast<png_byte>(GreenOf(palette[i])),
                      static_cast<png_byte>(BlueOf(palette[i]))};
    }
    Session& s = st.encoder.Get();
    s.memory = &st.bytes;
    // As EncodePng sets up an indexed picture.
    const bool done = Guarded(s, [&] {
        png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(width),
                     static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_PALETTE,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(s.png, s.info, colours.data(), static_cast<int>(colours.size()));
        png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_write_info(s.png, s.info);
    });
    if (!done) {
        st.encoder.Failed();
    }
}

IndexedPngRows::~IndexedPngRows() = default;
IndexedPngRows::IndexedPngRows(IndexedPngRows&&) noexcept = default;
IndexedPngRows& IndexedPngRows::operator=(IndexedPngRows&&) noexcept = default;

void IndexedPngRows::Write(std::span<const std::uint8_t> rows) {
    State& st = *state_;
    const auto width = static_cast<std::size_t>(st.width);
    const std::size_t count = rows.size() / width;
    if (rows.size() % width != 0 || count > static_cast<std::size_t>(st.height - st.rowsDone)) {
        Fail(st.path, "the picture's size does not match its pixels");
    }
    for (const std::uint8_t index : rows) {
        if (index >= st.colours) {
            Fail(st.path, "a pixel names colour " + std::to_string(index) + " beyond the palette");
        }
    }
    Session& s = st.encoder.Get();
    const bool done = Guarded(s, [&] {
        for (std::size_t y = 0; y < count; ++y) {
            // libpng only reads the row.
            png_write_row(s.png, const_cast<png_bytep>(rows.data() + y * width));
        }
    });
    if (!done) {
        st.encoder.Failed();
    }
    st.rowsDone += static_cast<std::int32_t>(count);
}

std::vector<std::uint8_t> IndexedPngRows::TakeBytes() {
    std::vector<std::uint8_t> taken;
    taken.swap(state_->bytes);
    return taken;
}

std::vector<std::uint8_t> IndexedPngRows::Finish() {
    State& st = *state_;
    if (st.rowsDone != st.height) {
        Fail(st.path, "the picture's size does not match its pixels");
    }
    Session& s = st.encoder.Get();
    const bool done = Guarded(s, [&] { png_write_end(s.png, s.info); });
    if (!done) {
        st.encoder.Failed();
    }
    st.encoder.Finish();
    return std::move(st.bytes);
}

void EncodePng(const std::string& path, const IndexedPicture& picture, int descriptor) {
    EncodeIndexed(path, picture, descriptor, nullptr);
}

void EncodePng(const std::string& path, const RgbPicture& picture, int descriptor) {
    EncodeRgb(path, picture, descriptor, nullptr);
}

void EncodePng(const std::string& path, const RgbRowSource& picture, int descriptor) {
    EncodeQuickPng(path, picture, descriptor, nullptr);
}

std::vector<std::uint8_t> EncodePngBytes(const IndexedPicture& picture) {
    std::vector<std::uint8_t> bytes;
    EncodeIndexed("(memory)", picture, -1, &bytes);
    return bytes;
}

std::vector<std::uint8_t> EncodePngBytes(const RgbPicture& picture) {
    std::vector<std::uint8_t> bytes;
    EncodeRgb("(memory)", picture, -1, &bytes);
    return bytes;
}

std::vector<std::uint8_t> EncodePngBytes(const RgbRowSource& picture) {
    std::vector<std::uint8_t> bytes;
    EncodeQuickPng("(memory)", picture, -1, &bytes);
    return bytes;
}

}  // namespace levrano::imaging
