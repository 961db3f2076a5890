/*
 * Collects stream output in a fixed buffer and passes it to a descriptor with write(2). Small
 * pieces are copied by xsputn; a full buffer or a flush goes through Flush to WriteAll, where the
 * first errno is kept and blocks later writes.
 */
#include "cli/standard_output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace levrano::cli {

DescriptorBuffer::DescriptorBuffer(int descriptor) : descriptor_(descriptor) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

DescriptorBuffer::~DescriptorBuffer() {
    // Error() can't be asked once the object is gone, so a caller who needs the outcome has to
    // flush before this.
    Flush();
}

bool DescriptorBuffer::WriteAll(const char* text, std::size_t count) {
    if (error_ != 0) {
        return false;
    }
    while (count > 0) {
        const ssize_t written = ::write(descriptor_, text, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = errno;
            return false;
        }
        // Taking a write of nothing as an error keeps the loop from spinning forever.
        if (written == 0) {
            error_ = EIO;
            return false;
        }
        text += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool DescriptorBuffer::Flush() {
    const auto pending = static_cast<std::size_t>(pptr() - pbase());
    // The put area is emptied before the write, so after a failure the pending bytes are dropped,
    // not sent twice.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return pending == 0 ? error_ == 0 : WriteAll(buffer_.data(), pending);
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
    if (!Flush()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize DescriptorBuffer::xsputn(const char* text, std::streamsize count) {
    const auto room = static_cast<std::streamsize>(epptr() - pptr());
    if (count <= room) {
        std::memcpy(pptr(), text, static_cast<std::size_t>(count));
        pbump(static_cast<int>(count));
        return count;
    }
    // Older buffered bytes go out first to keep the order.
    if (!Flush() || !WriteAll(text, static_cast<std::size_t>(count))) {
        return 0;
    }
    return count;
}

int DescriptorBuffer::sync() {
    return Flush() ? 0 : -1;
}

void ReserveStandardDescriptors() {
    // open takes the lowest free number, so going upwards fills each gap with its own descriptor.
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", O_RDONLY);
            if (opened >= 0 && opened != descriptor) {
                ::dup2(opened, descriptor);
                ::close(opened);
            }
        }
    }
}

std::string StandardOutputFailure(int error) {
    return "levrano-cli: standard output: " + std::string(std::strerror(error));
}

}  // namespace levrano::cli
