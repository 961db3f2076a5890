#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis_state.h"
#include "analysis/bayer.h"
#include "analysis/clipping_marks.h"
#include "analysis/host.h"
#include "analysis/image_loading.h"
#include "analysis/outcome.h"
#include "imaging/picture_view.h"
#include "imaging/pixel_stream.h"

namespace levrano::analysis {

/// The window's picture of a file too large to hold: 8-bit components as 0x00BBGGRR, each
/// pixel the rounded mean of the image pixels it stands for (each value first brought to 0..255
/// as a held picture's display is). Copy column c stands for the image columns
/// [c * ImageWidth / Width, (c + 1) * ImageWidth / Width), and the same for rows, so that
/// PaneGeometry maps it onto the image exactly.
struct DisplayCopy {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::vector<std::uint32_t> Pixels;
};

/// Bytes that the picture takes when decoded whole.
std::uint64_t HeldBytes(const imaging::StreamLayout& layout);

/// The display copy's size for an image: inside `limit` (the screen) with its proportions,
/// never larger than the image, and at most `budget` bytes at 4 per pixel; at least 1x1.
imaging::PixelSize DisplayCopySize(std::int32_t imageWidth, std::int32_t imageHeight,
                                   imaging::PixelSize limit, std::uint64_t budget);

/// Builds a DisplayCopy from the rows of one pass. Each band is summed on its own thread and
/// added to the copy under a lock, so that a band boundary inside a copy pixel is harmless.
class DisplayCopyBuilder final : public imaging::RowSink {
  public:
    DisplayCopyBuilder(const imaging::StreamLayout& layout, imaging::PixelSize size);
    void Start(unsigned workers) override;
    void Take(const imaging::PixelBand& rows, unsigned worker) override;
    [[nodiscard]] DisplayCopy Finish() const;

  private:
    imaging::StreamLayout layout_;
    imaging::PixelSize size_;
    std::vector<std::uint8_t> table_;  ///< stored value -> 0..255
    std::mutex mutex_;
    std::vector<std::uint64_t> sums_;  ///< three per copy pixel
};

/// Clipping marks at a display copy's resolution from the rows of one pass: a copy pixel holds
/// the union of the marks of every image pixel (RGB mode) or site (RAW mode) it stands for.
/// The result is a ClippingMask over the copy (one cell per copy pixel), for PoolClippingMask.
class ClippingMarkBuilder final : public imaging::RowSink {
  public:
    ClippingMarkBuilder(const ClippingSettings& settings, const imaging::StreamLayout& layout,
                        imaging::PixelSize size);
    void Start(unsigned workers) override;
    void Take(const imaging::PixelBand& rows, unsigned worker) override;
    [[nodiscard]] ClippingMask Finish() const;

  private:
    [[nodiscard]] std::uint8_t Bits(std::uint32_t value, int component, std::int32_t x,
                                    std::int32_t y) const;

    ClippingSettings settings_;
    imaging::StreamLayout layout_;
    imaging::PixelSize size_;
    ImageRegion area_;
    std::mutex mutex_;
    std::vector<std::uint8_t> bits_;
};

/// Shows how far a pass has read in the status line: `text`, a space and the share read, every
/// tenth. Only rows taken on the thread that made it report (the host belongs to that thread);
/// every row goes on to `next` and `also` when given.
class StreamProgress final : public imaging::RowSink {
  public:
    StreamProgress(Host& host, std::string text, const imaging::StreamLayout& layout,
                   imaging::RowSink* next = nullptr, imaging::RowSink* also = nullptr);
    void Start(unsigned workers) override;
    void Take(const imaging::PixelBand& rows, unsigned worker) override;
    [[nodiscard]] double NanosPerPixel() const override;

  private:
    Host& host_;
    std::string text_;
    imaging::StreamLayout layout_;
    imaging::RowSink* next_;
    imaging::RowSink* also_;
    std::thread::id owner_;
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<bool> planar_{false};
    int shown_ = 0;  ///< tenths shown, owner thread only
};

/// Clipping marks asked of a streamed analysis, found in its own pass at the display copy's
/// resolution. Mask stays empty when the analysis failed or ended with other thresholds than
/// it started with (a new depth resets the burnt threshold): the marks then need a pass of
/// their own.
struct MarksRequest {
    Bayer Pattern = Bayer::Rggb;  ///< as the analysis reads it (AnalysedPattern)
    std::optional<ClippingMask> Mask;
};

/// The window's load of a file whose decoded size is above state.StreamBudget and that can be
/// streamed: one pass builds the display copy (at most `screen`'s size) and the analysis, with
/// its progress in the status line; then the copy is shown (ShowDisplayCopy) and the path box
/// written. Streamed on success; DecodeWhole, changing nothing, when the file is to be held
/// (LoadImage then, which also reports a file that cannot be opened); Failed after a reported
/// failure, which leaves the previous picture, its analysis and its tables as they were (the
/// panel is the caller's).
StreamOpening LoadStreamedImage(AnalysisState& state, Host& host, const std::string& path,
                                imaging::PixelSize screen, MarksRequest* marks = nullptr);

/// ProcessLoadedImage of a streamed picture, reading the file again with its progress in the
/// status line (and the marks, when asked, in the same pass).
Outcome ProcessStreamedImage(AnalysisState& state, Host& host, MarksRequest* marks = nullptr);

/// Shows state.Display in the image pane as ShowImage shows a file: FIT and STR scale it to the
/// size the whole image would get, REL shows the copy at its own size. Reports its own failures
/// under kShowImageContext.
void ShowDisplayCopy(AnalysisState& state, Host& host);

/// The clipping marks of a streamed picture at its display copy's resolution under the
/// analysis's settings, read from the file again (progress in the status line). Throws
/// LevranoError when the file cannot be read.
ClippingMask StreamedClippingMask(const AnalysisState& state, Host& host, Bayer bayerPattern);

/// How many image pixels one copy pixel stands for along each side, rounded: the REL mode's
/// scale, for the status line.
double DisplayCopyScale(const AnalysisState& state);

}  // namespace levrano::analysis
