// Life on a Linux desktop: texts that fit their controls, the path box, visible beeps, files
// from the command line and from drops, and the program started without a display.

#include <algorithm>
#include <string>

#include <QAbstractButton>
#include <QDropEvent>
#include <QMimeData>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QUrl>

#include "analysis/histogram.h"
#include "analysis/statistics.h"
#include "app/artwork.h"
#include "app/open_dialog_filter.h"
#include "app/qt_host.h"
#include "app/text_fitting.h"
#include "plot/plot_render.h"
#include "tests/app/window_fixture.h"

namespace levrano::testing {
namespace {

// The text as the control draws it (an elided label's elided text).
QString Shown(const QWidget* control) {
    // Comes before the QLabel case, because text() of an elided label gives the whole text and not
    // the part that is drawn.
    if (const auto* elided = qobject_cast<const app::ElidedLabel*>(control); elided != nullptr) {
        return elided->ShownText();
    }
    if (const auto* box = qobject_cast<const QLineEdit*>(control); box != nullptr) {
        return box->text();
    }
    if (const auto* label = qobject_cast<const QLabel*>(control); label != nullptr) {
        return label->text();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(control); button != nullptr) {
        return button->text();
    }
    // Widgets of other kinds give an empty text, which ExpectEveryTextFits passes over.
    return {};
}

class DesktopTest : public WindowTest {
  protected:
    // Writes the image afresh at each call and returns its path, ready for LoadOk.
    std::string Fixture(const std::string& name = "rgb16.tif") {
        const auto folder = ScratchFolder("app-desktop");
        return WriteRgb16Fixture(folder, name);
    }

    // Every text of the window's controls fits its control as the window shows it now.
    void ExpectEveryTextFits(const char* state) {
        SCOPED_TRACE(state);
        // Only the window's direct children are measured, not the widgets nested inside them.
        for (const QWidget* control : main->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            const QString text = Shown(control);
            // The status line and the path box are exempt. A path may be longer than its box; the
            // path box test below covers that case.
            if (text.isEmpty() || control == main->Controls().statusLine ||
                control == main->Controls().pathBox) {
                continue;
            }
            EXPECT_TRUE(app::TextFits(control, text, control->font()))
                << control->objectName().toStdString() << ": \"" << text.toStdString() << "\" "
                << QFontMetrics(control->font()).horizontalAdvance(text) << " > "
                << app::TextRoom(control);
        }
    }

