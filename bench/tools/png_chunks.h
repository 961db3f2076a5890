#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace levrano::tools {

inline std::uint32_t BigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

/// Where one chunk's data lies in the file.
struct PngChunk {
    std::size_t At = 0;
    std::size_t Length = 0;
};

/// A PNG's image data chunks and the size of its filtered rows (filter byte included), as the
/// bench tools need them; the walk stops at the first chunk that runs past the file's end.
struct PngImageData {
    std::vector<PngChunk> Chunks;
    std::size_t Stored = 0;    ///< bytes of image data in all chunks
    std::size_t RowBytes = 0;  ///< 0 without a header
    std::size_t Rows = 0;
};

inline PngImageData WalkPngChunks(const std::vector<std::uint8_t>& file) {
    PngImageData data;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::size_t length = BigEndian32(file.data() + at);
        if (at + 12 + length > file.size()) {
            break;
        }
        if (std::memcmp(file.data() + at + 4, "IHDR", 4) == 0 && length >= 13) {
            const std::uint8_t* h = file.data() + at + 8;
            const std::size_t samples = h[9] == 2 ? 3 : h[9] == 6 ? 4 : h[9] == 4 ? 2 : 1;
            data.RowBytes = std::size_t{BigEndian32(h)} * samples * h[8] / 8 + 1;
            data.Rows = BigEndian32(h + 4);
        }
        if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0) {
            data.Chunks.push_back({at + 8, length});
            data.Stored += length;
        }
        at += 12 + length;
    }
    return data;
}

}  // namespace levrano::tools
