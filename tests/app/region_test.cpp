// Selecting a region on the image pane.

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>

#include <QCoreApplication>
#include <QDir>
#include <QMouseEvent>
#include <QProcess>
#include <QScrollBar>
#include <QTest>

#include "app/panes.h"
#include "tests/app/window_fixture.h"

namespace levrano::testing {
namespace {

// Drives the image pane with made-up mouse events and checks what a selected region does to the
// analysis, the captions, the frame and the zone output. SetUp loads a small generated image and
// pins the pane's size, so that pane coordinates in the tests stand for known image pixels. Drag
// and DoubleClick send their events through Mouse, and the tests then read the window's state,
// labels and frame. The window's report is checked against the command-line tool's, with line ends
// and decimal marks evened out first.
constexpr std::uint32_t kWidth = 60;
// The width limits the FIT scale: 367 / 60 is about 6.12, which makes 40 rows 244 pixels high in a
// pane of 247. Other fixture sizes would shift the coordinates written into the tests.
constexpr std::uint32_t kHeight = 40;

class RegionTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        folder = ScratchFolder("app-region");
        image = WriteRgb16Fixture(folder, "rgb16.tif", kWidth, kHeight);
        LoadOk(image);
        pane = Find<app::PicturePane>("imagePane");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with
        // coordinates that do not hold.
        ASSERT_EQ(pane->InnerSize(), QSize(367, 247));
        // FIT: 60x40 shown as 367x244.
        ASSERT_EQ(pane->Picture().size(), QSize(367, 244));
    }