    // A changing text is drawn at the window's size, never a smaller one, and what is drawn
    // fits (elided where the whole text does not).
    void ExpectFitsAtAReadableSize(const QWidget* control) {
        SCOPED_TRACE(Shown(control).toStdString());
        EXPECT_TRUE(app::TextFits(control, Shown(control), control->font()));
        // Guards against making a text fit by shrinking its font: a long text has to be elided
        // instead.
        EXPECT_EQ(control->font().pixelSize(), main->font().pixelSize());
    }
};

TEST_F(DesktopTest, EveryCaptionFitsInEveryStateOfTheControls) {
    ExpectEveryTextFits("at start");
    LoadOk(Fixture());
    ExpectEveryTextFits("after a load");
    services.answers.clear();
    Button("rawSwitchButton")->click();
    Button("logSwitchButton")->click();
    Button("zoneSystemButton")->click();
    Button("keyBarButton")->click();
    // The top zoom of 65536x is 2 to the 16th, and the zoom levels run from 0 to 16, so 17 clicks
    // reach the top from any of them.
    for (int i = 0; i < 17; ++i) {
        Button("zoomInYButton")->click();
    }
    Button("zoomOutXButton")->click();
    // From 0, 51 clicks give 510 and the 52nd is cut to the limit of 512.
    for (int i = 0; i < 52; ++i) {
        Button("blackPlus10Button")->click();
    }
    // These three checks make sure the clicks really led to the state that is measured next.
    EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RAW LOG MODE"));
    EXPECT_EQ(TextOf("zoomYBox"), QStringLiteral("65536x"));
    EXPECT_EQ(TextOf("blackThresholdBox"), QStringLiteral("512"));
    ExpectEveryTextFits("RAW, log, digital zones, no key, top zooms, top threshold");
}

TEST_F(DesktopTest, WindowFontControlsShareOneSize) {
    // Controls left out of the comparison below because they may have a font size of their own. A
    // new control with its own font has to be added here by its object name.
    const std::set<std::string> ownFont{
        "scaleText",         "positionReadout",    "imageCaption",      "sectorText",
        "statsPanel",        "zoomOutXButton",     "zoomInXButton",     "zoomOutYButton",
        "zoomInYButton",     "blackMinus10Button", "blackMinus1Button", "blackPlus1Button",
        "blackPlus10Button", "burntMinus10Button", "burntMinus1Button", "burntPlus1Button",
        "burntPlus10Button"};
    const int size = main->font().pixelSize();
    EXPECT_GT(size, app::kSmallestPixelSize);
    EXPECT_LE(size, 11);
    for (const QWidget* control : main->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (ownFont.count(control->objectName().toStdString()) == 0) {
            EXPECT_EQ(control->font().pixelSize(), size) << control->objectName().toStdString();
        }
    }
    // The size is the largest that fits: one pixel more cuts some caption.
    QFont bigger = main->font();
    bigger.setPixelSize(size + 1);
    // Tells whether the caption a control shows now would no longer fit with the font one pixel
    // larger.
    const auto cut = [&](const char* name) {
        return !app::TextFits(Find<QWidget>(name), TextOf(name), bigger);
    };
    // At 11, the upper limit checked above, the size may have been held by that limit and not by a
    // caption, so nothing needs to be cut one pixel higher.
    if (size < 11) {
        const char* captions[] = {"linesBox",          "emptyLevelsBox", "evDivisionsBox",
                                  "labelsBox",         "gridBox",        "gammaCaption",
                                  "thresholdsCaption", "zoomXCaption",   "rawSwitchButton",
                                  "logSwitchButton",   "supportCaption", "statsCaption"};
        // One caption that no longer fits is enough, since all of them share the size.
        EXPECT_TRUE(std::any_of(std::begin(captions), std::end(captions), cut));
    }
}

TEST_F(DesktopTest, LongestChangingTextsFitTheirLabels) {
    LoadOk(Fixture());
    const std::string mark = QLocale::system().decimalPoint().toStdString();
    // A second host on the window's own controls writes the texts directly, so no image of such a
    // size has to exist.
    app::QtHost host(main->Controls(), services, main.get());
    auto* caption = Find<QLabel>("imageCaption");
    // All three products stay within the 32-bit limit of 2147483647: 46340 * 46340 = 2147395600
    // and 100000 * 21474 = 2147400000. They give the longest width, two long sides, and a
    // six-digit width with a five-digit height.
    for (const auto& [w, h] : {std::pair{2147483647, 1}, {46340, 46340}, {100000, 21474}}) {
        host.SetImageCaption(analysis::ImageCaption(w, h, 16, mark));
        ExpectFitsAtAReadableSize(caption);
        // The label keeps the whole text (for its tooltip); only the drawing is elided.
        EXPECT_EQ(caption->text().toStdString(), analysis::ImageCaption(w, h, 16, mark));
    }
    auto* scale = Find<QLabel>("scaleText");
    // Every vertical zoom level is tried with the largest pixel count, as the length of the text
    // may change with the zoom.
    for (int zoomY = 0; zoomY <= 16; ++zoomY) {
        host.SetPlotScaleText(plot::PlotScaleText(2147483647, zoomY, mark));
        ExpectFitsAtAReadableSize(scale);
    }
    // A short text is written at the window's size again.
    host.SetImageCaption(analysis::ImageCaption(6, 4, 16, mark));
    EXPECT_EQ(caption->font().pixelSize(), main->font().pixelSize());

    // The widest sector texts: the last fine sector in both modes.
    for (int i = 0; i < 7; ++i) {
        Button("zoomInXButton")->click();
    }
    auto* sector = Find<QScrollBar>("sectorScrollBar");
    sector->setValue(sector->maximum());
    // Sectors start 256 levels apart and span 768: the last one starts at 253 * 256 = 64768 and
    // ends at 64768 + 768 - 1 = 65535.
    EXPECT_EQ(TextOf("sectorText"),
              QStringLiteral("Displaying sector 254/254, level range [64768..65535]"));
    ExpectFitsAtAReadableSize(Find<QLineEdit>("sectorText"));
    Button("logSwitchButton")->click();
    for (int i = 0; i < 3; ++i) {
        Button("zoomInXButton")->click();
    }
    sector->setValue(sector->maximum());
    // Windows of 3 stops moved by one stop over 16 stops give 16 - 3 + 1 = 14 sectors.
    EXPECT_EQ(TextOf("sectorText"),
              QStringLiteral("Displaying sector 14/14, 3 f-stops [-2EV..0EV]"));
    ExpectFitsAtAReadableSize(Find<QLineEdit>("sectorText"));
}

TEST_F(DesktopTest, WidestReportWrapsWithAHangingIndentInAReadableFace) {
    // An image at the pixel limit with extreme counts: ten-digit totals and black and burnt
    // counts, a peak that gives the largest amplitude spread.
    analysis::AnalysisState state;
    analysis::ResetToStartValues(state);
    state.ImageWidth = 2147483647;
    state.ImageHeight = 1;
    // 15-bit values doubled onto the 16-bit scale use only even levels, which is why the loop
    // below fills every second one.
    state.BitDepth = 15;
    state.LevelScale = 2;
    for (auto& channel : state.Histo) {
        channel.assign(65536, 0);
        for (std::size_t level = 2; level < 65536; level += 2) {
            channel[level] = 1;
        }
        // Levels 2 to 65534 hold one pixel each, 32767 in all. The rest lies at level 0, so each
        // channel adds up to width * height = 2147483647.
        channel[0] = 2147483647 - 32767;
    }
    state.BlackCount = {2146000000, 2146000000, 2146000000};
    state.BurntCount = {2146000000, 2146000000, 2146000000};
    app::QtHost host(main->Controls(), services, main.get());
    analysis::CalculateStats(state, host);
    auto* panel = main->Controls().statsPanel;
    const QString text = panel->toPlainText();
    // This check and the next make sure that the extreme figures and the amplitude spread are in
    // the report; otherwise the layout checks would measure a shorter text.
    ASSERT_TRUE(text.contains(QStringLiteral("2146000000;2146000000;2146000000")))
        << text.toStdString();
    ASSERT_TRUE(text.contains(QStringLiteral("ampl std dev"))) << text.toStdString();
    // The host's report has carriage returns, which the panel's plain text does not contain, so
    // they are removed before the comparison.
    EXPECT_EQ(text, QString::fromStdString(host.StatsText()).remove(QLatin1Char('\r')));
    // The desktop's size or more (9 points at 96 dpi are 12 pixels), full width, fixed pitch.
    const QFontInfo face(panel->font());
    EXPECT_GE(face.pixelSize(), 12);
    // Qt may report a stretch of 0 for a font where none was set; it counts as the normal 100
    // here.
    EXPECT_EQ(panel->font().stretch() == 0 ? 100 : panel->font().stretch(), 100);
    const QFontMetricsF metrics(panel->font());
    // A narrow and a wide letter of equal advance show that the face has a fixed pitch, which
    // keeps the report's columns in line.
    EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('i')),
              metrics.horizontalAdvance(QLatin1Char('W')))
        << face.family().toStdString();
    // Lets pending layout work finish before scroll ranges and line positions are read.
    QCoreApplication::processEvents();
    // A maximum of 0 means there is nothing to scroll to sideways, so no line is wider than the
    // panel.
    EXPECT_EQ(panel->horizontalScrollBar()->maximum(), 0);
    // A long line wraps; its further lines start one hanging indent right of its first.
    int wrapped = 0;
    // Each block is one line of the report; a layout of two or more lines means that it was
    // wrapped.
    for (QTextBlock block = panel->document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        if (layout->lineCount() < 2) {
            continue;
        }
        ++wrapped;
        SCOPED_TRACE(block.text().toStdString());
        for (int line = 1; line < layout->lineCount(); ++line) {
            // Half a pixel of tolerance allows for fractional positions in the layout.
            EXPECT_NEAR(layout->lineAt(line).x() - layout->lineAt(0).x(), panel->HangingIndent(),
                        0.5);
        }
    }
    // If nothing had wrapped, the loop would have checked no indent at all.
    EXPECT_GT(wrapped, 0);
}

