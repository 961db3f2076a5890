#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "analysis/analysis_state.h"
#include "imaging/raster_component.h"
#include "zones/zone_classifier.h"
#include "zones/zone_palette.h"

namespace levrano::zones {

/// The four maps in their fixed order: red, green, blue, luminance.
inline constexpr int kMapCount = 4;
using ZoneCanvases = std::array<imaging::RasterComponent, kMapCount>;

/// Paints the zone colour of every pixel of the held bitmap into four indexed canvases at least
/// as large as the image. Channel levels go through one table per canvas (component value to
/// palette index); the luminance (LuminanceLevel) is classified exactly. The constructor builds the
/// tables and adds the zone colours to each canvas's palette; PaintColumns then only writes palette
/// indices, rows in parallel.
class ZonePainter {
  public:
    ZonePainter(const analysis::AnalysisState& state, const ZonePalette& palette,
                ZoneCanvases& canvases);

    /// Paints columns [x0, x1) of every image row on all four canvases.
    void PaintColumns(std::int32_t x0, std::int32_t x1) const;

  private:
    template <class Sample>
    void PaintRows(std::size_t y0, std::size_t y1, std::int32_t x0, std::int32_t x1) const;

    const analysis::AnalysisState& state_;
    LuminanceClassifier luminance_;
    std::array<std::vector<std::uint8_t>, 3> channelIndex_;  ///< component value -> palette index
    std::array<std::uint8_t, kZoneCount + 1> luminanceIndex_{};  ///< zone -> palette index
    std::array<std::vector<std::uint8_t*>, kMapCount> rows_;
};

}  // namespace levrano::zones
