#include "app/main_window.h"

#include <map>
#include <set>

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QTextOption>
#include <QUrl>

#include "app/artwork.h"
#include "app/intro_window.h"
#include "app/main_window_layout.h"
#include "app/qt_host.h"
#include "app/text_fitting.h"
#include "util/product.h"

namespace levrano::app {

namespace {

QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Below the default height the two top panes give up rows down to this much: the image pane
// keeps room for its five viewer buttons and the display mode.
constexpr int kTopPanesLeastShrink = 109;
// The plot's own picture; the plot pane grows by whole multiples of it.
constexpr int kPlotPictureWidth = 768;
constexpr int kPlotPictureHeight = 256;
// After the last resize step the image is fitted to its pane again (a 24 Mpx picture takes
// longer than one frame to scale); until then the pane shows the picture it had.
constexpr int kRefitMilliseconds = 150;

// The layout was drawn for a narrow 8-point face (11 pixels). Desktop faces are wider, so the
// window takes the largest size up to that at which every caption fits its control.
constexpr int kWindowFontPixelSize = 11;
// Long enough to be seen, short enough not to hold up the next click.
constexpr int kFlashMilliseconds = 250;
// The small zoom and threshold buttons: a size up, for their one- and two-character captions.
constexpr int kSmallButtonPixelSize = 12;
// Clear room each side of a small button's caption, so that "<<" does not touch its bevel.
constexpr int kSmallButtonMargin = 2;

// Names the control and puts it at its place with its tooltip, all from its row.
template <class W>
W* Place(W* widget, const ControlSpec& spec) {
    widget->setObjectName(Text(spec.Name));
    widget->setGeometry(spec.X, spec.Y, spec.Width, spec.Height);
    widget->setToolTip(Text(spec.Tooltip));
    return widget;
}

QPushButton* Button(QWidget* parent, const ControlSpec& spec) {
    auto* button = Place(new QPushButton(Text(spec.Caption), parent), spec);
    button->setEnabled(false);
    button->setAutoDefault(false);
    return button;
}

QCheckBox* Check(QWidget* parent, const ControlSpec& spec, bool ticked) {
    auto* box = Place(new QCheckBox(Text(spec.Caption), parent), spec);
    box->setChecked(ticked);
    box->setEnabled(false);
    return box;
}

QLabel* Label(QWidget* parent, const ControlSpec& spec,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* label = Place(new QLabel(Text(spec.Caption), parent), spec);
    label->setAlignment(align);
    return label;
}

// A read-only text box with its start text; `flat` ones have no border and the window's face
// colour.
QLineEdit* Box(QWidget* parent, const ControlSpec& spec, bool flat,
               Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* box = Place(new QLineEdit(Text(spec.Caption), parent), spec);
    box->setReadOnly(true);
    box->setAlignment(align);
    box->setFocusPolicy(Qt::ClickFocus);
    if (flat) {
        box->setFrame(false);
        QPalette colours = box->palette();
        colours.setColor(QPalette::Base, colours.color(QPalette::Button));
        box->setPalette(colours);
    }
    return box;
}

}  // namespace

QString DefaultBurntTip() {
    return Text(MainControl("burntThresholdBox").Tooltip);
}

MainWindow::MainWindow(AppServices& services, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowCloseButtonHint),
      services_(services) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(Text(kProductTitle));
    setWindowIcon(ProgramIcon());
    resize(kClientWidth, kClientHeight);
    setAcceptDrops(true);
    BuildControls();
    for (const ControlSpec& spec : kMainControls) {
        if (auto* control = findChild<QWidget*>(Text(spec.Name), Qt::FindDirectChildrenOnly)) {
            defaultPlaces_.emplace_back(control, QRect(spec.X, spec.Y, spec.Width, spec.Height));
        }
    }
    // Where the window is smaller than its least layout (a high scale factor on a small
    // screen) it scrolls rather than cutting controls off.
    for (auto* bar : {&windowScrollX_, &windowScrollY_}) {
        const bool across = bar == &windowScrollX_;
        *bar = new QScrollBar(across ? Qt::Horizontal : Qt::Vertical, this);
        (*bar)->setObjectName(across ? QStringLiteral("windowScrollX")
                                     : QStringLiteral("windowScrollY"));
        (*bar)->hide();
        connect(*bar, &QScrollBar::valueChanged, this, [this] { LayOut(); });
    }
    setMinimumSize(320, 240);
    refitTimer_ = new QTimer(this);
    refitTimer_->setSingleShot(true);
    refitTimer_->setInterval(kRefitMilliseconds);
    connect(refitTimer_, &QTimer::timeout, this, &MainWindow::RefitImageNow);
    host_ = std::make_unique<QtHost>(ui_, services_, this);
    ui_.gammaBox->setText(GammaText(ui_.gammaSlider->value()));
    ChooseFonts();
    flashTimer_ = new QTimer(this);
    flashTimer_->setSingleShot(true);
    flashTimer_->setInterval(kFlashMilliseconds);
    ConnectHandlers();
    FitOnScreen();
    LayOut();
}

