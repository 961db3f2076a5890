#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

/// Hands a mapped file back as parallel workers finish its blocks, in whole 2 MB stretches
/// aligned on 2 MB: each stretch once every block that holds a byte of it is done. Releasing
/// each block's own pages instead splits the large mappings the system makes of the page cache
/// at every block edge, so that the neighbours fault in again page by page, and costs a third
/// of the time of counting an uncompressed file (measured). Blocks are numbered in file order,
/// block k from ends[k - 1] (`start` for the first) to ends[k], the ends ascending; workers
/// report them done from any thread. What is still mapped at the end goes with the mapping.
class ReleaseBehind {
  public:
    ReleaseBehind(const MappedFile& file, std::uint64_t start, std::vector<std::uint64_t> ends);
    ReleaseBehind(const ReleaseBehind&) = delete;
    ReleaseBehind& operator=(const ReleaseBehind&) = delete;

    void Done(std::size_t block);
    /// Whether the stretch of 2 MB from `offset` (a multiple of kAlign) has been handed back.
    [[nodiscard]] bool Released(std::uint64_t offset) const;

    static constexpr std::uint64_t kAlign = std::uint64_t{2} << 20;

  private:
    [[nodiscard]] std::uint64_t BlockStart(std::size_t block) const;
    /// Whether every block holding a byte of stretch `stretch` is done.
    [[nodiscard]] bool AllDone(std::size_t stretch) const;

    const MappedFile& file_;
    std::uint64_t start_;
    std::vector<std::uint64_t> ends_;
    std::unique_ptr<std::atomic<bool>[]> done_;
    std::unique_ptr<std::atomic<bool>[]> released_;  // per stretch
    std::size_t stretches_ = 0;
};

}  // namespace levrano::util
