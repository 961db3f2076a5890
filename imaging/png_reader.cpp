#include <bit>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <png.h>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/exif.h"
#include "imaging/readers.h"
#include "util/error.h"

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

void ReadHeader(Session& s) {
    png_set_read_fn(s.png, &s, ReadBytes);
    // Our own size limits (checked before allocation) replace libpng's default ones.
    png_set_user_limits(s.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(s.png, s.info);
    png_get_IHDR(s.png, s.info, &s.width, &s.height, &s.bitDepth, &s.colourType, &s.interlace,
                 nullptr, nullptr);
}

void DecodeRows(Session& s) {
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
    png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    if (png_get_rowbytes(s.png, s.info) != s.rowBytes) {
        s.geometryMismatch = true;
        return;
    }
    png_read_image(s.png, s.rows);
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

// The checks made on the header before anything is allocated for the pixels.
void CheckHeader(const Session& s, std::uint64_t fileBytes) {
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
        pixels * static_cast<std::uint64_t>(channels) * (s.bitDepth == 16 ? 2U : 1U) >
            kMaxImageBytes) {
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

// Decodes from `bytes`, or from `file` when it is not null (`fileBytes` long).
DecodedImage Decode(std::span<const std::uint8_t> bytes, std::FILE* file, std::uint64_t fileBytes,
                    std::int16_t minBits) {
    DecodedImage bitmap;
    int orientation = 1;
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
    return ApplyOrientation(std::move(bitmap), orientation);
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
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

}  // namespace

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
        CheckHeader(s, fileBytes);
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
