// Decode-only figures for bench/compare-formats' WebP row: the same file decoded, turn about,
// by libwebp into one whole RGB picture (as ReadWebp does), streamed as the report reads it
// (planes turned into RGB band by band on the other cores), its rows dropped, and, for opaque
// lossy files, our VP8 decoder's planes alone on one thread and in its three-stage pipeline.
// Medians of RUNS runs (default 5).
//
// usage: levrano_webp_decode FILE [RUNS]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench/tools/file_and_runs.h"
#include "bench/tools/median_time.h"
#include "imaging/readers.h"
#include "imaging/vp8_decoder.h"
#include "util/error.h"

namespace {

class DroppingSink final : public levrano::imaging::RowSink {
  public:
    void Start(unsigned /*workers*/) override {}
    void Take(const levrano::imaging::PixelBand& /*rows*/, unsigned /*worker*/) override {}
};

}  // namespace

int main(int argc, char** argv) {
    static constexpr std::string_view kUsage =
        "usage: levrano_webp_decode FILE [RUNS]\n"
        "Times a WebP decoded whole by libwebp and streamed as the report reads it, and for an\n"
        "opaque lossy file our VP8 decoder's planes alone, on one thread and in its pipeline.\n";
    levrano::tools::FileAndRuns operands;
    if (const auto exit = levrano::tools::ReadFileAndRuns(argc, argv, kUsage, operands)) {
        return *exit;
    }
    const std::vector<std::uint8_t>& file = operands.Bytes;
    const int runs = operands.Runs;
    try {
        levrano::imaging::StreamLayout layout;
        const bool streams = levrano::imaging::ReadWebpStreamHeader(file, layout);
        std::vector<double> whole;
        std::vector<double> streamed;
        const levrano::imaging::Vp8Data vp8 = levrano::imaging::FindVp8Data(file);
        const bool ours = vp8.What == levrano::imaging::Vp8Data::Kind::Found;
        std::vector<double> planes[2];
        auto decodePlanes = [&](unsigned threads) {
            levrano::imaging::Vp8Decoder decoder(vp8.Bytes);
            if (decoder.Decode(threads, [&](std::int32_t rows) { decoder.Release(rows); }) !=
                levrano::imaging::Vp8Decoder::Outcome::Decoded) {
                throw levrano::LevranoError(levrano::ErrorNumber::Corrupt,
                                            "our VP8 decoder refuses the file");
            }
        };
        for (int i = 0; i < runs; ++i) {
            whole.push_back(
                levrano::tools::Seconds([&] { (void)levrano::imaging::ReadWebp(file); }));
            if (streams) {
                DroppingSink sink;
                streamed.push_back(levrano::tools::Seconds(
                    [&] { levrano::imaging::StreamWebp(file, layout, sink); }));
            }
            if (ours) {
                planes[0].push_back(levrano::tools::Seconds([&] { decodePlanes(1); }));
                planes[1].push_back(levrano::tools::Seconds([&] { decodePlanes(4); }));
            }
        }
        std::printf("decoded whole to RGB   %8.3f s\n", levrano::tools::Median(whole));
        if (streams) {
            std::printf("streamed, rows dropped %8.3f s\n", levrano::tools::Median(streamed));
        } else {
            std::printf("streamed: not for this file (decoded whole)\n");
        }
        if (ours) {
            std::printf("our VP8 planes, 1 thread %8.3f s\n", levrano::tools::Median(planes[0]));
            std::printf("our VP8 planes, pipeline %8.3f s\n", levrano::tools::Median(planes[1]));
        }
    } catch (const levrano::LevranoError& error) {
        std::fprintf(stderr, "levrano_webp_decode: %s\n", error.what());
        return 1;
    }
    return 0;
}
