#pragma once

#include <array>
#include <string>
#include <string_view>

#include "util/naming.h"

namespace levrano::zones {

/// Channel letters of the four maps, in their fixed order.
inline constexpr std::array<char, 4> kMapLetters{'R', 'G', 'B', 'L'};

/// File name of one map (`letter` R, G, B or L): beside the image, or in `outputFolder` when it
/// is not empty, by the output name rule; `notify` gets the message when the name is cut. Throws
/// LevranoError when the image's file name has no ".". `extension` ends the name (".gif" or
/// ".png").
std::string ZoneMapName(std::string_view imagePath, char letter, std::string_view outputFolder,
                        const util::NotifyFn& notify, std::string_view extension = ".gif");

}  // namespace levrano::zones
