/*
 * Compares drawn histogram plots pixel for pixel with pictures assembled by hand from background,
 * grid, text, lines and watermark. The base fixture draws through DrawHistogramPlot in GIF mode
 * and decodes the saved file, so the comparison covers what lands on disk. Table rows describe
 * whole pictures, while further suites check where exposure divisions fall, how counts become bar
 * heights, which levels a window spans and how the scale text reads. State and host options have
 * to be set before drawing; the level range and the scale text are read from the state and the
 * host afterwards.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/plot/plot_test_support.h"
#include "util/format.h"

namespace levrano::testing {
namespace {

using plot::DrawHistogramPlot;
using plot::PlotMode;

/// Draws the plot of `state`, saves it beside a fake image and decodes the GIF.
class PlotGeometry : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The suite name is part of the folder name because several fixtures derive from this one
        // and their tests could otherwise share a folder.
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            // Names of parameterised tests contain slashes, as in "Drawings/PlotPicture", which
            // would turn into nested folders.
            if (c == '/') {
                c = '_';
            }
        }
        folder_ = ScratchFolder("plot_" + name);
        image_ = (folder_ / "img.tif").generic_string();
        gifPath_ = (folder_ / "img_HIS.gif").generic_string();
    }

    // Expects exactly one message in total, so a test can call this only once unless it clears
    // host.calls in between. The check is an EXPECT because gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    DecodedGif Draw() {
        DrawHistogramPlot(state, host, image_, PlotMode::SaveGif);
        const auto messages = host.Texts("message");
        EXPECT_EQ(messages, std::vector<std::string>{"Histogram plot saved in '" + gifPath_ + "'"});
        return DecodeGif(gifPath_);
    }

    analysis::AnalysisState state = EmptyPlotState(1000, 1000);
    RecordingHost host;
    std::string image_;
    std::string gifPath_;

  private:
    std::filesystem::path folder_;
};

/// One drawing compared pixel for pixel with the picture it must give: the state and options
/// it is drawn from, the expected plot, and what the drawing stores or shows beside it.
struct PictureRow {
    const char* Name;
    // Runs on the fixture's fresh state. It also receives the host, since channel visibility, line
    // mode and the empty-level highlight are set in host.plotOptions.
    std::function<void(analysis::AnalysisState&, RecordingHost&)> Set;
    int Width;
    imaging::Colour Background;
    // Paints in call order, so a later line covers an earlier one where they meet, just as in the
    // drawing.
    std::function<void(ExpectedPlot&)> Expect;
    // Left unset, the stored level range is not checked, as in the log rows, which do not write
    // it.
    std::optional<std::pair<std::int32_t, std::int32_t>> Levels = {};  ///< first and last shown
    // Left unset, the scale text is not checked.
    std::optional<std::string> ScaleText = {};
    /// Checks of their own, on the decoded picture and the state after drawing.
    std::function<void(const DecodedGif&, const analysis::AnalysisState&)> Also = {};
};

void PrintTo(const PictureRow& row, std::ostream* os) {
    *os << row.Name;
}

class PlotPicture : public PlotGeometry, public ::testing::WithParamInterface<PictureRow> {};

TEST_P(PlotPicture, MatchesTheExpectedPlot) {
    const PictureRow& row = GetParam();
    // Must come before drawing, and may replace the whole state with another one.
    row.Set(state, host);
    const DecodedGif gif = Draw();
    ExpectedPlot expected(row.Width, row.Background);
    row.Expect(expected);
    ExpectPictureEquals(gif, expected, gifPath_);
    if (row.Levels) {
        EXPECT_EQ(state.PlotFirstLevel, row.Levels->first);
        EXPECT_EQ(state.PlotLastLevel, row.Levels->second);
    }
    if (row.ScaleText) {
        EXPECT_EQ(host.plotScaleText, *row.ScaleText);
    }
    // Runs last and sees the state as the drawing left it, including values the drawing itself
    // corrected.
    if (row.Also) {
        row.Also(gif, state);
    }
}

/// One blank column after each stop's division: the first label at 1, the others at 32i+2.
void LogStopLabels(ExpectedPlot& expected) {
    for (int i = 0; i <= 15; ++i) {
        // A stop is 512 / 16 = 32 columns wide. For i = 3 the text "-12EV" starts at column 98,
        // with the division at 96 and column 97 blank.
        expected.Text(std::to_string(i - 15) + "EV", i == 0 ? 1 : 32 * i + 2, 0, kBlack);
    }
}

// Designated initialisers must follow the member order of PictureRow; members left out keep their
// defaults, which switches the matching check off.
const PictureRow kPictures[] = {
    {.Name = "DefaultLinearViewHasLevelLabelsGridAndWatermark",
     .Set = [](analysis::AnalysisState&, RecordingHost&) {},
     .Width = 512,
     .Background = kBarGrey,
     .Expect =
         [](ExpectedPlot& expected) {
             expected.Grid();
             expected.Text("0", 0, 0, kBlack);
             // Five characters of 6 columns take 30 and one column stays free at the right edge:
             // 512 - 30 - 1 = 481.
             expected.Text("65535", 481, 0, kBlack);
             // The mark is centred, so its start moves with the width: 200 for 512 columns, 328
             // for 768 and 72 for 256.
             expected.Watermark(200, 0);
         },
     .Levels = std::pair{0, 65535},
     .ScaleText = "Ymax=1000 pixels (100% of absolute maximum)"},
    {.Name = "LinearSectorOfAFineZoomLabelsItsLevelRange",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost&) {
             // At zoom 6 one column covers 2^6 = 64 levels. Sector 2 starts 256 columns in, at
             // level 256 * 64 = 16384, and its 768 columns end at 16384 + 49152 - 1 = 65535.
             state.ZoomXLinear = 6;
             state.SectorLinear = 2;
         },
     .Width = 768,
     .Background = kBarGrey,
     .Expect =
         [](ExpectedPlot& expected) {
             expected.Grid();
             expected.Text("16384", 0, 0, kBlack);
             expected.Text("65535", 768 - 30 - 1, 0, kBlack);
             expected.Watermark(328, 0);
         },
     .Levels = std::pair{16384, 65535}},
    {.Name = "LinearZoomEightIs256Wide",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost&) {
             // 256 levels per column fit the full 65536 levels into 256 columns.
             state.ZoomXLinear = 8;
             state.ShowGrid[0] = false;
         },
     .Width = 256,
     .Background = kBarGrey,
     .Expect =
         [](ExpectedPlot& expected) {
             expected.Text("0", 0, 0, kBlack);
             expected.Text("65535", 256 - 30 - 1, 0, kBlack);
             expected.Watermark(72, 0);
         }},
    // Zoom 0, sector 2 shows levels 256..1023: only the stops at 511 and 1023 (gamma 1) fall
    // inside, at (511 - 256) * 767 / 767 = 255 -> 256 and at 767 -> 768 (beyond the canvas).
    {.Name = "LinearEvDivisionsOutsideTheSectorAreSkipped",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost&) {
             state.ZoomXLinear = 0;
             state.SectorLinear = 2;
             // With gamma 1 the level halves with each stop. Below 1023 and 511 the next one is
             // 255, just before the sector's first level of 256.
             state.Gamma = 1.0F;
             state.ShowEVDivisions[0] = true;
             state.ShowLabels[0] = false;
             state.ShowGrid[0] = false;
         },
     .Width = 768,
     .Background = kBarGrey,
     .Expect =
         [](ExpectedPlot& expected) {
             expected.VerticalLine(256, kBlack);
             expected.Watermark(328, 0);
         },
     .Levels = std::pair{256, 1023}},
    {.Name = "DefaultLogViewLabelsEveryStop",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost&) {
             state.LogMode = true;
             // Index 0 of the option arrays is the linear view and index 1 the log view. Log
             // divisions are on by default, so they are switched off here to leave only grid and
             // labels.
             state.ShowEVDivisions[1] = false;
         },
     .Width = 512,
     .Background = kBarGrey,
     .Expect =
         [](ExpectedPlot& expected) {
             expected.Grid();
             LogStopLabels(expected);
             // The log labels take the top row of text, so the mark moves down to row 11.
             expected.Watermark(200, 11);
         }},
    {.Name = "LogDivisionsAreDrawnBetweenStops",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost&) {
             state.LogMode = true;
             state.ShowLabels[1] = false;
             state.ShowGrid[1] = false;
         },
     .Width = 512,
     .Background = kBarGrey,
     .Expect =
         [](ExpectedPlot& expected) {
             // Fifteen lines separate sixteen stops; neither the left edge at 0 nor the right edge
             // at 512 gets one.
             for (int x = 32; x <= 480; x += 32) {
                 expected.VerticalLine(x, kBlack);
             }
             // Without log labels the watermark goes back to the top row.
             expected.Watermark(200, 0);
         }},
    {.Name = "LogZoomFourPutsNumbersAboveEv",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost&) {
             state.LogMode = true;
             // At log zoom 4 a stop is only 256 / 16 = 16 columns wide, too narrow for a label
             // such as "-9EV" on one line.
             state.ZoomXLog = 4;
             state.ShowEVDivisions[1] = false;
         },
     .Width = 256,
     .Background = kBarGrey,
     .Expect =
         [](ExpectedPlot& expected) {
             expected.Grid();
             // Three-character numbers (-15..-10) are wider than a stop: every other one is
             // left out so none runs into the next; from -9 on each stop has its label, one
             // column off its line.
             for (const int i : {0, 2, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) {
                 // For i = 6 the label "-9" starts at column 98, two columns after its stop at 96;
                 // only the first label sits at column 1.
                 const int x = i == 0 ? 1 : 16 * i + 2;
                 expected.Text(std::to_string(i - 15), x, 0, kBlack);
                 expected.Text("EV", x, 10, kBlack);
             }
             // Two rows of label text, at 0 and 10, push the mark down to row 21.
             expected.Watermark(72, 21);
         }},
    {.Name = "LogZoomZeroShowsThreeStopsOfItsSector",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost&) {
             state.LogMode = true;
             state.ZoomXLog = 0;
             state.SectorLog = 1;
             state.ShowEVDivisions[1] = false;
         },
     .Width = 768,
     .Background = kBarGrey,
     .Expect =
         [](ExpectedPlot& expected) {
             expected.Grid();
             expected.Text("-15EV", 1, 0, kBlack);
             expected.Text("-14EV", 258, 0, kBlack);
             expected.Text("-13EV", 514, 0, kBlack);
             // The mark stays on the top row although labels are shown: centred from column 328 to
             // about 440, it fits between "-14EV", which ends at 287, and "-13EV", which starts at
             // 514.
             expected.Watermark(328, 0);
         }},
    // Zoom 1 holds 2 stops per sector step: sector 3 starts at -15 + 2 * 2 = -11 EV.
    {.Name = "LogZoomOneSectorStartsAtItsStop",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost&) {
             state.LogMode = true;
             state.ZoomXLog = 1;
             state.SectorLog = 3;
             state.ShowGrid[1] = false;
         },
     .Width = 768,
     .Background = kBarGrey,
     .Expect =
         [](ExpectedPlot& expected) {
             // At log zoom 1 a stop takes 128 columns, so 768 columns hold six, from -11EV to
             // -6EV. The first one starts at the left edge and has no division. The label at 3 *
             // 128 + 2 = 386 lies where the centred mark would be, so the mark goes to row 11.
             for (int i = 0; i < 6; ++i) {
                 if (i > 0) {
                     expected.VerticalLine(128 * i, kBlack);
                 }
                 expected.Text(std::to_string(-11 + i) + "EV", i == 0 ? 1 : 128 * i + 2, 0, kBlack);
             }
             expected.Watermark(328, 11);
         }},
    {.Name = "AllBlackLogImageHighlightsEveryColumn",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost& host) {
             // Replaces the whole state, so it has to come before the other settings. The log
             // maximum of 0 is raised to 1 by the drawing, which both the scale text and the check
             // on LogHistoPlotMax show.
             state = EmptyPlotState(1000, 0);
             state.LogMode = true;
             state.ShowEVDivisions[1] = false;
             host.plotOptions.EmptyLevels = true;
         },
     .Width = 512,
     .Background = kHighlightGrey,
     .Expect =
         [](ExpectedPlot& expected) {
             expected.Grid();
             LogStopLabels(expected);
             expected.Watermark(200, 11);
         },
     .ScaleText = "Ymax=1 pixels (100% of absolute maximum)",
     .Also = [](const DecodedGif&,
                const analysis::AnalysisState& state) { EXPECT_EQ(state.LogHistoPlotMax, 1); }},
    {.Name = "EmptyLinearTableDrawsEmptyColumns",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost&) {
             // Unlike the log maximum above, a linear maximum of 0 is reported as 0. Empty columns
             // get no bar, not even the one-pixel minimum.
             state = EmptyPlotState(0, 0);
             state.ShowLabels[0] = false;
             state.ShowGrid[0] = false;
         },
     .Width = 512,
     .Background = kBarGrey,
     .Expect = [](ExpectedPlot& expected) { expected.Watermark(200, 0); },
     .ScaleText = "Ymax=0 pixels (100% of absolute maximum)"},
    {.Name = "LinesFollowEachShownChannel",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost& host) {
             // With the maximum at 256, one count equals one pixel, so a count of 10 puts the line
             // at row 256 - 10 = 246.
             state.HistoPlotMax = 256;
             state.ShowLabels[0] = false;
             state.ShowGrid[0] = false;
             host.plotOptions.Lines = true;
             host.plotOptions.ShowGreen = false;
             for (std::size_t x = 0; x < 768; ++x) {
                 state.HistoPlot[0][x] = 10;                  // red: flat at row 246
                 state.HistoPlot[1][x] = 100;                 // green: hidden
                 state.HistoPlot[2][x] = x < 100 ? 300 : 10;  // blue: clipped, then over the red
             }
         },
     .Width = 512,
     .Background = kWhite,
     .Expect =
         [](ExpectedPlot& expected) {
             // Each polyline rises from row 256 at column 0; blue is drawn last, over red.
             expected.Line(0, 256, 0, 246, kRedLine);
             expected.Line(0, 246, 511, 246, kRedLine);
             // Blue counts of 300 exceed the maximum and put the line at row -1, above the canvas.
             // The stretch from column 0 to 99 therefore paints nothing and is left out here, so
             // the red line stays visible there until blue comes down to row 246 at column 100.
             expected.Line(0, 256, 0, -1, kBlueLine);
             expected.Line(99, -1, 100, 246, kBlueLine);
             expected.Line(100, 246, 511, 246, kBlueLine);
             expected.Watermark(200, 0);
         }},
    {.Name = "EmptyLevelHighlightUnderLines",
     .Set =
         [](analysis::AnalysisState& state, RecordingHost& host) {
             state.HistoPlotMax = 256;
             state.ShowLabels[0] = false;
             state.ShowGrid[0] = false;
             host.plotOptions.Lines = true;
             host.plotOptions.EmptyLevels = true;
             // The only count in the table. It equals the maximum, which already places the line
             // at row -1.
             state.HistoPlot[1][300] = 256;
         },
     .Width = 512,
     .Background = kWhite,
     .Expect =
         [](ExpectedPlot& expected) {
             // Every column but 300 is empty and highlighted; the green line runs along row 256
             // (off the canvas), jumps to row -1 at column 300 and falls back.
             for (int x = 0; x < 512; ++x) {
                 if (x != 300) {
                     expected.VerticalLine(x, kHighlightGrey);
                 }
             }
             expected.Line(299, 256, 300, -1, kGreenLine);
             expected.Line(300, -1, 301, 256, kGreenLine);
             expected.Watermark(200, 0);
         },
     .Also =
         [](const DecodedGif& gif, const analysis::AnalysisState&) {
             // Column 300 must show the green line at its top and plain white at its bottom, which
             // proves that the highlight skipped it.
             EXPECT_EQ(gif.At(300, 0), kGreenLine);
             EXPECT_EQ(gif.At(300, 255), kWhite);
         }},
};

INSTANTIATE_TEST_SUITE_P(Drawings, PlotPicture, ::testing::ValuesIn(kPictures),
                         [](const auto& row) { return std::string(row.param.Name); });

struct EvDivisionRow {
    const char* Name;
    float Gamma;
    // Each column is listed once, even where several stops fall on it.
    std::vector<int> Columns;
};

void PrintTo(const EvDivisionRow& row, std::ostream* os) {
    *os << row.Name;
}

class LinearEvDivisions : public PlotGeometry,
                          public ::testing::WithParamInterface<EvDivisionRow> {};

// The default view spreads 65536 levels over 512 columns, 128 levels each, so the lowest stops
// crowd together at the left.
TEST_P(LinearEvDivisions, FallWhereTheGammaPutsEachStop) {
    state.Gamma = GetParam().Gamma;
    state.ShowEVDivisions[0] = true;
    state.ShowLabels[0] = false;
    state.ShowGrid[0] = false;
    const DecodedGif gif = Draw();
    ExpectedPlot expected(512, kBarGrey);
    for (const int x : GetParam().Columns) {
        expected.VerticalLine(x, kBlack);
    }
    expected.Watermark(200, 0);
    ExpectPictureEquals(gif, expected, gifPath_);
}

// One stop below the top, gamma 2.2 gives 511 * 0.5^(1 / 2.2), about 372.9, hence column 373. With
// gamma 1 the same stop lies near the middle, at 256.
INSTANTIATE_TEST_SUITE_P(
    Gammas, LinearEvDivisions,
    ::testing::Values(EvDivisionRow{"Gamma22",
                                    2.2F,
                                    {3, 5, 8, 11, 16, 22, 30, 41, 56, 77, 106, 145, 199, 272, 373}},
                      // Six stops land on column 0; the odd columns 1 and 255 move right by one.
                      EvDivisionRow{"Gamma10", 1.0F, {0, 2, 4, 8, 16, 32, 64, 128, 256}}),
    [](const auto& row) { return std::string(row.param.Name); });

TEST_F(PlotGeometry, LinearRangeIsStoredOnEveryLinearDrawing) {
    struct Row {
        std::int16_t Zoom;
        std::int32_t Sector;
        std::int32_t First;
        std::int32_t Last;
    };
    // A window starts at (sector - 1) * 256 * 2^zoom. For zoom 3, sector 10 this is 9 * 256 * 8 =
    // 18432, and 768 columns of 8 levels end at 18432 + 6144 - 1 = 24575. Zooms 7 and 8 show the
    // full range in one sector.
    const std::vector<Row> rows{{8, 1, 0, 65535},      {7, 1, 0, 65535},      {6, 1, 0, 49151},
                                {6, 2, 16384, 65535},  {3, 10, 18432, 24575}, {0, 1, 0, 767},
                                {0, 254, 64768, 65535}};
    // Neither labels nor divisions: the range is still stored for the position readout.
    state.ShowLabels[0] = false;
    for (const auto& row : rows) {
        SCOPED_TRACE("zoom " + std::to_string(row.Zoom) + ", sector " + std::to_string(row.Sector));
        state.ZoomXLinear = row.Zoom;
        state.SectorLinear = row.Sector;
        // No drawing stores -1, so a range left over from the previous row cannot pass; the first
        // two rows expect the same values.
        state.PlotFirstLevel = -1;
        state.PlotLastLevel = -1;
        DrawHistogramPlot(state, host, image_, PlotMode::Show);
        EXPECT_EQ(state.PlotFirstLevel, row.First);
        EXPECT_EQ(state.PlotLastLevel, row.Last);
    }
    EXPECT_EQ(host.Count("message"), 0);
}

TEST_F(PlotGeometry, LogDrawingLeavesTheLinearRangeAlone) {
    state.LogMode = true;
    // Arbitrary marks that differ from any range the linear rows above expect, so an overwrite
    // would be noticed.
    state.PlotFirstLevel = 123;
    state.PlotLastLevel = 456;
    Draw();
    EXPECT_EQ(state.PlotFirstLevel, 123);
    EXPECT_EQ(state.PlotLastLevel, 456);
}

/// Columns of the window drawn as bars: the top reached row and the one above it.
class PlotHeights : public PlotGeometry {
  protected:
    // The base version has to run first, because it creates the folder and the paths that Draw
    // uses. Labels and grid are switched off so that nothing but bars is painted in the tested
    // columns; the watermark remains, so those columns lie to the left of it.
    void SetUp() override {
        PlotGeometry::SetUp();
        state.ShowLabels[0] = false;
        state.ShowGrid[0] = false;
    }

    // Here x is a column of the table. It equals the picture column only in sector 1; channels 0,
    // 1 and 2 are red, green and blue.
    void SetColumn(int x, std::int32_t red, std::int32_t green, std::int32_t blue) {
        state.HistoPlot[0][static_cast<std::size_t>(x)] = red;
        state.HistoPlot[1][static_cast<std::size_t>(x)] = green;
        state.HistoPlot[2][static_cast<std::size_t>(x)] = blue;
    }

    /// Column x of the picture, top to bottom, must be `above` over rows 0..255-h and `reached`
    /// from row 256-h down.
    static void ExpectBar(const DecodedGif& gif, int x, int h, imaging::Colour reached,
                          imaging::Colour above) {
        SCOPED_TRACE("column " + std::to_string(x) + ", height " + std::to_string(h));
        // With h = 0 no row satisfies the condition, so the whole column must be `above` and the
        // `reached` colour does not matter. A failed ASSERT leaves only this helper, and the test
        // goes on with its next bar.
        for (int y = 0; y < 256; ++y) {
            ASSERT_EQ(gif.At(x, y), y >= 256 - h ? reached : above) << "row " << y;
        }
    }
};

TEST_F(PlotHeights, RoundTiesToEvenWithOnePixelMinimum) {
    // M = 512 makes the scale factor exactly 0.5 pixels per count.
    state.HistoPlotMax = 512;
    struct Row {
        std::int32_t Count;
        int Height;
    };
    // Halves round to the even neighbour: 3 gives 1.5 and becomes 2, 5 gives 2.5 and also becomes
    // 2, 511 gives 255.5 and becomes 256. A count of 1 gives 0.5, which would round to 0 but is
    // raised to one pixel; a count of 0 stays without a bar.
    const std::vector<Row> rows{{0, 0}, {1, 1},  {2, 1},    {3, 2},     {5, 2},    {7, 4},
                                {9, 4}, {11, 6}, {100, 50}, {511, 256}, {512, 256}};
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // Equal red and green with no blue make the bar yellow over its full height.
        SetColumn(static_cast<int>(10 + k), rows[k].Count, rows[k].Count, 0);
    }
    const DecodedGif gif = Draw();
    for (std::size_t k = 0; k < rows.size(); ++k) {
        ExpectBar(gif, static_cast<int>(10 + k), rows[k].Height, kYellow, kBarGrey);
    }
}

TEST_F(PlotHeights, SingleCountUnderAHugeMaximumIsOnePixelHigh) {
    state.HistoPlotMax = 1000000;
    // 256 / 1000000 of a pixel would round to 0, so only the one-pixel minimum keeps this column
    // visible.
    SetColumn(20, 1, 1, 1);
    SetColumn(21, 1000000, 1000000, 1000000);
    SetColumn(22, 1000000, 0, 0);
    const DecodedGif gif = Draw();
    ExpectBar(gif, 20, 1, kWhite, kBarGrey);
    ExpectBar(gif, 21, 256, kWhite, kBarGrey);
    ExpectBar(gif, 22, 256, kRed, kBarGrey);
}

TEST_F(PlotHeights, MixedChannelsAddTheirComponents) {
    state.HistoPlotMax = 256;
    // Each channel is a bar of its own standing on the bottom row, and colours add where bars
    // overlap. Red 100 reaches up to row 156 and green 50 up to row 206, so the column is yellow
    // from 206 down and red above that.
    SetColumn(30, 100, 50, 0);
    SetColumn(31, 0, 80, 80);
    SetColumn(32, 60, 0, 200);
    const DecodedGif gif = Draw();
    for (int y = 0; y < 256; ++y) {
        SCOPED_TRACE("row " + std::to_string(y));
        EXPECT_EQ(gif.At(30, y), y >= 206 ? kYellow : (y >= 156 ? kRed : kBarGrey));
        EXPECT_EQ(gif.At(31, y), y >= 176 ? imaging::Rgb(0, 255, 255) : kBarGrey);
        EXPECT_EQ(gif.At(32, y), y >= 196 ? kMagenta : (y >= 56 ? kBlue : kBarGrey));
    }
}

TEST_F(PlotHeights, ZoomYOneCutsColumnsAboveHalfTheMaximum) {
    state.HistoPlotMax = 1000;
    // One step halves the maximum to 500: a count of 250 gives 128 pixels, 500 fills all 256 rows,
    // and 750 is cut to the same height.
    state.ZoomYLinear = 1;
    SetColumn(40, 750, 750, 750);
    SetColumn(41, 250, 250, 250);
    SetColumn(42, 500, 500, 500);
    const DecodedGif gif = Draw();
    ExpectBar(gif, 40, 256, kWhite, kBarGrey);
    ExpectBar(gif, 41, 128, kWhite, kBarGrey);
    ExpectBar(gif, 42, 256, kWhite, kBarGrey);
    EXPECT_EQ(host.plotScaleText, "Ymax=500 pixels (50% of absolute maximum)");
}

TEST_F(PlotHeights, SectorShiftsTheWindowBy256Columns) {
    state.ZoomXLinear = 0;
    state.SectorLinear = 3;
    state.HistoPlotMax = 256;
    // Sector 3 starts at table column 2 * 256 = 512, so column 519 appears at picture column 7.
    SetColumn(512 + 7, 0, 0, 64);
    const DecodedGif gif = Draw();
    ExpectBar(gif, 7, 64, kBlue, kBarGrey);
    ExpectBar(gif, 8, 0, kBlue, kBarGrey);
}

TEST_F(PlotHeights, HiddenChannelsStillCountForEmptyColumns) {
    state.HistoPlotMax = 256;
    host.plotOptions.ShowBlue = false;
    host.plotOptions.EmptyLevels = true;
    SetColumn(50, 0, 0, 100);   // only the hidden channel: grey, not highlighted
    SetColumn(51, 40, 0, 100);  // red shown over the hidden blue
    const DecodedGif gif = Draw();
    ExpectBar(gif, 50, 0, kRed, kBarGrey);
    ExpectBar(gif, 51, 40, kRed, kBarGrey);
    // Emptiness is judged on all three channels, shown or not, so of the three columns only this
    // one is highlighted.
    ExpectBar(gif, 52, 0, kRed, kHighlightGrey);
}

// Leaves the highlight option at its default, so an empty column looks like the background above a
// bar.
TEST_F(PlotHeights, WithoutHighlightEmptyColumnsAreGrey) {
    state.HistoPlotMax = 256;
    const DecodedGif gif = Draw();
    ExpectBar(gif, 60, 0, kRed, kBarGrey);
}

struct ScaleRow {
    int ZoomY;
    const char* Text;
};

void PrintTo(const ScaleRow& row, std::ostream* os) {
    *os << "ZoomY" << row.ZoomY;
}

class PlotScaleText : public PlotGeometry, public ::testing::WithParamInterface<ScaleRow> {};

TEST_P(PlotScaleText, HalvesWithEachZoomStep) {
    state.HistoPlotMax = 1000000;
    state.ZoomYLinear = static_cast<std::int16_t>(GetParam().ZoomY);
    // The percentage takes its decimal mark from the host, hence "12,5%" in the expected texts.
    host.decimalMark = ",";
    DrawHistogramPlot(state, host, image_, PlotMode::Show);
    EXPECT_EQ(host.plotScaleText, GetParam().Text);
    EXPECT_EQ(host.Count("message"), 0);
}

// The shown maximum is 1000000 / 2^ZoomY, with halves rounded to even: step 7 gives 7812.5 and
// shows 7812, step 10 gives 976.56 and shows 977. The percentage keeps one decimal by the same
// rule, so 6.25 becomes 6,2, and a zero decimal is dropped, so 0.049 reads as 0.
INSTANTIATE_TEST_SUITE_P(
    ZoomY, PlotScaleText,
    ::testing::Values(ScaleRow{0, "Ymax=1000000 pixels (100% of absolute maximum)"},
                      ScaleRow{1, "Ymax=500000 pixels (50% of absolute maximum)"},
                      ScaleRow{3, "Ymax=125000 pixels (12,5% of absolute maximum)"},
                      ScaleRow{4, "Ymax=62500 pixels (6,2% of absolute maximum)"},
                      ScaleRow{5, "Ymax=31250 pixels (3,1% of absolute maximum)"},
                      ScaleRow{6, "Ymax=15625 pixels (1,6% of absolute maximum)"},
                      ScaleRow{7, "Ymax=7812 pixels (0,8% of absolute maximum)"},
                      ScaleRow{8, "Ymax=3906 pixels (0,4% of absolute maximum)"},
                      ScaleRow{9, "Ymax=1953 pixels (0,2% of absolute maximum)"},
                      ScaleRow{10, "Ymax=977 pixels (0,1% of absolute maximum)"},
                      ScaleRow{11, "Ymax=488 pixels (0% of absolute maximum)"},
                      ScaleRow{16, "Ymax=15 pixels (0% of absolute maximum)"}));

}  // namespace
}  // namespace levrano::testing
