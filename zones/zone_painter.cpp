/*
 * Turns picture samples into palette indices on four canvases, one each for red, green, blue and
 * luminance. The constructors check the geometry and build lookup tables from sample value to zone
 * and palette index, so painting a colour channel is one table read per pixel. The painting
 * methods differ in where rows come from and where they go, but all clip to the mapped area and
 * end in PaintOn, which picks the PaintRows loop. Coordinates passed around are area rows and
 * columns; picture positions are converted by adding the area's origin and subtracting that of the
 * row buffer.
 */
#include "zones/zone_painter.h"

#include <algorithm>
#include <array>
#include <string>

#include "util/error.h"
#include "util/parallel.h"
#include "util/worker_team.h"

namespace levrano::zones {
namespace {

// Work is split by rows, never by columns, so two workers never write into the same canvas row.
constexpr std::size_t kRowsPerChunk = 16;

}  // namespace

// For canvases that hold the mapped area whole. The delegated constructor accepts canvases of a
// single row, so the height is checked here, and wholeArea_ is set only after that check;
// PaintColumns relies on it. The painter keeps pointers into these canvases and into the state's
// bitmap, so both must outlive it.
ZonePainter::ZonePainter(const analysis::AnalysisState& state, const ZonePalette& palette,
                         ZoneCanvases& canvases)
    : ZonePainter(state, palette, canvases, ForBands{}) {
    for (const auto& canvas : canvases) {
        if (canvas.CanvasHeight() < area_.Height) {
            throw LevranoError(ErrorNumber::InvalidArgument,
                               "Zone map canvas of " + std::to_string(canvas.CanvasWidth()) + "x" +
                                   std::to_string(canvas.CanvasHeight()) +
                                   " cannot hold the mapped area");
        }
    }
    wholeArea_ = true;
}

ZonePainter::ZonePainter(const analysis::AnalysisState& state, const ZonePalette& palette,
                         ZoneCanvases& canvases, ForBands /*bands*/)
    : state_(state), area_(analysis::AnalysedArea(state)), luminance_(state), wholeArea_(false) {
    const imaging::DecodedImage& bitmap = state.Bitmap;
    std::int32_t imageWidth = bitmap.Width;
    std::int32_t imageHeight = bitmap.Height;
    type_ = bitmap.Type;
    channels_ = bitmap.Channels;
    // A streamed picture has no pixels in memory: its size and sample layout come from the stream
    // and held_ gets no image. The overloads that read held_ then throw, and rows have to be
    // passed in by the caller.
    if (bitmap.Empty() && state.Stream) {
        const imaging::StreamLayout& layout = state.Stream->Layout();
        imageWidth = layout.Width;
        imageHeight = layout.Height;
        type_ = layout.Type;
        channels_ = layout.Channels;
    } else {
        held_.Image = &bitmap;
    }
    if (!analysis::RegionFits(area_, imageWidth, imageHeight)) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "The " + analysis::RegionDescription(area_, imageWidth, imageHeight) +
                               " does not lie inside the image");
    }
    for (const auto& canvas : canvases) {
        // One row is enough here because a band canvas may be shorter than the area; the width
        // must cover it, since each painted row starts at area column 0.
        if (!canvas.Indexed() || canvas.CanvasWidth() < area_.Width || canvas.CanvasHeight() < 1) {
            throw LevranoError(ErrorNumber::InvalidArgument,
                               "Zone map canvas of " + std::to_string(canvas.CanvasWidth()) + "x" +
                                   std::to_string(canvas.CanvasHeight()) +
                                   " cannot hold the mapped area");
        }
    }
    // One entry for each value a sample can take, so a sample indexes the tables without a range
    // check.
    const std::size_t values = type_ == imaging::SampleType::U16 ? 65536 : 256;
    componentZones_ = ComponentZoneTable(state, values);
    const std::vector<std::uint8_t>& zones = componentZones_;
    // For the three colour maps, zone and palette lookups are merged into one table: if sample 200
    // is in zone 12, table[200] is directly the index of palette[12]. A luminance zone depends on
    // three samples at once, so the fourth map keeps just the step from zone to index. Indices are
    // asked of each canvas separately and entry 0 stays unused, as zones start at 1.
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
        // The rows follow each other: row 0 reaches them all.
        canvases_.Rows[c] = canvases[c].IndexRow(0);
    }
    // One stride serves all four maps, which is why canvases of different widths are refused
    // below.
    canvases_.Stride = static_cast<std::size_t>(canvases[0].CanvasWidth());
    for (const auto& canvas : canvases) {
        if (canvas.CanvasWidth() != canvases[0].CanvasWidth()) {
            throw LevranoError(ErrorNumber::InvalidArgument,
                               "Zone map canvases of different widths");
        }
    }
}

