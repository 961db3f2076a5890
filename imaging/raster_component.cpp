/*
 * Keeps a picture in memory as either true-colour values or palette indices, and creates, draws
 * on, reshapes, recolours and saves it. Allocate sets up one of the two pixel stores, and indexed_
 * decides which store the other methods use. Drawing methods clip in 64-bit coordinates and then
 * write through SetPixel or FillSpan, which check no bounds. In an indexed canvas these get their
 * index from CachedIndex and PaletteIndex, which add missing colours. Saving hands the pixels to
 * the GIF or PNG encoder, after reducing a true-colour canvas to a palette where the format or the
 * colour count calls for it.
 */
#include "imaging/raster_component.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include "imaging/decoded_image.h"
#include "imaging/gif_file.h"
#include "imaging/pixel_font.h"
#include "imaging/png_writer.h"
#include "imaging/smooth_scale.h"
#include "util/error.h"
#include "util/format.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

// A fresh canvas's pages are first touched when it is filled: on several threads when large.
// Beyond about eight the threads mostly wait for each other in the kernel's page handling
// (measured: four 25 MB canvases 11.9 ms on one thread, 4.0 on eight, 7.0 on fifteen).
constexpr std::size_t kMinFillBytesPerThread = std::size_t{1} << 20;
constexpr unsigned kMaxFillThreads = 8;
/// Pixels a thread at least for whole-canvas passes: small pictures stay on the calling thread.
constexpr std::size_t kMinChunkPixels = std::size_t{1} << 18;

// Splits the range so that a thread gets at least 1 MiB, which is 262,144 elements for a 4-byte
// Colour. The chunks are disjoint, so the threads need no locking.
template <class T>
void FillInParallel(T* pixels, std::size_t count, T value) {
    const std::size_t minChunk = std::max<std::size_t>(1, kMinFillBytesPerThread / sizeof(T));
    util::ParallelChunks(count, minChunk, std::min(util::WorkerCount(), kMaxFillThreads),
                         [&](std::size_t begin, std::size_t end, unsigned) {
                             std::fill(pixels + begin, pixels + end, value);
                         });
}

/// The part of a rectangle on a canvas, as half-open bounds (empty when x1 <= x0 or y1 <= y0);
/// 64-bit so that no corner can overflow.
struct Clipped {
    std::int64_t x0, y0, x1, y1;
};

// The sides are widened to 64 bits before the addition, so x + width cannot wrap near the 32-bit
// limits. For x = -5 and width 20 on a canvas 10 wide, the result runs from 0 to 10. A zero or
// negative width, or a rectangle wholly outside, gives x1 <= x0, which callers must test before
// using the bounds.
Clipped ClipToCanvas(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                     std::int32_t canvasWidth, std::int32_t canvasHeight) {
    return {std::max<std::int64_t>(x, 0), std::max<std::int64_t>(y, 0),
            std::min<std::int64_t>(std::int64_t{x} + width, canvasWidth),
            std::min<std::int64_t>(std::int64_t{y} + height, canvasHeight)};
}

// Clears the unused top byte. Stored colours and palette entries go through this mask, so two
// values that differ only in that byte count as the same colour.
constexpr Colour kColourMask = 0x00FFFFFFu;

[[noreturn]] void Throw(ErrorNumber number, const std::string& text) {
    throw LevranoError(number, text);
}

std::string SizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Sides below 1 are InvalidArgument, while a canvas that is too large is Overflow. The product of
// two 32-bit sides fits in 64 bits, so the comparison itself cannot wrap: 46341 x 46341 gives
// 2,147,488,281 and is refused for exceeding the 32-bit limit.
void CheckSize(std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1) {
        Throw(ErrorNumber::InvalidArgument,
              "Invalid canvas size " + SizeText(width, height) + ": both sides must be at least 1");
    }
    const std::int64_t pixels = width * height;
    if (pixels > std::numeric_limits<std::int32_t>::max() ||
        static_cast<std::uint64_t>(pixels) * sizeof(Colour) > kMaxImageBytes) {
        Throw(ErrorNumber::Overflow,
              "Canvas of " + SizeText(width, height) + " pixels is larger than the program allows");
    }
}

