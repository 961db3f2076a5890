#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace levrano::testing {

/// How one run of levrano-cli ended.
struct CliRun {
    bool Exited = false;  ///< false: killed by a signal (or never started)
    int Status = -1;      ///< exit status; -1 when the program did not exit
    int Signal = 0;       ///< the signal that ended it
    bool TimedOut = false;
    long PeakKiB = 0;  ///< the program's peak resident memory
    std::string Out;
    std::string Err;
};

/// Where standard output goes.
enum class CliStdout { File, FullDevice, Closed };

/// Where and how to run it.
struct CliCall {
    std::filesystem::path Folder;          ///< working folder; empty: the test's own
    std::vector<std::string> Environment;  ///< NAME=value entries set on top of the test's own
    CliStdout Stdout = CliStdout::File;    ///< FullDevice: /dev/full; Closed: no descriptor 1
};

/// The built levrano-cli ($LEVRANO_CLI, set by CTest); empty when unset.
std::string CliPath();

/// Runs levrano-cli with `args`, stdin empty, stdout and stderr caught in files of a scratch folder
/// of their own (so the working folder holds only what the program writes there). A run that
/// takes more than two minutes is killed, so that a hang fails the test instead of stalling the
/// suite. Fails the current test when the program cannot be started.
CliRun RunCli(const std::vector<std::string>& args, const CliCall& call = {});

/// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

/// levrano-cli's argument vector for exec: its path, `args`, then a null pointer. Holds the
/// strings the pointers point into, so it is neither copied nor moved.
class CliArguments {
  public:
    explicit CliArguments(const std::vector<std::string>& args);
    CliArguments(const CliArguments&) = delete;
    CliArguments& operator=(const CliArguments&) = delete;
    [[nodiscard]] char* const* Data() const { return pointers_.data(); }

  private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

/// The whole file as text (empty when it cannot be read).
std::string ReadText(const std::filesystem::path& path);

}  // namespace levrano::testing
