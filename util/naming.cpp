#include "util/naming.h"

#include <filesystem>
#include <system_error>

#include "util/error.h"

namespace levrano::util {
namespace {

// Position (0-based) of the last `separator`; a text without one cannot be taken apart.
std::size_t LastSeparator(std::string_view text, char separator) {
    const std::size_t pos = text.rfind(separator);
    if (pos == std::string_view::npos) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Invalid procedure call or argument: no '" + std::string(1, separator) +
                               "' in '" + std::string(text) + "'");
    }
    return pos;
}

}  // namespace

std::string FolderOf(std::string_view path) {
    return std::string(path.substr(0, LastSeparator(path, kFolderSeparator) + 1));
}

std::string FileNameOf(std::string_view path) {
    return std::string(path.substr(LastSeparator(path, kFolderSeparator) + 1));
}

std::string StripExtension(std::string_view fileName) {
    return std::string(fileName.substr(0, LastSeparator(fileName, '.')));
}

std::string JoinOutputName(const std::string& name, const std::string& suffix,
                           const NotifyFn& notify) {
    if (name.size() + suffix.size() <= kMaxOutputNameLength) {
        return name + suffix;
    }
    if (suffix.size() > kMaxOutputNameLength - 3) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Output suffix too long: '" + suffix + "'");
    }
    std::string result = name.substr(0, kMaxOutputNameLength - 3 - suffix.size()) + "..." + suffix;
    if (notify) {
        notify("Max output filename length exceeded. Filename will be truncated to '" + result +
               "'");
    }
    return result;
}

std::string OutputNameFor(std::string_view imagePath, std::string_view suffix,
                          const NotifyFn& notify) {
    std::string folder = FolderOf(imagePath);
    std::string stem = StripExtension(FileNameOf(imagePath));
    return folder + JoinOutputName(stem, std::string(suffix), notify);
}

std::string ZoneSuffix(char letter) {
    return std::string("_ZON_") + letter + ".gif";
}

bool FileExists(std::string_view path) {
    if (path.empty() || path.back() == kFolderSeparator) {
        return false;
    }
    const std::filesystem::path p{std::string(path)};
    const std::string name = p.filename().string();
    if (name.empty() || name.front() == '.') {
        return false;  // hidden files do not count
    }
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

}  // namespace levrano::util
