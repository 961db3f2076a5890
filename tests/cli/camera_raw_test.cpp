// levrano-cli on camera raw files: DNGs written by the test, analysed as sensor data.

#include <array>
#include <cstdint>
#include <filesystem>
#include <sstream>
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

// Runs the command line tool on small raw files whose every sample is known, so that exact counts,
// levels and captions can be worked out by hand. Setup writes one mosaic DNG into a scratch
// folder, and the tests pass its path to the tool through one helper that fixes the locale. They
// then check exit status, standard output and standard error, or the files a command leaves in the
// folder. The last test uses a DNG without a mosaic instead, plus a sample file when one is
// present, to check the fallback to RGB analysis.
class CliCameraRawTest : public testing::CliFixture {
  protected:
    void SetUp() override {
        CliFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so without this test the rest
        // of the setup would still run for a skipped test.
        if (IsSkipped()) {
            return;
        }
        // The running test's name goes into the folder name, so tests of this fixture don't write
        // their files into one another's folder.
        folder_ =
            testing::ScratchFolder(std::string("cli-raw-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // 30x24 BGGR sites, black 256, white 4095: blue 2056, greens 1656, red 1256.
        testing::DngFixture dng = testing::SensorDng(30, 24, 256.0F, 4095);
        // The pattern must be set before the samples are made and the file is written, since both
        // take the fixture. Colour codes are 0 red, 1 green, 2 blue, so the first site of each 2x2
        // cell, holding 2056, is blue.
        dng.CfaPattern = {2, 1, 1, 0};
        const std::vector<std::uint16_t> samples =
            testing::BoxedSiteSamples(dng, {2056, 1656, 1656, 1256});
        file_ = (folder_ / "bggr.dng").string();
        testing::WriteDngFixture(file_, dng, samples);
    }

    static testing::CliRun Cli(const std::vector<std::string>& args) {
        // The C locale keeps the decimal point in numbers such as "1.94 EV", which the tests
        // compare as text.
        return testing::RunCli(args, {{}, {"LC_ALL=C"}});
    }

    // The R,G,B counts of one level row of `histogram` output.
    static std::string Row(const std::string& csv, int level) {
        std::istringstream lines(csv);
        std::string line;
        // The comma belongs to the prefix so that level 1000 can't match a row for level 10000.
        // The search from position 0 accepts the prefix only at the start of a line, not among the
        // counts.
        const std::string prefix = std::to_string(level) + ",";
        while (std::getline(lines, line)) {
            if (line.rfind(prefix, 0) == 0) {
                return line.substr(prefix.size());
            }
        }
        // A text that no row can equal makes a missing level fail with a readable message, and
        // keeps it apart from a row whose counts are "0,0,0".
        return "no row";
    }

    fs::path folder_;
    std::string file_;
};

TEST_F(CliCameraRawTest, InfoGivesTheVisibleSizeDepthAndFormatName) {
    const testing::CliRun run = Cli({"info", file_});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, file_ + ": 30x24, 12-bit, DNG\n");
}

TEST_F(CliCameraRawTest, HistogramGivesTheRawTablesOfTheFilesPattern) {
    // Black subtracted, 12-bit levels times 16; the file's BGGR puts 2056 on blue.
    const testing::CliRun run = Cli({"histogram", file_});
    ASSERT_EQ(run.Status, 0) << run.Err;
    // 2056 - 256 = 1800, and 1800 * 16 = 28800 is the level looked up. The 30x24 sites make 15 *
    // 12 = 180 cells, with one blue and one red site each but two greens, hence 360 in the green
    // column below.
    EXPECT_EQ(Row(run.Out, 1800 * 16), "0,0,180");
    EXPECT_EQ(Row(run.Out, 1400 * 16), "0,360,0");
    EXPECT_EQ(Row(run.Out, 1000 * 16), "180,0,0");

    const testing::CliRun rggb = Cli({"histogram", "--bayer", "RGGB", file_});
    ASSERT_EQ(rggb.Status, 0) << rggb.Err;
    EXPECT_EQ(Row(rggb.Out, 1800 * 16), "180,0,0") << "--bayer wins over the file's pattern";

    const testing::CliRun kept = Cli({"histogram", "--keep-black", file_});
    ASSERT_EQ(kept.Status, 0) << kept.Err;
    // With black kept, the blue sites stay at 2056 * 16 = 32896, and the level they had after
    // subtraction must now be present but empty.
    EXPECT_EQ(Row(kept.Out, 2056 * 16), "0,0,180");
    EXPECT_EQ(Row(kept.Out, 1800 * 16), "0,0,0");
}

TEST_F(CliCameraRawTest, LinearDataAreReadAtGammaOneUnlessTold) {
    const testing::CliRun plain = Cli({"histogram", "--log", file_});
    const testing::CliRun one = Cli({"histogram", "--log", "--gamma", "1.0", file_});
    const testing::CliRun encoded = Cli({"histogram", "--log", "--gamma", "2.2", file_});
    ASSERT_EQ(plain.Status, 0) << plain.Err;
    EXPECT_EQ(plain.Out, one.Out);
    // Without this check the equality above would also hold if --gamma had no effect on the output
    // at all.
    EXPECT_NE(plain.Out, encoded.Out);
}

TEST_F(CliCameraRawTest, RgbAnalysesTheLinearRenderingAndTheLastModeOptionCounts) {
    const testing::CliRun rgb = Cli({"report", "--rgb", file_});
    ASSERT_EQ(rgb.Status, 0) << rgb.Err;
    // Searching backwards from position 0 can match only at the start, so this tests the first
    // line. The size is 720 pixels, which shows as 0 Mpx.
    EXPECT_EQ(rgb.Out.rfind("30x24 (0 Mpx) 16-bit image\n", 0), 0u) << rgb.Out;
    EXPECT_EQ(rgb.Out.find("Camera raw"), std::string::npos) << "the sensor section is RAW only";

    const testing::CliRun raw = Cli({"report", "--rgb", "--raw", file_});
    ASSERT_EQ(raw.Status, 0) << raw.Err;
    // With --raw last, the output must equal that of a run with no mode option, so RAW is the
    // default for a file with a mosaic.
    EXPECT_EQ(raw.Out, Cli({"report", file_}).Out);
}

TEST_F(CliCameraRawTest, ReportEndsWithTheSaturationSection) {
    const testing::CliRun run = Cli({"report", file_});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out.rfind("30x24 (0 Mpx) 12-bit image\n", 0), 0u) << run.Out;
    EXPECT_NE(run.Out.find("Tonal quality (12-bit range reference):\n"), std::string::npos);
    const std::size_t section = run.Out.find("Camera raw (DNG), black level subtracted:\n");
    ASSERT_NE(section, std::string::npos) << run.Out;
    // The substring runs to the end of the output, so nothing may follow this section. Headroom is
    // log2 of the usable range over the channel's level: the range is 4095 - 256 = 3839, so red
    // gives log2(3839 / 1000) = 1.94, green log2(3839 / 1400) = 1.46 and blue log2(3839 / 1800) =
    // 1.09. The lowest saturation level is 3839 * 16 = 61424.
    EXPECT_EQ(run.Out.substr(section),
              "Camera raw (DNG), black level subtracted:\n"
              "  R: black 256, white 4095, saturation 4095 (white level)\n"
              "     clipped 0%, headroom 1.94 EV\n"
              "  G1: black 256, white 4095, saturation 4095 (white level)\n"
              "      clipped 0%, headroom 1.46 EV\n"
              "  G2: black 256, white 4095, saturation 4095 (white level)\n"
              "      clipped 0%, headroom 1.46 EV\n"
              "  B: black 256, white 4095, saturation 4095 (white level)\n"
              "     clipped 0%, headroom 1.09 EV\n"
              "  (the lowest saturation point is at level 61424)\n"
              "  Burnt count: each channel from its own saturation point\n"
              "All channels clipped: 0 cells (0%)\n");

