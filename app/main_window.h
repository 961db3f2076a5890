#pragma once

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include "analysis/analysis_state.h"
#include "analysis/clipping_marks.h"
#include "analysis/outcome.h"
#include "app/app_services.h"
#include "app/panes.h"
#include "app/text_fitting.h"

namespace levrano::app {

/// The burnt box's tooltip for every image but a camera raw in RAW mode.
QString DefaultBurntTip();

class IntroWindow;
class QtHost;

/// The controls of the main window that the host writes or reads.
struct MainControls {
    PicturePane* imagePane = nullptr;
    std::array<QPushButton*, 5> viewerButtons{};
    QLabel* fitModeLabel = nullptr;
    QLineEdit* pathBox = nullptr;
    QPushButton* openButton = nullptr;
    ReportPanel* statsPanel = nullptr;
    QLineEdit* statusLine = nullptr;
    QLabel* scaleText = nullptr;
    QLabel* positionReadout = nullptr;
    QLabel* imageCaption = nullptr;
    QLabel* modeLabel = nullptr;
    PicturePane* plotPane = nullptr;
    QScrollBar* sectorScrollBar = nullptr;
    QLineEdit* sectorText = nullptr;
    QPushButton* snapshotButton = nullptr;
    QPushButton* saveGifButton = nullptr;
    QPushButton* zoomOutXButton = nullptr;
    QLineEdit* zoomXBox = nullptr;
    QPushButton* zoomInXButton = nullptr;
    QPushButton* zoomOutYButton = nullptr;
    QLineEdit* zoomYBox = nullptr;
    QPushButton* zoomInYButton = nullptr;
    std::array<QCheckBox*, 3> channelBoxes{};
    QCheckBox* linesBox = nullptr;
    QCheckBox* emptyLevelsBox = nullptr;
    QCheckBox* evDivisionsBox = nullptr;
    QCheckBox* labelsBox = nullptr;
    QCheckBox* gridBox = nullptr;
    QCheckBox* clippingBox = nullptr;
    QPushButton* rawSwitchButton = nullptr;
    QCheckBox* keepBlackBox = nullptr;
    /// The report closes with the sample statistics of the whole image too, not only a region's.
    QCheckBox* sampleStatsBox = nullptr;
    std::array<QToolButton*, 4> bayerButtons{};
    QButtonGroup* bayerGroup = nullptr;
    QPushButton* logSwitchButton = nullptr;
    QPushButton* zonesButton = nullptr;
    QPushButton* zoneSystemButton = nullptr;
    QPushButton* keyBarButton = nullptr;
    QScrollBar* gammaSlider = nullptr;
    QLineEdit* gammaBox = nullptr;
    QTimer* gammaTimer = nullptr;
    QPushButton* blackMinus10Button = nullptr;
    QPushButton* blackMinus1Button = nullptr;
    QLineEdit* blackThresholdBox = nullptr;
    QPushButton* blackPlus1Button = nullptr;
    QPushButton* blackPlus10Button = nullptr;
    QPushButton* burntMinus10Button = nullptr;
    QPushButton* burntMinus1Button = nullptr;
    QLineEdit* burntThresholdBox = nullptr;
    QPushButton* burntPlus1Button = nullptr;
    QPushButton* burntPlus10Button = nullptr;
    QPushButton* exitButton = nullptr;
    QLabel* footerLabel = nullptr;
    LinkLabel* linkLabel = nullptr;
};

/// The main window: the image and report panes, the plot with its navigation, and the analysis
/// and zone-map controls. It owns the one AnalysisState and the host the core reports through.
///
/// Commands never nest. While one runs, the host's yields let the window repaint but hold user
/// input back until the command has ended, and every handler that would start an analysis or
/// change what it reads refuses to run (the gamma timer waits for its next tick instead).
class MainWindow : public QWidget {
    Q_OBJECT
  public:
    explicit MainWindow(AppServices& services, QWidget* parent = nullptr);
    ~MainWindow() override;

