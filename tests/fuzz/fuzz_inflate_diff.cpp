// The parallel inflater against zlib on one stream: the same output, or both fail. The first
// two bytes choose the workers, the piece size and the sizes asked for at a time; small pieces
// make the workers guess block starts even in small inputs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include <zlib.h>

#include "imaging/parallel_inflate.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kMostOutput = std::size_t{4} << 20;

// zlib's output (at most kMostOutput bytes) and whether the stream ended well within it.
bool ZlibInflate(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        levrano::fuzz::Fail("inflateInit");
    }
    out.resize(kMostOutput);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using levrano::fuzz::Check;
    if (size < 2) {
        return 0;
    }
    levrano::imaging::InflateOptions options;
    options.Workers = 1 + data[0] % 4;
    options.PieceBytes = std::size_t{1024} << (data[0] / 4 % 4);
    options.MaxPieceOutput = options.PieceBytes * (2 + data[0] / 16 % 8);
    const std::size_t ask = 1 + (std::size_t{data[1]} * data[1] * 8);
    data += 2;
    size -= 2;
    std::vector<std::uint8_t> expected;
    const bool ends = ZlibInflate(data, size, expected);

    std::size_t given = 0;
    levrano::imaging::ParallelInflater inflater(
        [&](std::uint8_t* out, std::size_t most) {
            const std::size_t n = std::min(most, size - given);
            std::memcpy(out, data + given, n);
            given += n;
            return n;
        },
        options);
    std::vector<std::uint8_t> got(ask);
    std::size_t at = 0;
    for (;;) {
        // The last piece asked for ends exactly where zlib's output does.
        const std::size_t count = std::min(ask, std::max<std::size_t>(expected.size() - at, 1));
        if (!inflater.Fill(got.data(), count)) {
            break;
        }
        Check(at + count <= expected.size(), "more output than zlib gives");
        Check(std::memcmp(got.data(), expected.data() + at, count) == 0, "output differs");
        at += count;
        if (at == kMostOutput) {
            return 0;
        }
    }
    // A stream zlib inflates whole is inflated whole; an end without the checksum or with a
    // wrong one is one zlib refuses but the inflater, which checks no checksum, may give.
    Check(!ends || at == expected.size(), "a stream zlib inflates whole fails");
    return 0;
}
