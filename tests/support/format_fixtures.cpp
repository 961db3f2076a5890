/*
 * Builds image files in memory from fixture structs and decodes HEIF and WebP files back to plain
 * RGB samples. Pixel fixtures go through libpng, libheif, libjxl or libwebp, while files that
 * claim a chosen size are put together byte by byte, with zlib packing the PNG data. The PNG and
 * WebP encoders share one EXIF block, and the two hand-made PNG builders share the header and
 * chunk helpers. The library-backed functions report a refusal by an empty vector or false, joined
 * for PNG and JPEG XL by a test failure. HEIF encoding runs in a forked child that sends its bytes
 * back over a pipe.
 */
#include "tests/support/format_fixtures.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <jxl/encode.h>
#include <libheif/heif.h>
#include <memory>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <gtest/gtest.h>

namespace levrano::testing {
namespace {

// A minimal TIFF structure holding only the orientation tag, as eXIf and EXIF chunks carry it.
std::vector<std::uint8_t> ExifWithOrientation(int orientation) {
    // The "II" mark makes this little-endian, so tag 0x0112 is stored as 0x12, 0x01. The entry has
    // type 3 (16-bit value) and count 1; the orientation sits inside the entry, padded to four
    // bytes. The last four zeros say that no further directory follows, which gives 26 bytes in
    // total.
    return {'I',  'I',  42, 0, 8, 0, 0, 0,  // header, first directory at 8
            1,    0,                        // one entry
            0x12, 0x01, 3,  0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation),
            0,    0,    0,  0, 0, 0, 0};
}

// Handed to libpng twice, as the error pointer and as the I/O pointer, so the callbacks reach it
// without globals. The output vector is borrowed from EncodePng; the jump target is filled in by
// WritePngGuarded.
struct PngWriteState {
    std::vector<std::uint8_t>* out;
    std::jmp_buf jump;
};

// libpng hands over the file in pieces, so the bytes are appended in call order.
void PngWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
    state->out->insert(state->out->end(), data, data + size);
}

// Nothing is buffered outside the vector. It is still passed to libpng, whose default flush would
// treat the I/O pointer as a FILE*.
void PngFlush(png_structp /*png*/) {}

// libpng requires that its error handler does not return, so control jumps back to the setjmp in
// WritePngGuarded. The target is valid only while that call is still on the stack.
[[noreturn]] void PngError(png_structp png, png_const_charp /*message*/) {
    auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
    std::longjmp(state->jump, 1);
}

// Packs the samples of one row at the fixture's depth, big-endian for 16 bits.
std::vector<std::uint8_t> PackRow(const PngFixture& f, std::size_t y) {
    // Grey (0) and palette (3) both fall through to one sample per pixel.
    const int samplesPerPixel = f.ColourType == 2   ? 3
                                : f.ColourType == 4 ? 2
                                : f.ColourType == 6 ? 4
                                                    : 1;
    const std::size_t count = static_cast<std::size_t>(f.Width) * samplesPerPixel;
    // The + 7 rounds up to whole bytes: five samples of 2 bits are 10 bits, and (10 + 7) / 8 gives
    // 2 bytes. The row starts zeroed, which the OR below relies on.
    std::vector<std::uint8_t> row((count * static_cast<std::size_t>(f.BitDepth) + 7) / 8);
    for (std::size_t i = 0; i < count; ++i) {
        // Samples is one flat array without row padding, so it must hold Height * count values.
        const std::uint16_t v = f.Samples[y * count + i];
        if (f.BitDepth == 16) {
            row[2 * i] = static_cast<std::uint8_t>(v >> 8);
            row[2 * i + 1] = static_cast<std::uint8_t>(v & 0xFF);
        } else if (f.BitDepth == 8) {
            row[i] = static_cast<std::uint8_t>(v);
        } else {
            // Below 8 bits the leftmost sample takes the highest bits of its byte. At depth 2,
            // sample 5 starts at bit 10, so it goes to byte 1 with shift 8 - 2 - 2 = 4, and the
            // value 3 becomes 0x30. A sample must fit the depth, or its extra bits would land in
            // its neighbour.
            const std::size_t bit = i * static_cast<std::size_t>(f.BitDepth);
            const int shift = 8 - f.BitDepth - static_cast<int>(bit % 8);
            row[bit / 8] = static_cast<std::uint8_t>(row[bit / 8] | (v << shift));
        }
    }
    return row;
}

