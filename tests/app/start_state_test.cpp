// The windows as they stand before any image is loaded.

#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QScrollBar>
#include <QTextEdit>
#include <QToolButton>

#include "app/main_window_layout.h"
#include "tests/app/window_fixture.h"
#include "util/product.h"

namespace levrano::testing {
namespace {

// Pins down how the main and intro windows look and behave before an image is loaded: places,
// captions, tips, enabled states, default values, and what cancelling, leaving and clicking a link
// do. The expected values are written out as literals, and the places are also compared with the
// layout table the window is built from, so a change on one side alone shows up. The main window's
// tests look controls up by object name in the fixture's window, while the intro window's layout
// test builds its own windows. Messages, dialog settings and opened addresses are read back from
// the services object the windows were given.
struct Placed {
    // The Qt object name, by which the tests find the widget; it also labels a failure through
    // SCOPED_TRACE.
    const char* name;
    int x, y, w, h;
};

// Every control at its place and size in client pixels, written out here rather than read from
// the window's own layout table so that a place moved in the table fails this test.
constexpr Placed kMainLayout[] = {
    {"imagePane", 16, 16, 369, 249},
    {"viewerButton0", 385, 16, 41, 25},
    {"viewerButton1", 385, 40, 41, 25},
    {"viewerButton2", 385, 64, 41, 25},
    {"viewerButton3", 385, 88, 41, 25},
    {"viewerButton4", 385, 112, 41, 25},
    {"fitModeLabel", 387, 251, 25, 17},
    {"pathBox", 16, 264, 329, 19},
    {"openButton", 344, 264, 41, 20},
    {"statsCaption", 448, 3, 105, 17},
    {"statsPanel", 448, 16, 337, 249},
    {"statusLine", 448, 264, 337, 19},
    {"scaleText", 16, 296, 273, 17},
    {"positionReadout", 304, 296, 81, 17},
    {"imageCaption", 448, 296, 177, 17},
    {"modeLabel", 656, 296, 129, 17},
    {"plotPane", 16, 312, 777, 265},
    {"sectorScrollBar", 16, 568, 769, 17},
    {"sectorText", 16, 587, 273, 19},
    {"snapshotButton", 304, 585, 81, 25},
    {"saveGifButton", 400, 585, 81, 25},
    {"zoomOutXButton", 504, 585, 41, 25},
    {"zoomXBox", 544, 585, 49, 25},
    {"zoomInXButton", 592, 585, 41, 25},
    {"zoomOutYButton", 656, 585, 41, 25},
    {"zoomYBox", 696, 585, 49, 25},
    {"zoomInYButton", 744, 585, 41, 25},
    {"zoomXCaption", 504, 609, 129, 17},
    {"zoomYCaption", 656, 609, 129, 17},
    {"channelBox0", 16, 608, 33, 14},
    {"channelBox1", 16, 632, 33, 14},
    {"channelBox2", 16, 656, 33, 14},
    {"linesBox", 56, 608, 97, 14},
    {"emptyLevelsBox", 56, 632, 129, 14},
    {"evDivisionsBox", 184, 608, 113, 13},
    {"labelsBox", 184, 632, 112, 17},
    {"gridBox", 184, 656, 112, 17},
    {"clippingBox", 56, 656, 121, 14},
    {"keepBlackBox", 304, 680, 145, 17},
    {"sampleStatsBox", 504, 680, 145, 17},
    {"rawSwitchButton", 304, 616, 81, 25},
    {"bayerButton0", 384, 616, 25, 25},
    {"bayerButton1", 408, 616, 25, 25},
    {"bayerButton2", 432, 616, 25, 25},
    {"bayerButton3", 456, 616, 25, 25},
    {"logSwitchButton", 304, 648, 81, 25},
    {"zonesButton", 400, 648, 48, 25},
    {"zoneSystemButton", 448, 648, 17, 25},
    {"keyBarButton", 464, 648, 17, 25},
    {"gammaCaption", 504, 640, 113, 17},
    {"gammaSlider", 504, 654, 97, 19},
    {"gammaBox", 600, 654, 33, 19},
    {"thresholdsCaption", 656, 626, 113, 17},
    {"blackMinus10Button", 656, 640, 25, 17},
    {"blackMinus1Button", 680, 640, 17, 17},
    {"blackThresholdBox", 696, 640, 49, 16},
    {"blackPlus1Button", 744, 640, 17, 17},
    {"blackPlus10Button", 760, 640, 25, 17},
    {"burntMinus10Button", 656, 656, 25, 17},
    {"burntMinus1Button", 680, 656, 17, 17},
    {"burntThresholdBox", 696, 656, 49, 16},
    {"burntPlus1Button", 744, 656, 17, 17},
    {"burntPlus10Button", 760, 656, 25, 17},
    {"exitButton", 704, 688, 81, 25},
    {"supportCaption", 128, 704, 393, 17},
    {"linkLabel", 525, 704, 150, 17},
};

// The size is that of the client area, without the title bar and border. It has to hold the whole
// layout: the plot pane reaches 16 + 777 = 793 of 801 across, and the support caption 704 + 17 =
// 721 of 724 down.
TEST_F(WindowTest, MainWindowOpensAtItsClientSizeAndCanGrowAndMaximise) {
    EXPECT_EQ(main->size(), QSize(801, 724));
    // A minimum below and a maximum above the opening size show that the window is not fixed; the
    // maximise button would be of little use otherwise.
    EXPECT_LT(main->minimumSize().width(), 801);
    EXPECT_GT(main->maximumSize().width(), 801);
    EXPECT_GT(main->maximumSize().height(), 724);
    EXPECT_TRUE(main->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(main->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_EQ(main->windowTitle(), QStringLiteral("Levrano v1.2"));
}

TEST_F(WindowTest, EveryControlStandsAtItsPlace) {
    for (const Placed& p : kMainLayout) {
        SCOPED_TRACE(p.name);
        auto* widget = Find<QWidget>(p.name);
        // Stops at the first missing control, because the next lines use the pointer.
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), QRect(p.x, p.y, p.w, p.h));
        // geometry() counts from the parent's corner, so the numbers are client pixels of the
        // window only while the window itself is the parent. A control moved into a container
        // could keep its numbers and still stand elsewhere.
        EXPECT_EQ(widget->parentWidget(), main.get());
    }
}

// Qt keeps child widgets in the order they were created, so comparing two vectors checks the order
// as well as the names. Raising or lowering a control changes its position in that list and would
// make this test fail.
TEST_F(WindowTest, TheLayoutTableListsEveryControlInTheOrderMade) {
    std::vector<std::string> made;
    for (const QWidget* control : main->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Widgets with this name prefix are direct children too but have no entry in the table, so
        // they are left out of the comparison.
        if (!control->objectName().startsWith(QStringLiteral("windowScroll"))) {
            made.push_back(control->objectName().toStdString());
        }
    }
    std::vector<std::string> listed;
    for (const app::ControlSpec& spec : app::kMainControls) {
        listed.emplace_back(spec.Name);
    }
    EXPECT_EQ(made, listed);
    // The literal places above cover the same controls, so the table cannot gain or lose one
    // unnoticed.
    std::set<std::string> placed;
    // Sets are compared here, so the literal places may stand in another order than the table;
    // only the names have to agree.
    for (const Placed& p : kMainLayout) {
        placed.insert(p.name);
    }
    EXPECT_EQ(placed, std::set<std::string>(listed.begin(), listed.end()));
}

// Compares the live widgets with the table's own entries, where the test above this one compares
// names and order. It catches code that changes a place, caption or tip after the window was built
// from the table.
TEST_F(WindowTest, EveryControlTakesItsPlaceCaptionAndTipFromTheLayoutTable) {
    for (const app::ControlSpec& spec : app::kMainControls) {
        // The lookups take a C string, so the name is copied into a string that lives for the
        // whole pass of the loop.
        const std::string name(spec.Name);
        SCOPED_TRACE(name);
        auto* widget = Find<QWidget>(name.c_str());
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), QRect(spec.X, spec.Y, spec.Width, spec.Height));
        // An empty caption or tip in the table means that nothing is compared, so a control whose
        // text comes from elsewhere does not fail here.
        if (!spec.Caption.empty()) {
            EXPECT_EQ(TextOf(name.c_str()).toStdString(), spec.Caption);
        }
        if (!spec.Tooltip.empty()) {
            EXPECT_EQ(widget->toolTip().toStdString(), spec.Tooltip);
        }
    }
}

