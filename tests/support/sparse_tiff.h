#pragma once

#include <cstdint>
#include <filesystem>

namespace levrano::testing {

/// Writes an uncompressed 16-bit RGB BigTIFF of width x height pixels whose pixel data is a hole
/// (all zero, taking no disk space where the file system keeps sparse files): a picture of any
/// declared size for the size and memory tests. False when the file cannot be written.
bool WriteSparseBigTiff(const std::filesystem::path& path, std::uint32_t width,
                        std::uint32_t height, std::uint32_t rowsPerStrip);

}  // namespace levrano::testing