// Borrowed views of buffers that EncodePng owns and keeps alive until the write is over. A palette
// count of 0 means no PLTE chunk.
struct PngParts {
    const PngFixture* Fixture;
    png_bytep* Rows;
    png_colorp Palette;
    int PaletteCount;
    png_bytep Exif;
    png_uint_32 ExifBytes;
};

// Everything between setjmp and a possible longjmp works on plain pointers.
bool WritePngGuarded(PngWriteState& state, png_structp png, png_infop info, const PngParts& p) {
    // A second return from setjmp means that PngError ran. longjmp runs no destructors, so objects
    // that own memory stay in the caller's frame, where they are released normally; a vector
    // declared in this function would break that.
    if (setjmp(state.jump) != 0) {
        return false;
    }
    const PngFixture& f = *p.Fixture;
    png_set_write_fn(png, &state, PngWrite, PngFlush);
    png_set_IHDR(png, info, f.Width, f.Height, f.BitDepth, f.ColourType,
                 f.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Palette and early EXIF must be set before png_write_info, which writes the chunks that
    // precede the pixel data.
    if (p.PaletteCount > 0) {
        png_set_PLTE(png, info, p.Palette, p.PaletteCount);
    }
    if (f.ExifOrientation != 0 && !f.ExifAfterPixels) {
        png_set_eXIf_1(png, info, p.ExifBytes, p.Exif);
    }
    png_write_info(png, info);
    // The returned pass count can be dropped, because png_write_image itself goes over the rows
    // once for each Adam7 pass.
    if (f.Interlaced) {
        png_set_interlace_handling(png);
    }
    png_write_image(png, p.Rows);
    // Set after the pixels, the chunk is picked up by png_write_end and so lands between IDAT and
    // IEND.
    if (f.ExifOrientation != 0 && f.ExifAfterPixels) {
        png_set_eXIf_1(png, info, p.ExifBytes, p.Exif);
    }
    png_write_end(png, info);
    return true;
}

// Writes big-endian length, four-letter type, data and CRC. The type must have at least four
// characters, as exactly four are copied. Empty data is valid and gives a 12-byte chunk, as for
// IEND.
void AppendPngChunk(std::vector<std::uint8_t>& file, const char* type,
                    const std::vector<std::uint8_t>& data) {
    const auto size = static_cast<std::uint32_t>(data.size());
    for (const int shift : {24, 16, 8, 0}) {
        file.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    // The CRC covers type and data but not the length, so its start is marked after the length has
    // been written.
    const std::size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, file.data() + start, static_cast<uInt>(file.size() - start)));
    for (const int shift : {24, 16, 8, 0}) {
        file.push_back(static_cast<std::uint8_t>(crc >> shift));
    }
}