void ZonePainter::PaintBand(std::int32_t y0, std::int32_t y1, ZoneCanvases& band,
                            ZoneCounter* counter, util::WorkerTeam* team) const {
    if (held_.Image == nullptr) {
        throw LevranoError(ErrorNumber::InvalidArgument, "No image is loaded");
    }
    PaintBand(y0, y1, band, held_, counter, team);
}

// Clips y0 and y1 in place, so callers must test them again afterwards. With an area of 40 rows, a
// request for 32..48 becomes 32..40. The first row left goes to row 0 of the band, so area row 35
// lands in band row 3. An empty range returns before any check, with targets that must not be
// used.
ZonePainter::Targets ZonePainter::BandTargets(std::int32_t& y0, std::int32_t& y1,
                                              ZoneCanvases& band, const Rows& rows) const {
    y0 = std::max(y0, 0);
    y1 = std::min(y1, area_.Height);
    Targets targets;
    if (y0 >= y1) {
        return targets;
    }
    targets.Stride = canvases_.Stride;
    targets.First = static_cast<std::size_t>(y0);
    for (std::size_t c = 0; c < kMapCount; ++c) {
        if (!band[c].Indexed() ||
            static_cast<std::size_t>(band[c].CanvasWidth()) != targets.Stride ||
            band[c].CanvasHeight() < y1 - y0) {
            throw LevranoError(ErrorNumber::InvalidArgument,
                               "Zone map band of " + std::to_string(band[c].CanvasWidth()) + "x" +
                                   std::to_string(band[c].CanvasHeight()) +
                                   " cannot hold the painted rows");
        }
        targets.Rows[c] = band[c].IndexRow(0);
    }
    const imaging::DecodedImage* image = rows.Image;
    // The buffer must contain the painted rows and the full area width, in picture coordinates.
    // With area_.Y at 10, painting rows 0..16 needs picture rows 10 to 25, so Top may be at most
    // 10 and Top plus Height at least 26.
    if (image == nullptr || image->Type != type_ || image->Channels != channels_ ||
        rows.Top > area_.Y + y0 || rows.Top + image->Height < area_.Y + y1 || rows.Left > area_.X ||
        rows.Left + image->Width < area_.X + area_.Width) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Zone map rows do not cover the painted rows");
    }
    return targets;
}

void ZonePainter::PaintBand(std::int32_t y0, std::int32_t y1, ZoneCanvases& band, const Rows& rows,
                            ZoneCounter* counter, util::WorkerTeam* team) const {
    const Targets targets = BandTargets(y0, y1, band, rows);
    // Must come before the rows are used: for an empty range BandTargets has not checked that
    // rows.Image is set.
    if (y0 >= y1) {
        return;
    }
    Paint(static_cast<std::size_t>(y0), static_cast<std::size_t>(y1), 0, area_.Width, targets, rows,
          counter, team);
}

// Same result as PaintBand, but done entirely on the calling thread, for callers that are
// themselves workers. Counts go straight into the given tally, which must be sized for this
// painter's Values() and not be shared with another thread meanwhile.
void ZonePainter::PaintBandHere(std::int32_t y0, std::int32_t y1, ZoneCanvases& band,
                                const Rows& rows, ZoneCounter::Tally* tally) const {
    const Targets targets = BandTargets(y0, y1, band, rows);
    if (y0 >= y1) {
        return;
    }
    PaintOn(static_cast<std::size_t>(y0), static_cast<std::size_t>(y1), 0, area_.Width, targets,
            SourceOf(rows), tally);
}

ZonePainter::Source ZonePainter::SourceOf(const Rows& rows) {
    return {rows.Image->Data.get(), rows.Image->RowBytes(), rows.Top, rows.Left};
}

