// The windows as they stand before any image is loaded.

#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QToolButton>

#include "tests/app/window_fixture.h"
#include "util/product.h"

namespace levrano::testing {
namespace {

struct Placed {
    const char* name;
    int x, y, w, h;
};

// Every control at its place and size in client pixels.
constexpr Placed kMainLayout[] = {
    {"pctImagen", 16, 16, 369, 249},       {"cmdImage0", 385, 16, 41, 25},
    {"cmdImage1", 385, 40, 41, 25},        {"cmdImage2", 385, 64, 41, 25},
    {"cmdImage3", 385, 88, 41, 25},        {"cmdImage4", 385, 112, 41, 25},
    {"lblFitMode", 387, 251, 25, 17},      {"txtRuta", 16, 264, 329, 19},
    {"cmdSeleccionar", 344, 264, 41, 20},  {"Label1", 448, 3, 105, 17},
    {"txtStatus", 448, 16, 337, 249},      {"txtAction", 448, 264, 337, 19},
    {"txtHistoMax", 16, 296, 273, 17},     {"lblPos", 304, 296, 81, 17},
    {"lblImage", 448, 296, 177, 17},       {"lblMode", 656, 296, 129, 17},
    {"pctHistogram", 16, 312, 777, 265},   {"hscHistogram", 16, 568, 769, 17},
    {"txtTramo", 16, 587, 273, 19},        {"cmdSnapshot", 304, 585, 81, 25},
    {"cmdSaveGIF", 400, 585, 81, 25},      {"cmdZoomOutX", 504, 585, 41, 25},
    {"txtHistZoomX", 544, 585, 49, 25},    {"cmdZoomInX", 592, 585, 41, 25},
    {"cmdZoomOutY", 656, 585, 41, 25},     {"txtHistZoomY", 696, 585, 49, 25},
    {"cmdZoomInY", 744, 585, 41, 25},      {"Label3", 504, 609, 129, 17},
    {"Label2", 656, 609, 129, 17},         {"chkHistoRGB0", 16, 608, 33, 14},
    {"chkHistoRGB1", 16, 632, 33, 14},     {"chkHistoRGB2", 16, 656, 33, 14},
    {"chkLinesHist", 56, 608, 97, 14},     {"chkEmptyLevels", 56, 632, 129, 14},
    {"chkEVDivision", 184, 608, 113, 13},  {"chkEVLabel", 184, 632, 112, 17},
    {"chkGrid", 184, 656, 112, 17},        {"cmdRAWHist", 304, 616, 81, 25},
    {"optRGGB0", 384, 616, 25, 25},        {"optRGGB1", 408, 616, 25, 25},
    {"optRGGB2", 432, 616, 25, 25},        {"optRGGB3", 456, 616, 25, 25},
    {"cmdLogHist", 304, 648, 81, 25},      {"cmdZones", 400, 648, 48, 25},
    {"cmdZonesType", 448, 648, 17, 25},    {"cmdLegend", 464, 648, 17, 25},
    {"Label4", 504, 640, 113, 17},         {"hscGamma", 504, 654, 97, 19},
    {"txtGamma", 600, 654, 33, 19},        {"Label6", 656, 626, 113, 17},
    {"cmdBlackTHDown2", 656, 640, 25, 17}, {"cmdBlackTHDown", 680, 640, 17, 17},
    {"txtBlackTH", 696, 640, 49, 16},      {"cmdBlackTHUp", 744, 640, 17, 17},
    {"cmdBlackTHUp2", 760, 640, 25, 17},   {"cmdBurntTHDown2", 656, 656, 25, 17},
    {"cmdBurntTHDown", 680, 656, 17, 17},  {"txtBurntTH", 696, 656, 49, 16},
    {"cmdBurntTHUp", 744, 656, 17, 17},    {"cmdBurntTHUp2", 760, 656, 25, 17},
    {"cmdSalir", 704, 688, 81, 25},        {"Label5", 128, 704, 393, 17},
    {"lblLink", 525, 704, 150, 17},
};

TEST_F(WindowTest, MainWindowIsFixedAtItsClientSizeWithoutMaximise) {
    EXPECT_EQ(main->size(), QSize(801, 724));
    EXPECT_EQ(main->minimumSize(), main->maximumSize());
    EXPECT_FALSE(main->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(main->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_EQ(main->windowTitle(), QStringLiteral("Levrano v1.2"));
}

TEST_F(WindowTest, EveryControlStandsAtItsPlace) {
    for (const Placed& p : kMainLayout) {
        SCOPED_TRACE(p.name);
        auto* widget = Find<QWidget>(p.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->geometry(), QRect(p.x, p.y, p.w, p.h));
        EXPECT_EQ(widget->parentWidget(), main.get());
    }
}

TEST_F(WindowTest, OnlyLoadExitLinkAndReadOnlyBoxesAreUsableAtStart) {
    const std::set<std::string> usable{"cmdSeleccionar", "cmdSalir",  "lblLink",    "txtRuta",
                                       "txtStatus",      "txtAction", "txtTramo",   "txtHistZoomX",
                                       "txtHistZoomY",   "txtGamma",  "txtBlackTH", "txtBurntTH"};
    for (const Placed& p : kMainLayout) {
        auto* widget = Find<QWidget>(p.name);
        if (qobject_cast<QLabel*>(widget) != nullptr && p.name != std::string("lblLink")) {
            continue;  // a label's enabled state does not matter
        }
        SCOPED_TRACE(p.name);
        EXPECT_EQ(widget->isEnabled(), usable.count(p.name) == 1);
    }
}

TEST_F(WindowTest, CaptionsAndStartTextsMatchTheDefaults) {
    const std::pair<const char*, const char*> texts[] = {
        {"cmdImage0", "Image"},
        {"cmdImage1", "R"},
        {"cmdImage2", "G"},
        {"cmdImage3", "B"},
        {"cmdImage4", "Lum"},
        {"lblFitMode", "FIT"},
        {"txtRuta", ""},
        {"cmdSeleccionar", "..."},
        {"Label1", "Stats"},
        {"txtAction", ""},
        {"txtHistoMax", ""},
        {"lblPos", ""},
        {"lblImage", ""},
        {"lblMode", "RGB LINEAR MODE"},
        {"txtTramo", ""},
        {"cmdSnapshot", "Snapshot"},
        {"cmdSaveGIF", "Save GIF"},
        {"cmdZoomOutX", "-"},
        {"txtHistZoomX", "1/128x"},
        {"cmdZoomInX", "+"},
        {"cmdZoomOutY", "-"},
        {"txtHistZoomY", "1x"},
        {"cmdZoomInY", "+"},
        {"Label3", "Zoom X"},
        {"Label2", "Zoom Y"},
        {"chkHistoRGB0", "R"},
        {"chkHistoRGB1", "G"},
        {"chkHistoRGB2", "B"},
        {"chkLinesHist", "Lines histogram"},
        {"chkEmptyLevels", "Highlight empty levels"},
        {"chkEVDivision", "Plot EV divisions"},
        {"chkEVLabel", "Plot labels"},
        {"chkGrid", "Plot grids"},
        {"cmdRAWHist", "RGB -> RAW"},
        {"cmdLogHist", "Linear -> Log"},
        {"cmdZones", "Zones"},
        {"cmdZonesType", "A"},
        {"cmdLegend", "Y"},
        {"Label4", "Image encoded gamma"},
        {"Label6", "Black/Sat thresholds"},
        {"cmdBlackTHDown2", "<<"},
        {"cmdBlackTHDown", "<"},
        {"txtBlackTH", "0"},
        {"cmdBlackTHUp", ">"},
        {"cmdBlackTHUp2", ">>"},
        {"cmdBurntTHDown2", "<<"},
        {"cmdBurntTHDown", "<"},
        {"txtBurntTH", "65535"},
        {"cmdBurntTHUp", ">"},
        {"cmdBurntTHUp2", ">>"},
        {"cmdSalir", "Exit"},
        {"lblLink", "www.levrano.example"},
    };
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TextOf(name).toStdString(), text);
    }
    EXPECT_TRUE(Find<QPlainTextEdit>("txtStatus")->toPlainText().isEmpty());
    EXPECT_TRUE(TextOf("Label5").contains(QString::fromUtf8(kSupportContact.data())));
    // The gamma box uses the desktop's decimal mark.
    const QString mark = QLocale::system().decimalPoint();
    EXPECT_EQ(TextOf("txtGamma"), QStringLiteral("2") + mark + QStringLiteral("2"));
}

TEST_F(WindowTest, OptionsAndScrollBarsStartAtTheirDefaults) {
    for (const char* name :
         {"chkHistoRGB0", "chkHistoRGB1", "chkHistoRGB2", "chkEVLabel", "chkGrid"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Check(name)->isChecked());
    }
    for (const char* name : {"chkLinesHist", "chkEmptyLevels", "chkEVDivision"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Check(name)->isChecked());
    }
    EXPECT_TRUE(Find<QToolButton>("optRGGB0")->isChecked());
    for (const char* name : {"optRGGB1", "optRGGB2", "optRGGB3"}) {
        EXPECT_FALSE(Find<QToolButton>(name)->isChecked()) << name;
    }
    auto* gamma = Find<QScrollBar>("hscGamma");
    EXPECT_EQ(gamma->minimum(), 10);
    EXPECT_EQ(gamma->maximum(), 22);
    EXPECT_EQ(gamma->value(), 22);
    auto* sector = Find<QScrollBar>("hscHistogram");
    EXPECT_EQ(sector->minimum(), 1);
    EXPECT_EQ(sector->maximum(), 1);
    EXPECT_EQ(sector->value(), 1);
    EXPECT_FALSE(main->Controls().timGamma->isActive());
    EXPECT_EQ(main->Controls().timGamma->interval(), 100);
}

TEST_F(WindowTest, TooltipsNameWhatTheControlsDo) {
    const std::pair<const char*, const char*> tips[] = {
        {"pctImagen", "Double click on display area to fit/stretch/release image"},
        {"txtRuta", "Currently loaded image"},
        {"cmdSeleccionar", "Load image"},
        {"txtAction", "Status bar"},
        {"cmdSnapshot", "Copy histogram plot to Clipboard"},
        {"cmdSaveGIF", "Save histogram plot in GIF format"},
        {"cmdZoomOutX", "Zoom X Out"},
        {"cmdZoomInX", "Zoom X In"},
        {"cmdZoomOutY", "Zoom Y Out"},
        {"cmdZoomInY", "Zoom Y In"},
        {"chkHistoRGB0", "Show/hide red channel"},
        {"chkHistoRGB1", "Show/hide green channel"},
        {"chkHistoRGB2", "Show/hide blue channel"},
        {"chkLinesHist", "Histogram type"},
        {"chkEmptyLevels", "Highlight completely empty levels on all 3 channels"},
        {"chkEVDivision", "Plot EV divisions (it will only make sense with proper gamma set)"},
        {"chkEVLabel", "Plot labels (levels or EV)"},
        {"chkGrid", "Plot grids"},
        {"cmdRAWHist",
         "Switch between RGB or RAW histogram (dcraw -D[/-d -r 1 1 1 1] -4 -T -t 0 required for "
         "RAW mode)"},
        {"optRGGB0", "RGGB Bayer pattern"},
        {"optRGGB1", "BGGR Bayer pattern"},
        {"optRGGB2", "GRBG Bayer pattern"},
        {"optRGGB3", "GBRG Bayer pattern"},
        {"cmdLogHist",
         "Switch between linear or log histogram (log only makes sense with proper gamma set)"},
        {"cmdZones",
         "Generate R, G, B and luminance f-stop distribution images in GIF format (it will only "
         "make sense with proper gamma set)"},
        {"cmdZonesType",
         "Switch between Ansel Adams (11 zones) or Digital 16-bit (16+2 zones) Zone System"},
        {"cmdLegend", "Show or not a key bar in the f-stop distribution images"},
        {"txtGamma",
         "Gamma value with which image was encoded (2.2 in Adobe RGB and aprox. 2.2 in sRGB, 1.8 "
         "in ProPhoto RGB)"},
        {"Label6",
         "Threshold values to consider a pixel black or burnt in 'Stats' and 'Zones'. Reloading "
         "needed"},
        {"cmdBlackTHDown2", "Black threshold -10"},
        {"cmdBlackTHUp", "Black threshold +1"},
        {"txtBlackTH",
         "Threshold value (0..512) to consider a pixel black in 'Stats' and 'Zones'. Reloading "
         "needed"},
        {"cmdBurntTHDown", "Burnt threshold -1"},
        {"cmdBurntTHUp2", "Burnt threshold +10"},
        {"txtBurntTH",
         "Threshold value (65024..65535) to consider a pixel burnt in 'Stats' and 'Zones'. "
         "Reloading needed"},
        {"lblLink", "Go to www.levrano.example"},
    };
    for (const auto& [name, tip] : tips) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Find<QWidget>(name)->toolTip().toStdString(), tip);
    }
}

