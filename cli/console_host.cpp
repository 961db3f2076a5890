/*
 * Stands in for the window when the analysis runs on the command line: it keeps the statistics
 * text and the last message, and writes actions and failures to the error stream it was given.
 * Failures pass through FailureLine, which gives them one shape and escapes control bytes. A
 * message alone is only counted and remembered, until ReportFailure or TakeLastMessageAsFailure
 * makes a failure of it.
 */
#include "cli/console_host.h"

#include <ostream>

#include "analysis/image_loading.h"
#include "util/error.h"

namespace levrano::cli {

ConsoleHost::ConsoleHost(std::ostream& err, std::string decimalMark, bool verbose)
    : err_(err), decimalMark_(std::move(decimalMark)), verbose_(verbose) {}

void ConsoleHost::SetAction(std::string_view text) {
    if (verbose_ && !text.empty()) {
        err_ << EscapeControlBytes(text) << '\n';
    }
}

void ConsoleHost::ShowStats(std::string_view text, bool append) {
    if (append) {
        // Joined with the window's line ends; StatsText turns them into line feeds when the text
        // is read.
        stats_ += "\r\n";
        stats_ += text;
    } else {
        stats_ = text;
    }
}

void ConsoleHost::ShowMessage(std::string_view text) {
    ++messages_;
    lastMessage_ = ToUnixLineEnds(text);
}

void ConsoleHost::ReportFailure(std::string_view reason) {
    // Goes through ShowMessage so that a failure also raises the message count, which callers
    // compare to notice trouble.
    ShowMessage(reason);
    failure_ = reason;
    err_ << FailureLine(fileName_, failure_);
}

void ConsoleHost::TakeLastMessageAsFailure() {
    failure_ = lastMessage_.empty() ? std::string("failed") : lastMessage_;
    err_ << FailureLine(fileName_, failure_);
}

void ConsoleHost::ShowErrorBox(std::string_view context, ErrorNumber number,
                               std::string_view description) {
    ReportFailure(FailureReasonOf(context, number, description));
}

std::string FailureReasonOf(std::string_view context, ErrorNumber number,
                            std::string_view description) {
    const std::string loadPrefix = std::string(analysis::kLoadImageContext) + ": ";
    // Without an error number, a load failure carries its reason in the context, after the prefix;
    // only that rest is returned and the description is ignored.
    if (number == ErrorNumber::None && context.starts_with(loadPrefix)) {
        return std::string(context.substr(loadPrefix.size()));
    }
    return description.empty() ? std::string("failed") : std::string(description);
}

std::string EscapeControlBytes(std::string_view text) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable, while an escape byte
        // 0x1B becomes the four characters \x1b.
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += kHex[byte >> 4U];
            out += kHex[byte & 0xFU];
        }
    }
    return out;
}

std::string FailureLine(std::string_view file, std::string_view reason) {
    std::string line = "levrano-cli: ";
    if (!file.empty()) {
        line += EscapeControlBytes(file);
        line += ": ";
    }
    line += EscapeControlBytes(reason);
    line += '\n';
    return line;
}

void ConsoleHost::CopyToClipboard(const imaging::PictureView& /*picture*/) {
    throw LevranoError(ErrorNumber::FileIo, "No clipboard is available to the command-line tool");
}

std::string ConsoleHost::StatsText() const {
    return ToUnixLineEnds(stats_);
}

std::string ToUnixLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A carriage return gives one line feed, and a line feed right after it is skipped:
        // a\r\nb\rc becomes a\nb\nc.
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
