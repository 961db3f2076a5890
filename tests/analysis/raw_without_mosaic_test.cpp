// Camera raw files without a colour filter mosaic: RGB analysis of their rendering only.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/camera_raw_analysis.h"
#include "analysis/histogram.h"
#include "analysis/image_loading.h"
#include "analysis/statistics.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/samples.h"

namespace levrano::analysis {
namespace {

using testing::RecordingHost;

// One state passes through three steps in order: the mosaic-free file is analysed in RGB mode, the
// same image is refused in RAW mode, then a mosaic file replaces it. Later checks depend on what
// earlier steps left in `state` and `host`.
TEST(RawWithoutMosaicTest, RgbModeReportsTheRenderingAndRawModeIsRefusedKeepingIt) {
    const std::filesystem::path folder = testing::ScratchFolder("raw_without_mosaic");
    const testing::DngFixture dng = testing::LinearDng(30, 24);
    const std::vector<std::uint16_t> rgb = testing::PixelSamples(dng, [](std::uint32_t i) {
        // Red rises by 10 with i while green and blue stay flat. Even at i = 719, the last of 30 x
        // 24 pixels, red is 2000 + 7190 = 9190, so the cast to 16 bits loses nothing.
        return std::array<std::uint16_t, 3>{static_cast<std::uint16_t>(2000 + 10 * i), 9000, 20000};
    });
    const std::string path = (folder / "linear.dng").string();
    testing::WriteDngFixture(path, dng, rgb);

    AnalysisState state;
    state.Gamma = 1.0F;
    RecordingHost host;
    ASSERT_EQ(DecodeImageFile(state, host, path), Outcome::Done);
    EXPECT_TRUE(HoldsCameraRaw(state));
    EXPECT_TRUE(HoldsRawWithoutMosaic(state));
    EXPECT_FALSE(IsSensorMosaic(state.Bitmap));
    EXPECT_EQ(state.BitDepth, 16);
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_FALSE(state.CameraRaw.has_value()) << "no sensor figures without sensor sites";
    // `ends_with` fixes the order at the end of the report: the section, then the clipped count.
    // The largest sample is 20000, far below 65535, hence 0 pixels.
    EXPECT_TRUE(host.stats.ends_with("\r\n" + NoMosaicSection("DNG") +
                                     "\r\nAll channels clipped: 0 pixels (0%)"))
        << host.stats;
    EXPECT_EQ(NoMosaicSection("DNG"),
              "Camera raw (DNG), no colour filter mosaic:\r\n"
              "  RGB analysis of LibRaw's linear rendering;\r\n"
              "  RAW mode needs a mosaic");
    // A copy by value, taken while the analysis is known to be good, so that the refused run can
    // be compared with it.
    const ChannelTable histo = state.Histo;

    // RAW mode has nothing to read: refused, and the RGB analysis stays whole.
    state.RawMode = true;
    // The host has been in use since the decoding, so the refusal is measured as a difference in
    // the message count.
    const int messages = host.Count("message");
    EXPECT_EQ(ProcessLoadedImage(state, host), Outcome::Failed);
    ASSERT_EQ(host.Count("message"), messages + 1);
    EXPECT_NE(host.Texts("message").back().find(kNoMosaicRawMode), std::string::npos)
        << host.Texts("message").back();
    EXPECT_EQ(state.Bitmap.Channels, 3);
    EXPECT_TRUE(HoldsRawWithoutMosaic(state));
    EXPECT_EQ(state.Histo, histo);

    // A mosaic file loaded next is no longer taken for one without.
    testing::DngFixture bayer;
    // RawMode is still set from the refusal, and the test does not reset it before this file is
    // processed.
    bayer.Width = 30;
    bayer.Height = 24;
    testing::WriteDngFixture(folder / "bayer.dng", bayer,
                             std::vector<std::uint16_t>(std::size_t{30} * 24, 1000));
    ASSERT_EQ(DecodeImageFile(state, host, (folder / "bayer.dng").string()), Outcome::Done);
    EXPECT_FALSE(HoldsRawWithoutMosaic(state));
    ASSERT_EQ(ProcessLoadedImage(state, host), Outcome::Done);
    EXPECT_EQ(host.stats.find("no colour filter mosaic"), std::string::npos);
}

}  // namespace
}  // namespace levrano::analysis
