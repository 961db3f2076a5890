/*
 * Checks the PNG reader by decoding files built from known samples and comparing size, depth and
 * values with what went in. Small images in a table of pixel layouts come from the shared fixture
 * encoder; larger or damaged ones are built here byte by byte, so that row filters, chunk sizes
 * and checksums can be chosen. The hand-made files are read both from memory and through a
 * temporary file, and the two ways must agree on pixels and on errors. The refusal tests change
 * bytes at offsets computed from the chunk layout and expect an exact error text, so layout,
 * offsets and texts must change together.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <zlib.h>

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

using testing::PngFixture;

// One row of the layout table. Name also becomes the last part of the generated test's name, so it
// must be unique in the table and hold only characters that GoogleTest accepts there.
struct PngCase {
    std::string Name;
    int BitDepth;
    int ColourType;
    bool Interlaced;
};

// GoogleTest finds this by argument-dependent lookup and uses it when it prints a parameter, so a
// failure shows the layout's name instead of a dump of the struct's bytes.
void PrintTo(const PngCase& c, std::ostream* out) {
    *out << c.Name;
}

// Samples per pixel as the file stores them, alpha included: RGB 3, grey with alpha 2, RGB with
// alpha 4. Plain grey and palette indices share the default of 1, so for a palette image this
// counts the index and not the three colours it stands for.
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
    // The size_t operand comes first so that the whole product is computed in size_t. An RGB image
    // needs 13 * 7 * 3 = 273 samples.
    const std::size_t count = std::size_t{13} * 7 * StoredSamples(c.ColourType);
    f.Samples = testing::RampSamples(count, c.BitDepth, 7);
    if (c.ColourType == 3) {
        // A full palette of 2^BitDepth entries, so every index that fits the depth has a colour.
        // Red, green and blue follow different formulas, which makes swapped channels visible:
        // entry 1 is 42, 254, 11. The casts wrap values above 255, as for entry 7, whose red is
        // 264 and is stored as 8.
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
        // Samples lie pixel after pixel, so pixel 2 of an RGB image starts at sample 6.
        const std::uint16_t* s = f.Samples.data() + pixel * stored;
        if (f.ColourType == 3) {
            for (int c = 0; c < 3; ++c) {
                // The palette is a flat run of red, green, blue bytes: index 5 reads bytes 15, 16
                // and 17.
                values.push_back(f.Palette[std::size_t{s[0]} * 3 + c]);
            }
        } else {
            // Bit 2 of the colour type marks colour, so types 2 and 6 give three values and types
            // 0 and 4 give one. Alpha is the last sample of a pixel, so copying only the leading
            // ones drops it.
            const int colours = (f.ColourType & 2) != 0 ? 3 : 1;
            values.insert(values.end(), s, s + colours);
        }
    }
    return values;
}

// Holds no state; it exists to tie the tests below to the PngCase table.
class PngVariants : public ::testing::TestWithParam<PngCase> {};

// Encodes one layout, decodes it and compares the description as well as the pixels. The expected
// values come from the fixture's samples and never from the reader, so the reader is not compared
// with itself.
TEST_P(PngVariants, DecodeToTheStoredValuesAtTheFilesDepth) {
    const PngCase& c = GetParam();
    const PngFixture fixture = MakeFixture(c);
    const std::vector<std::uint8_t> file = testing::EncodePng(fixture);
    // An empty result means that the encoder failed; stopping here keeps that from looking like a
    // reader error.
    ASSERT_FALSE(file.empty());
    const DecodedImage bitmap = ReadPng(file);
    EXPECT_EQ(bitmap.Width, 13);
    EXPECT_EQ(bitmap.Height, 7);
    EXPECT_EQ(bitmap.BitsPerComponent, c.BitDepth);
    // A palette image keeps two depths apart: BitsPerComponent is the depth of the stored index,
    // while the looked-up colours are 8 bits wide. Palette4 therefore reports 4 and 8.
    EXPECT_EQ(bitmap.ValueBits, c.ColourType == 3 ? 8 : c.BitDepth);
    EXPECT_EQ(bitmap.Channels, (c.ColourType & 2) != 0 ? 3 : 1);
    EXPECT_EQ(bitmap.Type, c.BitDepth == 16 ? SampleType::U16 : SampleType::U8);
    testing::ExpectSamples(bitmap, Expected(fixture));
}

// The first fifteen rows are the combinations of colour type and bit depth that PNG allows; the
// last five repeat one layout of each colour type with interlacing. The lambda turns Name into the
// test's suffix.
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
    // Decoded before any orientation is set on the fixture, so it is the unturned reference for
    // both rounds of the loop.
    const DecodedImage plain = ReadPng(testing::EncodePng(f));
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "eXIf after the pixels" : "eXIf before the pixels");
        f.ExifOrientation = 6;
        f.ExifAfterPixels = late;
        const DecodedImage turned = ReadPng(testing::EncodePng(f));
        // Orientation 6 is a quarter turn, so 13x7 becomes 7x13. A copy is handed over because the
        // reference is needed again in the next round.
        const DecodedImage expected = ApplyOrientation(testing::CopyOf(plain), 6);
        ASSERT_EQ(turned.Width, 7);
        ASSERT_EQ(turned.Height, 13);
        testing::ExpectSamples(turned, testing::SamplesOf(expected));
    }
}

// A PNG written here byte by byte: every row with the filter type its number gives (0..4 in
// turn), the compressed data split into image data chunks of `piece` bytes.
std::vector<std::uint8_t> HandMadePng(std::uint32_t width, std::uint32_t height, int bitDepth,
                                      int colourType, const std::vector<std::uint16_t>& samples,
                                      std::size_t piece, bool wrongAdler = false) {
    const std::size_t sampleBytes = bitDepth == 16 ? 2 : 1;
    // Bytes from a sample to the same sample of the pixel on its left, the distance PNG filters
    // work with: 6 for 16-bit RGB. Whole bytes are assumed, so this builder handles depths of 8
    // and 16 but not packed ones.
    const std::size_t step = static_cast<std::size_t>(StoredSamples(colourType)) * sampleBytes;
    const std::size_t rowBytes = width * step;
    std::vector<std::uint8_t> raw;
    for (const std::uint16_t v : samples) {
        if (sampleBytes == 2) {
            // PNG stores 16-bit samples with the high byte first, so 0x1234 becomes 0x12, 0x34.
            raw.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        raw.push_back(static_cast<std::uint8_t>(v));
    }
    std::vector<std::uint8_t> filtered;
    // PNG treats the row above the first one as all zeros. A real buffer of zeros lets the loop
    // below read `above` in the same way for every row.
    const std::vector<std::uint8_t> zeros(rowBytes, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = raw.data() + y * rowBytes;
        const std::uint8_t* above = y == 0 ? zeros.data() : row - rowBytes;
        const int filter = static_cast<int>(y % 5);
        filtered.push_back(static_cast<std::uint8_t>(filter));
        for (std::size_t i = 0; i < rowBytes; ++i) {
            // The left neighbours of the first pixel count as zero. All neighbours are taken from
            // the unfiltered bytes, because those are what a decoder has rebuilt by the time it
            // undoes the filter.
            const int a = i >= step ? row[i - step] : 0;
            const int b = above[i];
            const int c = i >= step ? above[i - step] : 0;
            int predicted = 0;
            if (filter == 1) {
                predicted = a;
            } else if (filter == 2) {
                predicted = b;
            } else if (filter == 3) {
                // The sum is formed in int and must not wrap at 8 bits: 200 and 100 give 150,
                // where a wrapped sum would give 22.
                predicted = (a + b) / 2;
            } else if (filter == 4) {
                // The Paeth predictor picks the neighbour closest to a + b - c, and ties go to a,
                // then b, then c. With a = 10, b = 20, c = 15 the estimate is 15, the distances
                // are 5, 5 and 0, and c is chosen.
                const int p = a + b - c;
                const int pa = std::abs(p - a);
                const int pb = std::abs(p - b);
                const int pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
            }
            // The difference is kept modulo 256: 3 minus a prediction of 10 is stored as 249, and
            // adding 10 back modulo 256 gives 3 again.
            filtered.push_back(static_cast<std::uint8_t>(row[i] - predicted));
        }
    }
    // compress2 takes the buffer's capacity in packedSize and returns the used length in it.
    // compressBound gives the worst case, and the buffer is cut to the real length afterwards.
    uLongf packedSize = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<std::uint8_t> packed(packedSize);
    EXPECT_EQ(compress2(packed.data(), &packedSize, filtered.data(),
                        static_cast<uLong>(filtered.size()), 6),
              Z_OK);
    packed.resize(packedSize);
    if (wrongAdler) {
        packed.back() ^= 0x5A;  // the zlib stream's Adler-32; the chunks' CRCs match it
    }

    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Appends one chunk: big-endian length, four type letters, data, CRC. The length counts the
    // data alone, while the CRC covers type and data but not the length, hence the start noted
    // after the length is written.
    auto chunk = [&](const char* type, const std::uint8_t* data, std::size_t size) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            file.push_back(static_cast<std::uint8_t>(size >> shift));
        }
        const std::size_t at = file.size();
        file.insert(file.end(), type, type + 4);
        file.insert(file.end(), data, data + size);
        const auto crc =
            static_cast<std::uint32_t>(crc32(0, file.data() + at, static_cast<uInt>(size + 4)));
        for (int shift = 24; shift >= 0; shift -= 8) {
            file.push_back(static_cast<std::uint8_t>(crc >> shift));
        }
    };
    // Width and height are big-endian. The three closing zeros are the compression method, the
    // filter method and no interlacing.
    const std::uint8_t header[13] = {static_cast<std::uint8_t>(width >> 24),
                                     static_cast<std::uint8_t>(width >> 16),
                                     static_cast<std::uint8_t>(width >> 8),
                                     static_cast<std::uint8_t>(width),
                                     static_cast<std::uint8_t>(height >> 24),
                                     static_cast<std::uint8_t>(height >> 16),
                                     static_cast<std::uint8_t>(height >> 8),
                                     static_cast<std::uint8_t>(height),
                                     static_cast<std::uint8_t>(bitDepth),
                                     static_cast<std::uint8_t>(colourType),
                                     0,
                                     0,
                                     0};
    chunk("IHDR", header, sizeof header);
    // All IDAT data forms one zlib stream, so the cuts may fall anywhere in it. The last chunk
    // takes what is left; `piece` must be above zero or the loop would not advance.
    for (std::size_t at = 0; at < packed.size(); at += piece) {
        chunk("IDAT", packed.data() + at, std::min(piece, packed.size() - at));
    }
    chunk("IEND", nullptr, 0);
    return file;
}

// Drops the last sample of each pixel when bit 4 of the colour type marks alpha: for RGB with
// alpha, samples 3, 7, 11 and so on go. Other types come back unchanged.
std::vector<std::uint16_t> WithoutAlpha(const std::vector<std::uint16_t>& samples, int colourType) {
    if ((colourType & 4) == 0) {
        return samples;
    }
    const auto stored = static_cast<std::size_t>(StoredSamples(colourType));
    std::vector<std::uint16_t> kept;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i % stored != stored - 1) {
            kept.push_back(samples[i]);
        }
    }
    return kept;
}

// Writes the bytes to a temporary file that vanishes when closed and decodes them through the FILE
// interface. Without a file it records a failure and returns an empty image.
DecodedImage ReadPngThroughAFile(const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) {
        return {};
    }
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    // Writing leaves the position at the end of the file; the reader has to start at the
    // signature.
    std::rewind(file);
    DecodedImage bitmap;
    try {
        bitmap = ReadPngFile(file, bytes.size());
    } catch (...) {
        // The damage tests expect the reader's exception to reach them, so the file is closed here
        // and the error passed on unchanged.
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    return bitmap;
}

// Rows of every filter type, many blocks of rows and image data chunks of odd sizes, decoded
// from memory and from a file, on two threads and on one: always the stored values.
TEST(PngReader, EveryFilterTypeDecodesToTheStoredValuesOnOneThreadOrTwo) {
    struct Layout {
        const char* Name;
        int BitDepth;
        int ColourType;
    };
    const Layout layouts[] = {{"Grey8", 8, 0},        {"Rgb8", 8, 2},    {"GreyAlpha8", 8, 4},
                              {"Rgba8", 8, 6},        {"Grey16", 16, 0}, {"Rgb16", 16, 2},
                              {"GreyAlpha16", 16, 4}, {"Rgba16", 16, 6}};
    const std::uint32_t width = 301;
    // 1900 rows give each of the five filter types 380 rows. With 16-bit RGB and alpha a row is
    // 301 * 8 + 1 = 2409 bytes before compression.
    const std::uint32_t height = 1900;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.Name);
        const std::vector<std::uint16_t> samples = testing::RampSamples(
            std::size_t{width} * height * static_cast<std::size_t>(StoredSamples(l.ColourType)),
            l.BitDepth, 29);
        const std::vector<std::uint8_t> file =
            HandMadePng(width, height, l.BitDepth, l.ColourType, samples, 7001);
        const std::vector<std::uint16_t> expected = WithoutAlpha(samples, l.ColourType);
        testing::ExpectSamples(ReadPng(file), expected);
        testing::ExpectSamples(ReadPngThroughAFile(file), expected);
        // Lives to the end of the loop body, so it covers the two reads after it; the two before
        // it and the next layout run without it.
        const util::WorkerShare oneThread(1);
        testing::ExpectSamples(ReadPng(file), expected);
        testing::ExpectSamples(ReadPngThroughAFile(file), expected);
    }
}

// What the direct decoding cannot take is left to libpng, whose verdict stands: a damaged image
// data chunk (the last one too, past the bytes of the last row), a filter type PNG lacks, too
// little data.
TEST(PngReader, DamagedImageDataGetsLibpngsVerdict) {
    const std::uint32_t width = 64;
    const std::uint32_t height = 400;
    const std::vector<std::uint16_t> samples =
        testing::RampSamples(std::size_t{width} * height * 3, 8, 3);
    const std::vector<std::uint8_t> good = HandMadePng(width, height, 8, 2, samples, 4096);
    struct Row {
        std::string Name;
        std::vector<std::uint8_t> Bytes;
        std::string Text;
    };
    std::vector<Row> rows;
    std::vector<std::uint8_t> badCrc = good;
    badCrc[33 + 8 + 4096] ^= 0x01;  // the first image data chunk's CRC
    rows.push_back({"image data CRC", badCrc, "PNG decoder: IDAT: CRC error"});
    // The last chunk holds the end of the stream, read after the last row's bytes.
    const std::size_t lastCrc = good.size() - 12 - 4;
    std::vector<std::uint8_t> badLastCrc = good;
    badLastCrc[lastCrc + 3] ^= 0x01;
    rows.push_back({"last image data CRC", badLastCrc, "PNG decoder: IDAT: CRC error"});
    std::vector<std::uint8_t> badLastByte = good;
    // In the Adler-32: the chunk's CRC fails, libpng meets the wrong sum first.
    badLastByte[lastCrc - 1] ^= 0x5A;
    rows.push_back(
        {"last image data byte", badLastByte, "PNG decoder: IDAT: incorrect data check"});
    std::vector<std::uint8_t> cutCrc = good;
    // Keeps two of the four CRC bytes, so the image data is complete and only its check is cut
    // short.
    cutCrc.resize(lastCrc + 2);
    rows.push_back({"cut in the last image data CRC", cutCrc,
                    "truncated PNG: the file ends before the image is complete"});
    std::vector<std::uint8_t> cut = good;
    cut.resize(33 + 12 + 4096);  // the first image data chunk alone
    rows.push_back(
        {"cut after a chunk", cut, "truncated PNG: the file ends before the image is complete"});
    // A text chunk after the header that claims 1.9 GB: refused as cut short without libpng
    // first allocating and clearing what it claims.
    std::vector<std::uint8_t> hugeText = good;
    const std::uint8_t claim[] = {0x71, 0x6b, 0x00, 0x2e, 't', 'E', 'X', 't', 'c', '1'};
    // Offset 33 is the end of the header chunk: 8 bytes of signature, then 4 + 4 + 13 + 4. The
    // inserted bytes are a length, the type and two bytes of text; the good chunks after them fall
    // inside the claimed length.
    hugeText.insert(hugeText.begin() + 33, std::begin(claim), std::end(claim));
    rows.push_back({"text chunk longer than the file", hugeText,
                    "truncated PNG: the file ends before the image is complete"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        for (const bool fromFile : {false, true}) {
            try {
                (void)(fromFile ? ReadPngThroughAFile(row.Bytes) : ReadPng(row.Bytes));
                // Reached only when nothing was thrown: every row must be refused, from memory and
                // from a file alike.
                ADD_FAILURE() << "decoded";
            } catch (const LevranoError& error) {
                EXPECT_EQ(error.Number(), ErrorNumber::Corrupt);
                EXPECT_EQ(std::string(error.what()), row.Text);
            }
        }
    }
}

// The chunks' CRC-32 checks the compressed bytes; zlib's Adler-32 of the inflated ones is not
// looked at (it costs a tenth of the inflating), so a wrong one under good CRCs decodes.
TEST(PngReader, AWrongAdlerUnderGoodChunkCrcsDecodesToTheStoredValues) {
    const std::uint32_t width = 64;
    const std::uint32_t height = 400;
    const std::vector<std::uint16_t> samples =
        testing::RampSamples(std::size_t{width} * height * 3, 16, 5);
    const std::vector<std::uint8_t> file = HandMadePng(width, height, 16, 2, samples, 4096, true);
    testing::ExpectSamples(ReadPng(file), samples);
    testing::ExpectSamples(ReadPngThroughAFile(file), samples);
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
    // IEND takes 12 of the 40 bytes removed, so the cut reaches 28 bytes into what stands before
    // it.
    rows.push_back({"cut in the pixel data",
                    std::vector<std::uint8_t>(good.begin(), good.end() - 40), ErrorNumber::Corrupt,
                    "truncated PNG: the file ends before the image is complete"});
    std::vector<std::uint8_t> badCrc = good;
    // 8 bytes of signature, 4 of length, 4 of type and 13 of header data put the CRC at bytes 29
    // to 32. The header's own values stay intact, so only the check can fail.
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
            // Neither size could come from so small a file, yet the larger one must be reported as
            // Overflow: the limits decide before the file's size does.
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
    // The name ends in .tif while the content is a PNG, so a loader that went by the extension
    // would pick the wrong reader.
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
    // The second argument of ReadPng is the lowest depth wanted. A depth of 8 is not below 8, so
    // Rgb8 is decoded; Palette4 is judged by its 4-bit indices, although its colours have 8 bits,
    // and stays empty.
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
