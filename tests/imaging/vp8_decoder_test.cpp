/*
 * Checks the VP8 decoder against libwebp, which serves both as the encoder that makes the test
 * files and as the reference for the results. Synthetic pictures go through Encode, and the
 * decoded planes or streamed rows must equal libwebp's byte for byte at several thread counts.
 * Damaged copies must be refused or decoded just as libwebp does, and FindVp8Data must tell plain
 * lossy files from other kinds. Random numbers come from fixed seeds, so a failing case can be
 * repeated.
 */
#include "imaging/vp8_decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include <webp/decode.h>
#include <webp/encode.h>

#include <gtest/gtest.h>

#include "imaging/readers.h"
#include "tests/support/libwebp_planes.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

enum class Look { Smooth, Noisy, Saturated, Flat };

// Gives packed RGB, three bytes a pixel with no padding between rows, which is the stride Encode
// passes on. The seed matters to Noisy alone; the other looks depend on position and channel.
std::vector<std::uint8_t> MakeRgb(Look look, int width, int height, unsigned seed) {
    std::vector<std::uint8_t> rgb(3 * static_cast<std::size_t>(width) * height);
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = rgb.data() + 3 * (static_cast<std::size_t>(y) * width + x);
            for (int c = 0; c < 3; ++c) {
                int value = 0;
                switch (look) {
                    case Look::Smooth:
                        // Ramps whose slope across grows with the channel, wrapped at 256. At x =
                        // 10 of 20, y = 0, c = 1 the sum is 255 + 0 + 40 = 295, stored as 39; the
                        // wrap puts hard edges into an otherwise smooth picture.
                        value = (x * (c + 1) * 255 / std::max(width, 1) +
                                 y * 255 / std::max(height, 1) + 40 * c) %
                                256;
                        break;
                    case Look::Noisy:
                        value = static_cast<int>(random() % 256);
                        break;
                    case Look::Saturated:
                        // Exactly one channel is 255 in any pixel, in tiles three wide and two
                        // high. In the top row x = 0 is red, x = 3 blue and x = 6 green, which
                        // gives extreme chroma steps.
                        value = ((x / 3 + y / 2 + c) % 3 == 0) ? 255 : 0;
                        break;
                    case Look::Flat:
                        // One colour throughout, 90, 130, 170, so there is no detail to code.
                        value = 90 + 40 * c;
                        break;
                }
                p[c] = static_cast<std::uint8_t>(value);
            }
        }
    }
    return rgb;
}

// Rows are initialised by position, so reordering or inserting a member silently shifts the values
// in the table and in the single Encode calls.
struct Encoding {
    const char* Name;
    Look Picture;
    int Width;
    int Height;
    float Quality;
    int FilterType;  // 0 simple, 1 complex
    int Sharpness;
    int Strength;
    int Segments;
    int Partitions;  // log2 of the token partitions
    int Method;
    int Sns;
};