TEST_F(WindowTest, OnlyLoadExitLinkAndReadOnlyBoxesAreUsableAtStart) {
    // A new control that is enabled at the start has to be added here as well as to the layout.
    // Everything else in the layout, apart from plain labels, must be disabled, which includes the
    // image pane and the zone button.
    const std::set<std::string> usable{"openButton", "exitButton",        "linkLabel",
                                       "pathBox",    "statsPanel",        "statusLine",
                                       "sectorText", "zoomXBox",          "zoomYBox",
                                       "gammaBox",   "blackThresholdBox", "burntThresholdBox"};
    for (const Placed& p : kMainLayout) {
        auto* widget = Find<QWidget>(p.name);
        // The link label is a QLabel too but reacts to clicks, so it is still checked. Comparing
        // with a std::string compares the text and not the two pointers.
        if (qobject_cast<QLabel*>(widget) != nullptr && p.name != std::string("linkLabel")) {
            continue;  // a label's enabled state does not matter
        }
        SCOPED_TRACE(p.name);
        // Works in both directions: a listed control that is disabled fails just as an unlisted
        // one that is enabled.
        EXPECT_EQ(widget->isEnabled(), usable.count(p.name) == 1);
    }
}

TEST_F(WindowTest, CaptionsAndStartTextsMatchTheDefaults) {
    // The texts a user sees before the first load, both fixed captions and starting values such as
    // 0 and 65535 for the thresholds. An empty text is compared as well, so a label that starts
    // with leftover words fails.
    const std::pair<const char*, const char*> texts[] = {
        {"viewerButton0", "Image"},
        {"viewerButton1", "R"},
        {"viewerButton2", "G"},
        {"viewerButton3", "B"},
        {"viewerButton4", "Lum"},
        {"fitModeLabel", "FIT"},
        {"pathBox", ""},
        {"openButton", "..."},
        {"statsCaption", "Stats"},
        {"statusLine", ""},
        {"scaleText", ""},
        {"positionReadout", ""},
        {"imageCaption", ""},
        {"modeLabel", "RGB LINEAR MODE"},
        {"sectorText", ""},
        {"snapshotButton", "Snapshot"},
        {"saveGifButton", "Save GIF"},
        {"zoomOutXButton", "-"},
        {"zoomXBox", "1/128x"},
        {"zoomInXButton", "+"},
        {"zoomOutYButton", "-"},
        {"zoomYBox", "1x"},
        {"zoomInYButton", "+"},
        {"zoomXCaption", "Zoom X"},
        {"zoomYCaption", "Zoom Y"},
        {"channelBox0", "R"},
        {"channelBox1", "G"},
        {"channelBox2", "B"},
        {"linesBox", "Lines histogram"},
        {"emptyLevelsBox", "Highlight empty levels"},
        {"evDivisionsBox", "Plot EV divisions"},
        {"labelsBox", "Plot labels"},
        {"gridBox", "Plot grids"},
        {"sampleStatsBox", "Sample statistics"},
        {"rawSwitchButton", "RGB -> RAW"},
        {"logSwitchButton", "Linear -> Log"},
        {"zonesButton", "Zones"},
        {"zoneSystemButton", "A"},
        {"keyBarButton", "Y"},
        {"gammaCaption", "Image encoded gamma"},
        {"thresholdsCaption", "Black/Sat thresholds"},
        {"blackMinus10Button", "<<"},
        {"blackMinus1Button", "<"},
        {"blackThresholdBox", "0"},
        {"blackPlus1Button", ">"},
        {"blackPlus10Button", ">>"},
        {"burntMinus10Button", "<<"},
        {"burntMinus1Button", "<"},
        {"burntThresholdBox", "65535"},
        {"burntPlus1Button", ">"},
        {"burntPlus10Button", ">>"},
        {"exitButton", "Exit"},
        {"linkLabel", "www.levrano.example"},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TextOf(name).toStdString(), text);
    }
    // The statistics panel is a rich text widget and is read through its plain text, apart from
    // the table.
    EXPECT_TRUE(Find<QTextEdit>("statsPanel")->toPlainText().isEmpty());
    // fromUtf8 is given a pointer without a length and reads up to the terminating zero, so the
    // constant has to end with one.
    EXPECT_TRUE(TextOf("supportCaption").contains(QString::fromUtf8(kSupportContact.data())));
    // The gamma box uses the desktop's decimal mark.
    const QString mark = QLocale::system().decimalPoint();
    EXPECT_EQ(TextOf("gammaBox"), QStringLiteral("2") + mark + QStringLiteral("2"));
}

