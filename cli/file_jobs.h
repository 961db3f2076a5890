#pragma once

#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace levrano::cli {

/// What one file gives: its standard output and standard error texts, its exit status and, for
/// machine-readable output, its record.
struct FileResult {
    std::string Out;
    std::string Err;
    int Status = 0;  ///< 0 done, 1 failed, 2 a usage error found with this file
    nlohmann::ordered_json Record;
};

/// The work on one file, files[index]. It runs on a worker thread: it must keep everything it
/// touches to itself (its own AnalysisState and host) and write nothing to the process's streams.
using FileTask = std::function<FileResult(const std::string& file, std::size_t index)>;
/// Takes each result on the calling thread, in the order of the files; false stops the run
/// (no further file is started).
using ResultSink = std::function<bool(FileResult& result)>;

/// Runs `task` for every file on up to `jobs` threads (1: one after the other on the calling
/// thread) and hands the results to `sink` in the order of `files`. At most `jobs` files are
/// in work at once, so memory stays within that many decoded images, and they share the cores:
/// each file's own threads (util::WorkerCount() on its worker) are its part of them. While
/// `progress` is true a line "[done/total] NAME" on `err` shows how far the run is; it is wiped
/// before anything else is written. A task that throws gives a failed result with the reason.
void RunFileJobs(const std::vector<std::string>& files, unsigned jobs, const FileTask& task,
                 const ResultSink& sink, std::ostream& err, bool progress);

/// The default number of jobs: the processors this process may run on, at least 1.
unsigned DefaultJobs();

/// True when the standard error stream is a terminal (the progress line's condition).
bool StandardErrorIsTerminal();

}  // namespace levrano::cli
