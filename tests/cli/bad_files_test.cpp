// Every file under tests/data/bad must be refused by `levrano-cli info` and `levrano-cli report`
// with exit status 1 and a "levrano-cli: FILE: reason" line: no crash, no hang, no sanitizer
// report.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cli_run.h"
#include "tests/support/samples.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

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

class BadFilesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadFilesTest, EveryFileIsRefusedWithAClearMessage) {
    const std::string command = GetParam();
    ASSERT_NE(std::getenv("LEVRANO_CLI"), nullptr) << "LEVRANO_CLI names the CLI binary";
    const fs::path scratch = ScratchFolder(std::string("bad_files_") + command);
    const std::vector<fs::path> files = BadFiles();
    ASSERT_GE(files.size(), 20u) << "the hostile files are missing";
    for (const fs::path& file : files) {
        SCOPED_TRACE(command + " " + file.filename().string());
        const CliRun run = RunCli({command, file.string()}, {scratch, {}});
        ASSERT_FALSE(run.TimedOut) << "levrano-cli hung";
        ASSERT_TRUE(run.Exited) << "levrano-cli died by signal " << run.Signal << "\n" << run.Err;
        EXPECT_EQ(run.Status, 1) << run.Err;
        const std::string prefix = "levrano-cli: " + file.string() + ": ";
        const std::size_t at = run.Err.find(prefix);
        ASSERT_NE(at, std::string::npos) << run.Err;
        // The reason: some words on the same line, not just the prefix.
        const std::size_t end = run.Err.find('\n', at);
        const std::string reason = run.Err.substr(at + prefix.size(), end - at - prefix.size());
        EXPECT_GE(reason.size(), 8u) << run.Err;
        EXPECT_EQ(run.Err.find("Sanitizer"), std::string::npos) << run.Err;
        EXPECT_EQ(run.Err.find("runtime error"), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out.find("Total pixels"), std::string::npos) << run.Out;
        // Nothing is left beside the working folder's own output files.
        for (const auto& entry : fs::directory_iterator(scratch)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "stdout.txt" || name == "stderr.txt") << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, BadFilesTest, ::testing::Values("info", "report"));

}  // namespace
}  // namespace levrano::testing