// Both factors are widened before multiplying. Neither coordinate is checked, and x may equal
// width, which gives the position just past the row, as FillSpan needs for its end.
std::size_t Offset(std::int64_t x, std::int64_t y, std::int32_t width) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(x);
}

// Wide enough for the products of two 32-bit spans in the line routine.
__extension__ using Wide = __int128;

}  // namespace

// Replaces the canvas only once the new one is complete. The local vectors are filled first and
// then moved in, and the size, mode and cache fields change after the last step that can throw.
void RasterComponent::Allocate(std::int32_t width, std::int32_t height, bool indexed,
                               Colour background) {
    CheckSize(width, height);
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    background &= kColourMask;
    try {
        // Build the new canvas aside so that a failure leaves the old one intact.
        CanvasPixels<Colour> rgb;
        CanvasPixels<std::uint8_t> index;
        std::vector<Colour> palette;
        if (indexed) {
            // The order matters: reserve obtains the memory without touching it, the huge-page
            // advice is given while the pages are still unused, and resize leaves the elements
            // unwritten because of the allocator. The parallel fill is then the first to touch the
            // pages.
            index.reserve(pixels);
            AdviseHugePages(index.data(), pixels);
            index.resize(pixels);
            FillInParallel(index.data(), pixels, std::uint8_t{0});
            // The background becomes entry 0, which is why the indices were filled with 0. One of
            // the 256 palette places is therefore taken from the start.
            palette.push_back(background);
        } else {
            rgb.reserve(pixels);
            AdviseHugePages(rgb.data(), pixels * sizeof(Colour));
            rgb.resize(pixels);
            FillInParallel(rgb.data(), pixels, background);
        }
        rgb_ = std::move(rgb);
        index_ = std::move(index);
        palette_ = std::move(palette);
    } catch (const std::bad_alloc&) {
        Throw(ErrorNumber::OutOfMemory,
              "Not enough memory for a canvas of " + SizeText(width, height) + " pixels");
    }
    width_ = width;
    height_ = height;
    indexed_ = indexed;
    // The palette has been replaced, so an index remembered from the old one could point at a
    // different colour or past the end.
    cacheValid_ = false;
}

void RasterComponent::CreateCanvas(std::int32_t width, std::int32_t height, Colour background) {
    Allocate(width, height, false, background);
}

void RasterComponent::CreateIndexedCanvas(std::int32_t width, std::int32_t height,
                                          Colour background) {
    Allocate(width, height, true, background);
}

