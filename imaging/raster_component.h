#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/output_files.h"
#include "imaging/picture_view.h"

namespace levrano::imaging {

struct DecodedImage;

/// Colours are 0x00BBGGRR (red in the low byte).
using Colour = std::uint32_t;
constexpr Colour Rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return (r & 0xFFu) | ((g & 0xFFu) << 8) | ((b & 0xFFu) << 16);
}
constexpr std::uint32_t RedOf(Colour c) {
    return c & 0xFFu;
}
constexpr std::uint32_t GreenOf(Colour c) {
    return (c >> 8) & 0xFFu;
}
constexpr std::uint32_t BlueOf(Colour c) {
    return (c >> 16) & 0xFFu;
}

/// The file format a canvas is saved in; the numbers are those the refusal message shows.
enum class CanvasFormat : std::uint8_t { Gif = 2, Png = 3 };
/// Text size at which a digit is 6 pixels wide and a line 10 pixels high.
inline constexpr int kDefaultTextSize = 8;
inline constexpr int kGlyphAdvance = 6;
inline constexpr int kLineHeight = 10;

/// Font scale factor for a text size: size / 8 rounded half to even, at least 1.
std::int32_t TextScaleFor(std::int32_t size);

/// Leaves elements that are made without a value uninitialised, so that a large canvas is filled
/// once, by several threads, each touching its own pages first, instead of being zeroed first.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

/// Canvas pixels: resize() leaves new pixels undefined until written.
template <class T>
using CanvasPixels = std::vector<T, UninitialisedAllocator<T>>;

/// A picture as palette indices (row-major, `Width` per row) and its palette of 1..256 colours.
struct IndexedPicture {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::span<const std::uint8_t> Indices;
    std::span<const Colour> Palette;
};

/// What ApplyGamma(g) makes of each component value: c on a 0..1 scale becomes c^(1/g), rounded
/// to 0..255. g must be finite and above 0.
std::array<std::uint8_t, 256> GammaLevels(double g);

/// Off-screen canvas with a pen, a fill colour, a text size and an output format. One instance
/// belongs to one job (a display, a plot drawing, a zone-map run). Coordinates are pixels from
/// the top-left corner, y downwards; whatever falls outside the canvas is dropped silently.
///
/// A canvas is either true colour (CreateCanvas, LoadFile) or indexed with at most 256 colours
/// (CreateIndexedCanvas): drawing in a colour that is not yet in an indexed canvas's palette adds
/// it; a 257th colour throws. Failing operations throw LevranoError.
class RasterComponent {
  public:
    RasterComponent() = default;

    /// Canvas becomes the picture in the file (TIFF, JPEG, BMP, or GIF for the program's own
    /// plots and zone maps), 8 bits per component; a file that cannot be loaded throws
    /// LevranoError with the image library's (or the GIF reader's) message.
    /// A `longSide` above 0 allows a smaller picture for one shown at that long side (a JPEG
    /// file decoded at a reduced size, never below it).
    void LoadFile(const std::string& path, std::int32_t longSide = 0);
    /// True after LoadFile of a camera raw file: the picture is a display rendering, already
    /// encoded for the screen, whatever the raw data's own gamma.
    [[nodiscard]] bool ShowsRawRendering() const { return rawRendering_; }
    /// True-colour canvas from a decoded image: each value scaled to 0..255 from its ValueBits
    /// range (rounded), a grey sample in all three components.
    void FromBitmap(const DecodedImage& bitmap);
    /// The same for a camera raw's display rendering (ShowsRawRendering).
    void FromRawRendering(const DecodedImage& bitmap) {
        FromBitmap(bitmap);
        rawRendering_ = true;
    }
    /// Sizes must be at least 1; canvases beyond 2,147,483,647 pixels or kMaxImageBytes throw.
    void CreateCanvas(std::int32_t width, std::int32_t height, Colour background);
    void CreateIndexedCanvas(std::int32_t width, std::int32_t height, Colour background);
    /// Writes the canvas in the current output format (2 = GIF, 3 = PNG) under a temporary name
    /// in the same folder and renames it into place; a failing save leaves no file behind.
    /// Indexed canvases keep their palette exactly, true-colour canvases with at most 256
    /// colours too; for GIF more colours are reduced by median cut, PNG keeps them all.
    /// Thread-safe for distinct instances.
    void SaveFile(const std::string& path) const;
    /// What SaveFile writes, as one file for WriteAllOrNothing (imaging/output_files.h), so that
    /// several canvases are written at once and put in place together. The canvas must outlive
    /// the write.
    [[nodiscard]] OutputFile OutputFor(const std::string& path) const;
    /// Error diffusion for true-colour canvases of more than 256 colours (off by default, so that
    /// flat areas stay flat).
    void SetDithering(bool on) { dither_ = on; }
    [[nodiscard]] bool Dithering() const { return dither_; }
    /// PNG of more than 256 colours written with the quickest compression (off by default).
    void SetQuickCompression(bool on) { quick_ = on; }
    /// Only Gif and Png are accepted; any other value cast to a CanvasFormat throws.
    void SetOutputFormat(CanvasFormat format);
    [[nodiscard]] CanvasFormat OutputFormat() const { return outputFormat_; }

