/*
 * Runs ReadTiff over a folder of sample TIFFs and compares the result with something worked out
 * independently. The first test takes its expectations from tags read separately by ReadTiffTags.
 * Others compare a sample with a twin in another layout, with libtiff's rendering, or with the
 * same page in another orientation, and the last feeds in damaged files. The two folder-wide tests
 * pick their files by the leading bytes, whatever the extension. The tests share no state beyond a
 * constant table of known failures, and each is skipped when the sample folder path is empty.
 */
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/decoded_image.h"
#include "imaging/readers.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

// Decides by content: the classic TIFF mark (42, '*') or the BigTIFF one (43, '+'), in either byte
// order. A file that cannot be opened or holds under four bytes yields a short count and is left
// out.
bool LooksLikeTiff(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[4] = {};
    in.read(head, 4);
    if (in.gcount() < 4) {
        return false;
    }
    const std::string magic(head, 4);
    // The explicit length of 4 keeps the zero byte inside the string. Built from the bare literal,
    // "MM\0*" would end after "MM" and could not equal the four bytes read.
    return magic == std::string("II*\0", 4) || magic == std::string("MM\0*", 4) ||
           magic == std::string("II+\0", 4) || magic == std::string("MM\0+", 4);
}

// A missing folder gives an empty list, where the directory iterator would throw. Callers
// therefore check the number of files themselves.
std::vector<fs::path> TiffFilesUnder(const fs::path& folder) {
    std::vector<fs::path> files;
    if (!fs::is_directory(folder)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && LooksLikeTiff(entry.path())) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order; sorting keeps the order of runs and of failure
    // messages stable.
    std::sort(files.begin(), files.end());
    return files;
}

// The result doubles as the lookup key into KnownFailures, so the keys there are written relative
// to the sample folder.
std::string Relative(const fs::path& path) {
    return fs::relative(path, levrano::testing::SamplesFolder()).string();
}

// What a good sample should give, worked out from its tags alone: the refusals are the
// variants the program does not analyse; everything else loads at its own depth.
struct Expectation {
    // The other fields are filled in even when this is true; they are compared only if the file
    // loads.
    bool Refused = false;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int16_t Bits = 0;
    std::int32_t Channels = 0;
};

Expectation Expect(const levrano::testing::TiffTags& tags) {
    Expectation e;
    constexpr std::uint16_t kSeparated = 5;
    constexpr std::uint16_t kCieLab = 8;
    constexpr std::uint16_t kLogL = 32844;
    constexpr std::uint16_t kLogLuv = 32845;
    constexpr std::uint16_t kUnsigned = 1;
    constexpr std::uint16_t kUntyped = 4;
    // One matching condition is enough. A 16-bit file with SampleFormat 2 is within the depth
    // limit but still expected to be refused, because its samples are neither unsigned nor
    // untyped.
    e.Refused = tags.BitsPerSample > 16 ||
                (tags.SampleFormat != kUnsigned && tags.SampleFormat != kUntyped) ||
                tags.Photometric == kSeparated || tags.Photometric == kCieLab ||
                tags.Photometric == kLogL || tags.Photometric == kLogLuv;
    // Orientations 5 to 8 exchange rows and columns. A file tagged 300 wide and 200 high with
    // orientation 6 is expected to load as 200 by 300.
    const bool turned = tags.Orientation >= 5 && tags.Orientation <= 8;
    e.Width = static_cast<std::int32_t>(turned ? tags.Height : tags.Width);
    e.Height = static_cast<std::int32_t>(turned ? tags.Width : tags.Height);
    e.Bits = static_cast<std::int16_t>(tags.BitsPerSample);
    // Photometric 0 and 1 are the two grey scales and give one channel. Higher values, palette
    // images (3) included, are expected as three, and extra samples such as alpha are not counted.
    e.Channels = tags.Photometric <= 1 ? 1 : 3;
    return e;
}

