// Plot navigation: zoom texts and sector texts, scroll maxima, readout, display options.

#include <QMouseEvent>

#include "tests/app/window_fixture.h"

namespace levrano::testing {
namespace {

class PlotNavigationTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        const auto folder = ScratchFolder(
            "app-plotnav-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        LoadOk(WriteRgb16Fixture(folder, "rgb16.tif"));
        services.messages.clear();
    }

    QScrollBar* Sector() const { return Find<QScrollBar>("hscHistogram"); }
    void Press(const char* name, int times = 1) {
        for (int i = 0; i < times; ++i) {
            Button(name)->click();
        }
    }
    void PointerAt(int x) {
        QMouseEvent move(QEvent::MouseMove, QPointF(x, 40), QPointF(x, 40), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(main->Controls().pctHistogram, &move);
    }
};

TEST_F(PlotNavigationTest, ZoomXInSevenTimesWidensTheScrollRangeAndThenBeeps) {
    const char* zooms[] = {"1/64x", "1/32x", "1/16x", "1/8x", "1/4x", "1/2x", "1x"};
    const int maxima[] = {2, 6, 14, 30, 62, 126, 254};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(zooms[i]);
        Press("cmdZoomInX");
        EXPECT_EQ(TextOf("txtHistZoomX").toStdString(), zooms[i]);
        EXPECT_EQ(Sector()->maximum(), maxima[i]);
        EXPECT_EQ(Sector()->value(), 1);
    }
    EXPECT_EQ(TextOf("txtTramo"), QStringLiteral("Displaying sector 1/254, level range [0..767]"));
    EXPECT_EQ(State().ZoomXLinear, 0);
    const int beeps = services.beeps;
    Press("cmdZoomInX");
    EXPECT_EQ(services.beeps, beeps + 1);
    EXPECT_EQ(State().ZoomXLinear, 0);
    EXPECT_FALSE(main->Busy());
}

TEST_F(PlotNavigationTest, ZoomSixSectorTwoAndBackOut) {
    Press("cmdZoomInX");
    Sector()->setValue(2);
    EXPECT_EQ(TextOf("txtTramo"),
              QStringLiteral("Displaying sector 2/2, level range [16384..65535]"));
    EXPECT_EQ(State().SectorLinear, 2);
    Press("cmdZoomOutX");
    EXPECT_EQ(State().ZoomXLinear, 7);
    EXPECT_EQ(Sector()->value(), 1);
    EXPECT_EQ(Sector()->maximum(), 1);
    EXPECT_EQ(TextOf("txtTramo"), QStringLiteral("Displaying sector 1/1, level range [0..65535]"));
    Press("cmdZoomOutX");
    EXPECT_EQ(TextOf("txtHistZoomX"), QStringLiteral("1/256x"));
    const int beeps = services.beeps;
    Press("cmdZoomOutX");
    EXPECT_EQ(services.beeps, beeps + 1);
    EXPECT_EQ(State().ZoomXLinear, 8);
}

TEST_F(PlotNavigationTest, ZoomHalvesAndDoublesTheSector) {
    Press("cmdZoomInX", 6);  // zoom 1
    ASSERT_EQ(Sector()->maximum(), 126);
    Sector()->setValue(100);
    Press("cmdZoomOutX");
    EXPECT_EQ(State().ZoomXLinear, 2);
    EXPECT_EQ(Sector()->value(), 50);
    EXPECT_EQ(Sector()->maximum(), 62);
    Press("cmdZoomInX");
    EXPECT_EQ(State().ZoomXLinear, 1);
    EXPECT_EQ(Sector()->value(), 100);
    EXPECT_EQ(Sector()->maximum(), 126);

    Press("cmdZoomInX");  // zoom 0
    Sector()->setValue(3);
    Press("cmdZoomOutX");
    EXPECT_EQ(Sector()->value(), 1);
    EXPECT_EQ(Sector()->maximum(), 126);
}

TEST_F(PlotNavigationTest, LogSectorTexts) {
    Press("cmdLogHist");
    EXPECT_EQ(TextOf("txtTramo"), QStringLiteral("Displaying sector 1/1, 16 f-stops [-15EV..0EV]"));
    EXPECT_EQ(TextOf("txtHistZoomX"), QStringLiteral("1/8x"));
    Press("cmdZoomInX");
    ASSERT_EQ(Sector()->maximum(), 2);
    Sector()->setValue(2);
    EXPECT_EQ(TextOf("txtTramo"), QStringLiteral("Displaying sector 2/2, 12 f-stops [-11EV..0EV]"));
    Press("cmdZoomInX", 2);
    EXPECT_EQ(Sector()->maximum(), 14);
    EXPECT_EQ(Sector()->value(), 8);
    Sector()->setValue(1);
    EXPECT_EQ(TextOf("txtTramo"),
              QStringLiteral("Displaying sector 1/14, 3 f-stops [-15EV..-13EV]"));
    const int beeps = services.beeps;
    Press("cmdZoomInX");
    EXPECT_EQ(services.beeps, beeps + 1);
    // The linear side kept its own zoom and sector.
    Press("cmdLogHist");
    EXPECT_EQ(TextOf("txtHistZoomX"), QStringLiteral("1/128x"));
    EXPECT_EQ(TextOf("txtTramo"), QStringLiteral("Displaying sector 1/1, level range [0..65535]"));
    Press("cmdLogHist");
    EXPECT_EQ(TextOf("txtHistZoomX"), QStringLiteral("1x"));
    EXPECT_EQ(Sector()->maximum(), 14);
    EXPECT_EQ(Sector()->value(), 1);
}

TEST_F(PlotNavigationTest, ZoomYTextsRunToTheTopAndThenBeep) {
    const int beeps = services.beeps;
    Press("cmdZoomOutY");
    EXPECT_EQ(services.beeps, beeps + 1);
    for (int zy = 1; zy <= 16; ++zy) {
        Press("cmdZoomInY");
        EXPECT_EQ(TextOf("txtHistZoomY").toStdString(), std::to_string(1 << zy) + "x");
    }
    EXPECT_EQ(TextOf("txtHistZoomY"), QStringLiteral("65536x"));
    Press("cmdZoomInY");
    EXPECT_EQ(services.beeps, beeps + 2);
    Press("cmdZoomOutY");
    EXPECT_EQ(TextOf("txtHistZoomY"), QStringLiteral("32768x"));
}

TEST_F(PlotNavigationTest, DraggingTheScrollBarRedrawsEveryStep) {
    Press("cmdZoomInX", 7);
    const QImage first = main->Controls().pctHistogram->Picture();
    Sector()->setSliderDown(true);
    for (int position : {2, 3, 4}) {
        Sector()->setSliderPosition(position);
        EXPECT_EQ(TextOf("txtTramo").toStdString(),
                  "Displaying sector " + std::to_string(position) + "/254, level range [" +
                      std::to_string(256 * (position - 1)) + ".." +
                      std::to_string(256 * (position + 2) - 1) + "]");
    }
    Sector()->setSliderDown(false);
    EXPECT_EQ(State().SectorLinear, 4);
    EXPECT_EQ(State().PlotFirstLevel, 768);
}

TEST_F(PlotNavigationTest, ReadoutShowsTheLevelUnderThePointer) {
    PointerAt(600);
    EXPECT_TRUE(TextOf("lblPos").isEmpty()) << "an empty readout stays empty past the plot";
    PointerAt(100);
    EXPECT_EQ(TextOf("lblPos"), QStringLiteral("12800"));
    EXPECT_EQ(State().PointerLevel, 12800);
    PointerAt(600);
    EXPECT_EQ(TextOf("lblPos"), QStringLiteral("65535"));
    Press("cmdLogHist");
    EXPECT_TRUE(TextOf("lblPos").isEmpty());
    PointerAt(100);
    EXPECT_TRUE(TextOf("lblPos").isEmpty());
}

TEST_F(PlotNavigationTest, EVNoticeOnlyInLinearModeAndOnce) {
    Press("cmdLogHist");
    services.messages.clear();
    Check("chkEVDivision")->click();  // log mode: its flag was on, now off
    EXPECT_TRUE(services.messages.empty());
    EXPECT_FALSE(State().ShowEVDivisions[1]);
    Press("cmdLogHist");
    EXPECT_FALSE(Check("chkEVDivision")->isChecked());
    Check("chkEVDivision")->click();
    ASSERT_EQ(services.messages.size(), 1U);
    EXPECT_EQ(services.messages[0].left(58),
              QStringLiteral("Only if image gamma is properly set, the EV divisions will"));
    EXPECT_TRUE(services.messages[0].endsWith(
        QStringLiteral("\r\n\r\n(This message will not pop up again during this session)")));
    EXPECT_TRUE(State().ShowEVDivisions[0]);
    Check("chkEVDivision")->click();
    Check("chkEVDivision")->click();
    EXPECT_EQ(services.messages.size(), 1U);
    EXPECT_TRUE(State().ShowEVDivisions[0]);
}

TEST_F(PlotNavigationTest, LabelsAndGridStayWithTheirMode) {
    Check("chkEVLabel")->click();
    EXPECT_FALSE(State().ShowLabels[0]);
    EXPECT_TRUE(State().ShowLabels[1]);
    Press("cmdLogHist");
    EXPECT_TRUE(Check("chkEVLabel")->isChecked());
    EXPECT_TRUE(Check("chkGrid")->isChecked());
    EXPECT_TRUE(Check("chkEVDivision")->isChecked());
    Check("chkGrid")->click();
    EXPECT_FALSE(State().ShowGrid[1]);
    EXPECT_TRUE(State().ShowGrid[0]);
    Press("cmdLogHist");
    EXPECT_FALSE(Check("chkEVLabel")->isChecked());
    EXPECT_TRUE(Check("chkGrid")->isChecked());
    EXPECT_FALSE(Check("chkEVDivision")->isChecked());
    EXPECT_FALSE(State().ShowLabels[0]);
    EXPECT_TRUE(State().ShowLabels[1]);
    EXPECT_FALSE(State().ShowGrid[1]);
}

TEST_F(PlotNavigationTest, ChannelAndStyleBoxesRedrawThePlot) {
    const QImage before = main->Controls().pctHistogram->Picture();
    for (const char* name : {"chkHistoRGB0", "chkHistoRGB1", "chkLinesHist", "chkEmptyLevels"}) {
        SCOPED_TRACE(name);
        const QImage previous = main->Controls().pctHistogram->Picture();
        Check(name)->click();
        EXPECT_NE(main->Controls().pctHistogram->Picture(), previous);
    }
    EXPECT_NE(main->Controls().pctHistogram->Picture(), before);
}

TEST_F(PlotNavigationTest, ExportButtonsCopyAndSaveThePlot) {
    Button("cmdSnapshot")->click();
    ASSERT_EQ(services.clipboard.size(), 1U);
    EXPECT_EQ(services.clipboard[0].height(), 256);
    Button("cmdSaveGIF")->click();
    const std::string path = TextOf("txtRuta").toStdString();
    const std::string gif = path.substr(0, path.size() - 4) + "_HIS.gif";
    EXPECT_TRUE(std::filesystem::exists(gif)) << gif;
}

}  // namespace
}  // namespace levrano::testing
