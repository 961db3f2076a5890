#include "zones/zone_names.h"

namespace levrano::zones {

std::string ZoneMapName(std::string_view imagePath, char letter, std::string_view outputFolder,
                        const util::NotifyFn& notify, std::string_view extension) {
    const std::string suffix = util::ZoneSuffix(letter, extension);
    if (outputFolder.empty()) {
        return util::OutputNameFor(imagePath, suffix, notify);
    }
    // The same rule applied to the image's file name placed in the other folder.
    std::string moved(outputFolder);
    if (moved.back() != util::kFolderSeparator) {
        moved += util::kFolderSeparator;
    }
    moved += util::FileNameOf(imagePath);
    return util::OutputNameFor(moved, suffix, notify);
}

}  // namespace levrano::zones
