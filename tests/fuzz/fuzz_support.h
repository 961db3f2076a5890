#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>
#include <unistd.h>

#include "imaging/decoded_image.h"

namespace levrano::fuzz {

/// Stops the run with a message; libFuzzer keeps the input that led here.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void Check(bool condition, const char* what) {
    if (!condition) {
        Fail(what);
    }
}

/// A folder of this process's own under the system's temporary folder (RAM-backed when there
/// is one), so that parallel fuzz jobs never share a file.
inline std::filesystem::path ProcessFolder() {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec)) {
        base = std::filesystem::temp_directory_path();
    }
    const std::filesystem::path folder = base / ("levrano-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder, ec);
    return folder;
}

inline void WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    Check(out.good(), "cannot write the temporary input file");
}

/// Checks what every decoded image must satisfy and reads every sample, so that a buffer
/// shorter than its declared geometry shows up under AddressSanitizer.
inline void CheckBitmap(const imaging::DecodedImage& bitmap) {
    Check(!bitmap.Empty(), "a successful decode gave no pixels");
    Check(bitmap.Width > 0 && bitmap.Height > 0, "non-positive image size");
    Check(bitmap.Channels == 1 || bitmap.Channels == 3, "channels not 1 or 3");
    Check(bitmap.BitsPerComponent >= 1 && bitmap.BitsPerComponent <= 16,
          "bits per component outside 1..16");
    Check(bitmap.ValueBits >= 1 && bitmap.ValueBits <= 16, "value bits outside 1..16");
    Check(bitmap.Type == imaging::SampleType::U16 || bitmap.ValueBits <= 8,
          "more than 8 value bits in 8-bit samples");
    const std::uint32_t limit = 1u << bitmap.ValueBits;
    for (std::int32_t y = 0; y < bitmap.Height; ++y) {
        if (bitmap.Type == imaging::SampleType::U16) {
            for (const std::uint16_t v : bitmap.Row16(y)) {
                Check(v < limit, "sample beyond the declared value bits");
            }
        } else {
            for (const std::uint8_t v : bitmap.Row8(y)) {
                Check(v < limit, "sample beyond the declared value bits");
            }
        }
    }
    imaging::PixelColor colour;
    imaging::ColorAt(bitmap, 0, 0, colour);
    imaging::ColorAt(bitmap, bitmap.Width - 1, bitmap.Height - 1, colour);
}

}  // namespace levrano::fuzz