// Paints the overlap of four things: the requested rows, the piece, the band and the area. Unlike
// PaintBand, row 0 of the band stands for bandFirst even when painting starts lower, so several
// pieces can fill one band. The piece's data is read with the painter's own sample type and
// channel count and must match them.
void ZonePainter::PaintPiece(const imaging::PixelBand& rows, std::int32_t y0, std::int32_t y1,
                             std::int32_t bandFirst, ZoneCanvases& band,
                             ZoneCounter::Tally* tally) const {
    // With the area at X 100 and 50 wide, a piece at X 90 that is 40 wide gives columns 0..30.
    const std::int32_t x0 = std::max(rows.X - area_.X, 0);
    const std::int32_t x1 = std::min(rows.X + rows.Width - area_.X, area_.Width);
    y0 = std::max({y0, rows.Y - area_.Y, bandFirst, 0});
    y1 = std::min(
        {y1, rows.Y + rows.Rows - area_.Y, bandFirst + band[0].CanvasHeight(), area_.Height});
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    // Luminance needs red, green and blue of a pixel together, so a piece holding a single plane
    // cannot be painted.
    if (rows.Plane >= 0) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Zone map rows must hold every channel of a pixel");
    }
    Targets targets;
    targets.Stride = canvases_.Stride;
    targets.First = static_cast<std::size_t>(bandFirst);
    for (std::size_t c = 0; c < kMapCount; ++c) {
        // Rows were clipped by the height of band[0] alone, so the other three must have the same
        // height.
        if (!band[c].Indexed() ||
            static_cast<std::size_t>(band[c].CanvasWidth()) != targets.Stride ||
            band[c].CanvasHeight() != band[0].CanvasHeight()) {
            throw LevranoError(ErrorNumber::InvalidArgument,
                               "Zone map band of " + std::to_string(band[c].CanvasWidth()) + "x" +
                                   std::to_string(band[c].CanvasHeight()) +
                                   " cannot hold the painted rows");
        }
        targets.Rows[c] = band[c].IndexRow(0);
    }
    PaintOn(static_cast<std::size_t>(y0), static_cast<std::size_t>(y1), x0, x1, targets,
            {rows.Data, rows.Stride, rows.Y, rows.X}, tally);
}

void ZonePainter::PaintColumns(std::int32_t x0, std::int32_t x1, ZoneCounter* counter,
                               util::WorkerTeam* team) const {
    // A painter made for bands may have canvases of one row; painting the full area height would
    // run past their end.
    if (!wholeArea_) {
        throw LevranoError(ErrorNumber::InvalidArgument, "This zone painter paints bands only");
    }
    if (held_.Image == nullptr) {
        throw LevranoError(ErrorNumber::InvalidArgument, "No image is loaded");
    }
    x0 = std::max(x0, 0);
    x1 = std::min(x1, area_.Width);
    if (x0 >= x1) {
        return;
    }
    Paint(0, static_cast<std::size_t>(area_.Height), x0, x1, canvases_, held_, counter, team);
}

void ZonePainter::Paint(std::size_t y0, std::size_t y1, std::int32_t x0, std::int32_t x1,
                        const Targets& targets, const Rows& rows, ZoneCounter* counter,
                        util::WorkerTeam* team) const {
    // Tallies are indexed by sample value, so a counter made for 256 values would be overrun by
    // 16-bit samples.
    if (counter != nullptr && counter->Values() != Values()) {
        throw LevranoError(ErrorNumber::InvalidArgument, "Zone counter of the wrong size");
    }
    // Chunks count from 0, so y0 is added back: with y0 at 32, chunk 0..16 paints area rows 32 to
    // 47. Each worker counts into its own tally, which needs no locking.
    const auto paint = [&](std::size_t begin, std::size_t end, unsigned index) {
        PaintOn(y0 + begin, y0 + end, x0, x1, targets, SourceOf(rows),
                counter != nullptr ? &counter->Worker(index) : nullptr);
    };
    const std::size_t count = y1 - y0;
    if (team != nullptr) {
        team->Chunks(count, kRowsPerChunk, paint);
    } else {
        util::ParallelChunks(count, kRowsPerChunk, util::WorkerCount(), paint);
    }
}

// Sample width and counting are settled once here, so the pixel loop tests neither.
void ZonePainter::PaintOn(std::size_t y0, std::size_t y1, std::int32_t x0, std::int32_t x1,
                          const Targets& targets, const Source& rows,
                          ZoneCounter::Tally* tally) const {
    const bool wide = type_ == imaging::SampleType::U16;
    if (wide && tally != nullptr) {
        PaintRows<std::uint16_t, true>(y0, y1, x0, x1, targets, rows, tally);
    } else if (wide) {
        PaintRows<std::uint16_t, false>(y0, y1, x0, x1, targets, rows, nullptr);
    } else if (tally != nullptr) {
        PaintRows<std::uint8_t, true>(y0, y1, x0, x1, targets, rows, tally);
    } else {
        PaintRows<std::uint8_t, false>(y0, y1, x0, x1, targets, rows, nullptr);
    }
}

