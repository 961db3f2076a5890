#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <webp/decode.h>

#include "imaging/vp8_decoder.h"

namespace levrano::testing {

/// libwebp's own Y, U and V planes of `file` (WebPDecodeYUV), rows packed; nullopt where it
/// refuses the file. The reference our VP8 decoder is held to.
inline std::optional<imaging::Vp8Planes> LibwebpPlanes(std::span<const std::uint8_t> file) {
    int width = 0;
    int height = 0;
    std::uint8_t* u = nullptr;
    std::uint8_t* v = nullptr;
    int stride = 0;
    int chromaStride = 0;
    std::uint8_t* y =
        WebPDecodeYUV(file.data(), file.size(), &width, &height, &u, &v, &stride, &chromaStride);
    if (y == nullptr) {
        return std::nullopt;
    }
    imaging::Vp8Planes planes;
    planes.Width = width;
    planes.Height = height;
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    for (int r = 0; r < height; ++r) {
        planes.Y.insert(planes.Y.end(), y + r * stride, y + r * stride + width);
    }
    for (int r = 0; r < chromaHeight; ++r) {
        planes.U.insert(planes.U.end(), u + r * chromaStride, u + r * chromaStride + chromaWidth);
        planes.V.insert(planes.V.end(), v + r * chromaStride, v + r * chromaStride + chromaWidth);
    }
    WebPFree(y);
    return planes;
}

}  // namespace levrano::testing