// Good samples that fail for a reason their tags alone do not show, with the error expected.
struct KnownFailure {
    // Compared for equality, while Text needs to appear just somewhere in the message.
    ErrorNumber Number;
    std::string Text;
};

// Returns a reference to one static map. Callers compare an iterator from one call with end() from
// another, which is valid only because both belong to the same object.
const std::map<std::string, KnownFailure>& KnownFailures() {
    static const std::map<std::string, KnownFailure> failures = {
        // Differenced samples without compression: libtiff leaves them differenced.
        {"tiff/misc/hpredict-1c-12b.tiff", {ErrorNumber::Unsupported, "predictor"}},
        // Its last strip holds fewer rows than declared; libtiff's own tools stop there too.
        {"tiff/libtiffpic/text.tif", {ErrorNumber::Corrupt, "strip 5"}},
    };
    return failures;
}

// Either outcome is checked for each file: a load must have been expected and match the tags, a
// refusal must be explained by the tags or by KnownFailures. Unreadable tags end the whole test,
// since nothing could be expected of that file.
TEST(TiffSamples, EveryGoodFileLoadsAtItsSizeAndDepthOrIsRefusedByName) {
    const fs::path samples = levrano::testing::SamplesFolder();
    if (samples.empty()) {
        GTEST_SKIP() << "no sample folder";
    }
    const auto files = TiffFilesUnder(samples / "tiff");
    // Without this, a folder with no TIFFs would pass with nothing tested.
    ASSERT_FALSE(files.empty());
    int loaded = 0;
    int refused = 0;
    for (const auto& path : files) {
        const std::string name = Relative(path);
        SCOPED_TRACE(name);
        levrano::testing::TiffTags tags;
        ASSERT_TRUE(levrano::testing::ReadTiffTags(path, tags));
        Expectation e = Expect(tags);
        const auto known = KnownFailures().find(name);
        try {
            const DecodedImage bitmap = ReadTiff(path.string());
            ++loaded;
            EXPECT_FALSE(e.Refused) << "accepted";
            // A listed failure that starts to load is reported too, so the table cannot keep
            // entries that no longer hold.
            EXPECT_TRUE(known == KnownFailures().end()) << "accepted";
            EXPECT_EQ(bitmap.Width, e.Width);
            EXPECT_EQ(bitmap.Height, e.Height);
            EXPECT_EQ(bitmap.BitsPerComponent, e.Bits);
            EXPECT_EQ(bitmap.Channels, e.Channels);
            // Storage follows ValueBits, not BitsPerComponent: 8 value bits fit U8, 9 or more need
            // U16.
            EXPECT_EQ(bitmap.Type, bitmap.ValueBits > 8 ? SampleType::U16 : SampleType::U8);
            // Values stay at the file's depth: nothing is rescaled to fill the storage type.
            const std::uint32_t top = (1u << bitmap.ValueBits) - 1u;
            // With ValueBits 12, top is 4095, so a 12-bit sample stretched towards 65535 would
            // exceed it. This is an upper bound only; a dark picture may stay far below.
            std::uint32_t highest = 0;
            for (std::int32_t y = 0; y < bitmap.Height; ++y) {
                if (bitmap.Type == SampleType::U16) {
                    for (const std::uint16_t v : bitmap.Row16(y)) {
                        highest = std::max<std::uint32_t>(highest, v);
                    }
                } else {
                    for (const std::uint8_t v : bitmap.Row8(y)) {
                        highest = std::max<std::uint32_t>(highest, v);
                    }
                }
            }
            EXPECT_LE(highest, top);
        } catch (const LevranoError& error) {
            ++refused;
            const std::string text = error.what();
            // The table takes precedence over the tags. The entry for text.tif wants Corrupt and
            // "strip 5", whereas a refusal without an entry must be foreseen by Expect and carry
            // Unsupported.
            if (known != KnownFailures().end()) {
                EXPECT_NE(text.find(known->second.Text), std::string::npos) << text;
                EXPECT_EQ(error.Number(), known->second.Number) << text;
            } else {
                EXPECT_TRUE(e.Refused) << "refused: " << text;
                EXPECT_EQ(error.Number(), ErrorNumber::Unsupported) << text;
            }
        }
    }
    std::cout << loaded << " sample TIFFs loaded, " << refused << " refused\n";
}

