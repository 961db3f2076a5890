// The Zones command, its two toggles and the viewer buttons.

#include <QTimer>

#include "app/panes.h"
#include "tests/app/window_fixture.h"
#include "tests/support/gif_decode.h"

namespace levrano::testing {
namespace {

// Tall enough for a key bar of a few pixels.
constexpr std::uint32_t kWidth = 30;
constexpr std::uint32_t kHeight = 24;

class ZonesTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        folder = ScratchFolder(
            "app-zones-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        image = WriteRgb16Fixture(folder, "rgb16.tif", kWidth, kHeight);
        LoadOk(image);
        services.messages.clear();
    }

    std::string Map(char letter) const {
        return (folder / (std::string("rgb16_ZON_") + letter + ".gif")).string();
    }

    std::filesystem::path folder;
    std::string image;
};

TEST_F(ZonesTest, FirstRunShowsTheNoticeThenWritesAnselAdamsMapsWithKeyBar) {
    Button("cmdZones")->click();
    ASSERT_GE(services.messages.size(), 1U);
    EXPECT_EQ(services.messages[0].toStdString(),
              Crlf({"Only if image gamma is properly set, the f-stop zones will make sense. "
                    "Please check gamma.",
                    "", " sRGB: aprox. gamma 2.2 (some error in shadows)", " Adobe RGB: gamma 2.2",
                    " ProPhoto RGB: gamma 1.8", " Any DCRAW 16-bit output: gamma 1.0", "",
                    "(This message will not pop up again during this session)"}));
    for (char letter : {'R', 'G', 'B', 'L'}) {
        SCOPED_TRACE(letter);
        ASSERT_TRUE(std::filesystem::exists(Map(letter)));
        const DecodedGif map = DecodeGif(Map(letter));
        EXPECT_GT(map.Width, 30) << "the key bar widens the map";
        EXPECT_EQ(map.Height, 24);
    }
    services.messages.clear();
    Button("cmdZones")->click();
    for (const QString& message : services.messages) {
        EXPECT_FALSE(message.startsWith(QStringLiteral("Only if image gamma")))
            << "no second notice";
    }
    EXPECT_TRUE(std::filesystem::exists(Map('L')));
}

TEST_F(ZonesTest, TogglesSwitchCaptionsAndTheMapsFollowThem) {
    Button("cmdZonesType")->click();
    EXPECT_EQ(TextOf("cmdZonesType"), QStringLiteral("D"));
    Button("cmdZonesType")->click();
    EXPECT_EQ(TextOf("cmdZonesType"), QStringLiteral("A"));
    Button("cmdLegend")->click();
    EXPECT_EQ(TextOf("cmdLegend"), QStringLiteral("N"));

    Button("cmdZones")->click();
    const DecodedGif plain = DecodeGif(Map('L'));
    EXPECT_EQ(plain.Width, 30);
    EXPECT_EQ(plain.Height, 24);

    Button("cmdLegend")->click();
    EXPECT_EQ(TextOf("cmdLegend"), QStringLiteral("Y"));
    Button("cmdZonesType")->click();
    Button("cmdZones")->click();
    const DecodedGif digital = DecodeGif(Map('L'));
    EXPECT_GT(digital.Width, 30);
    // The captions survive a new load.
    LoadOk(image);
    EXPECT_EQ(TextOf("cmdZonesType"), QStringLiteral("D"));
    EXPECT_EQ(TextOf("cmdLegend"), QStringLiteral("Y"));
}

TEST_F(ZonesTest, ViewerButtonsShowTheMapsAfterARunAndBeepForAMissingOne) {
    for (const char* name : {"cmdImage0", "cmdImage1", "cmdImage2", "cmdImage3", "cmdImage4"}) {
        EXPECT_FALSE(Button(name)->isEnabled()) << name;
    }
    Button("cmdZones")->click();
    for (const char* name : {"cmdImage0", "cmdImage1", "cmdImage2", "cmdImage3", "cmdImage4"}) {
        EXPECT_TRUE(Button(name)->isEnabled()) << name;
    }
    const QImage photo = main->Controls().pctImagen->Picture();
    Button("cmdImage4")->click();
    const QImage luminance = main->Controls().pctImagen->Picture();
    EXPECT_NE(luminance, photo);
    Button("cmdImage1")->click();
    EXPECT_NE(main->Controls().pctImagen->Picture(), luminance);
    Button("cmdImage0")->click();
    EXPECT_EQ(main->Controls().pctImagen->Picture(), photo);

    std::filesystem::remove(Map('G'));
    const int beeps = services.beeps;
    const QImage before = main->Controls().pctImagen->Picture();
    Button("cmdImage2")->click();
    EXPECT_EQ(services.beeps, beeps + 1);
    EXPECT_EQ(main->Controls().pctImagen->Picture(), before);

    // Another image: the maps belong to the previous one.
    LoadOk(WriteRgb8Fixture(folder, "other.bmp"));
    EXPECT_FALSE(Button("cmdImage1")->isEnabled());
}

TEST_F(ZonesTest, CommandsArrivingDuringAMapRunAreRefused) {
    bool ranInside = false;
    QTimer::singleShot(0, main.get(), [&] {
        ranInside = main->CommandRunning();
        Button("cmdBlackTHUp2")->click();
        Button("cmdRAWHist")->click();
        Button("cmdSeleccionar")->click();
        Button("cmdLegend")->click();  // a caption only: the run took its choice already
    });
    const int dialogs = services.dialogs;
    Button("cmdZones")->click();
    ASSERT_TRUE(ranInside);
    EXPECT_EQ(State().BlackThreshold, 0);
    EXPECT_FALSE(State().RawMode);
    EXPECT_EQ(services.dialogs, dialogs);
    EXPECT_EQ(TextOf("cmdLegend"), QStringLiteral("N"));
    EXPECT_GT(DecodeGif(Map('R')).Width, 30) << "the run kept its key bar";
}

TEST_F(ZonesTest, RawModeDisablesZonesAndRgbEnablesThem) {
    Button("cmdRAWHist")->click();
    EXPECT_FALSE(Button("cmdZones")->isEnabled());
    Button("cmdRAWHist")->click();
    EXPECT_TRUE(Button("cmdZones")->isEnabled());
}

}  // namespace
}  // namespace levrano::testing