// Collects the patterns from the table of file types first, then takes the filter string apart and
// compares the two. Equal sizes, no repeats and every listed pattern known together mean that both
// hold the same set.
TEST(OpenDialogFilter, ListsEachPatternOnceInLowerCase) {
    QSet<QString> seen;
    for (const imaging::ImageFileType& type : imaging::kImageFileTypes) {
        imaging::ForEachWord(type.Extensions, [&](std::string_view extension) {
            const QString p =
                QStringLiteral("*.") +
                QString::fromLatin1(extension.data(), static_cast<qsizetype>(extension.size()));
            EXPECT_EQ(p, p.toLower()) << extension;
            EXPECT_FALSE(seen.contains(p.toLower())) << extension;
            seen.insert(p.toLower());
        });
    }
    const QString filter = app::OpenDialogFilter();
    ASSERT_TRUE(filter.startsWith(QStringLiteral("Image files (")));
    ASSERT_TRUE(filter.endsWith(QLatin1Char(')')));
    // "Image files (" has 13 characters; taking 14 off the size also drops the closing bracket,
    // which leaves the patterns separated by spaces.
    const QStringList listed = filter.mid(13, filter.size() - 14).split(QLatin1Char(' '));
    EXPECT_EQ(listed.size(), seen.size());
    for (const QString& pattern : listed) {
        EXPECT_EQ(listed.count(pattern), 1) << pattern.toStdString();
        EXPECT_TRUE(seen.contains(pattern)) << pattern.toStdString();
    }
    // Checked by name as well, because the comparison above would still pass if a common type were
    // missing from the table itself.
    for (const char* pattern : {"*.tif", "*.tiff", "*.jpg", "*.jpeg", "*.bmp"}) {
        EXPECT_TRUE(listed.contains(QString::fromLatin1(pattern))) << pattern;
    }
}

