// report on a picture far larger than its memory: the rows are counted as they are read.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/bayer.h"
#include "analysis/clipping_marks.h"
#include "analysis/histogram.h"
#include "imaging/image_library.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/samples.h"
#include "tests/support/sparse_tiff.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::cli {
namespace {

namespace fs = std::filesystem;

TEST(StreamedReport, PeakMemoryStaysFarBelowTheDecodedPicture) {
    // These tests start the real program, so without its path there is nothing to measure and they
    // skip instead of failing.
    if (testing::CliPath().empty()) {
        GTEST_SKIP() << "LEVRANO_CLI is not set";
    }
    const fs::path folder = testing::ScratchFolder("streamed-report");
    // 10000 x 10000 16-bit RGB: 600 MB decoded, a hole on disk.
    const fs::path path = folder / "large.tif";
    ASSERT_TRUE(testing::WriteSparseBigTiff(path, 10000, 10000, 64));
    const testing::CliRun run = testing::RunCli({"report", path.string()});
    // Removed before the first assertion, since a failed ASSERT leaves the test at once and would
    // leave the large file behind.
    fs::remove(path);
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("10000x10000 (100 Mpx) 16-bit image"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("Total pixels: 100000000"), std::string::npos) << run.Out;
    // The held picture alone would take 585 MiB.
    EXPECT_LT(run.PeakKiB, 150 * 1024) << run.PeakKiB << " KiB";
}

// Compressed rows can't be left as a hole on disk, so this covers the other way a small file grows
// large: zeros that deflate packs tightly.
TEST(StreamedReport, APngsRowsAreCountedAsTheyAreInflated) {
    if (testing::CliPath().empty()) {
        GTEST_SKIP() << "LEVRANO_CLI is not set";
    }
    const fs::path folder = testing::ScratchFolder("streamed-report-png");
    // 10000 x 8000 8-bit RGB zeros: 229 MiB decoded from a file of a few hundred kilobytes.
    const fs::path path = folder / "large.png";
    testing::WriteFile(path.string(), testing::PngOfZeros(10000, 8000, 2));
    const testing::CliRun run = testing::RunCli({"report", path.string()});
    fs::remove(path);
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("10000x8000 (80 Mpx) 8-bit image"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("Total pixels: 80000000"), std::string::npos) << run.Out;
    // 120 MiB is about half of the decoded picture, so inflating it whole before counting would
    // break the limit.
    EXPECT_LT(run.PeakKiB, 120 * 1024) << run.PeakKiB << " KiB";
}

/// Burnt at the top three values, black at the bottom three, every third sample mid.
std::vector<std::uint32_t> ClippedSamples(const testing::TiffFixture& f) {
    std::vector<std::uint32_t> samples(std::size_t{f.Width} * f.Height * f.SamplesPerPixel);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // 7919 leaves 10 when divided by 11, so k runs 0, 10, 9, 8 and so on down to 1 and then
        // repeats. The period of 11 shares no factor with 3 samples or a width of 13, so the
        // values drift across channels and rows instead of settling on one.
        const std::size_t k = i * 7919 % 11;
        // k from 0 to 3 gives 65535 down to 65532, the last just under the burnt limit of 65533
        // used below; 4 to 7 give 0 and 8 to 10 give 30000.
        samples[i] = k < 4 ? 65535 - static_cast<std::uint32_t>(k) : k < 8 ? 0 : 30000;
    }
    return samples;
}

