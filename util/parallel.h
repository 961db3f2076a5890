#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <latch>
#include <mutex>
#include <sched.h>
#include <thread>
#include <utility>
#include <vector>

namespace levrano::util {

/// The processors this process may run on (its affinity mask, as taskset or a container's
/// cpuset sets it), at least 1.
inline unsigned AvailableCores() {
    static const unsigned cores = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
            return static_cast<unsigned>(CPU_COUNT(&set));
        }
        return std::max(std::thread::hardware_concurrency(), 1u);
    }();
    return cores;
}

/// The machine's cores for heavy loops: AvailableCores(), at most 16.
inline unsigned MachineWorkers() {
    return std::clamp(AvailableCores(), 1u, 16u);
}

namespace detail {
/// The threads this thread's work may keep busy at once; 0 for no share set (all cores). Set
/// only through WorkerShare, which puts the former value back.
inline thread_local unsigned workerShare = 0;
}  // namespace detail

/// Number of worker threads for heavy loops: the machine's cores, or fewer where the work on
/// this thread has been given a smaller share of them (see WorkerShare).
inline unsigned WorkerCount() {
    const unsigned machine = MachineWorkers();
    return detail::workerShare == 0 ? machine : std::min(detail::workerShare, machine);
}

/// While it lives, the work on this thread keeps at most `threads` threads busy (at least 1):
/// WorkerCount() answers at most that, and the threads of ParallelChunks, ParallelBlocks and
/// WorkerTeam split it among themselves. Several files analysed at once each get their share,
/// so that files in flight times threads per file stay within the cores.
class WorkerShare {
  public:
    explicit WorkerShare(unsigned threads) : former_(detail::workerShare) {
        detail::workerShare = std::max(threads, 1u);
    }
    WorkerShare(const WorkerShare&) = delete;
    WorkerShare& operator=(const WorkerShare&) = delete;
    ~WorkerShare() { detail::workerShare = former_; }

    /// The share each of `parts` threads started by the current one gets: an equal part of this
    /// thread's share, or no share (all cores) where this thread has none.
    static unsigned PartOf(unsigned parts) {
        const unsigned share = detail::workerShare;
        return share == 0 ? 0 : std::max(1u, share / std::max(parts, 1u));
    }

  private:
    unsigned former_;
};

namespace detail {
/// Sets a share that may be "none" (0), as PartOf gives it.
class ShareScope {
  public:
    explicit ShareScope(unsigned share) : former_(workerShare) { workerShare = share; }
    ShareScope(const ShareScope&) = delete;
    ShareScope& operator=(const ShareScope&) = delete;
    ~ShareScope() { workerShare = former_; }

  private:
    unsigned former_;
};
}  // namespace detail

/// How ParallelChunks and WorkerTeam::Chunks split [0, count): into this many contiguous chunks
/// (0 for no items), at most `workers` and each of at least `minChunk` items...
inline unsigned ChunkCount(std::size_t count, std::size_t minChunk, unsigned workers) {
    if (count == 0) {
        return 0;
    }
    const std::size_t maxChunks =
        std::max<std::size_t>(1, count / std::max<std::size_t>(minChunk, 1));
    return static_cast<unsigned>(std::clamp<std::size_t>(maxChunks, 1, std::max(workers, 1u)));
}

/// ...of which chunk `index` begins here (and ends where chunk index + 1 begins).
inline std::size_t ChunkBegin(std::size_t count, unsigned chunks, unsigned index) {
    return count * index / chunks;
}

/// Splits [0, count) into at most `workers` contiguous chunks of at least `minChunk` items and
/// runs fn(begin, end, chunkIndex) for each, the first on the calling thread. Returns the number
/// of chunks used. The first exception thrown by any chunk is rethrown after all have joined.
template <class Fn>
unsigned ParallelChunks(std::size_t count, std::size_t minChunk, unsigned workers, Fn&& fn) {
    const unsigned chunks = ChunkCount(count, minChunk, workers);
    if (chunks == 0) {
        return 0;
    }
    if (chunks == 1) {
        fn(std::size_t{0}, count, 0u);
        return 1;
    }
    std::vector<std::exception_ptr> errors(chunks);
    std::vector<std::thread> threads;
    threads.reserve(chunks - 1);
    const unsigned part = WorkerShare::PartOf(chunks);
    auto run = [&](unsigned index) {
        const std::size_t begin = ChunkBegin(count, chunks, index);
        const std::size_t end = ChunkBegin(count, chunks, index + 1);
        const detail::ShareScope share(part);
        try {
            fn(begin, end, index);
        } catch (...) {
            errors[index] = std::current_exception();
        }
    };
    for (unsigned i = 1; i < chunks; ++i) {
        threads.emplace_back(run, i);
    }
    run(0);
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& e : errors) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
    return chunks;
}

/// Runs fn(begin, end, worker) over [0, count) in blocks of `blockSize` items (the last may be
/// shorter) on at most `workers` threads, the first the calling thread; each thread takes the
/// next block as it finishes one, so a thread slowed down by the rest of the machine does less
/// and holds up nobody. `worker` (below the returned number of threads) names the thread, for
/// per-thread state, which setup(worker) may make first on the thread itself. The threads
/// start taking blocks together, once all exist and all have done their setup. After a failure
/// no further block is started; then a setup's exception (that of the lowest worker) is
/// rethrown once all threads have finished, else that of the lowest failing block, so the
/// message is the same on every run (blocks are taken in order and a taken block always runs).
template <class Setup, class Fn>
unsigned ParallelBlocks(std::size_t count, std::size_t blockSize, unsigned workers, Setup&& setup,
                        Fn&& fn) {
    if (count == 0) {
        return 0;
    }
    blockSize = std::max<std::size_t>(blockSize, 1);
    const std::size_t blocks = (count + blockSize - 1) / blockSize;
    const auto threads = static_cast<unsigned>(std::clamp<std::size_t>(blocks, 1, workers));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::size_t firstFailure = blocks;
    std::exception_ptr firstError;
    std::vector<std::exception_ptr> setupErrors(threads);
    // No thread starts before all have been created: starting a thread maps its stack, which
    // waits while running threads fault in pages of fresh buffers, and the last threads would
    // start milliseconds late (measured on large images).
    std::latch started(threads);
    ParallelChunks(threads, 1, threads, [&](std::size_t, std::size_t, unsigned worker) {
        try {
            setup(worker);
        } catch (...) {
            setupErrors[worker] = std::current_exception();
            failed = true;
        }
        started.arrive_and_wait();
        while (!failed.load(std::memory_order_relaxed)) {
            const std::size_t block = next.fetch_add(1, std::memory_order_relaxed);
            if (block >= blocks) {
                return;
            }
            try {
                const std::size_t begin = block * blockSize;
                fn(begin, std::min(count, begin + blockSize), worker);
            } catch (...) {
                const std::lock_guard lock(errorMutex);
                if (block < firstFailure) {
                    firstFailure = block;
                    firstError = std::current_exception();
                }
                failed = true;
            }
        }
    });
    for (const std::exception_ptr& error : setupErrors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
    return threads;
}

/// ParallelBlocks without a setup.
template <class Fn>
unsigned ParallelBlocks(std::size_t count, std::size_t blockSize, unsigned workers, Fn&& fn) {
    return ParallelBlocks(
        count, blockSize, workers, [](unsigned) {}, std::forward<Fn>(fn));
}

}  // namespace levrano::util
