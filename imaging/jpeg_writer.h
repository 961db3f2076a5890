#pragma once

#include <cstdint>
#include <vector>

#include "imaging/png_writer.h"

namespace levrano::imaging {

/// A baseline JPEG of the picture in memory, at `quality` 1..100 with full chroma (4:4:4), so
/// that a mark one pixel wide keeps its colour. Small photographs shown beside their figures take
/// a tenth of a PNG's bytes this way. Throws LevranoError(FileIo) "Cannot encode JPEG: what" for
/// a picture whose size does not match its pixels or a failing encoder. Safe to call from
/// several threads.
std::vector<std::uint8_t> EncodeJpegBytes(const RgbPicture& picture, int quality);

}  // namespace levrano::imaging