// Converts through lookup tables into a separate canvas, then moves that into this one. A refused
// layout or a failed allocation therefore leaves the current canvas as it was.
void RasterComponent::FromBitmap(const DecodedImage& bitmap) {
    if (bitmap.Empty() || (bitmap.Channels != 1 && bitmap.Channels != 3) || bitmap.ValueBits < 1 ||
        bitmap.ValueBits > 16 || (bitmap.Type == SampleType::U8 && bitmap.ValueBits > 8)) {
        Throw(ErrorNumber::Unsupported, "The decoded image cannot be shown: unexpected layout");
    }
    // One table per component for its value range (bit-field BMPs give each its own width);
    // values beyond the range (malformed files) show as the top.
    const std::size_t entries = bitmap.Type == SampleType::U16 ? 65536 : 256;
    std::array<std::vector<std::uint8_t>, 3> tables;
    for (std::size_t c = 0; c < 3; ++c) {
        // A component width of 0 means that none was given separately, and the common ValueBits
        // applies.
        const int bits = bitmap.ComponentBits[c] != 0 ? bitmap.ComponentBits[c] : bitmap.ValueBits;
        if (bits < 1 || bits > 16) {
            Throw(ErrorNumber::Unsupported, "The decoded image cannot be shown: components of " +
                                                std::to_string(bits) + " bits");
        }
        // The top value of the range maps to 255. Adding top before dividing by 2 * top rounds to
        // nearest in integers: with 5 bits, top is 31 and v = 16 gives (8160 + 31) / 62 = 132.
        // Entries above top keep the 255 they were assigned.
        const std::uint32_t top = (std::uint32_t{1} << bits) - 1;
        tables[c].assign(entries, 255);
        for (std::uint32_t v = 0; v <= top && v < entries; ++v) {
            tables[c][v] = static_cast<std::uint8_t>((2 * v * 255 + top) / (2 * top));
        }
    }
    const std::vector<std::uint8_t>& red = tables[0];
    const std::vector<std::uint8_t>& green = tables[1];
    const std::vector<std::uint8_t>& blue = tables[2];
    RasterComponent canvas;
    canvas.CreateCanvas(bitmap.Width, bitmap.Height, 0);
    const auto width = static_cast<std::size_t>(bitmap.Width);
    auto convertRow = [&](std::int32_t y) {
        Colour* out = canvas.RgbRow(y);
        // Generic over the row pointer, so the same loops serve 8-bit and 16-bit samples.
        // Three-channel rows are interleaved, with pixel x starting at sample 3 * x.
        auto convert = [&](auto row) {
            if (bitmap.Channels == 1) {
                for (std::size_t x = 0; x < width; ++x) {
                    const std::uint32_t v = red[row[x]];
                    out[x] = Rgb(v, v, v);
                }
            } else {
                for (std::size_t x = 0; x < width; ++x) {
                    out[x] = Rgb(red[row[3 * x]], green[row[3 * x + 1]], blue[row[3 * x + 2]]);
                }
            }
        };
        if (bitmap.Type == SampleType::U16) {
            convert(bitmap.Row16(y));
        } else {
            convert(bitmap.Row8(y));
        }
    };
    // The minimum chunk is given in rows, so the pixel threshold is divided by the width. A
    // picture wider than the threshold would give 0, hence the minimum of one row. Each row is
    // written by one thread only.
    util::ParallelChunks(static_cast<std::size_t>(bitmap.Height),
                         std::max<std::size_t>(1, kMinChunkPixels / width), util::WorkerCount(),
                         [&](std::size_t first, std::size_t end, unsigned) {
                             for (std::size_t y = first; y < end; ++y) {
                                 convertRow(static_cast<std::int32_t>(y));
                             }
                         });
    // The move assignment below replaces every member, so these settings are copied first or they
    // would fall back to their defaults. The same assignment clears rawRendering_, which is why
    // FromRawRendering sets it only after this call.
    canvas.pen_ = pen_;
    canvas.fill_ = fill_;
    canvas.textSize_ = textSize_;
    canvas.outputFormat_ = outputFormat_;
    canvas.dither_ = dither_;
    *this = std::move(canvas);
}

void RasterComponent::SetOutputFormat(CanvasFormat format) {
    if (format != CanvasFormat::Gif && format != CanvasFormat::Png) {
        Throw(ErrorNumber::Unsupported, "Output format " +
                                            std::to_string(static_cast<int>(format)) +
                                            " is not supported (only 2, GIF, and 3, PNG)");
    }
    outputFormat_ = format;
}

template <class Fn>
void RasterComponent::WithPicture(const std::string& path, Fn&& fn) const {
    if (width_ == 0) {
        Throw(ErrorNumber::InvalidArgument, "Cannot save '" + path + "': there is no canvas");
    }
    if (indexed_) {
        fn(IndexedPicture{width_, height_, index_, palette_});
        return;
    }
    ReducedColours reduced;
    try {
        reduced = ReduceColours(rgb_, width_, dither_);
    } catch (const std::bad_alloc&) {
        Throw(ErrorNumber::OutOfMemory, "Not enough memory to save '" + path + "'");
    }
    // Called outside the try block, so an exception thrown by fn reaches the caller unchanged and
    // is not reported as a failure of the colour reduction.
    fn(IndexedPicture{width_, height_, reduced.Indices, reduced.Palette});
}

// PNG goes through the same OutputFile route as a group of files, with a group of one. GIF takes
// the palette picture from WithPicture straight to WriteGif.
void RasterComponent::SaveFile(const std::string& path) const {
    if (outputFormat_ == CanvasFormat::Png) {
        const OutputFile file = OutputFor(path);
        WriteAllOrNothing(std::span<const OutputFile>(&file, 1));
        return;
    }
    WithPicture(path, [&](const IndexedPicture& picture) { WriteGif(path, picture); });
}

