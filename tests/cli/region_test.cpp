// --region on the analysing commands, and the zone table of zones --shares.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cli_run.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

// Size of the sample buffer and of the uncropped test file. Regions in the tests are chosen
// against these limits: columns run from 0 to 39 and rows from 0 to 29.
constexpr std::uint32_t kWidth = 40;
constexpr std::uint32_t kHeight = 30;

/// A 16-bit TIFF of random samples, and the same samples cut to a rectangle in a file of its own.
class CliRegionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (CliPath().empty() || !fs::exists(CliPath())) {
            GTEST_SKIP() << "LEVRANO_CLI does not name the built levrano-cli";
        }
        // The test's own name is part of the folder name, so tests of this class that run at the
        // same time do not overwrite each other's files.
        folder_ = ScratchFolder(std::string("cli-region-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The fixed seed repeats the same samples on each run, so a failure can be reproduced.
        std::mt19937 random(17);
        std::uniform_int_distribution<std::uint32_t> any(0, 65535);
        samples_.resize(kWidth * kHeight * 3);
        for (auto& s : samples_) {
            // About one sample in three is forced below 600, so the dark end of the histogram is
            // well filled; evenly spread values would seldom land there.
            s = random() % 3 == 0 ? any(random) % 600 : any(random);
        }
    }

    // Writes a rectangle of the shared samples as a TIFF. Whole image and crop come from the same
    // buffer, which is what makes their reports comparable. The rectangle must lie inside 40x30,
    // as the bounds are not checked here.
    [[nodiscard]] fs::path Write(const std::string& name, std::uint16_t channels, std::uint32_t x0,
                                 std::uint32_t y0, std::uint32_t width,
                                 std::uint32_t height) const {
        TiffFixture fixture;
        fixture.Width = width;
        fixture.Height = height;
        fixture.BitsPerSample = 16;
        fixture.SamplesPerPixel = channels;
        // In TIFF, photometric 2 means RGB and 1 means greyscale with black at zero; the latter
        // also serves for single-channel sensor data.
        fixture.Photometric = channels == 3 ? 2 : 1;
        std::vector<std::uint32_t> cut;
        for (std::uint32_t y = y0; y < y0 + height; ++y) {
            for (std::uint32_t x = x0; x < x0 + width; ++x) {
                for (std::uint32_t c = 0; c < channels; ++c) {
                    // The buffer holds three samples a pixel whatever the file has, so the step
                    // stays 3 and a one-channel file takes the first of them. Pixel (5, 7) starts
                    // at (7 * 40 + 5) * 3 = 855.
                    cut.push_back(samples_[(y * kWidth + x) * 3 + c]);
                }
            }
        }
        const fs::path path = folder_ / name;
        WriteTiffFixture(path, fixture, cut);
        return path;
    }

    static CliRun Cli(const std::vector<std::string>& args) {
        // The C locale fixes the decimal point, so numbers in the output do not depend on the
        // machine's settings.
        return RunCli(args, {{}, {"LC_ALL=C"}});
    }

    // Drops the caption, the one line in which the report of a region and that of a cropped file
    // are meant to differ. Text without a line feed comes back whole, because npos + 1 wraps to 0.
    static std::string AfterFirstLine(const std::string& text) {
        return text.substr(text.find('\n') + 1);
    }

    fs::path folder_;
    std::vector<std::uint32_t> samples_;
};

