#pragma once

#include <cstdint>

namespace levrano::imaging {

/// Resamples a picture of 32-bit pixels whose three low bytes are colour components (each
/// component on its own; the high byte of every result is 0). Along an axis that shrinks, each
/// result is the area average of the source pixels it covers, with 14-bit weights; along an
/// axis that grows or keeps its length, it is the linear blend of its two nearest source
/// pixels, with 8-bit weights, sample centres aligned. Both shrinking: per column first, and the
/// column sums cut to 10 bits before the rows are weighed. Both growing: the vertical blend
/// first. This is the display's smooth scaling, pixel for pixel as the window has always shown
/// it (tests/app/smooth_scale_test.cpp holds it to the toolkit's own).
///
/// Rows are `width` pixels without padding; every size must be at least 1. Large pictures are
/// shared among up to `workers` threads, which does not change the result.
void SmoothScale(const std::uint32_t* source, std::int32_t sourceWidth, std::int32_t sourceHeight,
                 std::uint32_t* target, std::int32_t targetWidth, std::int32_t targetHeight,
                 unsigned workers);

}  // namespace levrano::imaging
