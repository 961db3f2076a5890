#pragma once

#include <cstdint>
#include <vector>

namespace levrano::zones {

/// Key step: the image height over the number of key boxes (11 Ansel Adams, 18 digital), held in
/// single precision. The canvases grow by nearest(step) columns when the key bar is drawn.
float KeyStep(std::int32_t imageHeight, bool anselAdams);

/// Where the key bar's boxes and labels go, all rounded to nearest with ties to even. Box j
/// (0 at the top) spans rows BoxTops[j] .. BoxTops[j] + BoxHeight - 1, so consecutive boxes
/// overlap by about one row.
struct KeyBarLayout {
    float Step = 0;
    std::int32_t BarWidth = 0;   ///< nearest(step): the extra canvas width and each box's width
    std::int32_t BoxHeight = 0;  ///< nearest(step + 1)
    std::vector<std::int32_t> BoxTops;  ///< nearest(step * j)
    bool Labels = false;  ///< Ansel Adams, when the bar is wide enough for "VIII" at size 8
    /// nearest(step / 2), or less: the largest size at which "VIII" fits in its box with the
    /// offset as margin on both sides
    std::int32_t LabelSize = 0;
    std::int32_t LabelOffset = 0;  ///< nearest(step / 10), right of the bar's left edge
};

KeyBarLayout ComputeKeyBarLayout(std::int32_t imageHeight, bool anselAdams);

}  // namespace levrano::zones
