// report's sample statistics: the --stats section of the text report, and the statistics object
// that JSON and CSV always carry.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/analysis/fixtures.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/samples.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Each test gets its own scratch folder with two pictures small enough to work out by hand: a
// colour bitmap of four pixels, and a sensor frame whose levels straddle black.
class CliSampleStatisticsTest : public CliFixture {
  protected:
    void SetUp() override {
        CliFixture::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it has to be checked
        // here before files are written for a test that won't run.
        if (IsSkipped()) {
            return;
        }
        // The folder carries the test's name, so two tests of this suite never write the same
        // four.bmp or dark.dng, even when they run at once.
        folder_ = ScratchFolder(std::string("cli-samples-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // R 0, 255, 128, 128; G 0, 255, 64, 64; B 0, 255, 32, 32.
        WriteBmp24(Path("four.bmp"), 4, 1, {0, 0, 0, 255, 255, 255, 128, 64, 32, 128, 64, 32});
        // 32x24 RGGB sites, black 512, white 16383: a dark frame half below black.
        const DngFixture dng = SensorDng(32, 24, 512.0F, 16383);
        const std::vector<std::uint16_t> samples =
            SiteSamples(dng, [](std::uint32_t x, std::uint32_t y, int /*site*/) {
                // The level changes by 2x2 tile, not by site, so all four sites of an RGGB tile
                // share one value. The 16x12 tiles alternate, which gives each channel 96 samples
                // of 509 and 96 of 516.
                return static_cast<std::uint16_t>((x / 2 + y / 2) % 2 == 0 ? 509 : 516);
            });
        WriteDngFixture(Path("dark.dng"), dng, samples);
    }

    [[nodiscard]] std::string Path(const std::string& name) const {
        return (folder_ / name).string();
    }

    // The C locale is the default, so the figures and words compared below don't depend on the
    // machine's language settings.
    static CliRun Cli(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = {"LC_ALL=C"}) {
        return RunCli(args, {{}, environment});
    }

    fs::path folder_;
};

TEST_F(CliSampleStatisticsTest, StatsClosesTheTextReportWithTheSection) {
    const CliRun plain = Cli({"report", Path("four.bmp")});
    const CliRun stats = Cli({"report", "--stats", Path("four.bmp")});
    ASSERT_EQ(plain.Status, 0) << plain.Err;
    ASSERT_EQ(stats.Status, 0) << stats.Err;
    EXPECT_EQ(plain.Out.find("Sample statistics"), std::string::npos) << plain.Out;
    // Worked for R: the mean is 511 / 4 = 127.75 and the squared deviations sum to 32512.75.
    // Divided by n - 1 = 3 and rooted, that is 104.1; dividing by 4 would give 90.2. The SNR is 20
    // log10(127.75 / 104.1) = 1.8 dB, and log2(255 / 127.75) rounds to 1 EV.
    const std::string section =
        "Sample statistics (8-bit levels):\n"
        "  R: mean 127.75, median 128, std dev 104.1\n"
        "     SNR 1.8 dB, min 0, max 255, 1 EV below saturation\n"
        "  G: mean 95.75, median 64, std dev 110.37\n"
        "     SNR -1.2 dB, min 0, max 255, 1.41 EV below saturation\n"
        "  B: mean 79.75, median 32, std dev 117.8\n"
        "     SNR -3.4 dB, min 0, max 255, 1.68 EV below saturation\n";
    ASSERT_EQ(plain.Out.back(), '\n');
    // Comparing with the whole plain report shows that --stats only appends: the lines before the
    // section have to stay byte for byte the same.
    EXPECT_EQ(stats.Out, plain.Out + section);
}

TEST_F(CliSampleStatisticsTest, JsonAndCsvAlwaysCarryTheStatistics) {
    const CliRun json = Cli({"report", "--format", "json", Path("four.bmp"), Path("dark.dng")});
    ASSERT_EQ(json.Status, 0) << json.Err;
    const Json records = Json::parse(json.Out);
    ASSERT_EQ(records.size(), 2u);
    const Json& rgb = records[0].at("statistics");
    // The names are gathered in document order, which ordered_json keeps. A plain nlohmann::json
    // would sort them and hide a change of order.
    std::vector<std::string> names;
    for (const auto& [name, figures] : rgb.items()) {
        names.push_back(name);
        std::vector<std::string> keys;
        for (const auto& [key, value] : figures.items()) {
            keys.push_back(key);
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"mean", "median", "stdDev", "snrDb", "min", "max",
                                                  "evBelowSaturation"}))
            << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"R", "G", "B"}));
    EXPECT_DOUBLE_EQ(rgb.at("R").at("mean").get<double>(), 127.75);
    EXPECT_EQ(rgb.at("G").at("median"), 64);

    // The dark frame: 509 and 516 on every channel, -3 and +4 about black.
    const Json& dark = records[1].at("statistics");
    names.clear();
    for (const auto& [name, figures] : dark.items()) {
        names.push_back(name);
        EXPECT_DOUBLE_EQ(figures.at("mean").get<double>(), 0.5) << name;
        // The levels are signed distances from black 512, so 509 has to come out as -3 and not be
        // clamped to 0.
        EXPECT_EQ(figures.at("min"), -3) << name;
        EXPECT_EQ(figures.at("max"), 4) << name;
        // With 192 samples a channel the n - 1 divisor gives about 3.509 instead of 3.5, hence the
        // tolerance.
        EXPECT_NEAR(figures.at("stdDev").get<double>(), 3.5, 0.05) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"R", "G1", "G2", "B"}));

    const CliRun csv = Cli({"report", "--format", "csv", Path("four.bmp")});
    ASSERT_EQ(csv.Status, 0) << csv.Err;
    const std::string header = csv.Out.substr(0, csv.Out.find("\r\n"));
    EXPECT_NE(header.find(",statistics.R.mean,statistics.R.median,statistics.R.stdDev,"
                          "statistics.R.snrDb,statistics.R.min,statistics.R.max,"
                          "statistics.R.evBelowSaturation,statistics.G.mean"),
              std::string::npos)
        << header;
    EXPECT_NE(csv.Out.find(",127.75,128,"), std::string::npos) << csv.Out;
}

TEST_F(CliSampleStatisticsTest, ARegionTellsTheStatisticsOfItsPixelsAlone) {
    // The region reads as x, y, width, height: the last two pixels of the row, both with R 128.
    // The spread is therefore exactly 0 and the ratio has no finite value, which JSON carries as
    // null.
    const CliRun region =
        Cli({"report", "--stats", "--region", "2,0,2,1", "--format", "json", Path("four.bmp")});
    ASSERT_EQ(region.Status, 0) << region.Err;
    const Json records = Json::parse(region.Out);
    const Json& r = records.at(0).at("statistics").at("R");
    EXPECT_EQ(r.at("mean"), 128);
    EXPECT_EQ(r.at("stdDev"), 0);
    EXPECT_TRUE(r.at("snrDb").is_null()) << "no noise: no SNR";

    const CliRun text = Cli({"report", "--region", "2,0,2,1", Path("four.bmp")});
    ASSERT_EQ(text.Status, 0) << text.Err;
    EXPECT_EQ(text.Out.find("Sample statistics"), std::string::npos)
        << "a region alone keeps the text report as it was";
}

}  // namespace
}  // namespace levrano::testing
