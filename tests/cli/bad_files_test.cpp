// Every file under tests/data/bad must be refused by `levrano-cli report` with exit status 1 and a
// "levrano-cli: FILE: reason" line, and so by `levrano-cli info` unless its header is whole (info
// reads headers only): no crash, no hang, no sanitizer report, and without building a huge image
// first.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cli_run.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

/// Runs the CLI in `scratch` (its streams caught in files of their own, a hang killed).
CliRun RunIn(const fs::path& scratch, const std::vector<std::string>& args) {
    CliCall call;
    call.Folder = scratch;
    return RunCli(args, call);
}

std::vector<fs::path> BadFiles() {
    std::vector<fs::path> files;
    for (const auto& entry :
         fs::directory_iterator(fs::path(LEVRANO_SOURCE_DIR) / "tests" / "data" / "bad")) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

constexpr long kMaxPeakKiB = 512L * 1024;

// Files whose damage lies past a sound header: info describes them, decoding refuses them.
bool DamagedPastTheHeader(const fs::path& file) {
    static const char* const kNames[] = {
        "finding_avif_empty_coded_data.avif",
        "finding_jxl_huge_claim_cut.jxl",
        "finding_jxl_huge_claim_tiny.jxl",
        "jxl_truncated.jxl",
        "raw_dng_truncated.dng",
        "webp_truncated.webp",
    };
    const std::string name = file.filename().string();
    return std::any_of(std::begin(kNames), std::end(kNames),
                       [&name](const char* known) { return name == known; });
}

/// Checks one refused run and gives the text after "levrano-cli: FILE: ".
std::string CheckRefused(const CliRun& run, const fs::path& file) {
    EXPECT_FALSE(run.TimedOut) << "levrano-cli hung";
    EXPECT_TRUE(run.Exited) << "levrano-cli died by signal " << run.Signal << "\n" << run.Err;
    EXPECT_EQ(run.Status, 1) << run.Err;
    // The files are at most a few kilobytes: refusing one must not build a huge image first
    // (the bound leaves room for the sanitizers' own memory).
    EXPECT_LT(run.PeakKiB, kMaxPeakKiB) << "peak memory " << run.PeakKiB / 1024 << " MiB";
    EXPECT_EQ(run.Err.find("Sanitizer"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("runtime error"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out.find("Total pixels"), std::string::npos) << run.Out;
    const std::string prefix = "levrano-cli: " + file.string() + ": ";
    const std::size_t at = run.Err.find(prefix);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no '" << prefix << "' line in:\n" << run.Err;
        return {};
    }
    const std::size_t begin = at + prefix.size();
    return run.Err.substr(begin, run.Err.find('\n', begin) - begin);
}

TEST(BadFilesTest, InfoAndReportRefuseEveryFileWithItsReason) {
    ASSERT_NE(std::getenv("LEVRANO_CLI"), nullptr) << "LEVRANO_CLI names the CLI binary";
    const fs::path scratch = ScratchFolder("bad_files");
    const std::vector<fs::path> files = BadFiles();
    ASSERT_GE(files.size(), 20u) << "the hostile files are missing";
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const CliRun info = RunIn(scratch, {"info", file.string()});
        std::string reason;
        if (DamagedPastTheHeader(file)) {
            EXPECT_TRUE(info.Exited && info.Status == 0) << info.Status << "\n" << info.Err;
            EXPECT_EQ(info.Out.rfind(file.string() + ": ", 0), 0U) << info.Out;
            EXPECT_EQ(info.Err, "");
            EXPECT_LT(info.PeakKiB, kMaxPeakKiB) << "peak memory " << info.PeakKiB / 1024 << " MiB";
        } else {
            reason = CheckRefused(info, file);
        }
        if (!reason.empty()) {
            // The library's own text: a kind of failure and what went wrong.
            EXPECT_NE(reason.find(": "), std::string::npos) << reason;
            EXPECT_GE(reason.size(), 20u) << reason;
        }

        const CliRun report = RunIn(scratch, {"report", file.string()});
        CheckRefused(report, file);
        if (!reason.empty()) {
            EXPECT_NE(report.Err.find(reason), std::string::npos)
                << "report does not give the reason '" << reason << "':\n"
                << report.Err;
        }
        // A refused file leaves nothing behind in the working folder.
        for (const auto& entry : fs::directory_iterator(scratch)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "stdout.txt" || name == "stderr.txt") << name;
        }
    }
}

// An image the analysis refuses for its depth is refused from its header: a 1-bit G4 page of
// a few kilobytes that claims 12000 x 12000 pixels must not be decoded (144 MB) first.
TEST(BadFilesTest, ShallowImagesAreRefusedBeforeDecoding) {
    ASSERT_NE(std::getenv("LEVRANO_CLI"), nullptr) << "LEVRANO_CLI names the CLI binary";
    const fs::path scratch = ScratchFolder("bad_files_shallow");
    TiffFixture fixture;
    fixture.Width = 12000;
    fixture.Height = 12000;
    fixture.BitsPerSample = 1;
    fixture.Photometric = 0;
    fixture.Compression = 4;  // CCITT G4
    const fs::path page = scratch / "page.tif";
    WriteTiffFixture(page, fixture, {});
    ASSERT_LT(fs::file_size(page), 64u * 1024);
    for (const std::string command : {"report", "plot", "zones"}) {
        SCOPED_TRACE(command);
        const CliRun run = RunIn(scratch, {command, page.string()});
        EXPECT_TRUE(run.Exited && run.Status == 1)
            << run.Status << " (signal " << run.Signal << ")\n"
            << run.Err;
        EXPECT_NE(run.Err.find("Image has 1 bits depth. Less than 8-bit images not permitted"),
                  std::string::npos)
            << run.Err;
        EXPECT_LT(run.PeakKiB, 100L * 1024) << "peak memory " << run.PeakKiB / 1024 << " MiB";
        for (const auto& entry : fs::directory_iterator(scratch)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "stdout.txt" || name == "stderr.txt" || name == "page.tif") << name;
        }
    }
}

}  // namespace
}  // namespace levrano::testing