TEST_F(WindowTest, StartValuesOfTheStateHoldBeforeAnyLoad) {
    EXPECT_FALSE(State().ImageLoaded);
    EXPECT_EQ(State().BitDepth, 0);
    EXPECT_EQ(State().LevelScale, 0);
    EXPECT_TRUE(State().Histo[0].empty());
    EXPECT_EQ(State().Gamma, 2.2F);
    EXPECT_FALSE(main->Busy());
    EXPECT_FALSE(main->CommandRunning());
}

TEST_F(WindowTest, CancelBeforeAnyLoadOnlyShowsTheMessage) {
    Load("");
    ASSERT_EQ(services.messages.size(), 1U);
    EXPECT_EQ(services.messages[0], QStringLiteral("No image has been selected"));
    EXPECT_EQ(services.dialogTitle, QStringLiteral("Open image file"));
    EXPECT_TRUE(services.dialogFilter.startsWith(QStringLiteral("Image files (")));
    for (const char* pattern : {"*.tif", "*.tiff", "*.jpg", "*.jpeg", "*.bmp"}) {
        EXPECT_TRUE(services.dialogFilter.contains(QString::fromLatin1(pattern))) << pattern;
    }
    EXPECT_TRUE(services.dialogFolder.isEmpty());
    EXPECT_FALSE(State().ImageLoaded);
    EXPECT_FALSE(Button("cmdZones")->isEnabled());
    EXPECT_FALSE(Find<QWidget>("pctImagen")->isEnabled());
    EXPECT_TRUE(TextOf("txtAction").isEmpty());
}