void RasterComponent::EncodePngTo(const std::string& path, int descriptor) const {
    if (width_ == 0) {
        Throw(ErrorNumber::InvalidArgument, "Cannot save '" + path + "': there is no canvas");
    }
    if (indexed_) {
        EncodePng(path, IndexedPicture{width_, height_, index_, palette_}, descriptor);
        return;
    }
    // The result is empty when the colours do not fit a palette exactly. Dithering plays no part
    // here, unlike in WithPicture, because PNG can store the full colours instead.
    std::optional<ReducedColours> reduced;
    try {
        reduced = ExactColours(rgb_);
    } catch (const std::bad_alloc&) {
        Throw(ErrorNumber::OutOfMemory, "Not enough memory to save '" + path + "'");
    }
    // A palette when it holds every colour exactly; otherwise every colour as it is.
    if (reduced) {
        EncodePng(path, IndexedPicture{width_, height_, reduced->Indices, reduced->Palette},
                  descriptor);
    } else {
        EncodePng(path, RgbPicture{width_, height_, rgb_, quick_}, descriptor);
    }
}

IndexedPicture RasterComponent::IndexedView() const {
    if (width_ == 0 || !indexed_) {
        Throw(ErrorNumber::InvalidArgument, "There is no indexed canvas to write");
    }
    return IndexedPicture{width_, height_, index_, palette_};
}

// The format is chosen now, but the pixels are read only when the callback runs, so drawing done
// in between appears in the file. The path is captured by value because the callback can outlive
// the argument.
OutputFile RasterComponent::OutputFor(const std::string& path) const {
    if (outputFormat_ == CanvasFormat::Png) {
        return OutputFile{path, "PNG file",
                          [this, path](int descriptor) { EncodePngTo(path, descriptor); }};
    }
    return OutputFile{path, "GIF file", [this, path](int descriptor) {
                          WithPicture(path, [&](const IndexedPicture& picture) {
                              EncodeGif(path, picture, descriptor);
                          });
                      }};
}

// Resamples into a new buffer and leaves the old pixels in place until it is complete. An
// unchanged size returns early, and the palette is not touched, so a cached index stays valid.
void RasterComponent::ScaleTo(std::int32_t width, std::int32_t height) {
    if (width_ == 0) {
        Throw(ErrorNumber::InvalidArgument, "Cannot scale: there is no canvas");
    }
    CheckSize(width, height);
    if (width == width_ && height == height_) {
        return;
    }
    if (indexed_) {
        CanvasPixels<std::uint8_t> scaled;
        try {
            scaled.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        } catch (const std::bad_alloc&) {
            Throw(ErrorNumber::OutOfMemory,
                  "Not enough memory to scale to " + SizeText(width, height) + " pixels");
        }
        // Maps the centre of each target pixel back to a source column, in integers. Scaling 4
        // columns to 2 picks columns 1 and 3. Since 2 * x + 1 is less than 2 * width, the result
        // stays below width_ and needs no clamp. The columns are the same for every row, so they
        // are worked out once.
        std::vector<std::size_t> columns(static_cast<std::size_t>(width));
        for (std::int64_t x = 0; x < width; ++x) {
            columns[static_cast<std::size_t>(x)] =
                static_cast<std::size_t>((2 * x + 1) * width_ / (2 * std::int64_t{width}));
        }
        for (std::int64_t y = 0; y < height; ++y) {
            const std::int64_t sy = (2 * y + 1) * height_ / (2 * std::int64_t{height});
            const std::uint8_t* source = index_.data() + Offset(0, sy, width_);
            std::uint8_t* target = scaled.data() + Offset(0, y, width);
            for (std::size_t x = 0; x < columns.size(); ++x) {
                target[x] = source[columns[x]];
            }
        }
        index_ = std::move(scaled);
    } else {
        const std::size_t pixels =
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        CanvasPixels<Colour> rgb;
        try {
            rgb.reserve(pixels);
            AdviseHugePages(rgb.data(), pixels * sizeof(Colour));
            rgb.resize(pixels);
        } catch (const std::bad_alloc&) {
            Throw(ErrorNumber::OutOfMemory,
                  "Not enough memory to scale to " + SizeText(width, height) + " pixels");
        }
        // The scaler reads the old pixels while it writes the new ones, so it gets separate
        // buffers and the old one is dropped only afterwards.
        SmoothScale(rgb_.data(), width_, height_, rgb.data(), width, height, util::WorkerCount());
        rgb_ = std::move(rgb);
    }
    width_ = width;
    height_ = height;
}

