#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/bayer.h"
#include "imaging/picture_view.h"
#include "util/error.h"

namespace levrano::analysis {

/// The display options that the plot reads from the window at drawing time.
struct PlotDisplayOptions {
    bool ShowRed = true;
    bool ShowGreen = true;
    bool ShowBlue = true;
    bool Lines = false;        ///< lines instead of bars
    bool EmptyLevels = false;  ///< highlight empty levels
};

/// Everything the core asks of the outside world: the status line, the statistics panel, message
/// boxes, the beep, the clipboard, the few window fields the core writes (captions, pictures)
/// and the window options it reads. The window (QtHost), the command-line tool (ConsoleHost) and
/// the tests (RecordingHost) implement it. Core procedures call it on the calling thread only.
/// Pictures are lent for the call (imaging/picture_view.h): a host that keeps one copies it.
class Host {
  public:
    virtual ~Host() = default;

    /// The status line, replaced; then one yield to event processing.
    virtual void SetAction(std::string_view text) = 0;
    /// The statistics panel: replaced, or old text + CR LF + text; then one yield.
    virtual void ShowStats(std::string_view text, bool append) = 0;
    /// Modal box titled "Levrano" with one OK button; returns when it is closed.
    virtual void ShowMessage(std::string_view text) = 0;
    /// The error box for a failure caught in `context` (ReportError's first step): by default
    /// the three-line ErrorBoxText in a ShowMessage. A host without a window may word it its
    /// own way.
    virtual void ShowErrorBox(std::string_view context, ErrorNumber number,
                              std::string_view description);
    virtual void Beep() = 0;
    /// One more yield to event processing (SignalDone's last step).
    virtual void ProcessEvents() {}
    /// Puts the picture on the clipboard; throws LevranoError when there is none to use.
    virtual void CopyToClipboard(const imaging::PictureView& picture) = 0;
    /// The user's decimal mark ("." or ",") for every fractional number shown.
    [[nodiscard]] virtual std::string DecimalMark() const = 0;

    // Window fields that the core writes. A host without a window ignores them.
    /// The path of the image being analysed.
    virtual void SetImagePath(std::string_view /*path*/) {}
    /// The caption under the image pane.
    virtual void SetImageCaption(std::string_view /*text*/) {}
    /// The burnt threshold the analysis counted with.
    virtual void SetBurntThresholdText(std::string_view /*text*/) {}
    /// The plot's scale line, under the plot.
    virtual void SetPlotScaleText(std::string_view /*text*/) {}
    /// The plot pane's picture, replaced.
    virtual void ShowPlotPicture(const imaging::PictureView& /*picture*/) {}
    /// The image pane's picture, replaced.
    virtual void ShowImagePicture(const imaging::PictureView& /*picture*/) {}
    /// Inner drawing size of the image pane, in pixels; none for a host without one, which is
    /// then shown no image picture.
    [[nodiscard]] virtual std::optional<imaging::PixelSize> ImagePaneSize() const { return {}; }

    // Window options that the core reads.
    /// Selected Bayer pattern: 1 RGGB, 2 BGGR, 3 GRBG, 4 GBRG.
    [[nodiscard]] virtual Bayer BayerPatternOption() const { return Bayer::Rggb; }
    [[nodiscard]] virtual PlotDisplayOptions PlotOptions() const { return {}; }
    /// Whether the report closes with its sample statistics; `regionSet` tells whether the
    /// analysis covers a region.
    [[nodiscard]] virtual bool SampleStatisticsWanted(bool /*regionSet*/) const { return false; }
};

}  // namespace levrano::analysis
