// The Zones command, its two toggles and the viewer buttons.

#include <filesystem>
#include <fstream>

#include <QTimer>

#include "app/panes.h"
#include "tests/app/window_fixture.h"
#include "tests/support/gif_decode.h"

namespace levrano::testing {
namespace {

// Tall enough for a key bar of a few pixels.
constexpr std::uint32_t kWidth = 30;
constexpr std::uint32_t kHeight = 24;

// Each test starts with a loaded 30x24 16-bit image and an empty message list. The maps are
// expected beside that image, in the same scratch folder.
class ZonesTest : public WindowTest {
  protected:
    void SetUp() override {
        // Has to run first: it creates the windows that LoadOk clicks through.
        WindowTest::SetUp();
        folder = ScratchFolder("app-zones");
        image = WriteRgb16Fixture(folder, "rgb16.tif", kWidth, kHeight);
        LoadOk(image);
        services.messages.clear();
    }

    // Only builds the name, without checking that the file exists: Map('R') is rgb16_ZON_R.gif in
    // the scratch folder.
    std::string Map(char letter) const {
        return (folder / (std::string("rgb16_ZON_") + letter + ".gif")).string();
    }

    std::filesystem::path folder;
    std::string image;
};

TEST_F(ZonesTest, FirstRunShowsTheNoticeThenWritesAnselAdamsMapsWithKeyBar) {
    Button("zonesButton")->click();
    // Stops the test before messages[0] is read from an empty list. More messages may follow the
    // notice, so the count is a lower bound.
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
        // The bar adds columns and no rows: the width passes the image's 30 while the height stays
        // 24.
        EXPECT_GT(map.Width, 30) << "the key bar widens the map";
        EXPECT_EQ(map.Height, 24);
    }
    // Emptied so that the loop below sees the second run's messages alone.
    services.messages.clear();
    Button("zonesButton")->click();
    for (const QString& message : services.messages) {
        EXPECT_FALSE(message.startsWith(QStringLiteral("Only if image gamma")))
            << "no second notice";
    }
    EXPECT_TRUE(std::filesystem::exists(Map('L')));
}

TEST_F(ZonesTest, TogglesSwitchCaptionsAndTheMapsFollowThem) {
    // Two presses go round from A to D and back, so the first run below uses the A system, with
    // the key bar switched off.
    Button("zoneSystemButton")->click();
    EXPECT_EQ(TextOf("zoneSystemButton"), QStringLiteral("D"));
    Button("zoneSystemButton")->click();
    EXPECT_EQ(TextOf("zoneSystemButton"), QStringLiteral("A"));
    Button("keyBarButton")->click();
    EXPECT_EQ(TextOf("keyBarButton"), QStringLiteral("N"));

    Button("zonesButton")->click();
    const DecodedGif plain = DecodeGif(Map('L'));
    // Without the bar a map has exactly the image's size.
    EXPECT_EQ(plain.Width, 30);
    EXPECT_EQ(plain.Height, 24);

    Button("keyBarButton")->click();
    EXPECT_EQ(TextOf("keyBarButton"), QStringLiteral("Y"));
    Button("zoneSystemButton")->click();
    Button("zonesButton")->click();
    const DecodedGif digital = DecodeGif(Map('L'));
    EXPECT_GT(digital.Width, 30);
    // The captions survive a new load.
    LoadOk(image);
    // The window started at A, so a load that reset the choice would show here.
    EXPECT_EQ(TextOf("zoneSystemButton"), QStringLiteral("D"));
    EXPECT_EQ(TextOf("keyBarButton"), QStringLiteral("Y"));
}

TEST_F(ZonesTest, ViewerButtonsShowTheMapsAfterARunAndBeepForAMissingOne) {
    for (const char* name :
         {"viewerButton0", "viewerButton1", "viewerButton2", "viewerButton3", "viewerButton4"}) {
        EXPECT_FALSE(Button(name)->isEnabled()) << name;
    }
    Button("zonesButton")->click();
    for (const char* name :
         {"viewerButton0", "viewerButton1", "viewerButton2", "viewerButton3", "viewerButton4"}) {
        EXPECT_TRUE(Button(name)->isEnabled()) << name;
    }
    // Kept from before the first viewer press, so that viewerButton0 can be checked to bring back
    // the very same picture.
    const QImage photo = main->Controls().imagePane->Picture();
    Button("viewerButton4")->click();
    const QImage luminance = main->Controls().imagePane->Picture();
    EXPECT_NE(luminance, photo);
    Button("viewerButton1")->click();
    EXPECT_NE(main->Controls().imagePane->Picture(), luminance);
    Button("viewerButton0")->click();
    EXPECT_EQ(main->Controls().imagePane->Picture(), photo);

    // viewerButton2 stands for the G map. With its file gone, the press must add one beep and
    // leave the pane's picture alone, although the button was enabled by the run.
    std::filesystem::remove(Map('G'));
    const int beeps = services.beeps;
    const QImage before = main->Controls().imagePane->Picture();
    Button("viewerButton2")->click();
    EXPECT_EQ(services.beeps, beeps + 1);
    EXPECT_EQ(main->Controls().imagePane->Picture(), before);

    // Another image: the maps belong to the previous one.
    LoadOk(WriteRgb8Fixture(folder, "other.bmp"));
    EXPECT_FALSE(Button("viewerButton1")->isEnabled());
}

TEST_F(ZonesTest, CommandsArrivingDuringAMapRunAreRefused) {
    bool ranInside = false;
    // A zero timer fires only when events are processed, so queued here it goes off inside the
    // zones click below, while the run is still under way.
    QTimer::singleShot(0, main.get(), [&] {
        ranInside = main->CommandRunning();
        Button("blackPlus10Button")->click();
        Button("rawSwitchButton")->click();
        Button("openButton")->click();
        Button("keyBarButton")->click();  // a caption only: the run took its choice already
    });
    // Taken before the run, since the Open press inside the timer would raise it by one if it were
    // let through.
    const int dialogs = services.dialogs;
    Button("zonesButton")->click();
    // Without this the checks below could pass merely because the timer had not fired, or had
    // fired outside the run.
    ASSERT_TRUE(ranInside);
    EXPECT_EQ(State().BlackThreshold, 0);
    EXPECT_FALSE(State().RawMode);
    EXPECT_EQ(services.dialogs, dialogs);
    EXPECT_EQ(TextOf("keyBarButton"), QStringLiteral("N"));
    EXPECT_GT(DecodeGif(Map('R')).Width, 30) << "the run kept its key bar";
}

TEST_F(ZonesTest, RawModeDisablesZonesAndRgbEnablesThem) {
    // The first press enters raw mode and the second returns to RGB, so the button's state is
    // checked in both directions.
    Button("rawSwitchButton")->click();
    EXPECT_FALSE(Button("zonesButton")->isEnabled());
    Button("rawSwitchButton")->click();
    EXPECT_TRUE(Button("zonesButton")->isEnabled());
}

// After a load that fails or is refused, every output still belongs to the image analysed.
TEST_F(ZonesTest, OutputsAfterAFailedOrRefusedLoadAreNamedAfterTheAnalysedImage) {
    // Two ways to fail: a well-formed bitmap of a refused depth, and plain text under a .tif name.
    const std::string refused = WritePalette4Fixture(folder, "shallow.bmp");
    const std::string broken = (folder / "broken.tif").string();
    std::ofstream(broken) << "not an image";
    for (const std::string& bad : {refused, broken}) {
        SCOPED_TRACE(bad);
        services.messages.clear();
        // Load and not LoadOk, which would insist on a "DONE" status and no new message.
        Load(bad);
        EXPECT_EQ(services.messages.size(), 1U);
        EXPECT_EQ(TextOf("pathBox").toStdString(), image);
        Button("saveGifButton")->click();
        Button("zonesButton")->click();
        for (const char* stem : {"shallow", "broken"}) {
            for (const char* suffix :
                 {"_HIS.gif", "_ZON_R.gif", "_ZON_G.gif", "_ZON_B.gif", "_ZON_L.gif"}) {
                EXPECT_FALSE(std::filesystem::exists(folder / (std::string(stem) + suffix)))
                    << stem << suffix;
            }
        }
        EXPECT_TRUE(std::filesystem::exists(folder / "rgb16_HIS.gif"));
        EXPECT_EQ(DecodeGif(Map('L')).Height, static_cast<int>(kHeight));
        // Both outputs are removed so that the second round cannot pass on files left by the
        // first.
        std::filesystem::remove(folder / "rgb16_HIS.gif");
        std::filesystem::remove(Map('L'));
    }
}

// The window reads the file the kernel opens for the chosen path, and writes beside it.
TEST_F(ZonesTest, APathThroughASymbolicLinkIsFollowedNotShortened) {
    // The link leads to elsewhere/deep, so link/.. is elsewhere once the link is followed.
    // Shortening the text instead would drop both parts and give the scratch folder, where SetUp
    // put another rgb16.tif.
    const auto elsewhere = folder / "elsewhere" / "deep";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, folder / "link");
    // Same file name but 10 pixels wide instead of 30, so the width tells which of the two was
    // opened.
    WriteRgb16Fixture(folder / "elsewhere", "rgb16.tif", 10, 12);
    const std::string chosen = (folder / "link" / ".." / "rgb16.tif").string();
    LoadOk(chosen);
    // canonical() also resolves any links in the scratch folder's own path, so the comparison
    // holds wherever that folder lies.
    const std::string real =
        (std::filesystem::canonical(folder / "elsewhere") / "rgb16.tif").generic_string();
    EXPECT_EQ(TextOf("pathBox").toStdString(), real);
    EXPECT_EQ(State().ImageWidth, 10);  // not the 30-pixel image beside the link
    services.messages.clear();
    Button("zonesButton")->click();
    EXPECT_TRUE(std::filesystem::exists(folder / "elsewhere" / "rgb16_ZON_L.gif"));
    // SetUp's image was loaded but no maps were made for it in this test, so a map here would mean
    // the run wrote to the wrong folder.
    EXPECT_FALSE(std::filesystem::exists(Map('L'))) << "nothing beside the link";
}

}  // namespace
}  // namespace levrano::testing