// Returns a complete WebP file. The checks are EXPECT because gtest's ASSERT needs a function
// returning void; after a failure the caller still gets whatever was written. The seed comes from
// the size, so equal sizes give equal noise.
std::vector<std::uint8_t> Encode(const Encoding& e) {
    const std::vector<std::uint8_t> rgb =
        MakeRgb(e.Picture, e.Width, e.Height, static_cast<unsigned>(e.Width * 31 + e.Height));
    WebPConfig config;
    // Has to come first: it fills in the defaults, and the fields not set below keep them.
    EXPECT_TRUE(WebPConfigInit(&config));
    config.quality = e.Quality;
    config.filter_type = e.FilterType;
    config.filter_sharpness = e.Sharpness;
    config.filter_strength = e.Strength;
    config.segments = e.Segments;
    config.partitions = e.Partitions;
    config.method = e.Method;
    config.sns_strength = e.Sns;
    // Keeps libwebp from adjusting the filter strength itself, so the strength from the table is
    // what gets tested.
    config.autofilter = 0;
    WebPPicture picture;
    EXPECT_TRUE(WebPPictureInit(&picture));
    picture.width = e.Width;
    picture.height = e.Height;
    // Reads width and height from the picture to allocate its planes, so both are set before this
    // call.
    EXPECT_TRUE(WebPPictureImportRGB(&picture, rgb.data(), 3 * e.Width));
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    // WebPMemoryWrite finds its buffer through this pointer, so the writer must outlive the
    // encoding.
    picture.custom_ptr = &writer;
    // The result is kept and checked at the end, so that picture and writer are freed on failure
    // too.
    const bool encoded = WebPEncode(&config, &picture) != 0;
    WebPPictureFree(&picture);
    // Copied out before WebPMemoryWriterClear releases the memory.
    std::vector<std::uint8_t> file(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    EXPECT_TRUE(encoded);
    return file;
}

// Exact, with no tolerance: a single sample off by one makes the planes differ.
bool SamePlanes(const Vp8Planes& a, const Vp8Planes& b) {
    return a.Width == b.Width && a.Height == b.Height && a.Y == b.Y && a.U == b.U && a.V == b.V;
}

// Each row covers a feature: tiny and odd sizes (partial macroblocks), both loop filters with
// their sharpness and strength, no filter, segments, 1 to 8 token partitions, quality from 0
// (coarse steps, large DCs) to 100, the fastest and the most thorough method.
const Encoding kEncodings[] = {
    {"OnePixel", Look::Noisy, 1, 1, 50, 1, 0, 60, 4, 0, 4, 50},
    {"TwoByThree", Look::Smooth, 2, 3, 90, 1, 0, 60, 4, 0, 4, 50},
    {"OneMacroblockQualityZero", Look::Noisy, 16, 16, 0, 1, 0, 60, 4, 0, 4, 50},
    {"SaturatedQualityHundred", Look::Saturated, 17, 9, 100, 1, 0, 60, 4, 0, 4, 50},
    {"SimpleFilterStrongest", Look::Noisy, 33, 47, 50, 0, 0, 100, 4, 0, 4, 50},
    {"SimpleFilterSharpest", Look::Smooth, 48, 40, 30, 0, 7, 100, 1, 0, 2, 0},
    {"ComplexFilterSharpest", Look::Noisy, 100, 80, 40, 1, 7, 100, 4, 1, 4, 50},
    {"NoFilter", Look::Noisy, 64, 64, 60, 1, 0, 0, 4, 0, 4, 50},
    {"FlatSkipsBlocks", Look::Flat, 40, 40, 90, 1, 0, 60, 4, 0, 4, 50},
    {"WideFourPartitions", Look::Smooth, 1000, 3, 90, 1, 3, 60, 4, 2, 4, 50},
    {"TallEightPartitions", Look::Noisy, 3, 1000, 70, 1, 0, 60, 1, 3, 0, 0},
    {"MethodSixStrongSns", Look::Smooth, 120, 90, 75, 1, 2, 40, 4, 1, 6, 100},
    {"MethodZeroNoSns", Look::Noisy, 90, 70, 20, 1, 0, 20, 1, 0, 0, 0},
    {"BlockyMildFilter", Look::Smooth, 160, 128, 10, 1, 0, 40, 1, 0, 4, 50},
    {"BlockyMediumFilter", Look::Smooth, 176, 144, 25, 1, 0, 70, 4, 0, 4, 80},
    {"LargeEightPartitions", Look::Smooth, 2040, 1530, 90, 1, 0, 60, 4, 3, 2, 50},
};

// Holds nothing of its own; it carries one row of kEncodings into the test.
class Vp8DecoderTable : public ::testing::TestWithParam<Encoding> {};

// From four threads on, each stage has its own; with eleven, rows of several token
// partitions have their tokens read at once.
TEST_P(Vp8DecoderTable, PlanesAreLibwebpsOnOneAndOnSeveralThreads) {
    const std::vector<std::uint8_t> file = Encode(GetParam());
    const std::optional<Vp8Planes> reference = testing::LibwebpPlanes(file);
    ASSERT_TRUE(reference.has_value());
    // The reference is decoded once and reused, so a difference at one count and not at another
    // points to the threading rather than to the arithmetic.
    for (const unsigned threads : {1U, 2U, 3U, 4U, 11U}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::optional<Vp8Planes> ours = DecodeVp8Planes(file, threads);
        ASSERT_TRUE(ours.has_value());
        EXPECT_TRUE(SamePlanes(*ours, *reference));
    }
}

// gtest builds the test names from Name, so it must be unique in the table and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Encodings, Vp8DecoderTable, ::testing::ValuesIn(kEncodings),
                         [](const auto& row) { return std::string(row.param.Name); });

