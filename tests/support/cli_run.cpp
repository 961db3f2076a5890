/*
 * Runs the command-line program as a child process and collects its output, exit state and peak
 * memory for a test to check. Arguments and environment are laid out as null-terminated pointer
 * arrays before the fork, the child redirects its streams and calls execve, and the parent polls
 * until the child ends or the deadline passes. The streams go through files rather than pipes, so
 * a child with much output cannot block on a full pipe.
 */
#include "tests/support/cli_run.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/samples.h"

extern char** environ;

namespace levrano::testing {

std::string CliPath() {
    const char* cli = std::getenv("LEVRANO_CLI");
    return cli == nullptr ? std::string() : std::string(cli);
}

std::string ReadText(const std::filesystem::path& path) {
    // An unreadable or empty file adds nothing to the stream, so both give an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

CliRun RunCli(const std::vector<std::string>& args, const CliCall& call) {
    CliRun run;
    const std::string cli = CliPath();
    if (cli.empty()) {
        ADD_FAILURE() << "LEVRANO_CLI is not set";
        return run;
    }
    const std::filesystem::path streams = ScratchFolder("cli-streams");
    const std::filesystem::path outPath = streams / "stdout.txt";
    const std::filesystem::path errPath = streams / "stderr.txt";

    const CliArguments rawArgs(args);

    // The test's environment with the call's entries replacing those of the same name.
    std::vector<std::string> environment = call.Environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The name keeps its equals sign, so that an override of PATH= does not also replace
        // PATHEXT=.
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& own : call.Environment) {
            replaced = replaced || own.compare(0, name.size(), name) == 0;
        }
        if (!replaced) {
            environment.push_back(text);
        }
    }
    // These pointers refer into `environment`, which must not change or go away before execve has
    // used them.
    std::vector<char*> rawEnvironment;
    for (std::string& entry : environment) {
        rawEnvironment.push_back(entry.data());
    }
    rawEnvironment.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = call.Stdout == CliStdout::FullDevice
                            ? open("/dev/full", O_WRONLY)
                            : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || (!call.Folder.empty() && chdir(call.Folder.c_str()) != 0)) {
            // _exit skips the exit handlers and stream buffers that the child copied from the test
            // process; a plain exit would run and flush them a second time.
            _exit(127);
        }
        // Closing comes after dup2, so the program starts without descriptor 1 while stdout.txt
        // still exists and reads back as empty.
        if (call.Stdout == CliStdout::Closed) {
            close(1);
        }
        execve(rawArgs.Data()[0], rawArgs.Data(), rawEnvironment.data());
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    int status = 0;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // With WNOHANG, wait4 returns 0 while the child is still running. The call that reaps it fills
    // in both status and resource usage.
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed child still has to be reaped; this blocking wait does so and records
            // SIGKILL as the ending signal.
            wait4(pid, &status, 0, &usage);
            run.TimedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.PeakKiB = usage.ru_maxrss;
    run.Exited = WIFEXITED(status);
    run.Status = run.Exited ? WEXITSTATUS(status) : -1;
    run.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.Out = ReadText(outPath);
    run.Err = ReadText(errPath);
    return run;
}

// A final newline adds no empty line: "a\nb\n" gives two entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

CliArguments::CliArguments(const std::vector<std::string>& args) : strings_{CliPath()} {
    strings_.insert(strings_.end(), args.begin(), args.end());
    // Pointers are taken only once all strings are in place, as a later insertion could reallocate
    // the vector and leave them dangling.
    for (std::string& arg : strings_) {
        pointers_.push_back(arg.data());
    }
    pointers_.push_back(nullptr);
}

}  // namespace levrano::testing
