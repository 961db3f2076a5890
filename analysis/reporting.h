#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "analysis/host.h"
#include "analysis/outcome.h"
#include "util/error.h"

namespace levrano::analysis {

/// The three-line error box text for a failure caught in `context`, lines joined by CR LF.
std::string ErrorBoxText(std::string_view context, ErrorNumber number,
                         std::string_view description);

/// Shows the error box, then sets the status "An unexpected error occurred". A failure of the
/// image library itself has number 0 and an empty description.
void ReportError(Host& host, std::string_view context, ErrorNumber number = ErrorNumber::None,
                 std::string_view description = {});

/// Beep, status "DONE", one more yield.
void SignalDone(Host& host);

/// Runs `body` as a procedure with failure handling of its own: any failure inside is reported
/// under `context` and gives Failed.
template <class Body>
Outcome Guarded(Host& host, std::string_view context, Body&& body) {
    try {
        body();
        return Outcome::Done;
    } catch (const LevranoError& e) {
        ReportError(host, context, e.Number(), e.what());
    } catch (const std::bad_alloc&) {
        ReportError(host, context, ErrorNumber::OutOfMemory, "Out of memory");
    } catch (const std::exception& e) {
        ReportError(host, context, ErrorNumber::FileIo, e.what());
    }
    return Outcome::Failed;
}

}  // namespace levrano::analysis
