#include "zones/zone_painter.h"

#include <algorithm>
#include <string>

#include "util/error.h"
#include "util/parallel.h"

namespace levrano::zones {
namespace {

constexpr std::size_t kRowsPerChunk = 16;

}  // namespace

ZonePainter::ZonePainter(const analysis::AnalysisState& state, const ZonePalette& palette,
                         ZoneCanvases& canvases)
    : state_(state), luminance_(state) {
    const imaging::DecodedImage& bitmap = state.Bitmap;
    for (const auto& canvas : canvases) {
        if (!canvas.Indexed() || canvas.CanvasWidth() < bitmap.Width ||
            canvas.CanvasHeight() < bitmap.Height) {
            throw LevranoError(ErrorNumber::InvalidArgument,
                               "Zone map canvas of " + std::to_string(canvas.CanvasWidth()) + "x" +
                                   std::to_string(canvas.CanvasHeight()) +
                                   " cannot hold the image");
        }
    }
    const std::size_t values = bitmap.Type == imaging::SampleType::U16 ? 65536 : 256;
    const std::vector<std::uint8_t> zones = ComponentZoneTable(state, values);
    for (std::size_t c = 0; c < kMapCount; ++c) {
        std::array<std::uint8_t, kZoneCount + 1> index{};
        for (std::size_t z = 1; z <= kZoneCount; ++z) {
            index[z] = canvases[c].PaletteIndex(palette[z]);
        }
        if (c < 3) {
            auto& table = channelIndex_[c];
            table.resize(values);
            for (std::size_t v = 0; v < values; ++v) {
                table[v] = index[zones[v]];
            }
        } else {
            luminanceIndex_ = index;
        }
        rows_[c].resize(static_cast<std::size_t>(bitmap.Height));
        for (std::int32_t y = 0; y < bitmap.Height; ++y) {
            rows_[c][static_cast<std::size_t>(y)] = canvases[c].IndexRow(y);
        }
    }
}

void ZonePainter::PaintColumns(std::int32_t x0, std::int32_t x1) const {
    const imaging::DecodedImage& bitmap = state_.Bitmap;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, bitmap.Width);
    if (x0 >= x1) {
        return;
    }
    util::ParallelChunks(static_cast<std::size_t>(bitmap.Height), kRowsPerChunk,
                         util::WorkerCount(), [&](std::size_t y0, std::size_t y1, unsigned) {
                             if (bitmap.Type == imaging::SampleType::U16) {
                                 PaintRows<std::uint16_t>(y0, y1, x0, x1);
                             } else {
                                 PaintRows<std::uint8_t>(y0, y1, x0, x1);
                             }
                         });
}

template <class Sample>
void ZonePainter::PaintRows(std::size_t y0, std::size_t y1, std::int32_t x0,
                            std::int32_t x1) const {
    const imaging::DecodedImage& bitmap = state_.Bitmap;
    const auto channels = static_cast<std::size_t>(bitmap.Channels);
    const std::int64_t scale = state_.LevelScale;
    const std::uint8_t* redIndex = channelIndex_[0].data();
    const std::uint8_t* greenIndex = channelIndex_[1].data();
    const std::uint8_t* blueIndex = channelIndex_[2].data();
    for (std::size_t y = y0; y < y1; ++y) {
        const auto yy = static_cast<std::int32_t>(y);
        const Sample* src = nullptr;
        if constexpr (sizeof(Sample) == 2) {
            src = bitmap.Row16(yy).data();
        } else {
            src = bitmap.Row8(yy).data();
        }
        std::uint8_t* red = rows_[0][y];
        std::uint8_t* green = rows_[1][y];
        std::uint8_t* blue = rows_[2][y];
        std::uint8_t* lum = rows_[3][y];
        for (std::int32_t x = x0; x < x1; ++x) {
            const auto xs = static_cast<std::size_t>(x);
            const Sample* p = src + xs * channels;
            const std::size_t r = p[0];
            const std::size_t g = channels == 3 ? p[1] : r;
            const std::size_t b = channels == 3 ? p[2] : r;
            red[xs] = redIndex[r];
            green[xs] = greenIndex[g];
            blue[xs] = blueIndex[b];
            const std::int64_t luminance = LuminanceThousandths(
                static_cast<std::int64_t>(r) * scale, static_cast<std::int64_t>(g) * scale,
                static_cast<std::int64_t>(b) * scale);
            lum[xs] =
                luminanceIndex_[static_cast<std::size_t>(luminance_.ZoneOfThousandths(luminance))];
        }
    }
}

}  // namespace levrano::zones