TEST_F(WindowTest, OptionsAndScrollBarsStartAtTheirDefaults) {
    for (const char* name : {"channelBox0", "channelBox1", "channelBox2", "labelsBox", "gridBox"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Check(name)->isChecked());
    }
    for (const char* name : {"linesBox", "emptyLevelsBox", "evDivisionsBox"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Check(name)->isChecked());
    }
    // Of the four pattern buttons just the first, RGGB, is down, so a raw analysis has a defined
    // pattern without any click.
    EXPECT_TRUE(Find<QToolButton>("bayerButton0")->isChecked());
    for (const char* name : {"bayerButton1", "bayerButton2", "bayerButton3"}) {
        EXPECT_FALSE(Find<QToolButton>(name)->isChecked()) << name;
    }
    // The slider holds tenths, as a scroll bar knows whole numbers only: 10 to 22 stands for gamma
    // 1.0 to 2.2. It starts at 22, in step with the 2.2 of the gamma box.
    auto* gamma = Find<QScrollBar>("gammaSlider");
    EXPECT_EQ(gamma->minimum(), 10);
    EXPECT_EQ(gamma->maximum(), 22);
    EXPECT_EQ(gamma->value(), 22);
    // Sectors count from 1, and equal limits leave the bar a single position, so there is nothing
    // to scroll yet.
    auto* sector = Find<QScrollBar>("sectorScrollBar");
    EXPECT_EQ(sector->minimum(), 1);
    EXPECT_EQ(sector->maximum(), 1);
    EXPECT_EQ(sector->value(), 1);
    // The timer must rest until the gamma is changed; a running one would tick every 100 ms with
    // no image to work on.
    EXPECT_FALSE(main->Controls().gammaTimer->isActive());
    EXPECT_EQ(main->Controls().gammaTimer->interval(), 100);
}

