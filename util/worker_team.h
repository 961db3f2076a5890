#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace levrano::util {

/// A fixed set of threads for work that goes parallel many times in a row, such as a picture
/// painted in column blocks with a look at the status line between blocks: starting threads
/// for every block costs more than a short block takes.
class WorkerTeam {
  public:
    /// `members` threads in all, the caller included (at least 1).
    explicit WorkerTeam(unsigned members);
    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;
    ~WorkerTeam();

    [[nodiscard]] unsigned Members() const { return static_cast<unsigned>(threads_.size()) + 1; }

    /// Splits [0, count) as util::ParallelChunks does, into at most Members() chunks of at least
    /// `minChunk` items, and runs fn(begin, end, chunkIndex) for each on the team, the first on
    /// the calling thread. Returns the number of chunks. The first exception thrown by any
    /// chunk is rethrown once all have finished.
    unsigned Chunks(std::size_t count, std::size_t minChunk,
                    const std::function<void(std::size_t, std::size_t, unsigned)>& fn);

  private:
    void Serve(unsigned member);

    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable finished_;
    const std::function<void(unsigned)>* task_ = nullptr;
    unsigned taskMembers_ = 0;  // members 1..taskMembers_-1 take part in the current task
    unsigned long round_ = 0;   // counts tasks, so that a member runs each one once
    unsigned running_ = 0;      // members still in the current task
    bool stopping_ = false;
    std::vector<std::exception_ptr> errors_;
    std::vector<std::thread> threads_;
};

}  // namespace levrano::util
