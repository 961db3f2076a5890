#include "util/path_resolution.h"

#include <filesystem>
#include <system_error>

namespace levrano::util {

std::string ResolvedPath(std::string_view path) {
    if (path.empty()) {
        return {};
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(std::string(path)), ec);
    if (ec) {
        return std::string(path);
    }
    const fs::path name = absolute.filename();
    // "x/.." or "x/." names a folder, and a path ending in "/" no file: left as given.
    if (name.empty() || name == "." || name == "..") {
        return absolute.generic_string();
    }
    const fs::path folder = fs::canonical(absolute.parent_path(), ec);
    if (ec) {
        return absolute.generic_string();
    }
    return (folder / name).generic_string();
}

}  // namespace levrano::util
