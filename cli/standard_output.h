#pragma once

#include <array>
#include <streambuf>
#include <string>

namespace levrano::cli {

/// A stream buffer that writes to a file descriptor with write(2) and keeps the errno of the
/// first failed write, so that a full device or a closed descriptor is reported, not ignored.
/// After a failure every further write fails too.
class DescriptorBuffer : public std::streambuf {
  public:
    explicit DescriptorBuffer(int descriptor);
    DescriptorBuffer(const DescriptorBuffer&) = delete;
    DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
    ~DescriptorBuffer() override;

    /// errno of the first failed write; 0 while every write went through.
    [[nodiscard]] int Error() const { return error_; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

  private:
    bool Flush();
    bool WriteAll(const char* text, std::size_t count);

    int descriptor_;
    int error_ = 0;
    std::array<char, std::size_t{64} * 1024> buffer_{};
};

/// Opens /dev/null read-only on any of the descriptors 0, 1 and 2 that is closed, so that no
/// file the program opens later takes its number (and writes to a closed standard output keep
/// failing instead of landing in that file).
void ReserveStandardDescriptors();

/// "levrano-cli: standard output: REASON" for the errno of a failed write.
std::string StandardOutputFailure(int error);

}  // namespace levrano::cli
