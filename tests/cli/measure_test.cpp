// levrano-cli compare and noise: synthetic frames with known exposure steps, noise and gain,
// written as DNGs by the test, and the real bracket of the shared samples.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cli_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/samples.h"

namespace levrano {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::uint32_t kSide = 256;  // 16384 sites per channel
constexpr double kBlack = 512;
constexpr std::uint32_t kWhite = 16383;
const char* const kChannels[] = {"R", "G1", "G2", "B"};

class CliMeasureTest : public testing::CliFixture {
  protected:
    void SetUp() override {
        testing::CliFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        folder_ =
            testing::ScratchFolder(std::string("cli-measure-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    // A kSide x kSide RGGB frame, black 512, white 16383, of the given stored values.
    std::string Frame(const std::string& name, const std::vector<double>& values,
                      std::vector<std::uint8_t> cfa = {0, 1, 1, 2}) const {
        testing::DngFixture dng;
        dng.Width = kSide;
        dng.Height = kSide;
        dng.CfaPattern = std::move(cfa);
        dng.BlackLevel = {static_cast<float>(kBlack)};
        dng.WhiteLevel = kWhite;
        std::vector<std::uint16_t> samples;
        for (const double v : values) {
            samples.push_back(static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, 16383.0)));
        }
        const std::string path = (folder_ / name).string();
        testing::WriteDngFixture(path, dng, samples);
        return path;
    }

    static testing::CliRun Cli(const std::vector<std::string>& args, const char* locale = "C") {
        return testing::RunCli(args, {{}, {std::string("LC_ALL=") + locale}});
    }

    static Json JsonOf(const testing::CliRun& run) {
        EXPECT_EQ(run.Status, 0) << run.Err;
        return Json::parse(run.Out, nullptr, false);
    }

    fs::path folder_;
};

// Gaussian temporal noise and a fixed pattern of known standard deviations: std(A - B) / sqrt 2
// finds the first, the rest of the variance of the mean frame the second; a pair at black is a
// dark pair with its read noise and dynamic range.
TEST_F(CliMeasureTest, NoiseFindsTemporalAndFixedPatternNoiseOfGivenSigma) {
    struct Row {
        const char* Name;
        double Signal;
        double Temporal;
        double Fixed;
    };
    for (const Row& row :
         {Row{"bright", 3000, 8, 5}, Row{"dim", 200, 3, 6}, Row{"dark", 0, 6, 2}}) {
        SCOPED_TRACE(row.Name);
        std::mt19937 random(7);
        std::normal_distribution<double> temporal(0, row.Temporal);
        std::normal_distribution<double> fixed(0, row.Fixed);
        std::vector<double> a;
        std::vector<double> b;
        for (std::uint32_t i = 0; i < kSide * kSide; ++i) {
            const double level = kBlack + row.Signal + fixed(random);
            a.push_back(level + temporal(random));
            b.push_back(level + temporal(random));
        }
        const Json out =
            JsonOf(Cli({"noise", "--format", "json", Frame("a.dng", a), Frame("b.dng", b)}));
        ASSERT_TRUE(out.contains("noise")) << out;
        const double n = kSide * kSide / 4.0;
        // Rounding to integers adds 1/12 DN^2 to every frame's variance.
        const double temporalSigma = std::sqrt(row.Temporal * row.Temporal + 1.0 / 12);
        for (const char* channel : kChannels) {
            SCOPED_TRACE(channel);
            const Json& c = out["noise"][channel];
            const double total = std::hypot(row.Temporal, row.Fixed);
            EXPECT_NEAR(c["mean"].get<double>(), row.Signal, 5 * total / std::sqrt(n));
            // Five standard errors of a standard deviation from n values.
            EXPECT_NEAR(c["temporalNoise"].get<double>(), temporalSigma,
                        5 * temporalSigma / std::sqrt(2 * n));
            EXPECT_NEAR(c["fixedPatternNoise"].get<double>(), row.Fixed,
                        5 * total * total / row.Fixed / std::sqrt(2 * n));
            if (row.Signal == 0) {
                EXPECT_NEAR(c["readNoise"].get<double>(), temporalSigma,
                            5 * temporalSigma / std::sqrt(2 * n));
                EXPECT_NEAR(c["dynamicRangeEv"].get<double>(),
                            std::log2((kWhite - kBlack) / temporalSigma), 0.05);
                EXPECT_TRUE(c["snrDb"].is_null());
            } else {
                EXPECT_TRUE(c["readNoise"].is_null());
                EXPECT_NEAR(c["snrDb"].get<double>(), 20 * std::log10(row.Signal / total), 0.2);
            }
        }
        EXPECT_TRUE(out["noise"]["gain"].is_null());
    }
}

// Poisson photons at a known conversion gain plus Gaussian read noise, over pairs at rising
// exposure (a dark pair first, one pair above 90 % of saturation that the fit must leave out).
TEST_F(CliMeasureTest, NoiseSeriesFindsGainReadNoiseAndFullWell) {
    constexpr double kGain = 2.5;       // e-/DN
    constexpr double kReadNoise = 3.0;  // DN
    std::mt19937 random(11);
    std::normal_distribution<double> read(0, kReadNoise);
    std::vector<std::string> args{"noise", "--format", "json", "--series"};
    int pair = 0;
    for (const double signal : {0.0, 400.0, 1500.0, 4000.0, 9000.0, 15800.0}) {
        std::poisson_distribution<int> photons(signal * kGain);
        for (const char* side : {"a", "b"}) {
            std::vector<double> values;
            for (std::uint32_t i = 0; i < kSide * kSide; ++i) {
                const double electrons = signal > 0 ? photons(random) : 0.0;
                // The highest pair is compressed as a sensor nearing its full well.
                const double dn = electrons / kGain;
                values.push_back(kBlack + (signal > 14500 ? 14500 + (dn - 14500) * 0.2 : dn) +
                                 read(random));
            }
            args.push_back(Frame(std::string(side) + std::to_string(pair) + ".dng", values));
        }
        ++pair;
    }
    const Json out = JsonOf(Cli(args));
    ASSERT_TRUE(out.contains("noise")) << out;
    const Json& noise = out["noise"];
    EXPECT_NEAR(noise["gain"].get<double>(), kGain, 0.03 * kGain);
    EXPECT_NEAR(noise["readNoiseElectrons"].get<double>(), kGain * kReadNoise,
                0.05 * kGain * kReadNoise);
    EXPECT_NEAR(noise["fullWellElectrons"].get<double>(), kGain * (kWhite - kBlack),
                0.03 * kGain * (kWhite - kBlack));
    ASSERT_EQ(out["series"].size(), 6U);
    EXPECT_FALSE(out["series"][0]["R"]["readNoise"].is_null());
    EXPECT_TRUE(out["series"][1]["R"]["readNoise"].is_null());
}

// A known exposure step between two frames of a smooth scene; sites clipped in B are left out,
// so that the step stays exact however many clip.
TEST_F(CliMeasureTest, CompareFindsTheExposureStepLeavingClippedSitesOut) {
    struct Row {
        const char* Name;
        double Ev;
        double Brightest;  // of A, above black
    };
    for (const Row& row : {Row{"two stops up", 2, 3000}, Row{"one stop down", -1, 12000},
                           Row{"a third up", 1.0 / 3, 9000}, Row{"four up, clipped", 4, 4000}}) {
        SCOPED_TRACE(row.Name);
        std::vector<double> a;
        std::vector<double> b;
        std::int64_t unclipped = 0;
        for (std::uint32_t y = 0; y < kSide; ++y) {
            for (std::uint32_t x = 0; x < kSide; ++x) {
                const double signal = 100 + (row.Brightest - 100) * (x + y * kSide) /
                                                (static_cast<double>(kSide) * kSide);
                a.push_back(kBlack + signal);
                const double stepped = std::min(kBlack + signal * std::exp2(row.Ev), 16383.0);
                b.push_back(stepped);
                unclipped += std::round(stepped) < kWhite ? 1 : 0;
            }
        }
        const testing::CliRun run =
            Cli({"compare", "--format", "json", Frame("a.dng", a), Frame("b.dng", b)});
        const Json out = JsonOf(run);
        ASSERT_TRUE(out.contains("compare")) << out;
        for (const char* channel : kChannels) {
            SCOPED_TRACE(channel);
            // The bin's centre, and integer levels: well within 1/256 EV.
            EXPECT_NEAR(out["compare"][channel]["ev"].get<double>(), row.Ev, 1.0 / 256);
            EXPECT_NEAR(out["compare"][channel]["used"].get<double>(),
                        static_cast<double>(unclipped) / (kSide * kSide), 0.01);
        }
        EXPECT_TRUE(out["compare"]["nominalEv"].is_null());
    }
}

// Sites near black in either frame do not count: their ratio is mostly noise. Half the scene is
// at black with noise of 5 DN; a +1 EV step on the other half is measured undisturbed.
TEST_F(CliMeasureTest, CompareLeavesSitesNearBlackOut) {
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 5);
    std::vector<double> a;
    std::vector<double> b;
    for (std::uint32_t i = 0; i < kSide * kSide; ++i) {
        const bool lit = i % kSide >= kSide / 2;
        const double signal = lit ? 1000 : 0;
        a.push_back(kBlack + signal + noise(random));
        b.push_back(kBlack + 2 * signal + noise(random));
    }
    const Json out =
        JsonOf(Cli({"compare", "--format", "json", Frame("a.dng", a), Frame("b.dng", b)}));
    ASSERT_TRUE(out.contains("compare")) << out;
    for (const char* channel : kChannels) {
        SCOPED_TRACE(channel);
        EXPECT_NEAR(out["compare"][channel]["ev"].get<double>(), 1.0, 0.01);
        EXPECT_NEAR(out["compare"][channel]["used"].get<double>(), 0.5, 0.002);
    }
}

// Text output: the figures with the locale's decimal mark.
TEST_F(CliMeasureTest, TextUsesTheLocaleDecimalMark) {
    std::vector<double> a(kSide * kSide, kBlack + 1000);
    std::vector<double> b(kSide * kSide, kBlack + 1500);
    const testing::CliRun run =
        Cli({"compare", Frame("a.dng", a), Frame("b.dng", b)}, "de_DE.UTF-8");
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("  G1: +0,59 EV, from 100,0 % of the sites\n"), std::string::npos)
        << run.Out;
}