    // One threshold for every channel, down to the lowest saturation level of this image.
    for (const char* burnt : {"65500", "61424"}) {
        const testing::CliRun user = Cli({"report", "--burnt", burnt, file_});
        ASSERT_EQ(user.Status, 0) << user.Err;
        EXPECT_NE(user.Out.find("  (the lowest saturation point is at level 61424)\n"
                                "  Burnt count: every channel from level " +
                                std::string(burnt) + ", as set\n"),
                  std::string::npos)
            << user.Out;
    }
    // One below the lowest saturation level is refused with status 2 and no report at all. The
    // upper limit in the message is 4095 * 16 = 65520.
    const testing::CliRun low = Cli({"report", "--burnt", "61423", file_});
    EXPECT_EQ(low.Status, 2);
    EXPECT_NE(low.Err.find("--burnt must be an integer from 61424 to 65520 for this image (got "
                           "61423)"),
              std::string::npos)
        << low.Err;
    EXPECT_EQ(low.Out, "");
    // The rendering is no sensor data: the range of other files.
    const testing::CliRun rgb = Cli({"report", "--rgb", "--burnt", "61424", file_});
    EXPECT_EQ(rgb.Status, 2);
    EXPECT_NE(rgb.Err.find("--burnt must be an integer from 65024 to "), std::string::npos)
        << rgb.Err;
}

TEST_F(CliCameraRawTest, ZonesAndPlotTakeCameraRawFiles) {
    const testing::CliRun zones = Cli({"zones", "--output-dir", folder_.string(), file_});
    ASSERT_EQ(zones.Status, 0) << zones.Err;
    // The output names are built from the input's stem, "bggr", plus a suffix for each picture.
    for (const char* suffix : {"_ZON_R.gif", "_ZON_G.gif", "_ZON_B.gif", "_ZON_L.gif"}) {
        EXPECT_TRUE(fs::exists(folder_ / (std::string("bggr") + suffix))) << suffix;
    }
    const testing::CliRun plot = Cli({"plot", "--output", (folder_ / "plot.gif").string(), file_});
    ASSERT_EQ(plot.Status, 0) << plot.Err;
    EXPECT_TRUE(fs::exists(folder_ / "plot.gif"));
}

