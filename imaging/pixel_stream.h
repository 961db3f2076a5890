#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "imaging/decoded_image.h"
#include "imaging/image_library.h"

namespace levrano::imaging {

/// A rectangle of decoded pixels handed to a RowSink: Rows rows of Width pixels, the first at
/// column X and row Y of the image (display orientation), samples as the stream's Type.
struct PixelBand {
    std::int32_t X = 0;
    std::int32_t Y = 0;
    std::int32_t Width = 0;
    std::int32_t Rows = 0;
    const std::uint8_t* Data = nullptr;
    std::size_t Stride = 0;  ///< bytes from one row to the next
    /// -1: every channel interleaved, as in a DecodedImage (the TIFF reader joins a file's
    /// planes so); 0..2: one channel at a time, one sample per pixel.
    std::int32_t Plane = -1;
};

/// Where a stream delivers its pixels. Calls come from several threads at once, each with its
/// own worker number; a rectangle is valid only during its call.
class RowSink {
  public:
    virtual ~RowSink() = default;
    /// Before the first rows: they come from workers numbered 0..workers-1. A decoder that
    /// gives up on a faster way and starts again calls it again: what it took before is dropped.
    virtual void Start(unsigned workers) = 0;
    virtual void Take(const PixelBand& rows, unsigned worker) = 0;
    /// Nanoseconds a pixel handed over costs the worker beyond its decoding, roughly, when
    /// the sink does much with it: a decoder that splits the picture between workers whose
    /// shares of the decoding differ weighs its plan with it.
    [[nodiscard]] virtual double NanosPerPixel() const { return 0; }
};

/// Size and depth of a streamed picture, as LoadBitmap's DecodedImage would have them.
struct StreamLayout {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int16_t BitsPerComponent = 0;
    std::int16_t ValueBits = 0;
    std::int32_t Channels = 0;  ///< 1 or 3
    SampleType Type = SampleType::U8;
};

/// A file whose pixels can be read again and again, band by band, without holding the picture.
class PixelStream {
  public:
    virtual ~PixelStream() = default;
    [[nodiscard]] virtual const StreamLayout& Layout() const = 0;
    [[nodiscard]] virtual FileFormat Format() const = 0;
    /// Decodes the whole picture into `sink`; throws LevranoError as the file's reader does.
    virtual void Read(RowSink& sink) const = 0;
};

struct StreamResult {
    LoadCode Code = LoadCode::Ok;
    std::string Message;  ///< as in LoadResult
    FileFormat Format = FileFormat::Unknown;
    /// Null with Code Ok when the file is decoded whole only (LoadBitmap then reads it).
    std::shared_ptr<const PixelStream> Stream;
    bool HeaderOnly = false;  ///< below LoadOptions::MinBitsPerComponent: Header only
    StreamLayout Header;
};

/// Opens `path` for streaming: TIFF files other than camera raws, in every layout and codec
/// except YCbCr that only libtiff's RGBA conversion reads; JPEG; PNG without interlacing; JPEG XL;
/// HEIF and AVIF; lossy WebP.
/// TIFF, JPEG, PNG and WebP orientations other than the stored one are decoded whole (libjxl and
/// libheif turn their pictures as they decode them). The same header checks and texts
/// as LoadBitmap; only the pixel count is held to 2,147,483,647, never the decoded size (a JPEG
/// or PNG whose header LoadBitmap refuses is left to it). Never throws.
StreamResult OpenPixelStream(const std::string& path, const LoadOptions& options = {});

/// Runs stream.Read(sink); a failure comes back with the code and text LoadBitmap would give.
StreamResult ReadPixelStream(const PixelStream& stream, RowSink& sink);

}  // namespace levrano::imaging