TEST(DonationPicture, KeepsItsWordOffTheBorder) {
    const QImage picture = app::DonationPicture().toImage();
    ASSERT_EQ(picture.size(), QSize(62, 31));
    // The word is drawn dark brown; the border and face are light. The four columns inside the
    // right border stay free of it.
    for (int x = 57; x <= 60; ++x) {
        // Rows 3 to 27 of 31 leave out three rows at the top and at the bottom, where the border
        // runs.
        for (int y = 3; y <= 27; ++y) {
            const QColor colour = picture.pixelColor(x, y);
            EXPECT_GT(colour.red(), 150) << x << "," << y;
        }
    }
    // And the word is there.
    int dark = 0;
    for (int x = 22; x < 57; ++x) {
        for (int y = 3; y <= 27; ++y) {
            // The limit of 120 lies well below the 150 asked of the free columns, so half-dark
            // edge pixels do not count as part of the word.
            dark += picture.pixelColor(x, y).red() < 120 ? 1 : 0;
        }
    }
    EXPECT_GT(dark, 30);
}

TEST_F(DesktopTest, PathBoxShowsTheFileNameAndTheWholePathInItsTip) {
    auto folder = ScratchFolder("app-desktop-long-path");
    // Four long folder names, one inside the other, make a path with far more text than a plain
    // file name.
    for (int i = 0; i < 4; ++i) {
        folder /= "a folder with a rather long name " + std::to_string(i);
    }
    std::filesystem::create_directories(folder);
    // The characters & and <b> mean something in rich text, which tool tips can show. They reveal
    // whether the path is escaped there.
    const std::string path = WriteRgb16Fixture(folder, "tone & <b>test.tif");
    LoadOk(path);
    auto* box = Find<QLineEdit>("pathBox");
    EXPECT_EQ(box->text().toStdString(), path);
    EXPECT_EQ(box->cursorPosition(), box->text().size());
    // The cursor stands after the last character, so its place inside the box means that the end
    // of the path, with the file name, is in view.
    EXPECT_LE(box->inputMethodQuery(Qt::ImCursorRectangle).toRect().right(), box->width());
    const QString tip = box->toolTip();
    EXPECT_TRUE(tip.contains(QStringLiteral("Currently loaded image")));
    EXPECT_TRUE(tip.contains(QString::fromStdString(path).toHtmlEscaped())) << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("<b>test")));
}

