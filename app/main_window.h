#pragma once

#include <array>
#include <memory>
#include <string>

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include "analysis/analysis_state.h"
#include "app/app_services.h"
#include "app/panes.h"

namespace levrano::app {

class IntroWindow;
class QtHost;

/// The controls of the main window that the host writes or reads.
struct MainControls {
    PicturePane* pctImagen = nullptr;
    std::array<QPushButton*, 5> cmdImage{};
    QLabel* lblFitMode = nullptr;
    QLineEdit* txtRuta = nullptr;
    QPushButton* cmdSeleccionar = nullptr;
    QPlainTextEdit* txtStatus = nullptr;
    QLineEdit* txtAction = nullptr;
    QLabel* txtHistoMax = nullptr;
    QLabel* lblPos = nullptr;
    QLabel* lblImage = nullptr;
    QLabel* lblMode = nullptr;
    PicturePane* pctHistogram = nullptr;
    QScrollBar* hscHistogram = nullptr;
    QLineEdit* txtTramo = nullptr;
    QPushButton* cmdSnapshot = nullptr;
    QPushButton* cmdSaveGIF = nullptr;
    QPushButton* cmdZoomOutX = nullptr;
    QLineEdit* txtHistZoomX = nullptr;
    QPushButton* cmdZoomInX = nullptr;
    QPushButton* cmdZoomOutY = nullptr;
    QLineEdit* txtHistZoomY = nullptr;
    QPushButton* cmdZoomInY = nullptr;
    std::array<QCheckBox*, 3> chkHistoRGB{};
    QCheckBox* chkLinesHist = nullptr;
    QCheckBox* chkEmptyLevels = nullptr;
    QCheckBox* chkEVDivision = nullptr;
    QCheckBox* chkEVLabel = nullptr;
    QCheckBox* chkGrid = nullptr;
    QPushButton* cmdRAWHist = nullptr;
    std::array<QToolButton*, 4> optRGGB{};
    QButtonGroup* bayerGroup = nullptr;
    QPushButton* cmdLogHist = nullptr;
    QPushButton* cmdZones = nullptr;
    QPushButton* cmdZonesType = nullptr;
    QPushButton* cmdLegend = nullptr;
    QScrollBar* hscGamma = nullptr;
    QLineEdit* txtGamma = nullptr;
    QTimer* timGamma = nullptr;
    QPushButton* cmdBlackTHDown2 = nullptr;
    QPushButton* cmdBlackTHDown = nullptr;
    QLineEdit* txtBlackTH = nullptr;
    QPushButton* cmdBlackTHUp = nullptr;
    QPushButton* cmdBlackTHUp2 = nullptr;
    QPushButton* cmdBurntTHDown2 = nullptr;
    QPushButton* cmdBurntTHDown = nullptr;
    QLineEdit* txtBurntTH = nullptr;
    QPushButton* cmdBurntTHUp = nullptr;
    QPushButton* cmdBurntTHUp2 = nullptr;
    QPushButton* cmdSalir = nullptr;
    QLabel* lblFooter = nullptr;
    LinkLabel* lblLink = nullptr;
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

    [[nodiscard]] analysis::AnalysisState& State() { return state_; }
    [[nodiscard]] const MainControls& Controls() const { return ui_; }
    [[nodiscard]] bool CommandRunning() const { return commandRunning_; }
    [[nodiscard]] bool Busy() const { return busy_; }
    /// Analyses started since the window was made (load, switches, Bayer pattern, gamma).
    [[nodiscard]] int AnalysisRuns() const { return analysisRuns_; }
    /// The statistics panel's text exactly as written (CR LF line ends).
    [[nodiscard]] const std::string& StatsText() const;

    // Plot refresh procedures.
    void ActualizarHistograma();
    void ActualizarZoomsEnPantalla();
    void ActualizarTramo();

  public slots:
    void OnLoadImage();
    void OnImageDoubleClick();
    void OnRawSwitch();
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

  private:
    void BuildControls();
    void ConnectHandlers();
    /// Runs `command` unless another command is running (then it is refused).
    template <class Command>
    void RunCommand(Command&& command);
    void RunAnalysis();
    void Redraw();
    void MoveThreshold(std::int32_t& threshold, std::int32_t step, std::int32_t limit,
                       QLineEdit* box);
    void UpdateModeLabel();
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
};

}  // namespace levrano::app
