#include "util/path_resolution.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/samples.h"

namespace levrano::util {
namespace {

namespace fs = std::filesystem;

TEST(ResolvedPath, FollowsTheFileSystemNotTheText) {
    const fs::path scratch = fs::canonical(testing::ScratchFolder("resolved_path"));
    fs::create_directories(scratch / "current");
    fs::create_directories(scratch / "elsewhere" / "deep");
    fs::create_directory_symlink(scratch / "elsewhere" / "deep", scratch / "current" / "link");
    const std::string base = scratch.generic_string();
    struct Row {
        std::string Given;
        std::string Resolved;
    };
    const std::vector<Row> rows{
        // The kernel reads link/.. as the folder above the link's target.
        {base + "/current/link/../img.jpg", base + "/elsewhere/img.jpg"},
        {base + "/current/link/img.jpg", base + "/elsewhere/deep/img.jpg"},
        {base + "/current/./img.jpg", base + "/current/img.jpg"},
        {base + "//current/img.jpg", base + "/current/img.jpg"},
        // A folder that does not exist is kept as given, ".." and all.
        {base + "/missing/../img.jpg", base + "/missing/../img.jpg"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Given);
        EXPECT_EQ(ResolvedPath(row.Given), row.Resolved);
    }
    // A relative path starts at the working folder.
    const fs::path previous = fs::current_path();
    fs::current_path(scratch / "current");
    EXPECT_EQ(ResolvedPath("link/../img.jpg"), base + "/elsewhere/img.jpg");
    EXPECT_EQ(ResolvedPath("img.jpg"), base + "/current/img.jpg");
    fs::current_path(previous);
}

}  // namespace
}  // namespace levrano::util
