#include "util/mapped_file.h"

#include <algorithm>
#include <cstddef>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "util/error.h"

namespace levrano::util {

MappedFile::MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw LevranoError(ErrorNumber::FileIo, "Cannot open the file for reading");
    }
    struct stat info {};
    void* base = MAP_FAILED;
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        size_ = static_cast<std::uint64_t>(info.st_size);
        base = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd, 0);
    }
    ::close(fd);  // the mapping holds the file
    if (base == MAP_FAILED) {
        throw LevranoError(ErrorNumber::FileIo, "Cannot map the file for reading");
    }
    base_ = static_cast<std::uint8_t*>(base);
}

MappedFile::~MappedFile() {
    ::munmap(base_, static_cast<std::size_t>(size_));
}

void MappedFile::Release(std::uint64_t from, std::uint64_t to) const {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t first = (from + page - 1) / page * page;
    const std::uint64_t last = std::min(to, size_) / page * page;
    if (last > first) {
        ::madvise(base_ + first, static_cast<std::size_t>(last - first), MADV_DONTNEED);
    }
}

ReleaseBehind::ReleaseBehind(const MappedFile& file, std::uint64_t start,
                             std::vector<std::uint64_t> ends)
    : file_(file),
      start_(start),
      ends_(std::move(ends)),
      done_(std::make_unique<std::atomic<bool>[]>(ends_.size())) {
    // A damaged file may claim blocks past its end; nothing there is mapped.
    for (std::uint64_t& end : ends_) {
        end = std::min(end, file.Size());
    }
    if (!ends_.empty()) {
        stretches_ = static_cast<std::size_t>((ends_.back() + kAlign - 1) / kAlign);
    }
    released_ = std::make_unique<std::atomic<bool>[]>(stretches_);
}

std::uint64_t ReleaseBehind::BlockStart(std::size_t block) const {
    return block == 0 ? start_ : ends_[block - 1];
}

bool ReleaseBehind::AllDone(std::size_t stretch) const {
    const std::uint64_t from = stretch * kAlign;
    const std::uint64_t to = from + kAlign;
    // The first block ending after the stretch begins, and on while blocks start inside it.
    auto block = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), from) -
                                          ends_.begin());
    for (; block < ends_.size() && BlockStart(block) < to; ++block) {
        // Sequentially consistent, as the store in Done: of two workers finishing the two
        // blocks of a stretch at once, at least one sees the other's.
        if (!done_[block].load()) {
            return false;
        }
    }
    return true;
}

void ReleaseBehind::Done(std::size_t block) {
    done_[block].store(true);
    const std::uint64_t from = BlockStart(block);
    const std::uint64_t to = ends_[block];
    if (to <= from) {
        return;
    }
    // The stretches this block holds bytes of, those now done handed back in runs.
    const auto first = static_cast<std::size_t>(from / kAlign);
    const std::size_t last = std::min(static_cast<std::size_t>((to - 1) / kAlign), stretches_ - 1);
    std::size_t run = first;
    for (std::size_t stretch = first; stretch <= last; ++stretch) {
        if (!AllDone(stretch) || released_[stretch].exchange(true)) {
            if (stretch > run) {
                file_.Release(run * kAlign, stretch * kAlign);
            }
            run = stretch + 1;
        }
    }
    if (last + 1 > run) {
        file_.Release(run * kAlign, (last + 1) * kAlign);
    }
}

bool ReleaseBehind::Released(std::uint64_t offset) const {
    const auto stretch = static_cast<std::size_t>(offset / kAlign);
    return stretch < stretches_ && released_[stretch].load();
}

}  // namespace levrano::util
