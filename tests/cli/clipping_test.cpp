// levrano-cli clipping: the marked picture as PNG and the counts by channel set.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_library.h"
#include "tests/support/cli_run.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 8;
constexpr int kHeight = 4;

/// Mid grey everywhere but (0, 0) white, (1, 0) red at the top, (2, 0) green and blue at the
/// top, and (7, 3) black.
void WriteClippedTiff(const fs::path& path) {
    TiffFixture fixture;
    fixture.Width = kWidth;
    fixture.Height = kHeight;
    fixture.BitsPerSample = 16;
    fixture.SamplesPerPixel = 3;
    fixture.Photometric = 2;
    std::vector<std::uint32_t> samples;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::array<std::uint32_t, 3> rgb{30000, 30000, 30000};
            if (y == 0 && x == 0) {
                rgb = {65535, 65535, 65535};
            } else if (y == 0 && x == 1) {
                rgb = {65535, 30000, 30000};
            } else if (y == 0 && x == 2) {
                rgb = {30000, 65535, 65535};
            } else if (y == 3 && x == 7) {
                rgb = {0, 0, 0};
            }
            samples.insert(samples.end(), rgb.begin(), rgb.end());
        }
    }
    WriteTiffFixture(path, fixture, samples);
}

std::array<std::uint8_t, 3> PixelOf(const imaging::DecodedImage& image, int x, int y) {
    const auto row = image.Row8(y);
    const auto at = static_cast<std::size_t>(3 * x);
    return {row[at], row[at + 1], row[at + 2]};
}

class ClippingCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = ScratchFolder("cli-clipping");
        input = folder / "clipped.tif";
        WriteClippedTiff(input);
    }

    fs::path folder;
    fs::path input;
};

TEST_F(ClippingCommand, JsonCountsEachExactSetOfClippedChannels) {
    const CliRun run = RunCli({"clipping", "--format", "json", input.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const nlohmann::json record = nlohmann::json::parse(run.Out);
    EXPECT_EQ(record["units"], "pixels");
    EXPECT_EQ(record["count"], kWidth * kHeight);
    const nlohmann::json expected = {{"R", 1},  {"G", 0},  {"B", 0},  {"RG", 0},
                                     {"RB", 0}, {"GB", 1}, {"RGB", 1}};
    EXPECT_EQ(record["clipping"], expected);
    const nlohmann::json shadows = {{"R", 0},  {"G", 0},  {"B", 0},  {"RG", 0},
                                    {"RB", 0}, {"GB", 0}, {"RGB", 1}};
    EXPECT_EQ(record["shadowClipping"], shadows);
    EXPECT_FALSE(record.contains("output"));
}

TEST_F(ClippingCommand, PictureAtFullSizeCarriesTheMarks) {
    const fs::path output = folder / "marks.png";
    const CliRun run = RunCli({"clipping", "-o", output.string(), input.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("RB: 0 pixels"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("Clipping picture saved in '" + output.string() + "'"),
              std::string::npos);
    const imaging::LoadResult picture = imaging::LoadBitmap(output.string());
    ASSERT_EQ(picture.Code, imaging::LoadCode::Ok) << picture.Message;
    ASSERT_EQ(picture.Bitmap.Width, kWidth);
    ASSERT_EQ(picture.Bitmap.Height, kHeight);
    EXPECT_EQ(PixelOf(picture.Bitmap, 1, 0), (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(PixelOf(picture.Bitmap, 2, 0), (std::array<std::uint8_t, 3>{0, 235, 235}));
    EXPECT_EQ(PixelOf(picture.Bitmap, 0, 0), (std::array<std::uint8_t, 3>{255, 128, 0}));
    // (7, 3) black: the blue and white checker (7 / 2 + 3 / 2 even: blue).
    EXPECT_EQ(PixelOf(picture.Bitmap, 7, 3), (std::array<std::uint8_t, 3>{40, 60, 255}));
    // Unmarked pixels keep the picture as shown: mid grey, all three equal.
    const auto grey = PixelOf(picture.Bitmap, 4, 2);
    EXPECT_EQ(grey[0], grey[1]);
    EXPECT_GT(grey[0], 50);
    EXPECT_LT(grey[0], 250);
}

TEST_F(ClippingCommand, DashWritesThePngAloneToStandardOutput) {
    const fs::path output = folder / "file.png";
    ASSERT_EQ(RunCli({"clipping", "--output=" + output.string(), input.string()}).Status, 0);
    const CliRun run = RunCli({"clipping", "--output", "-", input.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, ReadText(output));
    EXPECT_EQ(run.Out.substr(0, 4), "\x89PNG");
}

TEST_F(ClippingCommand, UsageErrorsAndAnOutputOverItsInput) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"clipping", input.string()}, 2, "--output PATH is needed"},
        {{"clipping", "--format", "csv", input.string()}, 2, "text or json"},
        {{"clipping", "-o", "-", "--format", "json", input.string()}, 2, "no --format json"},
        {{"clipping", "-o", (folder / "a.png").string()}, 2, "FILE"},
        {{"clipping", "-o", input.string(), input.string()}, 1, "is the input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CliRun run = RunCli(c.args);
        EXPECT_EQ(run.Status, c.status);
        EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
    }
    EXPECT_TRUE(fs::exists(input));
}

TEST_F(ClippingCommand, HelpAndTheCommandListNameIt) {
    const CliRun help = RunCli({"clipping", "--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("usage: levrano-cli clipping"), std::string::npos);
    const CliRun list = RunCli({"--help"});
    EXPECT_NE(list.Out.find("  clipping "), std::string::npos) << list.Out;
}

TEST(ClippingCommandSamples, ClippedRawMarksItsCellsAtSensorSize) {
    const fs::path sample = SamplesFolder() / "raw" / "sample3.dng";
    if (SamplesFolder().empty() || !fs::exists(sample)) {
        GTEST_SKIP() << "no raw samples";
    }
    const fs::path output = ScratchFolder("cli-clipping-raw") / "sample3.png";
    const CliRun json = RunCli({"clipping", "--format", "json", sample.string()});
    ASSERT_EQ(json.Status, 0) << json.Err;
    const nlohmann::json record = nlohmann::json::parse(json.Out);
    EXPECT_EQ(record["units"], "cells");
    const CliRun run = RunCli({"clipping", "-o", output.string(), sample.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const imaging::ProbeResult probe = imaging::ProbeBitmap(sample.string());
    const imaging::LoadResult picture = imaging::LoadBitmap(output.string());
    ASSERT_EQ(picture.Code, imaging::LoadCode::Ok);
    EXPECT_EQ(picture.Bitmap.Width, probe.Header.Width);
    EXPECT_EQ(picture.Bitmap.Height, probe.Header.Height);
    EXPECT_EQ(record["count"], ((probe.Header.Width + 1) / 2) * ((probe.Header.Height + 1) / 2));
}

}  // namespace
}  // namespace levrano::testing
