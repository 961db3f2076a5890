#pragma once

#include <optional>
#include <string>

#include "analysis/host.h"
#include "app/app_services.h"
#include "app/main_window.h"

namespace levrano::app {

/// The core's host on the main window's controls. Every yield lets the window repaint and
/// handle timers, but holds user input back until the running command has ended.
class QtHost final : public analysis::Host {
  public:
    QtHost(const MainControls& controls, AppServices& services, QWidget* window);

    void SetAction(std::string_view text) override;
    void ShowStats(std::string_view text, bool append) override;
    void ShowMessage(std::string_view text) override;
    void Beep() override;
    void ProcessEvents() override;
    void CopyToClipboard(const imaging::PictureView& picture) override;
    [[nodiscard]] std::string DecimalMark() const override;
    void SetImagePath(std::string_view path) override;
    void SetImageCaption(std::string_view text) override;
    void SetBurntThresholdText(std::string_view text) override;
    void SetPlotScaleText(std::string_view text) override;
    void ShowPlotPicture(const imaging::PictureView& picture) override;
    void ShowImagePicture(const imaging::PictureView& picture) override;
    [[nodiscard]] std::optional<imaging::PixelSize> ImagePaneSize() const override;
    [[nodiscard]] analysis::Bayer BayerPatternOption() const override;
    [[nodiscard]] analysis::PlotDisplayOptions PlotOptions() const override;
    /// Always for a region (the patch being measured), else when the box is ticked.
    [[nodiscard]] bool SampleStatisticsWanted(bool regionSet) const override;

    [[nodiscard]] const std::string& StatsText() const { return stats_; }

    /// The one yield of the reporting operations.
    static void Yield();

  private:
    const MainControls& ui_;
    AppServices& services_;
    QWidget* window_;
    std::string stats_;
};

/// Text for a CR LF separated string in a Qt text box.
QString ToDisplayText(std::string_view text);
/// The path box's tooltip: its caption and the whole path of the loaded image.
QString PathBoxTip(const QString& path);

}  // namespace levrano::app
