#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace levrano::imaging {

/// A uniquely named file in the destination's folder, removed again unless Commit() renamed it
/// over the destination, so an existing file is replaced whole or not at all. Only ordinary
/// files are ever replaced. Failures throw LevranoError(FileIo): "Cannot write KIND file
/// 'path': what".
class TemporaryFile {
  public:
    /// `kind` names the format in messages ("GIF", "PNG").
    TemporaryFile(const std::string& path, std::string_view kind);
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    [[nodiscard]] int Descriptor() const { return fd_; }
    /// Closes the file and renames it over the destination.
    void Commit();
    /// Throws the FileIo error for this destination.
    [[noreturn]] void Fail(const std::string& what) const;

  private:
    std::string path_;
    std::string kind_;
    std::string name_;
    int fd_ = -1;
    bool committed_ = false;
};

/// An image file written in full under a temporary name beside its destination and not yet in
/// place: Commit() renames it over the destination; destroying it uncommitted removes the
/// temporary. Several can be prepared at once (the slow part) and then committed in the
/// caller's order without holding the encoded files in memory.
class PreparedFile {
  public:
    explicit PreparedFile(std::unique_ptr<TemporaryFile> file);
    PreparedFile(PreparedFile&& other) noexcept;
    PreparedFile& operator=(PreparedFile&& other) noexcept;
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;
    ~PreparedFile();

    /// Moves the file into place; LevranoError(FileIo) when that fails (the temporary is removed).
    void Commit();

  private:
    std::unique_ptr<TemporaryFile> file_;
};

}  // namespace levrano::imaging
