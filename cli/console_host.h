#pragma once

#include <iosfwd>
#include <string>
#include <utility>

#include "analysis/host.h"

namespace levrano::cli {

/// The command-line tool's host: standard error gets failures only, each as one line
/// "levrano-cli: FILE: reason" (FailureLine) instead of the window's error box, and the status
/// line with --verbose. The core's other messages are kept, not printed: they confirm what
/// standard output already lists (the written names, cut ones included), and a plain message
/// that turns out to be a refusal is printed once the caller takes it as the failure. The
/// statistics panel is kept in memory for the report.
class ConsoleHost : public analysis::Host {
  public:
    ConsoleHost(std::ostream& err, std::string decimalMark, bool verbose);

    void SetAction(std::string_view text) override;
    void ShowStats(std::string_view text, bool append) override;
    void ShowMessage(std::string_view text) override;
    void ShowErrorBox(std::string_view context, ErrorNumber number,
                      std::string_view description) override;
    void Beep() override {}
    void CopyToClipboard(const imaging::PictureView& picture) override;
    [[nodiscard]] std::string DecimalMark() const override { return decimalMark_; }
    void SetImageCaption(std::string_view text) override { caption_ = text; }
    void SetPlotScaleText(std::string_view text) override { scaleText_ = text; }
    [[nodiscard]] analysis::Bayer BayerPatternOption() const override { return bayerPattern_; }
    [[nodiscard]] analysis::PlotDisplayOptions PlotOptions() const override { return plotOptions_; }
    /// Only when asked for (report --stats): a region alone keeps the report as it was.
    [[nodiscard]] bool SampleStatisticsWanted(bool /*regionSet*/) const override {
        return sampleStatistics_;
    }

    void SetBayerPattern(analysis::Bayer pattern) { bayerPattern_ = pattern; }
    void SetSampleStatistics(bool wanted) { sampleStatistics_ = wanted; }
    /// The file that later messages are about.
    void SetFileName(std::string name) { fileName_ = std::move(name); }
    /// Records a failure found outside the core and prints its line.
    void ReportFailure(std::string_view reason);
    /// The reason of the last failure, as the core worded it (unescaped: records carry it as
    /// data); empty while none happened.
    [[nodiscard]] const std::string& FailureReason() const { return failure_; }
    /// Takes the last message as the failure's reason and prints its line (for a refusal the core
    /// words as a plain message, such as a depth under 8 bits).
    void TakeLastMessageAsFailure();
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
    analysis::Bayer bayerPattern_ = analysis::Bayer::Rggb;
    bool sampleStatistics_ = false;
    analysis::PlotDisplayOptions plotOptions_;
    int messages_ = 0;
};

/// The reason of a failure caught in `context`: the image library's own text for a load
/// failure, otherwise the description ("failed" when there is none). The procedure's name stays
/// in the window's error box; a command-line user has no use for it.
std::string FailureReasonOf(std::string_view context, ErrorNumber number,
                            std::string_view description);

/// `text` with every control byte (below 0x20, and 0x7F) written as \n, \t, \r or \xHH (two
/// lowercase hex digits), so that a line stays one line whatever a file name or a decoder's text
/// holds. Every other byte is kept, the backslash too: names without control bytes, by far the
/// most, come out exactly as given.
std::string EscapeControlBytes(std::string_view text);

/// "levrano-cli: FILE: reason" and a line end, both parts escaped; without "FILE: " when `file`
/// is empty.
std::string FailureLine(std::string_view file, std::string_view reason);

/// CR LF and lone CR become LF.
std::string ToUnixLineEnds(std::string_view text);

}  // namespace levrano::cli
