// Writes a large synthetic 16-bit RGB TIFF for bench/compare-huge: smooth gradients with a
// little grain, uncompressed or LZW, classic TIFF or BigTIFF (needed above 4 GiB).
//
// usage: make_big_tiff OUTPUT.tif WIDTH HEIGHT [none|lzw] [big|classic] [ROWS_PER_STRIP]
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <tiffio.h>

#include "tools/tool_arguments.h"

// Checks the arguments, opens the output, then makes and writes one row at a time, so memory use
// depends on the width and not on the height. Returns 2 for unusable arguments and 1 when the file
// cannot be opened or a row cannot be written.
int main(int argc, char** argv) {
    static constexpr std::string_view kUsage =
        "usage: make_big_tiff OUTPUT.tif WIDTH HEIGHT [none|lzw] [big|classic] [ROWS_PER_STRIP]\n"
        "Writes a 16-bit RGB TIFF of WIDTH x HEIGHT pixels (default: uncompressed BigTIFF, 16 "
        "rows a strip).\n";
    if (const auto exit = levrano::tools::CheckArguments(argc, argv, kUsage)) {
        return *exit;
    }
    if (argc < 4 || argc > 7) {
        std::cerr << kUsage;
        return 2;
    }
    // Text that is not a number gives 0, which the check for values below 1 rejects.
    const long width = std::strtol(argv[2], nullptr, 10);
    const long height = std::strtol(argv[3], nullptr, 10);
    const std::string compression = argc > 4 ? argv[4] : "none";
    const std::string kind = argc > 5 ? argv[5] : "big";
    const long rowsPerStrip = argc > 6 ? std::strtol(argv[6], nullptr, 10) : 16;
    if (width < 1 || height < 1 || width > 1000000 || height > 1000000 || rowsPerStrip < 1 ||
        (compression != "none" && compression != "lzw") || (kind != "big" && kind != "classic")) {
        std::cerr << kUsage;
        return 2;
    }
    // "w8" makes a BigTIFF with 64-bit offsets, "w" a classic file with 32-bit ones. At 6 bytes a
    // pixel, 30000x30000 uncompressed is 5.4 GB and needs the former.
    TIFF* tif = TIFFOpen(argv[1], kind == "big" ? "w8" : "w");
    if (tif == nullptr) {
        std::cerr << "make_big_tiff: cannot write " << argv[1] << '\n';
        return 1;
    }
    // The casts matter: TIFFSetField is variadic and libtiff reads 32-bit values here, not long.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rowsPerStrip));
    TIFFSetField(tif, TIFFTAG_COMPRESSION,
                 compression == "lzw" ? COMPRESSION_LZW : COMPRESSION_NONE);
    // Has to follow the compression tag, because the predictor belongs to the LZW codec.
    if (compression == "lzw") {
        TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    std::vector<std::uint16_t> row(static_cast<std::size_t>(width) * 3);
    std::uint32_t grain = 12345;
    for (long y = 0; y < height; ++y) {
        for (long x = 0; x < width; ++x) {
            grain = grain * 1664525u + 1013904223u;
            const auto noise = static_cast<long>(grain >> 24) - 128;
            // Runs from 8000 to just under 60000, so with grain of -128 to 127 all three channels
            // stay within 16 bits. The middle of an even-sized picture has base 8000 + 20000 +
            // 6000 = 34000, hence green 25500 and blue 19000 before grain. At the largest width x
            // * 40000 nears 4e10, which needs a 64-bit long.
            const long base = 8000 + x * 40000 / width + y * 12000 / height;
            const auto at = static_cast<std::size_t>(x) * 3;
            row[at] = static_cast<std::uint16_t>(base + noise);
            row[at + 1] = static_cast<std::uint16_t>(base * 3 / 4 + noise);
            row[at + 2] = static_cast<std::uint16_t>(base / 2 + 2000 + noise);
        }
        // Rows go in ascending order, as compressed strips require, and libtiff gathers them into
        // strips. With the predictor it can change the buffer in place, which does no harm because
        // the next row refills it completely.
        if (TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) < 0) {
            std::cerr << "make_big_tiff: write error at row " << y << '\n';
            TIFFClose(tif);
            return 1;
        }
    }
    // Closing writes the last buffered strip and the directory, without which the file could not
    // be read.
    TIFFClose(tif);
    return 0;
}
