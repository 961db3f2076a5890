/*
 * Exercises the loops that spread a range of items over several threads. The callback gets a
 * half-open item range and the index of the worker running it, and an optional setup callback runs
 * on the workers beforehand. Since callbacks run concurrently, results are gathered in atomics or
 * under a mutex and inspected after the loop has returned. The final test follows the share of
 * cores that WorkerCount reports on a thread and how a loop divides it among its own threads.
 */
#include "util/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace levrano::util {
namespace {

TEST(ParallelBlocksTest, CoversEveryItemOnceInBlocksOfTheGivenSize) {
    struct Row {
        std::size_t Count, BlockSize;
        unsigned Workers;
    };
    for (const Row& row : {Row{1, 1, 4}, Row{10, 3, 4}, Row{10, 100, 4}, Row{1000, 7, 1},
                           Row{1000, 7, 8}, Row{4096, 16, 16}}) {
        SCOPED_TRACE(std::to_string(row.Count) + " items in blocks of " +
                     std::to_string(row.BlockSize) + " on " + std::to_string(row.Workers));
        // One counter per item reveals both a skipped item (0) and a repeated one (2 or more).
        std::vector<std::atomic<int>> seen(row.Count);
        std::mutex mutex;
        std::set<std::pair<std::size_t, std::size_t>> blocks;
        std::set<unsigned> workers;
        const unsigned used =
            ParallelBlocks(row.Count, row.BlockSize, row.Workers,
                           [&](std::size_t begin, std::size_t end, unsigned worker) {
                               for (std::size_t i = begin; i < end; ++i) {
                                   ++seen[i];
                               }
                               const std::lock_guard lock(mutex);
                               blocks.emplace(begin, end);
                               workers.insert(worker);
                           });
        // Division rounded up: 10 items in blocks of 3 give (10 + 2) / 3 = 4 blocks, the last
        // holding a single item.
        const std::size_t expectedBlocks = (row.Count + row.BlockSize - 1) / row.BlockSize;
        // Workers never outnumber blocks: 10 items in one block of 100 use one worker of the four
        // asked for.
        EXPECT_EQ(used, std::min<std::size_t>(row.Workers, expectedBlocks));
        // This bounds the highest index seen and no more, because a worker may find no block left
        // and never appear in the set.
        EXPECT_LT(*workers.rbegin(), used);
        EXPECT_EQ(blocks.size(), expectedBlocks);
        for (const auto& [begin, end] : blocks) {
            EXPECT_EQ(begin % row.BlockSize, 0u);
            // The last block may be short: with 10 items in blocks of 3 it runs from 9 to 10, not
            // to 12.
            EXPECT_EQ(end, std::min(row.Count, begin + row.BlockSize));
        }
        std::size_t wrong = 0;
        for (const auto& count : seen) {
            wrong += count != 1;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(ParallelBlocksTest, NothingToDoRunsNothing) {
    bool ran = false;
    EXPECT_EQ(ParallelBlocks(0, 4, 8, [&](std::size_t, std::size_t, unsigned) { ran = true; }), 0u);
    EXPECT_FALSE(ran);
}

TEST(ParallelBlocksTest, RethrowsTheLowestFailingBlockAndStartsNoMore) {
    // Blocks 5 and 9 fail, 9 first; block 5's error is the one reported all the same. Later
    // blocks wait until block 5 has thrown, so that without the stop all 10000 would run.
    for (int round = 0; round < 20; ++round) {
        // Counts blocks begun, including the two that throw.
        std::atomic<std::size_t> started{0};
        std::atomic<bool> fiveThrew{false};
        std::string message;
        try {
            ParallelBlocks(10000, 1, 8, [&](std::size_t begin, std::size_t, unsigned) {
                ++started;
                if (begin == 9) {
                    throw std::runtime_error("block 9");
                }
                if (begin == 5) {
                    // The pause gives block 9 time to fail first, so a loop that reported the
                    // earliest error in time would name block 9.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    fiveThrew = true;
                    throw std::runtime_error("block 5");
                }
                // The deadline ends the wait if block 5 never throws, so the test fails instead of
                // hanging.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (begin > 9 && !fiveThrew && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
            });
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        ASSERT_EQ(message, "block 5");
        // Blocks already handed out may still run after the failure, so the bound is loose but far
        // below 10000.
        EXPECT_LT(started.load(), 1000u);
    }
}

TEST(ParallelBlocksTest, EveryThreadSetsUpBeforeAnyBlockAndASetupFailureComesFirst) {
    constexpr unsigned kWorkers = 6;
    std::vector<std::atomic<int>> setUp(kWorkers);
    std::atomic<int> blocksBeforeAllSetUp{0};
    std::atomic<int> setUpCount{0};
    const unsigned used = ParallelBlocks(
        600, 1, kWorkers,
        [&](unsigned worker) {
            ++setUp[worker];
            ++setUpCount;
        },
        [&](std::size_t, std::size_t, unsigned worker) {
            ASSERT_EQ(setUp[worker], 1);
            // A block needs the setups of all six workers behind it, not just that of its own
            // thread.
            if (setUpCount != static_cast<int>(kWorkers)) {
                ++blocksBeforeAllSetUp;
            }
        });
    EXPECT_EQ(used, kWorkers);
    EXPECT_EQ(blocksBeforeAllSetUp, 0);
    // A failed setup (the lowest worker's) wins over the blocks' own failures.
    try {
        ParallelBlocks(
            600, 1, kWorkers,
            [&](unsigned worker) {
                // Workers 3, 4 and 5 all fail, so the text expected below shows that the lowest
                // index is chosen.
                if (worker >= 3) {
                    throw std::runtime_error("setup " + std::to_string(worker));
                }
            },
            [&](std::size_t, std::size_t, unsigned) { throw std::runtime_error("block"); });
        ADD_FAILURE() << "a failed setup was not reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "setup 3");
    }
}

TEST(WorkerShareTest, BoundsWorkerCountAndSplitsAmongTheThreadsOfALoop) {
    const unsigned machine = MachineWorkers();
    EXPECT_EQ(WorkerCount(), machine);
    struct Case {
        unsigned Share;
        unsigned Workers;   // asked of ParallelChunks
        unsigned PerChunk;  // the share each chunk's thread gets, before the machine's bound
    };
    // A share of 7 over 2 threads gives 3 each and drops the remainder; 2 over 4 would give 0 and
    // is raised to 1.
    const Case cases[] = {{6, 3, 2}, {7, 2, 3}, {2, 4, 1}, {1, 1, 1}, {16, 4, 4}};
    for (const Case& c : cases) {
        // The share holds while this object lives, so WorkerCount is back at the machine's number
        // once the loop is over.
        const WorkerShare share(c.Share);
        EXPECT_EQ(WorkerCount(), std::min(c.Share, machine)) << "share " << c.Share;
        std::mutex mutex;
        std::vector<unsigned> seen;
        // One item per worker with a minimum chunk of one gives each requested worker a chunk.
        const unsigned chunks =
            ParallelChunks(c.Workers, 1, c.Workers, [&](std::size_t, std::size_t, unsigned) {
                const std::lock_guard lock(mutex);
                seen.push_back(WorkerCount());
            });
        ASSERT_EQ(chunks, c.Workers);
        for (unsigned count : seen) {
            EXPECT_EQ(count, std::min(c.PerChunk, machine)) << "share " << c.Share;
        }
        // The calling thread has its own share back.
        EXPECT_EQ(WorkerCount(), std::min(c.Share, machine));
    }
    EXPECT_EQ(WorkerCount(), machine);
    // Without a share, a loop's threads keep all cores, as before shares existed.
    std::atomic<unsigned> fewer{0};
    ParallelBlocks(8, 1, 4, [&](std::size_t, std::size_t, unsigned) {
        if (WorkerCount() != machine) {
            ++fewer;
        }
    });
    EXPECT_EQ(fewer, 0u);
}

}  // namespace
}  // namespace levrano::util
