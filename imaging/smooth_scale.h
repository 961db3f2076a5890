#pragma once

#include <cstdint>
#include <utility>
#include <vector>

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

/// SmoothScale one target row at a time, for a pass that uses each row as it is made: every row
/// as SmoothScale makes it. Row may be called from several threads at once; the source must
/// outlive the scaler.
class SmoothScaler {
  public:
    /// Any: the quickest way to each row; General: never the exact doubling's own loops (the
    /// same pixels, kept to hold those loops to).
    enum class Paths { Any, General };
    SmoothScaler(const std::uint32_t* source, std::int32_t sourceWidth, std::int32_t sourceHeight,
                 std::int32_t targetWidth, std::int32_t targetHeight, Paths paths = Paths::Any);
    /// Writes the targetWidth pixels of row `target` (0 <= target < targetHeight).
    void Row(std::int32_t target, std::uint32_t* out) const;
    /// The source rows [first, last) that the target rows [begin, end) are made of.
    [[nodiscard]] std::pair<std::int32_t, std::int32_t> SourceRows(std::int32_t begin,
                                                                   std::int32_t end) const;
    /// Row from `band`, a part of the source (any source given to the constructor is not read)
    /// holding its rows from `bandFirst` on, at least those SourceRows names for the row.
    void Row(std::int32_t target, std::uint32_t* out, const std::uint32_t* band,
             std::int32_t bandFirst) const;

    /// Where each target pixel of one axis takes its source pixels from.
    struct Axis {
        bool Grows = false;
        /// The first source pixel of each target pixel.
        std::vector<std::int32_t> First;
        /// Growing: the weight (0..255, of 256) of the source pixel after First. Shrinking: the
        /// weight of First itself (of 1 << 14), the part of it the target pixel covers.
        std::vector<std::int32_t> Weight;
        /// Shrinking: the weight of each whole source pixel after First.
        std::int32_t Full = 0;
    };

  private:
    const std::uint32_t* source_;
    std::int32_t sourceWidth_;
    std::int32_t sourceHeight_;
    Axis across_;
    Axis down_;
    /// Twice as wide, and growing in height: rows made by DoubledRow.
    bool doubles_ = false;
};

}  // namespace levrano::imaging
