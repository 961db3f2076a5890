/*
 * Keeps threads parked between tasks so that many short splits in a row reuse them. Chunks
 * publishes a task under the mutex, bumps round_ and runs chunk 0 itself, while each Serve loop
 * that sees the new round runs its own chunk and counts running_ down. There is one task slot, so
 * split calls must not overlap or nest.
 */
#include "util/worker_team.h"

#include <algorithm>

#include "util/parallel.h"

namespace levrano::util {

WorkerTeam::WorkerTeam(unsigned members) {
    errors_.resize(std::max(members, 1u));
    threads_.reserve(errors_.size() - 1);
    try {
        for (unsigned m = 1; m < errors_.size(); ++m) {
            threads_.emplace_back([this, m] { Serve(m); });
        }
    } catch (...) {
        // Fewer threads than asked for still make a working team.
        errors_.resize(threads_.size() + 1);
    }
}

WorkerTeam::~WorkerTeam() {
    {
        // Set under the lock, or a member between testing the condition and sleeping could miss
        // the wake-up.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void WorkerTeam::Serve(unsigned member) {
    unsigned long seen = 0;
    while (true) {
        const std::function<void(unsigned)>* task = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || round_ != seen; });
            if (stopping_) {
                return;
            }
            seen = round_;
            // With 8 members and 3 chunks, members 3 to 7 stop here: running_ started at 2 and
            // does not count them.
            if (member >= taskMembers_) {
                continue;
            }
            task = task_;
        }
        try {
            (*task)(member);
        } catch (...) {
            // Each member writes its own slot without the lock; the locked countdown below makes
            // it visible to Chunks.
            errors_[member] = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (--running_ == 0) {
                finished_.notify_one();
            }
        }
    }
}

unsigned WorkerTeam::Chunks(std::size_t count, std::size_t minChunk,
                            const std::function<void(std::size_t, std::size_t, unsigned)>& fn) {
    const unsigned chunks = ChunkCount(count, minChunk, Members());
    if (chunks == 0) {
        return 0;
    }
    if (chunks == 1) {
        fn(std::size_t{0}, count, 0u);
        return 1;
    }
    // The members split the caller's share of the cores, as ParallelChunks' threads do.
    const unsigned part = WorkerShare::PartOf(chunks);
    const std::function<void(unsigned)> task = [&](unsigned index) {
        const detail::ShareScope share(part);
        fn(ChunkBegin(count, chunks, index), ChunkBegin(count, chunks, index + 1), index);
    };
    std::fill(errors_.begin(), errors_.end(), nullptr);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        task_ = &task;
        taskMembers_ = chunks;
        running_ = chunks - 1;
        ++round_;
    }
    start_.notify_all();
    try {
        task(0);
    } catch (...) {
        // Held back, since members may still be using `task` and `fn`, which must outlive the wait
        // below.
        errors_[0] = std::current_exception();
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return running_ == 0; });
        task_ = nullptr;
    }
    // The lowest chunk index wins, not the earliest throw.
    for (const std::exception_ptr& error : errors_) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    return chunks;
}

}  // namespace levrano::util