    /// Start: hides this window, shows the intro, yields once, sets the start values.
    void RunStartSequence(IntroWindow& intro);
    /// Start with a file named by the desktop: sets the start values, shows this window at
    /// once and loads the file as the load command does.
    void StartWithFile(const QString& path);
    /// The load command for a file chosen elsewhere than in the Open dialog (the command line,
    /// a drop); refused while another command runs.
    void LoadFile(const QString& path);

    [[nodiscard]] analysis::AnalysisState& State() { return state_; }
    [[nodiscard]] const MainControls& Controls() const { return ui_; }
    [[nodiscard]] bool CommandRunning() const { return commandRunning_; }
    [[nodiscard]] bool Busy() const { return busy_; }
    /// Analyses started since the window was made (load, switches, Bayer pattern, gamma).
    [[nodiscard]] int AnalysisRuns() const { return analysisRuns_; }
    /// The control flashing after a beep at its limit, until the flash ends; null otherwise.
    [[nodiscard]] QWidget* FlashedControl() const { return flashed_; }
    /// The statistics panel's text exactly as written (CR LF line ends).
    [[nodiscard]] const std::string& StatsText() const;

    // Plot refresh procedures.
    void RefreshPlot();
    void ShowZoomTexts();
    void UpdateSectorText();

  public slots:
    void OnLoadImage();
    void OnImageDoubleClick();
    /// A double click on the image pane: outside the region's frame it clears the region,
    /// elsewhere it cycles the display mode.
    void OnImageDoubleClickAt(QPoint position);
    /// A drag on the image pane (pane pixels, both ends included) selects the region under it.
    void OnImageDragged(QPoint from, QPoint to);
    /// Escape: back to the whole image.
    void OnClearRegion();
    void OnRawSwitch();
    void OnKeepBlackToggled(bool checked);
    /// Shows or hides the clipping marks over the image pane; nothing is analysed again.
    void OnClippingToggled(bool checked);
    void OnSampleStatsToggled(bool checked);
    /// After a camera raw file is loaded: RAW mode, gamma 1.0, the file's Bayer pattern, and the
    /// black level check (enabled for camera raw files only).
    void ApplyCameraRawDefaults();
    void OnLogSwitch();
    void OnBayerClicked(int id);
    void OnGammaSlider(int value);
    void OnGammaTimerTick();
    void OnZoomOutX();
    void OnZoomInX();
    void OnZoomOutY();
    void OnZoomInY();
    void OnSectorChanged(int value);
    void OnSectorDragged(int value);
    void OnPlotPointer(int x, int y);
    void OnDisplayOptionClicked();
    void OnEVDivisionToggled(bool checked);
    void OnLabelsToggled(bool checked);
    void OnGridToggled(bool checked);
    void OnSnapshot();
    void OnSaveGif();
    void OnZones();
    void OnZonesType();
    void OnLegend();
    void OnViewer(int index);
    void OnExit();
    void OnLink();

  signals:
    /// The Exit command has run; the program ends.
    void ExitRequested();

