#pragma once

#include <string>
#include <string_view>

namespace levrano::util {

/// The path by which a file given on the command line or chosen in a dialog is read and beside
/// which its outputs go: absolute, "/" separators, its folder resolved through the file system
/// (symbolic links and ".." followed as the kernel follows them, never dropped as text), its file
/// name as given. When the folder cannot be resolved (it does not exist, or cannot be searched)
/// the path is only made absolute, with every component kept, so it still names what the kernel
/// would open. An empty path stays empty.
std::string ResolvedPath(std::string_view path);

}  // namespace levrano::util