TEST_F(WindowTest, TooltipsNameWhatTheControlsDo) {
    // Written out apart from the layout table, as the places are. Tips are compared whole, so a
    // limit that changes, such as 512 or 65024, has to be changed in the text here too.
    const std::pair<const char*, const char*> tips[] = {
        {"imagePane", "Double click on display area to fit/stretch/release image"},
        {"pathBox", "Currently loaded image"},
        {"openButton", "Load image"},
        {"statusLine", "Status bar"},
        {"snapshotButton", "Copy histogram plot to Clipboard"},
        {"saveGifButton", "Save histogram plot in GIF format"},
        {"zoomOutXButton", "Zoom X Out"},
        {"zoomInXButton", "Zoom X In"},
        {"zoomOutYButton", "Zoom Y Out"},
        {"zoomInYButton", "Zoom Y In"},
        {"channelBox0", "Show/hide red channel"},
        {"channelBox1", "Show/hide green channel"},
        {"channelBox2", "Show/hide blue channel"},
        {"linesBox", "Histogram type"},
        {"emptyLevelsBox", "Highlight completely empty levels on all 3 channels"},
        {"evDivisionsBox", "Plot EV divisions (it will only make sense with proper gamma set)"},
        {"labelsBox", "Plot labels (levels or EV)"},
        {"gridBox", "Plot grids"},
        {"rawSwitchButton",
         "Switch between RGB or RAW histogram (dcraw -D[/-d -r 1 1 1 1] -4 -T -t 0 required for "
         "RAW mode)"},
        {"bayerButton0", "RGGB Bayer pattern"},
        {"bayerButton1", "BGGR Bayer pattern"},
        {"bayerButton2", "GRBG Bayer pattern"},
        {"bayerButton3", "GBRG Bayer pattern"},
        {"logSwitchButton",
         "Switch between linear or log histogram (log only makes sense with proper gamma set)"},
        {"zonesButton",
         "Generate R, G, B and luminance f-stop distribution images in GIF format (it will only "
         "make sense with proper gamma set)"},
        {"zoneSystemButton",
         "Switch between Ansel Adams (11 zones) or Digital 16-bit (16+2 zones) Zone System"},
        {"keyBarButton", "Show or not a key bar in the f-stop distribution images"},
        {"gammaBox",
         "Gamma value with which image was encoded (2.2 in Adobe RGB and aprox. 2.2 in sRGB, 1.8 "
         "in ProPhoto RGB)"},
        {"thresholdsCaption",
         "Threshold values to consider a pixel black or burnt in 'Stats' and 'Zones'. Reloading "
         "needed"},
        {"blackMinus10Button", "Black threshold -10"},
        {"blackPlus1Button", "Black threshold +1"},
        {"blackThresholdBox",
         "Threshold value (0..512) to consider a pixel black in 'Stats' and 'Zones'. Reloading "
         "needed"},
        {"burntMinus1Button", "Burnt threshold -1"},
        {"burntPlus10Button", "Burnt threshold +10"},
        {"burntThresholdBox",
         "Threshold value (65024..65535) to consider a pixel burnt in 'Stats' and 'Zones'. "
         "Reloading needed"},
        {"linkLabel", "Go to www.levrano.example"},
    };
    for (const auto& [name, tip] : tips) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Find<QWidget>(name)->toolTip().toStdString(), tip);
    }
}

