// The clipping counts of a streamed pass against those of the held picture: files in planes,
// strips of odd height, tiles, regions with odd corners and every Bayer phase.
#include <array>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/bayer.h"
#include "analysis/clipping_marks.h"
#include "analysis/histogram.h"
#include "imaging/image_library.h"
#include "imaging/pixel_stream.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::analysis {
namespace {

namespace fs = std::filesystem;

struct FileCase {
    const char* Name;
    testing::TiffFixture Fixture;
};

testing::TiffFixture Picture(std::uint32_t width, std::uint32_t height, std::uint16_t bits,
                             std::uint16_t samples) {
    testing::TiffFixture f;
    f.Width = width;
    f.Height = height;
    f.BitsPerSample = bits;
    f.SamplesPerPixel = samples;
    f.Photometric = samples == 3 ? 2 : 1;
    return f;
}

std::vector<FileCase> FileCases() {
    std::vector<FileCase> cases;
    auto f = Picture(13, 9, 8, 3);
    f.PlanarConfig = 2;
    f.RowsPerStrip = 3;
    cases.push_back({"planes-8", f});
    f = Picture(15, 11, 16, 3);
    f.PlanarConfig = 2;
    f.RowsPerStrip = 2;
    f.Compression = 5;  // LZW
    cases.push_back({"planes-16-lzw", f});
    f = Picture(37, 21, 16, 3);
    f.PlanarConfig = 2;
    f.TileWidth = 16;
    f.TileLength = 16;
    cases.push_back({"planes-tiled-16", f});
    for (const std::uint32_t rows : {1u, 3u, 16u}) {
        f = Picture(15, 37, 16, 1);
        f.RowsPerStrip = rows;
        cases.push_back({rows == 1   ? "grey-16-strips-of-1"
                         : rows == 3 ? "grey-16-strips-of-3"
                                     : "grey-16-strips-of-16",
                         f});
    }
    f = Picture(17, 13, 8, 1);
    f.RowsPerStrip = 5;
    f.Compression = 5;
    cases.push_back({"grey-8-lzw-strips-of-5", f});
    f = Picture(37, 21, 8, 1);
    f.TileWidth = 16;
    f.TileLength = 16;
    f.Compression = 8;  // Deflate
    cases.push_back({"grey-8-tiled", f});
    f = Picture(11, 9, 16, 3);
    f.RowsPerStrip = 3;
    cases.push_back({"rgb-16-strips-of-3", f});
    // Indices with an alpha plane: one plane decoded, to three channels.
    f = Picture(11, 9, 8, 2);
    f.Photometric = 3;
    f.PlanarConfig = 2;
    f.RowsPerStrip = 3;
    f.ExtraSamples = {2};
    for (std::uint16_t i = 0; i < 256; ++i) {
        f.ColorMap.push_back(static_cast<std::uint16_t>(i * 257));
    }
    for (std::uint16_t i = 0; i < 256; ++i) {
        f.ColorMap.push_back(static_cast<std::uint16_t>((255 - i) * 257));
    }
    for (std::uint16_t i = 0; i < 256; ++i) {
        f.ColorMap.push_back(i < 128 ? 0 : 65535);
    }
    cases.push_back({"palette-planes-with-alpha", f});
    return cases;
}

/// Samples mostly at the ends of the scale, so that every set of channels turns up.
std::vector<std::uint32_t> Samples(const testing::TiffFixture& f, std::uint32_t seed) {
    std::mt19937 engine(seed);
    const auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
    const std::uint32_t top = (1u << f.BitsPerSample) - 1u;
    std::vector<std::uint32_t> samples(std::size_t{f.Width} * f.Height * f.SamplesPerPixel);
    for (std::uint32_t& v : samples) {
        const std::uint32_t pick = random() % 10;
        v = pick < 4 ? top - random() % 3 : pick < 7 ? random() % 3 : top / 2;
    }
    return samples;
}

/// The regions compared: the whole picture, and two with odd corners and odd sizes.
std::vector<std::optional<ImageRegion>> Regions(std::int32_t width, std::int32_t height) {
    return {std::nullopt, ImageRegion{1, 1, width - 2, height - 2},
            ImageRegion{2, 3, width / 2 | 1, height / 2 | 1}, ImageRegion{3, 0, 5, height}};
}

std::string Describe(const std::optional<ImageRegion>& region) {
    if (!region) {
        return "whole";
    }
    return std::to_string(region->X) + "," + std::to_string(region->Y) + " " +
           std::to_string(region->Width) + "x" + std::to_string(region->Height);
}

/// Compares the streamed counts of the file at `path` with the held picture's in RGB mode and
/// RAW mode of every phase, whole and in each region.
void ExpectStreamedCountsMatch(const fs::path& path) {
    const imaging::LoadResult loaded = imaging::LoadBitmap(path.string());
    ASSERT_EQ(loaded.Code, imaging::LoadCode::Ok) << loaded.Message;
    const imaging::StreamResult opened = imaging::OpenPixelStream(path.string());
    ASSERT_EQ(opened.Code, imaging::LoadCode::Ok) << opened.Message;
    ASSERT_NE(opened.Stream, nullptr) << "decoded whole only";
    const imaging::DecodedImage& bitmap = loaded.Bitmap;
    const std::int16_t scale = LevelScaleOf(bitmap.BitsPerComponent);
    const std::int32_t top = MaxLevelOf(bitmap.BitsPerComponent);
    for (const int pattern : {0, 1, 2, 3, 4}) {
        for (const std::optional<ImageRegion>& region : Regions(bitmap.Width, bitmap.Height)) {
            SCOPED_TRACE((pattern == 0 ? std::string("RGB") : "RAW " + std::to_string(pattern)) +
                         " " + Describe(region));
            ClippingSettings s;
            s.Raw = pattern != 0;
            s.BayerPattern = pattern == 0 ? Bayer::Rggb : static_cast<Bayer>(pattern);
            s.LevelScale = scale;
            s.Burnt.fill(top - 2 * scale);
            s.Black = 2 * scale;
            s.Region = region;
            s.Workers = 3;
            const ClippingCounts held = CountClipping(ComputeClippingMask(bitmap, s));

            ClippingStreamCounter counter(s, opened.Stream->Layout());
            const imaging::StreamResult read = imaging::ReadPixelStream(*opened.Stream, counter);
            ASSERT_EQ(read.Code, imaging::LoadCode::Ok) << read.Message;
            const std::optional<ClippingCounts> streamed = counter.Total();
            ASSERT_TRUE(streamed.has_value());
            EXPECT_EQ(streamed->Units, held.Units);
            EXPECT_EQ(streamed->Cells, held.Cells);
            EXPECT_EQ(streamed->Highlights, held.Highlights);
            EXPECT_EQ(streamed->Shadows, held.Shadows);
            // The fixture clips in both directions.
            EXPECT_GT(std::accumulate(held.Highlights.begin(), held.Highlights.end(), 0LL), 0);
            EXPECT_GT(std::accumulate(held.Shadows.begin(), held.Shadows.end(), 0LL), 0);
        }
    }
}

TEST(StreamedClipping, CountsMatchTheHeldPictureInEveryLayoutModeAndRegion) {
    const fs::path folder = testing::ScratchFolder("stream-clipping");
    std::uint32_t seed = 1;
    for (const FileCase& c : FileCases()) {
        SCOPED_TRACE(c.Name);
        const fs::path path = folder / (std::string(c.Name) + ".tif");
        testing::WriteTiffFixture(path, c.Fixture, Samples(c.Fixture, seed++));
        ExpectStreamedCountsMatch(path);
    }
}

TEST(StreamedClipping, WideRowsWithFewClippedSamplesGiveTheHeldPicturesCounts) {
    // Rows long enough for runs of unclipped pixels to be passed over as a whole: a clipped
    // sample at a run's first or last pixel, in any channel, or in the short tail of a row
    // must still be counted (thresholds: 2 and top - 2 on the file's scale).
    const fs::path folder = testing::ScratchFolder("stream-clipping-wide");
    struct WideCase {
        const char* Name;
        std::uint16_t Bits;
        std::uint16_t Samples;
    };
    for (const WideCase& c : {WideCase{"rgb-16", 16, 3}, WideCase{"rgb-8", 8, 3},
                              WideCase{"grey-16", 16, 1}, WideCase{"grey-8", 8, 1}}) {
        SCOPED_TRACE(c.Name);
        testing::TiffFixture f = Picture(203, 7, c.Bits, c.Samples);
        f.RowsPerStrip = 2;
        const std::uint32_t top = (1u << c.Bits) - 1u;
        std::vector<std::uint32_t> samples(std::size_t{f.Width} * f.Height * c.Samples, top / 2);
        std::mt19937 engine(11);
        for (std::uint32_t y = 0; y < f.Height; ++y) {
            for (const std::uint32_t x : {0u, 4u, 5u, 63u, 64u, 127u, 200u, 202u}) {
                const std::size_t pixel = std::size_t{y} * f.Width + x;
                const std::uint32_t channel = (x + y) % c.Samples;
                // The ends of the scale, and the values right at the thresholds.
                const std::array<std::uint32_t, 4> clipped{top, 0, top - 2, 2};
                samples[pixel * c.Samples + channel] = clipped[(x + y) % 4];
            }
            // A few more anywhere, each a single sample at one end of the scale.
            for (int extra = 0; extra < 3; ++extra) {
                const std::size_t at = engine() % (std::size_t{f.Width} * c.Samples);
                samples[std::size_t{y} * f.Width * c.Samples + at] = engine() % 2 == 0 ? top : 1;
            }
        }
        const fs::path path = folder / (std::string(c.Name) + ".tif");
        testing::WriteTiffFixture(path, f, samples);
        ExpectStreamedCountsMatch(path);
    }
}

TEST(StreamedClipping, PngRowsGiveTheHeldPicturesCounts) {
    const fs::path folder = testing::ScratchFolder("stream-clipping-png");
    for (const int colourType : {0, 2}) {
        SCOPED_TRACE(colourType);
        const testing::TiffFixture shape = Picture(15, 37, 16, colourType == 2 ? 3 : 1);
        testing::PngFixture png;
        png.Width = shape.Width;
        png.Height = shape.Height;
        png.BitDepth = 16;
        png.ColourType = colourType;
        for (const std::uint32_t v : Samples(shape, 7)) {
            png.Samples.push_back(static_cast<std::uint16_t>(v));
        }
        const fs::path path = folder / ("type" + std::to_string(colourType) + ".png");
        testing::WriteFile(path.string(), testing::EncodePng(png));
        ExpectStreamedCountsMatch(path);
    }
}

/// Bands as a reader may give them: a cell's sites split between bands of one row, of one
/// column, in any order and from several workers.
struct Band {
    std::int32_t X, Y, Width, Rows;
    unsigned Worker;
};

TEST(StreamedClipping, CellsSplitAcrossBandsInAnyOrderAreCountedOnce) {
    // 7x5 grey 16-bit, RGGB; red sites burnt on the even rows' even columns, all else mid.
    constexpr std::int32_t kWidth = 7;
    constexpr std::int32_t kHeight = 5;
    std::vector<std::uint16_t> pixels(kWidth * kHeight, 30000);
    for (std::int32_t y = 0; y < kHeight; y += 2) {
        for (std::int32_t x = 0; x < kWidth; x += 2) {
            pixels[static_cast<std::size_t>(y * kWidth + x)] = 65535;
        }
    }
    // One green of cell (1, 1) black, its other sites mid.
    pixels[3 * kWidth + 2] = 0;
    imaging::StreamLayout layout;
    layout.Width = kWidth;
    layout.Height = kHeight;
    layout.BitsPerComponent = 16;
    layout.ValueBits = 16;
    layout.Channels = 1;
    layout.Type = imaging::SampleType::U16;
    ClippingSettings s;
    s.Raw = true;
    s.Burnt.fill(65000);
    s.Black = 10;
    s.Region = ImageRegion{1, 1, 6, 4};
    ClippingStreamCounter counter(s, layout);
    counter.Start(2);
    const std::vector<Band> bands{{4, 3, 3, 2, 1}, {0, 0, 4, 2, 0}, {0, 2, 3, 1, 1},
                                  {3, 2, 4, 1, 0}, {4, 0, 3, 2, 1}, {0, 3, 4, 2, 0}};
    for (const Band& b : bands) {
        imaging::PixelBand band;
        band.X = b.X;
        band.Y = b.Y;
        band.Width = b.Width;
        band.Rows = b.Rows;
        band.Data = reinterpret_cast<const std::uint8_t*>(pixels.data() + b.Y * kWidth + b.X);
        band.Stride = kWidth * sizeof(std::uint16_t);
        counter.Take(band, b.Worker);
    }
    const std::optional<ClippingCounts> counts = counter.Total();
    ASSERT_TRUE(counts.has_value());
    // Cells 0..3 across, 0..2 down touch the region. Red burns in cell rows 1 and 2 from cell
    // column 1 on: cell row 0 holds only row 1 of the region, cell column 0 only column 1.
    EXPECT_EQ(counts->Units, 12);
    EXPECT_EQ(counts->Highlights, (std::array<std::int64_t, 7>{6, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(counts->Shadows, (std::array<std::int64_t, 7>{0, 1, 0, 0, 0, 0, 0}));

    // A pass that leaves a cell without one of its sites gives no counts rather than a guess.
    counter.Start(1);
    imaging::PixelBand first;
    first.Width = kWidth;
    first.Rows = 3;
    first.Data = reinterpret_cast<const std::uint8_t*>(pixels.data());
    first.Stride = kWidth * sizeof(std::uint16_t);
    counter.Take(first, 0);
    EXPECT_FALSE(counter.Total().has_value());
}

}  // namespace
}  // namespace levrano::analysis
