// Pictures above the window's budget: read band by band, shown from a smaller copy made in the
// analysis's own pass, analysed as the held picture is.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <QDir>
#include <QMouseEvent>
#include <QScrollBar>

#include "analysis/streamed_picture.h"
#include "app/panes.h"
#include "imaging/jpeg_writer.h"
#include "imaging/raster_component.h"
#include "tests/app/window_fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/tiff_fixture.h"
#include "zones/zone_maps.h"
#include "zones/zone_names.h"

namespace levrano::testing {
namespace {

/// A budget for a 24x16 copy: a quarter of the sides of the 96x64 pictures below.
constexpr std::uint64_t kQuarterBudget = std::uint64_t{24} * 16 * 4;

// The window takes the decimal mark from Qt's locale data and the tool from the C library's:
// the figures must agree whichever mark each one uses.
std::string WithPointMarks(std::string text) {
    std::erase(text, '\r');
    std::replace(text.begin(), text.end(), ',', '.');
    return text;
}

// As the command-line tool prints it: caption first.
std::string PanelAsCli(const std::string& caption, const std::string& panel) {
    return WithPointMarks(caption + "\n" + panel + "\n");
}

/// A 16-bit RGB ramp (red across, green down, blue steady) with a burnt spot near the top left
/// corner; strips of 8 rows. `broken`: Deflate strips, the later ones overwritten with garbage,
/// so that the header opens and the pixels fail half way.
/// `layout`: 0 RGB samples together, 1 RGB in planes, 2 grey (the red ramp).
std::string WriteRamp(const std::filesystem::path& folder, const std::string& name,
                      std::uint32_t width, std::uint32_t height, bool broken = false,
                      int layout = 0) {
    TiffFixture fixture = Rgb16Tiff(width, height);
    fixture.RowsPerStrip = 8;
    fixture.PlanarConfig = layout == 1 ? 2 : 1;
    if (layout == 2) {
        fixture.SamplesPerPixel = 1;
        fixture.Photometric = 1;
    }
    if (broken) {
        fixture.Compression = 8;
        fixture.DirectoryFirst = true;
    }
    std::vector<std::uint32_t> samples;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool spot = x >= 3 && x < 5 && y >= 2 && y < 4;
            samples.push_back(spot ? 65535 : 1000 + x * 60000 / width);
            if (layout != 2) {
                samples.push_back(spot ? 65535 : 2000 + y * 60000 / height);
                samples.push_back(spot ? 65535 : 30000);
            }
        }
    }
    std::string path = (folder / name).string();
    WriteTiffFixture(path, fixture, samples);
    if (broken) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(0, std::ios::end);
        const auto size = static_cast<std::streamoff>(file.tellg());
        file.seekp(size / 2);
        const std::string garbage(static_cast<std::size_t>(size - size / 2), '\xA5');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    return path;
}

/// The file formats the window streams.
enum class Format { Tiff, TiffPlanes, TiffGrey, Png, Jpeg };

/// The same ramp as a 16-bit PNG or an 8-bit JPEG.
std::string WriteRampAs(Format format, const std::filesystem::path& folder, const std::string& name,
                        std::uint32_t width, std::uint32_t height) {
    if (format == Format::Tiff || format == Format::TiffPlanes || format == Format::TiffGrey) {
        return WriteRamp(folder, name + ".tif", width, height, false,
                         format == Format::Tiff         ? 0
                         : format == Format::TiffPlanes ? 1
                                                        : 2);
    }
    std::vector<std::uint16_t> samples;
    std::vector<imaging::Colour> pixels;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool spot = x >= 3 && x < 5 && y >= 2 && y < 4;
            const auto r = static_cast<std::uint16_t>(spot ? 65535 : 1000 + x * 60000 / width);
            const auto g = static_cast<std::uint16_t>(spot ? 65535 : 2000 + y * 60000 / height);
            const auto b = static_cast<std::uint16_t>(spot ? 65535 : 30000);
            samples.insert(samples.end(), {r, g, b});
            pixels.push_back(imaging::Rgb(r >> 8, g >> 8, b >> 8));
        }
    }
    std::vector<std::uint8_t> bytes;
    std::string file = name;
    if (format == Format::Png) {
        PngFixture png;
        png.Width = width;
        png.Height = height;
        png.BitDepth = 16;
        png.ColourType = 2;
        png.Samples = samples;
        bytes = EncodePng(png);
        file += ".png";
    } else {
        imaging::RgbPicture picture;
        picture.Width = static_cast<std::int32_t>(width);
        picture.Height = static_cast<std::int32_t>(height);
        picture.Pixels = pixels;
        bytes = imaging::EncodeJpegBytes(picture, 95);
        file += ".jpg";
    }
    std::string path = (folder / file).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

