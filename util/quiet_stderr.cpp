#include "util/quiet_stderr.h"

#include <cstdio>
#include <mutex>

namespace levrano::util {
namespace {

// The C stream is process-wide, so is its bookkeeping: how many quiet sections are open, and
// the stream that was there before the first. The null stream stays open once opened: a thread
// may still hold it after the last section closed.
struct QuietState {
    std::mutex Mutex;
    int Open = 0;
    std::FILE* Saved = nullptr;
    std::FILE* Null = nullptr;
};

QuietState& State() {
    static QuietState state;
    return state;
}

}  // namespace

QuietStderr::QuietStderr() {
    QuietState& state = State();
    const std::lock_guard lock(state.Mutex);
    if (state.Open++ > 0) {
        return;
    }
    if (state.Null == nullptr) {
        state.Null = std::fopen("/dev/null", "w");
    }
    if (state.Null != nullptr) {
        std::fflush(stderr);
        state.Saved = stderr;
        stderr = state.Null;
    }
}

QuietStderr::~QuietStderr() {
    QuietState& state = State();
    const std::lock_guard lock(state.Mutex);
    if (--state.Open > 0 || state.Saved == nullptr) {
        return;
    }
    stderr = state.Saved;
    state.Saved = nullptr;
}

}  // namespace levrano::util
