#include "imaging/median_cut.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace levrano::imaging {

namespace {

/// Colour -> palette index for up to 256 colours: open addressing over 1024 slots.
class ExactPalette {
  public:
    ExactPalette() { keys_.fill(kEmpty); }

    /// Index of `colour`, adding it; -1 once a 257th colour turns up.
    int IndexOf(Colour colour) {
        std::uint32_t slot = (colour * 2654435761u) >> 22;
        while (true) {
            if (keys_[slot] == colour) {
                return values_[slot];
            }
            if (keys_[slot] == kEmpty) {
                if (palette_.size() == 256) {
                    return -1;
                }
                keys_[slot] = colour;
                values_[slot] = static_cast<std::uint8_t>(palette_.size());
                palette_.push_back(colour);
                return values_[slot];
            }
            slot = (slot + 1) & 1023u;
        }
    }
    std::vector<Colour>& Palette() { return palette_; }

  private:
    static constexpr Colour kEmpty = 0xFFFFFFFFu;  // no real colour has the top byte set
    std::array<Colour, 1024> keys_{};
    std::array<std::uint8_t, 1024> values_{};
    std::vector<Colour> palette_;
};

constexpr int kBinBits = 5;
constexpr int kBins = 1 << (3 * kBinBits);
constexpr std::size_t kPaletteSize = 256;
constexpr int kRefinementRounds = 3;

int BinOf(int r, int g, int b) {
    return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
}

int BinOf(Colour c) {
    return static_cast<int>(((RedOf(c) >> 3) << 10) | ((GreenOf(c) >> 3) << 5) | (BlueOf(c) >> 3));
}

struct Bin {
    std::uint64_t count = 0;
    std::uint64_t sum[3] = {0, 0, 0};
};

/// Red (axis 0), green (1) or blue (2) coordinate of a bin number.
int Coordinate(int bin, int axis) {
    return (bin >> (kBinBits * (2 - axis))) & ((1 << kBinBits) - 1);
}

/// The 15-bit colour histogram: every bin, and the numbers of those that some pixel fell in.
struct Histogram {
    std::vector<Bin> bins = std::vector<Bin>(kBins);
    std::vector<int> used;

    [[nodiscard]] const Bin& operator[](int bin) const {
        return bins[static_cast<std::size_t>(bin)];
    }
};

struct Box {
    std::size_t first = 0;  // range in the list of used bins
    std::size_t last = 0;   // one past
    std::uint64_t count = 0;
    int axis = 0;
    int extent = 0;
};

/// Palette index of every bin, filled in as bins are assigned.
using BinIndex = std::vector<std::uint8_t>;

/// Step 1, binning: counts and colour sums per bin.
Histogram BinColours(std::span<const Colour> pixels) {
    Histogram histogram;
    for (Colour c : pixels) {
        Bin& bin = histogram.bins[static_cast<std::size_t>(BinOf(c))];
        ++bin.count;
        bin.sum[0] += RedOf(c);
        bin.sum[1] += GreenOf(c);
        bin.sum[2] += BlueOf(c);
    }
    for (int i = 0; i < kBins; ++i) {
        if (histogram[i].count != 0) {
            histogram.used.push_back(i);
        }
    }
    return histogram;
}

/// Population of a box, and the axis along which its bins spread furthest.
void Measure(const Histogram& histogram, Box& box) {
    int lo[3] = {31, 31, 31};
    int hi[3] = {0, 0, 0};
    box.count = 0;
    for (std::size_t i = box.first; i < box.last; ++i) {
        const int b = histogram.used[i];
        box.count += histogram[b].count;
        for (int a = 0; a < 3; ++a) {
            const int v = Coordinate(b, a);
            lo[a] = std::min(lo[a], v);
            hi[a] = std::max(hi[a], v);
        }
    }
    box.axis = 0;
    box.extent = hi[0] - lo[0];
    for (int a = 1; a < 3; ++a) {
        if (hi[a] - lo[a] > box.extent) {
            box.axis = a;
            box.extent = hi[a] - lo[a];
        }
    }
}

/// The box to split next: the largest spread weighted by its population; boxes.size() when no
/// box has two bins left.
std::size_t BoxToSplit(const std::vector<Box>& boxes) {
    std::size_t pick = boxes.size();
    double best = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        if (b.last - b.first < 2) {
            continue;
        }
        const double score = static_cast<double>(b.count) * b.extent * b.extent;
        if (pick == boxes.size() || score > best) {
            pick = i;
            best = score;
        }
    }
    return pick;
}