/// Largest difference of any component between two pictures of one size, and the mean one.
struct Difference {
    int Largest = 0;
    double Mean = 0;
};

Difference Compare(const QImage& a, const QImage& b) {
    Difference d;
    std::int64_t sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            for (const int c : {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))}) {
                d.Largest = std::max(d.Largest, c);
                sum += c;
            }
        }
    }
    d.Mean = static_cast<double>(sum) / (3.0 * a.width() * a.height());
    return d;
}

class StreamedWindowTest : public WindowTest {
  protected:
    [[nodiscard]] const QImage& PanePicture() const {
        return main->Controls().imagePane->Picture();
    }
    [[nodiscard]] const QImage& Marks() const { return main->Controls().imagePane->Overlay(); }

    void SetGamma(int sliderValue) {
        Find<QScrollBar>("gammaSlider")->setValue(sliderValue);
        main->Controls().gammaTimer->stop();
        const float wanted = static_cast<float>(sliderValue) / 10.0F;
        for (int i = 0; i < 20 && State().Gamma != wanted; ++i) {
            main->OnGammaTimerTick();
        }
        ASSERT_EQ(State().Gamma, wanted);
    }

    void Drag(QPoint from, QPoint to) {
        app::PicturePane* pane = main->Controls().imagePane;
        auto mouse = [&](QEvent::Type type, QPoint inner, Qt::MouseButton button,
                         Qt::MouseButtons held) {
            const QPointF at(inner + pane->contentsRect().topLeft());
            QMouseEvent event(type, at, pane->mapToGlobal(at), button, held, Qt::NoModifier);
            QCoreApplication::sendEvent(pane, &event);
        };
        mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    }
};

struct StreamCase {
    const char* Name;
    Format Kind;
    std::uint32_t Width;
    std::uint32_t Height;
    std::uint64_t Budget;
    /// The copy of the held picture at the copy's size against the streamed copy.
    int CopyTolerance;
    /// The pane's pictures (the copy scaled up or down to the pane) against each other, on
    /// average: a copy loses detail, such as the burnt spot's edges.
    double PaneMeanTolerance;
};

TEST_F(StreamedWindowTest, AStreamedPictureReportsAsTheHeldOneAndTheToolAndLooksLikeIt) {
    // A copy a quarter of the image's sides (shown enlarged in the pane), and one a little
    // smaller than the image (shown reduced).
    const std::vector<StreamCase> cases{
        {"tiff quarter", Format::Tiff, 96, 64, kQuarterBudget, 2, 2.0},
        {"tiff most", Format::Tiff, 400, 300, 400000, 3, 1.0},
        {"tiff planes", Format::TiffPlanes, 96, 64, kQuarterBudget, 2, 2.0},
        {"tiff grey", Format::TiffGrey, 96, 64, kQuarterBudget, 2, 2.0},
        {"png quarter", Format::Png, 96, 64, kQuarterBudget, 2, 2.0},
        {"jpeg quarter", Format::Jpeg, 96, 64, kQuarterBudget, 2, 2.0},
        {"jpeg most", Format::Jpeg, 400, 300, 300000, 3, 1.0}};
    const auto folder = ScratchFolder("app-streamed");
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string name = c.Name;
        std::replace(name.begin(), name.end(), ' ', '-');
        const std::string path = WriteRampAs(c.Kind, folder, name, c.Width, c.Height);

        State().StreamBudget = analysis::AnalysisState{}.StreamBudget;
        LoadOk(path);
        ASSERT_EQ(State().Display, nullptr);
        ASSERT_FALSE(State().Bitmap.Empty());
        const std::string heldPanel = main->StatsText();
        const QString heldCaption = TextOf("imageCaption");
        const QImage heldPane = PanePicture();
        imaging::RasterComponent held;
        held.FromBitmap(State().Bitmap);

        State().StreamBudget = c.Budget;
        LoadOk(path);
        ASSERT_NE(State().Display, nullptr);
        EXPECT_TRUE(State().Bitmap.Empty());
        EXPECT_EQ(main->StatsText(), heldPanel);
        EXPECT_EQ(TextOf("imageCaption"), heldCaption);
        EXPECT_EQ(PanelAsCli(TextOf("imageCaption").toStdString(), main->StatsText()),
                  WithPointMarks(CliReport(path)));

        const analysis::DisplayCopy& copy = *State().Display;
        EXPECT_LE(std::uint64_t(copy.Width) * std::uint64_t(copy.Height) * 4, c.Budget);
        EXPECT_LT(copy.Width, static_cast<std::int32_t>(c.Width));
        EXPECT_LT(copy.Height, static_cast<std::int32_t>(c.Height));
        held.ScaleTo(copy.Width, copy.Height);
        int largest = 0;
        for (std::int32_t y = 0; y < copy.Height; ++y) {
            for (std::int32_t x = 0; x < copy.Width; ++x) {
                if (x < 8 && y < 8) {
                    continue;  // the burnt spot: whole boxes against blended edges
                }
                const imaging::Colour want = held.PixelAt(x, y);
                const imaging::Colour got =
                    copy.Pixels[static_cast<std::size_t>(y) * copy.Width + x];
                for (const int shift : {0, 8, 16}) {
                    largest = std::max(largest, std::abs(static_cast<int>((want >> shift) & 255) -
                                                         static_cast<int>((got >> shift) & 255)));
                }
            }
        }
        EXPECT_LE(largest, c.CopyTolerance);

        // The pane shows it at the held picture's size, scaled from the copy.
        ASSERT_EQ(PanePicture().size(), heldPane.size());
        EXPECT_LE(Compare(PanePicture(), heldPane).Mean, c.PaneMeanTolerance);
    }
}

