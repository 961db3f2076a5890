// The load command, the image display and Exit after a load.

#include <algorithm>
#include <fstream>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QMouseEvent>
#include <QScreen>
#include <QTextEdit>

#include "app/panes.h"
#include "tests/app/window_fixture.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/samples.h"

namespace levrano::testing {
namespace {

// Records the order in which widgets become enabled.
class EnableRecorder : public QObject {
  public:
    // Object names in the order the events arrive; a widget that is enabled twice appears twice.
    std::vector<std::string> order;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt sends this event for disabling as well as enabling, so the widget's state after the
        // change decides whether it is recorded.
        if (event->type() == QEvent::EnabledChange) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget != nullptr && widget->isEnabled()) {
                order.push_back(widget->objectName().toStdString());
            }
        }
        // Returning false passes the event on to the widget; true would swallow it and change the
        // behaviour being watched.
        return false;
    }
};

// sendEvent delivers the event before it returns and does not take ownership, so the event can
// live on the stack and a test can check the result on the next line.
void DoubleClick(QWidget* widget) {
    QMouseEvent event(QEvent::MouseButtonDblClick, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

// Removes each carriage return wherever it stands, so that texts which differ only in CRLF or LF
// line ends compare equal.
std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// The window takes the decimal mark from Qt's locale data and the command-line tool from the C
// library's, which may lack the locale; the figures must agree whichever mark each one uses.
std::string WithPointMarks(std::string text) {
    // Any comma is changed, not just a decimal mark, so both sides of a comparison must go through
    // this function.
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

TEST_F(WindowTest, SuccessfulLoadShowsReportCaptionPlotAndEnablesControlsInOrder) {
    const auto folder = ScratchFolder("app-load-ok");
    const std::string path = WriteRgb16Fixture(folder, "rgb16.tif");

    EnableRecorder recorder;
    // The search covers nested children as well. The filters must be in place before the load,
    // because a change that has already happened is not reported again.
    for (QWidget* child : main->findChildren<QWidget*>()) {
        child->installEventFilter(&recorder);
    }
    const int beepsBefore = services.beeps;
    LoadOk(path);

    // The comparison covers names, order and count, so one more control enabled by the load, or
    // two swapped, fails the test. A control that was already enabled sends no event and does not
    // belong in the list.
    const std::vector<std::string> expectedOrder{
        "imagePane",         "plotPane",         "sectorScrollBar",   "channelBox0",
        "channelBox1",       "channelBox2",      "linesBox",          "emptyLevelsBox",
        "evDivisionsBox",    "labelsBox",        "gridBox",           "snapshotButton",
        "saveGifButton",     "rawSwitchButton",  "bayerButton0",      "bayerButton1",
        "bayerButton2",      "bayerButton3",     "logSwitchButton",   "zonesButton",
        "zoneSystemButton",  "keyBarButton",     "gammaSlider",       "zoomInXButton",
        "zoomOutXButton",    "zoomInYButton",    "zoomOutYButton",    "blackMinus10Button",
        "blackMinus1Button", "blackPlus1Button", "blackPlus10Button", "burntMinus10Button",
        "burntMinus1Button", "burntPlus1Button", "burntPlus10Button", "clippingBox",
        "sampleStatsBox"};
    EXPECT_EQ(recorder.order, expectedOrder);
    // A successful load is not enough to enable the viewer buttons, which is why they are missing
    // from the list above.
    for (const char* viewer :
         {"viewerButton0", "viewerButton1", "viewerButton2", "viewerButton3", "viewerButton4"}) {
        EXPECT_FALSE(Button(viewer)->isEnabled()) << viewer;
    }

    EXPECT_EQ(TextOf("pathBox").toStdString(), path);
    // The fixture has 6 x 4 = 24 pixels, which shows as 0 megapixels.
    EXPECT_EQ(TextOf("imageCaption"), QStringLiteral("6x4 (0 Mpx) 16-bit image"));
    EXPECT_EQ(services.beeps, beepsBefore + 1);
    EXPECT_EQ(TextOf("sectorText"),
              QStringLiteral("Displaying sector 1/1, level range [0..65535]"));

    // The panel carries the same report as the command-line tool, which prints the caption first.
    const std::string cli = CliReport(path);
    const std::string panel = main->StatsText();
    // Checked first, so that an empty panel is reported as such and not as a long text difference.
    ASSERT_FALSE(panel.empty());
    // The caption, a line feed, the panel text and a final line feed rebuild the layout of the
    // tool's output.
    EXPECT_EQ(WithPointMarks(WithoutCarriageReturns(TextOf("imageCaption").toStdString() + "\n" +
                                                    panel + "\n")),
              WithPointMarks(WithoutCarriageReturns(cli)));
    // Where the system locale already uses a point, the texts must match without changing any
    // marks. This stricter comparison catches a comma that the one above would hide.
    if (QLocale::system().decimalPoint() == QStringLiteral(".")) {
        EXPECT_EQ(
            WithoutCarriageReturns(TextOf("imageCaption").toStdString() + "\n" + panel + "\n"),
            WithoutCarriageReturns(cli));
    }
    // QTextEdit returns its plain text with bare line feeds, so only the panel's own text has to
    // lose its carriage returns.
    EXPECT_EQ(Find<QTextEdit>("statsPanel")->toPlainText().toStdString(),
              WithoutCarriageReturns(panel));

    const QImage& plot = main->Controls().plotPane->Picture();
    ASSERT_FALSE(plot.isNull());
    EXPECT_EQ(plot.height(), 256);
    EXPECT_FALSE(main->Controls().imagePane->Picture().isNull());
    EXPECT_FALSE(TextOf("scaleText").isEmpty());
}

TEST_F(WindowTest, LoadsPngJpegXlAndWebpAtTheirOwnDepthLikeTheCommandLineTool) {
    const auto folder = ScratchFolder("app-load-formats");
    PngFixture png;
    png.Width = 9;
    png.Height = 5;
    png.BitDepth = 16;
    png.ColourType = 2;
    // Three samples for each pixel: 9 x 5 x 3 = 135 values.
    png.Samples = RampSamples(9 * 5 * 3, 16, 1);
    JxlFixture jxl;
    jxl.Width = 9;
    jxl.Height = 5;
    jxl.Bits = 10;
    jxl.Samples = RampSamples(9 * 5 * 3, 10, 2);
    WebpFixture webp;
    webp.Width = 9;
    webp.Height = 5;
    // The WebP fixture takes bytes while the ramp is read as 16-bit values, so each sample is
    // narrowed on the way in.
    for (const std::uint16_t v : RampSamples(9 * 5 * 3, 8, 3)) {
        webp.Rgb.push_back(static_cast<std::uint8_t>(v));
    }
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows = {
        {"16-bit.png", EncodePng(png)},
        {"10-bit.jxl", EncodeJxl(jxl)},
        {"8-bit.webp", EncodeWebp(webp)}};
    // The files are loaded one after another into the same window, so each row also checks that a
    // load replaces the caption and report of the one before.
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        const std::string path = (folder / name).string();
        WriteFile(path, bytes);
        LoadOk(path);
        // The file name carries the expected depth: "16-bit.png" gives "16-bit" and so the caption
        // "9x5 (0 Mpx) 16-bit image". Renaming a row changes what the test expects.
        const std::string bits = name.substr(0, name.find('.'));
        EXPECT_EQ(TextOf("imageCaption").toStdString(), "9x5 (0 Mpx) " + bits + " image");
        EXPECT_FALSE(main->Controls().imagePane->Picture().isNull());
        EXPECT_EQ(WithPointMarks(WithoutCarriageReturns(TextOf("imageCaption").toStdString() +
                                                        "\n" + main->StatsText() + "\n")),
                  WithPointMarks(WithoutCarriageReturns(CliReport(path))));
    }
}

TEST_F(WindowTest, OpenDialogStartsInTheFolderOfTheLastImage) {
    const auto folder = ScratchFolder("app-load-folder");
    LoadOk(WriteRgb16Fixture(folder, "a.tif"));
    Load("");
    // Canonical paths resolve links and dots, so two spellings of one folder compare equal. A
    // missing folder would give an empty path, but this one exists because the image was written
    // into it.
    EXPECT_EQ(QDir(services.dialogFolder).canonicalPath(),
              QDir(QString::fromStdString(folder.string())).canonicalPath());
}

TEST_F(WindowTest, FailingLoadShowsTheErrorAndKeepsThePreviousImage) {
    const auto folder = ScratchFolder("app-load-fail");
    const std::string good = WriteRgb16Fixture(folder, "good.tif");
    LoadOk(good);
    // The report, caption and both pictures are kept as values. QImage shares its pixels until one
    // side changes them, so these copies still hold the old pictures if the panes draw new ones.
    const std::string report = main->StatsText();
    const QString caption = TextOf("imageCaption");
    const QImage plot = main->Controls().plotPane->Picture();
    const QImage picture = main->Controls().imagePane->Picture();
    // Cleared so that the count below covers the failing load alone.
    services.messages.clear();

    const std::string bad = (folder / "bad.tif").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the load reads it.
    std::ofstream(bad) << "this is not an image at all";
    Load(bad);

    // One bad file, one error box.
    ASSERT_EQ(services.messages.size(), 1U);
    const std::string box = services.messages.back().toStdString();
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(box.rfind("Unexpected error occurred in the 'LoadImage: ", 0), 0U) << box;
    EXPECT_NE(box.find("' module\r\nError number 0, described as ''\r\nPlease report giving all "
                       "possible details to: support@levrano.example"),
              std::string::npos)
        << box;
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("An unexpected error occurred"));
    // The flag goes false although the earlier image is still held and shown. It must not be read
    // as a sign that there are no pixels.
    EXPECT_FALSE(State().ImageLoaded);
    // Nothing of the bad file is kept: the path box and the pane still show the analysed image.
    EXPECT_EQ(TextOf("pathBox").toStdString(), good);
    EXPECT_EQ(main->Controls().imagePane->Picture(), picture);
    EXPECT_EQ(State().ImageWidth, 6);
    EXPECT_EQ(State().ImageHeight, 4);
    EXPECT_EQ(main->StatsText(), report);
    EXPECT_EQ(TextOf("imageCaption"), caption);
    EXPECT_EQ(main->Controls().plotPane->Picture(), plot);
    // Controls enabled by the earlier load stay enabled.
    EXPECT_TRUE(Button("zonesButton")->isEnabled());
}

TEST_F(WindowTest, DepthRefusedLoadKeepsThePreviousAnalysisOnScreen) {
    const auto folder = ScratchFolder("app-load-depth");
    const std::string good = WriteRgb16Fixture(folder, "good.tif");
    LoadOk(good);
    const QString caption = TextOf("imageCaption");
    const QImage plot = main->Controls().plotPane->Picture();
    // auto takes a value and not a reference, so the later check does not compare the member with
    // itself.
    const auto histo = State().Histo;
    services.messages.clear();

    const std::string four = WritePalette4Fixture(folder, "four.bmp");
    Load(four);
    ASSERT_EQ(services.messages.size(), 1U);
    // A depth that is refused gets this plain sentence, not the "Unexpected error" box that an
    // unreadable file brings up.
    EXPECT_EQ(services.messages.back(),
              QStringLiteral("Image has 4 bits depth. Less than 8-bit images not permitted"));
    EXPECT_FALSE(State().ImageLoaded);
    // The refused file is not held: the analysed image keeps its pixels, depth and path.
    EXPECT_EQ(State().BitDepth, 16);
    // Both the separate depth field and the bitmap's own depth must still describe the 16-bit
    // image, not the 4-bit file that was refused.
    EXPECT_EQ(State().Bitmap.BitsPerComponent, 16);
    EXPECT_FALSE(State().Bitmap.Empty());
    EXPECT_EQ(TextOf("pathBox").toStdString(), good);
    EXPECT_EQ(State().Histo, histo);
    EXPECT_EQ(TextOf("imageCaption"), caption);
    EXPECT_EQ(main->Controls().plotPane->Picture(), plot);

    // Exit after a refused load leaves the held record alone.
    Button("exitButton")->click();
    // The same click empties the bitmap after a successful load, as
    // ExitAfterALoadReleasesThePixels checks. The difference here is that the refused load left
    // ImageLoaded false.
    EXPECT_FALSE(State().Bitmap.Empty());
}

TEST_F(WindowTest, FourDoubleClicksCycleTheDisplayMode) {
    DoubleClick(main->Controls().imagePane);  // disabled before a load: nothing happens
    EXPECT_EQ(TextOf("fitModeLabel"), QStringLiteral("FIT"));
    EXPECT_EQ(State().FitMode, analysis::PictureFit::Fit);

    const auto folder = ScratchFolder("app-fit");
    LoadOk(WriteRgb16Fixture(folder, "rgb16.tif"));
    // Taken straight after the load, while the mode is still FIT, as the size to expect when the
    // cycle comes back to it.
    const QSize fitted = main->Controls().imagePane->Picture().size();
    // The cycle has three modes and starts at FIT, so the fourth double click is the one that
    // shows it starting again with STR.
    const char* expected[] = {"STR", "REL", "FIT", "STR"};
    // STR fills the inner area of the pane, REL shows the image at its own 6x4, and FIT must
    // return to the size seen after the load. The inner size is read before the clicks, so it must
    // not change with the mode.
    const QSize sizes[] = {main->Controls().imagePane->InnerSize(), QSize(6, 4), fitted,
                           main->Controls().imagePane->InnerSize()};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i]);
        // Read again for each click, so that every change of mode has to beep exactly once.
        const int beeps = services.beeps;
        services.messages.clear();
        DoubleClick(main->Controls().imagePane);
        EXPECT_EQ(TextOf("fitModeLabel").toStdString(), expected[i]);
        EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
        EXPECT_EQ(services.beeps, beeps + 1);
        EXPECT_TRUE(services.messages.empty());
        EXPECT_EQ(main->Controls().imagePane->Picture().size(), sizes[i]);
    }
}

