#include "imaging/output_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits.h>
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

// Refuses a destination that exists (through any links) and is not an ordinary file: renaming
// over a device, a pipe or a folder would replace it.
void CheckDestination(const OutputFile& file, const std::string& path) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        Fail(file, "it exists and is not an ordinary file");
    }
}

std::string FolderPart(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The name the bytes go to: the destination, or where its chain of symbolic links ends (which
// need not exist yet). Renaming over the link itself would replace the link, not the file it
// stands for.
std::string FinalTarget(const OutputFile& file) {
    std::string path = file.Path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return path;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            Fail(file, "cannot read the symbolic link: " + SystemText(errno));
        }
        if (length == 0 || static_cast<std::size_t>(length) >= target.size()) {
            Fail(file, "the symbolic link's target cannot be used");
        }
        target.resize(static_cast<std::size_t>(length));
        path = target.front() == '/' ? target : FolderPart(path) + target;
    }
    Fail(file, SystemText(ELOOP));
}

/// A file in the destination's folder, registered for removal on a signal and removed again
/// unless Commit() renamed it over the destination. Where the file system allows it the file
/// has no name until it is complete (O_TMPFILE), so that not even SIGKILL leaves it behind.
class Temporary {
  public:
    explicit Temporary(const OutputFile& file) : file_(file) {
        if (FileNameOf(file.Path).empty()) {
            Fail(file, "the path names no file");
        }
        CheckDestination(file, file.Path);
        target_ = FinalTarget(file);
        folder_ = FolderPart(target_);
        stem_ = Utf8Prefix(FileNameOf(target_), kTemporaryStemBytes);
        if (stem_.empty()) {
            Fail(file, "the symbolic link's target cannot be used");
        }
        if (OpenUnnamed()) {
            return;
        }
        GiveName([this](const std::string& candidate) {
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                return errno;
            }
            fd_ = fd;
            return 0;
        });
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!committed_ && !name_.empty()) {
            const util::InterruptGuard quiet;
            ::unlink(name_.c_str());
            util::UnregisterCleanup(slot_);
        }
    }

    /// Writes the file and flushes it to disk; a named file is closed too.
    void Fill() {
        file_.Write(fd_);
        Flush();
    }

    [[nodiscard]] int Descriptor() const { return fd_; }

    /// Flushes what was written to disk; a named file is closed too.
    void Flush() {
        while (::fsync(fd_) != 0) {
            if (errno != EINTR) {
                Fail(file_, "flushing the file to disk failed: " + SystemText(errno));
            }
        }
        if (!name_.empty()) {
            Close();
        }
    }

    /// Fails when something other than an ordinary file took the target's place meanwhile.
    void CheckAgain() const {
        struct stat existing {};
        if (::lstat(target_.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
            Fail(file_, "it exists and is not an ordinary file");
        }
    }

    /// Gives an unnamed file its hidden name beside the target, ready for Commit().
    void Name() {
        if (!name_.empty()) {
            return;
        }
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        GiveName([&](const std::string& candidate) {
            if (::linkat(AT_FDCWD, self, AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                return 0;
            }
            const int error = errno;
            // The descriptor itself, where the process is allowed to link it that way.
            if (error != EEXIST &&
                ::linkat(fd_, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH) == 0) {
                return 0;
            }
            return error;
        });
        Close();
    }

    void Commit() {
        const util::InterruptGuard quiet;
        if (::rename(name_.c_str(), target_.c_str()) != 0) {
            Fail(file_, "cannot move the finished file into place: " + SystemText(errno));
        }
        committed_ = true;
        util::UnregisterCleanup(slot_);
    }

  private:
    static std::string FileNameOf(const std::string& path) {
        return path.substr(FolderPart(path).size());
    }

    bool OpenUnnamed() {
        const std::string folder = folder_.empty() ? std::string(".") : folder_;
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Not supported by this kernel or file system: the named form instead.
            if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
                return false;
            }
            Fail(file_, "cannot create a temporary file in its folder: " + SystemText(errno));
        }
        // Naming it later goes through /proc; without /proc the named form is the safe one.
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (::access(self, F_OK) != 0) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }

    /// Tries hidden, random names beside the target until `make` (0 or an errno) creates one.
    template <typename Make>
    void GiveName(Make&& make) {
        std::random_device entropy;
        std::mt19937_64 generator((std::uint64_t{entropy()} << 32) ^ entropy());
        for (int attempt = 0; attempt < 64; ++attempt) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                          static_cast<unsigned long long>(generator() & 0xFFFFFFFFFFFFull));
            std::string candidate = folder_ + '.' + stem_ + suffix;
            const util::InterruptGuard quiet;  // the file never exists unregistered
            const int error = make(candidate);
            if (error == 0) {
                name_ = std::move(candidate);
                slot_ = util::RegisterForCleanup(name_);
                return;
            }
            if (error != EEXIST) {
                Fail(file_, "cannot create a temporary file in its folder: " + SystemText(error));
            }
        }
        Fail(file_, "cannot find a free temporary name in its folder");
    }

    void Close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            Fail(file_, "closing the file failed: " + SystemText(errno));
        }
    }

    const OutputFile& file_;
    std::string target_;  ///< where the destination's links end: what the rename replaces
    std::string folder_;
    std::string stem_;
    std::string name_;  ///< the hidden name; empty while the file has none
    int fd_ = -1;
    std::size_t slot_ = util::kInterruptCleanupSlots;
    bool committed_ = false;
};

// Checks every outcome in order, then names and renames the temporaries, all or none.
void PutInPlace(const std::vector<std::unique_ptr<Temporary>>& temporaries,
                const std::vector<std::exception_ptr>& failures, const BeforeCheckFn& beforeCheck) {
    for (std::size_t i = 0; i < temporaries.size(); ++i) {
        if (beforeCheck) {
            beforeCheck(i);
        }
        if (failures[i]) {
            std::rethrow_exception(failures[i]);
        }
    }
    // Something may have taken a destination's place meanwhile; better found before any rename.
    for (const auto& temporary : temporaries) {
        temporary->CheckAgain();
    }
    for (const auto& temporary : temporaries) {
        temporary->Name();
    }
    for (const auto& temporary : temporaries) {
        temporary->Commit();
    }
}

}  // namespace

void WriteAllOrNothingTogether(std::span<const OutputFile> files, const WriteTogetherFn& writeAll,
                               const BeforeCheckFn& beforeCheck) {
    const std::size_t count = files.size();
    std::vector<std::unique_ptr<Temporary>> temporaries(count);
    std::vector<std::exception_ptr> failures(count);
    std::vector<int> descriptors(count, -1);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            temporaries[i] = std::make_unique<Temporary>(files[i]);
            descriptors[i] = temporaries[i]->Descriptor();
        } catch (...) {
            failures[i] = std::current_exception();
        }
    }
    writeAll(descriptors, failures);
    util::ParallelChunks(count, 1, std::min(static_cast<unsigned>(count), util::WorkerCount()),
                         [&](std::size_t begin, std::size_t end, unsigned) {
                             for (std::size_t i = begin; i < end; ++i) {
                                 if (failures[i]) {
                                     continue;
                                 }
                                 try {
                                     temporaries[i]->Flush();
                                 } catch (...) {
                                     failures[i] = std::current_exception();
                                 }
                             }
                         });
    PutInPlace(temporaries, failures, beforeCheck);
}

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
        util::ParallelChunks(count, 1, std::min(static_cast<unsigned>(count), util::WorkerCount()),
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
    PutInPlace(temporaries, failures, beforeCheck);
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
