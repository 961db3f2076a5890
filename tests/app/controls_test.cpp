// The analysis mode controls: switches and their notices, Bayer options, gamma delay,
// thresholds, and commands arriving while another one runs.

#include <QTimer>
#include <QToolButton>

#include "tests/app/window_fixture.h"

namespace levrano::testing {
namespace {

// The raw switch test compares this whole text with the message shown, so a changed word, space or
// empty line here or in the window makes it fail.
const std::string kRawNotice = Crlf({
    "In RAW mode only TIFF files obtained with DCRAW's options for RAW extraction will provide a "
    "valid histogram.",
    "",
    "For this purpose the following commands will serve well:",
    " dcraw -D -4 -T -t 0 (unprocessed RAW data)",
    " dcraw -d -r 1 1 1 1 -4 -T -t 0 (black/sat 16-bit corrected RAW data)",
    "",
    "(This message will not pop up again during this session)",
});

// `what` is the part of the sentence that varies with the control asking for the notice; the log
// switch test passes "log histograms".
std::string GammaNotice(const std::string& what) {
    return Crlf({
        "Only if image gamma is properly set, the " + what +
            " will make sense. Please check gamma.",
        "",
        " sRGB: aprox. gamma 2.2 (some error in shadows)",
        " Adobe RGB: gamma 2.2",
        " ProPhoto RGB: gamma 1.8",
        " Any DCRAW 16-bit output: gamma 1.0",
        "",
        "(This message will not pop up again during this session)",
    });
}

// Each test starts with a 16-bit RGB image loaded and no messages recorded. The tests also count
// on start values they do not set themselves: RGB linear mode, gamma 2.2 and a black threshold of
// 0.
class ControlsTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        folder = ScratchFolder("app-controls");
        LoadOk(WriteRgb16Fixture(folder, "rgb16.tif"));
        // Drops whatever the load reported, so that the message counts in the tests cover only
        // their own clicks.
        services.messages.clear();
    }

    // Gives the recorded messages as std::string, the type of the expected notices, so that a
    // whole list can be compared at once.
    std::vector<std::string> Messages() const {
        std::vector<std::string> texts;
        for (const QString& m : services.messages) {
            texts.push_back(m.toStdString());
        }
        return texts;
    }

    // Calls the timer's handler directly, so the gamma delay is counted in ticks and not in real
    // time. The count is exact only while the real timer is stopped, which MoveGamma sees to.
    void Tick(int times) {
        for (int i = 0; i < times; ++i) {
            main->OnGammaTimerTick();
        }
    }

    /// Moves the gamma slider as the user would and takes the timer over from the clock.
    void MoveGamma(int value) {
        // The slider counts in tenths: 15 stands for gamma 1.5. QScrollBar signals a change only
        // when the value differs, so each call needs a value other than the present one or the
        // timer is not started.
        Find<QScrollBar>("gammaSlider")->setValue(value);
        ASSERT_TRUE(main->Controls().gammaTimer->isActive());
        // Every move sets the countdown back to 5, however far it had run. A failed ASSERT here
        // leaves only this helper; the calling test goes on.
        ASSERT_EQ(State().GammaTimerDelay, 5);
        main->Controls().gammaTimer->stop();
    }

    std::filesystem::path folder;
};

TEST_F(ControlsTest, RawSwitchShowsItsNoticeOnceAndFollowsTheMode) {
    // The load in SetUp may have run analyses already, so the tests count from the present number.
    const int runs = main->AnalysisRuns();
    Button("rawSwitchButton")->click();
    EXPECT_EQ(Messages(), std::vector<std::string>{kRawNotice});
    EXPECT_TRUE(State().RawMode);
    EXPECT_EQ(TextOf("rawSwitchButton"), QStringLiteral("RAW -> RGB"));
    // RAW mode blocks only the zones button of these three; the zone system and key bar buttons
    // stay usable.
    EXPECT_FALSE(Button("zonesButton")->isEnabled());
    EXPECT_TRUE(Button("zoneSystemButton")->isEnabled());
    EXPECT_TRUE(Button("keyBarButton")->isEnabled());
    EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RAW LINEAR MODE"));
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
    EXPECT_EQ(main->AnalysisRuns(), runs + 1);
    EXPECT_FALSE(main->Busy());

    Button("rawSwitchButton")->click();
    // Still the one message from the first click: going back to RGB adds none.
    EXPECT_EQ(services.messages.size(), 1U);
    EXPECT_FALSE(State().RawMode);
    EXPECT_EQ(TextOf("rawSwitchButton"), QStringLiteral("RGB -> RAW"));
    EXPECT_TRUE(Button("zonesButton")->isEnabled());
    EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RGB LINEAR MODE"));
    EXPECT_EQ(main->AnalysisRuns(), runs + 2);
}