TEST_F(WindowTest, ExitAfterALoadReleasesThePixels) {
    const auto folder = ScratchFolder("app-exit");
    LoadOk(WriteRgb16Fixture(folder, "rgb16.tif"));
    // Without pixels at this point, finding the bitmap empty after Exit would prove nothing.
    ASSERT_FALSE(State().Bitmap.Empty());
    int exits = 0;
    // The signal is counted, not just noted, so that an exit requested twice fails as well.
    QObject::connect(main.get(), &app::MainWindow::ExitRequested, [&] { ++exits; });
    Button("exitButton")->click();
    EXPECT_TRUE(State().Bitmap.Empty());
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(main->isVisible());
}

TEST_F(WindowTest, ScreenshotsOfBothWindowsAfterALoad) {
    const auto folder = ScratchFolder("app-screens");
    // The path box shows where the file is: the README's pictures must show a photographer's
    // folder, named after the picture, and nothing of the machine that made them.
    const std::string shown = NeutralCopy(ScreenshotPhoto(WriteRgb16Fixture(folder, "rgb16.tif")));
    Load(shown);
    ASSERT_EQ(TextOf("statusLine"), QStringLiteral("DONE")) << shown;
    // The picture must not show the source, build or samples folder in its path box.
    for (const std::string& machine : {std::string(LEVRANO_SOURCE_DIR),
                                       std::string(LEVRANO_BINARY_DIR), SamplesFolder().string()}) {
        // An empty folder name has to be skipped, since contains() is true for an empty string and
        // the check would fail for no reason.
        if (!machine.empty()) {
            EXPECT_FALSE(TextOf("pathBox").contains(QString::fromStdString(machine)))
                << TextOf("pathBox").toStdString();
        }
    }
    const QString shots = QStringLiteral(LEVRANO_BINARY_DIR "/screenshots");
    // mkpath also creates missing parent folders and succeeds if the folder is already there, so
    // the test can be run again.
    ASSERT_TRUE(QDir().mkpath(shots));
    const QSize opened = main->size();
    const QPixmap mainShot = main->grab();
    const QPixmap introShot = intro->grab();
    // The pixmap is measured in device pixels, and dividing by the pixel ratio gives the window's
    // logical size. At a ratio of 2, 1602x1448 still counts as 801x724.
    EXPECT_EQ(mainShot.size() / mainShot.devicePixelRatio(), QSize(801, 724));
    EXPECT_EQ(introShot.size() / introShot.devicePixelRatio(), QSize(400, 173));
    EXPECT_TRUE(mainShot.save(shots + QStringLiteral("/main_window.png")));
    EXPECT_TRUE(introShot.save(shots + QStringLiteral("/intro_window.png")));

    // The zone-share table under the report.
    Button("zonesButton")->click();
    ASSERT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
    EXPECT_TRUE(main->grab().save(shots + QStringLiteral("/main_window_zones.png")));

    // Maximised: without a window manager to maximise it, the window takes the screen's area.
    main->showMaximized();
    QCoreApplication::processEvents();
    const QSize area = main->screen()->availableGeometry().size();
    // A window manager may fit either the window or the window with its frame to the screen area,
    // so both count as maximised. The window is resized by hand only when neither matches.
    if (main->size() != area && main->frameGeometry().size() != area) {
        main->resize(area);
    }
    // The image is refitted by a direct call once the window has its final size, and the events
    // still pending are handled before the grab.
    main->RefitImageNow();
    QCoreApplication::processEvents();
    // Means at least as wide as before: with 801 at the start, 801 passes because it is greater
    // than 800.
    EXPECT_GT(main->width(), opened.width() - 1);
    EXPECT_TRUE(main->grab().save(shots + QStringLiteral("/main_window_maximised.png")));
}

}  // namespace
}  // namespace levrano::testing
