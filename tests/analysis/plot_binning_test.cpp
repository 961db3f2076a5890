/*
 * Checks how histogram tables are condensed into plot columns for three channels, on a linear
 * scale of 65536 levels and a log scale of 4096 bins. A zoom of z adds up 2^z neighbouring entries
 * per column, and the plot tables keep their full length with zeros after the last used column.
 * The fixture fills the source tables with a known pattern, and a plain summing helper recomputes
 * the columns and their maximum for comparison. Further cases cover sums that overflow, zooms out
 * of range and a state that was never filled.
 */
#include "analysis/plot_binning.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/recording_host.h"

namespace levrano::analysis {
namespace {

using testing::RecordingHost;

class PlotBinningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (std::size_t ch = 0; ch < 3; ++ch) {
            state.Histo[ch].assign(65536, 0);
            state.LogHisto[ch].assign(4096, 0);
        }
        // A recognisable pattern: level l of channel ch holds (l * 7 + ch) % 13.
        for (std::size_t ch = 0; ch < 3; ++ch) {
            for (std::size_t l = 0; l < 65536; ++l) {
                // Level 3 of channel 1, for example, holds (21 + 1) % 13 = 9. The channel number
                // shifts the pattern, so mixed-up channels would give wrong sums.
                state.Histo[ch][l] = static_cast<std::int32_t>((l * 7 + ch) % 13);
            }
            for (std::size_t b = 0; b < 4096; ++b) {
                state.LogHisto[ch][b] = static_cast<std::int32_t>((b * 5 + ch) % 11);
            }
        }
    }
    AnalysisState state;
    RecordingHost host;
};

/// Column sums and their maximum by the plain definition.
std::int32_t ExpectColumns(const ChannelTable& source, const ChannelTable& plot, int length,
                           int n) {
    std::int32_t maximum = 0;
    for (std::size_t ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(plot[ch].size(), static_cast<std::size_t>(length));
        for (int k = 0; k < length; ++k) {
            std::int32_t sum = 0;
            // The last column with data is (length - 1) / n: at zoom 8 that is 65535 / 256 = 255.
            // Columns after it must be zero, so their sum stays 0.
            if (k <= (length - 1) / n) {
                for (int i = k * n; i < k * n + n; ++i) {
                    sum += source[ch][static_cast<std::size_t>(i)];
                }
                maximum = std::max(maximum, sum);
            }
            if (plot[ch][static_cast<std::size_t>(k)] != sum) {
                ADD_FAILURE() << "channel " << ch + 1 << " column " << k;
                // Stops at the first wrong column, since one mistake could otherwise print
                // thousands of failures.
                return maximum;
            }
        }
    }
    return maximum;
}

TEST_F(PlotBinningTest, LinearColumnsAreSumsAtEveryZoom) {
    for (std::int16_t zoom = 0; zoom <= 8; ++zoom) {
        SCOPED_TRACE("zoom " + std::to_string(zoom));
        state.ZoomXLinear = zoom;
        ComputeLinearPlotColumns(state, host);
        const std::int32_t maximum = ExpectColumns(state.Histo, state.HistoPlot, 65536, 1 << zoom);
        EXPECT_EQ(state.HistoPlotMax, maximum);
    }
    EXPECT_EQ(host.Count("message"), 0);
}

TEST_F(PlotBinningTest, LogColumnsAreSumsAtEveryZoom) {
    for (std::int16_t zoom = 0; zoom <= 4; ++zoom) {
        SCOPED_TRACE("zoom " + std::to_string(zoom));
        state.ZoomXLog = zoom;
        ComputeLogPlotColumns(state, host);
        const std::int32_t maximum =
            ExpectColumns(state.LogHisto, state.LogHistoPlot, 4096, 1 << zoom);
        EXPECT_EQ(state.LogHistoPlotMax, maximum);
    }
}

