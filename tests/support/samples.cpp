/*
 * Finds the folder tests read shared samples from and makes the folder they write their own files
 * to. The first may be absent, which gives an empty path; the second is created anew on each call.
 */
#include "tests/support/samples.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace levrano::testing {

std::filesystem::path SamplesFolder() {
    std::filesystem::path folder;
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("LEVRANO_SAMPLES"); env != nullptr && *env != '\0') {
        folder = env;
    } else {
        folder = std::filesystem::path(LEVRANO_SOURCE_DIR) / ".." / "shared" / "samples";
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        return {};
    }
    return std::filesystem::weakly_canonical(folder, ec);
}

std::filesystem::path ScratchFolder(const std::string& name) {
    // CTest runs tests in parallel processes: one folder per test and process keeps them apart.
    std::string owner = "p" + std::to_string(::getpid());
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        owner += std::string("-") + info->test_suite_name() + "." + info->name();
    }
    // Names of parameterised tests contain slashes, which would nest folders: "Sizes/Read.Works/0"
    // becomes "Sizes_Read.Works_0".
    for (char& c : owner) {
        if (c == '/') {
            c = '_';
        }
    }
    auto folder = std::filesystem::path(LEVRANO_BINARY_DIR) / "test-scratch" / owner / name;
    std::error_code ec;
    // Errors in clearing are ignored here, but create_directories throws when it fails.
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace levrano::testing