// Counts each picture twice, once in this process from a full clipping mask and once through the
// program, and requires the same numbers. A difference means the row by row count has parted from
// the mask.
TEST(StreamedReport, JsonCarriesTheClippingCountsOfPlanesAndOfRawMode) {
    if (testing::CliPath().empty()) {
        GTEST_SKIP() << "LEVRANO_CLI is not set";
    }
    const fs::path folder = testing::ScratchFolder("streamed-report-clipping");
    testing::TiffFixture planes;
    planes.Width = 13;
    planes.Height = 9;
    planes.BitsPerSample = 16;
    planes.SamplesPerPixel = 3;
    planes.Photometric = 2;
    // In TIFF, 2 stores each colour as a plane of its own, so the three samples of a pixel lie far
    // apart in the file. With 3 rows a strip, each plane of 9 rows takes three strips.
    planes.PlanarConfig = 2;
    planes.RowsPerStrip = 3;
    // The same size and strips, but one grey sample a site, as a sensor mosaic is stored.
    testing::TiffFixture sensor = planes;
    sensor.SamplesPerPixel = 1;
    sensor.Photometric = 1;
    sensor.PlanarConfig = 1;
    const struct {
        const char* Name;
        testing::TiffFixture Fixture;
        analysis::Bayer Pattern;  ///< RAW mode
        bool Raw;
    } cases[] = {{"planes", planes, analysis::Bayer::Rggb, false},
                 {"sensor-rggb", sensor, analysis::Bayer::Rggb, true},
                 {"sensor-bggr", sensor, analysis::Bayer::Bggr, true},
                 {"sensor-grbg", sensor, analysis::Bayer::Grbg, true},
                 {"sensor-gbrg", sensor, analysis::Bayer::Gbrg, true}};
    // In the order of the Bayer enumerators, counted from 1; the index below subtracts that 1, so
    // the two orders have to stay in step.
    const char* const patternNames[] = {"RGGB", "BGGR", "GRBG", "GBRG"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path path = folder / (std::string(c.Name) + ".tif");
        testing::WriteTiffFixture(path, c.Fixture, ClippedSamples(c.Fixture));
        const imaging::LoadResult loaded = imaging::LoadBitmap(path.string());
        ASSERT_EQ(loaded.Code, imaging::LoadCode::Ok) << loaded.Message;
        // The held picture's counts, on the same thresholds and an odd region.
        analysis::ClippingSettings s;
        // These settings and the arguments built further down have to say the same thing, or the
        // two counts would answer different questions.
        s.Raw = c.Raw;
        s.BayerPattern = c.Pattern;
        s.LevelScale = analysis::LevelScaleOf(16);
        s.Burnt.fill(65533);
        s.Black = 2;
        // Leaves out a border of one pixel, so 77 of 117 pixels count. The odd start falls in the
        // middle of a Bayer tile, and an origin taken from the region instead of the picture would
        // swap the channels.
        s.Region = analysis::ImageRegion{1, 1, 11, 7};
        const analysis::ClippingCounts held =
            analysis::CountClipping(analysis::ComputeClippingMask(loaded.Bitmap, s));
        nlohmann::json highlights;
        nlohmann::json shadows;
        for (std::size_t i = 0; i < analysis::kChannelSetNames.size(); ++i) {
            highlights[std::string(analysis::kChannelSetNames[i])] = held.Highlights[i];
            shadows[std::string(analysis::kChannelSetNames[i])] = held.Shadows[i];
        }

        std::vector<std::string> args{"report",  "--format", "json",     "--burnt", "65533",
                                      "--black", "2",        "--region", "1,1,11,7"};
        if (c.Raw) {
            // Passed for sensor pictures only; the planes case keeps its pattern just to fill the
            // field.
            args.insert(args.end(),
                        {"--raw", "--bayer", patternNames[static_cast<int>(c.Pattern) - 1]});
        }
        args.push_back(path.string());
        const testing::CliRun run = testing::RunCli(args);
        ASSERT_EQ(run.Status, 0) << run.Err;
        const nlohmann::json record = nlohmann::json::parse(run.Out).at(0);
        // Whole objects are compared, so a missing or extra channel set fails as well as a wrong
        // count.
        EXPECT_EQ(record["clipping"], highlights);
        EXPECT_EQ(record["shadowClipping"], shadows);
        // Guards against an empty match: if nothing were clipped, both sides would be all zeros
        // and agree without testing anything. The 0LL start makes the sum run in long long.
        EXPECT_GT(std::accumulate(held.Highlights.begin(), held.Highlights.end(), 0LL), 0);
        EXPECT_GT(std::accumulate(held.Shadows.begin(), held.Shadows.end(), 0LL), 0);
    }
}

}  // namespace
}  // namespace levrano::cli
