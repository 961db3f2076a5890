#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "analysis/host.h"

namespace levrano::analysis {
struct AnalysisState;
}

namespace levrano::testing {

/// A host that records every call in order, for tests of the core procedures.
class RecordingHost : public analysis::Host {
  public:
    struct Call {
        std::string Kind;  ///< "action", "stats", "message", "beep", "clipboard", "caption", ...
        std::string Text;
    };

    void SetAction(std::string_view text) override;
    void ShowStats(std::string_view text, bool append) override;
    void ShowMessage(std::string_view text) override;
    void Beep() override;
    void ProcessEvents() override;
    void CopyToClipboard(const imaging::PictureView& picture) override;
    [[nodiscard]] std::string DecimalMark() const override { return decimalMark; }
    void SetImagePath(std::string_view path) override;
    void SetImageCaption(std::string_view text) override;
    void SetBurntThresholdText(std::string_view text) override;
    void SetPlotScaleText(std::string_view text) override;
    void ShowPlotPicture(const imaging::PictureView& picture) override;
    void ShowImagePicture(const imaging::PictureView& picture) override;
    [[nodiscard]] std::optional<imaging::PixelSize> ImagePaneSize() const override {
        return paneSize;
    }
    [[nodiscard]] analysis::Bayer BayerPatternOption() const override { return bayerPattern; }
    [[nodiscard]] analysis::PlotDisplayOptions PlotOptions() const override { return plotOptions; }
    [[nodiscard]] bool SampleStatisticsWanted(bool regionSet) const override {
        return sampleStatistics || (sampleStatisticsForRegions && regionSet);
    }

    /// Calls of one kind, in order.
    [[nodiscard]] std::vector<std::string> Texts(const std::string& kind) const;
    [[nodiscard]] int Count(const std::string& kind) const;

    // What the host currently shows, as a window would.
    std::string action;
    std::string stats;
    std::string imagePath;
    std::string imageCaption;
    std::string burntThresholdText;
    std::string plotScaleText;
    // Copies of the pictures, as the window converts them.
    QImage plotPicture;
    QImage imagePicture;
    QImage clipboard;
    std::vector<Call> calls;

    // What the host answers.
    std::string decimalMark = ".";
    /// The window's image pane (tests/app/start_state_test.cpp holds the window to it).
    imaging::PixelSize paneSize{369, 249};
    analysis::Bayer bayerPattern = analysis::Bayer::Rggb;
    analysis::PlotDisplayOptions plotOptions;
    bool clipboardAvailable = true;
    bool sampleStatistics = false;
    bool sampleStatisticsForRegions = false;
};

/// Decodes and processes the camera raw at `path` in raw mode, black kept or subtracted; fails
/// the current test (call it inside ASSERT_NO_FATAL_FAILURE) when either step does.
void LoadRawFile(analysis::AnalysisState& state, RecordingHost& host, const std::string& path,
                 bool keepBlack);

}  // namespace levrano::testing
