/*
 * Runs DrawHistogramPlot in its show, clipboard and GIF modes and checks where the picture and the
 * messages end up. Tests adjust the fixture's state and RecordingHost, pass an image path inside a
 * scratch folder, then read back the calls the host recorded and the files in that folder. The
 * state must be set before the call, because the drawing works from it directly. Failures are
 * expected as a recorded message, not as an exception reaching the test. A parameterised suite
 * spoils the state in one way per row and expects the old picture to stay.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/plot/plot_test_support.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;
using plot::DrawHistogramPlot;
using plot::PlotMode;

// Compared as a prefix only, since the text after it depends on the error.
constexpr const char* kErrorStart = "Unexpected error occurred in the 'DibujarHistograma' module";

class PlotExport : public ::testing::Test {
  protected:
    // The running test's name goes into the folder name, so files written by one test are not
    // counted by another.
    void SetUp() override {
        folder_ = ScratchFolder(std::string("plot_export_") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A red column as high as the plot's maximum of 1000, so the exported picture holds a bar
        // as well as background.
        state.HistoPlot[0][3] = 1000;
    }

    [[nodiscard]] std::string In(const std::string& name) const {
        // Forward slashes on every platform keep the path identical to the text expected in the
        // messages.
        return (folder_ / name).generic_string();
    }

    // The iterator gives no fixed order and does not enter subfolders, so compare the result only
    // with an empty list or a single name.
    [[nodiscard]] std::vector<std::string> FilesInFolder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    /// A picture the pane showed before the call, to tell whether the call replaced it.
    void ShowOldPicture() {
        // At 3x3 this cannot equal a real plot, which is 256 rows high.
        host.plotPicture = QImage(3, 3, QImage::Format_RGB32);
        host.plotPicture.fill(Qt::black);
    }

    analysis::AnalysisState state = EmptyPlotState(1000, 1000);
    RecordingHost host;
    fs::path folder_;
};

TEST_F(PlotExport, ShowModeOnlyShowsThePicture) {
    DrawHistogramPlot(state, host, In("img.tif"), PlotMode::Show);
    EXPECT_EQ(host.Count("plot"), 1);
    EXPECT_EQ(host.plotPicture.width(), 512);
    EXPECT_EQ(host.plotPicture.height(), 256);
    EXPECT_EQ(host.Count("message"), 0);
    EXPECT_EQ(host.Count("clipboard"), 0);
    EXPECT_TRUE(FilesInFolder().empty());
}

TEST_F(PlotExport, ClipboardGetsTheShownPictureThenTheMessage) {
    DrawHistogramPlot(state, host, In("img.tif"), PlotMode::Clipboard);
    ASSERT_EQ(host.Count("clipboard"), 1);
    EXPECT_EQ(host.clipboard, host.plotPicture);
    EXPECT_EQ(host.Texts("message"),
              std::vector<std::string>{"Histogram snapshot copied to Clipboard"});
    EXPECT_TRUE(FilesInFolder().empty());
}

TEST_F(PlotExport, MissingClipboardIsReportedWithoutTheMessage) {
    host.clipboardAvailable = false;
    DrawHistogramPlot(state, host, In("img.tif"), PlotMode::Clipboard);
    const auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_TRUE(messages[0].starts_with(kErrorStart)) << messages[0];
    EXPECT_EQ(host.action, "An unexpected error occurred");
    EXPECT_EQ(host.Count("plot"), 1);  // the pane was refreshed before the copy failed
}

TEST_F(PlotExport, SavedGifHoldsTheShownPicture) {
    DrawHistogramPlot(state, host, In("img.tif"), PlotMode::SaveGif);
    const std::string name = In("img_HIS.gif");
    EXPECT_EQ(host.Texts("message"),
              std::vector<std::string>{"Histogram plot saved in '" + name + "'"});
    const DecodedGif gif = DecodeGif(name);
    // The sizes must agree before the loops start, because their bounds come from the GIF while
    // the pixels are also read from the shown picture. The comparison is exact: GIF stores palette
    // colours without loss as long as the plot needs no more than 256 of them.
    ASSERT_EQ(gif.Width, host.plotPicture.width());
    ASSERT_EQ(gif.Height, host.plotPicture.height());
    for (int y = 0; y < gif.Height; ++y) {
        for (int x = 0; x < gif.Width; ++x) {
            const QRgb p = host.plotPicture.pixel(x, y);
            ASSERT_EQ(gif.At(x, y), imaging::Rgb(static_cast<std::uint32_t>(qRed(p)),
                                                 static_cast<std::uint32_t>(qGreen(p)),
                                                 static_cast<std::uint32_t>(qBlue(p))))
                << "(" << x << ", " << y << ")";
        }
    }
    EXPECT_EQ(FilesInFolder(), std::vector<std::string>{"img_HIS.gif"});
}

TEST_F(PlotExport, SavingReplacesAnOlderPlot) {
    DrawHistogramPlot(state, host, In("img.tif"), PlotMode::SaveGif);
    state.LogMode = true;
    // Log zoom 4 draws 256 columns where the first save had 512, so the width tells which plot the
    // file holds.
    state.ZoomXLog = 4;
    DrawHistogramPlot(state, host, In("img.tif"), PlotMode::SaveGif);
    EXPECT_EQ(DecodeGif(In("img_HIS.gif")).Width, 256);
    EXPECT_EQ(FilesInFolder(), std::vector<std::string>{"img_HIS.gif"});
}

TEST_F(PlotExport, StemAndSuffixAtTheLimitAreKept) {
    // 92 characters plus the 8 of "_HIS.gif" make exactly 100. The folder part does not count
    // towards this limit.
    const std::string stem(92, 's');
    DrawHistogramPlot(state, host, In(stem + ".tif"), PlotMode::SaveGif);
    EXPECT_EQ(host.Texts("message"),
              std::vector<std::string>{"Histogram plot saved in '" + In(stem + "_HIS.gif") + "'"});
    EXPECT_TRUE(fs::exists(In(stem + "_HIS.gif")));
}

TEST_F(PlotExport, LongStemIsCutToOneHundredCharactersWithAMessage) {
    // 94 + 8 = 102 is over the limit, so the stem keeps 100 - 8 - 3 = 89 characters, followed by
    // three dots. The different letters at the end would show up in the name if the cut came too
    // late.
    const std::string stem = std::string(89, 'a') + "bcdef";  // 94 characters
    DrawHistogramPlot(state, host, In(stem + ".tif"), PlotMode::SaveGif);
    const std::string cut = std::string(89, 'a') + "..." + "_HIS.gif";
    ASSERT_EQ(cut.size(), 100U);
    EXPECT_EQ(
        host.Texts("message"),
        (std::vector<std::string>{
            "Max output filename length exceeded. Filename will be truncated to '" + cut + "'",
            "Histogram plot saved in '" + In(cut) + "'"}));
    EXPECT_EQ(FilesInFolder(), std::vector<std::string>{cut});
}

TEST_F(PlotExport, NameWithoutDotFailsWithoutWritingAFile) {
    DrawHistogramPlot(state, host, In("img"), PlotMode::SaveGif);
    const auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_TRUE(messages[0].starts_with(kErrorStart)) << messages[0];
    EXPECT_NE(messages[0].find("Error number 5"), std::string::npos) << messages[0];
    EXPECT_TRUE(FilesInFolder().empty());
}

// The dot belongs to the folder, so "img" still counts as a name without one and the call must
// fail as in the test above.
TEST_F(PlotExport, DotInTheFolderDoesNotMakeAStem) {
    fs::create_directories(folder_ / "my.folder");
    DrawHistogramPlot(state, host, In("my.folder/img"), PlotMode::SaveGif);
    ASSERT_EQ(host.Count("message"), 1);
    EXPECT_TRUE(host.Texts("message")[0].starts_with(kErrorStart));
    EXPECT_TRUE(fs::is_empty(folder_ / "my.folder"));
}

TEST_F(PlotExport, FailingSaveIsReportedWithoutTheMessage) {
    // The folder "missing" is never created. The empty listing below also proves that the drawing
    // did not create it.
    DrawHistogramPlot(state, host, In("missing/img.tif"), PlotMode::SaveGif);
    const auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_TRUE(messages[0].starts_with(kErrorStart)) << messages[0];
    EXPECT_TRUE(FilesInFolder().empty());
}

TEST_F(PlotExport, OutputPathOverridesTheNamingRule) {
    const std::string target = In("elsewhere.gif");
    DrawHistogramPlot(state, host, In("img.tif"), PlotMode::SaveGif, target);
    EXPECT_EQ(host.Texts("message"),
              std::vector<std::string>{"Histogram plot saved in '" + target + "'"});
    EXPECT_EQ(DecodeGif(target).Width, 512);
}

struct BadStateRow {
    const char* Name;
    // A plain function pointer, so the lambdas in the rows must not capture anything.
    void (*Spoil)(analysis::AnalysisState&);
};

void PrintTo(const BadStateRow& row, std::ostream* os) {
    *os << row.Name;
}

class PlotBadState : public PlotExport, public ::testing::WithParamInterface<BadStateRow> {};

TEST_P(PlotBadState, IsReportedAndThePaneKeepsItsPicture) {
    GetParam().Spoil(state);
    ShowOldPicture();
    // QImage shares its pixels until one copy is written to, so this copy keeps the old content
    // even if the drawing paints over the host's picture.
    const QImage before = host.plotPicture;
    DrawHistogramPlot(state, host, In("img.tif"), PlotMode::SaveGif);
    const auto messages = host.Texts("message");
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_TRUE(messages[0].starts_with(kErrorStart)) << messages[0];
    EXPECT_EQ(host.Count("plot"), 0);
    EXPECT_EQ(host.plotPicture, before);
    EXPECT_TRUE(FilesInFolder().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PlotBadState,
    ::testing::Values(
        BadStateRow{"NoHistogramYet", [](analysis::AnalysisState& s) { s = {}; }},
        BadStateRow{"SectorZero", [](analysis::AnalysisState& s) { s.SectorLinear = 0; }},
        BadStateRow{"SectorPastTheTable",
                    [](analysis::AnalysisState& s) {
                        // At zoom 0 sector n starts at column (n - 1) * 256 and spans 768 columns.
                        // Sector 254 ends at 65535, the last column; sector 255 would need columns
                        // up to 65791.
                        s.ZoomXLinear = 0;
                        s.SectorLinear = 255;
                    }},
        BadStateRow{"LogSectorPastTheTable",
                    [](analysis::AnalysisState& s) {
                        s.LogMode = true;
                        s.ZoomXLog = 0;
                        s.SectorLog = 15;
                    }},
        BadStateRow{"ZoomOutOfRange", [](analysis::AnalysisState& s) { s.ZoomXLinear = 9; }},
        BadStateRow{"ZoomYOutOfRange", [](analysis::AnalysisState& s) { s.ZoomYLinear = 17; }},
        BadStateRow{"ShortTable", [](analysis::AnalysisState& s) { s.HistoPlot[2].resize(100); }}),
    [](const auto& row) { return std::string(row.param.Name); });

TEST_F(PlotExport, LastSectorOfEachZoomEndsAtTheTableEnd) {
    // At zoom 0 the last sector's window ends exactly at the last column of the table.
    struct Row {
        bool Log;
        std::int16_t Zoom;
        std::int32_t LastSector;
    };
    // Both windows end on the final column: 253 * 256 + 768 = 65536 linear columns, and 13 * 256 +
    // 768 = 4096 log columns, which is 16 stops of 256.
    const std::vector<Row> rows{{false, 0, 254}, {true, 0, 14}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.Log ? "log" : "linear") + " zoom " + std::to_string(row.Zoom));
        state.LogMode = row.Log;
        (row.Log ? state.ZoomXLog : state.ZoomXLinear) = row.Zoom;
        (row.Log ? state.SectorLog : state.SectorLinear) = row.LastSector;
        // The host keeps recording across rows, so the counts below hold for one drawing only
        // after this reset.
        host.calls.clear();
        DrawHistogramPlot(state, host, In("img.tif"), PlotMode::Show);
        EXPECT_EQ(host.Count("message"), 0);
        EXPECT_EQ(host.Count("plot"), 1);
    }
}

}  // namespace
}  // namespace levrano::testing