/// Step 2, box splitting: cuts boxes at the median of their widest axis until there are a
/// palette's worth or none can be cut. Reorders the used bins so that each box is a range.
std::vector<Box> SplitBoxes(Histogram& histogram) {
    std::vector<int>& used = histogram.used;
    std::vector<Box> boxes;
    boxes.push_back({0, used.size(), 0, 0, 0});
    Measure(histogram, boxes[0]);
    while (boxes.size() < kPaletteSize) {
        const std::size_t pick = BoxToSplit(boxes);
        if (pick == boxes.size()) {
            break;
        }
        Box box = boxes[pick];
        const int axis = box.axis;
        auto begin = used.begin() + static_cast<std::ptrdiff_t>(box.first);
        auto end = used.begin() + static_cast<std::ptrdiff_t>(box.last);
        std::sort(begin, end,
                  [&](int a, int b) { return Coordinate(a, axis) < Coordinate(b, axis); });
        std::uint64_t half = 0;
        std::size_t cut = box.first + 1;
        for (std::size_t i = box.first; i + 1 < box.last; ++i) {
            half += histogram[used[i]].count;
            cut = i + 1;
            if (2 * half >= box.count) {
                break;
            }
        }
        Box lower{box.first, cut, 0, 0, 0};
        Box upper{cut, box.last, 0, 0, 0};
        Measure(histogram, lower);
        Measure(histogram, upper);
        boxes[pick] = lower;
        boxes.push_back(upper);
    }
    return boxes;
}

/// The palette entries the boxes start from: the mean colour of each.
std::vector<Colour> MeanColours(const Histogram& histogram, const std::vector<Box>& boxes) {
    std::vector<Colour> palette;
    for (const Box& box : boxes) {
        std::uint64_t sum[3] = {0, 0, 0};
        for (std::size_t i = box.first; i < box.last; ++i) {
            const Bin& bin = histogram[histogram.used[i]];
            for (int a = 0; a < 3; ++a) {
                sum[a] += bin.sum[a];
            }
        }
        auto mean = [&](int a) {
            return static_cast<std::uint32_t>((sum[a] + box.count / 2) / box.count);
        };
        palette.push_back(Rgb(mean(0), mean(1), mean(2)));
    }
    return palette;
}

/// The palette entry nearest to (r, g, b); the first of equals.
std::uint8_t NearestEntry(const std::vector<Colour>& palette, std::int64_t r, std::int64_t g,
                          std::int64_t b) {
    std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
    std::size_t best = 0;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const Colour p = palette[i];
        const std::int64_t dr = r - RedOf(p);
        const std::int64_t dg = g - GreenOf(p);
        const std::int64_t db = b - BlueOf(p);
        const std::int64_t d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return static_cast<std::uint8_t>(best);
}

/// Step 4, assignment: every used bin goes to the entry nearest its mean colour.
void AssignBins(const Histogram& histogram, const std::vector<Colour>& palette,
                BinIndex& binIndex) {
    for (int b : histogram.used) {
        const Bin& bin = histogram[b];
        std::int64_t c[3];
        for (int a = 0; a < 3; ++a) {
            c[a] = static_cast<std::int64_t>((bin.sum[a] + bin.count / 2) / bin.count);
        }
        binIndex[static_cast<std::size_t>(b)] = NearestEntry(palette, c[0], c[1], c[2]);
    }
}

/// Step 3, refinement: a few rounds of moving every entry to the mean of its bins (Lloyd's
/// method) lower the error that the box boundaries left; the bins are assigned again after each.
void Refine(const Histogram& histogram, std::vector<Colour>& palette, BinIndex& binIndex) {
    AssignBins(histogram, palette, binIndex);
    for (int round = 0; round < kRefinementRounds; ++round) {
        std::vector<Bin> means(palette.size());
        for (int b : histogram.used) {
            const Bin& bin = histogram[b];
            Bin& mean = means[binIndex[static_cast<std::size_t>(b)]];
            mean.count += bin.count;
            for (int a = 0; a < 3; ++a) {
                mean.sum[a] += bin.sum[a];
            }
        }
        for (std::size_t i = 0; i < means.size(); ++i) {
            const Bin& mean = means[i];
            if (mean.count == 0) {
                continue;  // an entry that lost all its bins keeps its colour
            }
            auto component = [&](int a) {
                return static_cast<std::uint32_t>((mean.sum[a] + mean.count / 2) / mean.count);
            };
            palette[i] = Rgb(component(0), component(1), component(2));
        }
        AssignBins(histogram, palette, binIndex);
    }
}

/// Every pixel takes the entry of its bin.
void MapPixels(std::span<const Colour> pixels, const BinIndex& binIndex,
               std::vector<std::uint8_t>& indices) {
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        indices[i] = binIndex[static_cast<std::size_t>(BinOf(pixels[i]))];
    }
}

