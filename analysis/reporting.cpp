/*
 * Turns a caught failure into a message box and a status line, and marks the end of a run with a
 * beep and "DONE". ReportError is the entry point, and the host builds the box text through
 * ErrorBoxText.
 */
#include "analysis/reporting.h"

#include "util/product.h"

namespace levrano::analysis {

std::string ErrorBoxText(std::string_view context, ErrorNumber number,
                         std::string_view description) {
    std::string text = "Unexpected error occurred in the '";
    text += context;
    text += "' module\r\nError number ";
    text += std::to_string(static_cast<int>(number));
    text += ", described as '";
    text += description;
    text += "'\r\nPlease report giving all possible details to: ";
    text += kSupportContact;
    return text;
}

void Host::ShowErrorBox(std::string_view context, ErrorNumber number,
                        std::string_view description) {
    ShowMessage(ErrorBoxText(context, number, description));
}

void ReportError(Host& host, std::string_view context, ErrorNumber number,
                 std::string_view description) {
    host.ShowErrorBox(context, number, description);
    // The status is set after the box call, so this text is the last one written.
    host.SetAction("An unexpected error occurred");
}

void SignalDone(Host& host) {
    host.Beep();
    host.SetAction("DONE");
    host.ProcessEvents();
}

}  // namespace levrano::analysis
