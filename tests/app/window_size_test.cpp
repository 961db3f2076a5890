// The window at other sizes and scale factors: every control inside it and on the screen, the
// plot grown by whole factors and read back through them, the zone-share grid.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <string>

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QFontInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextTable>

#include "app/text_fitting.h"
#include "tests/app/window_fixture.h"
#include "zones/zone_shares.h"

namespace levrano::testing {
namespace {

class WindowSizeTest : public WindowTest {
  protected:
    // Every named control lies inside the window; none overlaps the plot pane's picture.
    void ExpectEveryControlInside() {
        const QRect window = main->rect();
        for (const QWidget* control : main->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!control->isVisible() || control->objectName().startsWith("windowScroll")) {
                continue;
            }
            SCOPED_TRACE(control->objectName().toStdString());
            EXPECT_TRUE(window.contains(control->geometry()))
                << main->width() << "x" << main->height();
        }
    }
};

TEST_F(WindowSizeTest, LargerWindowsGiveThePanesTheRoomAndThePlotWholeFactors) {
    struct Row {
        const char* Name;
        QSize Size;
        int Factor;
    };
    const Row rows[] = {
        {"default", {801, 724}, 1},
        {"one and a half times", {1201, 1086}, 1},
        {"maximised on 1280x1024", {1280, 1024}, 1},
        {"maximised on 2560x1440", {2560, 1440}, 2},
        {"wide and tall", {2400, 1500}, 3},
    };
    LoadOk(WriteRgb16Fixture(ScratchFolder("app-window-size"), "rgb16.tif"));
    const QImage plot = main->Controls().plotPane->Picture();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        main->resize(row.Size);
        ASSERT_EQ(main->size(), row.Size);
        EXPECT_EQ(main->PlotFactor(), row.Factor);
        ExpectEveryControlInside();
        const auto& ui = main->Controls();
        EXPECT_EQ(ui.plotPane->PictureRect().size(), plot.size() * row.Factor);
        EXPECT_EQ(ui.plotPane->Picture(), plot);  // the plot itself is unchanged
        EXPECT_GE(ui.imagePane->width(), 369);
        // The path box widens; the Open button keeps its size at the box's end.
        EXPECT_EQ(ui.openButton->size(), QSize(41, 20));
        EXPECT_EQ(ui.openButton->x(), ui.pathBox->x() + ui.pathBox->width() - 1);
        EXPECT_EQ(ui.viewerButtons[0]->x(), ui.imagePane->x() + ui.imagePane->width());
        EXPECT_GE(ui.statsPanel->height(), 249);
        EXPECT_FALSE(main->findChild<QScrollBar*>("windowScrollX")->isVisible());
        // Each plot pixel is a square block of the factor's side on the screen.
        const QImage shown = ui.plotPane->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const int k = row.Factor;
        for (const QPoint p :
             {QPoint(0, 0), QPoint(100, 200), QPoint(plot.width() - 1, 10), QPoint(3, 250)}) {
            for (int dy = 0; dy < k; ++dy) {
                for (int dx = 0; dx < k; ++dx) {
                    EXPECT_EQ(shown.pixel(p.x() * k + dx, p.y() * k + dy),
                              plot.convertToFormat(QImage::Format_RGB32).pixel(p))
                        << p.x() << "," << p.y();
                }
            }
        }
    }
    main->resize(801, 724);
    EXPECT_EQ(Find<QWidget>("plotPane")->geometry(), QRect(16, 312, 777, 265));
    EXPECT_EQ(Find<QWidget>("statsPanel")->geometry(), QRect(448, 16, 337, 249));
}