void MainWindow::FitOnScreen() {
    const QScreen* shown = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (shown == nullptr) {
        return;
    }
    const QRect area = shown->availableGeometry();
    // The frame's size is known once the window manager has framed the window.
    const QSize frame = isVisible() ? frameGeometry().size() - size() : QSize(0, 0);
    const QSize room = area.size() - frame;
    resize(std::min(width(), room.width()), std::min(height(), room.height()));
    const QSize outer = size() + frame;
    const int x = std::max(area.left(), area.left() + (area.width() - outer.width()) / 2);
    const int y = std::max(area.top(), area.top() + (area.height() - outer.height()) / 2);
    move(x, y);
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!placedWithFrame_ && !isMaximized() && !isFullScreen()) {
        placedWithFrame_ = true;
        FitOnScreen();
    }
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayOut();
}

void MainWindow::LayOut() {
    if (defaultPlaces_.empty()) {
        return;
    }
    const int leastHeight = kClientHeight - kTopPanesLeastShrink;
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    int roomW = width();
    int roomH = height();
    bool scrollX = roomW < kClientWidth;
    bool scrollY = roomH < leastHeight;
    // Each bar takes room from the other direction, which may call for the other bar.
    for (int pass = 0; pass < 2; ++pass) {
        roomW = width() - (scrollY ? bar : 0);
        roomH = height() - (scrollX ? bar : 0);
        scrollX = roomW < kClientWidth;
        scrollY = roomH < leastHeight;
    }
    const int layoutW = std::max(roomW, kClientWidth);
    const int layoutH = std::max(roomH, leastHeight);
    windowScrollX_->setVisible(scrollX);
    windowScrollY_->setVisible(scrollY);
    {
        const QSignalBlocker blockX(windowScrollX_);
        const QSignalBlocker blockY(windowScrollY_);
        windowScrollX_->setRange(0, layoutW - roomW);
        windowScrollX_->setPageStep(std::max(1, roomW));
        windowScrollY_->setRange(0, layoutH - roomH);
        windowScrollY_->setPageStep(std::max(1, roomH));
    }
    windowScrollX_->setGeometry(0, height() - bar, roomW, bar);
    windowScrollY_->setGeometry(width() - bar, 0, bar, roomH);
    windowScrollX_->raise();
    windowScrollY_->raise();
    const QPoint offset(-windowScrollX_->value(), -windowScrollY_->value());

    const int dx = layoutW - kClientWidth;
    const int dy = layoutH - kClientHeight;
    // The plot grows by whole factors while the top panes keep at least a third of the height
    // gained.
    int factor = 1 + dx / kPlotPictureWidth;
    while (factor > 1 && 3 * (factor - 1) * kPlotPictureHeight > 2 * dy) {
        --factor;
    }
    const int plotW = (factor - 1) * kPlotPictureWidth;
    const int plotH = (factor - 1) * kPlotPictureHeight;
    const int dyTop = dy - plotH;
    const int dxLeft = dx / 2;
    const int dxRight = dx - dxLeft;
    const QSize paneBefore = ui_.imagePane->InnerSize();

    for (const auto& [control, place] : defaultPlaces_) {
        QRect r = place;
        if (place.top() < 290) {  // image pane, report and their boxes
            const bool leftColumn = place.left() < 440;
            // The image pane and the path box widen; the buttons at their right move along.
            if (leftColumn && place.left() < 40) {
                r.setWidth(place.width() + dxLeft);
            } else if (leftColumn) {
                r.translate(dxLeft, 0);
            } else {
                r.translate(dxLeft, 0);
                r.setWidth(place.width() + dxRight);
            }
            if (control == ui_.imagePane || control == ui_.statsPanel) {
                r.setHeight(place.height() + dyTop);
            } else if (place.top() >= 250) {
                r.translate(0, dyTop);
            }
        } else if (place.top() < 312) {  // the captions over the plot
            r.translate(0, dyTop);
            if (control == ui_.modeLabel) {
                r.translate(plotW, 0);
            } else if (control == ui_.imageCaption) {
                r.setWidth(place.width() + plotW);
            }
        } else if (control == ui_.plotPane) {
            r.translate(0, dyTop);
            r.setSize(place.size() + QSize(plotW, plotH));
        } else if (control == ui_.sectorScrollBar) {
            r.translate(0, dyTop + plotH);
            r.setWidth(place.width() + plotW);
        } else {  // the controls under the plot keep their order, the right group its edge
            r.translate(place.left() >= 504 || place.top() >= 700 ? plotW : 0, dyTop + plotH);
        }
        control->setGeometry(r.translated(offset));
    }
    plotFactor_ = factor;
    ui_.plotPane->SetScale(factor);
    update();
    if (state_.ImageLoaded && ui_.imagePane->InnerSize() != paneBefore) {
        refitTimer_->start();
    }
}

