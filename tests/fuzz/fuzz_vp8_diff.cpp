// Our VP8 decoder against libwebp on arbitrary bytes: both refuse, or every plane is equal, on
// one thread and on a pipeline of four.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <webp/decode.h>

#include "imaging/vp8_decoder.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using levrano::imaging::Vp8Planes;

std::optional<Vp8Planes> LibwebpPlanes(std::span<const std::uint8_t> file) {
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
    Vp8Planes planes;
    planes.Width = width;
    planes.Height = height;
    const int chromaWidth = (width + 1) / 2;
    for (int r = 0; r < height; ++r) {
        planes.Y.insert(planes.Y.end(), y + r * stride, y + r * stride + width);
    }
    for (int r = 0; r < (height + 1) / 2; ++r) {
        planes.U.insert(planes.U.end(), u + r * chromaStride, u + r * chromaStride + chromaWidth);
        planes.V.insert(planes.V.end(), v + r * chromaStride, v + r * chromaStride + chromaWidth);
    }
    WebPFree(y);
    return planes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using levrano::fuzz::Check;
    using levrano::imaging::Vp8Data;
    const std::span<const std::uint8_t> file(data, size);
    if (levrano::imaging::FindVp8Data(file).What == Vp8Data::Kind::Other) {
        return 0;  // lossless, animated, with alpha or not WebP: left to libwebp
    }
    // Big pictures decode slowly under the sanitizers without finding more.
    int width = 0;
    int height = 0;
    if (WebPGetInfo(data, size, &width, &height) != 0 &&
        static_cast<std::int64_t>(width) * height > 1 << 22) {
        return 0;
    }
    const std::optional<Vp8Planes> reference = LibwebpPlanes(file);
    for (const unsigned threads : {1U, 4U}) {
        const std::optional<Vp8Planes> ours = levrano::imaging::DecodeVp8Planes(file, threads);
        Check(ours.has_value() == reference.has_value(),
              threads == 1 ? "one thread: refused by one decoder only"
                           : "four threads: refused by one decoder only");
        if (ours) {
            Check(ours->Width == reference->Width && ours->Height == reference->Height,
                  "picture sizes differ");
            Check(ours->Y == reference->Y, "Y planes differ");
            Check(ours->U == reference->U, "U planes differ");
            Check(ours->V == reference->V, "V planes differ");
        }
    }
    return 0;
}
