#pragma once

#include <iosfwd>
#include <string>
#include <utility>

#include "analysis/host.h"

namespace levrano::cli {

/// The command-line tool's host: messages go to stderr prefixed "levrano-cli: " (and the file's
/// name once one is set), the status line to stderr only with --verbose, the statistics panel is
/// kept in memory for the report. A failure is one line "levrano-cli: FILE: reason" instead of
/// the window's error box.
class ConsoleHost : public analysis::Host {
  public:
    ConsoleHost(std::ostream& err, std::string decimalMark, bool verbose);

    void SetAction(std::string_view text) override;
    void ShowStats(std::string_view text, bool append) override;
    void ShowMessage(std::string_view text) override;
    void ShowErrorBox(std::string_view context, ErrorNumber number,
                      std::string_view description) override;
    void Beep() override {}
    void CopyToClipboard(const QImage& picture) override;
    [[nodiscard]] std::string DecimalMark() const override { return decimalMark_; }
    void SetImageCaption(std::string_view text) override { caption_ = text; }
    void SetPlotScaleText(std::string_view text) override { scaleText_ = text; }
    [[nodiscard]] std::int16_t BayerPatternOption() const override { return bayerPattern_; }
    [[nodiscard]] analysis::PlotDisplayOptions PlotOptions() const override { return plotOptions_; }

    void SetBayerPattern(std::int16_t pattern) { bayerPattern_ = pattern; }
    /// The file that later messages are about.
    void SetFileName(std::string name) { fileName_ = std::move(name); }
    /// Records a failure found outside the core (and prints its line).
    void ReportFailure(std::string_view reason);
    /// The reason of the last failure; empty while none happened.
    [[nodiscard]] const std::string& FailureReason() const { return failure_; }
    /// Takes the last message as the failure's reason (for a refusal the core words as a plain
    /// message, such as a depth under 8 bits).
    void TakeLastMessageAsFailure() { failure_ = lastMessage_; }
    void SetPlotOptions(const analysis::PlotDisplayOptions& options) { plotOptions_ = options; }

    /// The panel text with CR LF turned into LF.
    [[nodiscard]] std::string StatsText() const;
    [[nodiscard]] const std::string& Caption() const { return caption_; }
    [[nodiscard]] const std::string& ScaleText() const { return scaleText_; }
    /// Number of messages shown so far (error boxes included).
    [[nodiscard]] int MessageCount() const { return messages_; }

  private:
    std::ostream& err_;
    std::string decimalMark_;
    bool verbose_;
    std::string fileName_;
    std::string failure_;
    std::string lastMessage_;
    std::string stats_;
    std::string caption_;
    std::string scaleText_;
    std::int16_t bayerPattern_ = 1;
    analysis::PlotDisplayOptions plotOptions_;
    int messages_ = 0;
};

/// The reason of a failure caught in `context`, in one line: the image library's own text for a
/// load failure, otherwise the description followed by " (in 'context')".
std::string FailureReasonOf(std::string_view context, ErrorNumber number,
                            std::string_view description);

/// CR LF and lone CR become LF.
std::string ToUnixLineEnds(std::string_view text);

}  // namespace levrano::cli