// Uses the cropped file as the reference, so no statistics need to be worked out by hand. The
// region lies away from the edges and starts at odd offsets, and its 17 * 11 = 187 pixels must be
// the total in the report.
TEST_F(CliRegionTest, ReportOfARegionEqualsTheReportOfTheRegionCroppedIntoItsOwnFile) {
    const fs::path whole = Write("whole.tif", 3, 0, 0, kWidth, kHeight);
    const fs::path crop = Write("crop.tif", 3, 5, 7, 17, 11);
    const CliRun region = Cli({"report", "--region", "5,7,17,11", whole.string()});
    const CliRun cropped = Cli({"report", crop.string()});
    ASSERT_EQ(region.Status, 0) << region.Err;
    ASSERT_EQ(cropped.Status, 0) << cropped.Err;
    EXPECT_EQ(region.Out.substr(0, region.Out.find('\n')), "region 17x11 at 5,7 of 40x30");
    EXPECT_EQ(AfterFirstLine(region.Out), AfterFirstLine(cropped.Out));
    EXPECT_NE(region.Out.find("Total pixels: 187 (17x11 image)"), std::string::npos) << region.Out;

    // The histogram and the plot follow the same region.
    const CliRun regionCsv = Cli({"histogram", "--log", "--region", "5,7,17,11", whole.string()});
    const CliRun croppedCsv = Cli({"histogram", "--log", crop.string()});
    ASSERT_EQ(regionCsv.Status, 0) << regionCsv.Err;
    EXPECT_EQ(regionCsv.Out, croppedCsv.Out);
    const fs::path regionGif = folder_ / "region_HIS.gif";
    const fs::path cropGif = folder_ / "crop_HIS.gif";
    // Both plots get explicit names, because the default for the region would be derived from
    // "whole.tif". The files are then compared byte for byte.
    ASSERT_EQ(Cli({"plot", "--region", "5,7,17,11", "--output", regionGif.string(), whole.string()})
                  .Status,
              0);
    ASSERT_EQ(Cli({"plot", "--output", cropGif.string(), crop.string()}).Status, 0);
    EXPECT_EQ(ReadText(regionGif), ReadText(cropGif));
    // Two empty files would also be equal, so this check gives the comparison above its meaning.
    EXPECT_FALSE(ReadText(regionGif).empty());
}

