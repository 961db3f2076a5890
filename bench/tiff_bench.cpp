// Decoding speed of the TIFF reader on a 6000x4000 16-bit RGB picture, uncompressed and LZW,
// against a plain single-threaded libtiff strip loop over the same files.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include "imaging/readers.h"

namespace {

// Typed as 32-bit unsigned because TIFFSetField is variadic: libtiff reads the width and length as
// that type and no conversion takes place in the call.
constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;

// Lets unique_ptr close the handle on every way out. unique_ptr does not call its deleter for a
// null pointer, so a failed open is not passed to TIFFClose.
struct Closer {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// A smooth scene with sensor-like noise, so that LZW compresses it about as well as a photo.
void WritePicture(const std::string& path, std::uint16_t compression, std::uint32_t rowsPerStrip) {
    // A failed open is not reported here; if that leaves no file at `path`, the rename in
    // PicturePath throws.
    std::unique_ptr<TIFF, Closer> tif(TIFFOpen(path.c_str(), "w"));
    if (!tif) {
        return;
    }
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, compression);
    // The predictor stores differences between neighbouring pixels, which are small in a smooth
    // scene and compress better. The tag belongs to the codec, so the compression has to be set
    // first.
    if (compression == COMPRESSION_LZW) {
        TIFFSetField(tif.get(), TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    // Holds one full strip: 288,000 samples for 16 rows, or 72,000,000 (144 MB) when the whole
    // picture is one strip.
    std::vector<std::uint16_t> rows(std::size_t{kWidth} * 3 * rowsPerStrip);
    std::uint32_t state = 12345;
    for (std::uint32_t strip = 0; strip * rowsPerStrip < kHeight; ++strip) {
        // The last strip may be shorter. With 128 rows a strip, 4000 rows make 32 strips, and the
        // last one has 4000 - 31 * 128 = 32 rows.
        const std::uint32_t count = std::min(rowsPerStrip, kHeight - strip * rowsPerStrip);
        for (std::uint32_t r = 0; r < count; ++r) {
            const std::uint32_t y = strip * rowsPerStrip + r;
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                for (std::uint32_t c = 0; c < 3; ++c) {
                    state = state * 1664525u + 1013904223u;
                    // The remainder keeps the ramp below 60000, so with noise of up to 255 a
                    // sample is at most 60254 and fits 16 bits.
                    const std::uint32_t base = (x * 9 + y * 7 + c * 4000) % 60000;
                    rows[(std::size_t{r} * kWidth + x) * 3 + c] =
                        static_cast<std::uint16_t>(base + ((state >> 16) & 0xFF));
                }
            }
        }
        // The size is in bytes and covers just the rows filled above, so a short last strip does
        // not write leftovers of the one before.
        TIFFWriteEncodedStrip(tif.get(), strip, rows.data(),
                              static_cast<tmsize_t>(std::size_t{count} * kWidth * 3 * 2));
    }
}

// Rows per strip: 16 as many writers use, 128 as libvips writes (32 strips, fewer than two per
// core here), or the whole image in one strip as raw converters write.
std::string PicturePath(std::uint16_t compression, std::uint32_t rowsPerStrip) {
    // The name carries the size, compression and strip height, since the file is kept and reused
    // by later runs. After a change to WritePicture the old files have to be deleted, or they go
    // on being measured.
    const std::string path = std::string("/tmp/levrano_tiff_bench_6000x4000_rgb16_") +
                             (compression == COMPRESSION_LZW ? "lzw" : "none") + "_rps" +
                             std::to_string(rowsPerStrip) + ".tif";
    if (!std::filesystem::exists(path)) {
        // Written under another name and renamed when done, so an interrupted run does not leave a
        // partial picture that the next one takes for complete.
        const std::string partial = path + ".part";
        WritePicture(partial, compression, rowsPerStrip);
        std::filesystem::rename(partial, path);
    }
    return path;
}

void BM_ReadTiff(benchmark::State& state) {
    const auto compression = static_cast<std::uint16_t>(state.range(0));
    const std::string path = PicturePath(compression, static_cast<std::uint32_t>(state.range(1)));
    for (auto _ : state) {
        auto bitmap = levrano::imaging::ReadTiff(path);
        benchmark::DoNotOptimize(bitmap.Data.get());
    }
    // Counts decoded bytes, 6 per pixel or 144,000,000 per iteration, not bytes in the file, so
    // the rates with and without LZW can be compared.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 6);
}

// The baseline: one handle, one strip after the other, into one buffer.
void BM_PlainStripLoop(benchmark::State& state) {
    const auto compression = static_cast<std::uint16_t>(state.range(0));
    const std::string path = PicturePath(compression, static_cast<std::uint32_t>(state.range(1)));
    for (auto _ : state) {
        std::unique_ptr<TIFF, Closer> tif(TIFFOpen(path.c_str(), "r"));
        if (!tif) {
            state.SkipWithError("cannot open the picture");
            return;
        }
        // A new buffer in each iteration, zeroed by the vector, so allocating and clearing it are
        // part of the time.
        std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 6);
        const tmsize_t stripSize = TIFFStripSize(tif.get());
        const std::uint32_t strips = TIFFNumberOfStrips(tif.get());
        for (std::uint32_t s = 0; s < strips; ++s) {
            // Strips are placed at multiples of the full strip size, 576,000 bytes for 16 rows.
            // The minimum below limits the last read to what is left of the buffer.
            const std::size_t at = std::size_t{s} * static_cast<std::size_t>(stripSize);
            TIFFReadEncodedStrip(tif.get(), s, pixels.data() + at,
                                 static_cast<tmsize_t>(std::min<std::size_t>(
                                     static_cast<std::size_t>(stripSize), pixels.size() - at)));
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 6);
}

}  // namespace

// The first argument appears in the benchmark names as TIFF's own number: 1 for none, 5 for LZW.
// Three of the argument pairs also run in the plain loop and can be compared directly; LZW with
// 128 rows runs here alone.
BENCHMARK(BM_ReadTiff)
    ->Args({COMPRESSION_NONE, 16})
    ->Args({COMPRESSION_NONE, kHeight})
    ->Args({COMPRESSION_LZW, 16})
    ->Args({COMPRESSION_LZW, 128})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainStripLoop)
    ->Args({COMPRESSION_NONE, 16})
    ->Args({COMPRESSION_NONE, kHeight})
    ->Args({COMPRESSION_LZW, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
