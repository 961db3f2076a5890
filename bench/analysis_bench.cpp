/*
 * Times the histogram and statistics work on synthetic pictures held in memory, so no file reading
 * or decoding is counted. One benchmark measures the accumulation of levels alone, one the whole
 * analysis, and one the report and binning that follow on tables already built. All three draw on
 * the same shared, constant pictures, and each prepares its input before its timed loop.
 */
#include <cstdint>
#include <random>

#include <benchmark/benchmark.h>

#include "analysis/analysis_state.h"
#include "analysis/histogram.h"
#include "analysis/histogram_internal.h"
#include "analysis/host.h"
#include "analysis/plot_binning.h"
#include "analysis/statistics.h"
#include "imaging/decoded_image.h"
#include "util/parallel.h"

namespace {

using levrano::analysis::AnalysisState;
using levrano::imaging::DecodedImage;
using levrano::imaging::SampleType;

/// A host that discards everything.
class QuietHost : public levrano::analysis::Host {
  public:
    void SetAction(std::string_view /*text*/) override {}
    void ShowStats(std::string_view /*text*/, bool /*append*/) override {}
    void ShowMessage(std::string_view /*text*/) override {}
    void Beep() override {}
    void CopyToClipboard(const levrano::imaging::PictureView& /*picture*/) override {}
    [[nodiscard]] std::string DecimalMark() const override { return "."; }
};

/// A 6000x4000 picture (the size of a 24 Mpx camera) with smooth ramps and grain.
DecodedImage BenchImage(std::int32_t channels, std::int16_t bits) {
    constexpr std::int32_t kWidth = 6000;
    constexpr std::int32_t kHeight = 4000;
    DecodedImage bitmap = levrano::imaging::AllocateBitmap(
        kWidth, kHeight, channels, bits > 8 ? SampleType::U16 : SampleType::U8);
    bitmap.BitsPerComponent = bits;
    bitmap.ValueBits = bits;
    // The fixed seed gives the same grain on each run, so timings stay comparable.
    std::mt19937 random(42);
    std::uniform_int_distribution<std::int32_t> grain(-600, 600);
    const std::int32_t top = (1 << bits) - 1;
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            for (std::int32_t c = 0; c < channels; ++c) {
                // The ramp is always made on the 16-bit scale and wraps at 65536; the 7000 per
                // channel keeps the channels from being equal.
                const std::int32_t ramp = (x * 9 + y * 5 + c * 7000) % 65536;
                // Grain can push the value out of range at either end, and the mask wraps it
                // round: -1 becomes 65535, and 65500 + 100 becomes 64. The shift then reduces it
                // to `bits` bits, so 65535 gives 255 for an 8-bit picture. `bits` must not exceed
                // 16, or the shift count would be negative.
                std::int32_t v = ((ramp + grain(random)) & 0xFFFF) >> (16 - bits);
                v = std::min(v, top);
                // Samples are interleaved by pixel: with three channels, x = 10 and c = 2 give
                // index 32.
                const auto i = static_cast<std::size_t>(x) * static_cast<std::size_t>(channels) +
                               static_cast<std::size_t>(c);
                if (bits > 8) {
                    bitmap.MutableRow16(y)[i] = static_cast<std::uint16_t>(v);
                } else {
                    bitmap.MutableRow8(y)[i] = static_cast<std::uint8_t>(v);
                }
            }
        }
    }
    return bitmap;
}

// The first call builds all three pictures, whichever is asked for, and they stay in memory until
// the program ends: about 144, 72 and 48 MB of samples. Callers must therefore call it outside the
// timed loop. One channel gives the 16-bit grey picture whatever `bits` says.
const DecodedImage& Image(std::int32_t channels, std::int16_t bits) {
    static const DecodedImage rgb16 = BenchImage(3, 16);
    static const DecodedImage rgb8 = BenchImage(3, 8);
    static const DecodedImage grey16 = BenchImage(1, 16);
    if (channels == 1) {
        return grey16;
    }
    return bits > 8 ? rgb16 : rgb8;
}

