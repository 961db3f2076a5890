// The floor of a PNG's decoding: the time of inflating its image data alone, without unfiltering
// or anything after it. The file is read whole first (not timed); then each way runs RUNS times
// and its median is printed:
//   zlib              inflate into a 256 KiB window, Adler-32 checked (as the reader does);
//   zlib, no Adler    the same with inflateValidate(stream, 0);
//   zlib + CRC        the first, with the chunks' CRC-32 computed as well;
//   zlib, 8 MiB out   inflate into a window of 8 MiB;
//   libdeflate        the whole stream into one buffer of the whole decoded size;
//   parallel          the reader's own inflater (several threads), read 256 KiB at a time.
//
// usage: levrano_png_inflate FILE [RUNS]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libdeflate.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

#include "bench/tools/file_and_runs.h"
#include "bench/tools/median_time.h"
#include "bench/tools/png_chunks.h"
#include "imaging/parallel_inflate.h"

namespace {

/// Where each IDAT chunk's data lies in the file.
using levrano::tools::PngChunk;

/// Inflates the chunks' data in turn into a window of `window` bytes; the bytes given out.
std::size_t InflateChunks(const std::vector<std::uint8_t>& file,
                          const std::vector<PngChunk>& chunks, std::size_t window, bool adler,
                          bool crc) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        std::exit(1);
    }
    if (!adler) {
        inflateValidate(&stream, 0);
    }
    std::vector<std::uint8_t> out(window);
    std::size_t total = 0;
    int status = Z_OK;
    std::uint32_t sum = 0;
    for (const PngChunk& chunk : chunks) {
        if (crc) {
            sum ^= static_cast<std::uint32_t>(crc32(crc32(0, file.data() + chunk.At - 4, 4),
                                                    file.data() + chunk.At,
                                                    static_cast<uInt>(chunk.Length)));
        }
        stream.next_in = const_cast<Bytef*>(file.data() + chunk.At);
        stream.avail_in = static_cast<uInt>(chunk.Length);
        while (stream.avail_in > 0 && status == Z_OK) {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            status = inflate(&stream, Z_NO_FLUSH);
            total += out.size() - stream.avail_out;
        }
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) {
        std::fprintf(stderr, "inflate: %d\n", status);
    }
    // The sum is used, so that the CRC is not left out.
    return total + (sum == 0x12345678U ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    static constexpr std::string_view kUsage =
        "usage: levrano_png_inflate FILE [RUNS]\n"
        "Times inflating a PNG's image data alone, in several ways (medians of RUNS, default 5).\n";
    levrano::tools::FileAndRuns operands;
    if (const auto exit = levrano::tools::ReadFileAndRuns(argc, argv, kUsage, operands)) {
        return *exit;
    }
    const std::vector<std::uint8_t>& file = operands.Bytes;
    const int runs = operands.Runs;
    const levrano::tools::PngImageData image = levrano::tools::WalkPngChunks(file);
    const std::vector<PngChunk>& chunks = image.Chunks;
    const std::size_t stored = image.Stored;
    const std::size_t decoded = image.RowBytes * image.Rows;
    if (chunks.empty()) {
        std::fputs("no image data\n", stderr);
        return 1;
    }
    std::printf("%zu IDAT chunks, %zu bytes of image data, %zu decoded\n", chunks.size(), stored,
                decoded);
    const auto zlib = [&](const char* name, std::size_t window, bool adler, bool crc) {
        std::size_t got = 0;
        const double ms = levrano::tools::MedianMs(
            runs, [&] { got = InflateChunks(file, chunks, window, adler, crc); });
        std::printf("%-18s %8.1f ms  (%zu bytes)\n", name, ms, got);
    };
    zlib("zlib", std::size_t{256} << 10, true, false);
    zlib("zlib, no Adler", std::size_t{256} << 10, false, false);
    zlib("zlib + CRC", std::size_t{256} << 10, true, true);
    zlib("zlib, 8 MiB out", std::size_t{8} << 20, true, false);

    std::vector<std::uint8_t> joined;
    joined.reserve(stored);
    for (const PngChunk& chunk : chunks) {
        joined.insert(joined.end(), file.begin() + static_cast<std::ptrdiff_t>(chunk.At),
                      file.begin() + static_cast<std::ptrdiff_t>(chunk.At + chunk.Length));
    }
    std::vector<std::uint8_t> out(decoded);
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    std::size_t got = 0;
    const double ms = levrano::tools::MedianMs(runs, [&] {
        if (libdeflate_zlib_decompress(inflater.get(), joined.data(), joined.size(), out.data(),
                                       out.size(), &got) != LIBDEFLATE_SUCCESS) {
            std::fputs("libdeflate: failed\n", stderr);
        }
    });
    std::printf("%-18s %8.1f ms  (%zu bytes)\n", "libdeflate", ms, got);

    const double parallelMs = levrano::tools::MedianMs(runs, [&] {
        std::size_t at = 0;
        levrano::imaging::ParallelInflater parallel([&](std::uint8_t* to, std::size_t max) {
            const std::size_t n = std::min(max, joined.size() - at);
            std::memcpy(to, joined.data() + at, n);
            at += n;
            return n;
        });
        got = 0;
        std::vector<std::uint8_t> part(std::size_t{256} << 10);
        while (got < decoded) {
            const std::size_t n = std::min(part.size(), decoded - got);
            if (!parallel.Fill(part.data(), n)) {
                std::fputs("parallel: failed\n", stderr);
                break;
            }
            got += n;
        }
    });
    std::printf("%-18s %8.1f ms  (%zu bytes)\n", "parallel", parallelMs, got);
    return 0;
}