// Damaged copies of one picture: ours refuses exactly what libwebp refuses and decodes the rest
// to its planes.
TEST(Vp8Decoder, DamagedFilesAreRefusedOrDecodedAsLibwebpDoes) {
    // Partitions is 2, so up to four token partitions are written and damage can also strike the
    // sizes that separate them.
    const std::vector<std::uint8_t> good =
        Encode({"Damaged", Look::Noisy, 70, 50, 60, 1, 0, 50, 4, 2, 4, 50});
    std::vector<std::vector<std::uint8_t>> damaged;
    // Truncated copies, dense at the start and sparser later: the step is 1 below length 40, 2
    // from 40 to 79, and 26 at 1000. The empty file is included, the whole one is not.
    for (std::size_t length = 0; length < good.size(); length += 1 + length / 40) {
        damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    }
    std::mt19937 random(20261226);
    for (int n = 0; n < 300; ++n) {
        std::vector<std::uint8_t> file = good;
        const int flips = 1 + n % 3;
        for (int f = 0; f < flips; ++f) {
            // The mask runs from 1 to 255 and is never zero, so a hit always changes its byte.
            // With two or three flips, hits may fall on the same byte.
            file[random() % file.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
        }
        damaged.push_back(std::move(file));
    }
    int refused = 0;
    int decoded = 0;
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const std::vector<std::uint8_t>& file = damaged[i];
        SCOPED_TRACE("case " + std::to_string(i) + ", " + std::to_string(file.size()) + " bytes");
        if (FindVp8Data(file).What == Vp8Data::Kind::Other) {
            continue;  // now lossless, animated or with alpha: not ours to decode
        }
        // Files reported as Refused get here as well as those Found, so the refusal itself is
        // compared with libwebp's.
        const std::optional<Vp8Planes> reference = testing::LibwebpPlanes(file);
        for (const unsigned threads : {1U, 4U, 7U}) {
            const std::optional<Vp8Planes> ours = DecodeVp8Planes(file, threads);
            // Must hold before the planes are compared: once both agree, a value in ours means the
            // reference has one to dereference.
            ASSERT_EQ(ours.has_value(), reference.has_value()) << threads << " threads";
            if (ours) {
                EXPECT_TRUE(SamePlanes(*ours, *reference)) << threads << " threads";
            }
        }
        (reference ? decoded : refused) += 1;
    }
    // Both kinds of outcome were met.
    EXPECT_GT(refused, 50);
    EXPECT_GT(decoded, 50);
}

