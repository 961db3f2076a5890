// Decoding speed of the JPEG path on a camera-sized picture (6000x4000, quality 92), baseline and
// progressive, with 4:2:0 chroma (libjpeg's default) or full 4:4:4 chroma (what vips writes at
// this quality), from bytes in memory as LoadBitmap hands them over.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include "imaging/readers.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// Gradients with a little pseudo-random texture: compresses like a photograph, not like a flat
// test card.
std::vector<std::uint8_t> EncodePicture(bool progressive, bool fullChroma) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = kWidth;
    info.image_height = kHeight;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 92, TRUE);
    if (fullChroma) {
        info.comp_info[0].h_samp_factor = 1;
        info.comp_info[0].v_samp_factor = 1;
    }
    if (progressive) {
        jpeg_simple_progression(&info);
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(kWidth) * 3);
    std::uint32_t seed = 1;
    while (info.next_scanline < info.image_height) {
        const auto y = static_cast<int>(info.next_scanline);
        for (int x = 0; x < kWidth; ++x) {
            seed = seed * 1664525U + 1013904223U;
            const int noise = static_cast<int>(seed >> 28);
            const auto i = static_cast<std::size_t>(x) * 3;
            row[i] = static_cast<std::uint8_t>((x * 255 / kWidth + noise) & 0xFF);
            row[i + 1] = static_cast<std::uint8_t>((y * 255 / kHeight + noise) & 0xFF);
            row[i + 2] =
                static_cast<std::uint8_t>(((x + y) * 127 / (kWidth + kHeight) + noise) & 0xFF);
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

void DecodeCameraJpeg(benchmark::State& state) {
    const auto file = EncodePicture(state.range(0) != 0, state.range(1) != 0);
    for (auto _ : state) {
        auto bitmap = levrano::imaging::ReadJpeg(file);
        benchmark::DoNotOptimize(bitmap.Data.get());
    }
    state.counters["MB_file"] = static_cast<double>(file.size()) / 1e6;
    state.counters["Mpx/s"] = benchmark::Counter(
        static_cast<double>(kWidth) * kHeight * static_cast<double>(state.iterations()) / 1e6,
        benchmark::Counter::kIsRate);
}
BENCHMARK(DecodeCameraJpeg)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"progressive", "chroma444"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
