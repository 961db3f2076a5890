// Writes a synthetic camera raw file for the benchmarks: a DNG of 14-bit Bayer data (RGGB,
// black level 512, white level 16383) with smooth photo-like content, grain and a clipped
// highlight that saturates at 15800.
//
// usage: make_raw_dng OUTPUT.dng [WIDTH HEIGHT [SEED]]   (default 6000 4000: 24 Mpx; seed of
// the grain 12: frames of other seeds differ by their grain alone, as a pair of shots)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/dng_fixture.h"
#include "tools/tool_arguments.h"

int main(int argc, char** argv) {
    static constexpr std::string_view kUsage =
        "usage: make_raw_dng OUTPUT.dng [WIDTH HEIGHT [SEED]]\n"
        "Writes a synthetic 14-bit Bayer DNG, 6000x4000 unless WIDTH and HEIGHT (32..20000) are "
        "given; SEED varies the grain.\n";
    if (const auto exit = levrano::tools::CheckArguments(argc, argv, kUsage)) {
        return *exit;
    }
    if (argc != 2 && argc != 4 && argc != 5) {
        std::cerr << kUsage;
        return 2;
    }
    levrano::testing::DngFixture dng;
    dng.Width = argc >= 4 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 6000;
    dng.Height = argc >= 4 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 4000;
    if (dng.Width < 32 || dng.Height < 32 || dng.Width > 20000 || dng.Height > 20000) {
        std::cerr << "make_raw_dng: WIDTH and HEIGHT must be 32..20000\n";
        return 2;
    }
    dng.BlackLevel = {512.0F};
    dng.WhiteLevel = 16383;
    dng.RowsPerStrip = 64;
    constexpr double kSaturation = 15800;
    std::vector<std::uint16_t> samples(std::size_t{dng.Width} * dng.Height);
    std::mt19937 random(argc == 5 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10))
                                  : 12);
    std::normal_distribution<double> grain(0.0, 40.0);
    for (std::uint32_t y = 0; y < dng.Height; ++y) {
        for (std::uint32_t x = 0; x < dng.Width; ++x) {
            const double u = static_cast<double>(x) / dng.Width;
            const double v = static_cast<double>(y) / dng.Height;
            const double gain = (x & 1) == (y & 1) ? ((x & 1) == 0 ? 0.55 : 0.45) : 1.0;
            double value =
                512 + gain * (6000 + 5000 * std::sin(7 * u) * std::cos(5 * v)) + grain(random);
            if (u > 0.8 && v < 0.2) {
                value = 17000;  // a blown highlight
            }
            value = std::clamp(value, 0.0, kSaturation);
            samples[std::size_t{y} * dng.Width + x] = static_cast<std::uint16_t>(value);
        }
    }
    levrano::testing::WriteDngFixture(argv[1], dng, samples);
    return 0;
}