TEST_F(StreamedWindowTest, AGammaChangeReadsTheFileAgainAndMatchesTheHeldAnalysis) {
    const auto folder = ScratchFolder("app-streamed-gamma");
    const std::string path = WriteRamp(folder, "ramp.tif", 96, 64);
    LoadOk(path);
    SetGamma(10);
    const std::string heldPanel = main->StatsText();
    const QImage heldPane = PanePicture();
    SetGamma(22);

    State().StreamBudget = kQuarterBudget;
    LoadOk(path);
    ASSERT_NE(State().Display, nullptr);
    const QImage before = PanePicture();
    const int runs = main->AnalysisRuns();
    std::vector<QString> shown;
    const QMetaObject::Connection watch =
        QObject::connect(main->Controls().statusLine, &QLineEdit::textChanged,
                         [&shown](const QString& text) { shown.push_back(text); });
    SetGamma(10);
    QObject::disconnect(watch);
    EXPECT_EQ(main->AnalysisRuns(), runs + 1);
    // The pass shows how far it has read: eight strips of eight rows, in tenths.
    const std::vector<QString> progress{QStringLiteral("Calculating 16-bit histogram... 10%"),
                                        QStringLiteral("Calculating 16-bit histogram... 20%"),
                                        QStringLiteral("Calculating 16-bit histogram... 30%"),
                                        QStringLiteral("Calculating 16-bit histogram... 50%")};
    for (const QString& step : progress) {
        EXPECT_NE(std::find(shown.begin(), shown.end(), step), shown.end()) << step.toStdString();
    }
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
    EXPECT_EQ(main->StatsText(), heldPanel);
    // The copy is shown at the new gamma too: darker, as the held picture is.
    EXPECT_NE(PanePicture(), before);
    EXPECT_LE(Compare(PanePicture(), heldPane).Mean, 2.0);
}

TEST_F(StreamedWindowTest, ACorruptStreamedFileLeavesThePreviousPictureAndAnalysis) {
    const auto folder = ScratchFolder("app-streamed-corrupt");
    const std::string good = WriteRamp(folder, "good.tif", 96, 64);
    const std::string bad = WriteRamp(folder, "bad.tif", 96, 64, true);
    State().StreamBudget = kQuarterBudget;
    for (const bool heldFirst : {true, false}) {
        SCOPED_TRACE(heldFirst ? "held before" : "streamed before");
        State().StreamBudget = heldFirst ? analysis::AnalysisState{}.StreamBudget : kQuarterBudget;
        LoadOk(good);
        const std::string panel = main->StatsText();
        const QImage pane = PanePicture();
        const auto histo = State().Histo;
        const auto display = State().Display;
        const QString pathBox = TextOf("pathBox");

        State().StreamBudget = kQuarterBudget;
        const auto messages = services.messages.size();
        Load(bad);
        ASSERT_EQ(services.messages.size(), messages + 1);
        EXPECT_TRUE(services.messages.back().contains(QStringLiteral("LoadImage: ")))
            << services.messages.back().toStdString();

        EXPECT_EQ(main->StatsText(), panel);
        EXPECT_EQ(PanePicture(), pane);
        EXPECT_EQ(State().Histo, histo);
        EXPECT_EQ(State().Display, display);
        EXPECT_EQ(State().Bitmap.Empty(), !heldFirst);
        EXPECT_EQ(State().ImageWidth, 96);
        EXPECT_EQ(TextOf("pathBox"), pathBox);
    }
}

