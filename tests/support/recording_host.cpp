/*
 * Turns a host's callbacks into data a test can read: an entry appended to `calls`, plus the
 * latest value in a field for texts and pictures that stay on show. Texts and Count search that
 * log by its kind string, so tests depend on the exact strings pushed here. LoadRawFile runs the
 * two analysis steps against such a host, decoding first and then processing on the same state.
 */
#include "tests/support/recording_host.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "analysis/analysis_state.h"
#include "analysis/histogram.h"
#include "analysis/image_loading.h"
#include "analysis/outcome.h"
#include "app/qt_picture.h"
#include "util/error.h"

namespace levrano::testing {

void RecordingHost::SetAction(std::string_view text) {
    action = text;
    calls.push_back({"action", std::string(text)});
}

void RecordingHost::ShowStats(std::string_view text, bool append) {
    // The separator goes in even when `stats` is still empty, so appending "b" to nothing gives
    // "\r\nb". The log entry holds just the new piece, not the joined text.
    if (append) {
        stats += "\r\n";
        stats += text;
    } else {
        stats = text;
    }
    calls.push_back({append ? "stats+" : "stats", std::string(text)});
}

void RecordingHost::ShowMessage(std::string_view text) {
    calls.push_back({"message", std::string(text)});
}

void RecordingHost::Beep() {
    calls.push_back({"beep", {}});
}

void RecordingHost::ProcessEvents() {
    calls.push_back({"yield", {}});
}

void RecordingHost::CopyToClipboard(const imaging::PictureView& picture) {
    // Throws before anything is changed, so a refused copy leaves the old `clipboard` picture and
    // adds no entry to `calls`.
    if (!clipboardAvailable) {
        throw LevranoError(ErrorNumber::FileIo, "No clipboard is available");
    }
    clipboard = app::ToQImage(picture);
    calls.push_back({"clipboard", {}});
}

void RecordingHost::SetImagePath(std::string_view path) {
    imagePath = path;
    calls.push_back({"path", std::string(path)});
}

void RecordingHost::SetImageCaption(std::string_view text) {
    imageCaption = text;
    calls.push_back({"caption", std::string(text)});
}

void RecordingHost::SetBurntThresholdText(std::string_view text) {
    burntThresholdText = text;
    calls.push_back({"burnt", std::string(text)});
}

void RecordingHost::SetPlotScaleText(std::string_view text) {
    plotScaleText = text;
    calls.push_back({"scale", std::string(text)});
}

void RecordingHost::ShowPlotPicture(const imaging::PictureView& picture) {
    plotPicture = app::ToQImage(picture);
    calls.push_back({"plot", {}});
}

void RecordingHost::ShowImagePicture(const imaging::PictureView& picture) {
    imagePicture = app::ToQImage(picture);
    calls.push_back({"image", {}});
}

std::vector<std::string> RecordingHost::Texts(const std::string& kind) const {
    std::vector<std::string> texts;
    for (const auto& call : calls) {
        if (call.Kind == kind) {
            texts.push_back(call.Text);
        }
    }
    return texts;
}

// Kinds must match in full: counting "stats" leaves out the appended texts, which are logged as
// "stats+".
int RecordingHost::Count(const std::string& kind) const {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.Kind == kind; }));
}

void LoadRawFile(analysis::AnalysisState& state, RecordingHost& host, const std::string& path,
                 bool keepBlack) {
    state.RawMode = true;
    state.KeepBlack = keepBlack;
    // A failed ASSERT_EQ returns from this function at once, so an image that did not decode is
    // not processed.
    ASSERT_EQ(analysis::DecodeImageFile(state, host, path), analysis::Outcome::Done);
    ASSERT_EQ(analysis::ProcessLoadedImage(state, host), analysis::Outcome::Done);
}

}  // namespace levrano::testing
