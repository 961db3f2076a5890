#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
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

/// Counts streamed pixels (RGB mode, every channel interleaved) by their exact set of clipped
/// components as CountClipping counts a held picture's, in constant memory: a counter per
/// worker. Takes the rows of one pass; Total() after it.
class ClippingStreamCounter final : public imaging::RowSink {
  public:
    ClippingStreamCounter(const ClippingSettings& settings, const imaging::StreamLayout& layout);
    void Start(unsigned workers) override;
    void Take(const imaging::PixelBand& rows, unsigned worker) override;
    /// The counts; nothing when the stream gave its channels in separate planes (their sets
    /// cannot be joined without holding a plane).
    [[nodiscard]] std::optional<ClippingCounts> Total() const;

  private:
    ClippingSettings settings_;
    imaging::StreamLayout layout_;
    ImageRegion area_;
    std::vector<std::uint8_t> table_;  ///< mark bits by component value, one table per channel
    std::size_t values_ = 0;
    std::vector<std::array<std::int64_t, 64>> bySet_;  ///< per worker: units by their bits
    std::atomic<bool> planar_{false};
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

}  // namespace levrano::analysis
