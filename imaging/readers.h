#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/decoded_image.h"
#include "imaging/image_header.h"
#include "imaging/pixel_stream.h"

namespace levrano::imaging {

/// The format readers behind LoadBitmap. Each throws LevranoError with ErrorNumber::Unsupported
/// (refused variant, the text names it), ErrorNumber::Corrupt (truncated or malformed, with the
/// decoder's reason), ErrorNumber::Overflow (image beyond the size limits; LoadBitmap reports it
/// as too large) or ErrorNumber::OutOfMemory / FileIo; sizes are checked before allocation.

/// What a reader gives instead of decoding a file whose header declares fewer than the asked
/// bits per component: the declared size and depth, and no pixels (Empty()).
inline DecodedImage HeaderOnly(std::int32_t width, std::int32_t height, std::int16_t bits) {
    DecodedImage header;
    header.Width = width;
    header.Height = height;
    header.BitsPerComponent = bits;
    return header;
}

/// TIFF through libtiff: first page, Orientation applied. Below `minBits` bits per component
/// only the header and the strip or tile table are read (HeaderOnly).
DecodedImage ReadTiff(const std::string& path, std::int16_t minBits = 0);

/// The TIFF as a stream of rows: null when this variant is decoded whole (RGBA conversion, a
/// turned orientation) or, with `headerOnly` set, below `minBits`. `header` gets the size and
/// depth in every case; the checks and texts are ReadTiff's, the pixel count held to 2^31 - 1.
std::unique_ptr<PixelStream> OpenTiffStream(const std::string& path, std::int16_t minBits,
                                            StreamLayout& header, bool& headerOnly);

/// Images of at least this many pixels are decoded in bands of rows on several threads.
inline constexpr std::uint64_t kJpegBandedPixels = std::uint64_t{1} << 20;

/// JPEG through libjpeg-turbo from the file's bytes; EXIF orientation applied. Sequential
/// grey and colour images of at least `bandedFrom` pixels are decoded in bands on several
/// threads, to exactly the pixels one decoder gives.
DecodedImage ReadJpeg(std::span<const std::uint8_t> file,
                      std::uint64_t bandedFrom = kJpegBandedPixels);

/// The JPEG's size and depth as StreamJpeg gives them, with ReadJpeg's header checks except
/// that only the pixel count is held to 2^31 - 1; false when it is decoded whole instead
/// (an EXIF orientation that turns it).
bool ReadJpegStreamHeader(std::span<const std::uint8_t> file, StreamLayout& header);
/// Decodes the JPEG's rows (stored orientation) into `sink` a few at a time, banded on several
/// threads as ReadJpeg decodes, each band on a worker of its own; errors as ReadJpeg's.
void StreamJpeg(std::span<const std::uint8_t> file, RowSink& sink,
                std::uint64_t bandedFrom = kJpegBandedPixels);
/// The same picture decoded at 1/2, 1/4 or 1/8 of its size by the library's DCT scaling (each
/// side rounded up): the largest reduction that still leaves at least `minLongSide` pixels on
/// the long side, none when even 1/2 leaves fewer. For pictures shown small: their entropy
/// decoding stays, but the inverse transforms, colour conversion and the buffer shrink.
DecodedImage ReadJpegReduced(std::span<const std::uint8_t> file, std::int32_t minLongSide);

/// BMP, our own reader, from the file's bytes; below `minBits` bits per component (palette
/// indices, or the narrowest bit field) uncompressed files give HeaderOnly once the header and
/// the file's size are checked. RLE files are decoded (their pixels are bounded by the file's
/// size, and only decoding finds a broken stream).
DecodedImage ReadBmp(std::span<const std::uint8_t> data, std::int16_t minBits = 0);

/// Header-only reads: what the matching reader would give as size and depth, with the checks
/// it makes before decoding (same errors), and what else the header tells. No pixel is decoded.
ImageHeader ProbeTiff(const std::string& path);
/// `head` holds the file's first bytes (at least what the header needs), `fileSize` its size.
ImageHeader ProbeJpeg(std::span<const std::uint8_t> head, std::uint64_t fileSize);
ImageHeader ProbeBmp(std::span<const std::uint8_t> head, std::uint64_t fileSize);
/// PNG from an open file positioned at its start: the chunks before the pixels through
/// libpng, then the chunk list walked without inflating (a late eXIf, a file cut inside the
/// pixel data).
ImageHeader ProbePng(std::FILE* file, std::uint64_t fileBytes);
/// HEIF and AVIF: the boxes and the primary image's handle, no coded data decoded.
ImageHeader ProbeHeif(std::span<const std::uint8_t> file, const std::string& formatName);
/// JPEG XL: the basic info alone.
ImageHeader ProbeJxl(std::span<const std::uint8_t> file);
/// WebP: the features and the EXIF orientation.
ImageHeader ProbeWebp(std::span<const std::uint8_t> file);
/// Camera raw: LibRaw opens the file without unpacking its data; the depth is that of the white
/// level (16 bits, and the upright size, for a file without a mosaic, which ReadCameraRaw renders).
/// Empty as for ReadCameraRaw.
std::optional<ImageHeader> ProbeCameraRaw(const std::string& path, bool expectRaw);

/// The bytes at the start of a BMP file that ReadBmpFile reads first: headers and palette.
inline constexpr std::size_t kBmpStartBytes = std::size_t{1} << 16;

/// BMP straight from an open file of `size` bytes: after its first `startBytes` (at least 512),
/// uncompressed pixel rows are read by several threads at once, each into its own rows of the
/// image, without the whole file in memory. `minBits`, errors and HeaderOnly as ReadBmp (a file
/// that ends early while it is read is truncated); std::nullopt for files to be read whole with
/// ReadBmp instead (RLE, or pixel data that starts beyond the first bytes).
std::optional<DecodedImage> ReadBmpFile(int descriptor, std::uint64_t size,
                                        std::int16_t minBits = 0,
                                        std::size_t startBytes = kBmpStartBytes);

/// PNG through libpng from the file's bytes: 1..16-bit grey and RGB, with or without alpha
/// (dropped), palettes (BitsPerComponent the index bits, ValueBits 8), interlaced or not; eXIf
/// orientation applied. Below `minBits` bits per component (the index bits of palettes) only
/// the header is read (HeaderOnly).
DecodedImage ReadPng(std::span<const std::uint8_t> file, std::int16_t minBits = 0);
/// The same, streamed from an open file of `fileBytes` bytes positioned at its start (a large
/// PNG is decoded without a copy of the file in memory).
DecodedImage ReadPngFile(std::FILE* file, std::uint64_t fileBytes, std::int16_t minBits = 0);

/// The PNG (an open file of `fileBytes` bytes, at its start) for streaming: its size and depth
/// as ReadPngFile gives them, with its header checks except that only the pixel count is held
/// to 2^31 - 1. False when it is decoded whole instead (interlaced, or turned by an eXIf
/// orientation); `headerOnly` set below `minBits`.
bool ReadPngStreamHeader(std::FILE* file, std::uint64_t fileBytes, std::int16_t minBits,
                         StreamLayout& header, bool& headerOnly);
/// Decodes the PNG's rows into `sink` a block at a time (worker 0), by the same paths as
/// ReadPngFile; errors as ReadPngFile's.
void StreamPngFile(std::FILE* file, std::uint64_t fileBytes, RowSink& sink);

/// HEIF and AVIF through libheif from the file's bytes: the primary image at its own depth
/// (8, 10 or 12 bits), turned and mirrored as the file says. `formatName` ("HEIF" or "AVIF")
/// heads the messages. Below `minBits` bits the image is not decoded (HeaderOnly).
DecodedImage ReadHeif(std::span<const std::uint8_t> file, const std::string& formatName,
                      std::int16_t minBits = 0);

/// The HEIF or AVIF `file` for streaming: its size and depth as ReadHeif gives them, only the
/// pixel count held to 2^31 - 1; false below `minBits` (decoded whole, to the header only).
/// Throws on what ReadHeif refuses before decoding.
bool ReadHeifStreamHeader(std::span<const std::uint8_t> file, const std::string& formatName,
                          std::int16_t minBits, StreamLayout& header);
/// Decodes the primary image of `file`, whose header ReadHeifStreamHeader gave as `layout`, and
/// hands libheif's own rows to `sink` in bands on several threads, without a copy of the
/// picture. Errors as ReadHeif's.
void StreamHeif(std::span<const std::uint8_t> file, const std::string& formatName,
                const StreamLayout& layout, RowSink& sink);

/// JPEG XL through libjxl from the file's bytes: integer samples of 1..16 bits at their own
/// depth, orientation applied; floating-point files are refused. Below `minBits` bits the image
/// is not decoded (HeaderOnly, its size as displayed).
DecodedImage ReadJxl(std::span<const std::uint8_t> file, std::int16_t minBits = 0);
/// The JPEG XL whose first bytes are `head`, for streaming: its size and depth as ReadJxl gives
/// them, only the pixel count held to 2^31 - 1. False when it is decoded whole instead (below
/// `minBits`, a header beyond `head`); throws on a header ReadJxl refuses.
bool ReadJxlStreamHeader(std::span<const std::uint8_t> head, std::int16_t minBits,
                         StreamLayout& header);
/// Decodes the first frame of `file`, whose header ReadJxlStreamHeader gave as `layout`, into
/// `sink` as libjxl's threads give out the pixels: pieces of rows, each thread a worker of its
/// own, never the whole picture. Errors as ReadJxl's.
void StreamJxl(std::span<const std::uint8_t> file, const StreamLayout& layout, RowSink& sink);

/// WebP through libwebp from the file's bytes: the (first frame's) 8-bit RGB pixels, alpha
/// dropped; EXIF orientation applied.
DecodedImage ReadWebp(std::span<const std::uint8_t> file);
/// The WebP `file` for streaming: its size and depth as ReadWebp gives them, with its checks.
/// False when it is decoded whole instead (lossless, or turned by an EXIF orientation).
bool ReadWebpStreamHeader(std::span<const std::uint8_t> file, StreamLayout& header);
/// Decodes the lossy `file`, whose header ReadWebpStreamHeader gave as `layout`, into `sink`:
/// libwebp's RGB pixels to the bit, made from its planes band by band on the other workers
/// while it decodes, never the whole RGB picture. Errors as ReadWebp's.
void StreamWebp(std::span<const std::uint8_t> file, const StreamLayout& layout, RowSink& sink);

/// Camera raw file through LibRaw: the stored sensor values of the visible area (margins and
/// masked pixels left out) as one 16-bit channel, never demosaiced, scaled or balanced, with the
/// sensor layout, black and white levels in CameraRaw. BitsPerComponent is the bit width of the
/// white level (or of the highest stored value when the data go beyond it). Empty when LibRaw
/// does not take the file for a raw (with `expectRaw` false: when it cannot open it at all);
/// throws when it does but cannot read it. A file without a colour filter mosaic gives its
/// Linear16 rendering instead, with CameraRaw set and CameraRaw->Mosaic false.
std::optional<DecodedImage> ReadCameraRaw(const std::string& path, bool expectRaw);

/// Renderings of a camera raw file made by LibRaw, in display orientation.
enum class RawRendering : std::uint8_t {
    Display,   ///< quick: the embedded preview when large enough, else half size; 8-bit sRGB
    Linear16,  ///< full size, 16-bit, linear, camera white balance, no brightening
};
/// Empty as for ReadCameraRaw.
std::optional<DecodedImage> RenderCameraRaw(const std::string& path, RawRendering kind,
                                            bool expectRaw);

/// The display rendering of a camera raw from its sensor values as ReadCameraRaw gives them,
/// made on every core: half size, 8-bit sRGB, upright, LibRaw's half-size picture within a
/// level or two. Empty where the layout's Colour is not set (LibRaw renders those files).
std::optional<DecodedImage> RenderSensorValues(const DecodedImage& sensor);

/// RenderSensorValues a band of rows at a time, for a pass that uses each band as it is made:
/// the white point and curve are found once, over every cell; then any rows, from several
/// threads at once, each pixel as RenderSensorValues gives it. The sensor values must outlive
/// the rendering.
class SensorRendering {
  public:
    /// Empty as RenderSensorValues.
    static std::optional<SensorRendering> Of(const DecodedImage& sensor);
    ~SensorRendering();
    SensorRendering(SensorRendering&& other) noexcept;
    SensorRendering& operator=(SensorRendering&& other) noexcept;