TEST(Vp8Decoder, FindsTheFrameOnlyInOpaqueStillLossyFiles) {
    const std::vector<std::uint8_t> lossy =
        Encode({"Plain", Look::Smooth, 20, 20, 80, 1, 0, 60, 4, 0, 4, 50});
    const Vp8Data found = FindVp8Data(lossy);
    ASSERT_EQ(found.What, Vp8Data::Kind::Found);
    // The frame starts after 20 bytes: 12 of RIFF header and 8 of chunk header. Comparing pointers
    // shows that Bytes is a view into the input, not a copy, so the file must outlive it.
    EXPECT_EQ(found.Bytes.data(), lossy.data() + 20);
    EXPECT_EQ(found.Bytes.size(), lossy.size() - 20);

    std::uint8_t* encoded = nullptr;
    // An alpha of 100 makes the picture translucent, so the encoder has to store an alpha channel.
    const std::vector<std::uint8_t> rgba(4 * 20 * 20, 100);
    const std::size_t size = WebPEncodeRGBA(rgba.data(), 20, 20, 80, 90, &encoded);
    // Copied before WebPFree, after which the same pointer receives the lossless file.
    const std::vector<std::uint8_t> alpha(encoded, encoded + size);
    WebPFree(encoded);
    EXPECT_EQ(FindVp8Data(alpha).What, Vp8Data::Kind::Other);
    const std::size_t losslessSize = WebPEncodeLosslessRGBA(rgba.data(), 20, 20, 80, &encoded);
    const std::vector<std::uint8_t> lossless(encoded, encoded + losslessSize);
    WebPFree(encoded);
    EXPECT_EQ(FindVp8Data(lossless).What, Vp8Data::Kind::Other);
    // Thirty bytes keep the 20 of headers and 10 of the frame. The file is still recognisably
    // lossy but cut short, so the answer is Refused, not Other.
    EXPECT_EQ(FindVp8Data(std::vector<std::uint8_t>(lossy.begin(), lossy.begin() + 30)).What,
              Vp8Data::Kind::Refused);
}

// Assembles the bands into one packed image. A band carries its own first row, so bands may arrive
// in any order and from any worker.
class RgbCollector final : public RowSink {
  public:
    explicit RgbCollector(const StreamLayout& layout)
        : rowBytes_(3 * static_cast<std::size_t>(layout.Width)),
          pixels_(rowBytes_ * static_cast<std::size_t>(layout.Height)) {}
    void Start(unsigned /*workers*/) override {}
    void Take(const PixelBand& rows, unsigned /*worker*/) override {
        // One lock around the copying lets workers share a single buffer, so the worker number can
        // be ignored.
        const std::lock_guard lock(mutex_);
        for (std::int32_t r = 0; r < rows.Rows; ++r) {
            // Source rows lie Stride apart, while the target is packed. At width 333 a row takes
            // 999 bytes, so row 2 of a band with Y = 16 goes to offset 18 * 999 = 17982.
            std::memcpy(pixels_.data() + static_cast<std::size_t>(rows.Y + r) * rowBytes_,
                        rows.Data + static_cast<std::size_t>(r) * rows.Stride, rowBytes_);
        }
    }
    // Takes no lock, so it is meant to be read once StreamWebp has returned.
    [[nodiscard]] const std::vector<std::uint8_t>& Pixels() const { return pixels_; }

  private:
    std::mutex mutex_;
    // Must stay declared before pixels_: members are initialised in declaration order, and the
    // buffer's size is computed from this one.
    std::size_t rowBytes_;
    std::vector<std::uint8_t> pixels_;
};

TEST(Vp8Decoder, StreamedRowsAreLibwebpsRgb) {
    const std::vector<std::uint8_t> file =
        Encode({"Streamed", Look::Noisy, 333, 517, 85, 1, 3, 70, 4, 2, 4, 50});
    int width = 0;
    int height = 0;
    std::uint8_t* rgb = WebPDecodeRGB(file.data(), file.size(), &width, &height);
    ASSERT_NE(rgb, nullptr);
    const std::vector<std::uint8_t> reference(
        rgb, rgb + 3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    WebPFree(rgb);
    for (const unsigned workers : {1U, 2U, 6U}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        // StreamWebp takes no worker count, so the share is set up before the call and lives until
        // the end of the iteration.
        const util::WorkerShare share(workers);
        StreamLayout layout;
        // Fills the layout, from which the collector sizes its buffer, so it has to succeed before
        // either is used.
        ASSERT_TRUE(ReadWebpStreamHeader(file, layout));
        RgbCollector rows(layout);
        StreamWebp(file, layout, rows);
        // The buffer starts as zeros, so a row that was not delivered shows up as a difference
        // wherever the picture is not black.
        EXPECT_TRUE(rows.Pixels() == reference);
    }
}

}  // namespace
}  // namespace levrano::imaging