TEST_F(WindowTest, StartValuesOfTheStateHoldBeforeAnyLoad) {
    // Zero for the bit depth and level scale, together with an empty histogram, marks the state
    // without an image. Code that divides by the scale or reads levels has to look at ImageLoaded
    // or the sizes first.
    EXPECT_FALSE(State().ImageLoaded);
    EXPECT_EQ(State().BitDepth, 0);
    EXPECT_EQ(State().LevelScale, 0);
    EXPECT_TRUE(State().Histo[0].empty());
    // The F matters: 2.2 has no exact binary form, so a float compared with the double 2.2 would
    // not be equal.
    EXPECT_EQ(State().Gamma, 2.2F);
    EXPECT_FALSE(main->Busy());
    EXPECT_FALSE(main->CommandRunning());
}

TEST_F(WindowTest, CancelBeforeAnyLoadOnlyShowsTheMessage) {
    Load("");
    // Exactly one message is allowed, and the check is fatal because the next line reads the first
    // entry.
    ASSERT_EQ(services.messages.size(), 1U);
    EXPECT_EQ(services.messages[0], QStringLiteral("No image has been selected"));
    EXPECT_EQ(services.dialogTitle, QStringLiteral("Open image file"));
    EXPECT_TRUE(services.dialogFilter.startsWith(QStringLiteral("Image files (")));
    // Looks for each pattern inside the filter text, which leaves the order and the separators
    // open.
    for (const char* pattern : {"*.tif", "*.tiff", "*.jpg", "*.jpeg", "*.bmp", "*.png", "*.heic",
                                "*.heif", "*.avif", "*.jxl", "*.webp"}) {
        EXPECT_TRUE(services.dialogFilter.contains(QString::fromLatin1(pattern))) << pattern;
    }
    // No image has been loaded yet, so there is no earlier folder for the dialog to start in.
    EXPECT_TRUE(services.dialogFolder.isEmpty());
    // From here on the window must look just as it did before the attempt: nothing loaded, the
    // controls still disabled and the status line still empty.
    EXPECT_FALSE(State().ImageLoaded);
    EXPECT_FALSE(Button("zonesButton")->isEnabled());
    EXPECT_FALSE(Find<QWidget>("imagePane")->isEnabled());
    EXPECT_TRUE(TextOf("statusLine").isEmpty());
}

TEST_F(WindowTest, ExitWithoutImageEndsTheProgram) {
    int exits = 0;
    // The window only emits a signal and leaves ending the program to whoever listens, so the test
    // process keeps running. The lambda is called directly during click(), and the count can be
    // read on the next line.
    QObject::connect(main.get(), &app::MainWindow::ExitRequested, [&] { ++exits; });
    Button("exitButton")->click();
    EXPECT_EQ(exits, 1);
    // The window has to be gone from the screen as well; the signal alone is not enough.
    EXPECT_FALSE(main->isVisible());
}