void RasterComponent::CropTo(std::int32_t x, std::int32_t y, std::int32_t width,
                             std::int32_t height) {
    const auto [x0, y0, x1, y1] = ClipToCanvas(x, y, width, height, width_, height_);
    // Refused rather than producing an empty canvas, since a width of 0 is what the other methods
    // take to mean that there is no canvas.
    if (x1 <= x0 || y1 <= y0) {
        Throw(ErrorNumber::InvalidArgument, "Crop rectangle " + SizeText(width, height) + " at (" +
                                                std::to_string(x) + ", " + std::to_string(y) +
                                                ") leaves nothing of the " +
                                                SizeText(width_, height_) + " canvas");
    }
    const auto newWidth = static_cast<std::int32_t>(x1 - x0);
    const auto newHeight = static_cast<std::int32_t>(y1 - y0);
    if (newWidth == width_ && newHeight == height_) {
        return;
    }
    // Rows move towards the start, so the copy can work in place.
    // Plain copies of the corner: clang 14 cannot capture structured bindings in a lambda.
    const auto left = x0;
    const auto top = y0;
    // Must run top-down and before width_ changes, because the source offsets use the old row
    // length. Cropping a canvas 10 wide to 4 columns at (3, 2) copies offset 23 to 0, then 33 to
    // 4. A target row never reaches a source row that is still to be read.
    auto crop = [&](auto& pixels) {
        for (std::int64_t row = 0; row < newHeight; ++row) {
            const auto from = Offset(left, top + row, width_);
            const auto to = Offset(0, row, newWidth);
            std::copy(pixels.begin() + static_cast<std::ptrdiff_t>(from),
                      pixels.begin() + static_cast<std::ptrdiff_t>(from + newWidth),
                      pixels.begin() + static_cast<std::ptrdiff_t>(to));
        }
        pixels.resize(static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight));
        pixels.shrink_to_fit();
    };
    if (indexed_) {
        crop(index_);
    } else {
        crop(rgb_);
    }
    width_ = newWidth;
    height_ = newHeight;
}

std::array<std::uint8_t, 256> GammaLevels(double g) {
    if (!std::isfinite(g) || g <= 0) {
        Throw(ErrorNumber::InvalidArgument, "Invalid gamma " + std::to_string(g));
    }
    std::array<std::uint8_t, 256> levels{};
    // Black and full level stay fixed, and a g above 1 brightens the values between. With g = 2, c
    // = 64 gives 255 * sqrt(64 / 255), about 127.7, which is stored as 128.
    for (std::uint32_t c = 0; c < 256; ++c) {
        const double v = 255.0 * std::pow(static_cast<double>(c) / 255.0, 1.0 / g);
        levels[c] = static_cast<std::uint8_t>(std::clamp(util::RoundHalfEven(v), 0.0, 255.0));
    }
    return levels;
}

