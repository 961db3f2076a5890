#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_library.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

class RawReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::path(LEVRANO_BINARY_DIR) / "test-output" /
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder_);
    }
    fs::path File(const std::string& name) const { return folder_ / name; }

  private:
    fs::path folder_;
};

std::vector<std::uint16_t> Ramp(std::uint32_t width, std::uint32_t height, std::uint16_t top) {
    std::vector<std::uint16_t> samples(std::size_t{width} * height);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>((i * 37) % (std::size_t{top} + 1));
    }
    return samples;
}

TEST_F(RawReaderTest, DngGivesItsStoredValuesAndLayout) {
    testing::DngFixture dng;
    dng.Width = 26;  // LibRaw takes nothing under 22x22 for a raw
    dng.Height = 24;
    dng.BlackLevel = {512.0F};
    dng.WhiteLevel = 15000;
    const auto samples = Ramp(dng.Width, dng.Height, 15000);
    const fs::path path = File("ramp.dng");
    testing::WriteDngFixture(path, dng, samples);

    const LoadResult result = LoadBitmap(path.string());
    ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
    EXPECT_EQ(result.Format, FileFormat::CameraRaw);
    const DecodedImage& bitmap = result.Bitmap;
    ASSERT_NE(bitmap.CameraRaw, nullptr);
    EXPECT_EQ(bitmap.Width, 26);
    EXPECT_EQ(bitmap.Height, 24);
    EXPECT_EQ(bitmap.Channels, 1);
    EXPECT_EQ(bitmap.BitsPerComponent, 14);
    for (std::int32_t y = 0; y < 24; ++y) {
        for (std::int32_t x = 0; x < 26; ++x) {
            ASSERT_EQ(bitmap.Row16(y)[static_cast<std::size_t>(x)],
                      samples[static_cast<std::size_t>(y * 26 + x)]);
        }
    }
    const CameraRawLayout& layout = *bitmap.CameraRaw;
    EXPECT_EQ(layout.FormatName, "DNG");
    EXPECT_EQ(layout.BayerPattern, 1);
    EXPECT_EQ(layout.WhiteLevel, 15000u);
    EXPECT_EQ(layout.SiteBlack, (std::vector<std::uint16_t>{512, 512, 512, 512}));
}

}  // namespace
}  // namespace levrano::imaging