TEST_F(WindowTest, LinkLabelsAndDonationPictureOpenTheirAddresses) {
    // Sends a full press and release at a point 3 pixels inside the widget, so it works for small
    // pictures and labels alike. Both events go straight to the widget, wherever the real pointer
    // is.
    auto click = [](QWidget* widget) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(3, 3), QPointF(3, 3),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &press);
        QCoreApplication::sendEvent(widget, &release);
    };
    click(Find<QWidget>("linkLabel"));
    // Both windows have a control of this name, so the search has to start from the intro window
    // to reach the second one.
    click(intro->findChild<QWidget*>(QStringLiteral("linkLabel")));
    click(intro->findChild<QWidget*>(QStringLiteral("donatePicture")));
    // One address for each click, kept in the order of the clicks; a click that opened nothing or
    // opened twice would upset the count.
    ASSERT_EQ(services.addresses.size(), 3U);
    EXPECT_EQ(services.addresses[0], QStringLiteral("www.levrano.example"));
    EXPECT_EQ(services.addresses[1], QStringLiteral("www.levrano.example"));
    EXPECT_EQ(services.addresses[2], QStringLiteral("www.levrano.example/donate"));
}

TEST(IntroWindow, HoldsItsControlsAtTheirPlaces) {
    // Destruction runs backwards, so the intro window goes first and the services last, after both
    // windows that were given them. The intro window needs a main window to be built, even though
    // only the intro is checked.
    FakeServices services;
    app::MainWindow mainWindow(services);
    app::IntroWindow intro(services, mainWindow);
    EXPECT_EQ(intro.size(), QSize(400, 173));
    // Without these three hints the title bar offers no maximise, minimise or close button.
    EXPECT_FALSE(intro.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(intro.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(intro.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    const auto* frame = intro.findChild<QGroupBox*>(QStringLiteral("introFrame"));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->geometry(), QRect(8, 6, 384, 155));
    // These places count from the frame's corner, not the window's: the link label at 168,72
    // stands at 176,78 in the window, as the frame starts at 8,6. The parent check below keeps
    // that reading valid.
    const std::pair<const char*, QRect> places[] = {
        {"linkLabel", QRect(168, 72, 145, 17)},
        {"artworkPicture", QRect(24, 16, 129, 129)},
        {"donatePicture", QRect(184, 109, 62, 31)},
        {"startButton", QRect(280, 112, 81, 25)},
    };
    for (const auto& [name, rect] : places) {
        const auto* widget = intro.findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(widget, nullptr) << name;
        EXPECT_EQ(widget->geometry(), rect) << name;
        EXPECT_EQ(widget->parentWidget(), frame) << name;
    }
    const auto* product = intro.findChild<QLabel*>(QStringLiteral("productLabel"));
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->text(), QStringLiteral("Levrano v1.2"));
    // Only the position is compared for this label and the contact label; their sizes are left
    // open.
    EXPECT_EQ(product->pos(), QPoint(168, 16));
    EXPECT_TRUE(product->font().bold());
    const auto* contact = intro.findChild<QLabel*>(QStringLiteral("contactLabel"));
    ASSERT_NE(contact, nullptr);
    EXPECT_EQ(contact->text(), QStringLiteral("Contact: support@levrano.example"));
    EXPECT_EQ(contact->pos(), QPoint(168, 56));
    EXPECT_EQ(intro.findChild<QWidget*>(QStringLiteral("donatePicture"))->toolTip(),
              QStringLiteral("Support Levrano"));
    EXPECT_EQ(intro.findChild<QWidget*>(QStringLiteral("linkLabel"))->toolTip(),
              QStringLiteral("Go to www.levrano.example"));
    // A picture that could not be loaded leaves a null pixmap and an empty area, which the
    // geometry checks above would not notice.
    EXPECT_FALSE(intro.findChild<QLabel*>(QStringLiteral("artworkPicture"))->pixmap().isNull());
}

}  // namespace
}  // namespace levrano::testing