void RasterComponent::ApplyGamma(double g) {
    if (!std::isfinite(g) || g <= 0) {
        Throw(ErrorNumber::InvalidArgument, "Invalid gamma " + std::to_string(g));
    }
    // One table per component, already shifted into place.
    const std::array<std::uint8_t, 256> levels = GammaLevels(g);
    std::array<std::array<Colour, 256>, 3> table{};
    for (std::uint32_t c = 0; c < 256; ++c) {
        const Colour level = levels[c];
        table[0][c] = level;
        table[1][c] = level << 8;
        table[2][c] = level << 16;
    }
    // Testing the red table is enough, because the other two hold the same levels shifted.
    bool identity = true;
    for (std::uint32_t c = 0; c < 256; ++c) {
        identity = identity && table[0][c] == c;
    }
    if (identity) {
        return;  // a camera raw's rendering, already for the screen: nothing to visit
    }
    auto adjust = [&](Colour c) {
        return table[0][c & 0xFFu] | table[1][(c >> 8) & 0xFFu] | table[2][(c >> 16) & 0xFFu];
    };
    if (indexed_) {
        for (Colour& c : palette_) {
            c = adjust(c);
        }
        // The entries have changed colour under the same indices, so the remembered pair of colour
        // and index no longer holds. Pixels need no change.
        cacheValid_ = false;
    } else {
        Colour* pixels = rgb_.data();
        util::ParallelChunks(rgb_.size(), kMinChunkPixels, util::WorkerCount(),
                             [&](std::size_t begin, std::size_t end, unsigned) {
                                 for (std::size_t i = begin; i < end; ++i) {
                                     pixels[i] = adjust(pixels[i]);
                                 }
                             });
    }
}

void RasterComponent::SetTextSize(std::int32_t size) {
    textSize_ = size;
}

// Halves go to the even neighbour: size 12 gives 1.5 and becomes 2, while size 20 gives 2.5 and
// also becomes 2. Size 3 would round to 0 and is raised to 1, as are zero and negative sizes.
std::int32_t TextScaleFor(std::int32_t size) {
    const double scale = util::RoundHalfEven(static_cast<double>(size) / kDefaultTextSize);
    return std::max<std::int32_t>(1, static_cast<std::int32_t>(scale));
}

std::int32_t RasterComponent::TextScale() const {
    return TextScaleFor(textSize_);
}

// Takes the maximum after each character, so a last line without a line feed counts too. At the
// default size "ab\nabc" gives 3 * 6 = 18. The product is formed in 64 bits and capped at the
// 32-bit maximum.
std::int32_t RasterComponent::TextWidth(std::string_view text) const {
    std::int64_t longest = 0;
    std::int64_t current = 0;
    for (char c : text) {
        if (c == '\n') {
            current = 0;
            continue;
        }
        ++current;
        longest = std::max(longest, current);
    }
    const std::int64_t width = longest * kGlyphAdvance * TextScale();
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(width, std::numeric_limits<std::int32_t>::max()));
}

void RasterComponent::PlotText(std::string_view text, std::int32_t x, std::int32_t y,
                               Colour colour) {
    if (width_ == 0) {
        return;
    }
    const std::int64_t scale = TextScale();
    const std::int64_t cellWidth = kFontCellWidth * scale;
    const std::int64_t cellHeight = kFontCellHeight * scale;
    std::int64_t left = x;
    std::int64_t top = y;
    for (char c : text) {
        if (c == '\n') {
            left = x;
            top += cellHeight;
            continue;
        }
        // Lines only move downwards, so nothing after this point can be visible. The sideways test
        // below cannot stop the loop, because a line feed may bring the text back to x.
        if (top >= height_) {
            break;
        }
        if (left >= width_ || left + cellWidth <= 0 || top + cellHeight <= 0) {
            left += cellWidth;  // off the canvas; later characters may still reach it
            continue;
        }
        const GlyphRows& glyph = Glyph(static_cast<unsigned char>(c));
        // Only the part of the cell that lies on the canvas is visited.
        const std::int64_t cx0 = std::max<std::int64_t>(0, -left);
        const std::int64_t cx1 = std::min<std::int64_t>(cellWidth, width_ - left);
        const std::int64_t cy0 = std::max<std::int64_t>(0, -top);
        const std::int64_t cy1 = std::min<std::int64_t>(cellHeight, height_ - top);
        for (std::int64_t cy = cy0; cy < cy1; ++cy) {
            for (std::int64_t cx = cx0; cx < cx1; ++cx) {
                if (InkAt(glyph, cx, cy, scale)) {
                    SetPixel(left + cx, top + cy, colour);
                }
            }
        }
        left += cellWidth;
    }
}

