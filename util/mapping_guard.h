#pragma once

#include <cstddef>

namespace levrano::util {

/// A read-only file mapping whose pages can vanish: when another program shortens the file
/// while it is mapped, reading past the new end raises SIGBUS, which would end the process.
/// While a MappingGuard covers the mapping, such a read gets zero bytes instead and the guard
/// remembers it; the owner checks Damaged() once it has read what it needs and reports the file
/// as truncated. The SIGBUS handler is installed on first use and passes every other fault on.
/// Registration never blocks and never allocates.
class MappingGuard {
  public:
    /// Guards [base, base + size); Active() is false when every slot is taken (the caller then
    /// reads the file some other way).
    MappingGuard(const void* base, std::size_t size);
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;
    /// Stops guarding; call it before the mapping goes.
    ~MappingGuard();

    [[nodiscard]] bool Active() const;
    /// True once a read fell on a page the file no longer has.
    [[nodiscard]] bool Damaged() const;

  private:
    std::size_t slot_;
};

/// Mappings guarded at the same time: one per TIFF being decoded, for up to 1024 files at once.
inline constexpr std::size_t kMappingGuardSlots = 1024 + 64;

}  // namespace levrano::util