void MainWindow::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (ui_.plotPane->Picture().isNull()) {
        return;
    }
    // A line just outside the plot's own pixels, so that the spikes at its edges stand out
    // from the window's face; the plot itself stays as drawn.
    const QRect plot = ui_.plotPane->PictureRect().translated(ui_.plotPane->pos());
    QPainter painter(this);
    painter.setPen(QPen(palette().color(QPalette::Dark), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(plot.adjusted(-1, -1, 0, 0));
}

MainWindow::~MainWindow() = default;

const std::string& MainWindow::StatsText() const {
    return host_->StatsText();
}

void MainWindow::BuildControls() {
    QWidget* w = this;

    // Image and report area.
    ui_.imagePane = Place(new PicturePane(w), MainControl("imagePane"));
    ui_.imagePane->setFrameStyle(QFrame::Box | QFrame::Plain);
    ui_.imagePane->setLineWidth(1);
    ui_.imagePane->setEnabled(false);
    constexpr std::array viewers{&MainControl("viewerButton0"), &MainControl("viewerButton1"),
                                 &MainControl("viewerButton2"), &MainControl("viewerButton3"),
                                 &MainControl("viewerButton4")};
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        ui_.viewerButtons[i] = Button(w, *viewers[i]);
    }
    ui_.fitModeLabel = Label(w, MainControl("fitModeLabel"));
    ui_.pathBox = Box(w, MainControl("pathBox"), false);
    ui_.openButton = Button(w, MainControl("openButton"));
    ui_.openButton->setEnabled(true);
    Label(w, MainControl("statsCaption"));
    ui_.statsPanel = Place(new ReportPanel(w), MainControl("statsPanel"));
    ui_.statusLine = Box(w, MainControl("statusLine"), false);

    // Plot area.
    // Their texts change at run time; one too long is elided, never shrunk.
    ui_.scaleText = Place(new ElidedLabel(w), MainControl("scaleText"));
    ui_.positionReadout = Place(new ElidedLabel(w), MainControl("positionReadout"));
    ui_.positionReadout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ui_.imageCaption = Place(new ElidedLabel(w), MainControl("imageCaption"));
    ui_.modeLabel = Label(w, MainControl("modeLabel"), Qt::AlignRight | Qt::AlignVCenter);
    ui_.plotPane = Place(new PicturePane(w), MainControl("plotPane"));
    ui_.plotPane->setFrameStyle(QFrame::NoFrame);
    ui_.plotPane->setCursor(Qt::CrossCursor);
    ui_.plotPane->setMouseTracking(true);
    ui_.plotPane->setEnabled(false);
    ui_.sectorScrollBar = Place(new QScrollBar(Qt::Horizontal, w), MainControl("sectorScrollBar"));
    ui_.sectorScrollBar->setRange(1, 254);
    ui_.sectorScrollBar->setValue(1);
    ui_.sectorScrollBar->setPageStep(1);
    // Value changes arrive at the end of a drag; the drag itself comes as sliderMoved.
    ui_.sectorScrollBar->setTracking(false);
    ui_.sectorScrollBar->setEnabled(false);
    ui_.sectorText = Box(w, MainControl("sectorText"), true);
    ui_.snapshotButton = Button(w, MainControl("snapshotButton"));
    ui_.saveGifButton = Button(w, MainControl("saveGifButton"));
    ui_.zoomOutXButton = Button(w, MainControl("zoomOutXButton"));
    ui_.zoomXBox = Box(w, MainControl("zoomXBox"), false, Qt::AlignCenter);
    ui_.zoomInXButton = Button(w, MainControl("zoomInXButton"));
    ui_.zoomOutYButton = Button(w, MainControl("zoomOutYButton"));
    ui_.zoomYBox = Box(w, MainControl("zoomYBox"), false, Qt::AlignCenter);
    ui_.zoomInYButton = Button(w, MainControl("zoomInYButton"));
    Label(w, MainControl("zoomXCaption"), Qt::AlignCenter);
    Label(w, MainControl("zoomYCaption"), Qt::AlignCenter);

    // Control area.
    constexpr std::array channels{&MainControl("channelBox0"), &MainControl("channelBox1"),
                                  &MainControl("channelBox2")};
    for (std::size_t i = 0; i < channels.size(); ++i) {
        ui_.channelBoxes[i] = Check(w, *channels[i], true);
    }
    ui_.linesBox = Check(w, MainControl("linesBox"), false);
    ui_.emptyLevelsBox = Check(w, MainControl("emptyLevelsBox"), false);
    ui_.evDivisionsBox = Check(w, MainControl("evDivisionsBox"), false);
    ui_.labelsBox = Check(w, MainControl("labelsBox"), true);
    ui_.gridBox = Check(w, MainControl("gridBox"), true);
    ui_.clippingBox = Check(w, MainControl("clippingBox"), false);
    ui_.rawSwitchButton = Button(w, MainControl("rawSwitchButton"));
    ui_.keepBlackBox = Check(w, MainControl("keepBlackBox"), false);
    ui_.sampleStatsBox = Check(w, MainControl("sampleStatsBox"), false);
    ui_.bayerGroup = new QButtonGroup(this);
    ui_.bayerGroup->setExclusive(true);
    constexpr std::array bayers{&MainControl("bayerButton0"), &MainControl("bayerButton1"),
                                &MainControl("bayerButton2"), &MainControl("bayerButton3")};
    for (std::size_t i = 0; i < bayers.size(); ++i) {
        const int index = static_cast<int>(i);
        auto* option = Place(new QToolButton(w), *bayers[i]);
        option->setCheckable(true);
        option->setChecked(i == 0);
        option->setIcon(QIcon(BayerPatternPicture(static_cast<analysis::Bayer>(index + 1), 16)));
        option->setIconSize(QSize(16, 16));
        option->setEnabled(false);
        ui_.bayerGroup->addButton(option, index);
        ui_.bayerButtons[i] = option;
    }
    ui_.logSwitchButton = Button(w, MainControl("logSwitchButton"));
    ui_.zonesButton = Button(w, MainControl("zonesButton"));
    ui_.zoneSystemButton = Button(w, MainControl("zoneSystemButton"));
    ui_.keyBarButton = Button(w, MainControl("keyBarButton"));
    Label(w, MainControl("gammaCaption"));
    ui_.gammaSlider = Place(new QScrollBar(Qt::Horizontal, w), MainControl("gammaSlider"));
    ui_.gammaSlider->setRange(10, 22);
    ui_.gammaSlider->setValue(22);
    ui_.gammaSlider->setPageStep(1);
    ui_.gammaSlider->setEnabled(false);
    ui_.gammaBox = Box(w, MainControl("gammaBox"), true, Qt::AlignCenter);
    ui_.gammaTimer = new QTimer(this);
    ui_.gammaTimer->setObjectName(QStringLiteral("gammaTimer"));
    ui_.gammaTimer->setInterval(100);

    Label(w, MainControl("thresholdsCaption"));
    // Each row: the -10 and -1 buttons, the box, the +1 and +10 buttons.
    constexpr std::array<std::array<const ControlSpec*, 5>, 2> rows{{
        {&MainControl("blackMinus10Button"), &MainControl("blackMinus1Button"),
         &MainControl("blackThresholdBox"), &MainControl("blackPlus1Button"),
         &MainControl("blackPlus10Button")},
        {&MainControl("burntMinus10Button"), &MainControl("burntMinus1Button"),
         &MainControl("burntThresholdBox"), &MainControl("burntPlus1Button"),
         &MainControl("burntPlus10Button")},
    }};
    std::array<std::array<QPushButton*, 4>, 2> thresholdButtons{};
    std::array<QLineEdit*, 2> thresholdBoxes{};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        auto& buttons = thresholdButtons[r];
        buttons[0] = Button(w, *rows[r][0]);
        buttons[1] = Button(w, *rows[r][1]);
        thresholdBoxes[r] = Box(w, *rows[r][2], true, Qt::AlignCenter);
        buttons[2] = Button(w, *rows[r][3]);
        buttons[3] = Button(w, *rows[r][4]);
    }
    ui_.blackMinus10Button = thresholdButtons[0][0];
    ui_.blackMinus1Button = thresholdButtons[0][1];
    ui_.blackPlus1Button = thresholdButtons[0][2];
    ui_.blackPlus10Button = thresholdButtons[0][3];
    ui_.burntMinus10Button = thresholdButtons[1][0];
    ui_.burntMinus1Button = thresholdButtons[1][1];
    ui_.burntPlus1Button = thresholdButtons[1][2];
    ui_.burntPlus10Button = thresholdButtons[1][3];
    ui_.blackThresholdBox = thresholdBoxes[0];
    ui_.burntThresholdBox = thresholdBoxes[1];

    ui_.exitButton = Button(w, MainControl("exitButton"));
    ui_.exitButton->setEnabled(true);
    ui_.footerLabel = Label(w, MainControl("supportCaption"), Qt::AlignRight | Qt::AlignVCenter);
    ui_.footerLabel->setText(Text(kProductTitle) + QStringLiteral(" - ") + Text(kSupportContact) +
                             QStringLiteral(" -"));
    ui_.linkLabel =
        Place(new LinkLabel(Text(MainControl("linkLabel").Caption), w), MainControl("linkLabel"));
    ui_.linkLabel->setToolTip(QStringLiteral("Go to ") + Text(kWebAddress));
}