TEST_F(ControlsTest, ReloadInRawModeEnablesZonesAgain) {
    Button("rawSwitchButton")->click();
    ASSERT_FALSE(Button("zonesButton")->isEnabled());
    // Loads the same file again, taking its path from the path box.
    LoadOk(TextOf("pathBox").toStdString());
    // The load enables the button although RAW mode stays on, so the button's state cannot be
    // derived from RawMode alone.
    EXPECT_TRUE(Button("zonesButton")->isEnabled());
    EXPECT_TRUE(State().RawMode);
}

TEST_F(ControlsTest, LogSwitchShowsItsNoticeOnceByButtonOrPlotDoubleClick) {
    const int runs = main->AnalysisRuns();
    const int beeps = services.beeps;
    // sendEvent delivers this synchronously, so the notice and the new mode can be checked on the
    // lines right after it.
    QMouseEvent doubleClick(QEvent::MouseButtonDblClick, QPointF(50, 50), QPointF(50, 50),
                            Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(main->Controls().plotPane, &doubleClick);
    EXPECT_EQ(Messages(), std::vector<std::string>{GammaNotice("log histograms")});
    EXPECT_TRUE(State().LogMode);
    EXPECT_EQ(TextOf("logSwitchButton"), QStringLiteral("Log -> Linear"));
    EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RGB LOG MODE"));
    // The 16 stops count both ends of the range: -15, -14 and so on up to 0.
    EXPECT_EQ(TextOf("sectorText"),
              QStringLiteral("Displaying sector 1/1, 16 f-stops [-15EV..0EV]"));
    // A view change: no analysis, no completion signal.
    EXPECT_EQ(main->AnalysisRuns(), runs);
    EXPECT_EQ(services.beeps, beeps);

    Button("logSwitchButton")->click();
    EXPECT_EQ(services.messages.size(), 1U);
    EXPECT_FALSE(State().LogMode);
    EXPECT_EQ(TextOf("logSwitchButton"), QStringLiteral("Linear -> Log"));
    EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RGB LINEAR MODE"));
}

TEST_F(ControlsTest, ModeLabelFollowsBothSwitches) {
    Button("rawSwitchButton")->click();
    Button("logSwitchButton")->click();
    EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RAW LOG MODE"));
    Button("rawSwitchButton")->click();
    EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RGB LOG MODE"));
    Button("logSwitchButton")->click();
    EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RGB LINEAR MODE"));
    // One notice for the first use of each switch; the two clicks back add nothing.
    EXPECT_EQ(services.messages.size(), 2U);
}

TEST_F(ControlsTest, BayerPatternReanalysesOnlyInRawMode) {
    const int runs = main->AnalysisRuns();
    // A copy, so a later analysis cannot change what it is compared with.
    const auto histo = State().Histo;
    Find<QToolButton>("bayerButton2")->click();
    EXPECT_EQ(main->AnalysisRuns(), runs);
    EXPECT_EQ(State().Histo, histo);
    EXPECT_TRUE(Find<QToolButton>("bayerButton2")->isChecked());
    EXPECT_FALSE(Find<QToolButton>("bayerButton0")->isChecked());

    // RAW mode uses the pattern chosen before: GRBG puts green at the top-left site.
    Button("rawSwitchButton")->click();
    const auto grbg = State().Histo;
    Find<QToolButton>("bayerButton0")->click();
    // One run for the switch to RAW and one for the pattern click made in RAW mode; the earlier
    // click in RGB mode added none.
    EXPECT_EQ(main->AnalysisRuns(), runs + 2);
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
    EXPECT_NE(State().Histo, grbg);
}

TEST_F(ControlsTest, GammaBurstLeadsToOneAnalysisOnTheSixthTick) {
    const int runs = main->AnalysisRuns();
    // The gamma box writes its number with the system's decimal sign, which may be a comma.
    const QString mark = QLocale::system().decimalPoint();
    MoveGamma(20);
    EXPECT_EQ(TextOf("gammaBox"), QStringLiteral("2"));
    Tick(3);
    MoveGamma(15);
    EXPECT_EQ(TextOf("gammaBox"), QStringLiteral("1") + mark + QStringLiteral("5"));
    // The second move came after three ticks and set the delay back to 5. These five ticks use it
    // up without an analysis, and the next one applies the gamma. Had the count gone on from the
    // first move, the analysis would have run by now.
    Tick(5);
    EXPECT_EQ(main->AnalysisRuns(), runs);
    EXPECT_EQ(State().Gamma, 2.2F);
    Tick(1);
    EXPECT_EQ(main->AnalysisRuns(), runs + 1);
    EXPECT_EQ(State().Gamma, 1.5F);
    EXPECT_FALSE(main->Controls().gammaTimer->isActive());
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
    // Once the gamma is applied, further ticks find nothing to do.
    Tick(10);
    EXPECT_EQ(main->AnalysisRuns(), runs + 1);
}

TEST_F(ControlsTest, GammaBackToTheAppliedValueRunsNothing) {
    const int runs = main->AnalysisRuns();
    const int beeps = services.beeps;
    MoveGamma(10);
    EXPECT_EQ(TextOf("gammaBox"), QStringLiteral("1"));
    Tick(2);
    MoveGamma(22);
    // Six ticks are enough to end the countdown, but 22 is the gamma already applied (2.2), so
    // neither an analysis nor its closing beep follows.
    Tick(6);
    EXPECT_EQ(main->AnalysisRuns(), runs);
    EXPECT_EQ(services.beeps, beeps);
    EXPECT_EQ(State().Gamma, 2.2F);
    EXPECT_FALSE(main->Controls().gammaTimer->isActive());
}

// One click on a threshold button: the value before it, the value after it and whether it beeps. A
// beep means the click could change nothing; a step merely cut short by the limit is silent.
struct ThresholdCase {
    const char* button;
    std::int32_t start;
    std::int32_t expected;
    bool beeps;
};

TEST_F(ControlsTest, ThresholdButtonsStepClampAndBeepAtTheirLimits) {
    // The black threshold stays within 0 to 512. From 505 a step of 10 would give 515 and is cut
    // to 512 without a beep; from 512 the same click beeps.
    const ThresholdCase black[] = {
        {"blackMinus1Button", 0, 0, true},      {"blackMinus10Button", 0, 0, true},
        {"blackMinus10Button", 5, 0, false},    {"blackMinus1Button", 5, 4, false},
        {"blackPlus10Button", 505, 512, false}, {"blackPlus1Button", 511, 512, false},
        {"blackPlus1Button", 512, 512, true},   {"blackPlus10Button", 512, 512, true},
        {"blackPlus10Button", 100, 110, false},
    };
    for (const ThresholdCase& c : black) {
        SCOPED_TRACE(std::string(c.button) + " from " + std::to_string(c.start));
        // Written straight into the state, so the text box still shows an older value until a
        // click succeeds. That is why the box is compared only in the cases without a beep.
        State().BlackThreshold = c.start;
        const int beeps = services.beeps;
        Button(c.button)->click();
        EXPECT_EQ(State().BlackThreshold, c.expected);
        EXPECT_EQ(services.beeps, beeps + (c.beeps ? 1 : 0));
        if (!c.beeps) {
            EXPECT_EQ(TextOf("blackThresholdBox").toStdString(), std::to_string(c.expected));
        }
    }
    // The burnt threshold stays within 65024 to 65535 for this 16-bit image. From 65030 a step of
    // 10 down would give 65020 and is cut to 65024.
    const ThresholdCase burnt[] = {
        {"burntPlus1Button", 65535, 65535, true},    {"burntPlus10Button", 65530, 65535, false},
        {"burntMinus10Button", 65030, 65024, false}, {"burntMinus1Button", 65024, 65024, true},
        {"burntMinus10Button", 65024, 65024, true},  {"burntMinus1Button", 65100, 65099, false},
    };
    for (const ThresholdCase& c : burnt) {
        SCOPED_TRACE(std::string(c.button) + " from " + std::to_string(c.start));
        State().BurntThreshold = c.start;
        const int beeps = services.beeps;
        Button(c.button)->click();
        EXPECT_EQ(State().BurntThreshold, c.expected);
        EXPECT_EQ(services.beeps, beeps + (c.beeps ? 1 : 0));
        if (!c.beeps) {
            EXPECT_EQ(TextOf("burntThresholdBox").toStdString(), std::to_string(c.expected));
        }
    }
}

TEST_F(ControlsTest, ThresholdChangeAltersNeitherReportNorPlot) {
    const std::string report = main->StatsText();
    const QImage plot = main->Controls().plotPane->Picture();
    const int runs = main->AnalysisRuns();
    Button("blackPlus10Button")->click();
    Button("burntMinus10Button")->click();
    EXPECT_EQ(main->StatsText(), report);
    EXPECT_EQ(main->Controls().plotPane->Picture(), plot);
    EXPECT_EQ(main->AnalysisRuns(), runs);
    // The next analysis counts with them.
    Button("rawSwitchButton")->click();
    // The second click returns to RGB, the mode of the saved report, so the difference comes from
    // the thresholds and not from the mode.
    Button("rawSwitchButton")->click();
    EXPECT_NE(main->StatsText(), report);
}

TEST_F(ControlsTest, EightBitImageSetsTheBurntLimitToItsTopLevel) {
    LoadOk(WriteRgb8Fixture(folder, "rgb8.bmp"));
    // The top level of 8 bits on the 16-bit scale: 255 * 256 = 65280. It is also the upper limit
    // now, so the next step up beeps.
    EXPECT_EQ(TextOf("burntThresholdBox"), QStringLiteral("65280"));
    const int beeps = services.beeps;
    Button("burntPlus1Button")->click();
    EXPECT_EQ(services.beeps, beeps + 1);
    EXPECT_EQ(State().BurntThreshold, 65280);
}

TEST_F(ControlsTest, CommandsArrivingDuringAnAnalysisAreRefused) {
    // Stage a gamma change whose tick comes due while the switch's analysis runs.
    MoveGamma(18);
    // With the delay used up, the very next tick would apply gamma 1.8.
    State().GammaTimerDelay = 0;
    bool ranInside = false;
    float gammaInside = 0;
    // A zero timer fires when events are next processed. The click below does not return to an
    // event loop first, so the lambda runs inside the command only if the analysis yields to
    // events.
    QTimer::singleShot(0, main.get(), [&] {
        ranInside = main->CommandRunning();
        Button("rawSwitchButton")->click();
        Button("logSwitchButton")->click();
        Find<QToolButton>("bayerButton1")->click();
        Button("blackPlus10Button")->click();
        Button("zonesButton")->click();
        main->OnGammaTimerTick();
        gammaInside = State().Gamma;
    });
    const int runs = main->AnalysisRuns();
    const int dialogs = services.dialogs;
    Button("rawSwitchButton")->click();
    // Without this check the test would pass even if no click had reached the running command.
    ASSERT_TRUE(ranInside) << "the nested clicks did not arrive during a yield";
    EXPECT_TRUE(State().RawMode);
    EXPECT_FALSE(State().LogMode);
    EXPECT_EQ(State().BlackThreshold, 0);
    // Only the outer switch was analysed; the nested clicks and the tick started nothing.
    EXPECT_EQ(main->AnalysisRuns(), runs + 1);
    EXPECT_EQ(services.dialogs, dialogs);
    EXPECT_EQ(gammaInside, 2.2F);
    EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RAW LINEAR MODE"));
    EXPECT_TRUE(Find<QToolButton>("bayerButton0")->isChecked())
        << "a refused click keeps the pattern";
    EXPECT_FALSE(main->CommandRunning());
    // The waiting tick applies the new gamma once the command has ended.
    main->OnGammaTimerTick();
    EXPECT_EQ(State().Gamma, 1.8F);
    // The second run belongs to the gamma change, which was held back by the running command but
    // not lost.
    EXPECT_EQ(main->AnalysisRuns(), runs + 2);
}

}  // namespace
}  // namespace levrano::testing
