// The read-only file helpers beside the mapping guard: a whole-file mapping and a descriptor
// read at offsets.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/samples.h"
#include "util/error.h"
#include "util/file_descriptor.h"
#include "util/mapped_file.h"

namespace levrano::util {
namespace {

namespace fs = std::filesystem;

class FileAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ =
            testing::ScratchFolder(std::string("file-access-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    /// A file of the bytes 0, 1, 2, ... up to `size`.
    [[nodiscard]] std::string Write(const std::string& name, std::size_t size) const {
        const std::string path = (folder_ / name).string();
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            out.put(static_cast<char>(i & 0xFFu));
        }
        return path;
    }

    fs::path folder_;
};

void ExpectFileIo(const std::function<void()>& open, const std::string& text) {
    try {
        open();
        ADD_FAILURE() << "no error";
    } catch (const LevranoError& e) {
        EXPECT_EQ(e.Number(), ErrorNumber::FileIo);
        EXPECT_EQ(std::string(e.what()), text);
    }
}

TEST_F(FileAccess, MappedFileShowsTheWholeFile) {
    const MappedFile file(Write("bytes", 300));
    ASSERT_EQ(file.Size(), 300U);
    for (std::size_t i = 0; i < 300; ++i) {
        ASSERT_EQ(file.Base()[i], static_cast<std::uint8_t>(i)) << i;
    }
    // Handing pages back loses nothing: the kernel reads them in again.
    file.Release(0, file.Size());
    EXPECT_EQ(file.Base()[299], 299 & 0xFF);
}

TEST_F(FileAccess, MappedFileRefusesAMissingOrEmptyFile) {
    const std::string missing = (folder_ / "missing").string();
    ExpectFileIo([&] { const MappedFile file(missing); }, "Cannot open the file for reading");
    const std::string empty = Write("empty", 0);
    ExpectFileIo([&] { const MappedFile file(empty); }, "Cannot map the file for reading");
}

TEST_F(FileAccess, DescriptorReadsAtAnOffsetAndSaysWhenTheFileEnds) {
    const FileDescriptor file(Write("bytes", 100));
    std::array<std::uint8_t, 10> got{};
    EXPECT_EQ(file.ReadAt(90, got.data(), got.size()), ReadOutcome::Complete);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], 90 + i);
    }
    EXPECT_EQ(file.ReadAt(95, got.data(), got.size()), ReadOutcome::EndOfFile);
    EXPECT_EQ(file.ReadAt(100, got.data(), 1), ReadOutcome::EndOfFile);
    EXPECT_EQ(file.ReadAt(0, got.data(), 0), ReadOutcome::Complete);
}

TEST_F(FileAccess, DescriptorRefusesAMissingFileAndFailsOnAFolder) {
    const std::string missing = (folder_ / "missing").string();
    ExpectFileIo([&] { const FileDescriptor file(missing); }, "Cannot open the file for reading");
    // A folder opens read-only, but reading it fails (EISDIR): not an early end.
    const FileDescriptor folder(folder_.string());
    std::array<std::uint8_t, 4> got{};
    EXPECT_EQ(folder.ReadAt(0, got.data(), got.size()), ReadOutcome::Failed);
}

}  // namespace
}  // namespace levrano::util
