// The main window's command handlers: load, display, analysis switches, plot navigation, zone
// maps and viewer.

#include <algorithm>
#include <string_view>
#include <utility>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextEdit>

#include "analysis/camera_raw_analysis.h"
#include "analysis/clipping_marks.h"
#include "analysis/histogram.h"
#include "analysis/image_loading.h"
#include "analysis/image_region.h"
#include "analysis/plot_binning.h"
#include "analysis/reporting.h"
#include "analysis/streamed_picture.h"
#include "app/main_window.h"
#include "app/open_dialog_filter.h"
#include "app/qt_host.h"
#include "imaging/gif_file.h"
#include "plot/plot_render.h"
#include "util/format.h"
#include "util/naming.h"
#include "util/parallel.h"
#include "util/path_resolution.h"
#include "util/product.h"
#include "zones/zone_maps.h"

namespace levrano::app {

namespace {

// Closes both RawNotice and GammaNotice. The code keeps its promise through the NoticeShown flags
// in state_: each caller shows its notice only while its own flag is false, then sets the flag.
constexpr const char* kNoticeEnd = "(This message will not pop up again during this session)";

QString GammaNoticeLines() {
    return QStringLiteral(
        " sRGB: aprox. gamma 2.2 (some error in shadows)\r\n Adobe RGB: gamma 2.2\r\n ProPhoto "
        "RGB: gamma 1.8\r\n Any DCRAW 16-bit output: gamma 1.0\r\n\r\n");
}

QString RawNotice() {
    return QStringLiteral(
               "In RAW mode only TIFF files obtained with DCRAW's options for RAW extraction will "
               "provide a valid histogram.\r\n\r\nFor this purpose the following commands will "
               "serve well:\r\n dcraw -D -4 -T -t 0 (unprocessed RAW data)\r\n dcraw -d -r 1 1 1 "
               "1 -4 -T -t 0 (black/sat 16-bit corrected RAW data)\r\n\r\n") +
           QString::fromLatin1(kNoticeEnd);
}

// `what` is Latin-1 text that lands in the middle of the sentence, so it must be a plural noun
// without an article: "log histograms" gives "the log histograms will make sense".
QString GammaNotice(const char* what) {
    return QStringLiteral("Only if image gamma is properly set, the ") + QString::fromLatin1(what) +
           QStringLiteral(" will make sense. Please check gamma.\r\n\r\n") + GammaNoticeLines() +
           QString::fromLatin1(kNoticeEnd);
}

QString Number(std::int64_t value) {
    return QString::fromStdString(util::FormatInteger(value));
}

// The exponent must lie within 0..30, or the shift leaves the 32-bit range. The largest one used
// here is the vertical zoom step 16, which gives 65536.
std::int32_t Pow2(int exponent) {
    return std::int32_t{1} << exponent;
}

// Restores a flag when the scope ends, also when a handler leaves by an exception.
class FlagScope {
  public:
    // The destructor writes false, not the value found on entry. Two scopes on the same flag must
    // therefore not nest: the end of the inner one would clear the flag while the outer one still
    // counts on it.
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    // A copy would clear the flag at its own end, while the first scope is still open.
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