TEST_F(StreamedWindowTest, ARegionDrawnOnTheCopyIsTheHeldPicturesRegion) {
    const auto folder = ScratchFolder("app-streamed-region");
    const std::string path = WriteRamp(folder, "ramp.tif", 96, 64);
    LoadOk(path);
    Drag({30, 40}, {200, 150});
    ASSERT_TRUE(State().Region.has_value());
    const analysis::ImageRegion heldRegion = *State().Region;
    const std::string heldPanel = main->StatsText();

    State().StreamBudget = kQuarterBudget;
    LoadOk(path);
    ASSERT_NE(State().Display, nullptr);
    Drag({30, 40}, {200, 150});
    ASSERT_TRUE(State().Region.has_value());
    EXPECT_EQ(*State().Region, heldRegion);
    EXPECT_EQ(main->StatsText(), heldPanel);
}

TEST_F(StreamedWindowTest, RawModeAnalysesAndMarksTheStreamedPictureAsTheHeldOne) {
    const auto folder = ScratchFolder("app-streamed-raw");
    const std::string path = WriteRamp(folder, "ramp.tif", 96, 64);
    LoadOk(path);
    Button("rawSwitchButton")->click();
    ASSERT_TRUE(State().RawMode);
    Check("clippingBox")->click();
    const std::string heldPanel = main->StatsText();
    const QImage heldMarks = Marks();
    ASSERT_FALSE(heldMarks.isNull());

    State().StreamBudget = kQuarterBudget;
    LoadOk(path);
    ASSERT_NE(State().Display, nullptr);
    ASSERT_TRUE(State().RawMode);
    EXPECT_EQ(main->StatsText(), heldPanel);
    const QImage marks = Marks();
    ASSERT_EQ(marks.size(), heldMarks.size());
    int held = 0;
    for (int y = 0; y < marks.height(); ++y) {
        for (int x = 0; x < marks.width(); ++x) {
            if (qAlpha(heldMarks.pixel(x, y)) != 0) {
                ++held;
                EXPECT_NE(qAlpha(marks.pixel(x, y)), 0) << x << "," << y;
            }
        }
    }
    EXPECT_GT(held, 0);

    // Back to RGB: read again, the held picture's report.
    Button("rawSwitchButton")->click();
    ASSERT_FALSE(State().RawMode);
    State().StreamBudget = analysis::AnalysisState{}.StreamBudget;
    const std::string streamedRgb = main->StatsText();
    LoadOk(path);
    EXPECT_EQ(main->StatsText(), streamedRgb);
}

bool Mentions(const std::vector<QString>& shown, const QString& start) {
    return std::any_of(shown.begin(), shown.end(),
                       [&](const QString& text) { return text.startsWith(start); });
}

TEST_F(StreamedWindowTest, MarksShownDuringAnAnalysisComeFromItsOwnPass) {
    const auto folder = ScratchFolder("app-streamed-marks-pass");
    const std::string path = WriteRamp(folder, "ramp.tif", 96, 64);
    LoadOk(path);  // held: the box is enabled from the first load on
    Check("clippingBox")->click();
    const QImage heldMarks = Marks();
    State().StreamBudget = kQuarterBudget;
    std::vector<QString> shown;
    QObject::connect(main->Controls().statusLine, &QLineEdit::textChanged, main.get(),
                     [&shown](const QString& text) { shown.push_back(text); });
    const QString ownPass = QStringLiteral("Finding clipped pixels...");

    LoadOk(path);
    ASSERT_NE(State().Display, nullptr);
    const QImage marks = Marks();
    ASSERT_FALSE(marks.isNull());
    EXPECT_NE(marks, heldMarks);  // pooled per copy pixel
    EXPECT_FALSE(Mentions(shown, ownPass));

    // A threshold moves without an analysis: the marks need a pass of their own.
    shown.clear();
    Button("blackPlus1Button")->click();
    Button("blackMinus1Button")->click();
    EXPECT_TRUE(Mentions(shown, ownPass));
    EXPECT_EQ(Marks(), marks);

    shown.clear();
    SetGamma(10);
    EXPECT_FALSE(Mentions(shown, ownPass));
    EXPECT_TRUE(Mentions(shown, QStringLiteral("Calculating 16-bit histogram... ")));
    EXPECT_EQ(Marks(), marks);
}

