/*
 * Checks that reads from a file mapping survive the file being shortened underneath it. A scratch
 * file is mapped first, a guard is then placed over its address range, and the file is truncated
 * after that, so later reads hit pages with no file behind them. Those reads must give zero and
 * mark the guard covering them, while data still in the file and the mapping of another file read
 * as before.
 */
#include "util/mapping_guard.h"

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/samples.h"

namespace levrano::util {
namespace {

/// A file of `pages` pages of 0xAB, mapped read-only and shared, as the TIFF reader maps.
class MappedScratchFile {
  public:
    // The size is a whole number of pages, so tests can address the file by page, and the mapping
    // stays valid after the descriptor is closed.
    MappedScratchFile(const std::filesystem::path& folder, const std::string& name,
                      std::size_t pages)
        : path_((folder / name).string()),
          size_(pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        const std::vector<std::uint8_t> bytes(size_, 0xAB);
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Reads through a volatile pointer cannot be reused by the compiler, so reading one
        // address before and after the cut reaches memory both times.
        base_ = static_cast<const volatile std::uint8_t*>(
            ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0));
        ::close(fd);
    }
    // A copy would unmap the same range a second time.
    MappedScratchFile(const MappedScratchFile&) = delete;
    MappedScratchFile& operator=(const MappedScratchFile&) = delete;
    ~MappedScratchFile() { ::munmap(const_cast<std::uint8_t*>(base_), size_); }

    [[nodiscard]] const volatile std::uint8_t* Base() const { return base_; }
    [[nodiscard]] std::size_t Size() const { return size_; }
    void CutTo(std::size_t bytes) const {
        ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(bytes)), 0);
    }

  private:
    std::string path_;
    std::size_t size_;
    const volatile std::uint8_t* base_ = nullptr;
};

TEST(MappingGuard, ReadsPastAFileCutShortGiveZerosAndAreNoted) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const MappedScratchFile file(testing::ScratchFolder("mapping_guard_cut"), "cut.bin", 4);
    ASSERT_NE(file.Base(), MAP_FAILED);
    const MappingGuard guard(const_cast<const std::uint8_t*>(file.Base()), file.Size());
    ASSERT_TRUE(guard.Active());
    EXPECT_EQ(file.Base()[3 * page + 5], 0xAB);
    EXPECT_FALSE(guard.Damaged());
    // With 4096-byte pages the file now ends at byte 4196, inside page 1, so pages 2 and 3 lose
    // their backing.
    file.CutTo(page + 100);
    // Without the guard either read past the new end would end the process with SIGBUS.
    EXPECT_EQ(file.Base()[3 * page + 5], 0);
    EXPECT_EQ(file.Base()[2 * page], 0);
    EXPECT_TRUE(guard.Damaged());
    // What the file still holds reads as before.
    EXPECT_EQ(file.Base()[page + 7], 0xAB);
}

TEST(MappingGuard, EachGuardNotesOnlyItsOwnMapping) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::filesystem::path folder = testing::ScratchFolder("mapping_guard_two");
    const MappedScratchFile cut(folder, "one.bin", 2);
    const MappedScratchFile whole(folder, "two.bin", 2);
    const MappingGuard cutGuard(const_cast<const std::uint8_t*>(cut.Base()), cut.Size());
    const MappingGuard wholeGuard(const_cast<const std::uint8_t*>(whole.Base()), whole.Size());
    cut.CutTo(0);
    EXPECT_EQ(cut.Base()[page], 0);
    EXPECT_EQ(whole.Base()[page], 0xAB);
    EXPECT_TRUE(cutGuard.Damaged());
    EXPECT_FALSE(wholeGuard.Damaged());
}

}  // namespace
}  // namespace levrano::util
