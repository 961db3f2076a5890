// The window's Clipping view on a 24 Mpx camera raw file (6000x4000 14-bit Bayer data, as
// bench/tools/make_raw_dng writes it): the check box turned on (the marks worked out, pooled
// onto the pane's picture and painted) and off, and a refresh after a threshold step. Each
// must take well under 30 ms to feel immediate. Then levrano-cli clipping against report.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <benchmark/benchmark.h>

#include "app/app_services.h"
#include "app/intro_window.h"
#include "app/main_window.h"
#include "app/panes.h"
#include "tests/support/dng_fixture.h"

namespace {

class AnsweringServices final : public levrano::app::AppServices {
  public:
    explicit AnsweringServices(QString path) : path_(std::move(path)) {}
    void ShowMessage(QWidget* /*parent*/, const QString& /*text*/) override {}
    QString ChooseImageFile(QWidget*, const QString&, const QString&, const QString&) override {
        return path_;
    }
    void Beep() override {}
    bool CopyToClipboard(const QImage& /*picture*/) override { return true; }
    void OpenAddress(const QString& /*address*/) override {}

  private:
    QString path_;
};

std::string WriteRaw24() {
    const auto path = std::filesystem::temp_directory_path() / "levrano_bench_raw24.dng";
    if (std::filesystem::exists(path)) {
        return path.string();
    }
    levrano::testing::DngFixture dng;
    dng.Width = 6000;
    dng.Height = 4000;
    dng.BlackLevel = {512.0F};
    dng.WhiteLevel = 16383;
    dng.RowsPerStrip = 64;
    std::vector<std::uint16_t> samples(std::size_t{dng.Width} * dng.Height);
    std::mt19937 random(12);
    std::normal_distribution<double> grain(0.0, 40.0);
    for (std::uint32_t y = 0; y < dng.Height; ++y) {
        for (std::uint32_t x = 0; x < dng.Width; ++x) {
            const double u = static_cast<double>(x) / dng.Width;
            const double v = static_cast<double>(y) / dng.Height;
            double value = 512 + 6000 + 5000 * std::sin(7 * u) * std::cos(5 * v) + grain(random);
            if (u > 0.8 && v < 0.2) {
                value = 17000;  // a blown highlight
            }
            samples[std::size_t{y} * dng.Width + x] =
                static_cast<std::uint16_t>(std::clamp(value, 0.0, 15800.0));
        }
    }
    levrano::testing::WriteDngFixture(path, dng, samples);
    return path.string();
}

struct LoadedWindow {
    explicit LoadedWindow(levrano::app::AppServices& services)
        : Window(services), Intro(services, Window) {
        Window.RunStartSequence(Intro);
        Intro.OnStart();
        Window.Controls().openButton->click();
        if (Window.Controls().statusLine->text() != QStringLiteral("DONE")) {
            throw std::runtime_error("the raw file did not load");
        }
    }
    levrano::app::MainWindow Window;
    levrano::app::IntroWindow Intro;
};

// On and off in turn: each click is one iteration. The marks are worked out again whenever the
// analysis or a threshold changed, so "on" after a load costs the whole mask.
void BM_ClippingToggleRaw24(benchmark::State& state) {
    AnsweringServices services(QString::fromStdString(WriteRaw24()));
    LoadedWindow loaded(services);
    QCheckBox* box = loaded.Window.Controls().clippingBox;
    for (auto _ : state) {
        box->click();
    }
    if (box->isChecked()) {
        box->click();
    }
}
BENCHMARK(BM_ClippingToggleRaw24)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the view on, a threshold step: the marks of all 24 Mpx worked out again and painted.
void BM_ClippingRefreshRaw24(benchmark::State& state) {
    AnsweringServices services(QString::fromStdString(WriteRaw24()));
    LoadedWindow loaded(services);
    const levrano::app::MainControls& ui = loaded.Window.Controls();
    ui.clippingBox->click();
    bool up = true;
    for (auto _ : state) {
        (up ? ui.blackPlus10Button : ui.blackMinus10Button)->click();
        up = !up;
    }
    if (ui.imagePane->Overlay().isNull()) {
        state.SkipWithError("no marks shown");
    }
}
BENCHMARK(BM_ClippingRefreshRaw24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command line on the same file, run as a user runs it: `report` against `clipping` writing
// the marked 24 Mpx picture (the target is at most 1.3 times the report's time).
void RunCli(benchmark::State& state, const std::string& arguments) {
    const std::string file = WriteRaw24();
    const std::string output =
        (std::filesystem::temp_directory_path() / "levrano_bench_clipping.png").string();
    std::string command =
        std::string("'") + LEVRANO_CLI_PATH + "' " + arguments + " '" + file + "' > /dev/null";
    const std::size_t at = command.find("OUT");
    if (at != std::string::npos) {
        command.replace(at, 3, "'" + output + "'");
    }
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("levrano-cli failed");
            break;
        }
    }
    std::filesystem::remove(output);
}

void BM_CliReportRaw24(benchmark::State& state) {
    RunCli(state, "report");
}
BENCHMARK(BM_CliReportRaw24)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CliClippingRaw24(benchmark::State& state) {
    RunCli(state, "clipping -o OUT");
}
BENCHMARK(BM_CliClippingRaw24)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CliClippingJsonRaw24(benchmark::State& state) {
    RunCli(state, "clipping --format json");
}
BENCHMARK(BM_CliClippingJsonRaw24)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