// The signature and an IHDR chunk of an 8-bit image, colour type 0 (grey) or 2 (RGB).
std::vector<std::uint8_t> PngSignatureAndHeader(std::uint32_t width, std::uint32_t height,
                                                int colourType) {
    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    for (const std::uint32_t v : {width, height}) {
        for (const int shift : {24, 16, 8, 0}) {
            header.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }
    // Completes the 13 header bytes: bit depth 8, colour type, then zeros for deflate compression,
    // the standard filter method and no interlacing.
    header.insert(header.end(), {8, static_cast<std::uint8_t>(colourType), 0, 0, 0});
    AppendPngChunk(file, "IHDR", header);
    return file;
}

// Reads until end of file, which on a pipe comes only once the write end is closed in both
// processes. EncodeHeif therefore closes the parent's copy before calling this.
std::vector<std::uint8_t> ReadAll(int fd) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// Appends, so the result is right whether libheif delivers the file in one call or in several. The
// user pointer is the vector given to heif_context_write.
heif_error WriteToVector(heif_context* /*context*/, const void* data, size_t size, void* user) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// Runs in the child: encodes and returns the file, or empty with a reason on stderr.
std::vector<std::uint8_t> EncodeHeifHere(const HeifFixture& f) {
    // The owners are declared in the order context, encoder, image, so they are released in
    // reverse on any return, and the context outlives what was used with it.
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(
            context.get(), f.Avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder)
            .code != heif_error_Ok) {
        return {};
    }
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoderOwner(
        encoder, heif_encoder_release);
    // Subsampling would discard colour samples before a lossless codec saw them, so this branch
    // keeps chroma at full resolution.
    if (f.Lossless) {
        heif_encoder_set_lossless(encoder, 1);
        heif_encoder_set_parameter(encoder, "chroma", "444");
    } else {
        heif_encoder_set_lossy_quality(encoder, 92);
        // aom 3.6 asserts on 10-bit 4:2:0 through this libheif; 4:2:2 encodes.
        heif_encoder_set_parameter(encoder, "chroma", f.Avif && f.Bits == 10 ? "422" : "420");
    }
    heif_image* raw = nullptr;
    // Above 8 bits a component takes two bytes, low byte first; the copy loop below must write the
    // same layout. A 10-bit 1023 is stored as 0xFF, 0x03.
    const heif_chroma chroma =
        f.Bits > 8 ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB;
    if (heif_image_create(f.Width, f.Height, heif_colorspace_RGB, chroma, &raw).code !=
        heif_error_Ok) {
        return {};
    }
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw, heif_image_release);
    if (heif_image_add_plane(raw, heif_channel_interleaved, f.Width, f.Height, f.Bits).code !=
        heif_error_Ok) {
        return {};
    }
    int stride = 0;
    // libheif may pad its rows, so the destination is addressed by stride, while the fixture's
    // samples are packed at Width * 3 per row.
    std::uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    for (int y = 0; y < f.Height; ++y) {
        for (int i = 0; i < f.Width * 3; ++i) {
            const std::uint16_t v = f.Rgb[static_cast<std::size_t>(y * f.Width * 3 + i)];
            std::uint8_t* at = plane + static_cast<std::ptrdiff_t>(y) * stride;
            if (f.Bits > 8) {
                at[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
                at[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            } else {
                at[i] = static_cast<std::uint8_t>(v);
            }
        }
    }
    heif_encoding_options* options = heif_encoding_options_alloc();
    // The cast works because libheif numbers its orientations 1 to 8 as EXIF does.
    options->image_orientation = static_cast<heif_orientation>(f.Orientation);
    const heif_error encoded =
        heif_context_encode_image(context.get(), raw, encoder, options, nullptr);
    // Freed before the result is looked at, so success and failure both release the options.
    heif_encoding_options_free(options);
    if (encoded.code != heif_error_Ok) {
        std::fprintf(stderr, "%s\n", encoded.message);
        return {};
    }
    std::vector<std::uint8_t> out;
    // The 1 is the version of the writer structure, which has the single write callback.
    heif_writer writer{1, WriteToVector};
    if (heif_context_write(context.get(), &writer, &out).code != heif_error_Ok) {
        return {};
    }
    return out;
}

}  // namespace

std::vector<std::uint16_t> RampSamples(std::size_t count, int bits, std::uint32_t seed) {
    // The largest value for the depth, 255 for 8 bits. Results are stored in 16 bits, so bits may
    // be at most 16.
    const std::uint32_t top = (1U << bits) - 1U;
    std::vector<std::uint16_t> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A slow ramp over the whole range, a little ripple on it; the ends are hit exactly.
        const double t = count > 1 ? static_cast<double>(i) / static_cast<double>(count - 1) : 0;
        // The product wraps modulo 2^32, and two of its high bits give a repeatable ripple of 0 to
        // 3 that varies with the seed.
        const std::uint32_t ripple =
            ((static_cast<std::uint32_t>(i) * 2654435761U + seed) >> 28) & 3U;
        std::uint32_t v = static_cast<std::uint32_t>(t * top + 0.5);
        // With 5 values of 8 bits and seed 0, index 1 gives 0.25 * 255 + 0.5, cut to 64; its
        // ripple is 1, so 65 is stored. The first and last values skip the ripple and stay at 0
        // and 255. The clamp keeps values near the top within the depth. A single value is 0.
        v = i == 0 || i + 1 == count ? v : std::min(top, v + ripple);
        values[i] = static_cast<std::uint16_t>(v);
    }
    return values;
}

