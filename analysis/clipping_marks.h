#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analysis_state.h"
#include "analysis/bayer.h"
#include "analysis/clipping_counts.h"
#include "analysis/image_region.h"
#include "imaging/decoded_image.h"
#include "imaging/pixel_stream.h"
#include "imaging/raster_component.h"

namespace levrano::imaging {
class SensorRendering;
}  // namespace levrano::imaging

namespace levrano::analysis {

/// Bits of a clipping mark: the channels at or above their burnt threshold in the low three
/// bits, those at or under the black threshold three bits higher (a cell can hold both, e.g. one
/// green site burnt and the other black).
inline constexpr std::uint8_t kClipRed = 1;
inline constexpr std::uint8_t kClipGreen = 2;
inline constexpr std::uint8_t kClipBlue = 4;
inline constexpr std::uint8_t kHighlightBits = 7;
inline constexpr int kShadowShift = 3;
inline constexpr std::uint8_t kShadowBits = kHighlightBits << kShadowShift;

/// Indices of ClippingSettings::Burnt: red, first green (the green of the even rows, or the only
/// green), second green (the odd rows'), blue. RGB mode reads the first green for green.
inline constexpr std::size_t kBurntRed = 0;
inline constexpr std::size_t kBurntGreen1 = 1;
inline constexpr std::size_t kBurntGreen2 = 2;
inline constexpr std::size_t kBurntBlue = 3;

/// Index into kChannelSetNames of a set of channel bits 1..7; -1 for the empty set.
int ChannelSetIndex(std::uint8_t channels);

/// What decides a mark, on the analysis's own 0..65535 scale: a value is black at or under
/// Black, otherwise burnt at or above its channel's Burnt threshold, exactly as the analysis
/// counts BlackCount and BurntCount.
struct ClippingSettings {
    bool Raw = false;                  ///< RAW mode: one value per site, marks per pattern cell
    Bayer BayerPattern = Bayer::Rggb;  ///< RAW mode
    bool KeepBlack = false;            ///< camera raw mosaics: the black level not subtracted
    std::int16_t LevelScale = 1;       ///< stored value (black subtracted) times this is the level
    std::array<std::int32_t, 4> Burnt{65535, 65535, 65535, 65535};  ///< see kBurntRed...
    /// Camera raw mosaics: Burnt holds stored sensor values (black included), compared with
    /// each site's stored value as the analysis compares with the saturation points.
    bool BurntStored = false;
    std::int32_t Black = 0;
    std::optional<ImageRegion> Region;  ///< only its pixels are marked; the whole image if unset
    unsigned Workers = 1;
};

/// Marks over the image: one entry per pixel (RGB mode) or per pattern cell (RAW mode: 2x2 for
/// Bayer sensors, the pattern's repeat cell for others), cells aligned on the image's own
/// pattern. Entries hold the bits above; those outside the region are 0.
struct ClippingMask {
    std::int32_t ImageWidth = 0;
    std::int32_t ImageHeight = 0;
    std::int32_t CellWidth = 1;
    std::int32_t CellHeight = 1;
    std::int32_t Columns = 0;  ///< cells per row
    std::int32_t Rows = 0;
    std::vector<std::uint8_t> Bits;  ///< Rows rows of Columns entries
    /// The cells that hold part of the analysed area (the units the counts count).
    std::int32_t FirstColumn = 0;
    std::int32_t FirstRow = 0;
    std::int32_t LastColumn = -1;
    std::int32_t LastRow = -1;

    [[nodiscard]] std::uint8_t At(std::int32_t column, std::int32_t row) const {
        return Bits[static_cast<std::size_t>(row) * static_cast<std::size_t>(Columns) +
                    static_cast<std::size_t>(column)];
    }
};

/// The marks of `image` as the analysis of these settings reads it: in RGB mode each pixel's
/// components (a grey sample standing for all three); in RAW mode each site's first component,
/// a camera raw mosaic's site black subtracted (clamped at 0) unless KeepBlack, the channel from
/// the Bayer pattern (or the file's own colour map for other layouts), and a cell marked with
/// every channel that one of its sites has clipped. Throws LevranoError when the region does not
/// lie inside the image or the layout is inconsistent.
ClippingMask ComputeClippingMask(const imaging::DecodedImage& image,
                                 const ClippingSettings& settings);

ClippingCounts CountClipping(const ClippingMask& mask);

/// The marks the analysis of a camera raw counted (AnalysisState::ClippingMarks), with the
/// pattern it read them with.
struct AnalysedClippingMarks {
    Bayer BayerPattern = Bayer::Rggb;
    ClippingMask Mask;
};

/// The marks ComputeClippingMask makes of the analysed picture in `state` with the settings of
/// ClippingSettingsOf(state, bayerPattern): those the analysis kept when it made them with the
/// same pattern, else made now.
std::shared_ptr<const ClippingMask> ClippingMaskOf(const AnalysisState& state, Bayer bayerPattern);

/// Counts streamed pixels (RGB mode) or 2x2 Bayer cells (RAW mode, each site's first
/// component) by their exact set of clipped channels as CountClipping counts a held picture's,
/// in constant memory: a counter per worker. A cell whose sites come in different bands (a strip
/// of odd height, a tile or region edge in its middle) waits for its last site, in a row of
/// cells per open cell row; the readers take their bands in order, so only a few are open at
/// once. Takes the rows of one pass; Total() after it.
class ClippingStreamCounter final : public imaging::RowSink {
  public:
    ClippingStreamCounter(const ClippingSettings& settings, const imaging::StreamLayout& layout);
    void Start(unsigned workers) override;
    void Take(const imaging::PixelBand& rows, unsigned worker) override;
    /// The counts; nothing when an RGB-mode stream gave its channels in separate planes (their
    /// sets cannot be joined without holding a plane) or a cell never got all its sites.
    [[nodiscard]] std::optional<ClippingCounts> Total() const;

