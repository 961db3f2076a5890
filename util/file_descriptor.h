#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace levrano::util {

/// How a positioned read ended.
enum class ReadOutcome {
    Complete,   ///< every byte asked for was read
    EndOfFile,  ///< the file ended first
    Failed,     ///< the system reported an error
};

/// A read-only file descriptor, closed on destruction; reads at any offset from several threads
/// at once.
class FileDescriptor {
  public:
    /// Opens `path`; throws LevranoError(FileIo) when it cannot.
    explicit FileDescriptor(const std::string& path);
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    /// Reads `size` bytes at `offset` into `target`, going on after interruptions; the caller
    /// words what an early end or a failure means for its format.
    [[nodiscard]] ReadOutcome ReadAt(std::uint64_t offset, std::uint8_t* target,
                                     std::size_t size) const;

  private:
    int fd_;
};

}  // namespace levrano::util
