/*
 * Checks how failures and completion reach the user through the host, and which values a fresh
 * analysis state starts from. ReportError shows a message and then sets the status line, while
 * Guarded runs a body and turns what it throws into that same report and a Failed outcome.
 * RecordingHost logs its calls in order, so the tests can check the sequence as well as the
 * wording. The last test fills a state with other values first and then resets it.
 */
#include "analysis/reporting.h"

#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "analysis/analysis_state.h"
#include "tests/support/recording_host.h"

namespace levrano::analysis {
namespace {

using testing::RecordingHost;

// The message must come before the status, so the calls are checked by position.
// ErrorNumber::FileIo appears in the text as 75, and lines are separated by CR LF with none after
// the last.
TEST(ReportError, ShowsThreeLinesThenSetsTheStatus) {
    RecordingHost host;
    ReportError(host, "DibujarHistograma", ErrorNumber::FileIo, "Cannot write GIF file 'x'");
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0].Kind, "message");
    EXPECT_EQ(host.calls[0].Text,
              "Unexpected error occurred in the 'DibujarHistograma' module\r\n"
              "Error number 75, described as 'Cannot write GIF file 'x''\r\n"
              "Please report giving all possible details to: support@levrano.example");
    EXPECT_EQ(host.calls[1].Kind, "action");
    EXPECT_EQ(host.action, "An unexpected error occurred");
}

// With one text and no number, the whole text takes the place of the module name, and the second
// line keeps its form with 0 and an empty description.
TEST(ReportError, LibraryFailureHasNumberZeroAndNoDescription) {
    RecordingHost host;
    ReportError(host, "LoadImage: No such file: /x.tif");
    ASSERT_EQ(host.Texts("message").size(), 1u);
    EXPECT_EQ(host.Texts("message")[0],
              "Unexpected error occurred in the 'LoadImage: No such file: /x.tif' module\r\n"
              "Error number 0, described as ''\r\n"
              "Please report giving all possible details to: support@levrano.example");
}

TEST(SignalDone, BeepsThenShowsDoneAndYields) {
    RecordingHost host;
    host.SetAction("Calculating 16-bit histogram...");
    SignalDone(host);
    // The first of the four calls is the SetAction made by the test itself, so those of SignalDone
    // start at index 1. The earlier status also shows that DONE replaces it.
    ASSERT_EQ(host.calls.size(), 4u);
    EXPECT_EQ(host.calls[1].Kind, "beep");
    EXPECT_EQ(host.calls[2].Kind, "action");
    EXPECT_EQ(host.calls[3].Kind, "yield");
    EXPECT_EQ(host.action, "DONE");
}

// Three kinds of exception must end as the same three-line message under the context name. The
// bodies capture nothing, which lets them be stored as plain function pointers.
TEST(Guarded, ReportsEveryKindOfFailureUnderItsContext) {
    struct Row {
        const char* name;
        void (*body)();
        const char* secondLine;
    };
    // A LevranoError keeps its own number and text. `bad_alloc` gets number 7 and a fixed
    // description, and another standard exception gets 75 with its own text.
    const Row rows[] = {
        {"ours", [] { throw LevranoError(ErrorNumber::Overflow, "Overflow"); },
         "Error number 6, described as 'Overflow'"},
        {"memory", [] { throw std::bad_alloc(); }, "Error number 7, described as 'Out of memory'"},
        {"other", [] { throw std::runtime_error("disk gone"); },
         "Error number 75, described as 'disk gone'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new host for each row, so that exactly one message can be expected.
        RecordingHost host;
        EXPECT_EQ(Guarded(host, "ProcessLoadedImage", row.body), Outcome::Failed);
        ASSERT_EQ(host.Texts("message").size(), 1u);
        const std::string text = host.Texts("message")[0];
        // `rfind` with position 0 looks at the start of the text alone, so this means "begins
        // with".
        EXPECT_EQ(text.rfind("Unexpected error occurred in the 'ProcessLoadedImage' module\r\n", 0),
                  0u);
        EXPECT_NE(text.find(std::string("\r\n") + row.secondLine + "\r\n"), std::string::npos)
            << text;
        EXPECT_EQ(host.action, "An unexpected error occurred");
    }
    // A body that returns normally runs once and leaves the host untouched: no message, no status.
    RecordingHost quiet;
    int ran = 0;
    EXPECT_EQ(Guarded(quiet, "x", [&] { ++ran; }), Outcome::Done);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(quiet.calls.empty());
}

TEST(AnalysisState, StartsAtTheProgramDefaults) {
    AnalysisState state;
    // The state is made different from its defaults first, with a threshold and a bitmap, so the
    // checks below show that the reset really clears them.
    state.BlackThreshold = 7;
    state.Bitmap = imaging::AllocateBitmap(2, 2, 3, imaging::SampleType::U8);
    ResetToStartValues(state);
    EXPECT_FALSE(state.ImageLoaded);
    EXPECT_TRUE(state.Bitmap.Empty());
    EXPECT_EQ(state.BitDepth, 0);
    EXPECT_EQ(state.LevelScale, 0);
    EXPECT_TRUE(state.Histo[0].empty() && state.Histo[1].empty() && state.Histo[2].empty());
    EXPECT_EQ(state.BlackThreshold, 0);
    // The thresholds start at the two ends of the 16-bit axis, 0 and 65535, whatever the depth of
    // the image loaded later.
    EXPECT_EQ(state.BurntThreshold, 65535);
    EXPECT_EQ(state.Gamma, 2.2F);
    EXPECT_FALSE(state.RawMode || state.LogMode);
    EXPECT_FALSE(state.RawNoticeShown || state.LogNoticeShown || state.EVNoticeShown ||
                 state.ZonesNoticeShown);
    EXPECT_EQ(state.FitMode, PictureFit::Fit);
    EXPECT_EQ(state.SectorLinear, 1);
    EXPECT_EQ(state.SectorLog, 1);
    EXPECT_EQ(state.ZoomXLinear, 7);
    EXPECT_EQ(state.ZoomXLog, 3);
    EXPECT_EQ(state.ZoomYLinear, 0);
    EXPECT_EQ(state.ZoomYLog, 0);
    EXPECT_EQ(state.ShowEVDivisions, (std::array<bool, 2>{false, true}));
    EXPECT_EQ(state.ShowLabels, (std::array<bool, 2>{true, true}));
    EXPECT_EQ(state.ShowGrid, (std::array<bool, 2>{true, true}));
}

}  // namespace
}  // namespace levrano::analysis