  private:
    /// The sites of one cell row that have come so far, for its cells split between bands.
    struct OpenCells {
        std::vector<std::uint8_t> Bits;  ///< by cell column from the area's first
        std::vector<std::uint8_t> Sites;
        std::int32_t Open = 0;  ///< cells with some but not all of their sites
    };
    using OpenRows = std::map<std::int32_t, OpenCells>;
    /// A worker's last band ended inside a cell row: its marks wait for the worker's next band,
    /// which mostly starts on the next row (strips of odd height), to be joined without a lock.
    struct Carry {
        std::int32_t CellRow = -1;  ///< none below 0
        std::int32_t X0 = 0;        ///< the band's columns [X0, X1)
        std::int32_t X1 = 0;
        std::int32_t RowsBegin = 0;  ///< the image rows it holds
        std::int32_t RowsEnd = 0;
        std::vector<std::uint8_t> Bits;  ///< by cell column from X0's
    };

    void TakeCells(const imaging::PixelBand& rows, std::int32_t x0, std::int32_t x1,
                   std::int32_t y0, std::int32_t y1, unsigned worker);
    template <class Sample>
    void MarkCellRow(const imaging::PixelBand& rows, std::int32_t x0, std::int32_t x1,
                     std::int32_t yBegin, std::int32_t yEnd, std::uint8_t* cells) const;
    /// Cells column0..column1 of a cell row with `rows` of their rows from the band of columns
    /// [x0, x1), `bits` their marks from column0 on: each counted into `counts` once all its
    /// sites came.
    void AddOpenCells(OpenRows& open, std::int32_t cellRow, std::int32_t column0,
                      std::int32_t column1, std::int32_t rows, std::int32_t x0, std::int32_t x1,
                      const std::uint8_t* bits, std::array<std::int64_t, 64>& counts) const;
    void AddShared(std::int32_t cellRow, std::int32_t column0, std::int32_t column1,
                   std::int32_t rows, std::int32_t x0, std::int32_t x1, const std::uint8_t* bits,
                   unsigned worker);
    void AddCarry(OpenRows& open, const Carry& carry, std::array<std::int64_t, 64>& counts) const;

