#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace levrano::analysis {

/// The channel sets of the clipping counts, in their order.
inline constexpr std::array<std::string_view, 7> kChannelSetNames{"R",  "G",  "B",  "RG",
                                                                  "RB", "GB", "RGB"};

/// Cells (RAW) or pixels (RGB) of the analysed area by their exact set of clipped channels.
struct ClippingCounts {
    std::array<std::int64_t, 7> Highlights{};  ///< by kChannelSetNames
    std::array<std::int64_t, 7> Shadows{};
    std::int64_t Units = 0;  ///< cells or pixels looked at
    bool Cells = false;      ///< the units are pattern cells
};

}  // namespace levrano::analysis
