/*
 * Tests a team of workers that is reused for many rounds. Each round splits an item range into
 * contiguous chunks, passes the callback a chunk's range and index, and returns the number of
 * chunks once they have finished. One team is driven through rounds of changing size and through
 * rounds that fail; other teams show the single-member case and how the caller's share of cores is
 * divided.
 */
#include "util/worker_team.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "util/parallel.h"

namespace levrano::util {
namespace {

TEST(WorkerTeam, EveryRoundCoversEveryItemOnceInContiguousChunks) {
    WorkerTeam team(6);
    ASSERT_EQ(team.Members(), 6u);
    // Many short rounds in a row, as a painter gives them: each must see all items once.
    struct Round {
        std::size_t Count;
        std::size_t MinChunk;
        unsigned Chunks;
    };
    // Both the members and the minimum size limit the chunks: 100 items of at least 40 fit two
    // chunks, and 5 items occupy five of the six members.
    const Round rounds[] = {{1000, 1, 6}, {5, 1, 5}, {1, 1, 1}, {100, 40, 2}, {0, 1, 0}};
    for (int repeat = 0; repeat < 200; ++repeat) {
        for (const Round& r : rounds) {
            std::vector<std::atomic<int>> seen(r.Count);
            // Sized by members rather than by chunks returned, so a call with an index past that
            // number is noticed too.
            std::vector<std::atomic<int>> chunkUsed(team.Members());
            const unsigned chunks = team.Chunks(
                r.Count, r.MinChunk, [&](std::size_t begin, std::size_t end, unsigned c) {
                    ASSERT_LT(c, team.Members());
                    ASSERT_LE(begin, end);
                    chunkUsed[c] += 1;
                    for (std::size_t i = begin; i < end; ++i) {
                        seen[i] += 1;
                    }
                });
            ASSERT_EQ(chunks, r.Chunks) << "count " << r.Count;
            for (std::size_t i = 0; i < r.Count; ++i) {
                ASSERT_EQ(seen[i], 1) << "item " << i << " of " << r.Count;
            }
            for (unsigned c = 0; c < team.Members(); ++c) {
                ASSERT_EQ(chunkUsed[c], c < chunks ? 1 : 0) << "chunk " << c;
            }
        }
    }
}

TEST(WorkerTeam, AChunkFailureComesBackAfterAllChunksAndTheTeamGoesOn) {
    WorkerTeam team(4);
    for (unsigned failing = 0; failing < 4; ++failing) {
        std::atomic<int> finished{0};
        EXPECT_THROW(team.Chunks(4, 1,
                                 [&](std::size_t, std::size_t, unsigned c) {
                                     if (c == failing) {
                                         throw std::runtime_error("chunk failed");
                                     }
                                     finished += 1;
                                 }),
                     std::runtime_error);
        // The exception must wait for the other three chunks, or this count could still be
        // changing.
        EXPECT_EQ(finished, 3) << "failing chunk " << failing;
    }
    std::atomic<std::size_t> sum{0};
    team.Chunks(100, 1, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            sum += i;
        }
    });
    // 0 + 1 + ... + 99 = 4950, so the four failed rounds have left the team able to cover a full
    // range.
    EXPECT_EQ(sum, 4950u);
}

TEST(WorkerTeam, ATeamOfOneRunsOnTheCaller) {
    // A request for zero members is raised to one.
    WorkerTeam team(0);
    EXPECT_EQ(team.Members(), 1u);
    // A plain variable is enough because the single chunk runs on the calling thread.
    std::size_t covered = 0;
    EXPECT_EQ(team.Chunks(10, 1,
                          [&](std::size_t begin, std::size_t end, unsigned c) {
                              EXPECT_EQ(c, 0u);
                              covered += end - begin;
                          }),
              1u);
    EXPECT_EQ(covered, 10u);
}

TEST(WorkerTeam, ItsMembersSplitTheCallersShareOfTheCores) {
    WorkerTeam team(4);
    // Taken after the team was built, so the share in force during the round is what counts: 8
    // over 4 members gives 2 each.
    const WorkerShare share(8);
    std::vector<std::atomic<unsigned>> seen(team.Members());
    ASSERT_EQ(
        team.Chunks(4, 1, [&](std::size_t, std::size_t, unsigned c) { seen[c] = WorkerCount(); }),
        4u);
    for (const auto& count : seen) {
        EXPECT_EQ(count, std::min(2u, MachineWorkers()));
    }
    EXPECT_EQ(WorkerCount(), std::min(8u, MachineWorkers()));
}

}  // namespace
}  // namespace levrano::util
