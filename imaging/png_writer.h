#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "imaging/gif_file.h"
#include "imaging/output_file.h"
#include "imaging/raster_component.h"

namespace levrano::imaging {

/// A true-colour picture: `Width` colours per row, rows top-down.
struct RgbPicture {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::span<const Colour> Pixels;
};

/// Writes a PNG of the picture under a temporary name beside `path`, not yet in place (see
/// PreparedFile): an indexed picture as an 8-bit palette image with exactly its palette, a
/// true-colour one as 8-bit RGB, every colour as it is. On any failure the temporary is removed
/// and LevranoError(FileIo) names the path and what failed. Safe to call from several threads.
PreparedFile PreparePng(const std::string& path, const IndexedPicture& picture);
PreparedFile PreparePng(const std::string& path, const RgbPicture& picture);

}  // namespace levrano::imaging