/// Step 5, dithering (Floyd-Steinberg): the error of each pixel goes to its right and lower
/// neighbours. Shifted colours can land in bins that no pixel had; those get their nearest
/// entry on first use.
void Dither(std::span<const Colour> pixels, std::int32_t width, const Histogram& histogram,
            const std::vector<Colour>& palette, BinIndex& binIndex,
            std::vector<std::uint8_t>& indices) {
    std::vector<bool> known(kBins, false);
    for (int b : histogram.used) {
        known[static_cast<std::size_t>(b)] = true;
    }
    auto nearest = [&](int r, int g, int b) {
        const auto bin = static_cast<std::size_t>(BinOf(r, g, b));
        if (!known[bin]) {
            binIndex[bin] = NearestEntry(palette, r, g, b);
            known[bin] = true;
        }
        return binIndex[bin];
    };
    const auto w = static_cast<std::size_t>(width);
    // Errors in sixteenths, three per pixel, for this row and the next (one spare each side).
    std::vector<int> current(3 * (w + 2), 0);
    std::vector<int> next(3 * (w + 2), 0);
    for (std::size_t start = 0; start < pixels.size(); start += w) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t x = 0; x < w && start + x < pixels.size(); ++x) {
            const Colour c = pixels[start + x];
            const std::uint32_t source[3] = {RedOf(c), GreenOf(c), BlueOf(c)};
            int wanted[3];
            for (int a = 0; a < 3; ++a) {
                const int e = current[3 * (x + 1) + static_cast<std::size_t>(a)];
                wanted[a] =
                    std::clamp(static_cast<int>(source[a]) + (e >= 0 ? e + 8 : e - 8) / 16, 0, 255);
            }
            const std::uint8_t index = nearest(wanted[0], wanted[1], wanted[2]);
            indices[start + x] = index;
            const Colour got = palette[index];
            const int chosen[3] = {static_cast<int>(RedOf(got)), static_cast<int>(GreenOf(got)),
                                   static_cast<int>(BlueOf(got))};
            for (int a = 0; a < 3; ++a) {
                const int error = wanted[a] - chosen[a];
                const auto ua = static_cast<std::size_t>(a);
                current[3 * (x + 2) + ua] += 7 * error;
                next[3 * x + ua] += 3 * error;
                next[3 * (x + 1) + ua] += 5 * error;
                next[3 * (x + 2) + ua] += error;
            }
        }
        std::swap(current, next);
    }
}

/// Median cut over a 15-bit colour histogram; the palette entries are the mean colours of the
/// boxes, refined, and every bin maps to its nearest palette entry.
ReducedColours MedianCut(std::span<const Colour> pixels, std::int32_t width, bool dither) {
    Histogram histogram = BinColours(pixels);
    const std::vector<Box> boxes = SplitBoxes(histogram);
    ReducedColours out;
    out.Palette = MeanColours(histogram, boxes);
    BinIndex binIndex(kBins, 0);
    Refine(histogram, out.Palette, binIndex);
    out.Indices.resize(pixels.size());
    if (!dither || width < 1) {
        MapPixels(pixels, binIndex, out.Indices);
    } else {
        Dither(pixels, width, histogram, out.Palette, binIndex, out.Indices);
    }
    return out;
}

}  // namespace

std::optional<ReducedColours> ExactColours(std::span<const Colour> pixels) {
    ReducedColours out;
    ExactPalette exact;
    Colour last = 0;
    int lastIndex = -1;
    // The indices are written only once the first rows have not already given up: a photograph
    // then never touches the pages of a picture-sized buffer.
    constexpr std::size_t kProbe = std::size_t{1} << 16;
    const std::size_t probe = std::min(pixels.size(), kProbe);
    for (std::size_t i = 0; i < probe; ++i) {
        const Colour c = pixels[i] & 0x00FFFFFFu;
        if (c != last || lastIndex < 0) {
            lastIndex = exact.IndexOf(c);
            last = c;
            if (lastIndex < 0) {
                return std::nullopt;
            }
        }
    }
    out.Indices.resize(pixels.size());
    lastIndex = -1;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const Colour c = pixels[i] & 0x00FFFFFFu;
        if (c != last || lastIndex < 0) {
            lastIndex = exact.IndexOf(c);
            last = c;
            if (lastIndex < 0) {
                return std::nullopt;
            }
        }
        out.Indices[i] = static_cast<std::uint8_t>(lastIndex);
    }
    out.Palette = std::move(exact.Palette());
    out.Exact = true;
    return out;
}

ReducedColours ReduceColours(std::span<const Colour> pixels, std::int32_t width, bool dither) {
    std::optional<ReducedColours> exact = ExactColours(pixels);
    if (!exact) {
        return MedianCut(pixels, width, dither);
    }
    return std::move(*exact);
}

}  // namespace levrano::imaging