/// Accumulation alone: args are channels, bits, RAW (0/1), workers (0 = all cores).
void BM_AccumulateLevels(benchmark::State& st) {
    const auto channels = static_cast<std::int32_t>(st.range(0));
    const auto bits = static_cast<std::int16_t>(st.range(1));
    const DecodedImage& bitmap = Image(channels, bits);
    levrano::analysis::internal::AccumulationSettings settings;
    settings.BitDepth = bits;
    // The step between neighbouring levels on the 16-bit scale: 1 for 16 bits, 1 << 8 = 256 for 8
    // bits.
    settings.LevelScale = static_cast<std::int16_t>(1 << (16 - bits));
    settings.Raw = st.range(2) != 0;
    settings.Workers =
        st.range(3) == 0 ? levrano::util::WorkerCount() : static_cast<unsigned>(st.range(3));
    for (auto _ : st) {
        auto histo = levrano::analysis::internal::AccumulateLevels(bitmap, settings);
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(histo);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) *
                         static_cast<std::int64_t>(bitmap.DataBytes()));
}
// Each format runs once on all cores and once on one worker, which shows the gain from threading.
// Wall time is used because the main thread's CPU time would leave out the work of other threads.
BENCHMARK(BM_AccumulateLevels)
    ->ArgNames({"ch", "bits", "raw", "threads"})
    ->Args({3, 16, 0, 0})
    ->Args({3, 16, 0, 1})
    ->Args({3, 8, 0, 0})
    ->Args({3, 8, 0, 1})
    ->Args({1, 16, 1, 0})
    ->Args({1, 16, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// The whole analysis of a loaded 16-bit RGB image: tables, report, both binnings.
void BM_ProcessLoadedImage(benchmark::State& st) {
    AnalysisState state;
    QuietHost host;
    const DecodedImage& source = Image(3, 16);
    // The state gets its own copy because the shared picture is constant. Size, channels and
    // sample type must match the source, since the copy below takes the source's byte count.
    state.Bitmap =
        levrano::imaging::AllocateBitmap(source.Width, source.Height, 3, SampleType::U16);
    std::copy_n(source.Data.get(), source.DataBytes(), state.Bitmap.Data.get());
    state.Bitmap.BitsPerComponent = 16;
    state.Bitmap.ValueBits = 16;
    state.ImageWidth = source.Width;
    state.ImageHeight = source.Height;
    state.BitDepth = 16;
    for (auto _ : st) {
        benchmark::DoNotOptimize(levrano::analysis::ProcessLoadedImage(state, host));
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) *
                         static_cast<std::int64_t>(source.DataBytes()));
}
BENCHMARK(BM_ProcessLoadedImage)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The report and the binnings alone, on the tables of the bench image.
void BM_ReportAndBinning(benchmark::State& st) {
    AnalysisState state;
    QuietHost host;
    levrano::analysis::internal::AccumulationSettings settings;
    settings.Workers = levrano::util::WorkerCount();
    // The accumulation runs once, before the loop, so its cost stays out of the figures.
    state.Histo = levrano::analysis::internal::AccumulateLevels(Image(3, 16), settings);
    state.LogHisto = levrano::analysis::internal::BuildLogHistogram(state.Histo, 0, 65535, 2.2F);
    // No bitmap is put in this state, so the size is given by hand and must agree with the
    // constants in BenchImage.
    state.ImageWidth = 6000;
    state.ImageHeight = 4000;
    state.BitDepth = 16;
    state.LevelScale = 1;
    for (auto _ : st) {
        levrano::analysis::CalculateStats(state, host);
        levrano::analysis::ComputeLinearPlotColumns(state, host);
        levrano::analysis::ComputeLogPlotColumns(state, host);
        // Builds the log table again with the arguments used before the loop, so its cost is timed
        // too; the result goes to a local, not to the state.
        auto log = levrano::analysis::internal::BuildLogHistogram(state.Histo, 0, 65535, 2.2F);
        benchmark::DoNotOptimize(log);
    }
}
BENCHMARK(BM_ReportAndBinning)->Unit(benchmark::kMillisecond);

}  // namespace
