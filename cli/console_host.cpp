#include "cli/console_host.h"

#include <ostream>

#include "analysis/image_loading.h"
#include "util/error.h"

namespace levrano::cli {

ConsoleHost::ConsoleHost(std::ostream& err, std::string decimalMark, bool verbose)
    : err_(err), decimalMark_(std::move(decimalMark)), verbose_(verbose) {}

void ConsoleHost::SetAction(std::string_view text) {
    if (verbose_ && !text.empty()) {
        err_ << text << '\n';
    }
}

void ConsoleHost::ShowStats(std::string_view text, bool append) {
    if (append) {
        stats_ += "\r\n";
        stats_ += text;
    } else {
        stats_ = text;
    }
}

void ConsoleHost::ShowMessage(std::string_view text) {
    ++messages_;
    lastMessage_ = ToUnixLineEnds(text);
    err_ << "levrano-cli: ";
    if (!fileName_.empty()) {
        err_ << fileName_ << ": ";
    }
    err_ << ToUnixLineEnds(text) << '\n';
}

void ConsoleHost::ReportFailure(std::string_view reason) {
    failure_ = reason;
    ShowMessage(failure_);
}

void ConsoleHost::ShowErrorBox(std::string_view context, ErrorNumber number,
                               std::string_view description) {
    ReportFailure(FailureReasonOf(context, number, description));
}

std::string FailureReasonOf(std::string_view context, ErrorNumber number,
                            std::string_view description) {
    std::string reason;
    const std::string loadPrefix = std::string(analysis::kLoadImageContext) + ": ";
    if (number == ErrorNumber::None && context.starts_with(loadPrefix)) {
        reason = context.substr(loadPrefix.size());
    } else {
        reason = description.empty() ? std::string("failed") : std::string(description);
        reason += " (in '";
        reason += context;
        reason += "')";
    }
    // One line whatever the texts hold.
    for (char& c : reason) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return reason;
}

void ConsoleHost::CopyToClipboard(const QImage& /*picture*/) {
    throw LevranoError(ErrorNumber::FileIo, "No clipboard is available to the command-line tool");
}

std::string ConsoleHost::StatsText() const {
    return ToUnixLineEnds(stats_);
}

std::string ToUnixLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace levrano::cli
