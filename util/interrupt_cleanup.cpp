#include "util/interrupt_cleanup.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace levrano::util {
namespace {

static_assert(sizeof(sigset_t) <= sizeof(unsigned long) * 16, "InterruptGuard holds a sigset_t");

// Every signal that ends the program by default and that a handler can catch, but for the
// faults the program raises itself (SIGSEGV, SIGBUS, ...: those have owners of their own) and
// for SIGPIPE and SIGXFSZ, which IgnoreFailedWriteSignals turns into failed writes.
constexpr std::array<int, 13> kSignals{SIGINT,  SIGTERM,   SIGHUP,    SIGQUIT, SIGUSR1,
                                       SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF, SIGIO,
                                       SIGPWR,  SIGSTKFLT, SIGXCPU};

// The real-time signals end the program by default too; their range is known only at run time.
template <typename Fn>
void ForEachCleanupSignal(Fn&& fn) {
    for (const int s : kSignals) {
        fn(s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        fn(s);
    }
}

enum SlotState : int { kFree = 0, kFilling = 1, kArmed = 2 };

struct Slot {
    std::atomic<int> State{kFree};
    char Path[PATH_MAX] = {};
};

// Global mutable state, as the mapping guard's slots are (util/mapping_guard.cpp), and for
// the same reason: a signal handler can reach nothing else. The slots are claimed and released
// with atomic operations only, so registering never takes a lock that the handler could be
// interrupting.
std::array<Slot, kInterruptCleanupSlots> gSlots;
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots lock-free");

extern "C" void RemoveRegisteredFiles(int signalNumber) {
    for (Slot& slot : gSlots) {
        if (slot.State.load(std::memory_order_acquire) == kArmed) {
            ::unlink(slot.Path);
        }
    }
    // Back to the default and again, so that the program ends as the signal means (and the
    // shell sees it killed by that signal).
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signalNumber, &standard, nullptr);
    ::raise(signalNumber);
}

sigset_t CleanupSignals() {
    sigset_t set;
    sigemptyset(&set);
    ForEachCleanupSignal([&set](int s) { sigaddset(&set, s); });
    return set;
}

}  // namespace

void InstallInterruptCleanup() {
    const sigset_t all = CleanupSignals();
    ForEachCleanupSignal([&all](int s) {
        struct sigaction previous {};
        if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            return;
        }
        struct sigaction action {};
        action.sa_handler = RemoveRegisteredFiles;
        action.sa_mask = all;  // one cleanup at a time
        ::sigaction(s, &action, nullptr);
    });
}

void IgnoreFailedWriteSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

InterruptGuard::InterruptGuard() {
    const sigset_t block = CleanupSignals();
    sigset_t previous;
    sigemptyset(&previous);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous);
    std::memcpy(saved_, &previous, sizeof previous);
}

InterruptGuard::~InterruptGuard() {
    sigset_t previous;
    std::memcpy(&previous, saved_, sizeof previous);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

std::size_t RegisterForCleanup(const std::string& path) {
    if (path.empty() || path.size() >= PATH_MAX || path.find('\0') != std::string::npos) {
        return kInterruptCleanupSlots;
    }
    for (std::size_t i = 0; i < gSlots.size(); ++i) {
        int expected = kFree;
        if (gSlots[i].State.compare_exchange_strong(expected, kFilling,
                                                    std::memory_order_acquire)) {
            std::memcpy(gSlots[i].Path, path.c_str(), path.size() + 1);
            gSlots[i].State.store(kArmed, std::memory_order_release);
            return i;
        }
    }
    return kInterruptCleanupSlots;
}

void UnregisterCleanup(std::size_t slot) {
    if (slot < gSlots.size()) {
        gSlots[slot].State.store(kFree, std::memory_order_release);
    }
}

}  // namespace levrano::util
