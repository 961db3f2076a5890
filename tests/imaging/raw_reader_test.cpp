/*
 * Writes small DNG, TIFF and damaged raw files to disk, loads them through the image library and
 * checks what comes back. The sensor tests compare stored values, colour layout, black levels and
 * bit depth with what the fixture was given. The rendering tests load the same file as a picture
 * and compare it with LibRaw run directly, or with the plain load where there is no mosaic. Others
 * pin down which reader takes a file and how refusals are reported. A last test loads real camera
 * files if the machine has some.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <libraw/libraw.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_library.h"
#include "imaging/readers.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, named after the test, so equal file names in two tests do
// not collide. Nothing is deleted afterwards, so the files of a failed run can be looked at and a
// rerun overwrites them.
class RawReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::path(LEVRANO_BINARY_DIR) / "test-output" / "raw_reader" /
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder_);
    }
    // Only joins the path; the caller writes the file.
    [[nodiscard]] fs::path File(const std::string& name) const { return folder_ / name; }

  private:
    fs::path folder_;
};

// LibRaw takes nothing under 22x22 sites for a camera raw.
/// The channel a DNG CFA colour code (0 red, 1 green, 2 blue) is analysed under.
Channel ChannelOfDngColour(std::uint8_t code) {
    const std::array<Channel, 3> channels{Channel::Red, Channel::Green, Channel::Blue};
    // A code above 2 throws std::out_of_range instead of picking a wrong channel.
    return channels.at(code);
}

// At 26x24 the picture is just above LibRaw's limit while staying quick to compare. Tests change
// single fields afterwards, and the sample count must follow the final size.
testing::DngFixture SmallDng() {
    testing::DngFixture dng;
    dng.Width = 26;
    dng.Height = 24;
    return dng;
}

// Fills width * height samples with values from 0 to top that climb by 37 and wrap, so
// neighbouring sites differ and a shifted row shows. With top 15000, sample 405 is 14985 and
// sample 406 is 15022 % 15001 = 21. The highest value need not reach top, and top must fit 16 bits
// to survive the cast.
std::vector<std::uint16_t> Ramp(std::uint32_t width, std::uint32_t height, std::uint32_t top) {
    std::vector<std::uint16_t> samples(std::size_t{width} * height);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>((i * 37) % (std::size_t{top} + 1));
    }
    return samples;
}

TEST_F(RawReaderTest, DngGivesItsStoredValuesAndLayout) {
    testing::DngFixture dng = SmallDng();
    // A single level applies to the whole sensor; the layout is expected to repeat it for all four
    // positions of the 2x2 tile.
    dng.BlackLevel = {512.0F};
    dng.WhiteLevel = 15000;
    const auto samples = Ramp(dng.Width, dng.Height, 15000);
    const fs::path path = File("ramp.dng");
    testing::WriteDngFixture(path, dng, samples);

    const LoadResult result = LoadBitmap(path.string());
    ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
    EXPECT_EQ(result.Format, FileFormat::CameraRaw);
    const DecodedImage& bitmap = result.Bitmap;
    // Fatal, because the layout is dereferenced further down.
    ASSERT_NE(bitmap.CameraRaw, nullptr);
    EXPECT_EQ(bitmap.Width, 26);
    EXPECT_EQ(bitmap.Height, 24);
    EXPECT_EQ(bitmap.Channels, 1);
    EXPECT_EQ(bitmap.Type, SampleType::U16);
    EXPECT_EQ(bitmap.BitsPerComponent, 14) << "the bit width of the white level 15000";
    for (std::int32_t y = 0; y < bitmap.Height; ++y) {
        for (std::int32_t x = 0; x < bitmap.Width; ++x) {
            // Black is reported but not subtracted: the ramp starts at 0, below the black level of
            // 512, and that 0 must come back unchanged.
            ASSERT_EQ(bitmap.Row16(y)[static_cast<std::size_t>(x)],
                      samples[static_cast<std::size_t>(y * bitmap.Width + x)])
                << "(" << x << "," << y << ") not as stored";
        }
    }
    const CameraRawLayout& layout = *bitmap.CameraRaw;
    EXPECT_EQ(layout.FormatName, "DNG");
    EXPECT_EQ(layout.BayerPattern, Bayer::Rggb);
    EXPECT_EQ(layout.WhiteLevel, 15000u);
    EXPECT_EQ(layout.SiteBlack, (std::vector<std::uint16_t>{512, 512, 512, 512}));
    // The two greens of a Bayer tile are reported separately, unlike the single G of the 6x6
    // layout tested below.
    EXPECT_EQ(layout.ReportChannelNames, (std::vector<std::string>{"R", "G1", "G2", "B"}));
}

TEST_F(RawReaderTest, MarginsOutsideTheActiveAreaAreLeftOut) {
    testing::DngFixture dng = SmallDng();
    dng.Width = 32;
    dng.Height = 30;
    // The margins leave 32 - 4 - 2 = 26 columns and 30 - 2 - 2 = 26 rows visible.
    dng.MarginTop = 2;
    dng.MarginLeft = 4;
    dng.MarginBottom = 2;
    dng.MarginRight = 2;
    // Visible sites reach at most 100 + 29 + 27 = 156, so a masked 9999 leaking into the picture
    // cannot pass for one of them.
    std::vector<std::uint16_t> samples(std::size_t{dng.Width} * dng.Height, 9999);  // masked
    for (std::uint32_t y = 2; y < 28; ++y) {
        for (std::uint32_t x = 4; x < 30; ++x) {
            // The value encodes the position in the full sensor, margins included, so the first
            // visible site at x = 4, y = 2 holds 106.
            samples[std::size_t{y} * dng.Width + x] = static_cast<std::uint16_t>(100 + x + y);
        }
    }
    const fs::path path = File("margins.dng");
    testing::WriteDngFixture(path, dng, samples);
    const LoadResult result = LoadBitmap(path.string());
    ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
    ASSERT_EQ(result.Bitmap.Width, 26);
    ASSERT_EQ(result.Bitmap.Height, 26);
    EXPECT_EQ(result.Bitmap.Row16(0)[0], 100 + 4 + 2) << "the first visible site";
    EXPECT_EQ(result.Bitmap.Row16(25)[25], 100 + 29 + 27) << "the last visible site";
}

TEST_F(RawReaderTest, BayerPatternAndPerPositionBlackComeFromTheFile) {
    struct Row {
        const char* Name;
        std::vector<std::uint8_t> Cfa;
        Bayer Pattern;
    };
    // Codes run row by row through the tile: {1, 0, 2, 1} is green, red on the first row and blue,
    // green on the second.
    const std::vector<Row> rows = {{"RGGB", {0, 1, 1, 2}, Bayer::Rggb},
                                   {"BGGR", {2, 1, 1, 0}, Bayer::Bggr},
                                   {"GRBG", {1, 0, 2, 1}, Bayer::Grbg},
                                   {"GBRG", {1, 2, 0, 1}, Bayer::Gbrg}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        testing::DngFixture dng = SmallDng();
        dng.CfaPattern = row.Cfa;
        dng.BlackRepeatWidth = 2;
        dng.BlackRepeatHeight = 2;
        // Four different levels, so that any swap of rows or columns in the black pattern shows
        // up.
        dng.BlackLevel = {256.0F, 257.0F, 258.0F, 259.0F};
        const fs::path path = File(std::string(row.Name) + ".dng");
        testing::WriteDngFixture(path, dng, Ramp(dng.Width, dng.Height, 16383));
        const LoadResult result = LoadBitmap(path.string());
        ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
        const CameraRawLayout& layout = *result.Bitmap.CameraRaw;
        EXPECT_EQ(layout.BayerPattern, row.Pattern);
        // The periods must be 2x2 before the four sites are indexed below.
        ASSERT_EQ(layout.PeriodWidth, 2);
        ASSERT_EQ(layout.PeriodHeight, 2);
        EXPECT_EQ(layout.SiteBlack, (std::vector<std::uint16_t>{256, 257, 258, 259}))
            << "black by position, in the order of the pattern";
        // Site numbers count row by row, the same order as the CFA codes written to the file.
        for (std::size_t site = 0; site < 4; ++site) {
            EXPECT_EQ(layout.SiteChannel[site], ChannelOfDngColour(row.Cfa[site]));
        }
    }
}

TEST_F(RawReaderTest, XTransLikeSixBySixLayoutKeepsItsColourMap) {
    // The X-Trans arrangement: every row and column holds all three colours.
    const std::vector<std::uint8_t> xtrans = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                                              1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
    testing::DngFixture dng = SmallDng();
    // Both sides are multiples of 6, so the sensor holds 5 by 4 whole tiles.
    dng.Width = 30;
    dng.Height = 24;
    dng.CfaWidth = 6;
    dng.CfaHeight = 6;
    dng.CfaPattern = xtrans;
    const fs::path path = File("xtrans.dng");
    testing::WriteDngFixture(path, dng, Ramp(dng.Width, dng.Height, 16383));
    const LoadResult result = LoadBitmap(path.string());
    ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
    const CameraRawLayout& layout = *result.Bitmap.CameraRaw;
    EXPECT_EQ(layout.BayerPattern, std::nullopt) << "not a 2x2 Bayer layout";
    // Fatal, since the loop below reads 36 sites of the colour map.
    ASSERT_EQ(layout.PeriodWidth, 6);
    ASSERT_EQ(layout.PeriodHeight, 6);
    for (std::size_t site = 0; site < xtrans.size(); ++site) {
        EXPECT_EQ(layout.SiteChannel[site], ChannelOfDngColour(xtrans[site])) << "site " << site;
    }
    EXPECT_EQ(layout.ReportChannelNames, (std::vector<std::string>{"R", "G", "B"}));
}

TEST_F(RawReaderTest, DepthIsTheBitWidthOfTheWhiteLevelOrOfTheData) {
    struct Row {
        std::uint32_t White;
        std::uint32_t Highest;
        std::int16_t Bits;
    };
    // The larger need wins. For white 4095 with data up to 9000, the ramp reaches 243 * 37 = 8991,
    // which takes 14 bits although the white level takes 12. In the 65535 row the ramp ends at 623
    // * 37 = 23051, only 15 bits, so there the 16 comes from the white level.
    const std::vector<Row> rows = {{4095, 4095, 12},
                                   {16383, 16000, 14},
                                   {15000, 12000, 14},
                                   {65535, 65535, 16},
                                   {4095, 9000, 14}};
    for (const Row& row : rows) {
        SCOPED_TRACE("white " + std::to_string(row.White) + " data " + std::to_string(row.Highest));
        testing::DngFixture dng = SmallDng();
        dng.WhiteLevel = row.White;
        const fs::path path =
            File("depth" + std::to_string(row.White) + "_" + std::to_string(row.Highest) + ".dng");
        testing::WriteDngFixture(path, dng, Ramp(dng.Width, dng.Height, row.Highest));
        const LoadResult result = LoadBitmap(path.string());
        ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
        EXPECT_EQ(result.Bitmap.BitsPerComponent, row.Bits);
        EXPECT_EQ(result.Bitmap.ValueBits, row.Bits);
    }
}

TEST_F(RawReaderTest, PlainTiffsStayWithTheTiffReader) {
    // A 16-bit grey sensor TIFF, as raw converters write it, is still a TIFF.
    testing::TiffFixture tiff;
    tiff.Width = 32;
    tiff.Height = 32;
    tiff.BitsPerSample = 16;
    const fs::path path = File("sensor.tif");
    testing::WriteTiffFixture(path, tiff, std::vector<std::uint32_t>(32 * 32, 1234));
    const LoadResult result = LoadBitmap(path.string());
    ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
    EXPECT_EQ(result.Format, FileFormat::Tiff);
    // A null layout is how callers tell an ordinary picture from a camera raw.
    EXPECT_EQ(result.Bitmap.CameraRaw, nullptr);
    EXPECT_EQ(result.Bitmap.BitsPerComponent, 16);
}

TEST_F(RawReaderTest, TiffBasedRawsNeverFallBackToTheTiffReader) {
    // A DNG too small for LibRaw is refused as a raw; the TIFF reader would have opened it.
    testing::DngFixture dng;
    dng.Width = 8;
    dng.Height = 8;
    const fs::path path = File("tiny.dng");
    testing::WriteDngFixture(path, dng, Ramp(8, 8, 1000));
    const LoadResult result = LoadBitmap(path.string());
    EXPECT_EQ(result.Code, LoadCode::Unsupported) << result.Message;
    // The format is reported even though loading failed, so the caller can tell which kind of file
    // was refused.
    EXPECT_EQ(result.Format, FileFormat::CameraRaw);
    EXPECT_NE(result.Message.find("LibRaw cannot read"), std::string::npos) << result.Message;
    EXPECT_TRUE(result.Bitmap.Empty());
}

TEST_F(RawReaderTest, DamagedRawsFailWithTheirReason) {
    struct Row {
        const char* Name;
        std::string Content;
    };
    // Zero bytes are appended as counted strings because a plain literal would end at the first
    // one. The CR3 literal is split after \x18, as the f of ftyp would otherwise be read as
    // another hex digit. Its explicit length is 12, and with 12 zero bytes the box is exactly the
    // 0x18 = 24 bytes it announces, with nothing after it.
    const std::vector<Row> rows = {
        {"raf_header_only.raf",
         std::string("FUJIFILMCCD-RAW 0201FF383501") + std::string(20, '\0')},
        {"cr3_box_only.cr3", std::string("\0\0\0\x18"
                                         "ftypcrx ",
                                         12) +
                                 std::string(12, '\0')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const fs::path path = File(row.Name);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is loaded. Binary mode keeps the bytes as they are on every platform.
        std::ofstream(path, std::ios::binary) << row.Content;
        const LoadResult result = LoadBitmap(path.string());
        EXPECT_NE(result.Code, LoadCode::Ok);
        EXPECT_NE(result.Code, LoadCode::UnknownFormat) << "a raw signature names the raw's fault";
        EXPECT_EQ(result.Format, FileFormat::CameraRaw);
        EXPECT_TRUE(result.Bitmap.Empty());
    }
}

TEST_F(RawReaderTest, DisplayAndLinearRenderingsComeFromLibRaw) {
    testing::DngFixture dng = SmallDng();
    dng.Width = 40;
    dng.Height = 30;
    const fs::path path = File("render.dng");
    testing::WriteDngFixture(path, dng, Ramp(dng.Width, dng.Height, 16383));
    // Both renderings come from one file: the display one is 8-bit and halved, 40 columns to 20,
    // while the linear one is 16-bit and keeps the full 40x30.
    const LoadResult display = LoadPicture(path.string(), PictureKind::Display);
    ASSERT_EQ(display.Code, LoadCode::Ok) << display.Message;
    EXPECT_EQ(display.Bitmap.Channels, 3);
    EXPECT_EQ(display.Bitmap.BitsPerComponent, 8);
    EXPECT_EQ(display.Bitmap.Width, 20) << "half size";
    const LoadResult linear = LoadPicture(path.string(), PictureKind::Linear16);
    ASSERT_EQ(linear.Code, LoadCode::Ok) << linear.Message;
    EXPECT_EQ(linear.Bitmap.Channels, 3);
    EXPECT_EQ(linear.Bitmap.BitsPerComponent, 16);
    EXPECT_EQ(linear.Bitmap.Width, 40);
    EXPECT_EQ(linear.Bitmap.Height, 30);
}

// Our display rendering may differ from LibRaw's by this much in a component (rounding).
constexpr int kRenderingTolerance = 1;

// Largest catches a single bad component, Mean a small error spread over the whole picture.
struct RenderingDifference {
    int Largest = 0;
    double Mean = 0.0;
};

// Walks the rows and components of a and reads b at the same places, so b must be at least as
// large; callers compare width and height first. Both must hold 8-bit data. Differences of 0, 1, 0
// and 0 give Largest 1 and Mean 0.25.
RenderingDifference DifferenceOf(const DecodedImage& a, const DecodedImage& b) {
    RenderingDifference difference;
    std::int64_t sum = 0;
    std::int64_t count = 0;
    for (std::int32_t y = 0; y < a.Height; ++y) {
        const auto first = a.Row8(y);
        const auto second = b.Row8(y);
        for (std::size_t i = 0; i < first.size(); ++i) {
            const int d = std::abs(int{first[i]} - int{second[i]});
            difference.Largest = std::max(difference.Largest, d);
            sum += d;
            ++count;
        }
    }
    // A picture without components gives 0 instead of dividing zero by zero.
    difference.Mean = count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
    return difference;
}

/// LibRaw's own 8-bit display rendering of the file, as its memory image gives it.
DecodedImage LibRawDisplay(const fs::path& path) {
    LibRaw processor(LIBRAW_OPTIONS_NONE);
    // Both settings must be in place before dcraw_process runs: the white balance recorded by the
    // camera, and one output pixel for each 2x2 block of sites.
    processor.imgdata.params.use_camera_wb = 1;
    processor.imgdata.params.half_size = 1;
    DecodedImage none;
    // LibRaw needs these steps in this order, and the short circuit stops at the first one that
    // fails.
    if (processor.open_file(path.c_str()) != LIBRAW_SUCCESS ||
        processor.unpack() != LIBRAW_SUCCESS || processor.dcraw_process() != LIBRAW_SUCCESS) {
        // The fatal assertion macros cannot be used in a function that returns a value, so the
        // failure is recorded and a default bitmap handed back.
        ADD_FAILURE() << "LibRaw cannot render " << path;
        return none;
    }
    int code = LIBRAW_SUCCESS;
    // The returned block belongs to the caller and must be released with dcraw_clear_mem on every
    // path.
    libraw_processed_image_t* image = processor.dcraw_make_mem_image(&code);
    // The copy below assumes three 8-bit components per pixel, so anything else is turned away
    // here.
    if (image == nullptr || code != LIBRAW_SUCCESS || image->colors != 3 || image->bits != 8) {
        ADD_FAILURE() << "LibRaw gives no 8-bit picture of " << path;
        LibRaw::dcraw_clear_mem(image);
        return none;
    }
    DecodedImage bitmap = AllocateBitmap(image->width, image->height, 3, SampleType::U8);
    for (std::int32_t y = 0; y < bitmap.Height; ++y) {
        const std::span<std::uint8_t> row = bitmap.MutableRow8(y);
        // LibRaw packs its rows without padding, so row y starts at y * width * 3. At width 20,
        // row 2 starts at byte 120.
        std::copy_n(image->data + static_cast<std::size_t>(y) * row.size(), row.size(),
                    row.begin());
    }
    // Only after the last row is copied, as the loop reads straight from this memory.
    LibRaw::dcraw_clear_mem(image);
    return bitmap;
}

// The display rendering is our own from the sensor values: LibRaw's half-size picture within
// a level, for each turn of the picture, sizes that do not halve evenly, a black level, burnt
// sites (the white point from the histogram) and the other Bayer patterns.
TEST_F(RawReaderTest, DisplayRenderingIsLibRawsOwnPicture) {
    struct Case {
        std::uint16_t orientation;
        std::uint32_t width;
        std::uint32_t height;
        std::vector<std::uint8_t> pattern;
        float black;
    };
    // Orientations 5, 6 and 8 swap width and height, 3 turns the picture by half, and 67x45 has an
    // odd number of both columns and rows. All four Bayer patterns and three black levels occur
    // among the cases.
    const std::vector<Case> cases{
        {0, 64, 48, {0, 1, 1, 2}, 0.0F}, {1, 67, 45, {2, 1, 1, 0}, 512.0F},
        {3, 64, 48, {1, 0, 2, 1}, 0.0F}, {6, 64, 46, {0, 1, 1, 2}, 256.0F},
        {8, 70, 48, {1, 2, 0, 1}, 0.0F}, {5, 64, 200, {0, 1, 1, 2}, 0.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + ", " +
                     std::to_string(c.width) + "x" + std::to_string(c.height));
        testing::DngFixture dng = SmallDng();
        dng.Width = c.width;
        dng.Height = c.height;
        dng.CfaPattern = c.pattern;
        dng.BlackLevel = {c.black};
        dng.Orientation = c.orientation;
        std::vector<std::uint16_t> samples = Ramp(dng.Width, dng.Height, 16383);
        // A burnt corner: the rendering's white point is no longer the top.
        for (std::size_t i = 0; i < samples.size() / 8; ++i) {
            samples[i] = 16383;
        }
        // Every case overwrites the same file, so each load has to come before the next case is
        // written.
        const fs::path path = File("turned.dng");
        testing::WriteDngFixture(path, dng, samples);
        const LoadResult sensor = LoadBitmap(path.string());
        ASSERT_EQ(sensor.Code, LoadCode::Ok) << sensor.Message;
        // Without Colour the display picture would be LibRaw's own, and the comparison below would
        // set LibRaw against itself.
        ASSERT_TRUE(sensor.Bitmap.CameraRaw->Colour) << "rendered from the sensor values";
        const LoadResult ours = LoadPicture(path.string(), PictureKind::Display);
        ASSERT_EQ(ours.Code, LoadCode::Ok) << ours.Message;
        const DecodedImage theirs = LibRawDisplay(path);
        // Checks that the turned sizes agree, and keeps the comparison below from reading rows the
        // other picture lacks.
        ASSERT_EQ(ours.Bitmap.Width, theirs.Width);
        ASSERT_EQ(ours.Bitmap.Height, theirs.Height);
        ASSERT_EQ(ours.Bitmap.Channels, 3);
        ASSERT_EQ(ours.Bitmap.Type, SampleType::U8);
        const RenderingDifference difference = DifferenceOf(ours.Bitmap, theirs);
        EXPECT_LE(difference.Largest, kRenderingTolerance);
        // As no component may be off by more than 1, a mean below 0.05 means fewer than one in
        // twenty differs at all.
        EXPECT_LT(difference.Mean, 0.05);
    }
}

// Layouts other than a 2x2 tile keep LibRaw's rendering (byte for byte where LibRaw's own
// picture is the same from run to run; its half-size X-Trans picture is not).
TEST_F(RawReaderTest, OtherLayoutsKeepLibRawsRendering) {
    struct Case {
        const char* name;
        // False where two LibRaw runs may differ; such a case has only its picture size compared.
        bool repeatable;
        std::uint16_t cfaWidth;
        std::uint16_t cfaHeight;
        std::vector<std::uint8_t> pattern;
        std::uint16_t blackWidth;
        std::uint16_t blackHeight;
        // Holds blackWidth * blackHeight levels, row by row.
        std::vector<float> black;
    };
    // The second case has an ordinary Bayer tile, but its black levels repeat over 4x2 sites, so
    // they do not fit a 2x2 tile. That alone must be enough to leave the rendering to LibRaw.
    const std::vector<Case> cases{
        {"X-Trans",
         false,
         6,
         6,
         {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
          1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1},
         1,
         1,
         {0.0F}},
        {"black repeating over 4x2 sites",
         true,
         2,
         2,
         {0, 1, 1, 2},
         4,
         2,
         {100.0F, 120.0F, 140.0F, 160.0F, 110.0F, 130.0F, 150.0F, 170.0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::DngFixture dng = SmallDng();
        dng.Width = 36;
        dng.Height = 24;
        dng.CfaWidth = c.cfaWidth;
        dng.CfaHeight = c.cfaHeight;
        dng.CfaPattern = c.pattern;
        dng.BlackRepeatWidth = c.blackWidth;
        dng.BlackRepeatHeight = c.blackHeight;
        dng.BlackLevel = c.black;
        const fs::path path = File("layout.dng");
        testing::WriteDngFixture(path, dng, Ramp(dng.Width, dng.Height, 16383));
        const LoadResult sensor = LoadBitmap(path.string());
        ASSERT_EQ(sensor.Code, LoadCode::Ok) << sensor.Message;
        // The missing Colour and the empty result go together: the sensor renderer declines, and
        // the display load must still succeed.
        EXPECT_FALSE(sensor.Bitmap.CameraRaw->Colour);
        EXPECT_FALSE(RenderSensorValues(sensor.Bitmap).has_value());
        const LoadResult ours = LoadPicture(path.string(), PictureKind::Display);
        ASSERT_EQ(ours.Code, LoadCode::Ok) << ours.Message;
        const DecodedImage theirs = LibRawDisplay(path);
        ASSERT_EQ(ours.Bitmap.Width, theirs.Width);
        ASSERT_EQ(ours.Bitmap.Height, theirs.Height);
        if (c.repeatable) {
            EXPECT_EQ(DifferenceOf(ours.Bitmap, theirs).Largest, 0);
        }
    }
}

TEST_F(RawReaderTest, RawsWithoutAMosaicGiveTheirLinearRendering) {
    // A linear DNG written here, and the sample of an interpolating camera when present.
    testing::DngFixture dng = SmallDng();
    dng.LinearRaw = true;
    dng.WhiteLevel = 65535;
    // A linear file stores three samples for each site, so the buffer is three times the usual
    // size.
    std::vector<std::uint16_t> rgb(std::size_t{dng.Width} * dng.Height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        // Values stay between 1000 and 30999, well inside 16 bits.
        rgb[i] = static_cast<std::uint16_t>(1000 + (i * 97) % 30000);
    }
    const fs::path linear = File("linear.dng");
    testing::WriteDngFixture(linear, dng, rgb);
    struct Case {
        fs::path Path;
        std::int32_t Width;
        std::int32_t Height;
        const char* FormatName;
    };
    std::vector<Case> cases{{linear, 26, 24, "DNG"}};
    const fs::path sample = testing::SamplesFolder() / "raw" / "kodak_c330_yrgb.raw";
    // With an empty samples folder the joined path would be relative and could match something in
    // the working directory, hence the first test.
    if (!testing::SamplesFolder().empty() && fs::exists(sample)) {
        cases.push_back({sample, 1216, 912, "raw"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path.string());
        // The probe must promise the same size, depth and format name that the full load then
        // delivers.
        const ProbeResult probe = ProbeBitmap(c.Path.string());
        ASSERT_EQ(probe.Code, LoadCode::Ok) << probe.Message;
        EXPECT_EQ(probe.Header.Width, c.Width);
        EXPECT_EQ(probe.Header.Height, c.Height);
        EXPECT_EQ(probe.Header.BitsPerComponent, 16);
        EXPECT_EQ(probe.Header.FormatName, c.FormatName);

        const LoadResult result = LoadBitmap(c.Path.string());
        ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
        EXPECT_EQ(result.Format, FileFormat::CameraRaw);
        const DecodedImage& bitmap = result.Bitmap;
        EXPECT_EQ(bitmap.Width, c.Width);
        EXPECT_EQ(bitmap.Height, c.Height);
        EXPECT_EQ(bitmap.Channels, 3);
        EXPECT_EQ(bitmap.Type, SampleType::U16);
        EXPECT_EQ(bitmap.BitsPerComponent, 16);
        ASSERT_NE(bitmap.CameraRaw, nullptr) << "a camera raw, told apart from a plain picture";
        // The layout is present although there is no mosaic, so code that needs the colour map has
        // to test this flag and not just the pointer.
        EXPECT_FALSE(bitmap.CameraRaw->Mosaic);
        EXPECT_EQ(bitmap.CameraRaw->FormatName, c.FormatName);
        EXPECT_EQ(bitmap.CameraRaw->SourcePath, c.Path.string());

        // The very rendering that RGB mode reads of any camera raw.
        const LoadResult rendering = LoadPicture(c.Path.string(), PictureKind::Linear16);
        ASSERT_EQ(rendering.Code, LoadCode::Ok) << rendering.Message;
        // Equal sizes are required before std::equal, which takes its length from the first buffer
        // alone and would run past a shorter second one.
        ASSERT_EQ(rendering.Bitmap.DataBytes(), bitmap.DataBytes());
        EXPECT_TRUE(std::equal(bitmap.Data.get(), bitmap.Data.get() + bitmap.DataBytes(),
                               rendering.Bitmap.Data.get()));
        const LoadResult display = LoadPicture(c.Path.string(), PictureKind::Display);
        ASSERT_EQ(display.Code, LoadCode::Ok) << display.Message;
        EXPECT_EQ(display.Bitmap.Channels, 3);
    }
}

TEST_F(RawReaderTest, MonochromeRawsWithoutAMosaicStayRefused) {
    // LibRaw renders them as one grey channel: the probe and the load refuse them alike.
    testing::DngFixture dng = SmallDng();
    dng.LinearRaw = true;
    // One sample per site instead of three, so a plain ramp of width * height fills the file.
    dng.LinearRawSamples = 1;
    const fs::path path = File("mono.dng");
    testing::WriteDngFixture(path, dng, Ramp(dng.Width, dng.Height, 16383));
    // Compared as a whole with both messages, so a change of wording in either path fails the
    // test.
    const std::string refusal =
        "Unsupported file variant: raw file without a colour filter "
        "mosaic (linear or three-layer data)";
    const ProbeResult probe = ProbeBitmap(path.string());
    EXPECT_EQ(probe.Code, LoadCode::Unsupported);
    EXPECT_EQ(probe.Message, refusal);
    const LoadResult load = LoadBitmap(path.string());
    EXPECT_EQ(load.Code, LoadCode::Unsupported);
    EXPECT_EQ(load.Message, refusal);
}

// Needs no output folder, as it only reads files that already exist; hence TEST without the
// fixture.
TEST(RawReaderSamples, PublicCameraRawFilesLoadWhenPresent) {
    // Camera raw files from installed packages or the sample folder; none ships with the tests.
    std::vector<fs::path> found;
    const std::vector<std::string> kinds = {".dng", ".cr2", ".nef", ".arw",
                                            ".pef", ".raf", ".orf", ".rw2"};
    for (const fs::path& root : {fs::path("/usr/share"), fs::path(testing::SamplesFolder())}) {
        // Takes the errors of the file system calls that accept it, so a root that does not exist
        // gives an end iterator and is passed over instead of throwing.
        std::error_code ec;
        // The limit of eight files is shared by both roots, as found is not cleared between them.
        // If a step fails, the iterator becomes the end iterator and the scan of that root stops.
        for (fs::recursive_directory_iterator
                 it(root, fs::directory_options::skip_permission_denied, ec),
             end;
             it != end && found.size() < 8; it.increment(ec)) {
            std::string ext = it->path().extension().string();
            for (char& c : ext) {
                // Makes names such as .CR2 match the lower-case list. The cast to unsigned char is
                // needed because std::tolower is undefined for negative values other than EOF.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // Folders whose names end in one of the extensions are left out.
            if (it->is_regular_file(ec) &&
                std::find(kinds.begin(), kinds.end(), ext) != kinds.end()) {
                found.push_back(it->path());
            }
        }
    }
    // Reported as skipped, so that a run which checked no file does not look like a pass.
    if (found.empty()) {
        GTEST_SKIP() << "no public camera raw file is installed";
    }
    for (const fs::path& path : found) {
        SCOPED_TRACE(path.string());
        const LoadResult result = LoadBitmap(path.string());
        ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
        EXPECT_EQ(result.Format, FileFormat::CameraRaw);
        EXPECT_GE(result.Bitmap.BitsPerComponent, 8);
    }
}

}  // namespace
}  // namespace levrano::imaging
