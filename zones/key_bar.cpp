#include "zones/key_bar.h"

#include "util/format.h"

namespace levrano::zones {
namespace {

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
    layout.Labels = anselAdams;
    if (anselAdams) {
        layout.LabelSize = Nearest(k / 2.0F);
        layout.LabelOffset = Nearest(k / 10.0F);
    }
    return layout;
}

}  // namespace levrano::zones