TEST_F(PlotBinningTest, MaximumCoversTheWholeRangeAndAllChannels) {
    // Column 255 at zoom 8 covers levels 65280 to 65535. Elsewhere 256 levels hold 19 full cycles
    // of 0 to 12, worth 19 * 78 = 1482, plus at most 72, so 1554 at most; the added 1000 makes
    // this column the largest.
    state.Histo[2][65535] = 1000;  // last column of every zoom, blue
    state.ZoomXLinear = 8;
    ComputeLinearPlotColumns(state, host);
    EXPECT_EQ(
        state.HistoPlot[2][255], 1000 + [&] {
            std::int32_t s = 0;
            for (std::size_t l = 65280; l < 65535; ++l) {
                s += state.Histo[2][l];
            }
            return s;
        }());
    EXPECT_EQ(state.HistoPlotMax, state.HistoPlot[2][255]);
    EXPECT_EQ(state.HistoPlot[2][256], 0);
    state.ZoomXLinear = 0;
    ComputeLinearPlotColumns(state, host);
    EXPECT_EQ(state.HistoPlotMax, 1000);
}

TEST_F(PlotBinningTest, ZeroHistogramGivesZeroMaximumAndZoomRoundTripIsExact) {
    for (auto& t : state.LogHisto) {
        std::fill(t.begin(), t.end(), 0);
    }
    ComputeLogPlotColumns(state, host);
    EXPECT_EQ(state.LogHistoPlotMax, 0);

    state.ZoomXLinear = 7;
    ComputeLinearPlotColumns(state, host);
    const ChannelTable first = state.HistoPlot;
    // Zoom 2 fills 16384 columns and zoom 7 only 512, so the return to 7 must clear the other
    // 15872 for the tables to match again.
    state.ZoomXLinear = 2;
    ComputeLinearPlotColumns(state, host);
    state.ZoomXLinear = 7;
    ComputeLinearPlotColumns(state, host);
    EXPECT_EQ(state.HistoPlot, first);
}

TEST_F(PlotBinningTest, ColumnOverflowIsReportedUnderItsOwnName) {
    // At zoom 1 levels 0 and 1 share column 0, and 2147483647 + 1 exceeds a 32-bit signed integer.
    state.Histo[0][0] = 2147483647;
    state.Histo[0][1] = 1;
    state.ZoomXLinear = 1;
    ComputeLinearPlotColumns(state, host);
    auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Unexpected error occurred in the 'RecalcularHistoPlot' module\r\n"
                                "Error number 6,",
                                0),
              0u)
        << messages[0];

    // The log zoom keeps its default here. Bins 4094 and 4095 share a column at any zoom from 1 to
    // 4 but not at 0, so this case relies on a default above 0.
    state.LogHisto[1][4094] = 2147483647;
    state.LogHisto[1][4095] = 5;
    ComputeLogPlotColumns(state, host);
    messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[1].find("'RecalcularHistoLogPlot' module"), std::string::npos);
}

TEST_F(PlotBinningTest, ZoomOutsideItsRangeIsReported) {
    // One step above the linear range of 0 to 8, then one below the log range of 0 to 4; each call
    // reports once.
    state.ZoomXLinear = 9;
    ComputeLinearPlotColumns(state, host);
    state.ZoomXLog = -1;
    ComputeLogPlotColumns(state, host);
    EXPECT_EQ(host.Count("message"), 2);
}

TEST_F(PlotBinningTest, BeforeAnyAnalysisTheColumnsAreZero) {
    // A separate state, because SetUp has already filled the fixture's tables. Unfilled histograms
    // count as zeros and not as an error, and the plot still gets its full length.
    AnalysisState fresh;
    ComputeLinearPlotColumns(fresh, host);
    ComputeLogPlotColumns(fresh, host);
    EXPECT_EQ(fresh.HistoPlot[0].size(), 65536u);
    EXPECT_EQ(fresh.HistoPlotMax, 0);
    EXPECT_EQ(fresh.LogHistoPlotMax, 0);
    EXPECT_EQ(host.Count("message"), 0);
}

}  // namespace
}  // namespace levrano::analysis