    /// The upright picture's size.
    [[nodiscard]] std::int32_t Width() const;
    [[nodiscard]] std::int32_t Height() const;
    /// Rows [begin, end) into `out`, Width() pixels a row, each 0x00BBGGRR (red in the low
    /// byte).
    void Rows(std::int32_t begin, std::int32_t end, std::uint32_t* out) const;

  private:
    struct Cells;
    SensorRendering(std::unique_ptr<Cells> cells, std::vector<std::uint8_t> levels,
                    std::int32_t flip);
    /// put(x, red, green, blue) for each pixel of upright row y.
    template <class Put>
    void EachPixel(std::int32_t y, const Put& put) const;
    friend std::optional<DecodedImage> RenderSensorValues(const DecodedImage& sensor);

    std::unique_ptr<Cells> cells_;
    std::vector<std::uint8_t> levels_;  ///< 8-bit level of each linear value
    std::int32_t flip_ = 0;
};

/// True when the Display rendering of the file is RenderSensorValues of its ReadCameraRaw (a
/// camera raw with a Bayer mosaic and no preview large enough); from the metadata alone.
bool DisplayRendersSensorValues(const std::string& path);

/// True when the first bytes are the signature of a raw format that is not TIFF-based
/// (CR3, CRW, RAF, ORF, RW2, MRW, X3F, IIQ).
bool HasRawSignature(std::string_view first);

/// Turns a top-down image by the TIFF/EXIF orientation code 1..8 into display orientation
/// (codes 5..8 swap width and height). Other codes leave it as it is.
DecodedImage ApplyOrientation(DecodedImage bitmap, int orientation);

}  // namespace levrano::imaging
