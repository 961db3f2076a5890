// The PNG reader's own pipeline (whole and streamed) against a plain libpng decode with the same
// transforms: equal pixels, or all refuse. Files with an eXIf chunk (turned pictures) are left out.

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <png.h>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/readers.h"
#include "tests/fuzz/fuzz_support.h"
#include "util/error.h"

namespace {

using levrano::fuzz::Check;
using namespace levrano::imaging;

// The rows libpng gives with the reader's transforms, or nullopt where it fails (`error` then
// says why); `skip` set beyond the reader's own size checks. The reader does not check zlib's
// Adler-32, so libpng may be asked not to either.
std::optional<std::vector<std::uint8_t>> LibpngPixels(const std::uint8_t* data, std::size_t size,
                                                      bool ignoreAdler, std::string& error,
                                                      bool& skip) {
    struct Input {
        const std::uint8_t* data;
        std::size_t left;
    } in{data, size};
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, &error,
        [](png_structp p, png_const_charp text) {
            *static_cast<std::string*>(png_get_error_ptr(p)) = text;
            png_longjmp(p, 1);
        },
        [](png_structp, png_const_charp) {});
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    png_set_read_fn(png, &in, [](png_structp p, png_bytep out, png_size_t count) {
        auto* from = static_cast<Input*>(png_get_io_ptr(p));
        if (count > from->left) {
            png_error(p, "end");
        }
        std::memcpy(out, from->data, count);
        from->data += count;
        from->left -= count;
    });
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    if (ignoreAdler) {
        png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    }
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    if (std::uint64_t{width} * height * 8 > (std::uint64_t{1} << 24) ||
        std::uint64_t{height} * (std::uint64_t{width} * 8 + 1) > std::uint64_t{size} * 1032) {
        skip = true;
        png_error(png, "beyond the limits");
    }
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
    } else if (depth < 8) {
        png_set_packing(png);
    }
    if ((type & PNG_COLOR_MASK_ALPHA) != 0) {
        png_set_strip_alpha(png);
    }
    if (depth == 16 && std::endian::native == std::endian::little) {
        png_set_swap(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    pixels.resize(rowBytes * height);
    for (png_uint_32 y = 0; y < height; ++y) {
        rows.push_back(pixels.data() + y * rowBytes);
    }
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return pixels;
}

// Puts the streamed rows together, the last Start dropping what came before.
struct Assembler final : RowSink {
    std::size_t RowBytes = 0;
    std::vector<std::uint8_t> Pixels;
    void Start(unsigned /*workers*/) override { std::fill(Pixels.begin(), Pixels.end(), 0); }
    void Take(const PixelBand& band, unsigned /*worker*/) override {
        Check(band.Y >= 0 && (band.Y + band.Rows) * RowBytes <= Pixels.size(), "band outside");
        for (std::int32_t r = 0; r < band.Rows; ++r) {
            std::memcpy(Pixels.data() + (band.Y + r) * RowBytes, band.Data + r * band.Stride,
                        RowBytes);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (std::string_view(reinterpret_cast<const char*>(data), size).find("eXIf") !=
        std::string_view::npos) {
        return 0;
    }
    bool skip = false;
    std::string error;
    std::optional<std::vector<std::uint8_t>> reference =
        LibpngPixels(data, size, false, error, skip);
    if (skip) {
        return 0;
    }
    std::optional<DecodedImage> whole;
    try {
        whole = ReadPng({data, size});
    } catch (const levrano::LevranoError&) {
    }
    if (!reference && whole && error == "IDAT: incorrect data check") {
        reference = LibpngPixels(data, size, true, error, skip);  // the reader's own way
    }
    Check(reference.has_value() == whole.has_value(), "whole decode: refused by one side only");
    if (!reference) {
        return 0;
    }
    Check(whole->RowBytes() * whole->Height == reference->size() &&
              std::memcmp(whole->Data.get(), reference->data(), reference->size()) == 0,
          "whole decode: pixels differ");

    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        fmemopen(const_cast<std::uint8_t*>(data), size, "rb"), std::fclose);
    Check(file != nullptr, "fmemopen");
    StreamLayout layout;
    bool headerOnly = false;
    Assembler rows;
    rows.RowBytes = whole->RowBytes();
    rows.Pixels.resize(reference->size());
    try {
        if (!ReadPngStreamHeader(file.get(), size, 0, layout, headerOnly)) {
            return 0;  // interlaced: decoded whole only
        }
    } catch (const levrano::LevranoError&) {
        // Image data chunks that run past the end of the file are refused before streaming,
        // even where libpng does not need their bytes.
        return 0;
    }
    std::rewind(file.get());
    try {
        StreamPngFile(file.get(), size, rows);
    } catch (const levrano::LevranoError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        levrano::fuzz::Fail("streamed decode: refused by the reader only");
    }
    Check(rows.Pixels == *reference, "streamed decode: pixels differ");
    return 0;
}
