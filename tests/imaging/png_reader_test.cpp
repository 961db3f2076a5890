#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_library.h"
#include "imaging/readers.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/decoded_samples.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/samples.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

using testing::PngFixture;

struct PngCase {
    std::string Name;
    int BitDepth;
    int ColourType;
    bool Interlaced;
};

void PrintTo(const PngCase& c, std::ostream* out) {
    *out << c.Name;
}

int StoredSamples(int colourType) {
    switch (colourType) {
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 1;
    }
}

// 13x7: odd sizes leave partial bytes at the row ends and empty interlace passes.
PngFixture MakeFixture(const PngCase& c) {
    PngFixture f;
    f.Width = 13;
    f.Height = 7;
    f.BitDepth = c.BitDepth;
    f.ColourType = c.ColourType;
    f.Interlaced = c.Interlaced;
    const std::size_t count = std::size_t{13} * 7 * StoredSamples(c.ColourType);
    f.Samples = testing::RampSamples(count, c.BitDepth, 7);
    if (c.ColourType == 3) {
        const std::size_t entries = std::size_t{1} << c.BitDepth;
        for (std::size_t i = 0; i < entries; ++i) {
            f.Palette.push_back(static_cast<std::uint8_t>(i * 37 + 5));
            f.Palette.push_back(static_cast<std::uint8_t>(255 - i));
            f.Palette.push_back(static_cast<std::uint8_t>(i * 11));
        }
    }
    return f;
}

// What the reader must give: grey or RGB at the stored values, alpha dropped, palette entries
// looked up.
std::vector<std::uint16_t> Expected(const PngFixture& f) {
    std::vector<std::uint16_t> values;
    const int stored = StoredSamples(f.ColourType);
    for (std::size_t pixel = 0; pixel < std::size_t{f.Width} * f.Height; ++pixel) {
        const std::uint16_t* s = f.Samples.data() + pixel * stored;
        if (f.ColourType == 3) {
            for (int c = 0; c < 3; ++c) {
                values.push_back(f.Palette[std::size_t{s[0]} * 3 + c]);
            }
        } else {
            const int colours = (f.ColourType & 2) != 0 ? 3 : 1;
            values.insert(values.end(), s, s + colours);
        }
    }
    return values;
}

class PngVariants : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngVariants, DecodeToTheStoredValuesAtTheFilesDepth) {
    const PngCase& c = GetParam();
    const PngFixture fixture = MakeFixture(c);
    const std::vector<std::uint8_t> file = testing::EncodePng(fixture);
    ASSERT_FALSE(file.empty());
    const DecodedImage bitmap = ReadPng(file);
    EXPECT_EQ(bitmap.Width, 13);
    EXPECT_EQ(bitmap.Height, 7);
    EXPECT_EQ(bitmap.BitsPerComponent, c.BitDepth);
    EXPECT_EQ(bitmap.ValueBits, c.ColourType == 3 ? 8 : c.BitDepth);
    EXPECT_EQ(bitmap.Channels, (c.ColourType & 2) != 0 ? 3 : 1);
    EXPECT_EQ(bitmap.Type, c.BitDepth == 16 ? SampleType::U16 : SampleType::U8);
    testing::ExpectSamples(bitmap, Expected(fixture));
}

INSTANTIATE_TEST_SUITE_P(
    AllLayouts, PngVariants,
    ::testing::Values(
        PngCase{"Grey1", 1, 0, false}, PngCase{"Grey2", 2, 0, false}, PngCase{"Grey4", 4, 0, false},
        PngCase{"Grey8", 8, 0, false}, PngCase{"Grey16", 16, 0, false},
        PngCase{"GreyAlpha8", 8, 4, false}, PngCase{"GreyAlpha16", 16, 4, false},
        PngCase{"Rgb8", 8, 2, false}, PngCase{"Rgb16", 16, 2, false}, PngCase{"Rgba8", 8, 6, false},
        PngCase{"Rgba16", 16, 6, false}, PngCase{"Palette1", 1, 3, false},
        PngCase{"Palette2", 2, 3, false}, PngCase{"Palette4", 4, 3, false},
        PngCase{"Palette8", 8, 3, false}, PngCase{"InterlacedGrey2", 2, 0, true},
        PngCase{"InterlacedRgb16", 16, 2, true}, PngCase{"InterlacedRgba8", 8, 6, true},
        PngCase{"InterlacedPalette4", 4, 3, true}, PngCase{"InterlacedGreyAlpha16", 16, 4, true}),
    [](const ::testing::TestParamInfo<PngCase>& row) { return row.param.Name; });

