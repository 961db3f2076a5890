#include "zones/key_bar.h"

#include <algorithm>

#include "imaging/pixel_font.h"
#include "imaging/raster_component.h"
#include "util/format.h"

namespace levrano::zones {
namespace {

constexpr std::int32_t kWidestLabelCharacters = 4;  // "VIII"

std::int32_t Nearest(float value) {
    return static_cast<std::int32_t>(util::RoundHalfEvenF(value));
}

}  // namespace

float KeyStep(std::int32_t imageHeight, bool anselAdams) {
    return static_cast<float>(static_cast<double>(imageHeight) / (anselAdams ? 11.0 : 18.0));
}

KeyBarLayout ComputeKeyBarLayout(std::int32_t imageHeight, bool anselAdams) {
    KeyBarLayout layout;
    const float k = KeyStep(imageHeight, anselAdams);
    layout.Step = k;
    layout.BarWidth = Nearest(k);
    layout.BoxHeight = Nearest(k + 1.0F);
    const int boxes = anselAdams ? 11 : 18;
    layout.BoxTops.reserve(static_cast<std::size_t>(boxes));
    for (int j = 0; j < boxes; ++j) {
        layout.BoxTops.push_back(Nearest(k * static_cast<float>(j)));
    }
    if (anselAdams) {
        layout.LabelSize = Nearest(k / 2.0F);
        layout.LabelOffset = Nearest(k / 10.0F);
        // Half the step makes the font far wider than the box: the widest label ("VIII") must
        // fit with the offset as its margin on both sides, and a label no box can hold, even
        // at the smallest size, is left out rather than cut into another numeral.
        const std::int32_t margin = std::max(layout.LabelOffset, 1);
        const std::int32_t room = layout.BarWidth - layout.LabelOffset - margin;
        const std::int32_t fitWidth = room / (kWidestLabelCharacters * imaging::kGlyphAdvance);
        const std::int32_t fitHeight = (layout.BoxHeight - 2) / imaging::kFontCellHeight;
        const std::int32_t fitScale = std::min(fitWidth, fitHeight);
        layout.Labels = fitScale >= 1;
        if (layout.Labels && imaging::TextScaleFor(layout.LabelSize) > fitScale) {
            layout.LabelSize = fitScale * imaging::kDefaultTextSize;
        }
    }
    return layout;
}

}  // namespace levrano::zones
