#include "util/mapped_file.h"

#include <algorithm>
#include <cstddef>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace levrano::util
