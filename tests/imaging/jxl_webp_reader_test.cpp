/*
 * Checks the JPEG XL and WebP readers against files encoded on the spot from generated samples. A
 * fixture holds the samples and the encoding settings; it is encoded to bytes, the bytes go
 * through ReadJxl, ReadWebp or LoadBitmap, and the decoded bitmap is compared with the fixture's
 * own samples, with a reference decode or with another decode of the same picture. Lossless
 * pictures must come back exactly, while lossy ones are held to the reference decoder. Damaged and
 * refused files go through ExpectError, which pins both the error number and the full message.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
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
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

using testing::JxlFixture;
using testing::WebpFixture;

// One row of the parameterised JPEG XL test. Channels counts the colour channels alone; Alpha adds
// one more interleaved value to each pixel, so {12, 3, true} means four 12-bit values a pixel.
struct JxlCase {
    std::string Name;
    std::uint32_t Bits;
    std::uint32_t Channels;
    bool Alpha;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const JxlCase& c, std::ostream* out) {
    *out << c.Name;
}

// Builds the 11 by 6 picture that the small JPEG XL tests share. Width and height differ, so a
// turn by a quarter shows in the size alone.
JxlFixture MakeJxl(const JxlCase& c) {
    JxlFixture f;
    f.Width = 11;
    f.Height = 6;
    f.Bits = c.Bits;
    f.Channels = c.Channels;
    f.Alpha = c.Alpha;
    // The count has to include alpha, as the samples are interleaved: 11 * 6 * 3 = 198 values for
    // plain RGB, 11 * 6 * 4 = 264 with alpha.
    f.Samples = testing::RampSamples(std::size_t{11} * 6 * (c.Channels + (c.Alpha ? 1 : 0)),
                                     static_cast<int>(c.Bits), 5);
    return f;
}

// Gives the values the reader should return for a fixture, since the decoded bitmap carries colour
// channels only.
std::vector<std::uint16_t> WithoutAlpha(const JxlFixture& f) {
    if (!f.Alpha) {
        return f.Samples;
    }
    std::vector<std::uint16_t> values;
    for (std::size_t i = 0; i < f.Samples.size(); ++i) {
        // Alpha is the last value of each pixel. With three colour channels the stride is 4 and
        // indices 3, 7, 11 are left out; with one channel the stride is 2 and the odd indices go.
        if (i % (f.Channels + 1) != f.Channels) {
            values.push_back(f.Samples[i]);
        }
    }
    return values;
}

// Passes only when the read throws a LevranoError with this number and exactly this text. An
// exception of another type is not caught here and reaches GoogleTest, which reports it as a
// failure.
void ExpectError(const std::vector<std::uint8_t>& file,
                 const std::function<DecodedImage(std::span<const std::uint8_t>)>& read,
                 ErrorNumber number, const std::string& text) {
    try {
        (void)read(file);
        // Reached only when the read returned normally; without it a reader that accepts the file
        // would pass unnoticed.
        ADD_FAILURE() << "decoded";
    } catch (const LevranoError& error) {
        EXPECT_EQ(error.Number(), number) << error.what();
        EXPECT_EQ(std::string(error.what()), text);
    }
}

// ExpectError wants something callable with one argument. ReadJxl is also called with a depth in
// these tests, and a std::function holding a function pointer can neither fill in a default
// argument nor choose between overloads.
DecodedImage ReadJxlBytes(std::span<const std::uint8_t> file) {
    return ReadJxl(file);
}

// Gives ReadWebp the same shape as ReadJxlBytes, so that ExpectError takes either reader.
DecodedImage ReadWebpBytes(std::span<const std::uint8_t> file) {
    return ReadWebp(file);
}

class JxlVariants : public ::testing::TestWithParam<JxlCase> {};

TEST_P(JxlVariants, DecodeLosslessFilesToTheirOwnValues) {
    const JxlCase& c = GetParam();
    const JxlFixture fixture = MakeJxl(c);
    const std::vector<std::uint8_t> file = testing::EncodeJxl(fixture);
    // An empty result would mean that the encoding failed, so the test stops here rather than
    // blame the reader.
    ASSERT_FALSE(file.empty());
    const DecodedImage bitmap = ReadJxl(file);
    EXPECT_EQ(bitmap.Width, 11);
    EXPECT_EQ(bitmap.Height, 6);
    EXPECT_EQ(bitmap.Channels, static_cast<std::int32_t>(c.Channels));
    EXPECT_EQ(bitmap.BitsPerComponent, static_cast<std::int16_t>(c.Bits));
    // Values keep the file's own range and are not stretched to the storage type: a 10-bit file is
    // stored as U16, yet both depth fields say 10.
    EXPECT_EQ(bitmap.ValueBits, static_cast<std::int16_t>(c.Bits));
    // The storage type changes just above 8 bits: depths 5 and 8 give U8, depths 10, 12 and 16
    // give U16.
    EXPECT_EQ(bitmap.Type, c.Bits > 8 ? SampleType::U16 : SampleType::U8);
    testing::ExpectSamples(bitmap, WithoutAlpha(fixture));
}

// Rgb8 and Rgb10 lie on either side of the change from U8 to U16, and the two alpha rows cover
// strides of 4 and 2. The names become part of the test names, so GoogleTest needs them unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Depths, JxlVariants,
    ::testing::Values(JxlCase{"Rgb8", 8, 3, false}, JxlCase{"Rgb10", 10, 3, false},
                      JxlCase{"Rgb12", 12, 3, false}, JxlCase{"Rgb16", 16, 3, false},
                      JxlCase{"Grey16", 16, 1, false}, JxlCase{"Grey5", 5, 1, false},
                      JxlCase{"RgbAlpha12", 12, 3, true}, JxlCase{"GreyAlpha8", 8, 1, true}),
    [](const ::testing::TestParamInfo<JxlCase>& row) { return row.param.Name; });

TEST(JxlReader, BelowTheAskedDepthGivesTheHeaderOnly) {
    // The second argument is the least depth the caller wants pixels for. Here 5 is below 8, so
    // the bitmap has no samples, but its size and depth are still filled in.
    const DecodedImage shallow = ReadJxl(testing::EncodeJxl(MakeJxl({"Grey5", 5, 1, false})), 8);
    EXPECT_TRUE(shallow.Empty());
    EXPECT_EQ(shallow.Width, 11);
    EXPECT_EQ(shallow.Height, 6);
    EXPECT_EQ(shallow.BitsPerComponent, 5);
    // A depth equal to the one asked for is not below it, so an 8-bit file asked for at 8 is
    // decoded in full.
    EXPECT_FALSE(ReadJxl(testing::EncodeJxl(MakeJxl({"Rgb8", 8, 3, false})), 8).Empty());
}

TEST(JxlReader, TurnsTheImageByItsOrientation) {
    // The same samples are encoded twice, differing only in the orientation field, so any
    // difference between the two bitmaps comes from the turn.
    JxlFixture f = MakeJxl({"Rgb16", 16, 3, false});
    const DecodedImage plain = ReadJxl(testing::EncodeJxl(f));
    f.Orientation = 6;
    const DecodedImage turned = ReadJxl(testing::EncodeJxl(f));
    // Orientation 6 swaps the sides, 11 by 6 becoming 6 by 11. The sizes are asserted first
    // because comparing samples laid out for another size would say nothing.
    ASSERT_EQ(turned.Width, 6);
    ASSERT_EQ(turned.Height, 11);
    // The expected pixels come from turning the upright decode with ApplyOrientation, so the
    // reader and that function must agree on what orientation 6 means.
    testing::ExpectSamples(turned, testing::SamplesOf(ApplyOrientation(testing::CopyOf(plain), 6)));
}

TEST(JxlReader, RefusesFloatingPointAndBrokenFiles) {
    JxlFixture floating = MakeJxl({"Rgb16", 16, 3, false});
    floating.Float = true;
    ExpectError(testing::EncodeJxl(floating), ReadJxlBytes, ErrorNumber::Unsupported,
                "JPEG XL with floating-point samples");
    const std::vector<std::uint8_t> good = testing::EncodeJxl(MakeJxl({"Rgb16", 16, 3, false}));
    // The cut below takes 30 bytes off the end, so the file must be clearly longer than that for
    // the iterators to stay in range and for a real beginning to remain.
    ASSERT_GT(good.size(), 60U);
    ExpectError(std::vector<std::uint8_t>(good.begin(), good.end() - 30), ReadJxlBytes,
                ErrorNumber::Corrupt,
                "truncated JPEG XL: the file ends before the image is complete");
    std::vector<std::uint8_t> garbled = good;
    // Starting at 2 keeps the first two bytes as they were, the length of the signature that opens
    // a bare JPEG XL codestream. XOR with a nonzero value changes every byte after them.
    for (std::size_t i = 2; i < garbled.size(); ++i) {
        garbled[i] = static_cast<std::uint8_t>(garbled[i] ^ 0x5A);
    }
    try {
        (void)ReadJxl(garbled);
        ADD_FAILURE() << "decoded";
    } catch (const LevranoError& error) {
        EXPECT_EQ(error.Number(), ErrorNumber::Corrupt) << error.what();
        // Calling rfind with position 0 tests for a prefix. What follows the prefix is left open,
        // which is why ExpectError with its exact text does not serve here.
        EXPECT_EQ(std::string(error.what()).rfind("JPEG XL decoder: ", 0), 0U) << error.what();
    }
}

// Builds the 24 by 10 picture of the small WebP tests. Colour and alpha are separate planes here,
// unlike the interleaved JPEG XL samples, so f.Rgb is the expected result with or without alpha.
WebpFixture MakeWebp(bool lossless, bool alpha) {
    WebpFixture f;
    f.Width = 24;
    f.Height = 10;
    f.Lossless = lossless;
    for (const std::uint16_t v : testing::RampSamples(std::size_t{24} * 10 * 3, 8, 9)) {
        // The ramp is made at 8 bits, so narrowing its 16-bit values loses nothing.
        f.Rgb.push_back(static_cast<std::uint8_t>(v));
    }
    if (alpha) {
        // One alpha value a pixel, 240 in all, and neither opaque nor fully transparent. A reader
        // that blended or premultiplied the colours would therefore return other values.
        f.Alpha.assign(std::size_t{24} * 10, 77);
    }
    return f;
}

TEST(WebpReader, DecodesLosslessFilesExactlyAndDropsAlpha) {
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "with alpha" : "without alpha");
        const WebpFixture f = MakeWebp(true, alpha);
        const DecodedImage bitmap = ReadWebp(testing::EncodeWebp(f));
        EXPECT_EQ(bitmap.Width, 24);
        EXPECT_EQ(bitmap.Height, 10);
        EXPECT_EQ(bitmap.Channels, 3);
        EXPECT_EQ(bitmap.BitsPerComponent, 8);
        // ExpectSamples takes 16-bit values whatever the bitmap's storage, hence the widened copy.
        testing::ExpectSamples(bitmap, std::vector<std::uint16_t>(f.Rgb.begin(), f.Rgb.end()));
    }
}

TEST(WebpReader, DecodesLossyFilesAsLibwebpDoes) {
    const std::vector<std::uint8_t> file = testing::EncodeWebp(MakeWebp(false, false));
    ASSERT_FALSE(file.empty());
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> reference;
    // Lossy coding does not give the source samples back, so the expected pixels and size come
    // from a separate reference decode of the same bytes.
    ASSERT_TRUE(testing::DecodeWebpReference(file, width, height, reference));
    const DecodedImage bitmap = ReadWebp(file);
    EXPECT_EQ(bitmap.Width, width);
    EXPECT_EQ(bitmap.Height, height);
    testing::ExpectSamples(bitmap, std::vector<std::uint16_t>(reference.begin(), reference.end()));
}

TEST(WebpReader, TurnsTheImageByItsExifOrientation) {
    WebpFixture f = MakeWebp(true, false);
    const DecodedImage plain = ReadWebp(testing::EncodeWebp(f));
    // Set only after the upright picture has been encoded, since both encodings use the same
    // fixture object.
    f.ExifOrientation = 8;
    const std::vector<std::uint8_t> file = testing::EncodeWebp(f);
    ASSERT_FALSE(file.empty());
    const DecodedImage turned = ReadWebp(file);
    // Orientation 8 is a quarter turn as well, so 24 by 10 must come out as 10 by 24.
    ASSERT_EQ(turned.Width, 10);
    ASSERT_EQ(turned.Height, 24);
    testing::ExpectSamples(turned, testing::SamplesOf(ApplyOrientation(testing::CopyOf(plain), 8)));
}

TEST(WebpReader, RefusesBrokenFilesWithTheirReason) {
    const std::vector<std::uint8_t> good = testing::EncodeWebp(MakeWebp(false, false));
    ASSERT_GT(good.size(), 60U);
    ExpectError(std::vector<std::uint8_t>(good.begin(), good.end() - 20), ReadWebpBytes,
                ErrorNumber::Corrupt, "truncated WebP: the file ends before the image is complete");
    // Sixteen bytes hold the 12-byte RIFF header and the name of the first chunk, but no chunk
    // size or data. The message must be the same as for a file that lost only its tail.
    ExpectError(std::vector<std::uint8_t>(good.begin(), good.begin() + 16), ReadWebpBytes,
                ErrorNumber::Corrupt, "truncated WebP: the file ends before the image is complete");
}

TEST(NewFormats, LoadBitmapNamesJxlAndWebp) {
    const auto folder = testing::ScratchFolder("jxl_webp_reader");
    // The extensions are wrong on purpose: JPEG XL bytes under .png and WebP bytes under .jpg. The
    // expected formats can only be had by looking at the content.
    const std::string jxl = (folder / "a.png").string();
    testing::WriteFile(jxl, testing::EncodeJxl(MakeJxl({"Rgb10", 10, 3, false})));
    const std::string webp = (folder / "b.jpg").string();
    testing::WriteFile(webp, testing::EncodeWebp(MakeWebp(true, false)));
    const LoadResult a = LoadBitmap(jxl);
    ASSERT_EQ(a.Code, LoadCode::Ok) << a.Message;
    EXPECT_EQ(a.Format, FileFormat::Jxl);
    EXPECT_EQ(a.Bitmap.BitsPerComponent, 10);
    const LoadResult b = LoadBitmap(webp);
    ASSERT_EQ(b.Code, LoadCode::Ok) << b.Message;
    EXPECT_EQ(b.Format, FileFormat::Webp);
}

// The decoders' own threads (libjxl's runner, libwebp's filtering thread) and the buffer touched
// beforehand on several threads change no pixel: the same as on one thread and as libwebp's
// plain decoding, on pictures large enough for many groups and huge pages.
TEST(NewFormats, DecodingOnSeveralThreadsGivesWhatOneThreadGives) {
    JxlFixture jxl;
    jxl.Width = 700;
    jxl.Height = 380;
    jxl.Bits = 16;
    // Channels and Alpha stay at the fixture's defaults, so the factor 3 in this count has to
    // match them.
    jxl.Samples = testing::RampSamples(std::size_t{700} * 380 * 3, 16, 17);
    WebpFixture webp;
    webp.Width = 2200;
    webp.Height = 1400;
    webp.Lossless = false;
    for (const std::uint16_t v : testing::RampSamples(std::size_t{2200} * 1400 * 3, 8, 23)) {
        webp.Rgb.push_back(static_cast<std::uint8_t>(v));
    }
    const std::vector<std::uint8_t> jxlFile = testing::EncodeJxl(jxl);
    const std::vector<std::uint8_t> webpFile = testing::EncodeWebp(webp);
    ASSERT_FALSE(jxlFile.empty());
    ASSERT_FALSE(webpFile.empty());
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> reference;
    ASSERT_TRUE(testing::DecodeWebpReference(webpFile, width, height, reference));

    // These two decodes must come before the WorkerShare below, as they stand for the run with
    // several threads.
    const DecodedImage jxlThreads = ReadJxl(jxlFile);
    const DecodedImage webpThreads = ReadWebp(webpFile);
    testing::ExpectSamples(jxlThreads, jxl.Samples);
    // The sizes are asserted first because std::equal reads reference.size() bytes from the bitmap
    // and would run past the end of a shorter one.
    ASSERT_EQ(webpThreads.DataBytes(), reference.size());
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), webpThreads.Data.get()));
    // A named object, so that it lasts until the end of the test and covers both decodes below; a
    // temporary would be gone before the first of them.
    const util::WorkerShare oneThread(1);
    const DecodedImage jxlOne = ReadJxl(jxlFile);
    const DecodedImage webpOne = ReadWebp(webpFile);
    ASSERT_EQ(jxlOne.DataBytes(), jxlThreads.DataBytes());
    EXPECT_TRUE(std::equal(jxlOne.Data.get(), jxlOne.Data.get() + jxlOne.DataBytes(),
                           jxlThreads.Data.get()));
    ASSERT_EQ(webpOne.DataBytes(), webpThreads.DataBytes());
    EXPECT_TRUE(std::equal(webpOne.Data.get(), webpOne.Data.get() + webpOne.DataBytes(),
                           webpThreads.Data.get()));
}

}  // namespace
}  // namespace levrano::imaging
