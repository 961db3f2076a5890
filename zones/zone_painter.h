#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "analysis/analysis_state.h"
#include "imaging/pixel_stream.h"
#include "imaging/raster_component.h"
#include "zones/zone_classifier.h"
#include "zones/zone_palette.h"
#include "zones/zone_shares.h"

namespace levrano::util {
class WorkerTeam;
}

namespace levrano::zones {

using ZoneCanvases = std::array<imaging::RasterComponent, kMapCount>;

/// Paints the zone colour of every pixel of the analysed area of the held bitmap (the region, or
/// the whole image) into four indexed canvases at least as large as that area, whose pixel
/// (0, 0) is the area's top-left pixel. Channel levels go through one table per canvas (component
/// value to palette index); the luminance (LuminanceLevel) is classified exactly. The constructor
/// builds the tables and adds the zone colours to each canvas's palette; PaintColumns then only
/// writes palette indices, rows in parallel.
class ZonePainter {
  public:
    ZonePainter(const analysis::AnalysisState& state, const ZonePalette& palette,
                ZoneCanvases& canvases);
    /// A painter for PaintBand alone: the canvases (as wide as the area, or wider) only lend
    /// their palettes and width; PaintColumns then throws.
    struct ForBands {};
    ZonePainter(const analysis::AnalysisState& state, const ZonePalette& palette,
                ZoneCanvases& canvases, ForBands bands);

    /// Paints columns [x0, x1) of the area (0 = its left column) on all four canvases, rows in
    /// parallel (on `team` when given, else on threads of its own); with a counter (made for
    /// this painter's Values() and util::WorkerCount() workers), also counts what it paints.
    void PaintColumns(std::int32_t x0, std::int32_t x1, ZoneCounter* counter = nullptr,
                      util::WorkerTeam* team = nullptr) const;

    /// Paints rows [y0, y1) of the area (0 = its top row), all its columns, into four canvases
    /// as wide as the painter's whose row 0 stands for area row y0 and which hold y1 - y0 rows at
    /// least, rows in parallel as PaintColumns does. Their palettes must begin as the
    /// constructor's canvases' did, so that the indices mean the same colours.
    void PaintBand(std::int32_t y0, std::int32_t y1, ZoneCanvases& band,
                   ZoneCounter* counter = nullptr, util::WorkerTeam* team = nullptr) const;

    /// Pixels of a picture that is not held: `Image` holds image rows from `Top` and image
    /// columns from `Left`, of the state's streamed layout, and covers the rows painted.
    struct Rows {
        const imaging::DecodedImage* Image = nullptr;
        std::int32_t Top = 0;
        std::int32_t Left = 0;
    };
    /// PaintBand with the pixels taken from `rows` instead of the held bitmap.
    void PaintBand(std::int32_t y0, std::int32_t y1, ZoneCanvases& band, const Rows& rows,
                   ZoneCounter* counter = nullptr, util::WorkerTeam* team = nullptr) const;
    /// PaintBand on the calling thread alone, counting into `tally` when given (a tally of a
    /// counter made for this painter's Values()): for bands painted on several threads at once.
    void PaintBandHere(std::int32_t y0, std::int32_t y1, ZoneCanvases& band, const Rows& rows,
                       ZoneCounter::Tally* tally = nullptr) const;

    /// Paints what `rows` (a rectangle a decoder hands out, of the state's streamed layout, its
    /// channels interleaved) holds of area rows [y0, y1) into `band`, whose row 0 stands for area
    /// row `bandFirst`, on the calling thread: the rows are painted while they are still in the
    /// cache, and never copied. Counts into `tally` as PaintBandHere does.
    void PaintPiece(const imaging::PixelBand& rows, std::int32_t y0, std::int32_t y1,
                    std::int32_t bandFirst, ZoneCanvases& band,
                    ZoneCounter::Tally* tally = nullptr) const;

    /// Component values per channel table (256 or 65536).
    [[nodiscard]] std::size_t Values() const { return componentZones_.size(); }
    /// Zone 1..18 of every component value, as the channel maps are painted.
    [[nodiscard]] const std::vector<std::uint8_t>& ComponentZones() const {
        return componentZones_;
    }

    /// Zone of every unit interval of luminance levels, 0 where it is mixed.
    [[nodiscard]] const std::vector<std::uint8_t>& LevelZones() const {
        return luminance_.LevelZones();
    }

  private:
    /// Where area row `First` goes on each of the four canvases, and the distance between rows.
    struct Targets {
        std::array<std::uint8_t*, kMapCount> Rows{};
        std::size_t Stride = 0;
        std::size_t First = 0;
    };

    /// Pixels to paint from: image row `Top` at Data, `Stride` bytes apart, from image column
    /// `Left`.
    struct Source {
        const std::uint8_t* Data = nullptr;
        std::size_t Stride = 0;
        std::int32_t Top = 0;
        std::int32_t Left = 0;
    };
    static Source SourceOf(const Rows& rows);

    /// The targets of a band, checked against the band's canvases and the rows that feed it;
    /// [y0, y1) comes back clipped to the area (empty when nothing is left to paint).
    Targets BandTargets(std::int32_t& y0, std::int32_t& y1, ZoneCanvases& band,
                        const Rows& rows) const;
    void Paint(std::size_t y0, std::size_t y1, std::int32_t x0, std::int32_t x1,
               const Targets& targets, const Rows& rows, ZoneCounter* counter,
               util::WorkerTeam* team) const;
    void PaintOn(std::size_t y0, std::size_t y1, std::int32_t x0, std::int32_t x1,
                 const Targets& targets, const Source& rows, ZoneCounter::Tally* tally) const;
    template <class Sample, bool Count>
    void PaintRows(std::size_t y0, std::size_t y1, std::int32_t x0, std::int32_t x1,
                   const Targets& targets, const Source& rows, ZoneCounter::Tally* tally) const;

    const analysis::AnalysisState& state_;
    analysis::ImageRegion area_;
    std::vector<std::uint8_t> componentZones_;
    LuminanceClassifier luminance_;
    std::array<std::vector<std::uint8_t>, 3> channelIndex_;  ///< component value -> palette index
    std::array<std::uint8_t, kZoneCount + 1> luminanceIndex_{};  ///< zone -> palette index
    Targets canvases_;
    Rows held_;                                           ///< the held bitmap, when there is one
    imaging::SampleType type_ = imaging::SampleType::U8;  ///< of the held or streamed samples
    std::int32_t channels_ = 0;                           ///< 1 or 3
    bool wholeArea_ = true;                               ///< canvases_ holds the whole area
};

}  // namespace levrano::zones
