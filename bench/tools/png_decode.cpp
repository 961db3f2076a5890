// The baseline of bench/compare-formats: decodes a PNG with libpng on one thread, row by row
// into one buffer of the whole image (16-bit samples byte-swapped, alpha kept), and nothing else.
//
// usage: levrano_png_decode FILE
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <png.h>
#include <string_view>
#include <vector>

#include "tools/tool_arguments.h"

int main(int argc, char** argv) {
    static constexpr std::string_view kUsage =
        "usage: levrano_png_decode FILE\n"
        "Decodes a PNG with libpng alone, on one thread: the baseline of bench/compare-formats.\n";
    // A returned value ends the program with that exit status; an empty one lets the checks below
    // go on.
    if (const auto exit = levrano::tools::CheckArguments(argc, argv, kUsage)) {
        return *exit;
    }
    if (argc != 2) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    // The deleter closes the file on each later return, so none of the exits below needs its own
    // fclose.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(argv[1], "rb"), std::fclose);
    if (!file) {
        std::perror(argv[1]);
        return 1;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 when first called. A later libpng error jumps back here with a non-zero
    // value, and the branch frees both structs and exits with 1.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        return 1;
    }
    png_init_io(png, file.get());
    png_read_info(png, info);
    // PNG stores 16-bit samples high byte first; the swap gives low byte first. It has to be
    // requested before png_read_update_info, which fixes the row format.
    if (png_get_bit_depth(png, info) == 16) {
        png_set_swap(png);
    }
    // Gives 1 for a plain PNG and 7 for an Adam7 one.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // Asked for after the update, so the row size is that of the transformed rows.
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<png_byte> pixels(rowBytes * height);
    // Each pass visits all rows of the same buffer, because a later pass fills in pixels between
    // those that earlier passes left there.
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, pixels.data() + rowBytes * y, nullptr);
        }
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::printf("%u rows of %zu bytes\n", height, rowBytes);
    return 0;
}