TEST_F(CliRegionTest, JsonReportNamesTheRegionBesideTheWholeImage) {
    const fs::path whole = Write("whole.tif", 3, 0, 0, kWidth, kHeight);
    const CliRun run = Cli({"report", "--format", "json", "--region", "5,7,17,11", whole.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const nlohmann::json record = nlohmann::json::parse(run.Out).at(0);
    // The image entry keeps the full 40x30 size, while the pixel total counts the region only.
    EXPECT_EQ(record.at("image").at("width"), kWidth);
    EXPECT_EQ(record.at("image").at("height"), kHeight);
    EXPECT_EQ(record.at("analysis").at("region"),
              nlohmann::json({{"x", 5}, {"y", 7}, {"width", 17}, {"height", 11}}));
    EXPECT_EQ(record.at("pixels").at("total"), 17 * 11);
    const CliRun plain = Cli({"report", "--format", "json", whole.string()});
    // Without the option the key is absent altogether, neither null nor the full rectangle.
    EXPECT_FALSE(nlohmann::json::parse(plain.Out).at(0).at("analysis").contains("region"));
}

TEST_F(CliRegionTest, RawRegionAtEvenOffsetsEqualsTheCroppedFile) {
    // At even offsets the crop starts on the same Bayer site, so both reports agree.
    const fs::path whole = Write("whole.tif", 1, 0, 0, kWidth, kHeight);
    // Only the starting corner has to be even. The odd size of 13x9 is deliberate enough for the
    // comparison, since it does not move the pattern; starting at column 5 would turn GRBG into
    // RGBG sites and swap the channels.
    const fs::path crop = Write("crop.tif", 1, 4, 2, 13, 9);
    const CliRun region =
        Cli({"report", "--raw", "--bayer", "GRBG", "--region", "4,2,13,9", whole.string()});
    const CliRun cropped = Cli({"report", "--raw", "--bayer", "GRBG", crop.string()});
    ASSERT_EQ(region.Status, 0) << region.Err;
    EXPECT_EQ(AfterFirstLine(region.Out), AfterFirstLine(cropped.Out));
}

TEST_F(CliRegionTest, ARegionOutsideTheImageOrMalformedIsAUsageError) {
    const fs::path whole = Write("whole.tif", 3, 0, 0, kWidth, kHeight);
    struct Row {
        std::vector<std::string> Arguments;
        const char* Expected;
    };
    // The first three rows are well formed but leave the image: 30 + 11 exceeds 40, 29 + 2 exceeds
    // 30, and column 40 is one past the last. The following ones break the X,Y,W,H form by a
    // missing number, a zero width, a sign, a trailing comma or a space.
    const std::vector<Row> rows = {
        {{"report", "--region", "30,0,11,5", whole.string()},
         "--region 30,0,11,5 lies outside the 40x30 image"},
        {{"zones", "--region", "0,29,1,2", whole.string()}, "outside the 40x30 image"},
        {{"histogram", "--region", "40,0,1,1", whole.string()}, "outside the 40x30 image"},
        {{"report", "--region", "1,2,3", whole.string()}, "--region must be X,Y,W,H"},
        {{"report", "--region", "1,2,0,3", whole.string()}, "--region must be X,Y,W,H"},
        {{"report", "--region", "-1,2,3,4", whole.string()}, "--region must be X,Y,W,H"},
        {{"plot", "--region", "1,2,3,4,", whole.string()}, "--region must be X,Y,W,H"},
        {{"report", "--region", "1, 2,3,4", whole.string()}, "--region must be X,Y,W,H"},
        {{"report", "--region"}, "needs a value"},
    };
    for (const Row& row : rows) {
        std::string words;
        for (const std::string& word : row.Arguments) {
            words += word + " ";
        }
        SCOPED_TRACE(words);
        const CliRun run = Cli(row.Arguments);
        EXPECT_EQ(run.Status, 2);
        EXPECT_NE(run.Err.find(row.Expected), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
    // The full rectangle is accepted, so a region may end exactly on the right and lower edges.
    EXPECT_EQ(Cli({"report", "--region", "0,0,40,30", whole.string()}).Status, 0);
}

TEST_F(CliRegionTest, ZonesOfARegionWithTheZoneTable) {
    const fs::path whole = Write("whole.tif", 3, 0, 0, kWidth, kHeight);
    const CliRun run = Cli({"zones", "--shares", "--no-key", "--system", "D", "--region",
                            "3,4,22,18", whole.string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    std::vector<std::string> lines;
    // The loop counts on the output ending in a line feed: after the last line, end + 1 equals the
    // size and stops it.
    for (std::size_t start = 0; start < run.Out.size();) {
        const std::size_t end = run.Out.find('\n', start);
        lines.push_back(run.Out.substr(start, end - start));
        start = end + 1;
    }
    // Four names, an empty line, the heading, the column line and 18 zone lines.
    ASSERT_EQ(lines.size(), 4u + 1u + 2u + 18u) << run.Out;
    EXPECT_EQ(lines[0], (folder_ / "whole_ZON_R.gif").generic_string());
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "Zone shares (digital 16-bit): % of pixels, levels");
    // The zone lines occupy indexes 7 to 24, running from the brightest zone to the darkest.
    EXPECT_EQ(lines[7].substr(0, 7), "  burnt");
    EXPECT_EQ(lines[24].substr(0, 7), "  black");
    const std::string map = ReadText(folder_ / "whole_ZON_L.gif");
    ASSERT_GE(map.size(), 10u);
    // The logical screen of the GIF: the region's size, little-endian.
    EXPECT_EQ(static_cast<unsigned char>(map[6]) | static_cast<unsigned char>(map[7]) << 8, 22);
    EXPECT_EQ(static_cast<unsigned char>(map[8]) | static_cast<unsigned char>(map[9]) << 8, 18);
}

TEST_F(CliRegionTest, ZoneSharesAsJsonAndCsvCarryTheTableOfTheText) {
    const fs::path whole = Write("whole.tif", 3, 0, 0, kWidth, kHeight);
    const std::vector<std::string> common = {"zones", "--no-key", "--system",
                                             "D",     "--region", "3,4,22,18"};
    // Appends the varying arguments to the shared ones, so the text, JSON and CSV runs analyse the
    // same region with the same zone system.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        return Cli(args);
    };
    const CliRun text = with({"--shares", whole.string()});
    const CliRun json = with({"--shares-format", "json", whole.string()});
    ASSERT_EQ(text.Status, 0) << text.Err;
    ASSERT_EQ(json.Status, 0) << json.Err;
    const nlohmann::json records = nlohmann::json::parse(json.Out);
    ASSERT_EQ(records.size(), 1u);
    const nlohmann::json& record = records.at(0);
    EXPECT_EQ(record.at("system"), "D");
    EXPECT_EQ(record.at("pixelsPerMap"), 22 * 18);
    EXPECT_EQ(record.at("maps").at("L"), (folder_ / "whole_ZON_L.gif").generic_string());
    // Every text line of the table, rebuilt from the record.
    const nlohmann::json& zones = record.at("zones");
    ASSERT_EQ(zones.size(), 18u);
    // Rebuilds the text table from the JSON numbers, so both formats must carry the same values
    // and the text its exact column widths.
    for (const auto& [label, maps] : zones.items()) {
        std::int64_t sum = 0;
        std::string line = "  " + label;
        // The label column is 9 characters wide including the two-space indent, so "  burnt" gets
        // two more spaces.
        line.resize(9, ' ');
        for (const char* map : {"R", "G", "B", "L"}) {
            const nlohmann::json& cell = maps.at(map);
            std::ostringstream percent;
            // The stream's default format writes up to six significant digits and no trailing
            // zeros, so 12.5 becomes "12.5".
            percent << cell.at("percent").get<double>();
            std::string entry = percent.str() + "% " + std::to_string(cell.at("levels").get<int>());
            // The R, G and B cells are padded to 12 characters. The last one is not, because the
            // line ends right after its number.
            if (std::string(map) != "L") {
                entry.resize(12, ' ');
            }
            line += entry;
            if (std::string(map) == "R") {
                sum += cell.at("pixels").get<std::int64_t>();
            }
        }
        EXPECT_NE(text.Out.find(line + "\n"), std::string::npos) << line << "\n" << text.Out;
        EXPECT_LE(sum, 22 * 18);
    }
    std::int64_t redPixels = 0;
    for (const auto& [label, maps] : zones.items()) {
        redPixels += maps.at("R").at("pixels").get<std::int64_t>();
    }
    // The red counts of the 18 zones add up to the region's 396 pixels, so none is lost between
    // zones or counted twice.
    EXPECT_EQ(redPixels, 22 * 18);

    // CSV: a header and one row a file, a failed file with its error.
    const CliRun csv =
        with({"--shares-format", "csv", whole.string(), (folder_ / "missing.tif").string()});
    // The missing file makes the status 1, yet the good file's row is still printed.
    EXPECT_EQ(csv.Status, 1);
    const std::size_t headerEnd = csv.Out.find("\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(csv.Out.rfind("file,system,pixelsPerMap,maps.R,", 0), 0u) << csv.Out;
    EXPECT_NE(csv.Out.find(",zones.burnt.R.pixels,"), std::string::npos);
    EXPECT_NE(csv.Out.find(",error"), std::string::npos);
    std::size_t rows = 0;
    for (std::size_t at = csv.Out.find("\r\n"); at != std::string::npos;
         at = csv.Out.find("\r\n", at + 2)) {
        ++rows;
    }
    // Three line ends: the header, the row of the good file and the row of the missing one.
    EXPECT_EQ(rows, 3u) << csv.Out;
}

}  // namespace
}  // namespace levrano::testing