std::vector<std::uint8_t> EncodePng(const PngFixture& f) {
    // The packed rows must stay alive and unmoved until libpng has finished, since the pointer
    // table refers straight into them.
    std::vector<std::vector<std::uint8_t>> rows(f.Height);
    std::vector<png_bytep> pointers(f.Height);
    for (std::size_t y = 0; y < rows.size(); ++y) {
        rows[y] = PackRow(f, y);
        pointers[y] = rows[y].data();
    }
    // Three bytes make one entry. An empty palette gives a count of 0, and WritePngGuarded then
    // writes no PLTE chunk.
    std::vector<png_color> palette(f.Palette.size() / 3);
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = {f.Palette[3 * i], f.Palette[3 * i + 1], f.Palette[3 * i + 2]};
    }
    // Built even for orientation 0, where the value goes unused: WritePngGuarded checks the
    // fixture's orientation before it attaches the block.
    std::vector<std::uint8_t> exif = ExifWithOrientation(f.ExifOrientation);
    std::vector<std::uint8_t> out;
    PngWriteState state{&out, {}};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, PngError, nullptr);
    png_infop info = png_create_info_struct(png);
    const PngParts parts{&f,
                         pointers.data(),
                         palette.data(),
                         static_cast<int>(palette.size()),
                         exif.data(),
                         static_cast<png_uint_32>(exif.size())};
    const bool ok = WritePngGuarded(state, png, info, parts);
    // Reached after a libpng error too, because the jump ends inside WritePngGuarded and that
    // returns normally. Whatever had been written by then is dropped below.
    png_destroy_write_struct(&png, &info);
    if (!ok) {
        ADD_FAILURE() << "libpng refused the fixture";
        return {};
    }
    return out;
}

std::vector<std::uint8_t> PngWithClaimedSize(std::uint32_t width, std::uint32_t height,
                                             int colourType) {
    std::vector<std::uint8_t> file = PngSignatureAndHeader(width, height, colourType);
    // A zlib stream of a few zero bytes: far less than the rows claimed.
    std::vector<std::uint8_t> zeros(64, 0);
    // Goes in as the room available and comes out of compress as the length used, so the buffer is
    // sized for the worst case and then trimmed.
    uLongf packedSize = compressBound(static_cast<uLong>(zeros.size()));
    std::vector<std::uint8_t> packed(packedSize);
    compress(packed.data(), &packedSize, zeros.data(), static_cast<uLong>(zeros.size()));
    packed.resize(packedSize);
    // Length and CRC are computed from the real data, so the chunks are consistent in themselves
    // and only the amount of pixel data disagrees with the claimed size.
    AppendPngChunk(file, "IDAT", packed);
    AppendPngChunk(file, "IEND", {});
    return file;
}