    [[nodiscard]] std::int32_t CanvasWidth() const { return width_; }
    [[nodiscard]] std::int32_t CanvasHeight() const { return height_; }
    [[nodiscard]] bool Indexed() const { return indexed_; }

    /// Resamples a true-colour canvas smoothly (SmoothScale, imaging/smooth_scale.h); an indexed
    /// canvas is resampled by nearest neighbour so that it keeps its palette.
    void ScaleTo(std::int32_t width, std::int32_t height);
    /// Keeps only the rectangle (clipped to the canvas); a rectangle that misses the canvas
    /// throws.
    void CropTo(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
    /// Each component c on a 0..1 scale becomes c^(1/g), rounded to 0..255; g = 1 changes
    /// nothing. Indexed canvases adjust their palette. g must be finite and above 0.
    void ApplyGamma(double g);

    void SetTextSize(std::int32_t size);
    [[nodiscard]] std::int32_t TextSize() const { return textSize_; }
    /// Text with its top-left corner at (x, y), drawn without anti-aliasing in a built-in pixel
    /// font: at the default size each character is 6 pixels wide, lines are 10 pixels apart;
    /// other sizes scale the font by size / 8 rounded (at least 1), with corner smoothing and
    /// still in the one colour. A line feed starts a new line below the first character.
    void PlotText(std::string_view text, std::int32_t x, std::int32_t y, Colour colour);
    /// Width in pixels that PlotText gives `text` at the current size (its longest line).
    [[nodiscard]] std::int32_t TextWidth(std::string_view text) const;
    /// Font scale factor of the current text size.
    [[nodiscard]] std::int32_t TextScale() const;

    void PlotPixel(std::int32_t x, std::int32_t y);
    /// Straight line in the pen colour, both end points drawn.
    void PlotLine(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2);
    /// Rectangle filled with the fill colour.
    void PlotBox(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
    void SetFillColour(Colour colour) { fill_ = colour; }
    void SetPenColour(Colour colour) { pen_ = colour; }
    [[nodiscard]] Colour PenColour() const { return pen_; }
    [[nodiscard]] Colour FillColour() const { return fill_; }

    /// Colour of one pixel (for tests and exports); outside the canvas gives 0.
    [[nodiscard]] Colour PixelAt(std::int32_t x, std::int32_t y) const;

    /// The canvas's pixels as they are, for a pane to show (valid while the canvas lives
    /// unchanged); empty when there is no canvas.
    [[nodiscard]] PictureView View() const;

    /// Fast paths for whole-canvas painters. True colour: one Colour per pixel, row-major (the
    /// rows follow each other, so RgbRow(0) reaches the whole canvas). Throws on an indexed
    /// canvas or a row outside it.
    [[nodiscard]] Colour* RgbRow(std::int32_t y);
    /// Indexed: one palette index per pixel, row-major; PaletteIndex adds a colour if needed
    /// (a 257th throws). Painters must only store indices that PaletteIndex gave.
    [[nodiscard]] std::uint8_t* IndexRow(std::int32_t y);
    std::uint8_t PaletteIndex(Colour colour);
    [[nodiscard]] const std::vector<Colour>& Palette() const { return palette_; }
    /// An indexed canvas as the picture a GIF or PNG writer takes (valid while the canvas lives
    /// unchanged); throws on a true-colour canvas or none.
    [[nodiscard]] IndexedPicture IndexedView() const;

  private:
    /// Calls fn with the canvas as an indexed picture (reduced first when it is true colour).
    template <class Fn>
    void WithPicture(const std::string& path, Fn&& fn) const;
    /// The PNG of the canvas into an open descriptor.
    void EncodePngTo(const std::string& path, int descriptor) const;
    void Allocate(std::int32_t width, std::int32_t height, bool indexed, Colour background);
    void SetPixel(std::int64_t x, std::int64_t y, Colour colour);
    void FillSpan(std::int64_t x0, std::int64_t x1, std::int64_t y, Colour colour);
    std::uint8_t CachedIndex(Colour colour);

    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    bool indexed_ = false;
    CanvasPixels<Colour> rgb_;          // true colour pixels
    CanvasPixels<std::uint8_t> index_;  // indexed pixels
    std::vector<Colour> palette_;       // indexed palette
    Colour pen_ = 0;
    Colour fill_ = 0;
    std::int32_t textSize_ = kDefaultTextSize;
    CanvasFormat outputFormat_ = CanvasFormat::Gif;
    bool dither_ = false;
    bool quick_ = false;
    bool rawRendering_ = false;
    // Last colour looked up in the palette (drawing reuses the pen colour pixel after pixel).
    Colour cachedColour_ = 0;
    std::uint8_t cachedIndex_ = 0;
    bool cacheValid_ = false;
};

}  // namespace levrano::imaging
