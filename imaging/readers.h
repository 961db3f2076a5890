#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "imaging/gfl_bitmap.h"

namespace levrano::imaging {

/// The format readers behind LoadBitmap. Each throws LevranoError with ErrorNumber::Unsupported
/// (refused variant, the text names it), ErrorNumber::Corrupt (truncated or malformed, with the
/// decoder's reason), ErrorNumber::Overflow (image beyond the size limits; LoadBitmap reports it
/// as too large) or ErrorNumber::OutOfMemory / FileIo; sizes are checked before allocation.

/// TIFF through libtiff: first page, Orientation applied.
GflBitmap ReadTiff(const std::string& path);

/// JPEG through libjpeg-turbo from the file's bytes; EXIF orientation applied.
GflBitmap ReadJpeg(std::span<const std::uint8_t> file);

/// BMP, our own reader, from the file's bytes.
GflBitmap ReadBmp(std::span<const std::uint8_t> data);

/// Turns a top-down image by the TIFF/EXIF orientation code 1..8 into display orientation
/// (codes 5..8 swap width and height). Other codes leave it as it is.
GflBitmap ApplyOrientation(GflBitmap bitmap, int orientation);

}  // namespace levrano::imaging
