#include "imaging/smooth_scale.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/parallel.h"

namespace levrano::imaging {

namespace {

/// Area weights along one axis add up to this.
constexpr std::int32_t kWhole = 1 << 14;
/// Below this many source pixels a second thread costs more than it saves.
constexpr std::int64_t kPixelsPerThread = 1 << 16;

using Axis = SmoothScaler::Axis;

Axis MakeAxis(std::int32_t from, std::int32_t to) {
    Axis axis;
    axis.Grows = to >= from;
    axis.First.resize(static_cast<std::size_t>(to));
    axis.Weight.resize(static_cast<std::size_t>(to));
    // Source pixels per target pixel, in 16.16 fixed point, cut down: positions drift towards
    // the start by less than one source pixel over the whole axis.
    const std::int64_t step = (std::int64_t{from} << 16) / to;
    // Growing aligns the pixel centres: the first target centre lies half a step less half a
    // pixel into the source.
    std::int64_t at = axis.Grows ? std::int64_t{0x8000} * from / to - 0x8000 : 0;
    if (!axis.Grows) {
        axis.Full = static_cast<std::int32_t>(((std::int64_t{to} << 14) + from - 1) / from);
    }
    for (std::size_t i = 0; i < axis.First.size(); ++i) {
        const std::int64_t pixel = at >> 16;
        axis.First[i] = static_cast<std::int32_t>(std::max<std::int64_t>(0, pixel));
        if (axis.Grows) {
            // The last source pixel has none after it to blend with.
            axis.Weight[i] =
                pixel < 0 || pixel >= from - 1 ? 0 : static_cast<std::int32_t>((at >> 8) & 0xFF);
        } else {
            axis.Weight[i] =
                static_cast<std::int32_t>(((0x10000 - (at & 0xFFFF)) * axis.Full) >> 16);
        }
        at += step;
    }
    return axis;
}

/// Three components, each a weighted sum.
struct Sum {
    std::uint32_t C0 = 0;
    std::uint32_t C1 = 0;
    std::uint32_t C2 = 0;
};

inline void AddWeighted(Sum& sum, std::uint32_t pixel, std::uint32_t weight) {
    sum.C0 += (pixel & 0xFFu) * weight;
    sum.C1 += ((pixel >> 8) & 0xFFu) * weight;
    sum.C2 += ((pixel >> 16) & 0xFFu) * weight;
}

/// The pixels a shrinking axis covers from `pixel` on, `step` apart: the first with its own
/// weight, the whole ones with `full`, the last with what is left of kWhole.
inline Sum AreaSum(const std::uint32_t* pixel, std::ptrdiff_t step, std::int32_t first,
                   std::int32_t full) {
    Sum sum;
    AddWeighted(sum, *pixel, static_cast<std::uint32_t>(first));
    std::int32_t rest = kWhole - first;
    for (; rest > full; rest -= full) {
        pixel += step;
        AddWeighted(sum, *pixel, static_cast<std::uint32_t>(full));
    }
    pixel += step;
    AddWeighted(sum, *pixel, static_cast<std::uint32_t>(rest));
    return sum;
}

/// a and b blended with b's weight w of 256, rounded down.
inline Sum Blend(const Sum& a, const Sum& b, std::uint32_t w) {
    return {(a.C0 * (256 - w) + b.C0 * w) >> 8, (a.C1 * (256 - w) + b.C1 * w) >> 8,
            (a.C2 * (256 - w) + b.C2 * w) >> 8};
}

inline std::uint32_t Pack(const Sum& sum, int shift) {
    return (sum.C0 >> shift) | ((sum.C1 >> shift) << 8) | ((sum.C2 >> shift) << 16);
}

/// Two pixels blended component by component, with b's weight w of 256, rounded down: red and
/// blue side by side in one product (each at most 255 * 256, so neither reaches the other),
/// green in another.
inline std::uint32_t BlendPixels(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
    constexpr std::uint32_t kRedBlue = 0x00FF00FFu;
    const std::uint32_t v = 256 - w;
    const std::uint32_t redBlue = (((a & kRedBlue) * v + (b & kRedBlue) * w) >> 8) & kRedBlue;
    const std::uint32_t green = (((a >> 8) & 0xFFu) * v + ((b >> 8) & 0xFFu) * w) & 0xFF00u;
    return redBlue | green;
}

/// BlendPixels(a, b, 64) without its products: 64 * (3a + b) / 256 is (3a + b) / 4, rounded
/// down all the same, and each component's sum (at most 1020) stays in its own lane.
inline std::uint32_t QuarterBlend(std::uint32_t a, std::uint32_t b) {
    constexpr std::uint32_t kRedBlue = 0x00FF00FFu;
    constexpr std::uint32_t kGreen = 0x0000FF00u;
    const std::uint32_t redBlue = (((a & kRedBlue) * 3 + (b & kRedBlue)) >> 2) & kRedBlue;
    const std::uint32_t green = (((a & kGreen) * 3 + (b & kGreen)) >> 2) & kGreen;
    return redBlue | green;
}

/// Whether a growing axis takes every source pixel twice, at a quarter and three quarters of
/// the way to the next, and the end pixels as they are: the exact doubling.
bool Doubles(const Axis& axis, std::int32_t from) {
    const auto size = static_cast<std::size_t>(from);
    if (!axis.Grows || from < 2 || axis.First.size() != 2 * size) {
        return false;
    }
    bool doubles = axis.First[0] == 0 && axis.Weight[0] == 0 &&
                   axis.First[2 * size - 1] == from - 1 && axis.Weight[2 * size - 1] == 0;
    for (std::size_t k = 0; k + 1 < size; ++k) {
        const auto pixel = static_cast<std::int32_t>(k);
        doubles = doubles && axis.First[2 * k + 1] == pixel && axis.Weight[2 * k + 1] == 64 &&
                  axis.First[2 * k + 2] == pixel && axis.Weight[2 * k + 2] == 192;
    }
    return doubles;
}

/// Source columns blended down and doubled across at a time, on the stack.
constexpr std::size_t kDoubledColumns = 1024;

/// The row of a picture grown to twice its width (and grown in height) from `down`, the source
/// row blended with the one below it: as the general path makes it, but in loops without a
/// lookup or a branch per pixel.
template <typename Down>
void DoubledRow(std::size_t columns, std::uint32_t* out, Down down) {
    std::uint32_t blended[kDoubledColumns + 1];
    out[0] = down(0);
    for (std::size_t start = 0; start + 1 < columns; start += kDoubledColumns) {
        const std::size_t pairs = std::min(kDoubledColumns, columns - 1 - start);
        for (std::size_t i = 0; i <= pairs; ++i) {
            blended[i] = down(start + i);
        }
        std::uint32_t* to = out + 2 * start + 1;
        for (std::size_t i = 0; i < pairs; ++i) {
            to[2 * i] = QuarterBlend(blended[i], blended[i + 1]);
            to[2 * i + 1] = QuarterBlend(blended[i + 1], blended[i]);
        }
    }
    out[2 * columns - 1] = down(columns - 1);
}

void DoubledRow(const std::uint32_t* row, std::ptrdiff_t stride, std::size_t columns,
                std::uint32_t w, std::uint32_t* out) {
    const std::uint32_t* below = row + stride;
    // Doubling the height too gives the weights 0, 64 and 192 only.
    switch (w) {
        case 0:
            DoubledRow(columns, out, [row](std::size_t i) { return row[i] & 0xFFFFFFu; });
            break;
        case 64:
            DoubledRow(columns, out,
                       [row, below](std::size_t i) { return QuarterBlend(row[i], below[i]); });
            break;
        case 192:
            DoubledRow(columns, out,
                       [row, below](std::size_t i) { return QuarterBlend(below[i], row[i]); });
            break;
        default:
            DoubledRow(columns, out,
                       [row, below, w](std::size_t i) { return BlendPixels(row[i], below[i], w); });
            break;
    }
}

}  // namespace

SmoothScaler::SmoothScaler(const std::uint32_t* source, std::int32_t sourceWidth,
                           std::int32_t sourceHeight, std::int32_t targetWidth,
                           std::int32_t targetHeight, Paths paths)
    : source_(source),
      sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      across_(MakeAxis(sourceWidth, targetWidth)),
      down_(MakeAxis(sourceHeight, targetHeight)),
      doubles_(paths == Paths::Any && down_.Grows && Doubles(across_, sourceWidth)) {}

void SmoothScaler::Row(std::int32_t target, std::uint32_t* out) const {
    Row(target, out, source_, 0);
}

std::pair<std::int32_t, std::int32_t> SmoothScaler::SourceRows(std::int32_t begin,
                                                               std::int32_t end) const {
    if (begin >= end) {
        return {0, 0};
    }
    const auto last = static_cast<std::size_t>(end - 1);
    // A blend or area sum reads the rows after its first: one more when growing, as many as
    // the area spans (and the one its last weight falls on) when shrinking.
    std::int32_t after = 1;
    if (!down_.Grows) {
        for (std::int32_t rest = kWhole - down_.Weight[last]; rest > down_.Full;
             rest -= down_.Full) {
            ++after;
        }
    }
    return {down_.First[static_cast<std::size_t>(begin)],
            std::min(sourceHeight_, down_.First[last] + after + 1)};
}

void SmoothScaler::Row(std::int32_t target, std::uint32_t* out, const std::uint32_t* band,
                       std::int32_t bandFirst) const {
    const auto y = static_cast<std::size_t>(target);
    const auto stride = static_cast<std::ptrdiff_t>(sourceWidth_);
    const std::size_t width = across_.First.size();
    const std::uint32_t* row = band + (down_.First[y] - bandFirst) * stride;
    const std::int32_t yWeight = down_.Weight[y];
    if (doubles_) {
        DoubledRow(row, stride, static_cast<std::size_t>(sourceWidth_),
                   static_cast<std::uint32_t>(yWeight), out);
    } else if (across_.Grows && down_.Grows) {
        // The vertical blend once per source pixel, then the horizontal one between those:
        // the same sums as blending the four neighbours of each target pixel.
        const auto w = static_cast<std::uint32_t>(yWeight);
        const auto columns = static_cast<std::size_t>(sourceWidth_);
        std::vector<std::uint32_t> blended(columns);
        if (w > 0) {
            for (std::size_t i = 0; i < columns; ++i) {
                blended[i] = BlendPixels(row[i], row[static_cast<std::ptrdiff_t>(i) + stride], w);
            }
        } else {
            for (std::size_t i = 0; i < columns; ++i) {
                blended[i] = row[i] & 0xFFFFFFu;
            }
        }
        for (std::size_t x = 0; x < width; ++x) {
            const auto f = static_cast<std::size_t>(across_.First[x]);
            const auto xw = static_cast<std::uint32_t>(across_.Weight[x]);
            out[x] = xw > 0 ? BlendPixels(blended[f], blended[f + 1], xw) : blended[f];
        }
    } else if (across_.Grows) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t* p = row + across_.First[x];
            Sum sum = AreaSum(p, stride, yWeight, down_.Full);
            if (const auto xw = static_cast<std::uint32_t>(across_.Weight[x]); xw > 0) {
                sum = Blend(sum, AreaSum(p + 1, stride, yWeight, down_.Full), xw);
            }
            out[x] = Pack(sum, 14);
        }
    } else if (down_.Grows) {
        const auto w = static_cast<std::uint32_t>(yWeight);
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t* p = row + across_.First[x];
            Sum sum = AreaSum(p, 1, across_.Weight[x], across_.Full);
            if (w > 0) {
                sum = Blend(sum, AreaSum(p + stride, 1, across_.Weight[x], across_.Full), w);
            }
            out[x] = Pack(sum, 14);
        }
    } else {
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t* p = row + across_.First[x];
            // Each row's sum loses 4 bits so that the sum of rows fits 32 bits.
            auto rowSum = [&](std::uint32_t weight) {
                const Sum s = AreaSum(p, 1, across_.Weight[x], across_.Full);
                return Sum{(s.C0 >> 4) * weight, (s.C1 >> 4) * weight, (s.C2 >> 4) * weight};
            };
            auto add = [](Sum& to, const Sum& s) {
                to.C0 += s.C0;
                to.C1 += s.C1;
                to.C2 += s.C2;
            };
            Sum sum = rowSum(static_cast<std::uint32_t>(yWeight));
            std::int32_t rest = kWhole - yWeight;
            for (; rest > down_.Full; rest -= down_.Full) {
                p += stride;
                add(sum, rowSum(static_cast<std::uint32_t>(down_.Full)));
            }
            p += stride;
            add(sum, rowSum(static_cast<std::uint32_t>(rest)));
            out[x] = Pack(sum, 24);
        }
    }
}

void SmoothScale(const std::uint32_t* source, std::int32_t sourceWidth, std::int32_t sourceHeight,
                 std::uint32_t* target, std::int32_t targetWidth, std::int32_t targetHeight,
                 unsigned workers) {
    const SmoothScaler scaler(source, sourceWidth, sourceHeight, targetWidth, targetHeight);
    const auto width = static_cast<std::size_t>(targetWidth);
    const std::int64_t pixels = std::int64_t{sourceWidth} * sourceHeight;
    const auto threads = static_cast<unsigned>(
        std::clamp<std::int64_t>(pixels / kPixelsPerThread, 1, std::max(workers, 1u)));
    util::ParallelChunks(static_cast<std::size_t>(targetHeight), 1, threads,
                         [&](std::size_t begin, std::size_t end, unsigned /*chunk*/) {
                             for (std::size_t y = begin; y < end; ++y) {
                                 scaler.Row(static_cast<std::int32_t>(y), target + y * width);
                             }
                         });
}

}  // namespace levrano::imaging
