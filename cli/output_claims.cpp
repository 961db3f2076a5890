#include "cli/output_claims.h"

#include <map>
#include <optional>
#include <sys/stat.h>
#include <utility>

#include "cli/analysis_options.h"
#include "util/naming.h"

namespace levrano::cli {
namespace {

using FileIdentity = std::pair<dev_t, ino_t>;

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

/// An output name as the file system sees it: its folder's identity and its file name, or the
/// whole text when the folder cannot be looked at (the write then fails by itself).
struct NameKey {
    std::optional<FileIdentity> Folder;
    std::string Name;
    // The comparison the compiler writes holds a literal 0 that clang-tidy 14 takes for a null
    // pointer.
    auto operator<=>(const NameKey&) const = default;  // NOLINT(modernize-use-nullptr)
};

NameKey KeyOf(const std::string& output) {
    std::string folder = util::FolderOf(output);
    const std::optional<FileIdentity> identity = IdentityOf(folder.empty() ? "." : folder);
    if (!identity) {
        return {std::nullopt, output};
    }
    return {identity, util::FileNameOf(output)};
}

}  // namespace

std::vector<std::string> OutputConflicts(const std::vector<std::string>& inputs,
                                         const std::vector<std::vector<std::string>>& outputs) {
    std::map<FileIdentity, std::size_t> inputFiles;
    for (std::size_t i = inputs.size(); i-- > 0;) {  // the first of equal inputs is named
        if (const auto identity = IdentityOf(CorePath(inputs[i]))) {
            inputFiles[*identity] = i;
        }
    }
    std::map<NameKey, std::size_t> claimedNames;
    std::map<FileIdentity, std::size_t> claimedFiles;  // existing outputs, links followed
    std::vector<std::string> reasons(inputs.size());
    for (std::size_t i = 0; i < inputs.size() && i < outputs.size(); ++i) {
        std::vector<std::pair<NameKey, std::optional<FileIdentity>>> keys;
        for (const std::string& output : outputs[i]) {
            const NameKey key = KeyOf(output);
            const std::optional<FileIdentity> file = IdentityOf(output);
            std::optional<std::size_t> earlier;
            if (const auto found = claimedNames.find(key); found != claimedNames.end()) {
                earlier = found->second;
            } else if (const auto same = file ? claimedFiles.find(*file) : claimedFiles.end();
                       same != claimedFiles.end()) {
                earlier = same->second;
            }
            if (earlier) {
                reasons[i] =
                    "output '" + output + "' is also the output of '" + inputs[*earlier] + "'";
            } else if (const auto input = file ? inputFiles.find(*file) : inputFiles.end();
                       input != inputFiles.end()) {
                reasons[i] = "output '" + output + "' is the input '" + inputs[input->second] + "'";
            }
            if (!reasons[i].empty()) {
                break;
            }
            keys.emplace_back(key, file);
        }
        // A refused file writes nothing, so it claims nothing.
        if (reasons[i].empty()) {
            for (const auto& [key, file] : keys) {
                claimedNames.emplace(key, i);
                if (file) {
                    claimedFiles.emplace(*file, i);
                }
            }
        }
    }
    return reasons;
}

}  // namespace levrano::cli
