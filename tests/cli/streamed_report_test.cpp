// report on a picture far larger than its memory: the rows are counted as they are read.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/bmp_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/samples.h"
#include "tests/support/sparse_tiff.h"

namespace levrano::cli {
namespace {

namespace fs = std::filesystem;

TEST(StreamedReport, PeakMemoryStaysFarBelowTheDecodedPicture) {
    if (testing::CliPath().empty()) {
        GTEST_SKIP() << "LEVRANO_CLI is not set";
    }
    const fs::path folder = testing::ScratchFolder("streamed-report");
    // 10000 x 10000 16-bit RGB: 600 MB decoded, a hole on disk.
    const fs::path path = folder / "large.tif";
    ASSERT_TRUE(testing::WriteSparseBigTiff(path, 10000, 10000, 64));
    const testing::CliRun run = testing::RunCli({"report", path.string()});
    fs::remove(path);
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("10000x10000 (100 Mpx) 16-bit image"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("Total pixels: 100000000"), std::string::npos) << run.Out;
    // The held picture alone would take 585 MiB.
    EXPECT_LT(run.PeakKiB, 150 * 1024) << run.PeakKiB << " KiB";
}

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
    EXPECT_LT(run.PeakKiB, 120 * 1024) << run.PeakKiB << " KiB";
}

}  // namespace
}  // namespace levrano::cli
