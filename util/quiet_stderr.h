#pragma once

namespace levrano::util {

/// Keeps what a decoding library prints on the C stream `stderr` off the terminal while it
/// lives: libjxl's failure traces and dav1d's log lines go to fprintf(stderr) with no hook to
/// turn them off, and our own message already says what went wrong. The stream variable is
/// pointed at /dev/null, not descriptor 2: std::cerr holds the original stream, so the messages
/// the program writes meanwhile (other files, other threads) still reach the terminal.
/// Instances on several threads overlap; the first one in swaps the stream, the last one out
/// puts it back.
class QuietStderr {
  public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;
};

}  // namespace levrano::util
