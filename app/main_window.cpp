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
#include "app/qt_host.h"
#include "app/text_fitting.h"
#include "util/product.h"

namespace levrano::app {

QString DefaultBurntTip() {
    return QStringLiteral(
        "Threshold value (65024..65535) to consider a pixel burnt in 'Stats' and 'Zones'. "
        "Reloading needed");
}

namespace {

constexpr int kClientWidth = 801;
constexpr int kClientHeight = 724;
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

QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

template <class W>
W* Place(W* widget, const char* name, int x, int y, int w, int h) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& caption, int x, int y, int w,
                    int h, const QString& tip = {}) {
    auto* button = Place(new QPushButton(caption, parent), name, x, y, w, h);
    button->setToolTip(tip);
    button->setEnabled(false);
    button->setAutoDefault(false);
    return button;
}

QCheckBox* Check(QWidget* parent, const char* name, const QString& caption, bool ticked, int x,
                 int y, int w, int h, const QString& tip) {
    auto* box = Place(new QCheckBox(caption, parent), name, x, y, w, h);
    box->setChecked(ticked);
    box->setToolTip(tip);
    box->setEnabled(false);
    return box;
}

QLabel* Label(QWidget* parent, const char* name, const QString& caption, int x, int y, int w, int h,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* label = Place(new QLabel(caption, parent), name, x, y, w, h);
    label->setAlignment(align);
    return label;
}

// A read-only text box; `flat` ones have no border and the window's face colour.
QLineEdit* Box(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h,
               bool flat, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* box = Place(new QLineEdit(text, parent), name, x, y, w, h);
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
    for (QWidget* control : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        defaultPlaces_.emplace_back(control, control->geometry());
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
    ui_.imagePane = Place(new PicturePane(w), "imagePane", 16, 16, 369, 249);
    ui_.imagePane->setFrameStyle(QFrame::Box | QFrame::Plain);
    ui_.imagePane->setLineWidth(1);
    ui_.imagePane->setToolTip(
        QStringLiteral("Double click on display area to fit/stretch/release image"));
    ui_.imagePane->setEnabled(false);
    const std::array<const char*, 5> viewerNames{"viewerButton0", "viewerButton1", "viewerButton2",
                                                 "viewerButton3", "viewerButton4"};
    const std::array<QString, 5> viewerCaptions{QStringLiteral("Image"), QStringLiteral("R"),
                                                QStringLiteral("G"), QStringLiteral("B"),
                                                QStringLiteral("Lum")};
    for (std::size_t i = 0; i < 5; ++i) {
        ui_.viewerButtons[i] = Button(w, viewerNames[i], viewerCaptions[i], 385,
                                      16 + 24 * static_cast<int>(i), 41, 25);
    }
    ui_.fitModeLabel = Label(w, "fitModeLabel", QStringLiteral("FIT"), 387, 251, 25, 17);
    ui_.pathBox = Box(w, "pathBox", {}, 16, 264, 329, 19, false);
    ui_.pathBox->setToolTip(QStringLiteral("Currently loaded image"));
    ui_.openButton = Button(w, "openButton", QStringLiteral("..."), 344, 264, 41, 20,
                            QStringLiteral("Load image"));
    ui_.openButton->setEnabled(true);
    Label(w, "statsCaption", QStringLiteral("Stats"), 448, 3, 105, 17);
    ui_.statsPanel = Place(new ReportPanel(w), "statsPanel", 448, 16, 337, 249);
    ui_.statusLine = Box(w, "statusLine", {}, 448, 264, 337, 19, false);
    ui_.statusLine->setToolTip(QStringLiteral("Status bar"));

    // Plot area.
    // Their texts change at run time; one too long is elided, never shrunk.
    ui_.scaleText = Place(new ElidedLabel(w), "scaleText", 16, 296, 273, 17);
    ui_.positionReadout = Place(new ElidedLabel(w), "positionReadout", 304, 296, 81, 17);
    ui_.positionReadout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    ui_.imageCaption = Place(new ElidedLabel(w), "imageCaption", 448, 296, 177, 17);
    ui_.modeLabel = Label(w, "modeLabel", QStringLiteral("RGB LINEAR MODE"), 656, 296, 129, 17,
                          Qt::AlignRight | Qt::AlignVCenter);
    ui_.plotPane = Place(new PicturePane(w), "plotPane", 16, 312, 777, 265);
    ui_.plotPane->setFrameStyle(QFrame::NoFrame);
    ui_.plotPane->setCursor(Qt::CrossCursor);
    ui_.plotPane->setMouseTracking(true);
    ui_.plotPane->setEnabled(false);
    ui_.sectorScrollBar =
        Place(new QScrollBar(Qt::Horizontal, w), "sectorScrollBar", 16, 568, 769, 17);
    ui_.sectorScrollBar->setRange(1, 254);
    ui_.sectorScrollBar->setValue(1);
    ui_.sectorScrollBar->setPageStep(1);
    // Value changes arrive at the end of a drag; the drag itself comes as sliderMoved.
    ui_.sectorScrollBar->setTracking(false);
    ui_.sectorScrollBar->setEnabled(false);
    ui_.sectorText = Box(w, "sectorText", {}, 16, 587, 273, 19, true);
    ui_.snapshotButton = Button(w, "snapshotButton", QStringLiteral("Snapshot"), 304, 585, 81, 25,
                                QStringLiteral("Copy histogram plot to Clipboard"));
    ui_.saveGifButton = Button(w, "saveGifButton", QStringLiteral("Save GIF"), 400, 585, 81, 25,
                               QStringLiteral("Save histogram plot in GIF format"));
    ui_.zoomOutXButton = Button(w, "zoomOutXButton", QStringLiteral("-"), 504, 585, 41, 25,
                                QStringLiteral("Zoom X Out"));
    ui_.zoomXBox =
        Box(w, "zoomXBox", QStringLiteral("1/128x"), 544, 585, 49, 25, false, Qt::AlignCenter);
    ui_.zoomInXButton = Button(w, "zoomInXButton", QStringLiteral("+"), 592, 585, 41, 25,
                               QStringLiteral("Zoom X In"));
    ui_.zoomOutYButton = Button(w, "zoomOutYButton", QStringLiteral("-"), 656, 585, 41, 25,
                                QStringLiteral("Zoom Y Out"));
    ui_.zoomYBox =
        Box(w, "zoomYBox", QStringLiteral("1x"), 696, 585, 49, 25, false, Qt::AlignCenter);
    ui_.zoomInYButton = Button(w, "zoomInYButton", QStringLiteral("+"), 744, 585, 41, 25,
                               QStringLiteral("Zoom Y In"));
    Label(w, "zoomXCaption", QStringLiteral("Zoom X"), 504, 609, 129, 17, Qt::AlignCenter);
    Label(w, "zoomYCaption", QStringLiteral("Zoom Y"), 656, 609, 129, 17, Qt::AlignCenter);

    // Control area.
    const std::array<const char*, 3> channelNames{"channelBox0", "channelBox1", "channelBox2"};
    const std::array<QString, 3> channelCaptions{QStringLiteral("R"), QStringLiteral("G"),
                                                 QStringLiteral("B")};
    const std::array<QString, 3> channelTips{QStringLiteral("Show/hide red channel"),
                                             QStringLiteral("Show/hide green channel"),
                                             QStringLiteral("Show/hide blue channel")};
    for (std::size_t i = 0; i < 3; ++i) {
        ui_.channelBoxes[i] = Check(w, channelNames[i], channelCaptions[i], true, 16,
                                    608 + 24 * static_cast<int>(i), 33, 14, channelTips[i]);
    }
    ui_.linesBox = Check(w, "linesBox", QStringLiteral("Lines histogram"), false, 56, 608, 97, 14,
                         QStringLiteral("Histogram type"));
    ui_.emptyLevelsBox =
        Check(w, "emptyLevelsBox", QStringLiteral("Highlight empty levels"), false, 56, 632, 129,
              14, QStringLiteral("Highlight completely empty levels on all 3 channels"));
    ui_.evDivisionsBox =
        Check(w, "evDivisionsBox", QStringLiteral("Plot EV divisions"), false, 184, 608, 113, 13,
              QStringLiteral("Plot EV divisions (it will only make sense with proper gamma set)"));
    ui_.labelsBox = Check(w, "labelsBox", QStringLiteral("Plot labels"), true, 184, 632, 112, 17,
                          QStringLiteral("Plot labels (levels or EV)"));
    ui_.gridBox = Check(w, "gridBox", QStringLiteral("Plot grids"), true, 184, 656, 112, 17,
                        QStringLiteral("Plot grids"));
    ui_.clippingBox = Check(
        w, "clippingBox", QStringLiteral("Clipping"), false, 56, 656, 121, 14,
        QStringLiteral("Mark the clipped pixels on the image: each set of burnt channels in a "
                       "colour of its own (R red, G green, B blue, RG yellow, RB magenta, GB cyan, "
                       "all three orange and black stripes), black ones in a blue and white "
                       "checker"));
    ui_.rawSwitchButton =
        Button(w, "rawSwitchButton", QStringLiteral("RGB -> RAW"), 304, 616, 81, 25,
               QStringLiteral("Switch between RGB or RAW histogram (dcraw -D[/-d -r "
                              "1 1 1 1] -4 -T -t 0 required for RAW mode)"));
    ui_.keepBlackBox =
        Check(w, "keepBlackBox", QStringLiteral("Keep black level"), false, 304, 680, 145, 17,
              QStringLiteral("Camera raw files: analyse the sensor values with their black level "
                             "kept in them"));
    ui_.sampleStatsBox = Check(
        w, "sampleStatsBox", QStringLiteral("Sample statistics"), false, 504, 680, 145, 17,
        QStringLiteral("Close the report with the mean, median, noise and EV below saturation "
                       "of each channel (always for a selected region)"));
    ui_.bayerGroup = new QButtonGroup(this);
    ui_.bayerGroup->setExclusive(true);
    const std::array<const char*, 4> bayerNames{"bayerButton0", "bayerButton1", "bayerButton2",
                                                "bayerButton3"};
    const std::array<QString, 4> bayerTips{
        QStringLiteral("RGGB Bayer pattern"), QStringLiteral("BGGR Bayer pattern"),
        QStringLiteral("GRBG Bayer pattern"), QStringLiteral("GBRG Bayer pattern")};
    for (std::size_t i = 0; i < 4; ++i) {
        const int index = static_cast<int>(i);
        auto* option = Place(new QToolButton(w), bayerNames[i], 384 + 24 * index, 616, 25, 25);
        option->setCheckable(true);
        option->setChecked(i == 0);
        option->setIcon(QIcon(BayerPatternPicture(static_cast<analysis::Bayer>(index + 1), 16)));
        option->setIconSize(QSize(16, 16));
        option->setToolTip(bayerTips[i]);
        option->setEnabled(false);
        ui_.bayerGroup->addButton(option, index);
        ui_.bayerButtons[i] = option;
    }
    ui_.logSwitchButton =
        Button(w, "logSwitchButton", QStringLiteral("Linear -> Log"), 304, 648, 81, 25,
               QStringLiteral("Switch between linear or log histogram (log only makes sense with "
                              "proper gamma set)"));
    ui_.zonesButton =
        Button(w, "zonesButton", QStringLiteral("Zones"), 400, 648, 48, 25,
               QStringLiteral("Generate R, G, B and luminance f-stop distribution images in GIF "
                              "format (it will only make sense with proper gamma set)"));
    ui_.zoneSystemButton = Button(w, "zoneSystemButton", QStringLiteral("A"), 448, 648, 17, 25,
                                  QStringLiteral("Switch between Ansel Adams (11 zones) or Digital "
                                                 "16-bit (16+2 zones) Zone System"));
    ui_.keyBarButton =
        Button(w, "keyBarButton", QStringLiteral("Y"), 464, 648, 17, 25,
               QStringLiteral("Show or not a key bar in the f-stop distribution images"));
    const QString gammaTip = QStringLiteral(
        "Gamma value with which image was encoded (2.2 in Adobe RGB and aprox. 2.2 "
        "in sRGB, 1.8 in ProPhoto RGB)");
    Label(w, "gammaCaption", QStringLiteral("Image encoded gamma"), 504, 640, 113, 17)
        ->setToolTip(gammaTip);
    ui_.gammaSlider = Place(new QScrollBar(Qt::Horizontal, w), "gammaSlider", 504, 654, 97, 19);
    ui_.gammaSlider->setRange(10, 22);
    ui_.gammaSlider->setValue(22);
    ui_.gammaSlider->setPageStep(1);
    ui_.gammaSlider->setEnabled(false);
    ui_.gammaBox = Box(w, "gammaBox", {}, 600, 654, 33, 19, true, Qt::AlignCenter);
    ui_.gammaBox->setToolTip(gammaTip);
    ui_.gammaTimer = new QTimer(this);
    ui_.gammaTimer->setObjectName(QStringLiteral("gammaTimer"));
    ui_.gammaTimer->setInterval(100);

    Label(w, "thresholdsCaption", QStringLiteral("Black/Sat thresholds"), 656, 626, 113, 17)
        ->setToolTip(QStringLiteral("Threshold values to consider a pixel black or burnt in "
                                    "'Stats' and 'Zones'. Reloading needed"));
    struct ThresholdRow {
        const char* names[5];
        const char* what;
        QString range;
        QString start;
        int y;
    };
    const std::array<ThresholdRow, 2> rows{{
        {{"blackMinus10Button", "blackMinus1Button", "blackThresholdBox", "blackPlus1Button",
          "blackPlus10Button"},
         "Black",
         QStringLiteral("Threshold value (0..512) to consider a pixel black in 'Stats' and "
                        "'Zones'. Reloading needed"),
         QStringLiteral("0"),
         640},
        {{"burntMinus10Button", "burntMinus1Button", "burntThresholdBox", "burntPlus1Button",
          "burntPlus10Button"},
         "Burnt",
         DefaultBurntTip(),
         QStringLiteral("65535"),
         656},
    }};
    std::array<std::array<QPushButton*, 4>, 2> thresholdButtons{};
    std::array<QLineEdit*, 2> thresholdBoxes{};
    for (std::size_t r = 0; r < 2; ++r) {
        const ThresholdRow& row = rows[r];
        const QString what = QString::fromLatin1(row.what);
        auto& buttons = thresholdButtons[r];
        buttons[0] = Button(w, row.names[0], QStringLiteral("<<"), 656, row.y, 25, 17,
                            what + QStringLiteral(" threshold -10"));
        buttons[1] = Button(w, row.names[1], QStringLiteral("<"), 680, row.y, 17, 17,
                            what + QStringLiteral(" threshold -1"));
        thresholdBoxes[r] =
            Box(w, row.names[2], row.start, 696, row.y, 49, 16, true, Qt::AlignCenter);
        thresholdBoxes[r]->setToolTip(row.range);
        buttons[2] = Button(w, row.names[3], QStringLiteral(">"), 744, row.y, 17, 17,
                            what + QStringLiteral(" threshold +1"));
        buttons[3] = Button(w, row.names[4], QStringLiteral(">>"), 760, row.y, 25, 17,
                            what + QStringLiteral(" threshold +10"));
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

    ui_.exitButton = Button(w, "exitButton", QStringLiteral("Exit"), 704, 688, 81, 25);
    ui_.exitButton->setEnabled(true);
    ui_.footerLabel = Label(
        w, "supportCaption",
        Text(kProductTitle) + QStringLiteral(" - ") + Text(kSupportContact) + QStringLiteral(" -"),
        128, 704, 393, 17, Qt::AlignRight | Qt::AlignVCenter);
    ui_.linkLabel = Place(new LinkLabel(Text(kWebAddress), w), "linkLabel", 525, 704, 150, 17);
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