TEST_F(DesktopTest, BeepsAtALimitAlsoFlashTheButton) {
    LoadOk(Fixture());
    const QColor face = Button("zoomOutXButton")->palette().color(QPalette::Button);
    Button("zoomOutXButton")->click();  // 7 -> 8
    // A step that succeeds, even onto the limit itself, does not flash; only the next click, which
    // can go no further, does.
    EXPECT_EQ(main->FlashedControl(), nullptr);
    int beeps = services.beeps;
    Button("zoomOutXButton")->click();  // at the limit
    EXPECT_EQ(services.beeps, beeps + 1);
    EXPECT_EQ(main->FlashedControl(), Button("zoomOutXButton"));
    EXPECT_NE(Button("zoomOutXButton")->palette().color(QPalette::Button), face);
    // The flash ends by itself. The macro keeps processing events until it has, for at most 3
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(main->FlashedControl() == nullptr, 3000);
    EXPECT_EQ(Button("zoomOutXButton")->palette().color(QPalette::Button), face);

    // A second limit during a flash moves the flash; the first button gets its face back.
    beeps = services.beeps;
    Button("zoomOutXButton")->click();
    // The black threshold is 0 after the load, so one step down is refused at once, while the
    // first button is still flashing.
    Button("blackMinus1Button")->click();
    EXPECT_EQ(services.beeps, beeps + 2);
    EXPECT_EQ(main->FlashedControl(), Button("blackMinus1Button"));
    EXPECT_EQ(Button("zoomOutXButton")->palette().color(QPalette::Button), face);
    QTRY_VERIFY_WITH_TIMEOUT(main->FlashedControl() == nullptr, 3000);
}

TEST(StartWithFile, ShowsTheMainWindowAtOnceAndLoadsTheFile) {
    // Declared before the window, so it is destroyed after the window that was given it.
    FakeServices services;
    app::MainWindow window(services);
    const auto folder = ScratchFolder("app-desktop-start-file");
    const std::string path = WriteRgb16Fixture(folder, "given.tif");
    window.StartWithFile(QString::fromStdString(path));
    EXPECT_TRUE(window.isVisible());
    // The file is already known, so the user is not asked to choose one.
    EXPECT_EQ(services.dialogs, 0);
    EXPECT_TRUE(services.messages.empty());
    EXPECT_TRUE(window.State().ImageLoaded);
    EXPECT_EQ(window.Controls().pathBox->text().toStdString(), path);
    EXPECT_EQ(window.Controls().statusLine->text(), QStringLiteral("DONE"));
    EXPECT_TRUE(window.Controls().zonesButton->isEnabled());
    EXPECT_FALSE(window.Controls().plotPane->Picture().isNull());
}