TEST_F(WindowSizeTest, ThePointerReadoutMapsBackThroughThePlotFactorAndFollowsTheZoom) {
    LoadOk(WriteRgb16Fixture(ScratchFolder("app-window-size"), "rgb16.tif"));
    main->resize(2560, 1440);
    ASSERT_EQ(main->PlotFactor(), 2);
    auto* pane = main->Controls().plotPane;
    // Screen pixels 200 and 201 are both plot column 100: level 100 x 2^zoom X (1/128x: 128).
    for (const int x : {200, 201}) {
        QTest::mouseMove(pane, QPoint(x, 40));
        QMouseEvent move(QEvent::MouseMove, QPointF(x, 40), pane->mapToGlobal(QPointF(x, 40)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(pane, &move);
        EXPECT_EQ(TextOf("positionReadout"), QStringLiteral("12800"));
    }
    Button("zoomInXButton")->click();  // 1/64x: the same column is level 6400 now
    EXPECT_EQ(TextOf("positionReadout"), QStringLiteral("6400"));
}

TEST_F(WindowSizeTest, ASmallScreenScrollsTheWindowRatherThanCuttingControls) {
    main->resize(640, 480);
    auto* across = main->findChild<QScrollBar*>("windowScrollX");
    auto* down = main->findChild<QScrollBar*>("windowScrollY");
    ASSERT_TRUE(across->isVisible());
    ASSERT_TRUE(down->isVisible());
    // Scrolled to the far corner, the Exit button is in view.
    across->setValue(across->maximum());
    down->setValue(down->maximum());
    const QRect exit = Find<QWidget>("exitButton")->geometry();
    EXPECT_TRUE(QRect(0, 0, main->width() - down->width(), main->height() - across->height())
                    .contains(exit))
        << exit.x() << "," << exit.y();
}

// Every column of the grid starts (zone names) or ends (numbers) at one x in every row, no
// cell wraps, and the whole grid fits the panel's width: nothing to scroll sideways.
void ExpectAlignedGridInsideThePanel(const app::ReportPanel* panel, int columns, int rows) {
    QTextTable* grid = panel->ZoneGrid();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->columns(), columns);
    EXPECT_EQ(grid->rows(), rows);
    QCoreApplication::processEvents();
    auto* layout = panel->document()->documentLayout();
    qreal widest = 0;
    for (int c = 0; c < grid->columns(); ++c) {
        qreal edge0 = -1;
        for (int r = 0; r < grid->rows(); ++r) {
            if (grid->cellAt(r, 0).columnSpan() > 1) {
                continue;  // the part's heading over the whole grid
            }
            const QTextBlock block = grid->cellAt(r, c).firstCursorPosition().block();
            ASSERT_EQ(block.layout()->lineCount(), 1) << r << "," << c;
            const QRectF box = layout->blockBoundingRect(block);
            // The line's natural rectangle is where its text is drawn, alignment included.
            const QRectF ink =
                block.layout()->lineAt(0).naturalTextRect().translated(box.topLeft());
            const qreal edge = c == 0 ? ink.left() : ink.right();
            widest = std::max(widest, ink.right());
            if (edge0 < 0) {
                edge0 = edge;
            }
            // Alignment rounds to whole pixels; a column out of line is a digit (7 px) off.
            EXPECT_NEAR(edge, edge0, 1.0) << r << "," << c << " " << block.text().toStdString();
        }
    }
    EXPECT_LE(widest, panel->viewport()->width());
    EXPECT_EQ(panel->horizontalScrollBar()->maximum(), 0);
}

TEST_F(WindowSizeTest, ZoneShareTableIsAGridOfAlignedColumns) {
    LoadOk(WriteRgb16Fixture(ScratchFolder("app-window-size"), "rgb16.tif"));
    for (const char* system : {"A", "D"}) {
        SCOPED_TRACE(system);
        if (TextOf("zoneSystemButton") != QString::fromLatin1(system)) {
            Button("zoneSystemButton")->click();
        }
        Button("zonesButton")->click();
        EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
        // The column headings, then the shares and the level counts, each part headed.
        const int zones = std::string(system) == "A" ? 11 : 18;
        ExpectAlignedGridInsideThePanel(main->Controls().statsPanel, 5, 1 + 2 * (1 + zones));
    }
    // The text the host holds is the tab-separated table, as before.
    EXPECT_NE(main->StatsText().find("\r\n  Zone\tR\tG\tB\tL"), std::string::npos);
}

TEST_F(WindowSizeTest, ZoneShareGridOfTheWidestCellsFitsTheDefaultPanel) {
    // Shares of 0 %, 0.2 % and 48.2 % with level counts of one to five digits, in both systems.
    for (const bool anselAdams : {true, false}) {
        SCOPED_TRACE(anselAdams ? "Ansel Adams" : "digital");
        zones::ZoneShares shares;
        shares.AnselAdams = anselAdams;
        shares.PixelsPerMap = 1000;
        const QStringList labels =
            anselAdams
                ? QStringList{"X", "IX", "VIII", "VII", "VI", "V", "IV", "III", "II", "I", "0"}
                : QStringList{"burnt", "16", "15", "14", "13", "12", "11", "10", "9",
                              "8",     "7",  "6",  "5",  "4",  "3",  "2",  "1",  "black"};
        const std::array<std::int64_t, 3> pixels{0, 2, 482};
        const std::array<std::int32_t, 5> levels{7, 42, 333, 4444, 65535};
        for (int i = 0; i < labels.size(); ++i) {
            zones::ZoneShareRow row;
            row.Label = labels[i].toStdString();
            for (std::size_t m = 0; m < 4; ++m) {
                row.Pixels[m] = pixels[(static_cast<std::size_t>(i) + m) % pixels.size()];
                row.Levels[m] = levels[(static_cast<std::size_t>(i) + m) % levels.size()];
            }
            shares.Rows.push_back(row);
        }
        const std::string text = zones::ZoneSharesText(shares, ".", true);
        for (const char* cell : {"\t0% ", "0.2% ", "48.2% ", " 7\t", " 42\t", " 65535"}) {
            ASSERT_NE(text.find(cell), std::string::npos) << cell;
        }
        main->resize(801, 724);
        auto* panel = main->Controls().statsPanel;
        ASSERT_EQ(panel->size(), QSize(337, 249));
        panel->SetReport(QStringLiteral("Total pixels: 1000 (1000x1 image)\n") +
                         QString::fromStdString(text).remove(QLatin1Char('\r')));
        ExpectAlignedGridInsideThePanel(panel, 5, 1 + 2 * (1 + static_cast<int>(labels.size())));
    }
}

TEST_F(WindowSizeTest, FitAndStretchShowAtLeastEightPixelsEachWayCentredInThePane) {
    const auto folder = ScratchFolder("app-window-fit");
    struct Row {
        const char* Name;
        std::uint32_t Width, Height;
    };
    const Row rows[] = {
        {"1x1", 1, 1}, {"20000x50", 20000, 50}, {"50x20000", 50, 20000}, {"60x40", 60, 40}};
    main->resize(801, 724);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        LoadOk(WriteRgb16Fixture(folder, std::string(row.Name) + ".tif", row.Width, row.Height));
        auto* pane = main->Controls().imagePane;
        for (const char* mode : {"FIT", "STR"}) {
            SCOPED_TRACE(mode);
            ASSERT_EQ(TextOf("fitModeLabel"), QString::fromLatin1(mode));
            const QRect inner = pane->contentsRect();
            const QRect picture = pane->PictureRect();
            EXPECT_GE(picture.width(), 8);
            EXPECT_GE(picture.height(), 8);
            EXPECT_TRUE(inner.contains(picture));
            // The spare room is shared out evenly (to a pixel) on both sides.
            EXPECT_LE(std::abs((picture.left() - inner.left()) - (inner.right() - picture.right())),
                      1);
            EXPECT_LE(std::abs((picture.top() - inner.top()) - (inner.bottom() - picture.bottom())),
                      1);
            // Pointer positions are read from the picture's corner, wherever it is drawn.
            QSignalSpy moves(pane, &app::PicturePane::PointerMoved);
            QMouseEvent move(QEvent::MouseMove, QPointF(picture.topLeft()),
                             pane->mapToGlobal(QPointF(picture.topLeft())), Qt::NoButton,
                             Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(pane, &move);
            ASSERT_EQ(moves.size(), 1);
            EXPECT_EQ(moves[0][0].toInt(), 0);
            EXPECT_EQ(moves[0][1].toInt(), 0);
            main->OnImageDoubleClick();
        }
        main->OnImageDoubleClick();  // REL back to FIT
        ASSERT_EQ(TextOf("fitModeLabel"), QStringLiteral("FIT"));
    }
    // REL keeps a small picture in the corner.
    main->OnImageDoubleClick();
    main->OnImageDoubleClick();
    ASSERT_EQ(TextOf("fitModeLabel"), QStringLiteral("REL"));
    EXPECT_EQ(main->Controls().imagePane->PictureRect().topLeft(),
              main->Controls().imagePane->contentsRect().topLeft());
}

// Run in a child with a screen and a scale factor: the window opens wholly on the screen.
TEST_F(WindowSizeTest, OpensOnTheScreen) {
    const QRect area = main->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(main->frameGeometry()))
        << main->frameGeometry().width() << "x" << main->frameGeometry().height() << " on "
        << area.width() << "x" << area.height();
    main->showMaximized();
    QCoreApplication::processEvents();
    // A fractional scale factor rounds the screen's logical size by up to a pixel.
    EXPECT_TRUE(area.adjusted(-1, -1, 1, 1).contains(main->frameGeometry()))
        << main->frameGeometry().width() << "x" << main->frameGeometry().height();
}

