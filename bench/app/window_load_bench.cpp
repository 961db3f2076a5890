// Time from choosing a 6000x4000 16-bit RGB TIFF in the Open dialog to "DONE": display, library
// load, analysis, report, binning and the first plot, through the real window; and a resize
// step of the maximised window holding it.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <QApplication>
#include <QPushButton>
#include <QScrollBar>
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include "app/app_services.h"
#include "app/intro_window.h"
#include "app/main_window.h"
#include "tests/support/sparse_tiff.h"

namespace {

class AnsweringServices final : public levrano::app::AppServices {
  public:
    explicit AnsweringServices(QString path, bool messagesExpected = false)
        : path_(std::move(path)), messagesExpected_(messagesExpected) {}
    void ShowMessage(QWidget* /*parent*/, const QString& text) override {
        if (!messagesExpected_) {
            throw std::runtime_error("unexpected message: " + text.toStdString());
        }
    }
    QString ChooseImageFile(QWidget*, const QString&, const QString&, const QString&) override {
        return path_;
    }
    void Beep() override {}
    bool CopyToClipboard(const QImage& /*picture*/) override { return true; }
    void OpenAddress(const QString& /*address*/) override {}

  private:
    QString path_;
    bool messagesExpected_ = false;
};

std::string WriteLargeTiff() {
    const auto path = std::filesystem::temp_directory_path() / "levrano_bench_6000x4000.tif";
    if (std::filesystem::exists(path)) {
        return path.string();
    }
    constexpr std::uint32_t kWidth = 6000;
    constexpr std::uint32_t kHeight = 4000;
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) {
        throw std::runtime_error("cannot write " + path.string());
    }
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<std::uint16_t> row(kWidth * 3);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            row[3 * x] = static_cast<std::uint16_t>((x * 11 + y * 3) & 0xFFFF);
            row[3 * x + 1] = static_cast<std::uint16_t>((x * y) & 0xFFFF);
            row[3 * x + 2] = static_cast<std::uint16_t>((y * 16 + x) & 0xFFFF);
        }
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    return path.string();
}

/// The main window past its intro, as the user has it after Start.
struct StartedWindow {
    explicit StartedWindow(levrano::app::AppServices& services)
        : Window(services), Intro(services, Window) {
        Window.RunStartSequence(Intro);
        Intro.OnStart();
    }
    levrano::app::MainWindow Window;
    levrano::app::IntroWindow Intro;
};