TEST(StartWithFile, AMissingFileGivesTheLoadErrorAndAnEmptyWindow) {
    FakeServices services;
    app::MainWindow window(services);
    window.StartWithFile(QStringLiteral("/nonexistent/folder/photo.tif"));
    EXPECT_TRUE(window.isVisible());
    ASSERT_FALSE(services.messages.empty());
    // More than one message is allowed, but each has to be a load error.
    for (const QString& message : services.messages) {
        EXPECT_TRUE(message.startsWith(QStringLiteral("Unexpected error occurred")))
            << message.toStdString();
    }
    EXPECT_FALSE(window.State().ImageLoaded);
    EXPECT_FALSE(window.Controls().zonesButton->isEnabled());
}

// Sends the two events a drag ends with, first enter and then drop, as a copy with the left button
// held. The data stays owned by the caller and must outlive the call.
void Drop(QWidget* target, QMimeData* data) {
    QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(400, 300), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    // Runs work that the window may have put off until after the drop, so a test can check the
    // result straight away.
    QCoreApplication::processEvents();
}

TEST_F(DesktopTest, DroppingAnImageFileLoadsIt) {
    LoadOk(Fixture("first.tif"));
    const auto folder = ScratchFolder("app-desktop-drop");
    const std::string dropped = WriteRgb8Fixture(folder, "dropped.bmp");

    QMimeData text;
    text.setText(QStringLiteral("not a file"));
    Drop(main.get(), &text);
    // Plain text is not a file: the path box does not change to the image that was written but not
    // dropped yet.
    EXPECT_NE(TextOf("pathBox").toStdString(), dropped);

    QMimeData files;
    // The web address comes first on purpose: the window has to pass over it and take the local
    // file behind it.
    files.setUrls({QUrl(QStringLiteral("https://example.org/x.tif")),
                   QUrl::fromLocalFile(QString::fromStdString(dropped))});
    const int dialogs = services.dialogs;
    Drop(main.get(), &files);
    EXPECT_EQ(services.dialogs, dialogs);
    EXPECT_EQ(TextOf("pathBox").toStdString(), dropped);
    // 5 * 3 is 15 pixels, which rounds to 0 megapixels.
    EXPECT_EQ(TextOf("imageCaption"), QStringLiteral("5x3 (0 Mpx) 8-bit image"));
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
    EXPECT_TRUE(State().ImageLoaded);
}

// Starts the built program with exactly this environment and waits up to 30 seconds for it. The
// result tells a normal end from a crash; the exit code and the output are read from `program`
// afterwards.
QProcess::ExitStatus RunProgram(QProcess& program, const QStringList& arguments,
                                const QProcessEnvironment& environment) {
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(LEVRANO_BINARY_DIR "/levrano"), arguments);
    EXPECT_TRUE(program.waitForFinished(30000));
    return program.exitStatus();
}

TEST(Program, WithoutADisplaySaysSoInOneLine) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM has to go as well: a test run that sets it, to offscreen for instance, would
    // otherwise pass on a platform that needs no display.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        environment.remove(QString::fromLatin1(name));
    }
    QProcess program;
    EXPECT_EQ(RunProgram(program, {}, environment), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
    // One line break in all, and that one at the end, means exactly one line.
    EXPECT_EQ(errors.count(QLatin1Char('\n')), 1) << errors.toStdString();
    EXPECT_TRUE(errors.endsWith(QLatin1Char('\n')));
    EXPECT_TRUE(errors.contains(QStringLiteral("graphical display is needed")))
        << errors.toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

TEST(Program, AnswersVersionWithoutADisplay) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QProcess program;
    EXPECT_EQ(RunProgram(program, {QStringLiteral("--version")}, environment),
              QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // Compared whole, so this text has to change together with the program's version.
    EXPECT_EQ(program.readAllStandardOutput().toStdString(), "levrano 1.2\n");
}

}  // namespace
}  // namespace levrano::testing