/// The four zone maps beside `path`, each file's bytes, removed once read; empty where none is.
std::vector<std::string> TakeZoneMaps(const std::string& path) {
    std::vector<std::string> maps;
    for (const char letter : zones::kMapLetters) {
        const std::string name = zones::ZoneMapName(path, letter, {}, nullptr, ".gif");
        std::ifstream file(name, std::ios::binary);
        maps.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        file.close();
        std::filesystem::remove(name);
    }
    return maps;
}

TEST_F(StreamedWindowTest, ClippingMarksCoverEveryHeldMarkAndZoneMapsAreTheHeldOnes) {
    const auto folder = ScratchFolder("app-streamed-marks");
    const std::string path = WriteRamp(folder, "ramp.tif", 96, 64);
    LoadOk(path);
    Check("clippingBox")->click();
    const QImage heldMarks = Marks();
    ASSERT_FALSE(heldMarks.isNull());
    Check("clippingBox")->click();
    Button("zonesButton")->click();
    const std::vector<std::string> heldMaps = TakeZoneMaps(path);
    for (const std::string& map : heldMaps) {
        ASSERT_FALSE(map.empty());
    }

    State().StreamBudget = kQuarterBudget;
    LoadOk(path);
    Check("clippingBox")->click();
    const QImage marks = Marks();
    ASSERT_EQ(marks.size(), heldMarks.size());
    int held = 0;
    int streamed = 0;
    for (int y = 0; y < marks.height(); ++y) {
        for (int x = 0; x < marks.width(); ++x) {
            const bool h = qAlpha(heldMarks.pixel(x, y)) != 0;
            const bool s = qAlpha(marks.pixel(x, y)) != 0;
            held += h ? 1 : 0;
            streamed += s ? 1 : 0;
            EXPECT_TRUE(!h || s) << x << "," << y;
        }
    }
    EXPECT_GT(held, 0);
    // Marks are pooled per copy pixel: larger than the held ones, but still a spot.
    EXPECT_GE(streamed, held);
    EXPECT_LT(streamed, marks.width() * marks.height() / 20);

    // The maps of the streamed picture, read again from its file, are the held picture's.
    std::vector<QString> shown;
    const QMetaObject::Connection watch =
        QObject::connect(main->Controls().statusLine, &QLineEdit::textChanged,
                         [&shown](const QString& text) { shown.push_back(text); });
    Button("zonesButton")->click();
    QObject::disconnect(watch);
    EXPECT_TRUE(Mentions(shown, QStringLiteral("Calculating Ansel Adams' Zone System (")));
    EXPECT_EQ(TextOf("statusLine"), QStringLiteral("DONE"));
    EXPECT_EQ(TakeZoneMaps(path), heldMaps);
    Button("zonesButton")->click();  // made again, for the viewer

    // A map larger decoded than the budget is not read to be shown; within it, it is shown.
    const auto messages = services.messages.size();
    Button("viewerButton1")->click();
    ASSERT_EQ(services.messages.size(), messages + 1);
    EXPECT_TRUE(services.messages.back().endsWith(QStringLiteral("pixels, too large to show")))
        << services.messages.back().toStdString();
    State().StreamBudget = analysis::AnalysisState{}.StreamBudget;
    Button("viewerButton1")->click();
    EXPECT_EQ(services.messages.size(), messages + 1);
    EXPECT_GT(PanePicture().width(), 96);  // the map and its key bar
    State().StreamBudget = kQuarterBudget;
    Button("viewerButton0")->click();

    // REL shows the copy itself and says at what scale.
    while (TextOf("fitModeLabel") != QStringLiteral("REL")) {
        main->OnImageDoubleClick();
    }
    EXPECT_EQ(PanePicture().size(), QSize(State().Display->Width, State().Display->Height));
    EXPECT_TRUE(TextOf("statusLine").startsWith(QStringLiteral("REL: shown at 1:4")))
        << TextOf("statusLine").toStdString();

    if (const char* shots = std::getenv("LEVRANO_STREAMED_SHOT"); shots != nullptr) {
        // A photograph, streamed with a budget of a ninth of its decoded size, marks on.
        main->OnImageDoubleClick();
        const std::string photo = NeutralCopy(ScreenshotPhoto(path));
        State().StreamBudget = analysis::AnalysisState{}.StreamBudget;
        LoadOk(photo);
        State().StreamBudget = State().Bitmap.DataBytes() / 9;
        LoadOk(photo);
        EXPECT_NE(State().Display, nullptr);
        EXPECT_TRUE(main->grab().save(QString::fromLocal8Bit(shots)));
    }
}

}  // namespace
}  // namespace levrano::testing
