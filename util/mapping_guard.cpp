#include "util/mapping_guard.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace levrano::util {
namespace {

enum SlotState : int { kFree = 0, kFilling = 1, kArmed = 2 };

struct Slot {
    std::atomic<int> State{kFree};
    std::atomic<std::uintptr_t> Begin{0};
    std::atomic<std::uintptr_t> End{0};
    std::atomic<bool> Damaged{false};
};

// Global mutable state, as the interrupt cleanup's registry is, and for the same reason: a
// signal handler can reach nothing else. The slots are claimed and released with atomic
// operations only.
std::array<Slot, kMappingGuardSlots> gSlots;
struct sigaction gPrevious {};
std::uintptr_t gPageSize = 4096;
std::once_flag gInstalled;

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free, "the handler reads lock-free");

extern "C" void OnBusError(int signalNumber, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : gSlots) {
        if (slot.State.load(std::memory_order_acquire) == kArmed &&
            address >= slot.Begin.load(std::memory_order_relaxed) &&
            address < slot.End.load(std::memory_order_relaxed)) {
            // A page of zeros in place of the one the file lost; the read then goes on.
            void* page = reinterpret_cast<void*>(address & ~(gPageSize - 1));
            if (::mmap(page, gPageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                       0) != MAP_FAILED) {
                slot.Damaged.store(true, std::memory_order_release);
                return;
            }
            break;
        }
    }
    // Not ours: whatever was there before deals with it.
    if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
        gPrevious.sa_sigaction(signalNumber, info, context);
        return;
    }
    if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN &&
        gPrevious.sa_handler != nullptr) {
        gPrevious.sa_handler(signalNumber);
        return;
    }
    // The default: back to it, and the faulting read raises the signal again on return.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signalNumber, &standard, nullptr);
}

void Install() {
    gPageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &gPrevious);
}

}  // namespace

MappingGuard::MappingGuard(const void* base, std::size_t size) : slot_(kMappingGuardSlots) {
    std::call_once(gInstalled, Install);
    for (std::size_t i = 0; i < gSlots.size(); ++i) {
        int expected = kFree;
        if (gSlots[i].State.compare_exchange_strong(expected, kFilling,
                                                    std::memory_order_acquire)) {
            const auto begin = reinterpret_cast<std::uintptr_t>(base);
            gSlots[i].Begin.store(begin, std::memory_order_relaxed);
            gSlots[i].End.store(begin + size, std::memory_order_relaxed);
            gSlots[i].Damaged.store(false, std::memory_order_relaxed);
            gSlots[i].State.store(kArmed, std::memory_order_release);
            slot_ = i;
            return;
        }
    }
}

MappingGuard::~MappingGuard() {
    if (slot_ < gSlots.size()) {
        gSlots[slot_].State.store(kFree, std::memory_order_release);
    }
}

bool MappingGuard::Active() const {
    return slot_ < gSlots.size();
}

bool MappingGuard::Damaged() const {
    return slot_ < gSlots.size() && gSlots[slot_].Damaged.load(std::memory_order_acquire);
}

}  // namespace levrano::util