    ClippingSettings settings_;
    imaging::StreamLayout layout_;
    ImageRegion area_;
    /// Mark bits by component value: RGB mode one table per channel, RAW mode per Bayer site.
    std::vector<std::uint8_t> table_;
    std::size_t values_ = 0;
    /// RGB mode: the values [QuietLow, QuietLow + QuietSpan] mark nothing in any channel, so a
    /// run of pixels whose samples all lie there is counted unmarked without the tables.
    std::uint32_t quietLow_ = 0;
    std::uint32_t quietSpan_ = 0;
    bool quiet_ = false;                               ///< such a stretch of values exists
    std::vector<std::array<std::int64_t, 64>> bySet_;  ///< per worker: units by their bits
    std::vector<std::vector<std::uint8_t>> scratch_;   ///< per worker: one band's row of cells
    std::atomic<bool> planar_{false};
    std::mutex openMutex_;
    OpenRows open_;             ///< by cell row
    std::vector<Carry> carry_;  ///< per worker
};

/// The clipping counts of the report: those the analysis made (camera raws, streamed
/// pictures) or, for a held picture, counted now from its marks; nothing when the picture is
/// neither held nor counted.
std::optional<ClippingCounts> ReportClippingCounts(const AnalysisState& state, Bayer bayerPattern);

/// The burnt thresholds by kBurntRed... that the last analysis of `state` counted with.
struct BurntThresholds {
    std::array<std::int32_t, 4> Values{65535, 65535, 65535, 65535};
    bool Stored = false;  ///< see ClippingSettings::BurntStored
};

/// A camera raw mosaic analysed in RAW mode with every channel counted from its own saturation
/// point: those points as stored values (a channel without sites never burns); otherwise the
/// one burnt threshold for every channel.
BurntThresholds BurntThresholdsOf(const AnalysisState& state);

/// The settings of the analysis held in `state` (its mode, scale, thresholds and region) with
/// the given Bayer pattern and the burnt thresholds of BurntThresholdsOf.
ClippingSettings ClippingSettingsOf(const AnalysisState& state, Bayer bayerPattern);

/// The burnt threshold (kBurntRed ...) of a RAW-mode site of a plain picture: the first green on
/// even rows, the second on odd ones.
std::size_t BurntIndexOfBayerSite(Channel channel, std::int32_t y);

/// The marks of a picture of pictureWidth x pictureHeight pixels showing the whole image:
/// picture pixel p covers the image columns [p * W / pictureWidth, (p + 1) * W / pictureWidth)
/// (at least one) and the same for rows, and gets the union of the bits of every cell it
/// covers, so that a single clipped site still shows on a picture scaled far down.
std::vector<std::uint8_t> PoolClippingMask(const ClippingMask& mask, std::int32_t pictureWidth,
                                           std::int32_t pictureHeight, unsigned workers = 1);

/// The colour of a mark at picture pixel (x, y), none for bits without a mark. Every set of
/// clipped channels has its own colour (red, green, blue, yellow, magenta, cyan; all three:
/// orange and black stripes, which stand out on a white sky); highlights win over shadows,
/// which get a blue and white checker.
std::optional<imaging::Colour> ClippingMarkColour(std::uint8_t bits, std::int32_t x,
                                                  std::int32_t y);

/// Paints the marks of `pooled` (one entry per pixel, as PoolClippingMask gives) over a
/// true-colour canvas of the same size.
void PaintClippingMarks(imaging::RasterComponent& canvas, const std::vector<std::uint8_t>& pooled);

/// The picture of the file at `path` as the image pane loads it (a camera raw's display
/// rendering); safe to run beside the analysis of the same file. With a `longSide` above 0,
/// for a thumbnail of that long side: the picture may come smaller than the image (a JPEG
/// decoded at a reduced size), never below that side.
imaging::RasterComponent LoadShownPicture(const std::string& path, std::int32_t longSide = 0);

/// LoadShownPicture of `path` to run beside its analysis: nothing for a camera raw whose picture
/// is rendered from the sensor values, which ShownPictureOf then takes from the analysis
/// instead of reading the file twice.
std::optional<imaging::RasterComponent> LoadShownPictureBeside(const std::string& path);

/// The picture of `path`, as LoadShownPicture gives it, once `state` holds its analysis:
/// rendered from the analysed sensor values of a camera raw when the display renders those,
/// otherwise loaded.
imaging::RasterComponent ShownPictureOf(const AnalysisState& state, const std::string& path);

/// Makes `picture` (from LoadShownPicture) what the image pane shows at the full image size,
/// one picture pixel per image pixel or sensor site, brought to the screen's gamma from
/// state.Gamma as the pane does, and paints the marks of `mask` over it. Throws LevranoError
/// when the picture cannot be made.
void MarkShownPicture(imaging::RasterComponent& picture, const AnalysisState& state,
                      const ClippingMask& mask);

/// The same at width x height pixels (a thumbnail): the picture scaled to that size before the
/// gamma, and the marks pooled onto it (PoolClippingMask), so that small clipped areas still
/// show.
void MarkShownPictureAt(imaging::RasterComponent& picture, const AnalysisState& state,
                        const ClippingMask& mask, std::int32_t width, std::int32_t height);

/// What MarkShownPicture makes of `picture` and the marks of `mask`, as a PNG file at `path` for
/// WriteAllOrNothing (imaging/output_files.h), made row by row as it is compressed: the picture
/// is never held at the image's full size. Always 8-bit RGB, quickly compressed. The picture,
/// and the mask must outlive the write; throws LevranoError as
/// MarkShownPicture does.
imaging::OutputFile MarkedShownPictureOutput(const imaging::RasterComponent& picture,
                                             const AnalysisState& state, const ClippingMask& mask,
                                             const std::string& path);

/// The same for a camera raw whose picture is its rendering from the sensor values: the
/// rendering made band by band as the rows are compressed. The rendering and the mask must
/// outlive the write.
imaging::OutputFile MarkedShownPictureOutput(const imaging::SensorRendering& rendering,
                                             const ClippingMask& mask, const std::string& path);

}  // namespace levrano::analysis