std::vector<std::uint8_t> PngOfZeros(std::uint32_t width, std::uint32_t height, int colourType) {
    std::vector<std::uint8_t> file = PngSignatureAndHeader(width, height, colourType);
    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) {
        ADD_FAILURE() << "zlib refused to start";
        return {};
    }
    // Row by row: the filter byte and the samples, all zero; only the packed stream is kept.
    std::vector<std::uint8_t> row(1 + std::size_t{width} * (colourType == 2 ? 3U : 1U), 0);
    std::vector<std::uint8_t> packed;
    std::uint8_t buffer[1 << 16];
    // Runs height + 1 times: the extra round feeds no input and asks zlib to finish, which flushes
    // what it still holds and writes the stream's trailer.
    for (std::uint32_t y = 0; y <= height; ++y) {
        const bool last = y == height;
        stream.next_in = row.data();
        stream.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            // The part of the buffer that was filled is kept. A completely full buffer may mean
            // more output is waiting, so deflate is called again until it leaves room.
            packed.insert(packed.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    AppendPngChunk(file, "IDAT", packed);
    AppendPngChunk(file, "IEND", {});
    return file;
}

// The header fields and codes take 43 + 20 = 63 bits, padded to 8 bytes, so the file has 28 bytes
// whatever the size. Both dimensions must lie in 1..16384, since they are stored less one in 14
// bits.
std::vector<std::uint8_t> WebpWithClaimedSize(int width, int height) {
    // A lossless bitstream whose five prefix codes each hold a single symbol: no pixel takes a
    // bit, so a few bytes describe any size.
    std::vector<std::uint8_t> bits;
    std::uint64_t pending = 0;
    int count = 0;
    // Adds n bits above those pending and moves full bytes out, lowest bits first, as the lossless
    // format reads them. Fewer than 8 bits stay pending between calls, so the 64-bit store has
    // ample room. A value must fit in n bits, or it would disturb the field after it.
    auto put = [&](std::uint32_t value, int n) {
        pending |= std::uint64_t{value} << count;
        count += n;
        while (count >= 8) {
            bits.push_back(static_cast<std::uint8_t>(pending & 0xFFU));
            pending >>= 8;
            count -= 8;
        }
    };
    put(0x2F, 8);  // signature
    put(static_cast<std::uint32_t>(width - 1), 14);
    put(static_cast<std::uint32_t>(height - 1), 14);
    put(0, 1);  // no alpha
    put(0, 3);  // version 0
    put(0, 1);  // no transform
    put(0, 1);  // no colour cache
    put(0, 1);  // no meta prefix codes
    // The five codes are green with length and cache symbols, red, blue, alpha and distance. With
    // symbol 0 in each, the pixels decode as zero without reading further bits.
    for (int code = 0; code < 5; ++code) {
        put(1, 1);  // simple code
        put(0, 1);  // one symbol
        put(0, 1);  // of one bit
        put(0, 1);  // symbol 0
    }
    // Zero bits push the last partial byte out; without this its bits would stay in pending and be
    // lost.
    if (count > 0) {
        put(0, 8 - count);
    }
    // RIFF chunks take an even number of bytes. The padding is added before the sizes are
    // computed, so both include it.
    if (bits.size() % 2 != 0) {
        bits.push_back(0);
    }
    auto le32 = [](std::vector<std::uint8_t>& out, std::size_t v) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    };
    std::vector<std::uint8_t> file = {'R', 'I', 'F', 'F'};
    // The RIFF size counts what follows it: 4 bytes of "WEBP", 8 of chunk header and the payload,
    // here 4 + 8 + 8 = 20.
    le32(file, 4 + 8 + bits.size());
    file.insert(file.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    le32(file, bits.size());
    file.insert(file.end(), bits.begin(), bits.end());
    return file;
}

std::vector<std::uint8_t> EncodeHeif(const HeifFixture& fixture, std::string& why) {
    int channel[2] = {-1, -1};
    if (::pipe(channel) != 0) {
        why = "pipe failed";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const std::vector<std::uint8_t> file = EncodeHeifHere(fixture);
        std::size_t done = 0;
        // A pipe may accept less than was offered, so the child goes on from where the last write
        // stopped. It then leaves through _exit, which skips the exit handlers and stream buffers
        // inherited from the test process.
        while (done < file.size()) {
            const ssize_t n = ::write(channel[1], file.data() + done, file.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::_exit(file.empty() ? 3 : 0);
    }
    ::close(channel[1]);
    // The pipe is drained before waitpid. A file larger than the pipe's capacity would otherwise
    // block the child in write while the parent waited for it to exit.
    std::vector<std::uint8_t> file = ReadAll(channel[0]);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 3 is the child's sign that it had no file to send. An abort in the encoder shows up
    // as a signal instead, and the two get different texts in why, which is left untouched on
    // success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = WIFSIGNALED(status)
                  ? "the encoder crashed (signal " + std::to_string(WTERMSIG(status)) + ")"
                  : "the encoder is missing or refused the fixture";
        return {};
    }
    return file;
}

bool DecodeHeifReference(const std::vector<std::uint8_t>& file, int& width, int& height, int& bits,
                         std::vector<std::uint16_t>& rgb) {
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    // The context reads straight from file's memory, which holds because the context ends with
    // this call.
    if (heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr)
            .code != heif_error_Ok) {
        return false;
    }
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok) {
        return false;
    }
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handleOwner(
        handle, heif_image_handle_release);
    // The depth chooses the layout asked for here and the way samples are read back below; the two
    // must agree.
    bits = heif_image_handle_get_luma_bits_per_pixel(handle);
    heif_image* image = nullptr;
    if (heif_decode_image(
            handle, &image, heif_colorspace_RGB,
            bits > 8 ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok) {
        return false;
    }
    std::unique_ptr<heif_image, decltype(&heif_image_release)> imageOwner(image,
                                                                          heif_image_release);
    // Sizes come from the decoded image, after libheif has applied rotation and mirroring: a 4 x 2
    // picture with a quarter turn gives 2 x 4.
    width = heif_image_get_width(image, heif_channel_interleaved);
    height = heif_image_get_height(image, heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = plane + static_cast<std::ptrdiff_t>(y) * stride;
        for (int i = 0; i < width * 3; ++i) {
            rgb[static_cast<std::size_t>(y * width * 3 + i)] =
                bits > 8 ? static_cast<std::uint16_t>(row[2 * i] | (row[2 * i + 1] << 8)) : row[i];
        }
    }
    return true;
}

std::vector<std::uint8_t> EncodeJxl(const JxlFixture& f) {
    std::unique_ptr<JxlEncoder, decltype(&JxlEncoderDestroy)> encoder(JxlEncoderCreate(nullptr),
                                                                      JxlEncoderDestroy);
    JxlEncoder* e = encoder.get();
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = f.Width;
    info.ysize = f.Height;
    info.num_color_channels = f.Channels;
    info.num_extra_channels = f.Alpha ? 1 : 0;
    info.alpha_bits = f.Alpha ? (f.Float ? 32 : f.Bits) : 0;
    info.alpha_exponent_bits = f.Alpha && f.Float ? 8 : 0;
    info.bits_per_sample = f.Float ? 32 : f.Bits;
    info.exponent_bits_per_sample = f.Float ? 8 : 0;
    // Lossless coding needs the original colour space; otherwise libjxl would convert the pixels
    // to its own XYB space.
    info.uses_original_profile = JXL_TRUE;
    info.orientation = static_cast<JxlOrientation>(f.Orientation);
    if (JxlEncoderSetBasicInfo(e, &info) != JXL_ENC_SUCCESS) {
        ADD_FAILURE() << "libjxl refused the basic info";
        return {};
    }
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, f.Channels == 1 ? JXL_TRUE : JXL_FALSE);
    JxlEncoderSetColorEncoding(e, &colour);
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(e, nullptr);
    JxlEncoderSetFrameLossless(settings, JXL_TRUE);
    JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 1);
    // The buffer interleaves alpha with the colours, so RGB with alpha counts 4 here, while the
    // basic info lists 3 colour channels and one extra.
    const std::uint32_t channels = f.Channels + (f.Alpha ? 1U : 0U);
    const double top = static_cast<double>((1U << f.Bits) - 1U);
    std::vector<std::uint8_t> pixels;
    JxlPixelFormat format{channels, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
    if (f.Float) {
        format.data_type = JXL_TYPE_FLOAT;
        std::vector<float> values(f.Samples.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Maps 0..top to 0..1, the nominal range of float samples.
            values[i] = static_cast<float>(f.Samples[i] / top);
        }
        pixels.resize(values.size() * sizeof(float));
        std::memcpy(pixels.data(), values.data(), pixels.size());
    } else {
        // libjxl takes 16-bit input on the full range and brings it to the declared depth.
        std::vector<std::uint16_t> values(f.Samples.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // An 8-bit 128 becomes 128 * 65535 / 255 = 32896, and top becomes exactly 65535.
            values[i] = static_cast<std::uint16_t>(f.Samples[i] * 65535.0 / top + 0.5);
        }
        pixels.resize(values.size() * 2);
        std::memcpy(pixels.data(), values.data(), pixels.size());
    }
    if (JxlEncoderAddImageFrame(settings, &format, pixels.data(), pixels.size()) !=
        JXL_ENC_SUCCESS) {
        ADD_FAILURE() << "libjxl refused the frame";
        return {};
    }
    // Tells the encoder that no more frames follow, so that the output loop can reach the end of
    // the file.
    JxlEncoderCloseInput(e);
    std::vector<std::uint8_t> out(4096);
    std::uint8_t* next = out.data();
    std::size_t available = out.size();
    JxlEncoderStatus status = JxlEncoderProcessOutput(e, &next, &available);
    while (status == JXL_ENC_NEED_MORE_OUTPUT) {
        // The resize may move the buffer, so the position is kept as an offset and next is rebuilt
        // from it. With 4096 bytes used of 4096, the buffer grows to 8192 and 4096 are available.
        const std::size_t used = static_cast<std::size_t>(next - out.data());
        out.resize(out.size() * 2);
        next = out.data() + used;
        available = out.size() - used;
        status = JxlEncoderProcessOutput(e, &next, &available);
    }
    if (status != JXL_ENC_SUCCESS) {
        ADD_FAILURE() << "libjxl failed to encode";
        return {};
    }
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
}

