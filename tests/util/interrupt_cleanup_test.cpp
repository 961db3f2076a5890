#include "util/interrupt_cleanup.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/samples.h"

namespace levrano::util {
namespace {

namespace fs = std::filesystem;

// How a child that registered `file` and then got `signalNumber` ended.
int StatusAfterSignal(const fs::path& file, int signalNumber) {
    const pid_t child = ::fork();
    if (child == 0) {
        InstallInterruptCleanup();
        RegisterForCleanup(file.string());
        ::raise(signalNumber);
        ::_exit(3);  // only reached when the signal did not end the program
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "no child";
    }
    return status;
}

// Whatever asks the program to stop, a registered half-written file goes, and the program
// still ends by that signal.
TEST(InterruptCleanup, EveryTerminatingSignalRemovesTheRegisteredFiles) {
    for (const int signalNumber :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
          SIGPWR, SIGXCPU, SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(signalNumber);
        const fs::path folder =
            testing::ScratchFolder("interrupt_cleanup_" + std::to_string(signalNumber));
        const fs::path file = folder / ".half.tmp";
        std::ofstream(file) << "half";
        const int status = StatusAfterSignal(file, signalNumber);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
        EXPECT_FALSE(fs::exists(file));
    }
}

// A closed pipe or the file size limit must fail the write (EPIPE, EFBIG), not end the program.
TEST(InterruptCleanup, FailedWriteSignalsBecomeFailedWrites) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        IgnoreFailedWriteSignals();
        int ends[2];
        if (::pipe(ends) != 0) {
            ::_exit(4);
        }
        ::close(ends[0]);
        const bool piped = ::write(ends[1], "x", 1) < 0 && errno == EPIPE;
        ::raise(SIGXFSZ);
        ::_exit(piped ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace levrano::util
