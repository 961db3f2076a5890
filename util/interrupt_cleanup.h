#pragma once

#include <cstddef>
#include <string>

namespace levrano::util {

/// Half-written files that must not outlive an interrupted run. While a name is registered,
/// the terminating signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the real-time
/// signals and the others whose default is to end the program) remove it (with unlink, from the
/// signal handler) before the signal takes its default course; the handler itself is installed once
/// by each program's main (InstallInterruptCleanup). Registration never blocks and never allocates.

/// Slots for names held at the same time: the four zone maps of each of up to 1024 files made at
/// once (levrano-cli --jobs), with room to spare. A name that finds no free slot is simply not
/// cleaned up on a signal. Untouched slots cost no memory (zero pages).
inline constexpr std::size_t kInterruptCleanupSlots = 4 * 1024 + 64;

/// Installs the handler for the terminating signals, except for a signal that is ignored
/// (as under nohup), which stays ignored. On a signal the handler removes every registered
/// name, restores the default disposition and raises the signal again.
void InstallInterruptCleanup();

/// Ignores SIGPIPE and SIGXFSZ, so that a write to a closed pipe or beyond the file size limit
/// fails with EPIPE or EFBIG and is reported like any failed write, instead of ending the
/// program silently with its temporaries left behind.
void IgnoreFailedWriteSignals();

/// Blocks the terminating signals on the calling thread for its lifetime, so that a file and
/// its registration appear and disappear together.
class InterruptGuard {
  public:
    InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    ~InterruptGuard();

  private:
    unsigned long saved_[16] = {};  ///< the previous signal mask (sigset_t, kept opaque here)
};

/// Registers `path` for removal on a signal; returns the slot, or kInterruptCleanupSlots when
/// the path is too long or every slot is taken.
std::size_t RegisterForCleanup(const std::string& path);

/// Forgets the slot returned by RegisterForCleanup (kInterruptCleanupSlots is ignored).
void UnregisterCleanup(std::size_t slot);

}  // namespace levrano::util
