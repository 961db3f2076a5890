// The quick PNG's compression on one thread: a PNG's image data is inflated (not timed) into its
// filtered rows, which are then deflated again in strips of 32 rows, as the quick PNG does, in
// several ways, each RUNS times; the median time, the speed and the compressed size are printed:
//   zlib 1, runs      zlib's level 1 with run-length matches alone (the quick PNG before);
//   zlib 1, Huffman   zlib's level 1 with literals alone;
//   literals          the program's own literal-only coder (imaging/huffman_deflate.h).
// Run it under `taskset -c N` to keep it on one core.
//
// usage: levrano_png_deflate FILE [RUNS]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>
#include <zlib.h>

#include "bench/tools/file_and_runs.h"
#include "bench/tools/median_time.h"
#include "bench/tools/png_chunks.h"
#include "imaging/huffman_deflate.h"

namespace {

constexpr std::size_t kRowsPerStrip = 32;

/// Deflates `strip` with zlib at level 1 and `strategy`, ended as the quick PNG ends a strip.
std::size_t ZlibStrip(const std::uint8_t* strip, std::size_t length, bool last, int strategy,
                      std::vector<std::uint8_t>& out) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
        std::exit(1);
    }
    out.resize(deflateBound(&z, static_cast<uLong>(length)) + 64);
    z.next_in = const_cast<Bytef*>(strip);
    z.avail_in = static_cast<uInt>(length);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const std::size_t made = out.size() - z.avail_out;
    deflateEnd(&z);
    return made;
}

}  // namespace

int main(int argc, char** argv) {
    static constexpr std::string_view kUsage =
        "usage: levrano_png_deflate FILE [RUNS]\n"
        "Times deflating a PNG's filtered rows again in strips, in several ways, on one thread\n"
        "(medians of RUNS, default 5).\n";
    levrano::tools::FileAndRuns operands;
    if (const auto exit = levrano::tools::ReadFileAndRuns(argc, argv, kUsage, operands)) {
        return *exit;
    }
    const std::vector<std::uint8_t>& file = operands.Bytes;
    const int runs = operands.Runs;
    const levrano::tools::PngImageData image = levrano::tools::WalkPngChunks(file);
    std::vector<std::uint8_t> stream;
    for (const levrano::tools::PngChunk& chunk : image.Chunks) {
        stream.insert(stream.end(), file.begin() + static_cast<std::ptrdiff_t>(chunk.At),
                      file.begin() + static_cast<std::ptrdiff_t>(chunk.At + chunk.Length));
    }
    const std::size_t rowBytes = image.RowBytes;
    const std::size_t rowCount = image.Rows;
    std::vector<std::uint8_t> rows(rowBytes * rowCount);
    uLongf made = static_cast<uLongf>(rows.size());
    if (rows.empty() ||
        uncompress(rows.data(), &made, stream.data(), static_cast<uLong>(stream.size())) != Z_OK ||
        made != rows.size()) {
        std::fputs("cannot inflate the image data\n", stderr);
        return 1;
    }
    std::printf("%zu rows of %zu bytes\n", rowCount, rowBytes);
    const std::size_t strip = kRowsPerStrip * rowBytes;
    const auto time = [&](const char* name, int strategy) {
        std::size_t size = 0;
        std::vector<std::uint8_t> out;
        const double ms = levrano::tools::MedianMs(runs, [&] {
            size = 0;
            for (std::size_t at = 0; at < rows.size(); at += strip) {
                const std::size_t length = std::min(strip, rows.size() - at);
                const bool last = at + length == rows.size();
                if (strategy < 0) {
                    out.clear();
                    levrano::imaging::DeflateLiterals({rows.data() + at, length}, last, out);
                    size += out.size();
                } else {
                    size += ZlibStrip(rows.data() + at, length, last, strategy, out);
                }
            }
        });
        std::printf("%-18s %8.1f ms %8.0f MB/s %12zu bytes\n", name, ms,
                    static_cast<double>(rows.size()) / ms / 1e3, size);
    };
    time("zlib 1, runs", Z_RLE);
    time("zlib 1, Huffman", Z_HUFFMAN_ONLY);
    time("literals", -1);
    return 0;
}
