/*
 * Runs one task per file and hands the results to a sink in the order of the files, however the
 * work finishes. With one job or one file everything happens on the calling thread. Otherwise
 * workers take the next index under a shared mutex, store each result in its own slot and notify;
 * the calling thread waits on the same condition, collects the slots that are next in line and
 * delivers them with the mutex released. The sink and the progress line are thus used by the
 * calling thread alone.
 */
#include "cli/file_jobs.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <unistd.h>

#include "cli/console_host.h"
#include "util/parallel.h"

namespace levrano::cli {
namespace {

// An exception that left a worker thread's function would end the whole process, so it becomes a
// result with status 1 here and the other files go on.
FileResult Attempt(const FileTask& task, const std::vector<std::string>& files, std::size_t index) {
    const std::string& file = files[index];
    try {
        return task(file, index);
    } catch (const std::exception& e) {
        FileResult failed;
        failed.Err = FailureLine(file, e.what());
        failed.Status = 1;
        return failed;
    }
}

/// The progress line on a terminal: written over itself, wiped before other output.
class ProgressLine {
  public:
    ProgressLine(std::ostream& err, bool shown, std::size_t total)
        : err_(err), shown_(shown), total_(total) {}

    void Show(std::size_t done, const std::string& name) {
        if (!shown_) {
            return;
        }
        // The carriage return goes back to the first column and ESC [K clears to the end of the
        // row, so a short name leaves no tail of a longer one.
        err_ << "\r\x1b[K[" << done << '/' << total_ << "] " << EscapeControlBytes(name)
             << std::flush;
        visible_ = true;
    }
    void Wipe() {
        if (visible_) {
            err_ << "\r\x1b[K" << std::flush;
            visible_ = false;
        }
    }

  private:
    std::ostream& err_;
    bool shown_;
    std::size_t total_;
    bool visible_ = false;
};

}  // namespace

unsigned DefaultJobs() {
    return util::AvailableCores();
}

bool StandardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

void RunFileJobs(const std::vector<std::string>& files, unsigned jobs, const FileTask& task,
                 const ResultSink& sink, std::ostream& err, bool progress) {
    ProgressLine line(err, progress && files.size() > 1, files.size());
    auto deliver = [&](FileResult& result) {
        line.Wipe();
        return sink(result);
    };
    if (jobs <= 1 || files.size() <= 1) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            line.Show(i, files[i]);
            FileResult result = Attempt(task, files, i);
            if (!deliver(result)) {
                break;
            }
        }
        line.Wipe();
        return;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<FileResult>> results(files.size());
    std::size_t next = 0;  // the next file to start
    std::size_t done = 0;
    std::string current;
    bool stop = false;
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(jobs, files.size()));
    // One budget of threads for the run: a file gets the cores divided by the files that may
    // still be in work beside it. That count only falls, and every file in work was counted
    // when it started, so the shares together never exceed the cores; the last few files of
    // a run get more threads each.
    const unsigned cores = util::WorkerCount();
    auto work = [&] {
        for (;;) {
            std::size_t index = 0;
            unsigned share = 1;
            {
                std::lock_guard lock(mutex);
                if (stop || next == files.size()) {
                    return;
                }
                index = next++;
                current = files[index];
                const std::size_t unfinished = files.size() - done;
                // The count includes this file. With 8 cores, 4 workers and 10 files, the first
                // file gets 8 / 4 = 2 threads; one started when 8 are done gets 8 / 2 = 4.
                share =
                    static_cast<unsigned>(cores / std::clamp<std::size_t>(unfinished, 1, workers));
            }
            changed.notify_all();
            const util::WorkerShare budget(share);
            FileResult result = Attempt(task, files, index);
            {
                std::lock_guard lock(mutex);
                results[index] = std::move(result);
                ++done;
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        threads.emplace_back(work);
    }
    std::size_t emitted = 0;
    // No count of finished files equals this value, so the first wait returns at once.
    auto shownDone = static_cast<std::size_t>(-1);
    std::string shownName;
    while (emitted < files.size()) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
            return results[emitted].has_value() || done != shownDone || current != shownName;
        });
        shownDone = done;
        shownName = current;
        std::vector<FileResult> ready;
        // Takes the unbroken run of finished results: if files 1 and 2 end before file 0, all
        // three leave together once file 0 is in.
        while (emitted < files.size() && results[emitted].has_value()) {
            ready.push_back(std::move(*results[emitted]));
            results[emitted].reset();
            ++emitted;
        }
        // Delivery can block on output, and workers need the mutex to store results and take
        // files.
        lock.unlock();
        bool keepGoing = true;
        for (FileResult& result : ready) {
            if (keepGoing && !deliver(result)) {
                keepGoing = false;
            }
        }
        if (!keepGoing) {
            std::lock_guard stopLock(mutex);
            // Workers read this before taking another file; those already in work are finished,
            // and their results dropped.
            stop = true;
            break;
        }
        if (emitted < files.size() && !shownName.empty()) {
            line.Show(shownDone, shownName);
        }
    }
    // The workers use this function's locals by reference, so they must end before it returns.
    for (auto& thread : threads) {
        thread.join();
    }
    line.Wipe();
}

}  // namespace levrano::cli