std::vector<CaptionSet> MainWindow::WindowFontCaptions() const {
    // Texts that change at run time are fitted when they are written.
    const std::set<const QWidget*> fittedOnChange{ui_.scaleText,    ui_.positionReadout,
                                                  ui_.imageCaption, ui_.sectorText,
                                                  ui_.pathBox,      ui_.statusLine};
    const std::set<const QWidget*> smallButtons = SmallButtons();
    QStringList zoomX{QStringLiteral("1x")};
    QStringList zoomY;
    for (int z = 0; z <= 16; ++z) {
        if (z >= 1 && z <= 8) {
            zoomX << QStringLiteral("1/") + QString::number(1 << z) + QStringLiteral("x");
        }
        zoomY << QString::number(1 << z) + QStringLiteral("x");
    }
    QStringList gammas;
    for (int value = ui_.gammaSlider->minimum(); value <= ui_.gammaSlider->maximum(); ++value) {
        gammas << GammaText(value);
    }
    const std::map<const QWidget*, QStringList> alternatives{
        {ui_.rawSwitchButton, {QStringLiteral("RGB -> RAW"), QStringLiteral("RAW -> RGB")}},
        {ui_.logSwitchButton, {QStringLiteral("Linear -> Log"), QStringLiteral("Log -> Linear")}},
        {ui_.modeLabel,
         {QStringLiteral("RGB LINEAR MODE"), QStringLiteral("RGB LOG MODE"),
          QStringLiteral("RAW LINEAR MODE"), QStringLiteral("RAW LOG MODE")}},
        {ui_.fitModeLabel, {QStringLiteral("FIT"), QStringLiteral("STR"), QStringLiteral("REL")}},
        {ui_.zoneSystemButton, {QStringLiteral("A"), QStringLiteral("D")}},
        {ui_.keyBarButton, {QStringLiteral("Y"), QStringLiteral("N")}},
        {ui_.zoomXBox, zoomX},
        {ui_.zoomYBox, zoomY},
        {ui_.gammaBox, gammas},
        {ui_.blackThresholdBox, {QStringLiteral("0"), QStringLiteral("512")}},
        {ui_.burntThresholdBox, {QStringLiteral("65024"), QStringLiteral("65535")}},
    };
    std::vector<CaptionSet> captions;
    for (const QWidget* control : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (fittedOnChange.contains(control) || smallButtons.contains(control)) {
            continue;
        }
        if (const auto found = alternatives.find(control); found != alternatives.end()) {
            captions.emplace_back(control, found->second);
        } else if (const auto* label = qobject_cast<const QLabel*>(control); label != nullptr) {
            captions.emplace_back(control, QStringList{label->text()});
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(control);
                   button != nullptr && !button->text().isEmpty()) {
            captions.emplace_back(control, QStringList{button->text()});
        }
    }
    return captions;
}

