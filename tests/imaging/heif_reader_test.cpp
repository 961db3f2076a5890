/*
 * Round-trips small ramp images through HEIF and AVIF in memory and checks what ReadHeif makes of
 * them. The parameterised test encodes a fixture at 8, 10 or 12 bits, compares the decoded samples
 * with a reference decoding and with the original ramp, then loads the same bytes from disk
 * through LoadBitmap. Two further tests cover turned images and cut-off files. Each test begins by
 * encoding and skips itself if that gives no bytes, so a machine without the encoder reports skips
 * rather than failures.
 */
#include <cstdint>
#include <cstdlib>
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

using testing::HeifFixture;

struct HeifCase {
    std::string Name;
    bool Avif;
    int Bits;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of a dump of the struct.
void PrintTo(const HeifCase& c, std::ostream* out) {
    *out << c.Name;
}

constexpr int kWidth = 32;
constexpr int kHeight = 16;

// Rgb needs Width * Height * 3 samples, here 32 * 16 * 3 = 1536, on the scale of c.Bits.
HeifFixture MakeFixture(const HeifCase& c) {
    HeifFixture f;
    f.Width = kWidth;
    f.Height = kHeight;
    f.Bits = c.Bits;
    f.Avif = c.Avif;
    f.Rgb = testing::RampSamples(std::size_t{kWidth} * kHeight * 3, c.Bits, 3);
    return f;
}

class HeifVariants : public ::testing::TestWithParam<HeifCase> {};

TEST_P(HeifVariants, DecodeAtTheFilesDepthAsLibheifDoes) {
    const HeifCase& c = GetParam();
    const HeifFixture fixture = MakeFixture(c);
    std::string why;
    const std::vector<std::uint8_t> file = testing::EncodeHeif(fixture, why);
    if (file.empty()) {
        GTEST_SKIP() << "no " << c.Name << " encoder here: " << why;
    }
    const DecodedImage bitmap = ReadHeif(file, c.Avif ? "AVIF" : "HEIF");
    EXPECT_EQ(bitmap.Width, kWidth);
    EXPECT_EQ(bitmap.Height, kHeight);
    EXPECT_EQ(bitmap.Channels, 3);
    EXPECT_EQ(bitmap.BitsPerComponent, c.Bits);
    EXPECT_EQ(bitmap.ValueBits, c.Bits);
    EXPECT_EQ(bitmap.Type, c.Bits > 8 ? SampleType::U16 : SampleType::U8);

    int width = 0;
    int height = 0;
    int bits = 0;
    std::vector<std::uint16_t> reference;
    ASSERT_TRUE(testing::DecodeHeifReference(file, width, height, bits, reference));
    ASSERT_EQ(bits, c.Bits);
    testing::ExpectSamples(bitmap, reference);

    // Lossy, but near the originals on the file's own scale: a rescaled or shifted decoding
    // would be far off.
    const std::vector<std::uint16_t> samples = testing::SamplesOf(bitmap);
    // Mean absolute error per sample, held to 3% of the largest value: 7.65 of 255 at 8 bits,
    // 30.69 of 1023 at 10 bits, 122.85 of 4095 at 12 bits.
    double error = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        error += std::abs(static_cast<double>(samples[i]) - fixture.Rgb[i]);
    }
    const double top = static_cast<double>((1 << c.Bits) - 1);
    EXPECT_LT(error / static_cast<double>(samples.size()), top * 0.03);

    const auto folder = testing::ScratchFolder("heif_reader");
    // The extension names no image format, so the Format checked below has to come from the bytes.
    const std::string path = (folder / "picture.bin").string();
    testing::WriteFile(path, file);
    const LoadResult loaded = LoadBitmap(path);
    ASSERT_EQ(loaded.Code, LoadCode::Ok) << loaded.Message;
    EXPECT_EQ(loaded.Format, c.Avif ? FileFormat::Avif : FileFormat::Heif);
}

INSTANTIATE_TEST_SUITE_P(
    Depths, HeifVariants,
    ::testing::Values(HeifCase{"Heif8", false, 8}, HeifCase{"Heif10", false, 10},
                      HeifCase{"Heif12", false, 12}, HeifCase{"Avif8", true, 8},
                      HeifCase{"Avif10", true, 10}, HeifCase{"Avif12", true, 12}),
    [](const ::testing::TestParamInfo<HeifCase>& row) { return row.param.Name; });

TEST(HeifReader, TurnsTheImageAsItsTransformBoxesSay) {
    HeifFixture f = MakeFixture({"Heif10", false, 10});
    std::string why;
    const std::vector<std::uint8_t> plainFile = testing::EncodeHeif(f, why);
    if (plainFile.empty()) {
        GTEST_SKIP() << "no HEIF encoder here: " << why;
    }
    // Only the orientation changes between the two encodings. Code 6 is a quarter turn, so 32x16
    // must come out as 16x32.
    f.Orientation = 6;
    const std::vector<std::uint8_t> turnedFile = testing::EncodeHeif(f, why);
    // The first encoding worked, so an empty result here is a failure and no reason to skip.
    ASSERT_FALSE(turnedFile.empty()) << why;
    const DecodedImage plain = ReadHeif(plainFile, "HEIF");
    const DecodedImage turned = ReadHeif(turnedFile, "HEIF");
    ASSERT_EQ(turned.Width, kHeight);
    ASSERT_EQ(turned.Height, kWidth);
    // The expected samples come from the decoded plain file, not from the fixture, which keeps the
    // loss of the coding out of the comparison.
    testing::ExpectSamples(turned, testing::SamplesOf(ApplyOrientation(testing::CopyOf(plain), 6)));
}

TEST(HeifReader, RefusesBrokenFilesWithTheirReason) {
    std::string why;
    const std::vector<std::uint8_t> good =
        testing::EncodeHeif(MakeFixture({"Heif8", false, 8}), why);
    if (good.empty()) {
        GTEST_SKIP() << "no HEIF encoder here: " << why;
    }
    // One cut falls near the start and one 200 bytes before the end; the second needs an encoded
    // file of at least 200 bytes.
    const std::vector<std::vector<std::uint8_t>> rows = {
        std::vector<std::uint8_t>(good.begin(), good.begin() + 40),
        std::vector<std::uint8_t>(good.begin(), good.end() - 200),
    };
    for (const auto& bytes : rows) {
        SCOPED_TRACE(bytes.size());
        try {
            (void)ReadHeif(bytes, "HEIF");
            // ADD_FAILURE records the failure without leaving the loop, so the other cut is still
            // tried.
            ADD_FAILURE() << "decoded";
        } catch (const LevranoError& error) {
            EXPECT_EQ(error.Number(), ErrorNumber::Corrupt) << error.what();
            EXPECT_NE(std::string(error.what()).find("HEIF"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace levrano::imaging