// Expects a colour that is already masked, as its callers pass it. Adding a colour only appends to
// the palette, so a remembered index stays right until the palette is replaced or recoloured. If
// PaletteIndex throws, the old entry is kept.
std::uint8_t RasterComponent::CachedIndex(Colour colour) {
    if (!cacheValid_ || cachedColour_ != colour) {
        cachedIndex_ = PaletteIndex(colour);
        cachedColour_ = colour;
        cacheValid_ = true;
    }
    return cachedIndex_;
}

std::uint8_t RasterComponent::PaletteIndex(Colour colour) {
    if (!indexed_) {
        Throw(ErrorNumber::InvalidArgument, "PaletteIndex needs an indexed canvas");
    }
    colour &= kColourMask;
    // A linear search over at most 256 entries that returns the first match, so duplicates left by
    // a gamma change do no harm. The size test below keeps the new index within 0..255.
    const auto found = std::find(palette_.begin(), palette_.end(), colour);
    if (found != palette_.end()) {
        return static_cast<std::uint8_t>(found - palette_.begin());
    }
    if (palette_.size() >= 256) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%02X%02X%02X", RedOf(colour), GreenOf(colour),
                      BlueOf(colour));
        Throw(
            ErrorNumber::OutOfRange,
            std::string("An indexed canvas holds at most 256 colours; cannot add colour #") + hex);
    }
    palette_.push_back(colour);
    return static_cast<std::uint8_t>(palette_.size() - 1);
}

// The caller must have clipped x and y to the canvas. On an indexed canvas this can throw when the
// colour would be the 257th.
void RasterComponent::SetPixel(std::int64_t x, std::int64_t y, Colour colour) {
    if (indexed_) {
        index_[Offset(x, y, width_)] = CachedIndex(colour & kColourMask);
    } else {
        rgb_[Offset(x, y, width_)] = colour & kColourMask;
    }
}

// Fills x0 up to but not including x1 and needs 0 <= x0 <= x1 <= width_. The palette is consulted
// once for the whole span.
void RasterComponent::FillSpan(std::int64_t x0, std::int64_t x1, std::int64_t y, Colour colour) {
    if (indexed_) {
        const std::uint8_t value = CachedIndex(colour & kColourMask);
        std::fill(index_.begin() + static_cast<std::ptrdiff_t>(Offset(x0, y, width_)),
                  index_.begin() + static_cast<std::ptrdiff_t>(Offset(x1, y, width_)), value);
    } else {
        std::fill(rgb_.begin() + static_cast<std::ptrdiff_t>(Offset(x0, y, width_)),
                  rgb_.begin() + static_cast<std::ptrdiff_t>(Offset(x1, y, width_)),
                  colour & kColourMask);
    }
}

// With no canvas both sides are 0, so the bounds test rejects every point.
void RasterComponent::PlotPixel(std::int32_t x, std::int32_t y) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return;
    }
    SetPixel(x, y, pen_);
}

