/*
 * Writes a file under a hidden temporary name and renames it over the destination once it is
 * finished. The constructor creates the temporary and opens its descriptor, the caller writes
 * through that descriptor, and Commit() closes and renames. Until the rename succeeds, destruction
 * deletes the temporary, so a failure at any step leaves the destination as it was. PreparedFile
 * owns such a temporary and lets it be committed once.
 */
#include "imaging/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "util/error.h"

namespace levrano::imaging {
namespace {

std::string SystemText(int error) {
    return std::strerror(error);
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& path, std::string_view kind)
    : path_(path), kind_(kind) {
    const std::size_t slash = path.rfind('/');
    // The folder keeps its slash: "out/a.gif" gives "out/" and "a.gif", while "out/" leaves an
    // empty base and is refused. Staying in the destination's folder lets the final rename replace
    // it in one step.
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        Fail("the path names no file");
    }
    // Renaming over a device, a pipe or a folder would replace it: only ordinary files are
    // ever replaced.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        Fail("it exists and is not an ordinary file");
    }
    // Keep the name short enough for any file system even when the base name is long.
    const std::string stem = base.substr(0, std::min<std::size_t>(base.size(), 64));
    std::random_device entropy;
    std::mt19937_64 generator((std::uint64_t{entropy()} << 32) ^ entropy());
    for (int attempt = 0; attempt < 64; ++attempt) {
        // The mask keeps 48 bits, which are 12 hex digits; with the dots, "tmp" and the terminator
        // that takes 18 bytes.
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                      static_cast<unsigned long long>(generator() & 0xFFFFFFFFFFFFull));
        std::string candidate = folder;
        candidate += '.';
        candidate += stem;
        candidate += suffix;
        // O_EXCL refuses a name that already exists, so another writer's file is never opened;
        // only that case leads to a new attempt.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            name_ = std::move(candidate);
            return;
        }
        if (errno != EEXIST) {
            Fail("cannot create a temporary file in its folder: " + SystemText(errno));
        }
    }
    Fail("cannot find a free temporary name in its folder");
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!committed_ && !name_.empty()) {
        ::unlink(name_.c_str());
    }
}

void TemporaryFile::Fail(const std::string& what) const {
    throw LevranoError(ErrorNumber::FileIo,
                       "Cannot write " + kind_ + " file '" + path_ + "': " + what);
}

void TemporaryFile::Commit() {
    const int fd = fd_;
    // Cleared before closing, so that the destructor does not close the same number again when
    // this throws.
    fd_ = -1;
    if (::close(fd) != 0) {
        Fail("closing the file failed: " + SystemText(errno));
    }
    if (::rename(name_.c_str(), path_.c_str()) != 0) {
        Fail("cannot move the finished file into place: " + SystemText(errno));
    }
    // Set only after the rename; a failure above leaves it false and the destructor removes the
    // temporary.
    committed_ = true;
}

PreparedFile::PreparedFile(std::unique_ptr<TemporaryFile> file) : file_(std::move(file)) {}
PreparedFile::PreparedFile(PreparedFile&&) noexcept = default;
PreparedFile& PreparedFile::operator=(PreparedFile&&) noexcept = default;
PreparedFile::~PreparedFile() = default;

void PreparedFile::Commit() {
    if (!file_) {
        throw LevranoError(ErrorNumber::FileIo, "Cannot write the file: nothing was prepared");
    }
    // Taking ownership locally destroys the temporary on return or throw, and makes a second
    // Commit() fail with the error above.
    const std::unique_ptr<TemporaryFile> file = std::move(file_);
    file->Commit();
}

}  // namespace levrano::imaging