// A linear DNG: RGB values already made by the camera, no filter mosaic.
std::string WriteLinearDng(const fs::path& folder) {
    const testing::DngFixture dng = testing::LinearDng(30, 24);
    const std::vector<std::uint16_t> rgb = testing::PixelSamples(dng, [](std::uint32_t i) {
        // Only green varies with the index. The cast is needed because 8000 + i is a 32-bit value,
        // and braces don't allow it to be narrowed silently.
        return std::array<std::uint16_t, 3>{4000, static_cast<std::uint16_t>(8000 + i), 12000};
    });
    const std::string path = (folder / "linear.dng").string();
    testing::WriteDngFixture(path, dng, rgb);
    return path;
}

TEST_F(CliCameraRawTest, RawsWithoutAMosaicAreAnalysedFromTheirRenderingInRgbMode) {
    const std::string linear = WriteLinearDng(folder_);
    struct Case {
        std::string File;
        std::string Caption;
        std::string FormatName;
    };
    std::vector<Case> cases{{linear, "30x24 (0 Mpx) 16-bit image", "DNG"}};
    const fs::path sample = testing::SamplesFolder() / "raw" / "kodak_c330_yrgb.raw";
    // The written DNG is tested in every run and the sample only where it exists. The check for an
    // empty folder matters because the path would otherwise be relative and looked up under the
    // working directory.
    if (!testing::SamplesFolder().empty() && fs::exists(sample)) {
        cases.push_back({sample.string(), "1216x912 (1.11 Mpx) 16-bit image", "raw"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        const std::string section = "Camera raw (" + c.FormatName +
                                    "), no colour filter mosaic:\n"
                                    "  RGB analysis of LibRaw's linear rendering;\n"
                                    "  RAW mode needs a mosaic\n"
                                    "All channels clipped: 0 pixels (0%)\n";
        const testing::CliRun info = Cli({"info", c.File});
        EXPECT_EQ(info.Status, 0) << info.Err;
        EXPECT_NE(info.Out.find(", 16-bit, " + c.FormatName + "\n"), std::string::npos) << info.Out;

        const testing::CliRun report = Cli({"report", c.File});
        ASSERT_EQ(report.Status, 0) << report.Err;
        EXPECT_EQ(report.Out.rfind(c.Caption + "\n", 0), 0u) << report.Out;
        const std::size_t at = report.Out.find("Camera raw (");
        ASSERT_NE(at, std::string::npos) << report.Out;
        EXPECT_EQ(report.Out.substr(at), section) << "the report's closing section";
        // This search goes backwards from the camera section, so the tonal section must come
        // before it. Its heading carries no "12-bit range reference", unlike the one for mosaic
        // data.
        EXPECT_NE(report.Out.rfind("Tonal quality:\n", at), std::string::npos);
        EXPECT_EQ(Cli({"report", "--rgb", c.File}).Out, report.Out);
        // Here --raw comes first and is overridden. If it still counted, the run would be refused
        // like those further down.
        EXPECT_EQ(Cli({"report", "--raw", "--rgb", c.File}).Out, report.Out)
            << "the last mode option counts";

        const testing::CliRun json = Cli({"report", "--format", "json", c.File});
        ASSERT_EQ(json.Status, 0) << json.Err;
        EXPECT_NE(json.Out.find("\"analysis\":{\"mode\":\"RGB\",\"gamma\":1,"), std::string::npos)
            << json.Out;
        EXPECT_NE(
            json.Out.find("\"cameraRaw\":{\"format\":\"" + c.FormatName + "\",\"mosaic\":false}"),
            std::string::npos)
            << json.Out;

        // Each of these ends up in RAW mode, including the one where --rgb is given first. The
        // refusal has status 1, while an out-of-range --burnt has status 2, and nothing may reach
        // standard output.
        for (const std::vector<std::string>& raw :
             {std::vector<std::string>{"report", "--raw", c.File},
              std::vector<std::string>{"report", "--rgb", "--raw", c.File},
              std::vector<std::string>{"histogram", "--raw", c.File}}) {
            const testing::CliRun refused = Cli(raw);
            EXPECT_EQ(refused.Status, 1) << raw[1];
            EXPECT_EQ(refused.Out, "") << raw[1];
            EXPECT_EQ(refused.Err, "levrano-cli: " + c.File +
                                       ": RAW mode needs a colour filter mosaic, and this camera "
                                       "raw file has none\n")
                << raw[1];
        }

        const testing::CliRun zones = Cli({"zones", "--output-dir", folder_.string(), c.File});
        EXPECT_EQ(zones.Status, 0) << zones.Err;
        // Names built from the stem keep the pictures of the two cases apart, as both are written
        // to the same folder.
        const std::string stem = fs::path(c.File).stem().string();
        EXPECT_TRUE(fs::exists(folder_ / (stem + "_ZON_L.gif")));
        const testing::CliRun plot =
            Cli({"plot", "--output", (folder_ / (stem + "_plot.gif")).string(), c.File});
        EXPECT_EQ(plot.Status, 0) << plot.Err;
        EXPECT_TRUE(fs::exists(folder_ / (stem + "_plot.gif")));
    }
}

}  // namespace
}  // namespace levrano