// Run in a child with a screen and a scale factor as well: at the size it opens at, at one and a
// half times the default and maximised, every control lies inside the window (unless the window
// scrolls) and on the screen (where the window fits it), every caption as drawn is whole in its
// control and the report's face is no smaller than 9 points.
TEST_F(WindowSizeTest, EveryControlOnTheScreenWithItsCaptionWholeAtEverySize) {
    LoadOk(WriteRgb16Fixture(ScratchFolder("app-window-size"), "rgb16.tif"));
    const QRect area = main->screen()->availableGeometry();
    const auto& ui = main->Controls();
    const std::set<const QWidget*> scrolling{ui.pathBox, ui.statusLine};
    for (const char* size : {"as opened", "one and a half times", "maximised"}) {
        SCOPED_TRACE(size);
        if (std::string(size) == "one and a half times") {
            main->resize(1201, 1086);
        } else if (std::string(size) == "maximised") {
            main->showMaximized();
            QCoreApplication::processEvents();
        }
        const bool scrolls = main->findChild<QScrollBar*>("windowScrollX")->isVisible() ||
                             main->findChild<QScrollBar*>("windowScrollY")->isVisible();
        const bool onScreen = area.adjusted(-1, -1, 1, 1).contains(main->frameGeometry());
        for (const QWidget* control : main->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!control->isVisible() || control->objectName().startsWith("windowScroll")) {
                continue;
            }
            SCOPED_TRACE(control->objectName().toStdString());
            const QRect global(control->mapToGlobal(QPoint(0, 0)), control->size());
            if (!scrolls) {
                EXPECT_TRUE(main->rect().contains(control->geometry()));
                if (onScreen) {
                    EXPECT_TRUE(area.adjusted(-1, -1, 1, 1).contains(global))
                        << global.x() << "," << global.y() << " " << global.width() << "x"
                        << global.height();
                }
            }
            QString shown;
            if (const auto* elided = qobject_cast<const app::ElidedLabel*>(control)) {
                shown = elided->ShownText();
            } else if (const auto* label = qobject_cast<const QLabel*>(control)) {
                shown = label->text();
            } else if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
                shown = button->text();
            } else if (const auto* box = qobject_cast<const QLineEdit*>(control);
                       box != nullptr && !scrolling.contains(control)) {
                shown = box->text();
            }
            // The zoom and threshold buttons' captions keep off their bevels.
            const QString name = control->objectName();
            const bool small = name.startsWith("zoom") && name.endsWith("Button");
            const bool stepper = name.contains("10Button") || name.contains("1Button");
            if (!shown.isEmpty()) {
                EXPECT_TRUE(
                    app::TextFits(control, shown, control->font(), small || stepper ? 2 : 0))
                    << shown.toStdString() << ": "
                    << QFontMetrics(control->font()).horizontalAdvance(shown) << " > "
                    << app::TextRoom(control);
            }
        }
        EXPECT_GE(QFontInfo(ui.statsPanel->font()).pointSizeF(), 9.0 - 0.01);
        EXPECT_FALSE(ui.statsPanel->font().stretch() != QFont::AnyStretch &&
                     ui.statsPanel->font().stretch() < QFont::Unstretched);
    }
}

TEST(WindowScreens, OpensOnEveryScreenAtEveryScaleFactor) {
    for (const QSize screen : {QSize(1280, 1024), QSize(2560, 1440), QSize(1600, 1200)}) {
        for (const char* scale : {"1", "1.5", "2"}) {
            SCOPED_TRACE(std::to_string(screen.width()) + "x" + std::to_string(screen.height()) +
                         " at " + scale);
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(
                QStringLiteral("QT_QPA_PLATFORM"),
                QString::fromStdString(OffscreenPlatform(screen.width(), screen.height())));
            environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(scale));
            QProcess child;
            child.setProcessEnvironment(environment);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--gtest_filter=WindowSizeTest.*:-*ZoneShare*")});
            ASSERT_TRUE(child.waitForFinished(120000));
            EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
        }
    }
}

}  // namespace
}  // namespace levrano::testing