// Pairs of samples that hold the same picture in different layouts must decode the same.
TEST(TiffSamples, SamePictureInOtherLayoutsDecodesTheSame) {
    const fs::path samples = levrano::testing::SamplesFolder();
    if (samples.empty()) {
        GTEST_SKIP() << "no sample folder";
    }
    // The comparison covers channel count and bytes, so where one file of a pair stores an
    // additional sample per pixel, that sample must not reach the output.
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"tiff/misc/16bit.cropped.tif", "tiff/misc/16bit.MM.cropped.tif"},
        {"tiff/misc/16bit.deflate.tif", "tiff/misc/16bit.MM.deflate.tif"},
        {"tiff/misc/tiff_strip_planar_16bit_RGB.tiff",
         "tiff/misc/tiff_tiled_planar_16bit_RGB.tiff"},
        {"tiff/misc/tiff_strip_planar_16bit_RGB.tiff",
         "tiff/misc/tiff_strip_planar_16bit_RGBa.tiff"},
        {"tiff/misc/tiff_tiled_planar_16bit_RGB.tiff",
         "tiff/misc/tiff_tiled_planar_16bit_RGBa.tiff"},
        {"tiff/libtiffpic/quad-lzw.tif", "tiff/libtiffpic/quad-tile.tif"},
    };
    // Adds seven pairs, one per depth, setting interleaved samples against separate planes; "02"
    // gives flower-rgb-contig-02.tif and flower-rgb-planar-02.tif.
    for (const char* bits : {"02", "04", "08", "10", "12", "14", "16"}) {
        pairs.emplace_back(std::string("tiff/libtiffpic/depth/flower-rgb-contig-") + bits + ".tif",
                           std::string("tiff/libtiffpic/depth/flower-rgb-planar-") + bits + ".tif");
    }
    for (const auto& [a, b] : pairs) {
        SCOPED_TRACE(a + " vs " + b);
        // A missing sample counts as a failure, not a skip, but the remaining pairs are still
        // compared.
        if (!fs::exists(samples / a) || !fs::exists(samples / b)) {
            ADD_FAILURE() << "sample missing";
            continue;
        }
        const DecodedImage first = ReadTiff((samples / a).string());
        const DecodedImage second = ReadTiff((samples / b).string());
        // These must hold before the pixels are compared: std::equal gets the length of the first
        // buffer alone and reads as many bytes from the second. A mismatch ends the test.
        ASSERT_EQ(first.Width, second.Width);
        ASSERT_EQ(first.Height, second.Height);
        ASSERT_EQ(first.Channels, second.Channels);
        ASSERT_EQ(first.Type, second.Type);
        EXPECT_EQ(first.BitsPerComponent, second.BitsPerComponent);
        EXPECT_TRUE(
            std::equal(first.Data.get(), first.Data.get() + first.DataBytes(), second.Data.get()))
            << "pixels differ";
    }
}

// Uncompressed and LZW YCbCr with subsampled chroma: the same colours as libtiff's own
// rendering, which shares each data unit's chroma among its pixels as well.
TEST(TiffSamples, SubsampledYCbCrMatchesLibtiffsRendering) {
    const fs::path samples = levrano::testing::SamplesFolder();
    if (samples.empty()) {
        GTEST_SKIP() << "no sample folder";
    }
    for (const char* name : {"tiff/libtiffpic/ycbcr-cat.tif", "tiff/libtiffpic/dscf0013.tif"}) {
        SCOPED_TRACE(name);
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::vector<std::uint8_t> reference;
        ASSERT_TRUE(levrano::testing::ReadRgbaReference(samples / name, width, height, reference));
        const DecodedImage bitmap = ReadTiff((samples / name).string());
        // Size and channel count are settled first because the loop below indexes the bitmap by
        // the reference's length.
        ASSERT_EQ(bitmap.Width, static_cast<std::int32_t>(width));
        ASSERT_EQ(bitmap.Height, static_cast<std::int32_t>(height));
        ASSERT_EQ(bitmap.Channels, 3);
        // Counting gives one failure with the number of wrong bytes instead of a message for each.
        std::size_t differing = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            differing += bitmap.Data[i] != reference[i] ? 1 : 0;
        }
        EXPECT_EQ(differing, 0u);
    }
}