template <class Sample, bool Count>
void ZonePainter::PaintRows(std::size_t y0, std::size_t y1, std::int32_t x0, std::int32_t x1,
                            const Targets& targets, const Source& rows,
                            ZoneCounter::Tally* tally) const {
    const auto channels = static_cast<std::size_t>(channels_);
    const std::int64_t scale = state_.LevelScale;
    const std::uint8_t* redIndex = channelIndex_[0].data();
    const std::uint8_t* greenIndex = channelIndex_[1].data();
    const std::uint8_t* blueIndex = channelIndex_[2].data();
    const std::uint8_t* zoneOf = componentZones_.data();
    const std::uint8_t* levelZones = luminance_.LevelZones().data();
    // Locals, not members: the byte stores below could otherwise alias them, and every pixel
    // would load them again.
    const std::array<std::uint8_t, kZoneCount + 1> luminanceIndex = luminanceIndex_;
    // Negative when the buffer starts right of the area's edge. With area_.X 100, rows.Left 110
    // and 3 channels it is -30, and the first column painted, 10, brings the pointer back to
    // sample 0.
    const auto shift =
        static_cast<std::ptrdiff_t>(area_.X - rows.Left) * static_cast<std::ptrdiff_t>(channels);
    for (std::size_t y = y0; y < y1; ++y) {
        const auto yy = static_cast<std::size_t>(static_cast<std::int32_t>(y) + area_.Y - rows.Top);
        // Shifted so that area column x lies at src + x * channels.
        const Sample* src = reinterpret_cast<const Sample*>(rows.Data + yy * rows.Stride) + shift;
        const std::size_t at = (y - targets.First) * targets.Stride;
        std::uint8_t* red = targets.Rows[0] + at;
        std::uint8_t* green = targets.Rows[1] + at;
        std::uint8_t* blue = targets.Rows[2] + at;
        std::uint8_t* lum = targets.Rows[3] + at;
        for (std::int32_t x = x0; x < x1; ++x) {
            const auto xs = static_cast<std::size_t>(x);
            const Sample* p = src + xs * channels;
            // With any channel count other than 3 the first sample stands for all three colours.
            const std::size_t r = p[0];
            const std::size_t g = channels == 3 ? p[1] : r;
            const std::size_t b = channels == 3 ? p[2] : r;
            red[xs] = redIndex[r];
            green[xs] = greenIndex[g];
            blue[xs] = blueIndex[b];
            // The scale applies to the sum at once: integers, so the same value exactly.
            const std::int64_t luminance =
                LuminanceThousandths(static_cast<std::int64_t>(r), static_cast<std::int64_t>(g),
                                     static_cast<std::int64_t>(b)) *
                scale;
            // Levels are 0..65535 and luminance at most 1000 x the top level: the interval
            // table settles all but the few pixels next to a zone boundary.
            const auto whole =
                static_cast<std::size_t>(static_cast<std::uint64_t>(luminance) / 1000);
            // A whole level covers 1000 luminance values: 127000 to 127999 all give 127. The table
            // holds 0 where these do not share one zone, and the exact value then decides.
            std::int16_t zone = whole < analysis::kLevels ? levelZones[whole] : 0;
            if (zone == 0) {
                zone = luminance_.ZoneOfThousandths(luminance);
            }
            lum[xs] = luminanceIndex[static_cast<std::size_t>(zone)];
            if constexpr (Count) {
                // Pixels are counted by zone, not by palette index, since indices belong to a
                // canvas.
                ++tally->Pixels[0][zoneOf[r]];
                ++tally->Pixels[1][zoneOf[g]];
                ++tally->Pixels[2][zoneOf[b]];
                ++tally->Pixels[3][static_cast<std::size_t>(zone)];
                ZoneCounter::Mark(tally->ComponentValues[0], r);
                ZoneCounter::Mark(tally->ComponentValues[1], g);
                ZoneCounter::Mark(tally->ComponentValues[2], b);
                // The table is asked again because zone has been filled in by now. A nonzero entry
                // means the level alone determines the zone, so marking the level is enough.
                if (levelZones[whole] != 0) {
                    ZoneCounter::Mark(tally->LuminanceLevels, whole);
                } else {
                    // Pixels of one boundary level can fall into different zones, so the zone is
                    // part of the key: level 100 in zone 3 marks 3 * 65536 + 100 = 196708.
                    ZoneCounter::Mark(tally->MixedLuminanceLevels,
                                      static_cast<std::size_t>(zone) * 65536 + whole);
                }
            }
        }
    }
}

}  // namespace levrano::zones
