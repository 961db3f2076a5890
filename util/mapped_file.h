#pragma once

#include <cstdint>
#include <string>

namespace levrano::util {

/// A whole file mapped read-only, for readers that decode straight from it. Decoded stretches
/// are handed back with Release, so that the compressed file does not stay resident beside the
/// decoded picture (the kernel reads a page in again should a decoder still want it: a wrong
/// guess costs time, never a wrong pixel). A file that another program shortens meanwhile needs
/// a MappingGuard (util/mapping_guard.h) around the reads.
class MappedFile {
  public:
    /// Maps `path`; throws LevranoError(FileIo) when it cannot be opened, or is empty or cannot
    /// be mapped.
    explicit MappedFile(const std::string& path);
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    [[nodiscard]] std::uint8_t* Base() const { return base_; }
    [[nodiscard]] std::uint64_t Size() const { return size_; }

    /// Drops the whole pages inside bytes [from, to) from this process's memory.
    void Release(std::uint64_t from, std::uint64_t to) const;

  private:
    std::uint8_t* base_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace levrano::util
