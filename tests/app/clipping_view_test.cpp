// The Clipping check box: marks over the image pane, painted without a new analysis.

#include <cstdint>
#include <vector>

#include <QCheckBox>
#include <QImage>
#include <QPushButton>

#include "app/panes.h"
#include "tests/app/window_fixture.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::testing {
namespace {

class ClippingViewTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        // Pixel (0, 0) of the fixture: red 0, green 65535, blue 0.
        LoadOk(WriteRgb16Fixture(ScratchFolder("app-clipping"), "rgb16.tif", 48, 32));
        pane = Find<app::PicturePane>("imagePane");
        box = Check("clippingBox");
    }

    [[nodiscard]] QRgb OverlayAt(int x, int y) const { return pane->Overlay().pixel(x, y); }
    /// A picture column in the middle of image column `column` (of 48).
    [[nodiscard]] int ImageColumn(int column) const {
        return (2 * column + 1) * pane->Picture().width() / 96;
    }

    app::PicturePane* pane = nullptr;
    QCheckBox* box = nullptr;
};

TEST_F(ClippingViewTest, TogglingPaintsAndClearsTheMarksWithoutAnalysing) {
    ASSERT_TRUE(box->isEnabled());
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(box->toolTip().isEmpty());
    EXPECT_TRUE(pane->Overlay().isNull());
    const int runs = main->AnalysisRuns();
    const QImage picture = pane->Picture();

    box->click();
    EXPECT_EQ(main->AnalysisRuns(), runs);
    ASSERT_FALSE(pane->Overlay().isNull());
    EXPECT_EQ(pane->Overlay().size(), pane->Picture().size());
    // Green alone clipped: the green mark, opaque; the picture itself is untouched.
    EXPECT_EQ(OverlayAt(0, 0), qRgb(0, 230, 0));
    EXPECT_EQ(pane->Picture(), picture);
    // Image pixel (2, 0) (red 5400, green 62935, blue 32768) has no mark.
    EXPECT_EQ(qAlpha(OverlayAt(ImageColumn(2), 0)), 0);

    box->click();
    EXPECT_EQ(main->AnalysisRuns(), runs);
    EXPECT_TRUE(pane->Overlay().isNull());
}

TEST_F(ClippingViewTest, ThresholdAndDisplayModeChangesUpdateTheMarks) {
    box->click();
    ASSERT_FALSE(pane->Overlay().isNull());
    // Image pixel (1, 0): red 7, over the black threshold 0 until it moves up.
    EXPECT_EQ(qAlpha(OverlayAt(ImageColumn(1), 0)), 0);
    const int runs = main->AnalysisRuns();
    Button("blackPlus10Button")->click();
    EXPECT_EQ(main->AnalysisRuns(), runs);
    EXPECT_EQ(qAlpha(OverlayAt(ImageColumn(1), 0)), 255);
    const QRgb shadow = OverlayAt(ImageColumn(1), 0);
    EXPECT_TRUE(shadow == qRgb(40, 60, 255) || shadow == qRgb(255, 255, 255));

    // STR and REL show other picture sizes; the marks follow each.
    for (int mode = 0; mode < 2; ++mode) {
        emit pane->DoubleClicked();
        ASSERT_FALSE(pane->Overlay().isNull());
        EXPECT_EQ(pane->Overlay().size(), pane->Picture().size());
        EXPECT_EQ(OverlayAt(0, 0), qRgb(0, 230, 0));
    }
}

TEST_F(ClippingViewTest, BurntThresholdButtonsUpdateTheMarks) {
    // Green 65530 is under the default burnt threshold 65535 and burnt one step of 10 down.
    const TiffFixture fixture = Rgb16Tiff(8, 4);
    std::vector<std::uint32_t> samples;
    for (int i = 0; i < 8 * 4; ++i) {
        samples.insert(samples.end(), {32768U, 65530U, 32768U});
    }
    const auto path = (ScratchFolder("app-clipping") / "green65530.tif").string();
    WriteTiffFixture(path, fixture, samples);
    LoadOk(path);
    box->click();
    ASSERT_FALSE(pane->Overlay().isNull());
    EXPECT_EQ(qAlpha(OverlayAt(0, 0)), 0);
    const int runs = main->AnalysisRuns();
    Button("burntMinus10Button")->click();
    EXPECT_EQ(main->AnalysisRuns(), runs);
    EXPECT_EQ(OverlayAt(0, 0), qRgb(0, 230, 0));
    Button("burntPlus10Button")->click();
    EXPECT_EQ(qAlpha(OverlayAt(0, 0)), 0);
}

TEST_F(ClippingViewTest, RawModeMarksCells) {
    box->click();
    const int runs = main->AnalysisRuns();
    Button("rawSwitchButton")->click();
    EXPECT_EQ(main->AnalysisRuns(), runs + 1);
    ASSERT_FALSE(pane->Overlay().isNull());
    // RAW mode reads each site's first component (red): in the first RGGB cell the R site
    // (0, 0) and the G2 site (0, 1) hold 0, so the cell is black in R and G, where RGB mode
    // marked pixel (0, 0) green-burnt. Every picture pixel over the cell gets its mark.
    EXPECT_EQ(OverlayAt(0, 0), qRgb(40, 60, 255));
    EXPECT_EQ(OverlayAt(1, 1), qRgb(40, 60, 255));
}

}  // namespace
}  // namespace levrano::testing
