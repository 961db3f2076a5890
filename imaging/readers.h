#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "imaging/decoded_image.h"
#include "imaging/image_header.h"

namespace levrano::imaging {

/// The format readers behind LoadBitmap. Each throws LevranoError with ErrorNumber::Unsupported
/// (refused variant, the text names it), ErrorNumber::Corrupt (truncated or malformed, with the
/// decoder's reason), ErrorNumber::Overflow (image beyond the size limits; LoadBitmap reports it
/// as too large) or ErrorNumber::OutOfMemory / FileIo; sizes are checked before allocation.

/// TIFF through libtiff: first page, Orientation applied.
DecodedImage ReadTiff(const std::string& path);

/// JPEG through libjpeg-turbo from the file's bytes; EXIF orientation applied.
DecodedImage ReadJpeg(std::span<const std::uint8_t> file);

/// BMP, our own reader, from the file's bytes.
DecodedImage ReadBmp(std::span<const std::uint8_t> data);

/// Header-only reads: what the matching reader would give as size and depth, with the checks
/// it makes before decoding (same errors), and what else the header tells. No pixel is decoded.
ImageHeader ProbeTiff(const std::string& path);
/// `head` holds the file's first bytes (at least what the header needs), `fileSize` its size.
ImageHeader ProbeJpeg(std::span<const std::uint8_t> head, std::uint64_t fileSize);
ImageHeader ProbeBmp(std::span<const std::uint8_t> head, std::uint64_t fileSize);

/// Turns a top-down image by the TIFF/EXIF orientation code 1..8 into display orientation
/// (codes 5..8 swap width and height). Other codes leave it as it is.
DecodedImage ApplyOrientation(DecodedImage bitmap, int orientation);

}  // namespace levrano::imaging
