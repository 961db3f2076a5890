// RunFileJobs' budget of threads: files analysed at once share the cores.

#include "cli/file_jobs.h"

#include <algorithm>
#include <cstddef>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/parallel.h"

namespace levrano::cli {
namespace {

TEST(FileJobsTest, FilesInWorkTogetherNeverHoldMoreThreadsThanTheCores) {
    const unsigned cores = util::WorkerCount();
    struct Case {
        std::size_t Files;
        unsigned Jobs;
    };
    const Case cases[] = {{30, cores}, {30, 2}, {3, cores}, {5, 3}, {4, 1}, {1, cores}};
    for (const Case& c : cases) {
        const std::vector<std::string> files(c.Files, "file");
        const std::size_t wave = std::min<std::size_t>(c.Jobs, c.Files);
        // The first files wait for each other, so that they are certainly in work together.
        std::latch together(static_cast<std::ptrdiff_t>(wave));
        std::mutex mutex;
        unsigned held = 0;
        unsigned mostHeld = 0;
        std::vector<unsigned> shares(c.Files, 0);
        const FileTask task = [&](const std::string&, std::size_t index) {
            const unsigned mine = util::WorkerCount();
            {
                const std::lock_guard lock(mutex);
                shares[index] = mine;
                held += mine;
                mostHeld = std::max(mostHeld, held);
            }
            if (index < wave && wave > 1) {
                together.arrive_and_wait();
            }
            {
                const std::lock_guard lock(mutex);
                held -= mine;
            }
            return FileResult{};
        };
        std::size_t delivered = 0;
        std::ostringstream err;
        RunFileJobs(
            files, c.Jobs, task,
            [&](FileResult&) {
                ++delivered;
                return true;
            },
            err, false);
        const std::string label =
            std::to_string(c.Files) + " files, --jobs " + std::to_string(c.Jobs);
        EXPECT_EQ(delivered, c.Files) << label;
        EXPECT_LE(mostHeld, std::max(cores, static_cast<unsigned>(wave))) << label;
        // Each of the first files gets an equal part; one file at a time has all cores.
        const unsigned expected = std::max(1u, static_cast<unsigned>(cores / wave));
        for (std::size_t i = 0; i < wave; ++i) {
            EXPECT_EQ(shares[i], expected) << label << ", file " << i;
        }
    }
}

}  // namespace
}  // namespace levrano::cli
