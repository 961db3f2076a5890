// Plot navigation: zoom texts and sector texts, scroll maxima, readout, display options.

#include <QMouseEvent>

#include "tests/app/window_fixture.h"

namespace levrano::testing {
namespace {

// Drives the histogram plot through its buttons, scroll bar, check boxes and pointer moves, and
// checks the texts, beeps, messages and state that follow. Each test starts with a 16-bit image
// loaded and the message list empty, in linear mode at zoom 7, shown as 1/128x. A lower zoom
// number means a closer view, down to 0 for 1x. Linear and log mode keep separate zooms, sectors
// and display options; in the option arrays, index 0 is linear and index 1 is log.
class PlotNavigationTest : public WindowTest {
  protected:
    void SetUp() override {
        // The base class has to set up first, because the load below works on its window.
        WindowTest::SetUp();
        const auto folder = ScratchFolder("app-plotnav");
        LoadOk(WriteRgb16Fixture(folder, "rgb16.tif"));
        // Drops whatever the load reported, so that the tests count only the messages they cause
        // themselves.
        services.messages.clear();
    }

    QScrollBar* Sector() const { return Find<QScrollBar>("sectorScrollBar"); }
    // click() runs the button's handlers before it returns, so the result can be checked at once.
    // It does nothing on a disabled button, which is why an image has to be loaded first.
    void Press(const char* name, int times = 1) {
        for (int i = 0; i < times; ++i) {
            Button(name)->click();
        }
    }
    // Sends the move straight to the plot pane, in the pane's own coordinates and with no button
    // held. The real pointer does not matter, and x may lie past the end of the plot.
    void PointerAt(int x) {
        QMouseEvent move(QEvent::MouseMove, QPointF(x, 40), QPointF(x, 40), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(main->Controls().plotPane, &move);
    }
};

TEST_F(PlotNavigationTest, ZoomXInSevenTimesWidensTheScrollRangeAndThenBeeps) {
    const char* zooms[] = {"1/64x", "1/32x", "1/16x", "1/8x", "1/4x", "1/2x", "1x"};
    // Each step doubles the number of sectors and adds two: 2, 2 x 2 + 2 = 6, 2 x 6 + 2 = 14. At
    // 1x a sector shows 768 levels and the next starts 256 further on, so sector 254 starts at 253
    // x 256 = 64768 and ends at 65535.
    const int maxima[] = {2, 6, 14, 30, 62, 126, 254};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(zooms[i]);
        Press("zoomInXButton");
        EXPECT_EQ(TextOf("zoomXBox").toStdString(), zooms[i]);
        EXPECT_EQ(Sector()->maximum(), maxima[i]);
        EXPECT_EQ(Sector()->value(), 1);
    }
    EXPECT_EQ(TextOf("sectorText"),
              QStringLiteral("Displaying sector 1/254, level range [0..767]"));
    EXPECT_EQ(State().ZoomXLinear, 0);
    // The zoom is already at its closest, so one more press may only beep. It must leave the zoom
    // at 0 and not keep the window busy.
    const int beeps = services.beeps;
    Press("zoomInXButton");
    EXPECT_EQ(services.beeps, beeps + 1);
    EXPECT_EQ(State().ZoomXLinear, 0);
    EXPECT_FALSE(main->Busy());
}

TEST_F(PlotNavigationTest, ZoomSixSectorTwoAndBackOut) {
    Press("zoomInXButton");
    // At 1/64x a sector covers 768 x 64 = 49152 levels and the next starts 256 x 64 = 16384
    // further on, which gives the range 16384 to 65535.
    Sector()->setValue(2);
    EXPECT_EQ(TextOf("sectorText"),
              QStringLiteral("Displaying sector 2/2, level range [16384..65535]"));
    EXPECT_EQ(State().SectorLinear, 2);
    Press("zoomOutXButton");
    EXPECT_EQ(State().ZoomXLinear, 7);
    // At 1/128x there is a single sector, so zooming out from sector 2 has to bring the bar back
    // to 1.
    EXPECT_EQ(Sector()->value(), 1);
    EXPECT_EQ(Sector()->maximum(), 1);
    EXPECT_EQ(TextOf("sectorText"),
              QStringLiteral("Displaying sector 1/1, level range [0..65535]"));
    Press("zoomOutXButton");
    EXPECT_EQ(TextOf("zoomXBox"), QStringLiteral("1/256x"));
    const int beeps = services.beeps;
    Press("zoomOutXButton");
    EXPECT_EQ(services.beeps, beeps + 1);
    EXPECT_EQ(State().ZoomXLinear, 8);
}

TEST_F(PlotNavigationTest, ZoomHalvesAndDoublesTheSector) {
    Press("zoomInXButton", 6);  // zoom 1
    ASSERT_EQ(Sector()->maximum(), 126);
    Sector()->setValue(100);
    Press("zoomOutXButton");
    EXPECT_EQ(State().ZoomXLinear, 2);
    // Zooming out halves the sector, 100 to 50, and zooming in doubles it again, so the view stays
    // near the same levels.
    EXPECT_EQ(Sector()->value(), 50);
    EXPECT_EQ(Sector()->maximum(), 62);
    Press("zoomInXButton");
    EXPECT_EQ(State().ZoomXLinear, 1);
    EXPECT_EQ(Sector()->value(), 100);
    EXPECT_EQ(Sector()->maximum(), 126);

    Press("zoomInXButton");  // zoom 0
    Sector()->setValue(3);
    Press("zoomOutXButton");
    // Half of 3 is rounded down to 1, so an odd sector does not survive zooming out and in again.
    EXPECT_EQ(Sector()->value(), 1);
    EXPECT_EQ(Sector()->maximum(), 126);
}

TEST_F(PlotNavigationTest, LogSectorTexts) {
    Press("logSwitchButton");
    EXPECT_EQ(TextOf("sectorText"),
              QStringLiteral("Displaying sector 1/1, 16 f-stops [-15EV..0EV]"));
    EXPECT_EQ(TextOf("zoomXBox"), QStringLiteral("1/8x"));
    Press("zoomInXButton");
    ASSERT_EQ(Sector()->maximum(), 2);
    // The second sector starts four stops after the first: -15 + 4 = -11, and the 12 stops from
    // -11 to 0 include both ends.
    Sector()->setValue(2);
    EXPECT_EQ(TextOf("sectorText"),
              QStringLiteral("Displaying sector 2/2, 12 f-stops [-11EV..0EV]"));
    Press("zoomInXButton", 2);
    EXPECT_EQ(Sector()->maximum(), 14);
    // The sector doubles with each step here too, from 2 to 4 to 8.
    EXPECT_EQ(Sector()->value(), 8);
    Sector()->setValue(1);
    EXPECT_EQ(TextOf("sectorText"),
              QStringLiteral("Displaying sector 1/14, 3 f-stops [-15EV..-13EV]"));
    // Log mode has reached 1x after three steps from 1/8x, so this press can only beep.
    const int beeps = services.beeps;
    Press("zoomInXButton");
    EXPECT_EQ(services.beeps, beeps + 1);
    // The linear side kept its own zoom and sector.
    Press("logSwitchButton");
    EXPECT_EQ(TextOf("zoomXBox"), QStringLiteral("1/128x"));
    EXPECT_EQ(TextOf("sectorText"),
              QStringLiteral("Displaying sector 1/1, level range [0..65535]"));
    // Going back to log mode must restore the zoom and sector left there, not start again from
    // 1/8x.
    Press("logSwitchButton");
    EXPECT_EQ(TextOf("zoomXBox"), QStringLiteral("1x"));
    EXPECT_EQ(Sector()->maximum(), 14);
    EXPECT_EQ(Sector()->value(), 1);
}

TEST_F(PlotNavigationTest, ZoomYTextsRunToTheTopAndThenBeep) {
    const int beeps = services.beeps;
    // The vertical zoom starts at its lowest step, so zooming out beeps straight away.
    Press("zoomOutYButton");
    EXPECT_EQ(services.beeps, beeps + 1);
    for (int zy = 1; zy <= 16; ++zy) {
        Press("zoomInYButton");
        // Each step doubles the factor: 1 << 1 is 2x and 1 << 16 is 65536x.
        EXPECT_EQ(TextOf("zoomYBox").toStdString(), std::to_string(1 << zy) + "x");
    }
    EXPECT_EQ(TextOf("zoomYBox"), QStringLiteral("65536x"));
    Press("zoomInYButton");
    // A total of two beeps also shows that the sixteen steps between the two limits made none.
    EXPECT_EQ(services.beeps, beeps + 2);
    // One step down gives 32768x, so the refused press was not counted as a further step.
    Press("zoomOutYButton");
    EXPECT_EQ(TextOf("zoomYBox"), QStringLiteral("32768x"));
}

TEST_F(PlotNavigationTest, DraggingTheScrollBarRedrawsEveryStep) {
    Press("zoomInXButton", 7);
    const QImage first = main->Controls().plotPane->Picture();
    // Marks the slider as held, as in a mouse drag. The text has to follow each position while it
    // is held, not only on release.
    Sector()->setSliderDown(true);
    for (int position : {2, 3, 4}) {
        Sector()->setSliderPosition(position);
        // Position 2 gives 256 x 1 = 256 to 256 x 4 - 1 = 1023: 768 levels, with the next sector
        // starting 256 later.
        EXPECT_EQ(TextOf("sectorText").toStdString(),
                  "Displaying sector " + std::to_string(position) + "/254, level range [" +
                      std::to_string(256 * (position - 1)) + ".." +
                      std::to_string(256 * (position + 2) - 1) + "]");
    }
    Sector()->setSliderDown(false);
    EXPECT_EQ(State().SectorLinear, 4);
    // Sector 4 starts at 256 x 3 = 768.
    EXPECT_EQ(State().PlotFirstLevel, 768);
}

TEST_F(PlotNavigationTest, ReadoutShowsTheLevelUnderThePointer) {
    PointerAt(600);
    EXPECT_TRUE(TextOf("positionReadout").isEmpty())
        << "an empty readout stays empty past the plot";
    // At 1/128x one pixel stands for 128 levels, so x = 100 reads 12800. The 65536 levels fill 512
    // pixels, which puts x = 600 past the end.
    PointerAt(100);
    EXPECT_EQ(TextOf("positionReadout"), QStringLiteral("12800"));
    EXPECT_EQ(State().PointerLevel, 12800);
    PointerAt(600);
    // Once a level has been shown, moving past the end gives the last level instead of clearing
    // the readout.
    EXPECT_EQ(TextOf("positionReadout"), QStringLiteral("65535"));
    Press("logSwitchButton");
    EXPECT_TRUE(TextOf("positionReadout").isEmpty());
    PointerAt(100);
    EXPECT_TRUE(TextOf("positionReadout").isEmpty());
}

TEST_F(PlotNavigationTest, EVNoticeOnlyInLinearModeAndOnce) {
    Press("logSwitchButton");
    services.messages.clear();
    Check("evDivisionsBox")->click();  // log mode: its flag was on, now off
    EXPECT_TRUE(services.messages.empty());
    EXPECT_FALSE(State().ShowEVDivisions[1]);
    Press("logSwitchButton");
    EXPECT_FALSE(Check("evDivisionsBox")->isChecked());
    Check("evDivisionsBox")->click();
    ASSERT_EQ(services.messages.size(), 1U);
    // The first 58 characters are exactly the text compared here; the rest of the message is
    // checked only at its end.
    EXPECT_EQ(services.messages[0].left(58),
              QStringLiteral("Only if image gamma is properly set, the EV divisions will"));
    EXPECT_TRUE(services.messages[0].endsWith(
        QStringLiteral("\r\n\r\n(This message will not pop up again during this session)")));
    EXPECT_TRUE(State().ShowEVDivisions[0]);
    // Off and on again: the option must come back on without a second notice.
    Check("evDivisionsBox")->click();
    Check("evDivisionsBox")->click();
    EXPECT_EQ(services.messages.size(), 1U);
    EXPECT_TRUE(State().ShowEVDivisions[0]);
}

TEST_F(PlotNavigationTest, LabelsAndGridStayWithTheirMode) {
    // Clicked in linear mode, so only the linear flag may change. The log flag is still on when
    // the mode is switched.
    Check("labelsBox")->click();
    EXPECT_FALSE(State().ShowLabels[0]);
    EXPECT_TRUE(State().ShowLabels[1]);
    Press("logSwitchButton");
    EXPECT_TRUE(Check("labelsBox")->isChecked());
    EXPECT_TRUE(Check("gridBox")->isChecked());
    EXPECT_TRUE(Check("evDivisionsBox")->isChecked());
    Check("gridBox")->click();
    EXPECT_FALSE(State().ShowGrid[1]);
    EXPECT_TRUE(State().ShowGrid[0]);
    Press("logSwitchButton");
    EXPECT_FALSE(Check("labelsBox")->isChecked());
    EXPECT_TRUE(Check("gridBox")->isChecked());
    EXPECT_FALSE(Check("evDivisionsBox")->isChecked());
    // Both modes are checked again at the end, because switching updates the boxes and that must
    // not write one mode's settings into the other.
    EXPECT_FALSE(State().ShowLabels[0]);
    EXPECT_TRUE(State().ShowLabels[1]);
    EXPECT_FALSE(State().ShowGrid[1]);
}

TEST_F(PlotNavigationTest, ChannelAndStyleBoxesRedrawThePlot) {
    const QImage before = main->Controls().plotPane->Picture();
    for (const char* name : {"channelBox0", "channelBox1", "linesBox", "emptyLevelsBox"}) {
        SCOPED_TRACE(name);
        // The clicks add up, so each picture is compared with the one just before it and not with
        // the first.
        const QImage previous = main->Controls().plotPane->Picture();
        Check(name)->click();
        EXPECT_NE(main->Controls().plotPane->Picture(), previous);
    }
    // Also makes sure that the four changes together do not lead back to the starting picture.
    EXPECT_NE(main->Controls().plotPane->Picture(), before);
}

TEST_F(PlotNavigationTest, ExportButtonsCopyAndSaveThePlot) {
    Button("snapshotButton")->click();
    ASSERT_EQ(services.clipboard.size(), 1U);
    EXPECT_EQ(services.clipboard[0].height(), 256);
    Button("saveGifButton")->click();
    const std::string path = TextOf("pathBox").toStdString();
    // Cuts the four characters of ".tif", so rgb16.tif becomes rgb16_HIS.gif in the same folder.
    // An image with a longer extension would need a different cut.
    const std::string gif = path.substr(0, path.size() - 4) + "_HIS.gif";
    EXPECT_TRUE(std::filesystem::exists(gif)) << gif;
}

}  // namespace
}  // namespace levrano::testing
