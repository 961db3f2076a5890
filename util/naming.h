#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace levrano::util {

/// Output files go beside the image: folder + JoinOutputName(stem, suffix).
/// Paths use "/" as folder separator. The scans stop at the last separator; a text without the
/// separator throws LevranoError(InvalidArgument).

inline constexpr char kFolderSeparator = '/';
inline constexpr std::size_t kMaxOutputNameLength = 100;
/// Bytes a file name may hold in a folder (Linux file systems: 255).
inline constexpr std::size_t kMaxOutputNameBytes = 255;
inline constexpr std::string_view kPlotSuffix = "_HIS.gif";

/// Text up to and including the last "/".
std::string FolderOf(std::string_view path);
/// Text after the last "/" (empty when the path ends with "/").
std::string FileNameOf(std::string_view path);
/// Text before the last "." (the "." excluded).
std::string StripExtension(std::string_view fileName);

/// Called with the message when a name has to be cut; the caller shows it and returns.
using NotifyFn = std::function<void(std::string_view message)>;

/// name + suffix, cut with "..." before the suffix to at most 100 characters (UTF-8
/// characters) and at most kMaxOutputNameBytes bytes, never inside a character; `notify` gets
/// the "Max output filename length exceeded..." message when it cuts. The suffix must be at
/// most 97 characters and 252 bytes (the longest in use has 10).
std::string JoinOutputName(const std::string& name, const std::string& suffix,
                           const NotifyFn& notify);

/// FolderOf(path) + JoinOutputName(StripExtension(FileNameOf(path)), suffix).
std::string OutputNameFor(std::string_view imagePath, std::string_view suffix,
                          const NotifyFn& notify);

/// Zone-map suffix for the channel letter R, G, B or L: "_ZON_" + letter + `extension`.
std::string ZoneSuffix(char letter, std::string_view extension = ".gif");

/// True when the path's file name ends in ".png", in any letter case.
bool HasPngExtension(std::string_view path);

/// True when the path names an existing ordinary, non-hidden file. An empty path or one ending
/// in "/" is false without any lookup.
bool FileExists(std::string_view path);

}  // namespace levrano::util