// Frames that do not pair up, files that fail and malformed calls: one line each.
TEST_F(CliMeasureTest, RefusesFramesThatDoNotPairUp) {
    const std::vector<double> flat(kSide * kSide, kBlack + 1000);
    const std::string a = Frame("a.dng", flat);
    const std::string grbg = Frame("grbg.dng", flat, {1, 0, 2, 1});
    testing::DngFixture small;
    small.Width = 64;
    small.Height = 64;
    const std::string smallFile = (folder_ / "small.dng").string();
    testing::WriteDngFixture(smallFile, small, std::vector<std::uint16_t>(64 * 64, 1000));
    const std::string missing = (folder_ / "missing.dng").string();
    struct Row {
        const char* Name;
        std::vector<std::string> Args;
        int Status;
        std::string Err;  // the start of standard error
    };
    const Row rows[] = {
        {"sizes differ",
         {"compare", a, smallFile},
         1,
         "levrano-cli: " + smallFile + ": its size 64x64 differs from the first file's 256x256\n"},
        {"patterns differ",
         {"noise", a, grbg},
         1,
         "levrano-cli: " + grbg + ": its channel pattern"},
        {"a file fails", {"compare", a, missing}, 1, "levrano-cli: " + missing + ": "},
        {"one file", {"compare", a}, 2, "levrano-cli: compare: two FILEs needed (got 1)\n"},
        {"no csv",
         {"noise", "--format=csv", a, a},
         2,
         "levrano-cli: noise: --format must be text or json (got 'csv')\n"},
        {"odd series",
         {"noise", "--series", a, a, a},
         2,
         "levrano-cli: noise: --series needs pairs of FILEs"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const testing::CliRun run = Cli(row.Args);
        EXPECT_EQ(run.Status, row.Status);
        EXPECT_EQ(run.Err.rfind(row.Err, 0), 0U) << run.Err;
        EXPECT_TRUE(run.Out.empty()) << run.Out;
        if (row.Status == 1) {
            EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
        }
    }
}

// The shared bracket: 1/640 s and 1/40 s at f/6.3, ISO 200 (4 EV nominal), the second heavily
// clipped. Measured: R +4.03, G1 +4.04, G2 +4.06, B +4.04 EV from 38..46 % of the sites.
TEST_F(CliMeasureTest, RealBracketMeasuresFourStopsWithTheClippedSitesLeftOut) {
    const fs::path raw = testing::SamplesFolder() / "raw";
    const fs::path shorter = raw / "sample2.dng";
    const fs::path longer = raw / "sample3.dng";
    if (testing::SamplesFolder().empty() || !fs::exists(shorter) || !fs::exists(longer)) {
        GTEST_SKIP() << "the shared raw samples are not there";
    }
    const Json out =
        JsonOf(Cli({"compare", "--format", "json", shorter.string(), longer.string()}));
    ASSERT_TRUE(out.contains("compare")) << out;
    EXPECT_NEAR(out["compare"]["nominalEv"].get<double>(), 4.0, 1e-6);
    for (const char* channel : kChannels) {
        SCOPED_TRACE(channel);
        EXPECT_NEAR(out["compare"][channel]["ev"].get<double>(), 4.0, 0.1);
        // More than half of the longer frame's sites are clipped in every channel.
        EXPECT_LT(out["compare"][channel]["used"].get<double>(), 0.5);
        EXPECT_GT(out["compare"][channel]["used"].get<double>(), 0.2);
    }
}

}  // namespace
}  // namespace levrano