std::set<const QWidget*> MainWindow::SmallButtons() const {
    return {ui_.zoomOutXButton,    ui_.zoomInXButton,      ui_.zoomOutYButton,
            ui_.zoomInYButton,     ui_.blackMinus10Button, ui_.blackMinus1Button,
            ui_.blackPlus1Button,  ui_.blackPlus10Button,  ui_.burntMinus10Button,
            ui_.burntMinus1Button, ui_.burntPlus1Button,   ui_.burntPlus10Button};
}

void MainWindow::ChooseFonts() {
    QFont windowFont = font();
    windowFont.setPixelSize(
        LargestFittingPixelSize(windowFont, kWindowFontPixelSize, WindowFontCaptions()));
    // One face for every control: the family the desktop's face resolves to, named outright, so
    // that no kind of control falls back to a face of its own.
    windowFont.setFamilies({QFontInfo(windowFont).family()});
    windowFont.setStretch(QFont::Unstretched);
    setFont(windowFont);

    std::vector<CaptionSet> smallCaptions;
    for (const QWidget* control : SmallButtons()) {
        smallCaptions.emplace_back(control,
                                   QStringList{qobject_cast<const QPushButton*>(control)->text()});
    }
    QFont small = windowFont;
    small.setPixelSize(std::max(
        windowFont.pixelSize(),
        LargestFittingPixelSize(small, kSmallButtonPixelSize, smallCaptions, kSmallButtonMargin)));
    const std::set<const QWidget*> smallButtons = SmallButtons();
    for (QWidget* control : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (control != ui_.statsPanel) {
            control->setFont(smallButtons.contains(control) ? small : windowFont);
        }
    }

    ui_.statsPanel->setFont(ReportFont());
}

void MainWindow::RunStartSequence(IntroWindow& intro) {
    hide();
    intro.show();
    QCoreApplication::processEvents();
    SetStartValues();
}

void MainWindow::StartWithFile(const QString& path) {
    SetStartValues();
    show();
    QCoreApplication::processEvents();
    LoadFile(path);
}

namespace {

// The first local file of a drag, empty when it carries none.
QString DroppedFile(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) {
        return {};
    }
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) {
            return url.toLocalFile();
        }
    }
    return {};
}

}  // namespace

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!commandRunning_ && !DroppedFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QString file = DroppedFile(event->mimeData());
    if (file.isEmpty() || commandRunning_) {
        return;
    }
    event->acceptProposedAction();
    // Loaded after the drop has ended, so the file manager is not held while the image loads.
    QTimer::singleShot(0, this, [this, file] { LoadFile(file); });
}

void MainWindow::SetStartValues() {
    analysis::ResetToStartValues(state_);
    busy_ = false;
    ui_.imagePane->SetCentred(state_.FitMode != analysis::PictureFit::Natural);
    ui_.sectorScrollBar->setRange(1, 1);
    state_.Gamma = 2.2F;
    // The image library keeps no state between loads, so there is nothing to start.
}

}  // namespace levrano::app
