/*
 * Fills a table of colours indexed by zone for one of two systems, leaving entry 0
 * value-initialised.
 */
#include "zones/zone_palette.h"

#include "util/format.h"

namespace levrano::zones {

ZonePalette BuildZonePalette(bool anselAdams) {
    ZonePalette palette{};
    if (anselAdams) {
        for (int i = 1; i <= 7; ++i) {
            palette[static_cast<std::size_t>(i)] = imaging::Rgb(0, 0, 0);
        }
        for (int i = 8; i <= kZoneCount; ++i) {
            // An odd step lands on a half, which goes to the even neighbour: zone 9 gives 25.5 and
            // becomes 26, zone 11 gives 76.5 and becomes 76.
            const auto grey = static_cast<std::uint32_t>(
                util::RoundHalfEven(static_cast<double>(i - 8) * 255.0 / 10.0));
            palette[static_cast<std::size_t>(i)] = imaging::Rgb(grey, grey, grey);
        }
        return palette;
    }
    palette[kBlackZone] = kBlue;
    for (int i = 2; i <= 17; ++i) {
        const auto grey = static_cast<std::uint32_t>((i - 2) * 17);
        palette[static_cast<std::size_t>(i)] = imaging::Rgb(grey, grey, grey);
    }
    palette[kBurntZone] = kRed;
    return palette;
}

}  // namespace levrano::zones