    // The point counts from the pane's inner corner, and adding the contents corner turns it into
    // widget coordinates. sendEvent delivers before it returns and does not take ownership, so the
    // event can live on the stack and its effect can be checked at once.
    void Mouse(QEvent::Type type, QPoint inner, Qt::MouseButton button, Qt::MouseButtons held) {
        const QPointF at(inner + pane->contentsRect().topLeft());
        QMouseEvent event(type, at, pane->mapToGlobal(at), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(pane, &event);
    }

    // The halfway move shows the pane a drag in progress before the end point: {10, 20} to {100,
    // 80} passes {55, 50}. As in Qt's own events, a move names no button and a release no longer
    // counts its button as held.
    void Drag(QPoint from, QPoint to) {
        Mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        Mouse(QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
        Mouse(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
        Mouse(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    }

    // Qt reports the second press of a double click as the double-click event itself. The pane
    // therefore gets a plain click at the same point first, which inside a region must leave that
    // region standing.
    void DoubleClick(QPoint at) {
        Mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        Mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
        Mouse(QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton);
        Mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
    }

    // A region's report in the window closes with its sample statistics: --stats in the tool.
    std::string CliReport(const std::vector<QString>& extra) const {
        QProcess cli;
        QStringList args{QStringLiteral("report")};
        for (const QString& word : extra) {
            args << word;
        }
        // This is the fixture's own file, so after a test has loaded another image this report no
        // longer matches the panel.
        args << QString::fromStdString(image);
        cli.start(QStringLiteral(LEVRANO_BINARY_DIR "/levrano-cli"), args);
        EXPECT_TRUE(cli.waitForFinished(30000));
        EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
        // Without a line break find gives npos, and npos + 1 wraps to 0, so the whole output is
        // then kept.
        std::string out = cli.readAllStandardOutput().toStdString();
        // The window's panel holds the report without the caption line.
        return WithPointMarks(out.substr(out.find('\n') + 1));
    }

    // The window takes the decimal mark from Qt's locale data and the command-line tool from
    // the C library's; the figures must agree whichever mark each one uses.
    static std::string WithPointMarks(std::string text) {
        // Commas that are no decimal mark change too, which evens out because both reports pass
        // through here.
        std::replace(text.begin(), text.end(), ',', '.');
        return text;
    }

    // The panel breaks lines with CR LF and ends without a break, so the CRs go and a final LF is
    // added to match the tool's output.
    std::string PanelReport() const {
        std::string text = main->StatsText();
        std::erase(text, '\r');
        return WithPointMarks(text + "\n");
    }

    std::filesystem::path folder;
    std::string image;
    // Belongs to the window and must not be deleted here.
    app::PicturePane* pane = nullptr;
};

TEST_F(RegionTest, ADragSelectsTheImagePixelsUnderItAndTheAnalysisCoversThemAlone) {
    const std::string wholeReport = PanelReport();
    const int runs = main->AnalysisRuns();
    // Pane columns 10..100 cover image columns 1..16, rows 20..80 image rows 3..13.
    Drag({10, 20}, {100, 80});
    ASSERT_TRUE(State().Region.has_value());
    // 10 * 60 / 367 = 1.6 and 100 * 60 / 367 = 16.3 round down to 1 and 16; 20 * 40 / 244 = 3.3
    // and 80 * 40 / 244 = 13.1 to 3 and 13. Both ends count, hence 16 by 11.
    EXPECT_EQ(*State().Region, (analysis::ImageRegion{1, 3, 16, 11}));
    // The drag delivers two moves, yet only one analysis may run for it.
    EXPECT_EQ(main->AnalysisRuns(), runs + 1);
    EXPECT_EQ(TextOf("imageCaption"), QStringLiteral("region 16x11 at 1,3 of 60x40"));
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("region 16x11 at 1,3 of 60x40"));
    EXPECT_EQ(PanelReport(), CliReport({QStringLiteral("--region"), QStringLiteral("1,3,16,11"),
                                        QStringLiteral("--stats")}));
    EXPECT_NE(PanelReport(), wholeReport);
    // The frame: pane pixels from the one holding the region's corner to the one reaching into
    // its last pixel.
    ASSERT_TRUE(pane->Frame().has_value());
    // Column 1 starts at 367 / 60 = 6.1 and column 16 ends at 17 * 367 / 60 = 103.98; the rows
    // give 3 * 244 / 40 = 18.3 and 14 * 244 / 40 = 85.4. All are rounded down, and QRect includes
    // both corners.
    EXPECT_EQ(*pane->Frame(), QRect(QPoint(6, 18), QPoint(103, 85)));
    EXPECT_GE(services.beeps, 1);
}

TEST_F(RegionTest, AClickWithoutADragSelectsNothing) {
    const int runs = main->AnalysisRuns();
    Mouse(QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton, Qt::LeftButton);
    // Both points fall on image pixel 8,8, so this small a move must not become a region of one
    // pixel.
    Mouse(QEvent::MouseMove, {51, 51}, Qt::NoButton, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, {51, 51}, Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(State().Region.has_value());
    EXPECT_EQ(main->AnalysisRuns(), runs);
    EXPECT_FALSE(pane->Frame().has_value());
}

TEST_F(RegionTest, DoubleClickInsideCyclesTheDisplayModeAndTheFrameFollows) {
    Drag({10, 20}, {100, 80});
    DoubleClick({50, 50});
    EXPECT_EQ(TextOf("fitModeLabel"), QStringLiteral("STR"));
    ASSERT_TRUE(State().Region.has_value());
    EXPECT_EQ(*State().Region, (analysis::ImageRegion{1, 3, 16, 11}));
    ASSERT_EQ(pane->Picture().size(), QSize(367, 247));
    ASSERT_TRUE(pane->Frame().has_value());
    // Only the height differs from FIT: 14 * 247 / 40 = 86.45 moves the bottom edge from 85 to 86,
    // while 3 * 247 / 40 = 18.5 still rounds down to 18.
    EXPECT_EQ(*pane->Frame(), QRect(QPoint(6, 18), QPoint(103, 86)));

    // In REL one pane pixel is one image pixel: a drag maps straight through.
    DoubleClick({50, 50});
    EXPECT_EQ(TextOf("fitModeLabel"), QStringLiteral("REL"));
    ASSERT_TRUE(pane->Frame().has_value());
    EXPECT_EQ(*pane->Frame(), QRect(QPoint(1, 3), QPoint(16, 13)));
    // Starts outside the standing region and replaces it: 44 - 20 + 1 = 25 columns and 30 - 5 + 1
    // = 26 rows.
    Drag({20, 5}, {44, 30});
    ASSERT_TRUE(State().Region.has_value());
    EXPECT_EQ(*State().Region, (analysis::ImageRegion{20, 5, 25, 26}));
}

TEST_F(RegionTest, DoubleClickOutsideEscapeAndAnotherImageEachBringTheWholeImageBack) {
    const std::string wholeReport = PanelReport();
    const QString wholeCaption = TextOf("imageCaption");

    Drag({10, 20}, {100, 80});
    ASSERT_TRUE(State().Region.has_value());
    // This point shows image pixel 49,32, well outside the region's columns 1..16 and rows 3..13.
    DoubleClick({300, 200});
    EXPECT_FALSE(State().Region.has_value());
    EXPECT_EQ(TextOf("fitModeLabel"), QStringLiteral("FIT")) << "no display-mode change";
    EXPECT_FALSE(pane->Frame().has_value());
    EXPECT_EQ(PanelReport(), wholeReport);
    EXPECT_EQ(TextOf("imageCaption"), wholeCaption);
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));

    Drag({10, 20}, {100, 80});
    ASSERT_TRUE(State().Region.has_value());
    QTest::keyClick(main.get(), Qt::Key_Escape);
    EXPECT_FALSE(State().Region.has_value());
    EXPECT_EQ(PanelReport(), wholeReport);

    Drag({10, 20}, {100, 80});
    ASSERT_TRUE(State().Region.has_value());
    LoadOk(WriteRgb16Fixture(folder, "other.tif", 30, 20));
    EXPECT_FALSE(State().Region.has_value());
    EXPECT_FALSE(pane->Frame().has_value());
    // 30 * 20 is 600 pixels, which the caption gives as 0 Mpx.
    EXPECT_EQ(TextOf("imageCaption"), QStringLiteral("30x20 (0 Mpx) 16-bit image"));
}

TEST_F(RegionTest, AFailedLoadKeepsTheRegionAndItsAnalysis) {
    Drag({10, 20}, {100, 80});
    ASSERT_TRUE(State().Region.has_value());
    const std::string report = main->StatsText();
    const auto broken = folder / "broken.tif";
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before Load opens it.
    std::ofstream(broken) << "II*";  // a TIFF signature and nothing more
    Load(broken.string());
    // Shows that the load really failed; otherwise the checks below would prove nothing.
    ASSERT_FALSE(services.messages.empty());
    ASSERT_TRUE(State().Region.has_value());
    EXPECT_EQ(*State().Region, (analysis::ImageRegion{1, 3, 16, 11}));
    EXPECT_EQ(main->StatsText(), report);
    ASSERT_TRUE(pane->Frame().has_value());
    EXPECT_EQ(*pane->Frame(), QRect(QPoint(6, 18), QPoint(103, 85)));
}

TEST_F(RegionTest, RawModeAnalysesTheRegionWithTheWholeImagesBayerPhase) {
    Button("rawSwitchButton")->click();
    services.messages.clear();
    // With RGGB an odd column and odd row hold a blue sample; counting the pattern from the
    // region's own corner would take it for red.
    Drag({10, 20}, {100, 80});  // starts at column 1, row 3: both odd
    ASSERT_TRUE(State().Region.has_value());
    EXPECT_EQ(PanelReport(), CliReport({QStringLiteral("--raw"), QStringLiteral("--region"),
                                        QStringLiteral("1,3,16,11"), QStringLiteral("--stats")}));
}

TEST_F(RegionTest, TheAnalysisControlsWorkOnTheRegion) {
    Drag({10, 20}, {100, 80});
    ASSERT_TRUE(State().Region.has_value());
    // Gamma: the picture is shown again, the region and its frame stay.
    Find<QScrollBar>("gammaSlider")->setValue(18);
    // The ticks are made by hand, so the result does not hang on when the event loop would fire
    // the timer.
    main->Controls().gammaTimer->stop();
    for (int tick = 0; tick < 6; ++tick) {
        main->OnGammaTimerTick();
    }
    ASSERT_FLOAT_EQ(State().Gamma, 1.8F);
    EXPECT_EQ(*State().Region, (analysis::ImageRegion{1, 3, 16, 11}));
    EXPECT_EQ(*pane->Frame(), QRect(QPoint(6, 18), QPoint(103, 85)));
    EXPECT_EQ(PanelReport(), CliReport({QStringLiteral("--gamma"), QStringLiteral("1.8"),
                                        QStringLiteral("--region"), QStringLiteral("1,3,16,11"),
                                        QStringLiteral("--stats")}));
    // The log histogram of the plot is that of the region.
    Button("logSwitchButton")->click();
    services.messages.clear();
    const QString regionScale = TextOf("scaleText");
    QTest::keyClick(main.get(), Qt::Key_Escape);
    EXPECT_FALSE(State().Region.has_value());
    EXPECT_NE(TextOf("scaleText"), regionScale);
}

TEST_F(RegionTest, SampleStatisticsCloseTheReportOfARegionOrWithTheBoxTicked) {
    QCheckBox* box = Check("sampleStatsBox");
    ASSERT_TRUE(box->isEnabled());
    ASSERT_FALSE(box->isChecked());
    const std::string plain = PanelReport();
    EXPECT_EQ(plain.find("Sample statistics"), std::string::npos) << plain;
    EXPECT_EQ(plain, CliReport({}));

    box->click();
    EXPECT_EQ(PanelReport(), CliReport({QStringLiteral("--stats")})) << "the whole image's";
    box->click();
    EXPECT_EQ(PanelReport(), plain);

    // Unticked: a region brings the section, the whole image again takes it away.
    Drag({10, 20}, {100, 80});
    ASSERT_TRUE(State().Region.has_value());
    const std::string region = PanelReport();
    EXPECT_NE(region.find("\nSample statistics (16-bit levels):\n  R: mean "), std::string::npos)
        << region;
    const int runs = main->AnalysisRuns();
    box->click();
    EXPECT_EQ(main->AnalysisRuns(), runs) << "a region's report has the section already";
    // Unticked before Escape, or the whole image's report would keep the section and differ from
    // the plain one.
    box->click();
    QTest::keyClick(main.get(), Qt::Key_Escape);
    EXPECT_FALSE(State().Region.has_value());
    EXPECT_EQ(PanelReport(), plain);
}

TEST_F(RegionTest, ZonesOfTheRegionAddOneZoneTableUnderTheReport) {
    Drag({10, 20}, {100, 80});
    const std::string report = main->StatsText();
    Button("keyBarButton")->click();  // "N": maps of the region's own size
    Button("zonesButton")->click();
    const std::string withTable = main->StatsText();
    // rfind with position 0 matches at the very start only, so this tests for a prefix.
    ASSERT_EQ(withTable.rfind(report, 0), 0u) << "the report stays as it was";
    const std::string table = withTable.substr(report.size());
    EXPECT_EQ(
        table.rfind(
            "\r\n\r\nZone shares (Ansel Adams): % of pixels, levels\r\n  Zone\tR\tG\tB\tL\r\n", 0),
        0u)
        << table;
    // Two breaks before the title, one after it, one after the column heads and ten between eleven
    // zone rows make 14; the last row ends without one.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2 + 1 + 11);
    // A second run replaces the table instead of adding another.
    Button("zonesButton")->click();
    EXPECT_EQ(main->StatsText(), withTable);
    const std::string map = (folder / "rgb16_ZON_L.gif").string();
    ASSERT_TRUE(std::filesystem::exists(map));
    std::ifstream in(map, std::ios::binary);
    std::array<unsigned char, 10> header{};
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    // A GIF stores its width in bytes 6 and 7 and its height in bytes 8 and 9, low byte first.
    EXPECT_EQ(header[6] | header[7] << 8, 16);
    EXPECT_EQ(header[8] | header[9] << 8, 11);
}

TEST_F(RegionTest, ScreenshotWithARegionAndItsZoneTable) {
    // In a photographer's folder, so that the path box shows nothing of the machine.
    LoadOk(NeutralCopy(ScreenshotPhoto(image)));
    EXPECT_FALSE(TextOf("pathBox").contains(QStringLiteral(LEVRANO_BINARY_DIR)));
    Drag({120, 60}, {240, 160});
    ASSERT_TRUE(State().Region.has_value());
    Button("zonesButton")->click();
    const QString shots = QStringLiteral(LEVRANO_BINARY_DIR "/screenshots");
    // mkpath also succeeds when the folder is already there, while save does not create a folder.
    ASSERT_TRUE(QDir().mkpath(shots));
    EXPECT_TRUE(main->grab().save(shots + QStringLiteral("/main_window_region.png")));
}

}  // namespace
}  // namespace levrano::testing
