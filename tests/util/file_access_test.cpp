// The read-only file helpers beside the mapping guard: a whole-file mapping and a descriptor
// read at offsets.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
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

/// Blocks of uneven sizes over a file of a little more than 9 stretches of 2 MB, the first
/// starting after a header: blocks inside one stretch, across a boundary, across several
/// stretches, and one with a single byte in a stretch.
struct BlockPlan {
    std::uint64_t Start = 100;
    std::vector<std::uint64_t> Ends;
    std::uint64_t Size = 0;
};

BlockPlan PlanBlocks() {
    constexpr std::uint64_t kMb = std::uint64_t{1} << 20;
    BlockPlan plan;
    // The sixth block holds one byte of the stretch from 10 MB.
    for (const std::uint64_t end :
         {kMb, 2 * kMb + 7, 3 * kMb, 9 * kMb, 9 * kMb + 1, 10 * kMb + 1, 18 * kMb + 5}) {
        plan.Ends.push_back(end);
    }
    plan.Size = 18 * kMb + 300;
    return plan;
}

/// Whether every block holding a byte of the stretch from `offset` is done.
bool StretchDone(const BlockPlan& plan, const std::vector<bool>& done, std::uint64_t offset) {
    std::uint64_t begin = plan.Start;
    for (std::size_t b = 0; b < plan.Ends.size(); ++b) {
        const bool overlaps = begin < offset + ReleaseBehind::kAlign && plan.Ends[b] > offset;
        if (overlaps && !done[b]) {
            return false;
        }
        begin = plan.Ends[b];
    }
    return true;
}

TEST_F(FileAccess, MappedFileGoesBackStretchByStretchOnceAllItsBlocksAreDone) {
    const BlockPlan plan = PlanBlocks();
    const MappedFile file(Write("blocks", plan.Size));
    const std::vector<std::vector<std::size_t>> orders{
        {0, 1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1, 0}, {3, 0, 6, 5, 1, 4, 2}, {2, 4, 1, 6, 0, 3, 5}};
    for (const std::vector<std::size_t>& order : orders) {
        ReleaseBehind behind(file, plan.Start, plan.Ends);
        std::vector<bool> done(plan.Ends.size(), false);
        for (const std::size_t block : order) {
            behind.Done(block);
            done[block] = true;
            for (std::uint64_t at = 0; at < plan.Size; at += ReleaseBehind::kAlign) {
                ASSERT_EQ(behind.Released(at), StretchDone(plan, done, at))
                    << "stretch at " << at << " after block " << block;
            }
        }
    }
    // Pages handed back read in again unchanged.
    EXPECT_EQ(file.Base()[plan.Size - 1], (plan.Size - 1) & 0xFF);
    // A damaged file's block claiming to end far past the file: only the file is tracked.
    ReleaseBehind damaged(file, plan.Start, {plan.Size / 2, std::uint64_t{1} << 62});
    damaged.Done(1);
    EXPECT_FALSE(damaged.Released(0));
    damaged.Done(0);
    for (std::uint64_t at = 0; at < plan.Size; at += ReleaseBehind::kAlign) {
        EXPECT_TRUE(damaged.Released(at)) << at;
    }
}

TEST_F(FileAccess, MappedFileBlocksDoneOnManyThreadsAtOnceHandEveryStretchBack) {
    // Two blocks of a stretch finished at the same moment on two threads: at least one of them
    // must see both done, whatever the interleaving.
    const BlockPlan plan = PlanBlocks();
    const MappedFile file(Write("blocks", plan.Size));
    for (int round = 0; round < 200; ++round) {
        ReleaseBehind behind(file, plan.Start, plan.Ends);
        std::vector<std::thread> threads;
        for (std::size_t block = 0; block < plan.Ends.size(); ++block) {
            threads.emplace_back([&behind, block] { behind.Done(block); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (std::uint64_t at = 0; at < plan.Size; at += ReleaseBehind::kAlign) {
            ASSERT_TRUE(behind.Released(at)) << "stretch at " << at << " in round " << round;
        }
    }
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
