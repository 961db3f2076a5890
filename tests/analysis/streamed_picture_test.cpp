// The display copy and the clipping marks that a streamed pass builds for the window.

#include "analysis/streamed_picture.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace levrano::analysis {
namespace {

// Checks how an image is reduced to a small display copy and to a mask of clipping marks with the
// same grid. A 7x5 picture is cut into bands, and a builder takes them between Start and Finish,
// each with a worker index. Since a copy pixel stands for a block of image pixels, the tests
// compare hand-computed means and marks with the builders' results, and repeat the copy with other
// band cuts, orders and worker counts. The size function is tested on its own, from a table of
// cases.
TEST(DisplayCopySizeTest, FitsTheScreenAndTheBudgetWithoutEverGrowing) {
    struct Case {
        const char* Name;
        std::int32_t Width;
        std::int32_t Height;
        imaging::PixelSize Screen;
        std::uint64_t Budget;
        imaging::PixelSize Expected;
    };
    const std::uint64_t plenty = std::uint64_t{4} << 30;
    const std::vector<Case> cases{
        {"wide picture, the screen decides", 100000, 20000, {1920, 1080}, plenty, {1920, 384}},
        {"tall picture", 20000, 100000, {1920, 1080}, plenty, {216, 1080}},
        {"the budget decides", 96, 64, {1920, 1080}, 24 * 16 * 4, {24, 16}},
        {"smaller than the screen", 10, 10, {1920, 1080}, plenty, {10, 10}},
        {"a line", 5000, 1, {100, 100}, plenty, {100, 1}},
        {"no room at all", 1000, 1000, {1920, 1080}, 3, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const imaging::PixelSize size = DisplayCopySize(c.Width, c.Height, c.Screen, c.Budget);
        EXPECT_EQ(size, c.Expected);
        // A budget of 3 bytes cannot hold even one 4-byte pixel, yet the size stays 1x1, so that
        // case is left out of the budget check.
        if (c.Budget >= 4) {
            EXPECT_LE(std::uint64_t(size.Width) * std::uint64_t(size.Height) * 4, c.Budget);
        }
    }
}

/// A 7x5 picture of 16-bit RGB values (10 valid bits) handed over in bands.
struct Picture {
    static constexpr std::int32_t kWidth = 7;
    static constexpr std::int32_t kHeight = 5;
    std::vector<std::uint16_t> Samples;
    imaging::StreamLayout Layout;

    Picture() {
        Layout.Width = kWidth;
        Layout.Height = kHeight;
        Layout.BitsPerComponent = 16;
        Layout.ValueBits = 10;
        Layout.Channels = 3;
        Layout.Type = imaging::SampleType::U16;
        for (std::int32_t y = 0; y < kHeight; ++y) {
            for (std::int32_t x = 0; x < kWidth; ++x) {
                // All samples stay within 10 bits: red reaches 6 * 140 + 4 * 7 = 868, green 850
                // and blue at most 999.
                Samples.push_back(static_cast<std::uint16_t>(x * 140 + y * 7));
                Samples.push_back(static_cast<std::uint16_t>(50 + y * 200));
                Samples.push_back(static_cast<std::uint16_t>(100 + (x * y * 97) % 900));
            }
        }
    }

    [[nodiscard]] imaging::PixelBand Band(std::int32_t x, std::int32_t y, std::int32_t width,
                                          std::int32_t rows) const {
        imaging::PixelBand band;
        band.X = x;
        band.Y = y;
        band.Width = width;
        band.Rows = rows;
        // The stride is that of the whole picture, 42 bytes, even for a narrow tile, because the
        // band points into the shared samples instead of holding its own rows.
        band.Stride = kWidth * 3 * sizeof(std::uint16_t);
        // The band borrows this memory, so the picture must outlive it and Samples must not grow
        // meanwhile. Tile (3, 2) starts at value (2 * 7 + 3) * 3 = 51.
        band.Data = reinterpret_cast<const std::uint8_t*>(
            Samples.data() + (static_cast<std::size_t>(y) * kWidth + x) * 3);
        return band;
    }
};

/// The display value of a 10-bit sample, as the held picture's display converts it.
std::uint32_t Shown(std::uint32_t v) {
    // Adding half the divisor rounds to nearest: 512 gives 262143 / 2046 = 128, where plain
    // truncation of 127.6 would give 127.
    return (2 * v * 255 + 1023) / (2 * 1023);
}

TEST(DisplayCopyBuilderTest, EachCopyPixelIsTheMeanOfItsImagePixelsHoweverTheBandsFall) {
    const Picture picture;
    const imaging::PixelSize size{3, 2};
    DisplayCopyBuilder whole(picture.Layout, size);
    whole.Start(1);
    whole.Take(picture.Band(0, 0, Picture::kWidth, Picture::kHeight), 0);
    const DisplayCopy expected = whole.Finish();

    // Copy pixel (1, 1) stands for columns [2, 4) and rows [2, 5): six pixels.
    std::uint32_t red = 0;
    for (std::int32_t y = 2; y < 5; ++y) {
        for (std::int32_t x = 2; x < 4; ++x) {
            red += Shown(picture.Samples[(static_cast<std::size_t>(y) * Picture::kWidth + x) * 3]);
        }
    }
    ASSERT_EQ(expected.Width, 3);
    ASSERT_EQ(expected.Height, 2);
    // Index 4 is row 1 * 3 + column 1. The six converted reds add up to 555, a mean of 92.5, which
    // the added 3 rounds up to 93.
    EXPECT_EQ(imaging::RedOf(expected.Pixels[4]), (red + 3) / 6);

    // Tiles that cut copy pixels apart, handed over last first by two workers.
    DisplayCopyBuilder tiled(picture.Layout, size);
    tiled.Start(2);
    std::vector<imaging::PixelBand> tiles;
    for (std::int32_t y = 0; y < Picture::kHeight; y += 2) {
        for (std::int32_t x = 0; x < Picture::kWidth; x += 3) {
            tiles.push_back(picture.Band(x, y, std::min(3, Picture::kWidth - x),
                                         std::min(2, Picture::kHeight - y)));
        }
    }
    // Copy pixel (1, 1) gets its six image pixels from tiles 3, 4, 6 and 7, which go to both
    // workers, so the partial sums have to be joined before the division.
    for (std::size_t i = tiles.size(); i-- > 0;) {
        tiled.Take(tiles[i], static_cast<unsigned>(i % 2));
    }
    EXPECT_EQ(tiled.Finish().Pixels, expected.Pixels);

    // A restarted decoder drops what came before.
    tiled.Start(1);
    tiled.Take(picture.Band(0, 0, Picture::kWidth, Picture::kHeight), 0);
    EXPECT_EQ(tiled.Finish().Pixels, expected.Pixels);
}

TEST(ClippingMarkBuilderTest, ACopyPixelCarriesTheMarksOfEveryPixelItStandsFor) {
    Picture picture;
    // Pixel (6, 4): red at the top (1023 of 10 bits, level 65472 at scale 64); pixel (0, 0): all
    // three components black.
    picture.Samples[(4 * Picture::kWidth + 6) * 3] = 1023;
    picture.Samples[0] = picture.Samples[1] = picture.Samples[2] = 0;
    ClippingSettings settings;
    settings.LevelScale = 64;
    settings.Burnt.fill(65472);
    settings.Black = 0;

    struct Case {
        const char* Name;
        std::optional<ImageRegion> Region;
        std::uint8_t TopLeft;
        std::uint8_t BottomRight;
    };
    const std::vector<Case> cases{
        {"whole image", std::nullopt, kShadowBits, kClipRed},
        {"region without the corners", ImageRegion{1, 1, 5, 3}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        settings.Region = c.Region;
        ClippingMarkBuilder marks(settings, picture.Layout, {3, 2});
        marks.Start(1);
        // Image rows 2 to 4 all fall in copy row 1, so marks have to add up over several bands;
        // the red one arrives only with the last.
        for (std::int32_t y = 0; y < Picture::kHeight; ++y) {
            marks.Take(picture.Band(0, y, Picture::kWidth, 1), 0);
        }
        const ClippingMask mask = marks.Finish();
        ASSERT_EQ(mask.Columns, 3);
        ASSERT_EQ(mask.Rows, 2);
        EXPECT_EQ(mask.At(0, 0) & kShadowBits, c.TopLeft);
        EXPECT_EQ(mask.At(2, 1) & kHighlightBits, c.BottomRight);
        // This copy pixel stands for columns 2 and 3 of rows 0 and 1, which hold neither altered
        // pixel.
        EXPECT_EQ(mask.At(1, 0), 0);
    }
}

}  // namespace
}  // namespace levrano::analysis
