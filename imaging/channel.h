#pragma once

#include <cstddef>
#include <cstdint>

namespace levrano::imaging {

/// The colour a sensor site or an image component is counted under. Both greens of a Bayer tile
/// (and emerald) are Green: the analysis tells them apart only in the report, by row.
enum class Channel : std::uint8_t { Red, Green, Blue };

/// The row of `channel` in the per-channel tables (0 red, 1 green, 2 blue).
constexpr std::size_t ChannelIndex(Channel channel) {
    return static_cast<std::size_t>(channel);
}

}  // namespace levrano::imaging