  private:
    // Held by reference, so the flag must outlive the scope; here the flags are members of the
    // window.
    bool& flag_;
};

}  // namespace

// The gate that nearly all handlers pass through. The command runs to its end before this returns,
// so lambdas may capture the handler's parameters and locals by reference. A refused command is
// dropped, not queued, so a handler whose control has already changed its look must test
// commandRunning_ itself and put the control back.
template <class Command>
void MainWindow::RunCommand(Command&& command) {
    if (commandRunning_) {
        return;
    }
    FlagScope running(commandRunning_);
    std::forward<Command>(command)();
}

QString MainWindow::GammaText(int sliderValue) const {
    return QString::fromStdString(
        util::FormatShortest(static_cast<double>(sliderValue) / 10.0, host_->DecimalMark()));
}

std::string MainWindow::ImagePath() const {
    return ui_.pathBox->text().toStdString();
}

// Needs the controls and flashTimer_ to exist already. The choice between `clicked` and `toggled`
// matters: `clicked` comes from the user alone, while `toggled` also follows setChecked in code,
// so handlers on `toggled` need a guard against the window's own changes.
void MainWindow::ConnectHandlers() {
    connect(ui_.openButton, &QPushButton::clicked, this, &MainWindow::OnLoadImage);
    connect(flashTimer_, &QTimer::timeout, this, &MainWindow::EndFlash);
    connect(ui_.imagePane, &PicturePane::DoubleClickedAt, this, &MainWindow::OnImageDoubleClickAt);
    connect(ui_.imagePane, &PicturePane::Dragged, this, &MainWindow::OnImageDragged);
    ui_.imagePane->SetSelectable(true);
    connect(ui_.rawSwitchButton, &QPushButton::clicked, this, &MainWindow::OnRawSwitch);
    connect(ui_.logSwitchButton, &QPushButton::clicked, this, &MainWindow::OnLogSwitch);
    connect(ui_.plotPane, &PicturePane::DoubleClicked, this, &MainWindow::OnLogSwitch);
    connect(ui_.plotPane, &PicturePane::PointerMoved, this, &MainWindow::OnPlotPointer);
    connect(ui_.bayerGroup, &QButtonGroup::idClicked, this, &MainWindow::OnBayerClicked);
    connect(ui_.gammaSlider, &QScrollBar::valueChanged, this, &MainWindow::OnGammaSlider);
    connect(ui_.gammaTimer, &QTimer::timeout, this, &MainWindow::OnGammaTimerTick);
    connect(ui_.zoomOutXButton, &QPushButton::clicked, this, &MainWindow::OnZoomOutX);
    connect(ui_.zoomInXButton, &QPushButton::clicked, this, &MainWindow::OnZoomInX);
    connect(ui_.zoomOutYButton, &QPushButton::clicked, this, &MainWindow::OnZoomOutY);
    connect(ui_.zoomInYButton, &QPushButton::clicked, this, &MainWindow::OnZoomInY);
    // valueChanged also fires when code changes the range or value of the bar, which is why
    // OnSectorChanged looks at busy_. sliderMoved, connected next, reports the user's dragging.
    connect(ui_.sectorScrollBar, &QScrollBar::valueChanged, this, &MainWindow::OnSectorChanged);
    connect(ui_.sectorScrollBar, &QScrollBar::sliderMoved, this, &MainWindow::OnSectorDragged);
    for (QCheckBox* box : ui_.channelBoxes) {
        connect(box, &QCheckBox::clicked, this, &MainWindow::OnDisplayOptionClicked);
    }
    connect(ui_.linesBox, &QCheckBox::clicked, this, &MainWindow::OnDisplayOptionClicked);
    connect(ui_.emptyLevelsBox, &QCheckBox::clicked, this, &MainWindow::OnDisplayOptionClicked);
    // These three also react to changes made in code, which Busy keeps from counting.
    connect(ui_.evDivisionsBox, &QCheckBox::toggled, this, &MainWindow::OnEVDivisionToggled);
    connect(ui_.labelsBox, &QCheckBox::toggled, this, &MainWindow::OnLabelsToggled);
    connect(ui_.gridBox, &QCheckBox::toggled, this, &MainWindow::OnGridToggled);
    connect(ui_.keepBlackBox, &QCheckBox::toggled, this, &MainWindow::OnKeepBlackToggled);
    connect(ui_.clippingBox, &QCheckBox::toggled, this, &MainWindow::OnClippingToggled);
    connect(ui_.sampleStatsBox, &QCheckBox::toggled, this, &MainWindow::OnSampleStatsToggled);
    connect(ui_.snapshotButton, &QPushButton::clicked, this, &MainWindow::OnSnapshot);
    connect(ui_.saveGifButton, &QPushButton::clicked, this, &MainWindow::OnSaveGif);
    connect(ui_.zonesButton, &QPushButton::clicked, this, &MainWindow::OnZones);
    connect(ui_.zoneSystemButton, &QPushButton::clicked, this, &MainWindow::OnZonesType);
    connect(ui_.keyBarButton, &QPushButton::clicked, this, &MainWindow::OnLegend);
    // The button's index is captured by value and says what to show: 0 is the image itself, 1 to 4
    // are its zone maps.
    for (int i = 0; i < 5; ++i) {
        connect(ui_.viewerButtons[static_cast<std::size_t>(i)], &QPushButton::clicked, this,
                [this, i] { OnViewer(i); });
    }
    connect(ui_.exitButton, &QPushButton::clicked, this, &MainWindow::OnExit);
    connect(ui_.linkLabel, &LinkLabel::Clicked, this, &MainWindow::OnLink);

    // Wires one black threshold button. `value` is captured by reference and must refer to a
    // member of state_, which lasts as long as the window. `limit` is a callable that is evaluated
    // at each click.
    const auto threshold = [this](QPushButton* button, std::int32_t& value, std::int32_t step,
                                  auto limit, QLineEdit* box) {
        connect(button, &QPushButton::clicked, this, [this, button, &value, step, limit, box] {
            MoveThreshold(button, value, step, limit(), box);
        });
    };
    // Wraps a constant as a callable, the form `threshold` expects for its limit. The black
    // threshold moves within 0..512.
    const auto fixed = [](std::int32_t limit) { return [limit] { return limit; }; };
    threshold(ui_.blackMinus10Button, state_.BlackThreshold, -10, fixed(0), ui_.blackThresholdBox);
    threshold(ui_.blackMinus1Button, state_.BlackThreshold, -1, fixed(0), ui_.blackThresholdBox);
    threshold(ui_.blackPlus1Button, state_.BlackThreshold, 1, fixed(512), ui_.blackThresholdBox);
    threshold(ui_.blackPlus10Button, state_.BlackThreshold, 10, fixed(512), ui_.blackThresholdBox);
    // The burnt limits are worked out at the click, not when the buttons are connected, because
    // both ends depend on the image loaded and on the mode.
    const auto burnt = [this](QPushButton* button, std::int32_t step) {
        connect(button, &QPushButton::clicked, this, [this, button, step] {
            MoveBurntThreshold(button, step, step < 0 ? LowestBurntThreshold() : state_.MaxLevel);
        });
    };
    burnt(ui_.burntMinus10Button, -10);
    burnt(ui_.burntMinus1Button, -1);
    burnt(ui_.burntPlus1Button, 1);
    burnt(ui_.burntPlus10Button, 10);
}

// ---- Load and display ----------------------------------------------------------------------

/// Procedure name under which the load command reports its failures.
constexpr std::string_view kLoadCommandContext = "cmdLoadImage";

// The file dialog opens inside the command, so commandRunning_ stays set while the user is
// choosing and other commands are refused. A cancelled dialog returns an empty path; it ends with
// a message before LoadChosenFile has touched anything.
void MainWindow::OnLoadImage() {
    RunCommand([this] {
        analysis::Guarded(*host_, kLoadCommandContext, [this] {
            const QString chosen = services_.ChooseImageFile(
                this, QStringLiteral("Open image file"), lastFolder_, OpenDialogFilter());
            if (chosen.isEmpty()) {
                services_.ShowMessage(this, QStringLiteral("No image has been selected"));
                return;
            }
            LoadChosenFile(chosen);
        });
    });
}

// Capturing `path` by reference is enough, since the command has ended when this returns.
void MainWindow::LoadFile(const QString& path) {
    RunCommand([this, &path] {
        analysis::Guarded(*host_, kLoadCommandContext, [this, &path] { LoadChosenFile(path); });
    });
}

// Runs inside a command and a Guarded call, which both callers provide. LoadStreamedImage decides
// the way: Failed ends the load, Streamed means that picture and analysis are already there, and
// DecodeWhole hands over to LoadImage and ProcessLoadedImage. The state tied to the old picture,
// such as its zone maps, is dropped only once the new one has been read.
void MainWindow::LoadChosenFile(const QString& chosen) {
    // A load that fails or is refused changes nothing: the image still analysed keeps its path,
    // its maps and the viewer buttons that show them.
    const bool viewerWasEnabled = ui_.viewerButtons[0]->isEnabled();
    state_.ImageLoaded = false;
    clippingMask_.reset();
    // Read where the kernel reads: "link/../img.tif" is beside the link's target.
    const std::string path = util::ResolvedPath(chosen.toStdString());
    // A picture too large to hold is read band by band: its display copy and its analysis come
    // from one pass, and a failure in it leaves the previous picture, analysis and report.
    const std::string reportBefore = host_->StatsText();
    // The marks shown over it come from the same pass.
    analysis::MarksRequest marks{analysis::AnalysedPattern(host_->BayerPatternOption()), {}};
    // The marks are requested only while the clipping box is ticked. Otherwise a null pointer is
    // passed, and UpdateClippingMarks works the marks out when they are first wanted.
    const analysis::StreamOpening streamed = analysis::LoadStreamedImage(
        state_, *host_, path, ScreenSize(), ui_.clippingBox->isChecked() ? &marks : nullptr);
    if (streamed == analysis::StreamOpening::Failed) {
        // Replaces whatever the failed pass has written to the panel with the report saved before
        // it; `false` replaces the text, where `true` appends.
        host_->ShowStats(reportBefore, false);
        SetViewerEnabled(viewerWasEnabled);
        return;
    }
    // The short circuit matters: LoadImage runs only for DecodeWhole, so a streamed picture is not
    // read a second time.
    if (streamed == analysis::StreamOpening::DecodeWhole &&
        analysis::LoadImage(state_, *host_, path) == analysis::Outcome::Failed) {
        SetViewerEnabled(viewerWasEnabled);
        return;
    }
    // From here on the new picture is in place. The viewer buttons would lead to the zone maps of
    // the previous one, so they stay disabled until OnZones has made new maps. Clearing zoneTable_
    // below also stops OnZones from looking for a table that belonged to the old report.
    SetViewerEnabled(false);
    clippingMask_ = std::move(marks.Mask);
    zoneMapsPath_.clear();
    zoneTable_.clear();
    paneShowsImage_ = true;
    UpdateRegionFrame();  // a new image comes without a region
    lastFolder_ = QString::fromStdString(util::FolderOf(path));
    // Must come before ProcessLoadedImage: it sets the mode and gamma in state_ and ticks the
    // Bayer button, and the analysis has to start from the values meant for this file.
    ApplyCameraRawDefaults();
    ++analysisRuns_;
    // A streamed picture was analysed during its loading pass, so it counts as done here and is
    // not analysed again.
    const analysis::Outcome analysed = streamed == analysis::StreamOpening::Streamed
                                           ? analysis::Outcome::Done
                                           : analysis::ProcessLoadedImage(state_, *host_);
    UpdateBurntTip();
    // The panel follows the report's tail as it is written; a new image's is read from the top.
    ui_.statsPanel->verticalScrollBar()->setValue(0);
    if (analysed != analysis::Outcome::Done) {
        return;
    }
    state_.ImageLoaded = true;
    // Two sets of controls are left out on purpose. The black level box has been set by
    // ApplyCameraRawDefaults according to the file, and the viewer buttons wait for zone maps.
    const std::initializer_list<QWidget*> enabledInOrder{
        ui_.imagePane,         ui_.plotPane,         ui_.sectorScrollBar,   ui_.channelBoxes[0],
        ui_.channelBoxes[1],   ui_.channelBoxes[2],  ui_.linesBox,          ui_.emptyLevelsBox,
        ui_.evDivisionsBox,    ui_.labelsBox,        ui_.gridBox,           ui_.snapshotButton,
        ui_.saveGifButton,     ui_.rawSwitchButton,  ui_.bayerButtons[0],   ui_.bayerButtons[1],
        ui_.bayerButtons[2],   ui_.bayerButtons[3],  ui_.logSwitchButton,   ui_.zonesButton,
        ui_.zoneSystemButton,  ui_.keyBarButton,     ui_.gammaSlider,       ui_.zoomInXButton,
        ui_.zoomOutXButton,    ui_.zoomInYButton,    ui_.zoomOutYButton,    ui_.blackMinus10Button,
        ui_.blackMinus1Button, ui_.blackPlus1Button, ui_.blackPlus10Button, ui_.burntMinus10Button,
        ui_.burntMinus1Button, ui_.burntPlus1Button, ui_.burntPlus10Button};
    for (QWidget* control : enabledInOrder) {
        control->setEnabled(true);
    }
    ui_.clippingBox->setEnabled(true);
    ui_.sampleStatsBox->setEnabled(true);
    // The loop above has just enabled the zones button. A camera raw that starts in RAW mode has
    // to switch it off again, as OnRawSwitch does on entering that mode.
    if (analysis::HoldsCameraRaw(state_)) {
        ui_.zonesButton->setEnabled(!state_.RawMode);
    }
    // Has to follow ImageLoaded = true. The call made earlier through UpdateRegionFrame found the
    // flag false and only cleared the overlay.
    UpdateClippingMarks();
    // Goes before the drawing because it also stores the scroll bar's sector in state_.
    UpdateSectorText();
    plot::DrawHistogramPlot(state_, *host_, ImagePath(), plot::PlotMode::Show);
    analysis::SignalDone(*host_);
}

// Falls back in steps: the window's own screen, then the primary one, then 1920 x 1080 when there
// is no screen at all. QScreen reports device-independent pixels.
imaging::PixelSize MainWindow::ScreenSize() const {
    const QScreen* shown = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (shown == nullptr) {
        return {1920, 1080};
    }
    return {shown->size().width(), shown->size().height()};
}

// Stopping the timer first means that a direct call also cancels a refit still waiting. A zone map
// in the pane is not refitted. While a command runs the timer is started again, so the refit is
// postponed and not lost, as it would be if RunCommand refused it.
void MainWindow::RefitImageNow() {
    refitTimer_->stop();
    if (!state_.ImageLoaded || !paneShowsImage_) {
        return;
    }
    if (commandRunning_) {
        refitTimer_->start();
        return;
    }
    // No beep: the person resized the window, nothing was asked for.
    RunCommand([this] {
        ShowLoadedImage();
        UpdateClippingMarks();
        host_->SetAction("DONE");
    });
}

// Steps through the fit modes by adding one to the enum value and wraps after Natural. This needs
// Natural to be the last of three consecutive values starting at 0, because the same value picks
// the caption: 0 FIT, 1 STR, 2 REL. A new mode needs its caption at the matching place.
void MainWindow::OnImageDoubleClick() {
    RunCommand([this] {
        state_.FitMode =
            state_.FitMode == analysis::PictureFit::Natural
                ? analysis::PictureFit::Fit
                : static_cast<analysis::PictureFit>(static_cast<int>(state_.FitMode) + 1);
        ShowLoadedImage();
        static constexpr std::array<const char*, 3> kCaptions{"FIT", "STR", "REL"};
        ui_.fitModeLabel->setText(
            QString::fromLatin1(kCaptions[static_cast<std::size_t>(state_.FitMode)]));
        analysis::SignalDone(*host_);
        // Follows SignalDone so that this note is what remains in the status. The scale is rounded
        // to two decimals: 3.14159 becomes 314.159, then 314, then 3.14, shown as "1:3.14" with
        // the host's decimal mark.
        if (state_.Display && state_.FitMode == analysis::PictureFit::Natural) {
            // REL shows the copy the window holds, not the image's own pixels.
            host_->SetAction(
                "REL: shown at 1:" +
                util::FormatShortest(
                    util::RoundHalfEven(analysis::DisplayCopyScale(state_) * 100.0) / 100.0,
                    host_->DecimalMark()) +
                ", the picture is too large to hold");
        }
    });
}

void MainWindow::ShowLoadedImage() {
    // FIT and STR centre a picture smaller than the pane; REL keeps it in the corner.
    ui_.imagePane->SetCentred(state_.FitMode != analysis::PictureFit::Natural);
    // Display is set for a streamed picture, whose pixels are not held in full: its smaller copy
    // is shown. Other pictures are shown from the file named in the path box.
    if (state_.Display) {
        analysis::ShowDisplayCopy(state_, *host_);
    } else {
        analysis::ShowImage(state_, *host_, ImagePath());
    }
    // Set before UpdateRegionFrame, which draws neither frame nor marks while this flag is false.
    // That matters when the pane showed a zone map until now.
    paneShowsImage_ = true;
    UpdateRegionFrame();
}

// ---- Region --------------------------------------------------------------------------------

analysis::PaneGeometry MainWindow::ImagePaneGeometry() const {
    // Pairs the size of the picture as shown with the size of the loaded image, so the result has
    // a meaning only while the pane shows that image. Both callers test paneShowsImage_ first.
    const QImage& picture = ui_.imagePane->Picture();
    return {picture.width(), picture.height(), state_.ImageWidth, state_.ImageHeight};
}

// Brings the pane's decorations in line with state_. `frame` stays empty, which removes the frame,
// when there is no region, when a zone map is shown or when the region has no rectangle in the
// pane. The marks are renewed as well, because their overlay is made to the size of the picture
// shown.
void MainWindow::UpdateRegionFrame() {
    std::optional<QRect> frame;
    if (state_.Region && paneShowsImage_) {
        if (const auto rect = analysis::RegionToPaneRect(ImagePaneGeometry(), *state_.Region)) {
            // QRect built from two points includes both corners: Left 10 and Right 19 give a frame
            // 10 pixels wide.
            frame = QRect(QPoint(rect->Left, rect->Top), QPoint(rect->Right, rect->Bottom));
        }
    }
    ui_.imagePane->SetFrame(frame);
    UpdateClippingMarks();
}

// Works in two stages. The mask is computed once and kept in clippingMask_; each call then pools
// it down to the current picture size and paints the overlay. A resize therefore repeats only the
// second stage, while a changed threshold or a new analysis must reset the mask first, or stale
// marks would be painted.
void MainWindow::UpdateClippingMarks() {
    // An empty overlay takes the marks away. An empty first histogram means that there is no
    // analysis whose thresholds the marks could follow.
    if (!ui_.clippingBox->isChecked() || !paneShowsImage_ || !state_.ImageLoaded ||
        state_.Histo[0].empty()) {
        ui_.imagePane->SetOverlay({});
        return;
    }
    const QImage& picture = ui_.imagePane->Picture();
    analysis::Guarded(*host_, "ShowClipping", [&] {
        if (!clippingMask_) {
            // The pattern as the analysis reads it (a choice past the first three is GBRG).
            const analysis::Bayer pattern = analysis::AnalysedPattern(host_->BayerPatternOption());
            // The burnt thresholds the analysis counted with (a camera raw's own points).
            // A streamed picture's marks are found at its display copy's size, reading it again.
            clippingMask_ = state_.Display
                                ? analysis::StreamedClippingMask(state_, *host_, pattern)
                                : analysis::ComputeClippingMask(
                                      state_.Bitmap, analysis::ClippingSettingsOf(state_, pattern));
        }
        const std::vector<std::uint8_t> pooled = analysis::PoolClippingMask(
            *clippingMask_, picture.width(), picture.height(), util::WorkerCount());
        // Starts fully transparent, so pixels without a mark let the picture through. Marked
        // pixels are written with qRgb, whose alpha is 255, so the premultiplied format needs no
        // scaling of the colours.
        QImage overlay(picture.size(), QImage::Format_ARGB32_Premultiplied);
        overlay.fill(Qt::transparent);
        const auto width = static_cast<std::size_t>(picture.width());
        for (int y = 0; y < picture.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(overlay.scanLine(y));
            // The pooled mask is one byte per pixel without row padding, while QImage rows have
            // their own stride. That is why one is indexed and the other goes through scanLine: at
            // width 400, row 2 starts at byte 800.
            const std::uint8_t* bits = pooled.data() + static_cast<std::size_t>(y) * width;
            for (int x = 0; x < picture.width(); ++x) {
                if (bits[x] == 0) {
                    continue;
                }
                // The colour depends on the position too, and a marked pixel may get none; it then
                // stays transparent.
                if (const auto colour = analysis::ClippingMarkColour(bits[x], x, y)) {
                    line[x] = qRgb(static_cast<int>(imaging::RedOf(*colour)),
                                   static_cast<int>(imaging::GreenOf(*colour)),
                                   static_cast<int>(imaging::BlueOf(*colour)));
                }
            }
        }
        ui_.imagePane->SetOverlay(overlay);
    });
}

void MainWindow::OnClippingToggled(bool checked) {
    // RunCommand alone would refuse silently and leave the box showing a state that was never
    // applied, so the refusal is handled here and the tick put back.
    if (commandRunning_) {
        RestoreRefusedToggle(ui_.clippingBox, checked);
        return;
    }
    RunCommand([this] { UpdateClippingMarks(); });
}

// The region goes into state_ before the analysis, which reads it from there, and the frame is
// drawn at once so that the selection is visible during the work. On failure the previous region
// and its frame return. Call it from inside a command, as it does not check for one itself.
void MainWindow::ApplyRegion(const std::optional<analysis::ImageRegion>& region) {
    const std::optional<analysis::ImageRegion> previous = state_.Region;
    state_.Region = region;
    UpdateRegionFrame();
    if (RunAnalysis() != analysis::Outcome::Done) {
        state_.Region = previous;
        UpdateRegionFrame();
        return;
    }
    RefreshPlot();
    analysis::SignalDone(*host_);
    // Tests state_.Region and not the argument, since the analysis may have dropped the region.
    // The description comes after SignalDone so that it is the text left in the status.
    if (state_.Region) {
        host_->SetAction(
            analysis::RegionDescription(*state_.Region, state_.ImageWidth, state_.ImageHeight));
    }
}

void MainWindow::OnImageDragged(QPoint from, QPoint to) {
    RunCommand([this, from, to] {
        if (!state_.ImageLoaded || !paneShowsImage_) {
            return;
        }
        const auto region =
            analysis::PaneRectToRegion(ImagePaneGeometry(), from.x(), from.y(), to.x(), to.y());
        // A drag that maps to no region, or to the one already selected, ends here and starts no
        // analysis.
        if (!region || (state_.Region && *state_.Region == *region)) {
            return;
        }
        ApplyRegion(region);
    });
}

// Without a region nothing is analysed, so pressing Escape repeatedly costs nothing.
void MainWindow::OnClearRegion() {
    RunCommand([this] {
        if (state_.Region && state_.ImageLoaded) {
            ApplyRegion(std::nullopt);
        }
    });
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    // Child controls leave Escape alone, so it reaches the window from wherever the focus is.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Plain Escape is consumed even when OnClearRegion is refused or finds nothing to clear;
        // with a modifier it goes on to QWidget.
        OnClearRegion();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// While a zone map is shown the pane has no frame, even if a region is set. The double click then
// goes on to OnImageDoubleClick, which brings the loaded image back in the next fit mode.
void MainWindow::OnImageDoubleClickAt(QPoint position) {
    const std::optional<QRect>& frame = ui_.imagePane->Frame();
    if (state_.Region && frame && !frame->contains(position)) {
        OnClearRegion();
        return;
    }
    OnImageDoubleClick();
}

// ---- Analysis mode controls ------------------------------------------------------------------

analysis::Outcome MainWindow::RunAnalysis() {
    // Counts runs started, including those that fail.
    ++analysisRuns_;
    // The mask belongs to the analysis being replaced. Without this, UpdateClippingMarks would
    // keep painting the old marks.
    clippingMask_.reset();
    // A streamed picture is read again, with its progress in the status line and the marks
    // shown over it in the same pass.
    analysis::MarksRequest marks{analysis::AnalysedPattern(host_->BayerPatternOption()), {}};
    const analysis::Outcome result =
        state_.Display ? analysis::ProcessStreamedImage(
                             state_, *host_, ui_.clippingBox->isChecked() ? &marks : nullptr)
                       : analysis::ProcessLoadedImage(state_, *host_);
    // Must precede UpdateRegionFrame, which ends in UpdateClippingMarks. The marks of a streamed
    // pass are taken over here and so need no second reading of the file. For a picture held in
    // memory nothing was requested, and the mask is computed there if the box is ticked.
    clippingMask_ = std::move(marks.Mask);
    UpdateBurntTip();
    // A camera raw file switches between its sensor values and its rendering, which may differ
    // in size and so drop the region.
    UpdateRegionFrame();
    return result;
}

void MainWindow::UpdateModeLabel() {
    ui_.modeLabel->setText(QString::fromLatin1(state_.RawMode ? "RAW " : "RGB ") +
                           QString::fromLatin1(state_.LogMode ? "LOG" : "LINEAR") +
                           QStringLiteral(" MODE"));
}

void MainWindow::OnRawSwitch() {
    RunCommand([this] {
        // Checked only on the way into RAW mode; the way back to RGB is always open.
        if (!state_.RawMode && analysis::HoldsRawWithoutMosaic(state_)) {
            // Only the rendering can be read: the switch says so and changes nothing.
            services_.ShowMessage(this, QString::fromLatin1(analysis::kNoMosaicRawMode.data(),
                                                            analysis::kNoMosaicRawMode.size()));
            return;
        }
        // The notice is about sensor TIFFs; a camera raw's pattern comes from the file itself.
        if (!state_.RawNoticeShown && !analysis::HoldsCameraRaw(state_)) {
            services_.ShowMessage(this, RawNotice());
            state_.RawNoticeShown = true;
        }
        state_.RawMode = !state_.RawMode;
        {
            FlagScope busy(busy_);
            ui_.rawSwitchButton->setText(state_.RawMode ? QStringLiteral("RAW -> RGB")
                                                        : QStringLiteral("RGB -> RAW"));
            // Zone maps are offered in RGB mode only.
            ui_.zonesButton->setEnabled(!state_.RawMode);
            UpdateModeLabel();
            RunAnalysis();
        }
        RefreshPlot();
        analysis::SignalDone(*host_);
    });
}

void MainWindow::ApplyCameraRawDefaults() {
    const bool cameraRaw = analysis::HoldsCameraRaw(state_);
    // The order of the test matters: Bitmap.CameraRaw may be read only once HoldsCameraRaw has
    // said yes. `mosaic` then decides between RAW mode on the sensor values and RGB mode on the
    // rendering.
    const bool mosaic = cameraRaw && state_.Bitmap.CameraRaw->Mosaic;
    FlagScope busy(busy_);
    {
        // Unticking the box for a picture without a mosaic must not count as the user's choice.
        // With the signal blocked, state_.KeepBlack survives, and the box shows it again at the
        // next camera raw that has a mosaic.
        const QSignalBlocker blocker(ui_.keepBlackBox);
        ui_.keepBlackBox->setChecked(mosaic && state_.KeepBlack);
    }
    ui_.keepBlackBox->setEnabled(mosaic);
    // For other images the mode, gamma and pattern the user has set stay in force.
    if (!cameraRaw) {
        return;
    }
    // Raw data are linear sensor values: RAW mode at gamma 1.0 with the file's own pattern;
    // without a mosaic, RGB mode on the linear rendering.
    state_.RawMode = mosaic;
    ui_.rawSwitchButton->setText(mosaic ? QStringLiteral("RAW -> RGB")
                                        : QStringLiteral("RGB -> RAW"));
    UpdateModeLabel();
    state_.Gamma = 1.0F;
    {
        // Unblocked, the new value would start the gamma timer through OnGammaSlider. The text of
        // the gamma box, normally written by that handler, is therefore set by hand below. A timer
        // already running does no harm: slider position 10 gives 1.0, equal to state_.Gamma, so
        // its tick starts no analysis.
        const QSignalBlocker blocker(ui_.gammaSlider);
        ui_.gammaSlider->setValue(10);
    }
    ui_.gammaBox->setText(GammaText(10));
    if (const std::optional<analysis::Bayer> pattern = state_.Bitmap.CameraRaw->BayerPattern) {
        appliedBayer_ = static_cast<int>(*pattern) - 1;  // the buttons follow the pattern order
        // setChecked does not emit idClicked, so OnBayerClicked does not run; that is why
        // appliedBayer_ is written by hand just before.
        ui_.bayerButtons[static_cast<std::size_t>(appliedBayer_)]->setChecked(true);
    }
}

void MainWindow::OnKeepBlackToggled(bool checked) {
    // The order of the two tests matters. A change made by the window's own code happens inside a
    // command too, and testing commandRunning_ first would undo it. The other toggle handlers with
    // both tests keep the same order.
    if (busy_) {
        return;
    }
    if (commandRunning_) {
        RestoreRefusedToggle(ui_.keepBlackBox, checked);
        return;
    }
    RunCommand([this, checked] {
        // Stored even when no analysis follows, as in RGB mode; the next analysis then finds it.
        // Going back to the saturation points also ends the single burnt threshold that
        // MoveBurntThreshold may have set.
        state_.KeepBlack = checked;
        // The levels move with the black level, and the saturation point with them.
        state_.BurntFromSaturation = true;
        if (!state_.RawMode || !analysis::HoldsCameraRaw(state_)) {
            return;
        }
        RunAnalysis();
        RefreshPlot();
        analysis::SignalDone(*host_);
    });
}

// `checked` serves only to put a refused tick back. The report is brought up to date by a full new
// analysis, since its text is written there.
void MainWindow::OnSampleStatsToggled(bool checked) {
    if (busy_) {
        return;
    }
    if (commandRunning_) {
        RestoreRefusedToggle(ui_.sampleStatsBox, checked);
        return;
    }
    RunCommand([this] {
        // A region's report has its section either way.
        if (!state_.ImageLoaded || state_.Region) {
            return;
        }
        RunAnalysis();
        RefreshPlot();
        analysis::SignalDone(*host_);
    });
}

// Linear and log views each keep their own zoom, sector and option flags in state_, and this
// handler loads the controls from the set being entered. The analysis itself is not repeated:
// RefreshPlot derives the plot's columns anew for the other scale.
void MainWindow::OnLogSwitch() {
    RunCommand([this] {
        if (!state_.LogNoticeShown) {
            services_.ShowMessage(this, GammaNotice("log histograms"));
            state_.LogNoticeShown = true;
        }
        state_.LogMode = !state_.LogMode;
        {
            // Changing the bar's range and value and ticking the boxes emit signals. busy_ makes
            // their handlers return before they redraw, store a half-switched sector or flip a
            // flag.
            FlagScope busy(busy_);
            const int mode = analysis::PlotModeIndex(state_);
            if (state_.LogMode) {
                ui_.logSwitchButton->setText(QStringLiteral("Log -> Linear"));
                // The maximum must be set before the value, because the bar clamps to its current
                // range: with an old maximum of 1, a stored sector 9 would become 1. SectorMaximum
                // reads LogMode, so the mode has to be switched before this call.
                ui_.sectorScrollBar->setMaximum(SectorMaximum(state_.ZoomXLog));
                ui_.sectorScrollBar->setValue(state_.SectorLog);
            } else {
                ui_.logSwitchButton->setText(QStringLiteral("Linear -> Log"));
                ui_.sectorScrollBar->setMaximum(SectorMaximum(state_.ZoomXLinear));
                ui_.sectorScrollBar->setValue(state_.SectorLinear);
            }
            ui_.evDivisionsBox->setChecked(state_.ShowEVDivisions[static_cast<std::size_t>(mode)]);
            ui_.labelsBox->setChecked(state_.ShowLabels[static_cast<std::size_t>(mode)]);
            ui_.gridBox->setChecked(state_.ShowGrid[static_cast<std::size_t>(mode)]);
            // The readout gives a level, which OnPlotPointer works out for the linear plot only;
            // an old number would stay visible otherwise.
            if (state_.LogMode) {
                ui_.positionReadout->clear();
            }
            UpdateModeLabel();
        }
        RefreshPlot();
    });
}

void MainWindow::OnBayerClicked(int id) {
    // By now the button group has already moved the check mark, so a refusal has to move it back
    // to the pattern in use.
    if (commandRunning_) {
        // Refused: the running analysis keeps the pattern it started with.
        ui_.bayerButtons[static_cast<std::size_t>(appliedBayer_)]->setChecked(true);
        return;
    }
    // Kept in RGB mode too, where no analysis follows: the choice applies once RAW mode is
    // entered.
    appliedBayer_ = id;
    RunCommand([this] {
        if (!state_.RawMode) {
            return;
        }
        RunAnalysis();
        RefreshPlot();
        analysis::SignalDone(*host_);
    });
}

// Moving the slider analyses nothing yet. Each change sets the delay back to 5 and restarts the
// timer, so OnGammaTimerTick acts only after the slider has come to rest.
void MainWindow::OnGammaSlider(int value) {
    ui_.gammaBox->setText(GammaText(value));
    state_.GammaTimerDelay = 5;
    ui_.gammaTimer->start();
}

void MainWindow::OnGammaTimerTick() {
    if (commandRunning_) {
        return;  // wait: the running command reads the applied gamma
    }
    // Counts the rest period down: with a delay of 5, five ticks bring it to 0 and the sixth
    // applies the gamma. The timer stops only then.
    if (state_.GammaTimerDelay != 0) {
        --state_.GammaTimerDelay;
        return;
    }
    ui_.gammaTimer->stop();
    const auto gamma = static_cast<float>(static_cast<double>(ui_.gammaSlider->value()) / 10.0);
    // Exact comparison works because the stored gamma was made by the same conversion from a
    // slider position. A slider moved away and back during the wait starts no analysis.
    if (gamma == state_.Gamma) {
        return;
    }
    RunCommand([this, gamma] {
        state_.Gamma = gamma;
        ShowLoadedImage();
        RunAnalysis();
        RefreshPlot();
        analysis::SignalDone(*host_);
    });
}

void MainWindow::BeepAt(QWidget* control) {
    services_.Beep();
    // Ends an earlier flash before the palette is saved. On a second beep at a button still lit,
    // the lit palette would otherwise be stored as the normal one and the button would stay
    // highlighted.
    EndFlash();
    flashed_ = control;
    flashedPalette_ = control->palette();
    QPalette lit = flashedPalette_;
    lit.setColor(QPalette::Button, lit.color(QPalette::Highlight));
    lit.setColor(QPalette::ButtonText, lit.color(QPalette::HighlightedText));
    control->setPalette(lit);
    flashTimer_->start();
}

void MainWindow::EndFlash() {
    flashTimer_->stop();
    // flashed_ is a QPointer and turns null if the control is destroyed during the flash.
    if (flashed_ != nullptr) {
        flashed_->setPalette(flashedPalette_);
    }
    flashed_ = nullptr;
}

// `threshold` refers to the field in state_, so the move takes effect there directly. The last
// step is shortened to land on the limit: 505 with step 10 and limit 512 gives 512, and the next
// click beeps. Only the text and the marks follow at once; nothing is analysed.
void MainWindow::MoveThreshold(QPushButton* button, std::int32_t& threshold, std::int32_t step,
                               std::int32_t limit, QLineEdit* box) {
    RunCommand([&] {
        const bool atLimit = step < 0 ? threshold <= limit : threshold >= limit;
        if (atLimit) {
            BeepAt(button);
            return;
        }
        threshold =
            step < 0 ? std::max(limit, threshold + step) : std::min(limit, threshold + step);
        box->setText(Number(threshold));
        // The held mask was made with the old threshold and must go before the marks are drawn
        // again.
        clippingMask_.reset();
        UpdateClippingMarks();
    });
}

void MainWindow::MoveBurntThreshold(QPushButton* button, std::int32_t step, std::int32_t limit) {
    RunCommand([&] {
        std::int32_t& threshold = state_.BurntThreshold;
        // Tested before BurntFromSaturation is cleared, so a click that only beeps leaves the
        // channels' own points in force. Otherwise the move is clamped: 65030 with step -10 and
        // limit 65024 gives 65024.
        const bool atLimit = step < 0 ? threshold <= limit : threshold >= limit;
        if (atLimit) {
            BeepAt(button);
            return;
        }
        // From the lowest of the channels' points to one threshold for all of them.
        state_.BurntFromSaturation = false;
        threshold =
            step < 0 ? std::max(limit, threshold + step) : std::min(limit, threshold + step);
        ui_.burntThresholdBox->setText(Number(threshold));
        // The statistics wait for the next analysis; the marks show the new threshold now.
        clippingMask_.reset();
        UpdateClippingMarks();
    });
}

// Takes the smaller of the two bounds, since sensor values may saturate far below the usual range:
// a saturation level of 15000 makes 15000 the lowest threshold.
std::int32_t MainWindow::LowestBurntThreshold() const {
    if (state_.RawMode && state_.CameraRaw) {
        return std::min(analysis::kLowestBurntThreshold, state_.CameraRaw->SaturationLevel);
    }
    return analysis::kLowestBurntThreshold;
}

// The figures come from the analysed camera raw, so this is called after an analysis. The first
// arg fills %1, the lower end of the range, and the second %2, the upper end.
void MainWindow::UpdateBurntTip() {
    if (!state_.RawMode || !state_.CameraRaw) {
        ui_.burntThresholdBox->setToolTip(DefaultBurntTip());
        return;
    }
    QString tip = QStringLiteral(
                      "Threshold value (%1..%2) to consider a pixel burnt in 'Stats'. "
                      "Reloading needed")
                      .arg(LowestBurntThreshold())
                      .arg(state_.MaxLevel);
    tip += state_.BurntFromSaturation
               ? QStringLiteral("\nNow each channel from its own saturation point:")
               : QStringLiteral("\nNow one threshold for every channel; saturation points:");
    for (const analysis::SensorChannelFigures& f : state_.CameraRaw->Channels) {
        tip += QStringLiteral("\n  ") + QString::fromStdString(f.Name) + QStringLiteral(" ") +
               Number(f.Level);
    }
    ui_.burntThresholdBox->setToolTip(tip);
}

// ---- Plot navigation -----------------------------------------------------------------------

std::int32_t MainWindow::SectorMaximum(std::int16_t zoomX) const {
    // The plot spans three neighbouring sectors, so the last possible start is the sector count
    // minus 2. Log has 16 sectors of 1 EV at zoom 0, giving 14; linear has 256 sectors of 256
    // levels, giving 254. Each zoom step halves the count: linear step 6 leaves 4 sectors and a
    // maximum of 2. From the fine limit on, the whole range fits and only sector 1 is left.
    const int fineLimit = state_.LogMode ? 3 : 7;
    const std::int32_t columns = state_.LogMode ? 16 : 256;
    if (zoomX >= fineLimit) {
        return 1;
    }
    return std::max<std::int32_t>(1, columns / Pow2(zoomX) - 2);
}

void MainWindow::Redraw() {
    plot::DrawHistogramPlot(state_, *host_, ImagePath(), plot::PlotMode::Show);
}

// For changes that alter the columns: a new analysis, another scale or another horizontal zoom.
// The order counts, since UpdateSectorText stores the sector that goes with the columns before
// Redraw runs. Where only the sector or the vertical scale changes, Redraw is enough.
void MainWindow::RefreshPlot() {
    ShowZoomTexts();
    if (state_.LogMode) {
        analysis::ComputeLogPlotColumns(state_, *host_);
    } else {
        analysis::ComputeLinearPlotColumns(state_, *host_);
    }
    UpdateSectorText();
    Redraw();
}

// The two zooms run in opposite directions. A horizontal step joins levels, so 3 reads "1/8x"; a
// vertical step enlarges, so 3 reads "8x". Step 0 is "1x" in both.
void MainWindow::ShowZoomTexts() {
    const int z = state_.LogMode ? state_.ZoomXLog : state_.ZoomXLinear;
    const int zy = state_.LogMode ? state_.ZoomYLog : state_.ZoomYLinear;
    ui_.zoomXBox->setText(z == 0 ? QStringLiteral("1x")
                                 : QStringLiteral("1/") + Number(Pow2(z)) + QStringLiteral("x"));
    ui_.zoomYBox->setText(Number(Pow2(zy)) + QStringLiteral("x"));
}

// Does more than write text: it copies the bar's sector into SectorLog or SectorLinear. Handlers
// that move the bar must call it before Redraw.
void MainWindow::UpdateSectorText() {
    // During a drag the position is ahead of the value.
    const std::int32_t sector = ui_.sectorScrollBar->sliderPosition();
    const std::int32_t maximum = ui_.sectorScrollBar->maximum();
    QString text = QStringLiteral("Displaying sector ") + Number(sector) + QStringLiteral("/") +
                   Number(maximum) + QStringLiteral(", ");
    if (state_.LogMode) {
        state_.SectorLog = sector;
        const int z = state_.ZoomXLog;
        if (z > 2) {
            text += QStringLiteral("16 f-stops [-15EV..0EV]");
        } else {
            // Three sectors of 2^z stops each, counted up from -15 EV. At zoom 1, sector 1 gives 6
            // stops from -15 to -10, and the last sector, 6, gives -5 to 0.
            const std::int32_t evs = 3 * Pow2(z);
            const std::int32_t first = Pow2(z) * (sector - 1) - 15;
            text += Number(evs) + QStringLiteral(" f-stops [") + Number(first) +
                    QStringLiteral("EV..") + Number(first + evs - 1) + QStringLiteral("EV]");
        }
    } else {
        state_.SectorLinear = sector;
        const int z = state_.ZoomXLinear;
        text += QStringLiteral("level range [");
        if (z > 6) {
            text += QStringLiteral("0..65535");
        } else {
            // One sector holds 256 * 2^z levels and the view covers three. At zoom 0, sector 1
            // reads 0..767 and the last sector, 254, reads 64768..65535.
            const std::int64_t span = std::int64_t{Pow2(z)} * 256;
            text += Number(span * (sector - 1)) + QStringLiteral("..") +
                    Number(span * (sector + 2) - 1);
        }
        text += QStringLiteral("]");
    }
    ShowFitted(ui_.sectorText, text);
    // Keeps the start of the text in view when it is longer than the box.
    ui_.sectorText->setCursorPosition(0);
}

// Each step doubles the levels or stops per sector, so the sector number is halved to stay near
// the same place. In linear mode, sector 100 at zoom 0 starts at level 25344; it becomes sector 50
// at zoom 1, which starts at 25088. Sector 1 stays 1, as halving it would give 0. Once the whole
// range fits, the sector is 1.
void MainWindow::OnZoomOutX() {
    RunCommand([this] {
        std::int16_t& z = state_.LogMode ? state_.ZoomXLog : state_.ZoomXLinear;
        const std::int32_t oldSector = state_.LogMode ? state_.SectorLog : state_.SectorLinear;
        std::int32_t sector = 1;
        {
            FlagScope busy(busy_);
            if (z == (state_.LogMode ? 4 : 8)) {
                BeepAt(ui_.zoomOutXButton);
                return;
            }
            ++z;
            const std::int32_t maximum = SectorMaximum(z);
            // A smaller maximum can clamp the bar and emit valueChanged. busy_ keeps
            // OnSectorChanged out, and the new sector is worked out from the number read
            // beforehand.
            ui_.sectorScrollBar->setMaximum(maximum);
            if (z < (state_.LogMode ? 3 : 7)) {
                sector = oldSector == 1 ? 1 : std::min(oldSector / 2, maximum);
            }
            ui_.sectorScrollBar->setValue(sector);
        }
        RefreshPlot();
        RefreshReadout();
    });
}

// The reverse of OnZoomOutX: the sector number doubles, so 50 at linear zoom 1 becomes 100 at zoom
// 0. While the whole range still fits after the step, the sector is 1.
void MainWindow::OnZoomInX() {
    RunCommand([this] {
        std::int16_t& z = state_.LogMode ? state_.ZoomXLog : state_.ZoomXLinear;
        const std::int32_t oldSector = state_.LogMode ? state_.SectorLog : state_.SectorLinear;
        {
            FlagScope busy(busy_);
            if (z == 0) {
                BeepAt(ui_.zoomInXButton);
                return;
            }
            --z;
            std::int32_t sector = 1;
            const std::int32_t maximum = SectorMaximum(z);
            if (z < (state_.LogMode ? 3 : 7)) {
                sector = oldSector == 1 ? 1 : std::min(2 * oldSector, maximum);
            }
            // The range grows here, so it must be widened before the value is set, or the bar
            // would clamp the doubled sector to the old maximum.
            ui_.sectorScrollBar->setMaximum(maximum);
            ui_.sectorScrollBar->setValue(sector);
        }
        RefreshPlot();
        RefreshReadout();
    });
}

void MainWindow::OnZoomInY() {
    RunCommand([this] {
        std::int16_t& zy = state_.LogMode ? state_.ZoomYLog : state_.ZoomYLinear;
        // Step 16 is the top, a vertical factor of 65536.
        if (zy == 16) {
            BeepAt(ui_.zoomInYButton);
            return;
        }
        ++zy;
        ShowZoomTexts();
        // The vertical scale does not alter the columns, so they are not computed again.
        Redraw();
    });
}

void MainWindow::OnZoomOutY() {
    RunCommand([this] {
        std::int16_t& zy = state_.LogMode ? state_.ZoomYLog : state_.ZoomYLinear;
        if (zy == 0) {
            BeepAt(ui_.zoomOutYButton);
            return;
        }
        --zy;
        ShowZoomTexts();
        Redraw();
    });
}

void MainWindow::OnSectorChanged(int /*value*/) {
    // The code that sets busy_ redraws the plot itself afterwards; reacting here too would draw
    // with settings only half changed.
    if (busy_) {
        return;
    }
    RunCommand([this] {
        UpdateSectorText();
        Redraw();
    });
}

// Needs no busy_ test, since sliderMoved comes from dragging and not from setValue in code.
// UpdateSectorText reads the slider's position, so the plot follows the drag.
void MainWindow::OnSectorDragged(int /*value*/) {
    RunCommand([this] {
        UpdateSectorText();
        Redraw();
    });
}

void MainWindow::OnPlotPointer(int x, int /*y*/) {
    lastPointerX_ = x;
    if (state_.LogMode) {
        return;
    }
    // Each plot column stands for 2^z levels, counted from the first level shown: zoom 2, column
    // 100 and first level 1024 give 4 * 100 + 1024 = 1424.
    state_.PointerLevel = static_cast<std::int32_t>(util::RoundHalfEven(
        static_cast<double>(Pow2(state_.ZoomXLinear)) * x + state_.PlotFirstLevel));
    // Right of the last level the readout stays at that level, but only if it already shows
    // something; an empty readout is not started from there.
    if (state_.PointerLevel > state_.PlotLastLevel) {
        if (!ui_.positionReadout->text().isEmpty()) {
            ShowFitted(ui_.positionReadout, Number(state_.PlotLastLevel));
        }
    } else {
        ShowFitted(ui_.positionReadout, Number(state_.PointerLevel));
    }
}

void MainWindow::RefreshReadout() {
    // The level under a pointer that has not moved changes with the zoom.
    if (lastPointerX_ && !ui_.positionReadout->text().isEmpty()) {
        OnPlotPointer(*lastPointerX_, 0);
    }
}

// Shared by the channel, lines and empty-levels boxes, so a refusal has to ask sender() which one
// was clicked.
void MainWindow::OnDisplayOptionClicked() {
    if (commandRunning_) {
        // Refused: the plot being drawn reads these boxes, so they keep their state.
        if (auto* box = qobject_cast<QCheckBox*>(sender()); box != nullptr) {
            // setChecked does not emit `clicked`, so putting the box back does not call this
            // handler again.
            box->setChecked(!box->isChecked());
        }
        return;
    }
    RunCommand([this] { Redraw(); });
}

void MainWindow::RestoreRefusedToggle(QCheckBox* box, bool checked) {
    // Without the blocker the restored tick would emit `toggled`, the handler would refuse that as
    // well, and the two would call each other without end.
    const QSignalBlocker blocker(box);
    box->setChecked(!checked);
}

void MainWindow::OnEVDivisionToggled(bool checked) {
    // Stands before the busy_ test, so the notice also appears when OnLogSwitch ticks the box on
    // entering the linear view.
    if (checked && !state_.LogMode && !state_.EVNoticeShown) {
        services_.ShowMessage(this, GammaNotice("EV divisions"));
        state_.EVNoticeShown = true;
    }
    if (busy_) {
        return;
    }
    if (commandRunning_) {
        RestoreRefusedToggle(ui_.evDivisionsBox, checked);
        return;
    }
    RunCommand([this] {
        auto& flag =
            state_.ShowEVDivisions[static_cast<std::size_t>(analysis::PlotModeIndex(state_))];
        // Flips the stored flag without looking at the box, so the two must already agree.
        // OnLogSwitch loads the box from the flag and refused toggles are put back for that
        // reason. The labels and grid handlers depend on the same rule.
        flag = !flag;
        Redraw();
    });
}

void MainWindow::OnLabelsToggled(bool checked) {
    if (busy_) {
        return;
    }
    if (commandRunning_) {
        RestoreRefusedToggle(ui_.labelsBox, checked);
        return;
    }
    RunCommand([this] {
        auto& flag = state_.ShowLabels[static_cast<std::size_t>(analysis::PlotModeIndex(state_))];
        flag = !flag;
        Redraw();
    });
}

void MainWindow::OnGridToggled(bool checked) {
    if (busy_) {
        return;
    }
    if (commandRunning_) {
        RestoreRefusedToggle(ui_.gridBox, checked);
        return;
    }
    RunCommand([this] {
        auto& flag = state_.ShowGrid[static_cast<std::size_t>(analysis::PlotModeIndex(state_))];
        flag = !flag;
        Redraw();
    });
}

void MainWindow::OnSnapshot() {
    RunCommand([this] {
        plot::DrawHistogramPlot(state_, *host_, ImagePath(), plot::PlotMode::Clipboard);
    });
}

void MainWindow::OnSaveGif() {
    RunCommand(
        [this] { plot::DrawHistogramPlot(state_, *host_, ImagePath(), plot::PlotMode::SaveGif); });
}

// ---- Zone maps and viewer ------------------------------------------------------------------

void MainWindow::SetViewerEnabled(bool enabled) {
    for (QPushButton* button : ui_.viewerButtons) {
        button->setEnabled(enabled);
    }
}

void MainWindow::OnZones() {
    RunCommand([this] {
        if (!state_.ZonesNoticeShown) {
            services_.ShowMessage(this, GammaNotice("f-stop zones"));
            state_.ZonesNoticeShown = true;
        }
        const std::string path = ImagePath();
        // The captions of these two buttons are the setting itself: "A" or "D", and "Y" or "N".
        // OnZonesType and OnLegend just swap them, so a change of caption has to be made in all
        // three places.
        const bool anselAdams = ui_.zoneSystemButton->text() == QStringLiteral("A");
        const bool keyBar = ui_.keyBarButton->text() == QStringLiteral("Y");
        zones::ZoneShares shares;
        // A run that does not finish leaves the viewer buttons, the remembered path and the table
        // in the report as they were.
        if (zones::CalculateEVZones(state_, *host_, path, anselAdams, keyBar, {},
                                    zones::ZoneMapFormat::Gif,
                                    &shares) == analysis::Outcome::Done) {
            zoneMapsPath_ = path;
            SetViewerEnabled(true);
            // One table under the report: the previous run's, if still there, gives way.
            std::string report = host_->StatsText();
            const std::string previous = "\r\n\r\n" + zoneTable_;
            // Cuts only when the report still ends with the old table; after a new analysis it may
            // not. The test for an empty table matters, because `previous` would then be just two
            // line ends and could trim the report itself.
            if (!zoneTable_.empty() && report.ends_with(previous)) {
                report.resize(report.size() - previous.size());
                host_->ShowStats(report, false);
            }
            // Kept exactly as appended, so that the next run can recognise it at the end of the
            // report.
            zoneTable_ = zones::ZoneSharesText(shares, host_->DecimalMark(), true);
            host_->ShowStats("\r\n" + zoneTable_, true);
            // The maps' display left "Displaying image..." behind.
            analysis::SignalDone(*host_);
        }
    });
}

// Only the caption changes; maps already made stay as they are until OnZones runs again.
void MainWindow::OnZonesType() {
    ui_.zoneSystemButton->setText(ui_.zoneSystemButton->text() == QStringLiteral("A")
                                      ? QStringLiteral("D")
                                      : QStringLiteral("A"));
}

void MainWindow::OnLegend() {
    ui_.keyBarButton->setText(ui_.keyBarButton->text() == QStringLiteral("Y")
                                  ? QStringLiteral("N")
                                  : QStringLiteral("Y"));
}

void MainWindow::OnViewer(int index) {
    RunCommand([this, index] {
        analysis::Guarded(*host_, analysis::kShowImageContext, [this, index] {
            std::string file = ImagePath();
            if (index > 0) {
                static constexpr std::array<char, 4> kLetters{'R', 'G', 'B', 'L'};
                // Names the map after the image the maps were made from, and after the path box
                // only if none is recorded. The index is shifted by one to pick the letter: 1
                // gives R and 4 gives L.
                file = util::OutputNameFor(
                    zoneMapsPath_.empty() ? file : zoneMapsPath_,
                    util::ZoneSuffix(kLetters[static_cast<std::size_t>(index - 1)]),
                    [this](std::string_view message) { host_->ShowMessage(message); });
            }
            // A file that has gone is answered with a beep, and the pane keeps its picture.
            if (!util::FileExists(file)) {
                services_.Beep();
                return;
            }
            if (index > 0 && state_.Display) {
                // The maps of a picture too large to hold are as large: one that would not fit
                // the budget decoded is refused before it is read.
                const imaging::PixelSize size = imaging::ReadGifSize(file);
                // Three bytes per pixel, computed in 64 bits: 40000 x 40000 pixels need
                // 4,800,000,000 bytes, more than 32 bits can hold.
                if (static_cast<std::uint64_t>(size.Width) *
                        static_cast<std::uint64_t>(size.Height) * 3 >
                    state_.StreamBudget) {
                    services_.ShowMessage(
                        this, QStringLiteral("The zone map '%1' is %2x%3 pixels, too large to show")
                                  .arg(QString::fromStdString(file))
                                  .arg(size.Width)
                                  .arg(size.Height));
                    return;
                }
            }
            ui_.imagePane->SetCentred(state_.FitMode != analysis::PictureFit::Natural);
            if (index == 0 && state_.Display) {
                analysis::ShowDisplayCopy(state_, *host_);
            } else {
                analysis::ShowImage(state_, *host_, file);
            }
            // For a map this turns false, and UpdateRegionFrame then removes the frame and the
            // clipping marks. Drags on the pane are ignored until the image is shown again.
            paneShowsImage_ = index == 0;
            UpdateRegionFrame();
        });
    });
}

// ---- Exit and links ------------------------------------------------------------------------

void MainWindow::OnExit() {
    // The pixels are released only when a load completed; otherwise the record just goes with
    // the window.
    if (state_.ImageLoaded) {
        state_.Bitmap = imaging::DecodedImage{};
    }
    close();
    // Emitted whatever close() returns.
    emit ExitRequested();
}

void MainWindow::OnLink() {
    // The length is passed along, so the address needs no terminating zero.
    services_.OpenAddress(
        QString::fromUtf8(kWebAddress.data(), static_cast<qsizetype>(kWebAddress.size())));
}

}  // namespace levrano::app