  public:
    /// How many times the plot pane enlarges the plot (each plot pixel a square block).
    [[nodiscard]] int PlotFactor() const { return plotFactor_; }
    /// Shows the loaded image again at the image pane's size now, if a resize left it waiting.
    void RefitImageNow();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void SetStartValues();
    /// Steps 3 to 10 of the load command, for a chosen file.
    void LoadChosenFile(const QString& chosen);
    void BuildControls();
    /// Places every control for the window's size: at the default size each keeps its place;
    /// larger, the panes take the room and the plot pane grows by whole factors; smaller, the
    /// top panes give up height, then the window scrolls.
    void LayOut();
    /// Opens the window wholly inside the screen's available area, shrunk where needed.
    void FitOnScreen();
    /// The window's font: the largest size at which every caption fits; the small buttons' and
    /// the statistics panel's likewise.
    void ChooseFonts();
    /// Every control in the window's font with each text it can show.
    [[nodiscard]] std::vector<CaptionSet> WindowFontCaptions() const;
    [[nodiscard]] std::set<const QWidget*> SmallButtons() const;
    void ConnectHandlers();
    /// Runs `command` unless another command is running (then it is refused).
    template <class Command>
    void RunCommand(Command&& command);
    analysis::Outcome RunAnalysis();
    /// Analyses `region` (none: the whole image) and refreshes the plot; a failed analysis
    /// keeps the previous region.
    void ApplyRegion(const std::optional<analysis::ImageRegion>& region);
    /// Shows the region's frame over the pane's picture when the pane shows the loaded image.
    void UpdateRegionFrame();
    /// Paints the clipping marks over the pane's picture when the check box asks for them and
    /// the pane shows the analysed image (the marks are worked out once per analysis and
    /// threshold); clears them otherwise.
    void UpdateClippingMarks();
    /// The screen's size: a streamed picture's display copy is made no larger.
    [[nodiscard]] imaging::PixelSize ScreenSize() const;
    /// Shows the path box's image in the pane (ShowImage, or the display copy of a streamed
    /// picture), then the region's frame.
    void ShowLoadedImage();
    /// The geometry of the image pane's picture against the loaded image.
    [[nodiscard]] analysis::PaneGeometry ImagePaneGeometry() const;
    void Redraw();
    void MoveThreshold(QPushButton* button, std::int32_t& threshold, std::int32_t step,
                       std::int32_t limit, QLineEdit* box);
    /// A burnt button: one threshold for every channel from then on, moved from the one shown.
    void MoveBurntThreshold(QPushButton* button, std::int32_t step, std::int32_t limit);
    /// The lowest burnt threshold: 65024, or a camera raw's lowest saturation level in RAW mode.
    [[nodiscard]] std::int32_t LowestBurntThreshold() const;
    /// The burnt box's tooltip: the range for the image and, for a camera raw in RAW mode, the
    /// saturation point of each channel.
    void UpdateBurntTip();
    void UpdateModeLabel();
    /// The pointer readout for the last pointer position over the plot, after a zoom.
    void RefreshReadout();
    /// The beep of a button at its limit; the button also flashes, for desktops without sound.
    void BeepAt(QWidget* control);
    void EndFlash();
    [[nodiscard]] std::string ImagePath() const;
    /// Slider position as the gamma box writes it: 22 -> "2.2" (or "2,2").
    [[nodiscard]] QString GammaText(int sliderValue) const;
    void SetViewerEnabled(bool enabled);
    static void RestoreRefusedToggle(QCheckBox* box, bool checked);
    [[nodiscard]] std::int32_t SectorMaximum(std::int16_t zoomX) const;

    AppServices& services_;
    MainControls ui_;
    analysis::AnalysisState state_;
    std::unique_ptr<QtHost> host_;
    bool busy_ = false;
    bool commandRunning_ = false;
    int analysisRuns_ = 0;
    int appliedBayer_ = 0;      ///< option index the analyses read
    QString lastFolder_;        ///< folder of the image loaded last in this run
    std::string zoneMapsPath_;  ///< image whose zone maps the viewer buttons show
    QTimer* flashTimer_ = nullptr;
    QPointer<QWidget> flashed_;
    QPalette flashedPalette_;
    bool paneShowsImage_ = false;  ///< the image pane shows the loaded image, not a zone map
    std::string zoneTable_;        ///< zone table last appended to the statistics panel
    /// The marks of the held analysis; dropped whenever the analysis or a threshold changes.
    std::optional<analysis::ClippingMask> clippingMask_;
    /// Every control's place at the default size, from the layout table (kMainControls).
    std::vector<std::pair<QWidget*, QRect>> defaultPlaces_;
    QScrollBar* windowScrollX_ = nullptr;
    QScrollBar* windowScrollY_ = nullptr;
    int plotFactor_ = 1;
    bool placedWithFrame_ = false;  ///< placed again once the frame's size was known
    /// Re-fits the image after the resizing has stopped: a resize step only repaints.
    QTimer* refitTimer_ = nullptr;
    std::optional<int> lastPointerX_;  ///< in plot pixels
};

}  // namespace levrano::app
