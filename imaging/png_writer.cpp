#include "imaging/png_writer.h"

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <png.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "imaging/output_files.h"
#include "util/error.h"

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
    const auto width = static_cast<std::size_t>(picture.Width);
    std::vector<png_byte> row(width * 3);
    Encoder encoder(path, descriptor);
    Session& s = encoder.Get();
    s.memory = memory;
    const bool done = Guarded(s, [&] {
        png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(picture.Width),
                     static_cast<png_uint_32>(picture.Height), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (picture.Quick) {
            png_set_compression_level(s.png, 1);
            png_set_compression_strategy(s.png, Z_RLE);
            png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        }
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

void EncodePng(const std::string& path, const IndexedPicture& picture, int descriptor) {
    EncodeIndexed(path, picture, descriptor, nullptr);
}

void EncodePng(const std::string& path, const RgbPicture& picture, int descriptor) {
    EncodeRgb(path, picture, descriptor, nullptr);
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

}  // namespace levrano::imaging
