#pragma once

#include <stdexcept>
#include <string>

namespace levrano {

/// Numbers shown in the error box ("Error number N"). They follow the run-time error numbers
/// that users of older desktop tools know, so a report names the kind of failure plainly.
enum class ErrorNumber : int {
    None = 0,             ///< a failure reported by the image library itself
    InvalidArgument = 5,  ///< a path without the separator a name rule needs
    Overflow = 6,         ///< a count or product beyond its 32-bit range
    OutOfMemory = 7,
    OutOfRange = 9,  ///< a level outside the 0..65535 tables
    DivisionByZero = 11,
    FileIo = 75,        ///< a file that cannot be read or written
    Unsupported = 321,  ///< a file variant the program does not handle
    Corrupt = 322,      ///< truncated or malformed data
};

/// The one exception type of the program. Decoders, writers and core procedures throw it; the
/// guarded procedure boundary catches it and shows its number and text in the error box.
class LevranoError : public std::runtime_error {
  public:
    LevranoError(ErrorNumber number, const std::string& description)
        : std::runtime_error(description), number_(number) {}

    [[nodiscard]] ErrorNumber Number() const { return number_; }

  private:
    ErrorNumber number_;
};

}  // namespace levrano