std::vector<std::uint8_t> EncodeWebp(const WebpFixture& f) {
    std::uint8_t* encoded = nullptr;
    std::size_t size = 0;
    // An empty Alpha selects the RGB encoders. Otherwise the separate colour and alpha arrays are
    // interleaved first, so Alpha needs one value per pixel.
    if (!f.Alpha.empty()) {
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(f.Width) * f.Height * 4);
        for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
            std::copy_n(f.Rgb.data() + 3 * i, 3, rgba.data() + 4 * i);
            rgba[4 * i + 3] = f.Alpha[i];
        }
        size = f.Lossless
                   ? WebPEncodeLosslessRGBA(rgba.data(), f.Width, f.Height, f.Width * 4, &encoded)
                   : WebPEncodeRGBA(rgba.data(), f.Width, f.Height, f.Width * 4, 90, &encoded);
    } else {
        size = f.Lossless
                   ? WebPEncodeLosslessRGB(f.Rgb.data(), f.Width, f.Height, f.Width * 3, &encoded)
                   : WebPEncodeRGB(f.Rgb.data(), f.Width, f.Height, f.Width * 3, 90, &encoded);
    }
    if (size == 0) {
        WebPFree(encoded);
        return {};
    }
    // Copied into a vector so that libwebp's buffer can be given back at once.
    std::vector<std::uint8_t> file(encoded, encoded + size);
    WebPFree(encoded);
    if (f.ExifOrientation == 0) {
        return file;
    }
    WebPMux* mux = WebPMuxNew();
    const WebPData image{file.data(), file.size()};
    const std::vector<std::uint8_t> exif = ExifWithOrientation(f.ExifOrientation);
    const WebPData exifData{exif.data(), exif.size()};
    WebPData assembled{nullptr, 0};
    // The 1s make the mux copy its input. The chain stops at the first failure, and assembled
    // starts out null so that clearing it is valid even when nothing was assembled.
    const bool ok = WebPMuxSetImage(mux, &image, 1) == WEBP_MUX_OK &&
                    WebPMuxSetChunk(mux, "EXIF", &exifData, 1) == WEBP_MUX_OK &&
                    WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    WebPMuxDelete(mux);
    if (!ok) {
        WebPDataClear(&assembled);
        return {};
    }
    file.assign(assembled.bytes, assembled.bytes + assembled.size);
    WebPDataClear(&assembled);
    return file;
}

bool DecodeWebpReference(const std::vector<std::uint8_t>& file, int& width, int& height,
                         std::vector<std::uint8_t>& rgb) {
    // Returns tightly packed RGB without alpha, in a buffer that WebPFree must release once it is
    // copied.
    std::uint8_t* decoded = WebPDecodeRGB(file.data(), file.size(), &width, &height);
    if (decoded == nullptr) {
        return false;
    }
    rgb.assign(decoded, decoded + static_cast<std::size_t>(width) * height * 3);
    WebPFree(decoded);
    return true;
}

}  // namespace levrano::testing
