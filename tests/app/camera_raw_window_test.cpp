// Camera raw files in the window: the mode, gamma, pattern and black level controls they set.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTextEdit>
#include <QToolButton>

#include "tests/app/window_fixture.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/samples.h"

namespace levrano::testing {
namespace {

// 60x40 GRBG sites, black 128, white 16383: a diagonal ramp, so the picture shows something.
std::string WriteGrbgDng(const std::filesystem::path& folder) {
    DngFixture dng;
    dng.Width = 60;
    dng.Height = 40;
    // The codes are 0 for red, 1 for green and 2 for blue, row by row: G R, then B G.
    dng.CfaPattern = {1, 0, 2, 1};
    dng.BlackLevel = {128.0F};
    std::vector<std::uint16_t> samples;
    for (std::uint32_t y = 0; y < dng.Height; ++y) {
        for (std::uint32_t x = 0; x < dng.Width; ++x) {
            // The brightest site, (59, 39), gets 128 + 98 * 160 = 15808, so the ramp stays under
            // white and nothing in it is clipped.
            samples.push_back(static_cast<std::uint16_t>(128 + (x + y) * 160));
        }
    }
    const std::string path = (folder / "grbg.dng").string();
    WriteDngFixture(path, dng, samples);
    return path;
}

// Runs the built command-line tool on the given arguments and returns its standard output. The
// checks are EXPECT because gtest's ASSERT macros need a function that returns void, so after a
// failure the text is still returned and the caller's comparison fails too.
std::string CliReport(const std::vector<QString>& args) {
    QProcess cli;
    QStringList list{QStringLiteral("report")};
    list.append(QList<QString>(args.begin(), args.end()));
    cli.start(QStringLiteral(LEVRANO_BINARY_DIR "/levrano-cli"), list);
    // This also returns false when the tool could not be started, for example because it has not
    // been built in the binary folder.
    EXPECT_TRUE(cli.waitForFinished(30000));
    EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    std::string text = cli.readAllStandardOutput().toStdString();
    // Every comma becomes a point, so a decimal comma from the locale makes no difference.
    // PanelAsCli does the same to the panel's text; the two must change together or equal reports
    // would differ.
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

// Builds the text the tool prints from what the window shows: the caption as first line, then the
// panel and a closing newline, without carriage returns.
std::string PanelAsCli(const std::string& caption, std::string panel) {
    std::string text = caption + "\n" + panel + "\n";
    std::erase(text, '\r');
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

TEST_F(WindowTest, CameraRawOpensInRawModeAtGammaOneWithItsPattern) {
    const auto folder = ScratchFolder("app-camera-raw");
    const std::string path = WriteGrbgDng(folder);
    QCheckBox* keepBlack = Check("keepBlackBox");
    EXPECT_FALSE(keepBlack->isEnabled()) << "nothing to keep before a camera raw file";
    LoadOk(path);

    const QString filter = services.dialogFilter;
    for (const char* pattern : {"*.cr2", "*.nef", "*.arw", "*.dng", "*.raf", "*.orf"}) {
        EXPECT_TRUE(filter.contains(QString::fromLatin1(pattern), Qt::CaseInsensitive)) << pattern;
    }
    EXPECT_TRUE(State().RawMode);
    EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RAW LINEAR MODE"));
    EXPECT_EQ(Button("rawSwitchButton")->text(), QStringLiteral("RAW -> RGB"));
    EXPECT_FALSE(Button("zonesButton")->isEnabled()) << "RAW mode has no zone maps";
    EXPECT_EQ(State().Gamma, 1.0F);
    // The slider counts in tenths, so 10 stands for gamma 1.0.
    EXPECT_EQ(Find<QScrollBar>("gammaSlider")->value(), 10);
    EXPECT_TRUE(Find<QToolButton>("bayerButton2")->isChecked()) << "GRBG from the file";
    EXPECT_TRUE(keepBlack->isEnabled());
    EXPECT_FALSE(keepBlack->isChecked());
    // 2400 pixels are 0.0024 Mpx, shown as 0, and the white level 16383 is the largest 14-bit
    // value.
    EXPECT_EQ(TextOf("imageCaption"), QStringLiteral("60x40 (0 Mpx) 14-bit image"));
    EXPECT_FALSE(main->Controls().imagePane->Picture().isNull());

    // The panel carries the command-line tool's report, sensor section included.
    const std::string panel = main->StatsText();
    EXPECT_NE(panel.find("Camera raw (DNG), black level subtracted:"), std::string::npos);
    EXPECT_EQ(PanelAsCli(TextOf("imageCaption").toStdString(), panel),
              CliReport({QString::fromStdString(path)}));

    // The sensor section's long lines wrap inside the panel instead of scrolling sideways.
    auto* statsPanel = main->Controls().statsPanel;
    // Pending layout events have to run first, or the scroll bar could still hold its range from
    // before the report was set.
    QCoreApplication::processEvents();
    EXPECT_EQ(statsPanel->horizontalScrollBar()->maximum(), 0);

    const QString shots = QStringLiteral(LEVRANO_BINARY_DIR "/screenshots");
    // mkpath also succeeds when the folder exists. Without the folder the save below could not
    // work, hence ASSERT.
    ASSERT_TRUE(QDir().mkpath(shots));
    EXPECT_TRUE(main->grab().save(shots + QStringLiteral("/camera_raw_window.png")));

    // Keeping the black level analyses the stored values again, as --keep-black does.
    keepBlack->click();
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
    EXPECT_TRUE(State().KeepBlack);
    EXPECT_EQ(PanelAsCli(TextOf("imageCaption").toStdString(), main->StatsText()),
              CliReport({QStringLiteral("--keep-black"), QString::fromStdString(path)}));

    // Another file: the check is for camera raw files only.
    LoadOk(WriteRgb16Fixture(folder, "rgb16.tif"));
    EXPECT_FALSE(keepBlack->isEnabled());
    EXPECT_EQ(main->StatsText().find("Camera raw"), std::string::npos);
}

TEST_F(WindowTest, RgbModeOnACameraRawAnalysesTheRenderingAndAllowsZones) {
    const auto folder = ScratchFolder("app-camera-raw-rgb");
    LoadOk(WriteGrbgDng(folder));
    Button("rawSwitchButton")->click();
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
    EXPECT_FALSE(State().RawMode);
    EXPECT_TRUE(Button("zonesButton")->isEnabled());
    EXPECT_EQ(State().Bitmap.Channels, 3);
    // The rendering is reported as 16-bit, where the same file's sensor values in RAW mode count
    // as 14-bit.
    EXPECT_EQ(TextOf("imageCaption"), QStringLiteral("60x40 (0 Mpx) 16-bit image"));
    EXPECT_EQ(main->StatsText().find("Camera raw"), std::string::npos);
}

TEST_F(WindowTest, BurntBoxShowsTheLowestChannelPointAndAButtonSetsOneThreshold) {
    // 30x24 RGGB sites, black 256, white 4095: the top-left corner clips red at 4000, the
    // greens at 3000 and blue at 4095.
    const auto folder = ScratchFolder("app-camera-raw-burnt");
    const DngFixture dng = SensorDng(30, 24, 256.0F, 4095);
    // The box covers 10x8 of the 30x24 sites, that is 20 of the 180 RGGB cells. The sites outside
    // it lie well below their channel's clipping value.
    const std::vector<std::uint16_t> samples =
        BoxedSiteSamples(dng, {1256, 2256, 2256, 3256}, {{0, 0, 10, 8, {4000, 3000, 3000, 4095}}});
    const std::string path = (folder / "clipped.dng").string();
    WriteDngFixture(path, dng, samples);
    LoadOk(path);

    // (3000 - 256) * 16: green's point, the lowest.
    EXPECT_EQ(TextOf("burntThresholdBox"), QStringLiteral("43904"));
    const QString tip = Find<QLineEdit>("burntThresholdBox")->toolTip();
    EXPECT_TRUE(tip.contains(QStringLiteral("(43904..65520)"))) << tip.toStdString();
    // Each point is (clipping value - 256) * 16: red 3744 * 16 = 59904, blue 3839 * 16 = 61424.
    // White, 4095 * 16 = 65520, is the top of the range.
    for (const char* point : {"R 59904", "G1 43904", "G2 43904", "B 61424"}) {
        EXPECT_TRUE(tip.contains(QString::fromLatin1(point))) << point << ": " << tip.toStdString();
    }
    // The 20 clipped cells hold one red, two green and one blue site each, which gives 20, 40 and
    // 20.
    EXPECT_NE(main->StatsText().find("Burnt levels: {20;40;20}"), std::string::npos);

    // Down from the lowest point is past the range: a beep, and the channels keep their own.
    const int beeps = services.beeps;
    // 43903 would lie under the range's lower end, 43904, so the click must leave the state as it
    // was.
    Button("burntMinus1Button")->click();
    EXPECT_EQ(services.beeps, beeps + 1);
    EXPECT_TRUE(State().BurntFromSaturation);

    // Up: one threshold for every channel, from the value shown.
    Button("burntPlus10Button")->click();
    EXPECT_EQ(services.beeps, beeps + 1);
    EXPECT_FALSE(State().BurntFromSaturation);
    EXPECT_EQ(State().BurntThreshold, 43914);
    EXPECT_EQ(TextOf("burntThresholdBox"), QStringLiteral("43914"));
    // The value is again that of the lowest point, but now as one threshold for all channels, no
    // longer as green's own.
    Button("burntMinus10Button")->click();
    EXPECT_EQ(State().BurntThreshold, 43904);

    // The next analysis counts with it: blue's unclipped 3256 (level 48000) is burnt too (and
    // under BGGR, chosen here to analyse again, the blue sites count as red); the greens'
    // 43904 is not.
    Button("rawSwitchButton")->click();
    Button("rawSwitchButton")->click();
    EXPECT_TRUE(State().BurntFromSaturation) << "back on the sensor values: their own points";
    // Set directly so that the next button starts from a single threshold; one step up from 43904
    // gives the 43905 that the report names.
    State().BurntFromSaturation = false;
    Button("burntPlus1Button")->click();
    Find<QToolButton>("bayerButton1")->click();
    EXPECT_NE(main->StatsText().find("Burnt count: every channel from level 43905, as set"),
              std::string::npos)
        << main->StatsText();
    // With BGGR the blue sites are read as red: all 180 are at 48000 or more. The red sites are
    // read as blue, and only the 20 clipped ones, at 59904, pass; the others are at (1256 - 256) *
    // 16 = 16000. The greens miss 43905 by one level.
    EXPECT_NE(main->StatsText().find("Burnt levels: {180;0;20}"), std::string::npos)
        << main->StatsText();
    EXPECT_TRUE(Find<QLineEdit>("burntThresholdBox")
                    ->toolTip()
                    .contains(QStringLiteral("one threshold for every channel")));

    // Another file: the range and tooltip of other files.
    LoadOk(WriteRgb16Fixture(folder, "rgb16.tif"));
    EXPECT_EQ(Find<QLineEdit>("burntThresholdBox")->toolTip(),
              QStringLiteral("Threshold value (65024..65535) to consider a pixel burnt in 'Stats' "
                             "and 'Zones'. Reloading needed"));
    // The 43905 set for the camera raw lies under this file's range and must not carry over.
    EXPECT_GE(State().BurntThreshold, 65024);
}

// 60x40 linear RGB pixels: a DNG without a filter mosaic.
std::string WriteLinearDng(const std::filesystem::path& folder) {
    DngFixture dng;
    dng.Width = 60;
    dng.Height = 40;
    dng.LinearRaw = true;
    dng.WhiteLevel = 65535;
    std::vector<std::uint16_t> rgb;
    for (std::uint32_t y = 0; y < dng.Height; ++y) {
        for (std::uint32_t x = 0; x < dng.Width; ++x) {
            // The ramp ends at 500 + 98 * 400 = 39700, so it fits 16 bits and stays under the
            // white level. Green is half of it and blue constant, so the three channels differ.
            const auto ramp = static_cast<std::uint16_t>(500 + (x + y) * 400);
            rgb.insert(rgb.end(), {ramp, static_cast<std::uint16_t>(ramp / 2), 3000});
        }
    }
    const std::string path = (folder / "linear.dng").string();
    WriteDngFixture(path, dng, rgb);
    return path;
}

TEST_F(WindowTest, CameraRawWithoutAMosaicOpensInRgbModeAndTheRawSwitchSaysWhy) {
    const auto folder = ScratchFolder("app-camera-raw-no-mosaic");
    std::vector<std::string> files{WriteLinearDng(folder)};
    const auto sample = SamplesFolder() / "raw" / "kodak_c330_yrgb.raw";
    // The sample file is optional: without it the test runs on the generated file alone. The
    // folder is checked for being empty because the joined path would then be relative to the
    // working directory.
    if (!SamplesFolder().empty() && std::filesystem::exists(sample)) {
        files.push_back(sample.string());
    }
    const std::string grbg = WriteGrbgDng(folder);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        // From a camera raw in RAW mode, whose mode and black-level check would carry over.
        LoadOk(grbg);
        ASSERT_TRUE(State().RawMode);
        // A click toggles the box, so it is clicked only when unchecked; otherwise it would turn
        // off a check that is already set.
        if (!Check("keepBlackBox")->isChecked()) {
            Check("keepBlackBox")->click();
        }
        ASSERT_TRUE(State().KeepBlack);
        LoadOk(path);
        EXPECT_FALSE(State().RawMode);
        EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RGB LINEAR MODE"));
        EXPECT_EQ(Button("rawSwitchButton")->text(), QStringLiteral("RGB -> RAW"));
        EXPECT_TRUE(Button("zonesButton")->isEnabled());
        EXPECT_EQ(State().Gamma, 1.0F) << "linear data";
        EXPECT_FALSE(Check("keepBlackBox")->isEnabled()) << "no sensor values to keep black in";
        EXPECT_FALSE(Check("keepBlackBox")->isChecked());
        EXPECT_EQ(State().Bitmap.Channels, 3);
        EXPECT_FALSE(main->Controls().imagePane->Picture().isNull());
        const std::string panel = main->StatsText();
        EXPECT_NE(panel.find("no colour filter mosaic:"), std::string::npos) << panel;
        EXPECT_EQ(PanelAsCli(TextOf("imageCaption").toStdString(), panel),
                  CliReport({QString::fromStdString(path)}));

        // Messages from the loads are dropped so that the count below equals the number of refused
        // clicks.
        services.messages.clear();
        const int runs = main->AnalysisRuns();
        for (int click = 1; click <= 2; ++click) {
            Button("rawSwitchButton")->click();
            // Each click must bring its own message, unlike the notice for TIFF files, which comes
            // once. ASSERT keeps back() from being called on an empty list.
            ASSERT_EQ(services.messages.size(), static_cast<std::size_t>(click));
            EXPECT_EQ(services.messages.back().toStdString(),
                      "RAW mode needs a colour filter mosaic, and this camera raw file has none");
        }
        EXPECT_FALSE(State().RawMode);
        // The refusal must not use up the one-time notice that a TIFF file can still need.
        EXPECT_FALSE(State().RawNoticeShown);
        EXPECT_EQ(Button("rawSwitchButton")->text(), QStringLiteral("RGB -> RAW"));
        EXPECT_EQ(TextOf("modeLabel"), QStringLiteral("RGB LINEAR MODE"));
        EXPECT_EQ(main->AnalysisRuns(), runs) << "nothing analysed again";
        // A refused switch leaves the report as it was, besides the mode, the labels and the run
        // count checked above.
        EXPECT_EQ(main->StatsText(), panel);
        EXPECT_FALSE(main->Busy());
    }
    const QString shots = QStringLiteral(LEVRANO_BINARY_DIR "/screenshots");
    ASSERT_TRUE(QDir().mkpath(shots));
    EXPECT_TRUE(main->grab().save(shots + QStringLiteral("/camera_raw_no_mosaic_window.png")));
}

TEST_F(WindowTest, TheNoticeAboutSensorTiffsIsNotShownForCameraRaws) {
    const auto folder = ScratchFolder("app-camera-raw-notice");
    LoadOk(WriteGrbgDng(folder));
    services.messages.clear();
    Button("rawSwitchButton")->click();  // RAW -> RGB
    Button("rawSwitchButton")->click();  // and back
    // gtest evaluates the streamed text only when the check fails, so front() is reached only when
    // there is a message.
    EXPECT_TRUE(services.messages.empty()) << services.messages.front().toStdString();
    EXPECT_TRUE(State().RawMode);
    // The flag has to stay unset here, or the TIFF loaded next would not get its notice.
    EXPECT_FALSE(State().RawNoticeShown);

    // A TIFF still gets it, once.
    LoadOk(WriteRgb16Fixture(folder, "rgb16.tif"));
    // Cleared after the load, so that only what the two switches bring is counted.
    services.messages.clear();
    Button("rawSwitchButton")->click();
    Button("rawSwitchButton")->click();
    ASSERT_EQ(services.messages.size(), 1U);
    EXPECT_TRUE(services.messages[0].startsWith(
        QStringLiteral("In RAW mode only TIFF files obtained with DCRAW's options")));
}

TEST_F(WindowTest, AfterALoadTheStatisticsPanelShowsTheTopOfTheReport) {
    const auto folder = ScratchFolder("app-camera-raw-panel");
    const std::string path = WriteGrbgDng(folder);
    auto* panel = main->Controls().statsPanel;
    QScrollBar* bar = panel->verticalScrollBar();
    // A camera raw's report, sensor section included, runs longer than the panel. Loaded with
    // the panel at its top, and again with the panel scrolled down by the user.
    for (const bool scrolled : {false, true}) {
        SCOPED_TRACE(scrolled ? "scrolled" : "at the top");
        if (scrolled) {
            // The added 1 keeps the position off the top even for a range of 1, where half the
            // maximum rounds down to 0. The report from the first pass is still in the panel, so
            // there is a range to scroll in.
            bar->setValue(bar->maximum() / 2 + 1);
        }
        LoadOk(path);
        // The new report's scroll range is settled only once pending events have run; reading the
        // bar earlier could test the old layout.
        QCoreApplication::processEvents();
        // With a range of 0 the bar could only stand at 0, and the check below would pass whatever
        // the load did.
        ASSERT_GT(bar->maximum(), 0) << "the report fits: nothing to test";
        EXPECT_EQ(bar->value(), 0);
    }
}

}  // namespace
}  // namespace levrano::testing
