#include "imaging/output_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/error.h"
#include "util/interrupt_cleanup.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

// Bytes of the destination's name kept in the temporary's name: short enough for any file
// system even when the destination's own name is long.
constexpr std::size_t kTemporaryStemBytes = 64;

[[noreturn]] void Fail(const OutputFile& file, const std::string& what) {
    throw LevranoError(ErrorNumber::FileIo,
                       "Cannot write " + file.Kind + " '" + file.Path + "': " + what);
}

std::string SystemText(int error) {
    return std::strerror(error);
}

// The first `bytes` bytes of UTF-8 text or fewer, never ending inside a character.
std::string Utf8Prefix(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0U) == 0x80U) {
        --bytes;
    }
    return text.substr(0, bytes);
}

void CheckDestination(const OutputFile& file) {
    // Renaming over a device, a pipe or a folder would replace it: only ordinary files are ever
    // replaced.
    struct stat existing {};
    if (::stat(file.Path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        Fail(file, "it exists and is not an ordinary file");
    }
}

/// A uniquely named file in the destination's folder, registered for removal on a signal and
/// removed again unless Commit() renamed it over the destination.
class Temporary {
  public:
    explicit Temporary(const OutputFile& file) : file_(file) {
        const std::string& path = file.Path;
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (base.empty()) {
            Fail(file, "the path names no file");
        }
        CheckDestination(file);
        const std::string stem = Utf8Prefix(base, kTemporaryStemBytes);
        std::random_device entropy;
        std::mt19937_64 generator((std::uint64_t{entropy()} << 32) ^ entropy());
        for (int attempt = 0; attempt < 64; ++attempt) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                          static_cast<unsigned long long>(generator() & 0xFFFFFFFFFFFFull));
            std::string candidate = folder + '.' + stem + suffix;
            const util::InterruptGuard quiet;  // the file never exists unregistered
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                name_ = std::move(candidate);
                slot_ = util::RegisterForCleanup(name_);
                return;
            }
            if (errno != EEXIST) {
                Fail(file, "cannot create a temporary file in its folder: " + SystemText(errno));
            }
        }
        Fail(file, "cannot find a free temporary name in its folder");
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!committed_) {
            const util::InterruptGuard quiet;
            ::unlink(name_.c_str());
            util::UnregisterCleanup(slot_);
        }
    }

    /// Writes the file, flushes it to disk and closes it.
    void Fill() {
        file_.Write(fd_);
        while (::fsync(fd_) != 0) {
            if (errno != EINTR) {
                Fail(file_, "flushing the file to disk failed: " + SystemText(errno));
            }
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            Fail(file_, "closing the file failed: " + SystemText(errno));
        }
    }

    void Commit() {
        const util::InterruptGuard quiet;
        if (::rename(name_.c_str(), file_.Path.c_str()) != 0) {
            Fail(file_, "cannot move the finished file into place: " + SystemText(errno));
        }
        committed_ = true;
        util::UnregisterCleanup(slot_);
    }

  private:
    const OutputFile& file_;
    std::string name_;
    int fd_ = -1;
    std::size_t slot_ = util::kInterruptCleanupSlots;
    bool committed_ = false;
};

}  // namespace

void WriteAllOrNothing(std::span<const OutputFile> files, const BeforeCheckFn& beforeCheck) {
    const std::size_t count = files.size();
    std::vector<std::unique_ptr<Temporary>> temporaries(count);
    std::vector<std::exception_ptr> failures(count);
    bool allMade = true;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            temporaries[i] = std::make_unique<Temporary>(files[i]);
        } catch (...) {
            failures[i] = std::current_exception();
            allMade = false;
        }
    }
    // Writing is the slow part: only worth starting when every file has its place.
    if (allMade) {
        util::ParallelChunks(count, 1, static_cast<unsigned>(count),
                             [&](std::size_t begin, std::size_t end, unsigned) {
                                 for (std::size_t i = begin; i < end; ++i) {
                                     try {
                                         temporaries[i]->Fill();
                                     } catch (...) {
                                         failures[i] = std::current_exception();
                                     }
                                 }
                             });
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (beforeCheck) {
            beforeCheck(i);
        }
        if (failures[i]) {
            std::rethrow_exception(failures[i]);
        }
    }
    // Something may have taken a destination's place meanwhile; better found before any rename.
    for (const OutputFile& file : files) {
        CheckDestination(file);
    }
    for (std::size_t i = 0; i < count; ++i) {
        temporaries[i]->Commit();
    }
}

int WriteFully(int descriptor, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace levrano::imaging
