/*
 * Builds the name of an output file from an image path and answers yes-or-no questions about
 * paths. OutputNameFor splits the path at its last "/", drops the extension and lets
 * JoinOutputName shorten the stem where the suffix would push it over a limit. All of that works
 * on the text; FileExists alone consults the file system.
 */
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

/// Characters of UTF-8 text: each byte that does not continue a multi-byte sequence starts one.
std::size_t CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U ? 1 : 0;
    }
    return count;
}

/// Bytes of the first `characters` characters of UTF-8 text (never ending inside one).
std::size_t PrefixBytes(std::string_view text, std::size_t characters) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The count goes up only on a byte that starts a character, so the index returned is where
        // the first character left out begins. For "aéb" and 2 characters the starts are bytes 0,
        // 1 and 3, and the result is 3.
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U && seen++ == characters) {
            return i;
        }
    }
    return text.size();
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
    // The limit counts characters, not bytes, and the folder's own limit counts bytes: a cut
    // meets both and never splits a multi-byte character.
    const std::size_t suffixLength = CharacterCount(suffix);
    if (CharacterCount(name) + suffixLength <= kMaxOutputNameLength &&
        name.size() + suffix.size() <= kMaxOutputNameBytes) {
        return name + suffix;
    }
    // The sizes are unsigned: with a longer suffix the subtractions below would wrap round to huge
    // values.
    if (suffixLength > kMaxOutputNameLength - 3 || suffix.size() > kMaxOutputNameBytes - 3) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Output suffix too long: '" + suffix + "'");
    }
    // For "_HIS.gif", 100 - 3 - 8 leaves 89 characters of the name.
    std::size_t keep = PrefixBytes(name, kMaxOutputNameLength - 3 - suffixLength);
    const std::size_t byteRoom = kMaxOutputNameBytes - 3 - suffix.size();
    if (keep > byteRoom) {
        keep = byteRoom;
        // name[keep] is the first byte dropped, and it exists because keep has just been lowered.
        // With three-byte characters and an 8-byte suffix the room is 244 bytes, and the cut moves
        // back to 243.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0U) == 0x80U) {
            --keep;
        }
    }
    std::string result = name.substr(0, keep) + "..." + suffix;
    if (notify) {
        notify("Max output filename length exceeded. Filename will be truncated to '" + result +
               "'");
    }
    return result;
}

std::string OutputNameFor(std::string_view imagePath, std::string_view suffix,
                          const NotifyFn& notify) {
    std::string folder = FolderOf(imagePath);
    // The folder comes off first, so a dot in a folder name is not taken for the extension:
    // "a.b/c" throws.
    std::string stem = StripExtension(FileNameOf(imagePath));
    return folder + JoinOutputName(stem, std::string(suffix), notify);
}

std::string ZoneSuffix(char letter, std::string_view extension) {
    return std::string("_ZON_") + letter + std::string(extension);
}

bool HasPngExtension(std::string_view path) {
    constexpr std::string_view kPng = ".png";
    // At least one byte must precede the extension, which the last line reads to turn down
    // "dir/.png".
    if (path.size() <= kPng.size()) {
        return false;
    }
    const std::string_view tail = path.substr(path.size() - kPng.size());
    for (std::size_t i = 0; i < kPng.size(); ++i) {
        const char c = tail[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kPng[i]) {
            return false;
        }
    }
    return path[path.size() - kPng.size() - 1] != kFolderSeparator;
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
    // With the error code, a failed lookup gives false instead of an exception.
    return std::filesystem::is_regular_file(p, ec);
}

}  // namespace levrano::util
