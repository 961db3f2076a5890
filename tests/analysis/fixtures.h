/*
 * Builds test images in memory or on disk and installs them in an analysis state. RandomBitmap
 * draws samples and hands them to MakeBitmap, which picks the storage type and copies them row by
 * row; Adopt then moves a finished bitmap into a state. WriteBmp24 goes its own way, packing RGB
 * bytes into a fixture that is written out as a file.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <vector>

#include "analysis/analysis_state.h"
#include "imaging/decoded_image.h"
#include "tests/support/bmp_fixture.h"

namespace levrano::testing {

/// A bitmap of `channels` (1 or 3) interleaved samples, rows top-down, from `samples`.
inline imaging::DecodedImage MakeBitmap(std::int32_t width, std::int32_t height,
                                        std::int32_t channels, std::int16_t bits,
                                        const std::vector<std::uint16_t>& samples) {
    // Depths from 9 to 15 also use 16-bit storage, so a 12-bit bitmap can hold 4096 and tests can
    // feed values above the depth.
    const auto type = bits > 8 ? imaging::SampleType::U16 : imaging::SampleType::U8;
    imaging::DecodedImage bitmap = imaging::AllocateBitmap(width, height, channels, type);
    bitmap.BitsPerComponent = bits;
    bitmap.ValueBits = bits;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::size_t i = 0; i < bitmap.RowSamples(); ++i) {
            // The index is unchecked, so `samples` must hold at least height * RowSamples()
            // values.
            const std::uint16_t value =
                samples[static_cast<std::size_t>(y) * bitmap.RowSamples() + i];
            if (type == imaging::SampleType::U16) {
                bitmap.MutableRow16(y)[i] = value;
            } else {
                bitmap.MutableRow8(y)[i] = static_cast<std::uint8_t>(value);
            }
        }
    }
    return bitmap;
}

/// Random samples below 2^bits; with `sparse`, only a handful of distinct values (flat areas).
inline imaging::DecodedImage RandomBitmap(std::int32_t width, std::int32_t height,
                                          std::int32_t channels, std::int16_t bits,
                                          std::uint32_t seed, bool sparse = false) {
    std::mt19937 random(seed);
    const std::uint32_t top = (1u << bits) - 1;
    std::uniform_int_distribution<std::uint32_t> any(0, top);
    std::vector<std::uint16_t> palette;
    for (int i = 0; i < 7; ++i) {
        palette.push_back(static_cast<std::uint16_t>(any(random)));
    }
    // Zero and the top value join the seven drawn ones, so sparse images can reach both ends of
    // the range.
    palette.push_back(0);
    palette.push_back(static_cast<std::uint16_t>(top));
    std::uniform_int_distribution<std::size_t> pick(0, palette.size() - 1);
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height * channels);
    for (auto& s : samples) {
        s = sparse ? palette[pick(random)] : static_cast<std::uint16_t>(any(random));
    }
    return MakeBitmap(width, height, channels, bits, samples);
}

/// Puts `bitmap` into the state as a successful load does.
inline void Adopt(analysis::AnalysisState& state, imaging::DecodedImage bitmap) {
    // The fields are read before the move in the last statement empties `bitmap`.
    state.ImageWidth = bitmap.Width;
    state.ImageHeight = bitmap.Height;
    state.BitDepth = bitmap.BitsPerComponent;
    state.Bitmap = std::move(bitmap);
}

/// A bottom-up 24-bit BMP of RGB pixels given top row first.
inline void WriteBmp24(const std::filesystem::path& path, std::int32_t width, std::int32_t height,
                       const std::vector<std::uint8_t>& rgb) {
    BmpFixture fixture;
    fixture.Width = width;
    fixture.Height = height;
    // An incomplete last pixel is dropped: 7 bytes give two pixels. Adding to i instead of
    // subtracting from size() keeps an empty vector from wrapping around.
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        fixture.Pixels.push_back(std::uint32_t{rgb[i]} << 16 | std::uint32_t{rgb[i + 1]} << 8 |
                                 rgb[i + 2]);
    }
    WriteFile(path.string(), WriteBmp(fixture));
}

}  // namespace levrano::testing
