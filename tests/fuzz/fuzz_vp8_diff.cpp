// Our VP8 decoder against libwebp on arbitrary bytes: both refuse, or every plane is equal, on
// one thread and on a pipeline of four.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <webp/decode.h>

#include "imaging/vp8_decoder.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/libwebp_planes.h"

using levrano::imaging::Vp8Planes;
using levrano::testing::LibwebpPlanes;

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