// The same fax page stored in the eight orientations: upright, each matches the first. The
// files were turned by a program that shifted a few edge pixels, so a small share may differ.
TEST(TiffSamples, EveryOrientationShowsThePageUpright) {
    const fs::path samples = levrano::testing::SamplesFolder();
    if (samples.empty()) {
        GTEST_SKIP() << "no sample folder";
    }
    // Orientation 1 is stored upright already and serves as the reference for the other seven.
    const DecodedImage upright = ReadTiff((samples / "tiff/misc/g4_orientation_1.tif").string());
    ASSERT_EQ(upright.Channels, 1);
    for (int code = 2; code <= 8; ++code) {
        SCOPED_TRACE("orientation " + std::to_string(code));
        const DecodedImage turned = ReadTiff(
            (samples / ("tiff/misc/g4_orientation_" + std::to_string(code) + ".tif")).string());
        // Checked after turning: a reader that ignored orientations 5 to 8 would return a
        // non-square page with its sides exchanged. The byte loop below also relies on equal
        // sizes.
        ASSERT_EQ(turned.Width, upright.Width);
        ASSERT_EQ(turned.Height, upright.Height);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < upright.DataBytes(); ++i) {
            differing += upright.Data[i] != turned.Data[i] ? 1 : 0;
        }
        // Allows under half a percent: of 1,000,000 bytes, 4,999 may differ (999,800 in hundredths
        // of the scaled product's limit is not needed, as multiplying keeps the test in whole
        // numbers).
        EXPECT_LT(differing * 200, upright.DataBytes()) << differing << " pixels differ";
    }
}

// Hostile files: each gives a clear error or a picture, never a crash, a hang or an escape of
// any other exception. Every decoding step is bounded by the declared sizes checked against the
// file, so the loop ends on its own.
TEST(TiffSamples, EveryBadFileGivesAClearErrorOrAPicture) {
    const fs::path samples = levrano::testing::SamplesFolder();
    if (samples.empty()) {
        GTEST_SKIP() << "no sample folder";
    }
    auto files = TiffFilesUnder(samples / "bad");
    // Guards against a folder that is missing or nearly empty, which would let the loop pass
    // having shown little.
    ASSERT_GT(files.size(), 50u);
    int errors = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(Relative(path));
        try {
            const DecodedImage bitmap = ReadTiff(path.string());
            // No reference exists for a damaged file, so a decoded one is held only to basic
            // bounds: not empty, positive size, 1 to 16 bits.
            EXPECT_FALSE(bitmap.Empty());
            EXPECT_GT(bitmap.Width, 0);
            EXPECT_GT(bitmap.Height, 0);
            EXPECT_GE(bitmap.BitsPerComponent, 1);
            EXPECT_LE(bitmap.BitsPerComponent, 16);
        } catch (const LevranoError& error) {
            ++errors;
            // The message must have at least 11 characters, which rules out empty or token texts.
            EXPECT_GT(std::string(error.what()).size(), 10u);
            EXPECT_NE(error.Number(), ErrorNumber::None);
        } catch (const std::exception& other) {
            // Recorded without ending the loop, so one run lists the other offending files as
            // well.
            ADD_FAILURE() << "escaped: " << other.what();
        }
    }
    std::cout << files.size() << " bad TIFFs, " << errors << " refused with a message\n";
}

}  // namespace
}  // namespace levrano::imaging
