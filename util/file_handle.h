#pragma once

#include <cstdio>
#include <memory>

namespace levrano::util {

/// Closes a C stream; what fclose reports is of no use once reading is done.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

/// An open C stream, closed when it goes out of scope.
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace levrano::util
