#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <gtest/gtest.h>

#include "app/app_services.h"
#include "app/intro_window.h"
#include "app/main_window.h"
#include "tests/support/samples.h"

namespace levrano::testing {

/// Desktop services scripted by a test: message boxes and beeps are recorded, the Open dialog
/// answers from a queue (an empty answer is a cancel).
class FakeServices final : public app::AppServices {
  public:
    void ShowMessage(QWidget* parent, const QString& text) override;
    QString ChooseImageFile(QWidget* parent, const QString& title, const QString& folder,
                            const QString& filter) override;
    void Beep() override { ++beeps; }
    bool CopyToClipboard(const QImage& picture) override;
    void OpenAddress(const QString& address) override { addresses.push_back(address); }

    std::vector<QString> messages;
    int beeps = 0;
    std::deque<QString> answers;  ///< the Open dialog's next answers
    int dialogs = 0;
    QString dialogTitle;
    QString dialogFolder;
    QString dialogFilter;
    std::vector<QImage> clipboard;
    std::vector<QString> addresses;
};

/// Both windows after the start sequence and the Start button, as a user sees them.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    template <class W>
    W* Find(const char* name) const {
        W* widget = main->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }
    QCheckBox* Check(const char* name) const { return Find<QCheckBox>(name); }
    QString TextOf(const char* name) const;

    /// Runs the load command with the dialog answering `path` (empty: cancel).
    void Load(const std::string& path);
    /// Loads and expects the load to end with "DONE".
    void LoadOk(const std::string& path);

    analysis::AnalysisState& State() { return main->State(); }

    FakeServices services;
    std::unique_ptr<app::MainWindow> main;
    std::unique_ptr<app::IntroWindow> intro;
};

/// A copy of `path` in a photographer's folder named after it (<temp>/Pictures/<stem>/), for
/// screenshots whose path box must show nothing of the machine that made them.
std::string NeutralCopy(const std::string& path);
/// The sample photograph the screenshots show, or `fallback` when the samples are not at hand.
std::string ScreenshotPhoto(const std::string& fallback);

/// A 16-bit RGB TIFF with known values (6x4 unless told), written into a scratch folder.
/// `levrano-cli report PATH`'s standard output; a failed run fails the test.
std::string CliReport(const std::string& path);

std::string WriteRgb16Fixture(const std::filesystem::path& folder, const std::string& name,
                              std::uint32_t width = 6, std::uint32_t height = 4);
/// An 8-bit RGB BMP (5x3).
std::string WriteRgb8Fixture(const std::filesystem::path& folder, const std::string& name);
/// A 4-bit palette BMP: a depth the analysis refuses.
std::string WritePalette4Fixture(const std::filesystem::path& folder, const std::string& name);

/// QT_QPA_PLATFORM's value for an offscreen screen of `width` x `height` (a configuration file
/// written once per size into the scratch area).
std::string OffscreenPlatform(int width, int height);

/// Lines joined with CR LF, as message boxes are written.
std::string Crlf(const std::vector<std::string>& lines);

}  // namespace levrano::testing
