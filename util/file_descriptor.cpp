/*
 * Owns a descriptor opened for reading and fills a caller's buffer from any offset, repeating
 * pread until the block is complete, the file ends or an error occurs.
 */
#include "util/file_descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "util/error.h"

namespace levrano::util {

FileDescriptor::FileDescriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) {
        throw LevranoError(ErrorNumber::FileIo, "Cannot open the file for reading");
    }
}

FileDescriptor::~FileDescriptor() {
    ::close(fd_);
}

ReadOutcome FileDescriptor::ReadAt(std::uint64_t offset, std::uint8_t* target,
                                   std::size_t size) const {
    while (size > 0) {
        const ssize_t got = ::pread(fd_, target, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0 ? ReadOutcome::EndOfFile : ReadOutcome::Failed;
        }
        // pread may deliver less than asked: after 1000 of 4096 bytes, the next pass asks for 3096
        // at offset + 1000.
        target += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return ReadOutcome::Complete;
}

}  // namespace levrano::util