TEST(PngReader, TurnsTheImageByItsExifOrientationBeforeOrAfterThePixels) {
    PngFixture f = MakeFixture({"Rgb8", 8, 2, false});
    const DecodedImage plain = ReadPng(testing::EncodePng(f));
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "eXIf after the pixels" : "eXIf before the pixels");
        f.ExifOrientation = 6;
        f.ExifAfterPixels = late;
        const DecodedImage turned = ReadPng(testing::EncodePng(f));
        const DecodedImage expected = ApplyOrientation(testing::CopyOf(plain), 6);
        ASSERT_EQ(turned.Width, 7);
        ASSERT_EQ(turned.Height, 13);
        testing::ExpectSamples(turned, testing::SamplesOf(expected));
    }
}

TEST(PngReader, RefusesBrokenFilesWithTheirReason) {
    const std::vector<std::uint8_t> good = testing::EncodePng(MakeFixture({"Rgb16", 16, 2, false}));
    ASSERT_GT(good.size(), 100U);

    struct Row {
        std::string Name;
        std::vector<std::uint8_t> Bytes;
        ErrorNumber Number;
        std::string Text;
    };
    std::vector<Row> rows;
    rows.push_back({"cut in the pixel data",
                    std::vector<std::uint8_t>(good.begin(), good.end() - 40), ErrorNumber::Corrupt,
                    "truncated PNG: the file ends before the image is complete"});
    std::vector<std::uint8_t> badCrc = good;
    badCrc[29] ^= 0xFF;  // last byte of the header chunk's CRC
    rows.push_back({"header CRC", badCrc, ErrorNumber::Corrupt, "PNG decoder: IHDR: CRC error"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        try {
            (void)ReadPng(row.Bytes);
            ADD_FAILURE() << "decoded";
        } catch (const LevranoError& error) {
            EXPECT_EQ(error.Number(), row.Number);
            EXPECT_EQ(std::string(error.what()), row.Text);
        }
    }
}

TEST(PngReader, RefusesAClaimedSizeTheFileCannotHoldBeforeAllocating) {
    // The claim checked against the file's size: 40000x40000 RGB (4.8 GB) is beyond the
    // limits, 20000x20000 grey (400 MB) cannot come from a few hundred bytes.
    const std::vector<std::pair<std::uint32_t, int>> rows = {{40000, 2}, {20000, 0}};
    for (const auto& [side, colourType] : rows) {
        SCOPED_TRACE(side);
        const std::vector<std::uint8_t> file = testing::PngWithClaimedSize(side, side, colourType);
        try {
            (void)ReadPng(file);
            ADD_FAILURE() << "decoded";
        } catch (const LevranoError& error) {
            if (colourType == 2) {
                EXPECT_EQ(error.Number(), ErrorNumber::Overflow) << error.what();
            } else {
                EXPECT_EQ(error.Number(), ErrorNumber::Corrupt) << error.what();
                EXPECT_EQ(std::string(error.what()),
                          "truncated PNG: " + std::to_string(file.size()) +
                              " bytes cannot hold a 20000x20000 image");
            }
        }
    }
}

TEST(PngReader, LoadBitmapRecognisesItByContent) {
    const auto folder = testing::ScratchFolder("png_reader");
    const std::string path = (folder / "photo.tif").string();
    testing::WriteFile(path, testing::EncodePng(MakeFixture({"Rgb16", 16, 2, false})));
    const LoadResult result = LoadBitmap(path);
    ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
    EXPECT_EQ(result.Format, FileFormat::Png);
    EXPECT_EQ(result.Bitmap.BitsPerComponent, 16);
}

}  // namespace
}  // namespace levrano::imaging

namespace levrano::imaging {
namespace {

TEST(PngReader, BelowTheAskedDepthGivesTheHeaderOnly) {
    for (const PngCase& c : {PngCase{"Palette4", 4, 3, false}, PngCase{"Grey2", 2, 0, true},
                             PngCase{"Rgb8", 8, 2, false}}) {
        SCOPED_TRACE(c.Name);
        const DecodedImage bitmap = ReadPng(testing::EncodePng(MakeFixture(c)), 8);
        EXPECT_EQ(bitmap.Width, 13);
        EXPECT_EQ(bitmap.Height, 7);
        EXPECT_EQ(bitmap.BitsPerComponent, c.BitDepth);
        EXPECT_EQ(bitmap.Empty(), c.BitDepth < 8);
    }
}

}  // namespace
}  // namespace levrano::imaging