void RasterComponent::PlotLine(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
    if (width_ == 0) {
        return;
    }
    // Step along the longer axis; at step k of n the other coordinate is offset by
    // k * m / n rounded half up (m its span). Only steps whose major coordinate lies on the
    // canvas are visited, so even lines from far outside cost at most one canvas side.
    const bool steep = std::abs(std::int64_t{y2} - y1) > std::abs(std::int64_t{x2} - x1);
    // From here a is the major axis and b the minor one, whichever is x or y. The span along a is
    // at least that along b, so b moves by at most one pixel per step.
    std::int64_t a1 = steep ? y1 : x1;
    std::int64_t b1 = steep ? x1 : y1;
    std::int64_t a2 = steep ? y2 : x2;
    std::int64_t b2 = steep ? x2 : y2;
    // Always step from the smaller major coordinate, so that a line and its reverse match.
    if (a2 < a1) {
        std::swap(a1, a2);
        std::swap(b1, b2);
    }
    const std::int64_t n = a2 - a1;
    const std::int64_t m = std::abs(b2 - b1);
    const std::int64_t stepB = b2 >= b1 ? 1 : -1;
    const std::int64_t limitA = steep ? height_ : width_;
    const std::int64_t limitB = steep ? width_ : height_;
    // Both spans are 0, so the line is a single point. It is handled apart because the stepping
    // below divides by 2 * n.
    if (n == 0) {
        if (x1 >= 0 && y1 >= 0 && x1 < width_ && y1 < height_) {
            SetPixel(x1, y1, pen_);
        }
        return;
    }
    // Range of k with a1 + k in 0..limitA-1.
    const std::int64_t kFirst = std::max<std::int64_t>(0, -a1);
    const std::int64_t kLast = std::min<std::int64_t>(n, limitA - 1 - a1);
    if (kFirst > kLast) {
        return;
    }
    const std::int64_t twoN = 2 * n;
    // Starts in the middle of the line as if the earlier steps had been made. The product can
    // exceed 64 bits when an end lies far outside, hence the wide type; quotient and remainder fit
    // again.
    const Wide start = Wide{2} * kFirst * m + n;
    auto q = static_cast<std::int64_t>(start / twoN);
    auto r = static_cast<std::int64_t>(start % twoN);
    for (std::int64_t k = kFirst; k <= kLast; ++k) {
        const std::int64_t a = a1 + k;
        const std::int64_t b = b1 + stepB * q;
        if (b >= 0 && b < limitB) {
            if (steep) {
                SetPixel(b, a, pen_);
            } else {
                SetPixel(a, b, pen_);
            }
        }
        // Keeps q and r as quotient and remainder of (2 * k * m + n) / (2 * n) without dividing
        // again. With n = 4 and m = 1, r runs 4, 6, then 8, which wraps to 0 and raises q to 1 at
        // k = 2. One subtraction is enough because m <= n.
        r += 2 * m;
        if (r >= twoN) {
            r -= twoN;
            ++q;
        }
    }
}

void RasterComponent::PlotBox(std::int32_t x, std::int32_t y, std::int32_t width,
                              std::int32_t height) {
    const auto [x0, y0, x1, y1] = ClipToCanvas(x, y, width, height, width_, height_);
    // The x test in the loop condition keeps an empty or reversed span from reaching FillSpan. A
    // box wholly off the canvas therefore adds no colour to the palette either.
    for (std::int64_t row = y0; row < y1 && x0 < x1; ++row) {
        FillSpan(x0, x1, row, fill_);
    }
}

Colour RasterComponent::PixelAt(std::int32_t x, std::int32_t y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return 0;
    }
    const std::size_t at = Offset(x, y, width_);
    if (!indexed_) {
        return rgb_[at] & kColourMask;
    }
    // A painter may have stored an index beyond the palette; it reads as black, as a pane shows it.
    const std::size_t index = index_[at];
    return index < palette_.size() ? palette_[index] : 0;
}

PictureView RasterComponent::View() const {
    if (width_ == 0) {
        return {};
    }
    if (indexed_) {
        // The fourth value is the distance between rows in bytes: one per pixel here, four per
        // pixel for the true-colour view below.
        return {index_.data(),         width_,  height_, static_cast<std::ptrdiff_t>(width_),
                PixelLayout::Indexed8, palette_};
    }
    // 0x00BBGGRR in memory is the byte sequence R, G, B, unused.
    static_assert(std::endian::native == std::endian::little);
    return {reinterpret_cast<const std::uint8_t*>(rgb_.data()),
            width_,
            height_,
            static_cast<std::ptrdiff_t>(width_) * 4,
            PixelLayout::Rgbx8,
            {}};
}

Colour* RasterComponent::RgbRow(std::int32_t y) {
    if (indexed_ || width_ == 0) {
        Throw(ErrorNumber::InvalidArgument, "RgbRow needs a true-colour canvas");
    }
    if (y < 0 || y >= height_) {
        Throw(ErrorNumber::OutOfRange, "Row " + std::to_string(y) + " is outside the canvas");
    }
    return rgb_.data() + Offset(0, y, width_);
}

std::uint8_t* RasterComponent::IndexRow(std::int32_t y) {
    if (!indexed_) {
        Throw(ErrorNumber::InvalidArgument, "IndexRow needs an indexed canvas");
    }
    if (y < 0 || y >= height_) {
        Throw(ErrorNumber::OutOfRange, "Row " + std::to_string(y) + " is outside the canvas");
    }
    return index_.data() + Offset(0, y, width_);
}

}  // namespace levrano::imaging
