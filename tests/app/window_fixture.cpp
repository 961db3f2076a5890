/*
 * Puts the application's two windows under test with scripted desktop services, and writes the
 * small image files those tests load. SetUp plays the start sequence, so a test body begins with
 * the main window visible and the intro window hidden. A load goes through the real Open button:
 * its path is queued in the fake services first, and the click then takes it from the front of the
 * queue. The fixture writers return the full path they wrote, ready to pass to a load.
 */
#include "tests/app/window_fixture.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>

#include "tests/support/bmp_fixture.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::testing {

void FakeServices::ShowMessage(QWidget* /*parent*/, const QString& text) {
    messages.push_back(text);
}

QString FakeServices::ChooseImageFile(QWidget* /*parent*/, const QString& title,
                                      const QString& folder, const QString& filter) {
    // Counted even when the answer is a cancel, so a test can prove that no dialog opened. The
    // title, folder and filter keep the last call only.
    ++dialogs;
    dialogTitle = title;
    dialogFolder = folder;
    dialogFilter = filter;
    // With nothing queued the dialog acts as cancelled; front() on an empty deque would be
    // undefined.
    if (answers.empty()) {
        return {};
    }
    QString answer = answers.front();
    answers.pop_front();
    return answer;
}

bool FakeServices::CopyToClipboard(const QImage& picture) {
    clipboard.push_back(picture);
    return true;
}

void WindowTest::SetUp() {
    main = std::make_unique<app::MainWindow>(services);
    // Built from *main, so the main window has to exist first; TearDown destroys the two in the
    // reverse order.
    intro = std::make_unique<app::IntroWindow>(services, *main);
    main->RunStartSequence(*intro);
    ASSERT_TRUE(intro->isVisible());
    ASSERT_FALSE(main->isVisible());
    intro->findChild<QPushButton*>(QStringLiteral("startButton"))->click();
    ASSERT_TRUE(main->isVisible());
    ASSERT_FALSE(intro->isVisible());
}

void WindowTest::TearDown() {
    intro.reset();
    main.reset();
}

// Looks for a line edit, then a label, then any button, and the first kind with that name wins. An
// unknown name records a failure without stopping the test and yields an empty string.
QString WindowTest::TextOf(const char* name) const {
    if (auto* box = main->findChild<QLineEdit*>(QString::fromLatin1(name)); box != nullptr) {
        return box->text();
    }
    if (auto* label = main->findChild<QLabel*>(QString::fromLatin1(name)); label != nullptr) {
        return label->text();
    }
    if (auto* button = main->findChild<QAbstractButton*>(QString::fromLatin1(name));
        button != nullptr) {
        return button->text();
    }
    ADD_FAILURE() << "no text control " << name;
    return {};
}

void WindowTest::Load(const std::string& path) {
    services.answers.push_back(QString::fromStdString(path));
    Button("openButton")->click();
}

void WindowTest::LoadOk(const std::string& path) {
    // Earlier messages may still be in the list, so the load is judged by growth: 2 before must
    // still be 2 after. The back() below is evaluated only when the counts differ.
    const auto before = services.messages.size();
    Load(path);
    ASSERT_EQ(TextOf("statusLine"), QStringLiteral("DONE")) << path;
    ASSERT_EQ(services.messages.size(), before) << services.messages.back().toStdString();
    ASSERT_TRUE(State().ImageLoaded);
}

std::string CliReport(const std::string& path) {
    QProcess cli;
    cli.start(QStringLiteral(LEVRANO_BINARY_DIR "/levrano-cli"),
              {QStringLiteral("report"), QString::fromStdString(path)});
    EXPECT_TRUE(cli.waitForFinished(30000));
    EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    return cli.readAllStandardOutput().toStdString();
}

std::string WriteRgb16Fixture(const std::filesystem::path& folder, const std::string& name,
                              std::uint32_t width, std::uint32_t height) {
    const TiffFixture fixture = Rgb16Tiff(width, height);
    std::vector<std::uint32_t> samples;
    for (std::uint32_t y = 0; y < fixture.Height; ++y) {
        for (std::uint32_t x = 0; x < fixture.Width; ++x) {
            // The index runs on across rows and wraps after 24 values, so a 30-pixel row starts
            // the next one at 6. At the top index, 23, red is 62100 and green 35635, both within
            // 16 bits.
            const std::uint32_t i = (y * fixture.Width + x) % 24U;
            samples.push_back(i == 1 ? 7U : i * 2700U);   // red from 0 up, one value near black
            samples.push_back(65535U - i * 1300U);        // green from the top down
            samples.push_back(i % 3 == 0 ? 0U : 32768U);  // blue: black and mid grey
        }
    }
    const auto path = (folder / name).string();
    WriteTiffFixture(path, fixture, samples);
    return path;
}

std::string WriteRgb8Fixture(const std::filesystem::path& folder, const std::string& name) {
    BmpFixture fixture;
    fixture.Width = 5;
    fixture.Height = 3;
    // One value per pixel of the 5x3 picture, red in the high byte. The last, i = 14, gives red
    // 238, green 129 and blue 70, so no channel spills into its neighbour.
    for (std::uint32_t i = 0; i < 15; ++i) {
        fixture.Pixels.push_back((i * 17U) << 16 | (255U - i * 9U) << 8 | (i * 5U));
    }
    const auto path = (folder / name).string();
    WriteFile(path, WriteBmp(fixture));
    return path;
}

std::string WritePalette4Fixture(const std::filesystem::path& folder, const std::string& name) {
    BmpFixture fixture;
    fixture.Width = 4;
    fixture.Height = 2;
    fixture.BitCount = 4;
    fixture.Palette = {0x000000, 0x808080, 0xFFFFFF, 0xFF0000};
    // Indexes into the four palette entries above, so each must stay below 4.
    fixture.Pixels = {0, 1, 2, 3, 3, 2, 1, 0};
    const auto path = (folder / name).string();
    WriteFile(path, WriteBmp(fixture));
    return path;
}

std::string Crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before each line but the first, so the text has no trailing CR LF and
        // an empty list gives an empty string.
        text += (i == 0 ? "" : "\r\n") + lines[i];
    }
    return text;
}

std::string NeutralCopy(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path neutral = fs::temp_directory_path() / "Pictures" / fs::path(path).stem();
    fs::create_directories(neutral);
    const fs::path shown = neutral / fs::path(path).filename();
    // The process id keeps parallel runs off each other's partial copy, and staging in the target
    // folder keeps the rename on one file system.
    const fs::path copying = shown.string() + "." + std::to_string(::getpid());
    fs::copy_file(path, copying, fs::copy_options::overwrite_existing);
    fs::rename(copying, shown);  // whole, even when another build's tests copy it too
    return shown.string();
}

std::string ScreenshotPhoto(const std::string& fallback) {
    // A real photograph makes the picture worth looking at, when the samples are at hand.
    if (const auto samples = SamplesFolder(); !samples.empty()) {
        const auto photo = samples / "tiff" / "libtiffpic" / "pc260001.tif";
        if (std::filesystem::exists(photo)) {
            return photo.string();
        }
    }
    return fallback;
}

std::string OffscreenPlatform(int width, int height) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("levrano-offscreen-" + std::to_string(getpid()) + "-" + std::to_string(width) + "x" +
         std::to_string(height) + ".json");
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // name is returned.
    std::ofstream(file) << "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": "
                        << width << ", \"height\": " << height
                        << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n";
    return "offscreen:configfile=" + file.string();
}

}  // namespace levrano::testing