void BM_LoadLargeTiffToDone(benchmark::State& state) {
    AnsweringServices services(QString::fromStdString(WriteLargeTiff()));
    StartedWindow started(services);
    levrano::app::MainWindow& window = started.Window;
    for (auto _ : state) {
        window.Controls().openButton->click();
        if (window.Controls().statusLine->text() != QStringLiteral("DONE")) {
            state.SkipWithError("the load did not end with DONE");
            break;
        }
    }
}
BENCHMARK(BM_LoadLargeTiffToDone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same file streamed (its budget set under its 144 MB): one pass makes the display copy
// and the analysis, where the held load decodes it, then reads it again for the display.
void BM_LoadLargeTiffStreamedToDone(benchmark::State& state) {
    AnsweringServices services(QString::fromStdString(WriteLargeTiff()));
    StartedWindow started(services);
    levrano::app::MainWindow& window = started.Window;
    window.State().StreamBudget = std::uint64_t{100} << 20;
    for (auto _ : state) {
        window.Controls().openButton->click();
        if (window.Controls().statusLine->text() != QStringLiteral("DONE") ||
            !window.State().Display) {
            state.SkipWithError("the streamed load did not end with DONE");
            break;
        }
    }
}
BENCHMARK(BM_LoadLargeTiffStreamedToDone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// A 100000x20000 16-bit RGB BigTIFF (12 GB, a hole on disk) that only streaming opens.
void BM_LoadHugeBigTiffToDone(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / "levrano_bench_100000x20000.tif";
    if (!std::filesystem::exists(path) &&
        !levrano::testing::WriteSparseBigTiff(path, 100000, 20000, 16)) {
        state.SkipWithError("cannot write the BigTIFF");
        return;
    }
    AnsweringServices services(QString::fromStdString(path.string()));
    StartedWindow started(services);
    levrano::app::MainWindow& window = started.Window;
    for (auto _ : state) {
        window.Controls().openButton->click();
        if (window.Controls().statusLine->text() != QStringLiteral("DONE") ||
            !window.State().Display) {
            state.SkipWithError("the huge load did not end with DONE");
            break;
        }
    }
}
BENCHMARK(BM_LoadHugeBigTiffToDone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A gamma change once the slider has settled (the timer's wait is left out): the image shown
// again, the analysis, the report and the plot.
void BM_GammaChangeToDone(benchmark::State& state) {
    AnsweringServices services(QString::fromStdString(WriteLargeTiff()));
    StartedWindow started(services);
    levrano::app::MainWindow& window = started.Window;
    window.Controls().openButton->click();
    int gamma = 22;
    for (auto _ : state) {
        state.PauseTiming();
        gamma = gamma == 22 ? 18 : 22;
        window.Controls().gammaSlider->setValue(gamma);
        // The ticks that only count down the wait.
        for (int tick = 0; tick < 5; ++tick) {
            window.OnGammaTimerTick();
        }
        state.ResumeTiming();
        window.OnGammaTimerTick();
        if (window.Controls().statusLine->text() != QStringLiteral("DONE") ||
            window.Controls().gammaTimer->isActive()) {
            state.SkipWithError("the gamma change did not end with DONE");
            break;
        }
    }
}
BENCHMARK(BM_GammaChangeToDone)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// The Zones button on the loaded image: classification, drawing and the four GIFs beside it.
void BM_ZonesButtonToDone(benchmark::State& state) {
    AnsweringServices services(QString::fromStdString(WriteLargeTiff()), true);
    StartedWindow started(services);
    levrano::app::MainWindow& window = started.Window;
    window.Controls().openButton->click();
    for (auto _ : state) {
        window.Controls().zonesButton->click();
        if (window.Controls().statusLine->text() != QStringLiteral("DONE")) {
            state.SkipWithError("the zone maps did not end with DONE");
            break;
        }
    }
}
BENCHMARK(BM_ZonesButtonToDone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One step of a sector drag at linear zoom 0 (254 sectors): sector text and a full redraw.
void BM_SectorDragStepAtFinestZoom(benchmark::State& state) {
    AnsweringServices services(QString::fromStdString(WriteLargeTiff()));
    StartedWindow started(services);
    levrano::app::MainWindow& window = started.Window;
    window.Controls().openButton->click();
    for (int i = 0; i < 7; ++i) {
        window.Controls().zoomInXButton->click();
    }
    QScrollBar* sector = window.Controls().sectorScrollBar;
    sector->setSliderDown(true);
    int position = 1;
    for (auto _ : state) {
        position = position % 254 + 1;
        sector->setSliderPosition(position);
    }
    sector->setSliderDown(false);
}
BENCHMARK(BM_SectorDragStepAtFinestZoom)->Unit(benchmark::kMillisecond)->UseRealTime();

// One step of resizing a maximised window (2560x1440) holding the loaded 24 Mpx image: the
// layout and a whole repaint of the window. The image is fitted again only once the resizing
// stops, so a step repaints the picture it has.
void BM_ResizeStepRepaintMaximised(benchmark::State& state) {
    AnsweringServices services(QString::fromStdString(WriteLargeTiff()));
    StartedWindow started(services);
    levrano::app::MainWindow& window = started.Window;
    window.resize(2560, 1440);
    window.Controls().openButton->click();
    if (window.Controls().statusLine->text() != QStringLiteral("DONE")) {
        state.SkipWithError("the load did not end with DONE");
        return;
    }
    window.RefitImageNow();
    QApplication::processEvents();
    int step = 0;
    for (auto _ : state) {
        step = (step + 1) % 16;
        window.resize(2560 - 8 * step, 1440 - 4 * step);
        window.repaint();
    }
}
BENCHMARK(BM_ResizeStepRepaintMaximised)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