TEST_F(WindowTest, ExitWithoutImageEndsTheProgram) {
    int exits = 0;
    QObject::connect(main.get(), &app::MainWindow::ExitRequested, [&] { ++exits; });
    Button("cmdSalir")->click();
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(main->isVisible());
}

TEST_F(WindowTest, LinkLabelsAndDonationPictureOpenTheirAddresses) {
    auto click = [](QWidget* widget) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), QPointF(3, 3), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(3, 3), QPointF(3, 3),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &press);
        QCoreApplication::sendEvent(widget, &release);
    };
    click(Find<QWidget>("lblLink"));
    click(intro->findChild<QWidget*>(QStringLiteral("lblLink")));
    click(intro->findChild<QWidget*>(QStringLiteral("pctDonate")));
    ASSERT_EQ(services.addresses.size(), 3U);
    EXPECT_EQ(services.addresses[0], QStringLiteral("www.levrano.example"));
    EXPECT_EQ(services.addresses[1], QStringLiteral("www.levrano.example"));
    EXPECT_EQ(services.addresses[2], QStringLiteral("www.levrano.example/donate"));
}

TEST(IntroWindow, HoldsItsControlsAtTheirPlaces) {
    FakeServices services;
    app::MainWindow mainWindow(services);
    app::IntroWindow intro(services, mainWindow);
    EXPECT_EQ(intro.size(), QSize(400, 173));
    EXPECT_FALSE(intro.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(intro.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(intro.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    const auto* frame = intro.findChild<QGroupBox*>(QStringLiteral("Frame1"));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->geometry(), QRect(8, 6, 384, 155));
    const std::pair<const char*, QRect> places[] = {
        {"lblLink", QRect(168, 72, 145, 17)},
        {"Picture1", QRect(24, 16, 129, 129)},
        {"pctDonate", QRect(184, 109, 62, 31)},
        {"cmdStart", QRect(280, 112, 81, 25)},
    };
    for (const auto& [name, rect] : places) {
        const auto* widget = intro.findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(widget, nullptr) << name;
        EXPECT_EQ(widget->geometry(), rect) << name;
        EXPECT_EQ(widget->parentWidget(), frame) << name;
    }
    const auto* product = intro.findChild<QLabel*>(QStringLiteral("lblCompanyProduct"));
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->text(), QStringLiteral("Levrano v1.2"));
    EXPECT_EQ(product->pos(), QPoint(168, 16));
    EXPECT_TRUE(product->font().bold());
    const auto* contact = intro.findChild<QLabel*>(QStringLiteral("lblContact"));
    ASSERT_NE(contact, nullptr);
    EXPECT_EQ(contact->text(), QStringLiteral("Contact: support@levrano.example"));
    EXPECT_EQ(contact->pos(), QPoint(168, 56));
    EXPECT_EQ(intro.findChild<QWidget*>(QStringLiteral("pctDonate"))->toolTip(),
              QStringLiteral("Support Levrano"));
    EXPECT_EQ(intro.findChild<QWidget*>(QStringLiteral("lblLink"))->toolTip(),
              QStringLiteral("Go to www.levrano.example"));
    EXPECT_FALSE(intro.findChild<QLabel*>(QStringLiteral("Picture1"))->pixmap().isNull());
}

}  // namespace
}  // namespace levrano::testing
