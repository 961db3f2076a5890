#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "imaging/decoded_image.h"

namespace levrano::imaging {

/// The format readers behind LoadBitmap. Each throws LevranoError with ErrorNumber::Unsupported
/// (refused variant, the text names it), ErrorNumber::Corrupt (truncated or malformed, with the
/// decoder's reason), ErrorNumber::Overflow (image beyond the size limits; LoadBitmap reports it
/// as too large) or ErrorNumber::OutOfMemory / FileIo; sizes are checked before allocation.

/// TIFF through libtiff: first page, Orientation applied.
DecodedImage ReadTiff(const std::string& path);

/// Images of at least this many pixels are decoded in bands of rows on several threads.
inline constexpr std::uint64_t kJpegBandedPixels = std::uint64_t{1} << 20;

/// JPEG through libjpeg-turbo from the file's bytes; EXIF orientation applied. Sequential
/// grey and colour images of at least `bandedFrom` pixels are decoded in bands on several
/// threads, to exactly the pixels one decoder gives.
DecodedImage ReadJpeg(std::span<const std::uint8_t> file,
                      std::uint64_t bandedFrom = kJpegBandedPixels);

/// BMP, our own reader, from the file's bytes.
DecodedImage ReadBmp(std::span<const std::uint8_t> data);

/// The bytes at the start of a BMP file that ReadBmpFile reads first: headers and palette.
inline constexpr std::size_t kBmpStartBytes = std::size_t{1} << 16;

/// BMP straight from an open file of `size` bytes: after its first `startBytes` (at least 512),
/// uncompressed pixel rows are read by several threads at once, each into its own rows of the
/// image, without the whole file in memory. Errors as ReadBmp (a file that ends early while it
/// is read is truncated); std::nullopt for files to be read whole with ReadBmp instead (RLE, or
/// pixel data that starts beyond the first bytes).
std::optional<DecodedImage> ReadBmpFile(int descriptor, std::uint64_t size,
                                        std::size_t startBytes = kBmpStartBytes);

/// Turns a top-down image by the TIFF/EXIF orientation code 1..8 into display orientation
/// (codes 5..8 swap width and height). Other codes leave it as it is.
DecodedImage ApplyOrientation(DecodedImage bitmap, int orientation);

}  // namespace levrano::imaging
