/*
 * Checks that a JPEG decoded in bands yields the same bytes as one decoded in a single pass. A
 * synthetic picture is encoded with libjpeg, read through ReadJpeg with a pixel threshold that
 * forces banding or rules it out, and compared row by row with a plain libjpeg decode. The cases
 * vary subsampling, restart markers, coding mode and compressed size, because these decide where a
 * file can be split. Sample files from disk go through the same comparison, and damaged files must
 * give the same error text with and without bands.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/exif.h"
#include "imaging/readers.h"
#include "tests/imaging/jpeg_fixture.h"
#include "tests/support/samples.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

using testing::EncodeJpeg;
using testing::JpegFixture;
using testing::ReferenceDecode;

// Banding is forced on every image of at least this many pixels, or never used.
constexpr std::uint64_t kAlwaysBanded = 1;
// The largest 64-bit value. JPEG dimensions are 16-bit, so a pixel count stays below 2^32 and
// cannot reach this threshold.
constexpr std::uint64_t kNeverBanded = ~std::uint64_t{0};

/// Colourful gradients with grain: the chroma planes differ from row to row, so upsampling
/// across a band edge with the wrong neighbour shows.
JpegFixture Photo(int width, int height, int components) {
    JpegFixture f;
    f.Width = width;
    f.Height = height;
    f.Components = components;
    f.Quality = 90;
    // The seed depends on the size alone and the standard fixes the output of mt19937, so a
    // failing case gives the same picture on every run. For 211x703 the seed is 1477 + 703 = 2180.
    std::mt19937 random(static_cast<unsigned>(width * 7 + height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int grain = static_cast<int>(random() % 24);
            // One value per channel, so components may be at most 3; a grey picture takes just the
            // first. The second value wraps at 256, which puts hard edges in the picture as well
            // as slopes.
            const int values[3] = {x * 200 / width + grain, (x + 3 * y) % 256,
                                   255 - y * 230 / height + grain / 2};
            for (int c = 0; c < components; ++c) {
                // The clamp matters near the top of the third channel: at y = 0 with grain 23 it
                // is 255 + 11 = 266, which the cast alone would wrap to 10. The lower end stays
                // positive, since at most 229 is subtracted.
                f.Samples.push_back(static_cast<std::uint8_t>(std::min(255, values[c])));
            }
        }
    }
    return f;
}

/// Row by row, so that a failure names the first row that differs.
void ExpectSameRows(const DecodedImage& actual, const DecodedImage& expected) {
    // The sizes must be checked before the rows, since the loop indexes both images by the
    // expected height and std::equal takes its length from the expected row. A failed ASSERT
    // leaves just this helper, so the caller goes on to its next comparison.
    ASSERT_EQ(actual.Width, expected.Width);
    ASSERT_EQ(actual.Height, expected.Height);
    ASSERT_EQ(actual.Channels, expected.Channels);
    for (std::int32_t y = 0; y < expected.Height; ++y) {
        const auto want = expected.Row8(y);
        const auto got = actual.Row8(y);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "row " << y;
    }
}

/// The EXIF orientation of a JPEG file, 1 when it has none.
int OrientationOf(const std::vector<std::uint8_t>& file) {
    // Skips the two-byte start-of-image marker, then steps from one header segment to the next.
    std::size_t pos = 2;
    // Stops at the start-of-scan marker (0xDA): coded data follows it, which has no segment
    // lengths to step by.
    while (pos + 4 <= file.size() && file[pos] == 0xFF && file[pos + 1] != 0xDA) {
        // Big-endian, and it counts its own two bytes but not the marker. A length of 16 means 14
        // bytes of payload and the next segment at pos + 18.
        const std::size_t length = (std::size_t{file[pos + 2]} << 8) | file[pos + 3];
        const std::size_t payload = pos + 4;
        // APP1 is also used for other metadata such as XMP, so the six-byte signature has to match
        // too. The size test comes first to keep memcmp inside the file.
        if (file[pos + 1] == 0xE1 && payload + 6 <= file.size() &&
            std::memcmp(file.data() + payload, "Exif\0\0", 6) == 0) {
            // The payload is clamped to the bytes present, in case the file ends inside the
            // segment.
            return ExifOrientation(
                std::span(file).subspan(payload, std::min(length - 2, file.size() - payload)));
        }
        pos += 2 + length;
    }
    return 1;
}

// One file layout to try. LumaH and LumaV against 1x1 chroma set the subsampling, so 2 and 2 mean
// 4:2:0 with 16x16 pixel MCUs. RestartRows and RestartMcus are alternatives, and both at 0 mean no
// restart markers. At 4:2:0 a width of 211 gives 14 MCUs per row: a marker every 7 always meets
// the row ends, while one every 4 meets them just after every second row (28 MCUs).
struct BandCase {
    const char* Name;
    int Width;
    int Height;
    int Components;
    int LumaH;
    int LumaV;
    int RestartRows;
    int RestartMcus;
    bool Progressive;
    bool Arithmetic;
};

// Every subsampling, with and without restart markers (after rows of blocks, or after a count of
// blocks that does or does not fall on row ends), progressive and arithmetic files.
constexpr BandCase kCases[] = {
    {"444", 203, 701, 3, 1, 1, 0, 0, false, false},
    {"420", 211, 703, 3, 2, 2, 0, 0, false, false},
    {"422", 197, 640, 3, 2, 1, 0, 0, false, false},
    {"440", 160, 655, 3, 1, 2, 0, 0, false, false},
    {"411", 245, 600, 3, 4, 1, 0, 0, false, false},
    {"grey", 333, 517, 1, 1, 1, 0, 0, false, false},
    {"444 restart every row", 203, 701, 3, 1, 1, 1, 0, false, false},
    {"420 restart every row", 211, 1203, 3, 2, 2, 1, 0, false, false},
    {"420 restart every 3 rows", 300, 2050, 3, 2, 2, 3, 0, false, false},
    {"422 restart every row", 197, 640, 3, 2, 1, 1, 0, false, false},
    {"440 restart every row", 160, 1310, 3, 1, 2, 1, 0, false, false},
    {"411 restart every row", 245, 600, 3, 4, 1, 1, 0, false, false},
    {"grey restart every row", 333, 517, 1, 1, 1, 1, 0, false, false},
    {"444 restart every 5 blocks", 203, 1401, 3, 1, 1, 0, 5, false, false},
    {"420 restart every 7 blocks", 211, 3000, 3, 2, 2, 0, 7, false, false},
    {"420 restart in the middle of rows", 210, 1200, 3, 2, 2, 0, 4, false, false},
    {"420 progressive", 211, 703, 3, 2, 2, 0, 0, true, false},
    {"420 arithmetic", 211, 703, 3, 2, 2, 0, 0, false, true},
    {"420 arithmetic restart", 211, 1203, 3, 2, 2, 1, 0, false, true},
    {"444 progressive restart", 203, 701, 3, 1, 1, 1, 0, true, false},
};

TEST(JpegBands, DecodeExactlyWhatOneDecoderGives) {
    for (const BandCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        JpegFixture f = Photo(c.Width, c.Height, c.Components);
        f.LumaH = c.LumaH;
        f.LumaV = c.LumaV;
        f.RestartRows = c.RestartRows;
        f.RestartMcus = c.RestartMcus;
        f.Progressive = c.Progressive;
        f.Arithmetic = c.Arithmetic;
        const std::vector<std::uint8_t> file = EncodeJpeg(f);
        // Caught inside the loop so that a refused file is recorded under its case name and the
        // remaining cases still run.
        try {
            const DecodedImage reference = ReferenceDecode(file);
            ExpectSameRows(ReadJpeg(file, kAlwaysBanded), reference);
            // The unbanded read is held to the same reference: if it fails too, the difference
            // does not come from the splitting.
            ExpectSameRows(ReadJpeg(file, kNeverBanded), reference);
        } catch (const LevranoError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Without restart markers the rows are split by how much of the decoding the skipped rows cost,
// which the reader estimates from the amount of compressed data per block: from almost nothing
// (smooth, low quality) to most of it (noise at quality 100), and images with fewer rows of blocks
// than bands.
TEST(JpegBands, SplitsExactlyWhateverShareTheSkippedRowsCost) {
    struct ShareCase {
        const char* Name;
        int Width;
        int Height;
        int Components;
        int LumaV;
        int Quality;
        bool Noise;
    };
    // With LumaV 2 an MCU is 16 pixels high, so 40 rows of pixels make three rows of blocks; with
    // LumaV 1 it is 8, so 7 rows make one partly filled row.
    constexpr ShareCase kShareCases[] = {
        {"gradients at quality 10", 400, 900, 3, 2, 10, false},
        {"noise at quality 100", 300, 700, 3, 1, 100, true},
        {"grey noise at quality 100", 300, 700, 1, 1, 100, true},
        {"three rows of blocks", 250, 40, 3, 2, 90, false},
        {"one row of blocks", 250, 7, 3, 1, 90, true},
    };
    for (const ShareCase& c : kShareCases) {
        SCOPED_TRACE(c.Name);
        JpegFixture f = Photo(c.Width, c.Height, c.Components);
        // Noise replaces the samples but keeps their count, so the fixture's dimensions still
        // hold. The fixed seed keeps the compressed size repeatable.
        if (c.Noise) {
            std::mt19937 random(7);
            for (std::uint8_t& sample : f.Samples) {
                sample = static_cast<std::uint8_t>(random());
            }
        }
        // Colour files have half the chroma columns, so LumaV picks between 4:2:0 (2) and 4:2:2
        // (1). Grey has no chroma to subsample.
        f.LumaH = c.Components == 3 ? 2 : 1;
        f.LumaV = c.LumaV;
        f.Quality = c.Quality;
        const std::vector<std::uint8_t> file = EncodeJpeg(f);
        try {
            ExpectSameRows(ReadJpeg(file, kAlwaysBanded), ReferenceDecode(file));
        } catch (const LevranoError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(JpegBands, SampleFilesDecodeExactlyWhatOneDecoderGives) {
    const fs::path folder = testing::SamplesFolder() / "jpeg";
    if (!fs::is_directory(folder)) {
        GTEST_SKIP() << "no sample folder " << folder;
    }
    // Counted so that a folder without a single matching file fails instead of passing with
    // nothing compared.
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jpg") {
            continue;
        }
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>()};
        // ReadJpeg applies the EXIF orientation and the plain libjpeg decode does not, so the
        // reference has to be turned before the two can match.
        ExpectSameRows(ReadJpeg(file, kAlwaysBanded),
                       ApplyOrientation(ReferenceDecode(file), OrientationOf(file)));
        ++files;
    }
    EXPECT_GT(files, 0);
}

TEST(JpegBands, DamagedFilesFailAsWithOneDecoder) {
    for (const int restartRows : {0, 1}) {
        SCOPED_TRACE(restartRows == 0 ? "no restart markers" : "restart markers");
        JpegFixture f = Photo(211, 1203, 3);
        f.LumaH = 2;
        f.LumaV = 2;
        f.RestartRows = restartRows;
        const std::vector<std::uint8_t> file = EncodeJpeg(f);
        std::vector<std::vector<std::uint8_t>> damaged;
        // Cuts at several depths, so that the data runs out early, late and close to the end of
        // the image. Multiplying before dividing keeps the integer percentage from rounding to
        // zero.
        for (const std::size_t percent : {40u, 75u, 99u}) {
            damaged.emplace_back(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(
                                                                  file.size() * percent / 100));
        }
        // A stretch of the data overwritten in the middle of the image.
        std::vector<std::uint8_t> scribbled = file;
        // The filler holds no 0xFF byte, so it wipes out any restart marker in the stretch and
        // cannot form a new one.
        std::memset(scribbled.data() + scribbled.size() / 2, 0x5A, 600);
        damaged.push_back(scribbled);
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            SCOPED_TRACE("damage " + std::to_string(i));
            // Each string stays empty unless its read throws, so an image that decodes in one mode
            // and fails in the other shows up as a mismatch.
            std::string one;
            std::string banded;
            try {
                (void)ReadJpeg(damaged[i], kNeverBanded);
            } catch (const LevranoError& e) {
                one = e.what();
            }
            try {
                (void)ReadJpeg(damaged[i], kAlwaysBanded);
            } catch (const LevranoError& e) {
                banded = e.what();
            }
            // Without this check, two reads that both wrongly succeed would compare as equal empty
            // strings.
            EXPECT_FALSE(one.empty());
            EXPECT_EQ(banded, one);
        }
    }
}

}  // namespace
}  // namespace levrano::imaging
