// The core's smooth scaling against the toolkit's, which the window used to show pictures with:
// every size of the table must give the same pixels, byte for byte.

#include "imaging/smooth_scale.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <QImage>
#include <gtest/gtest.h>

#include "app/qt_picture.h"
#include "imaging/raster_component.h"

namespace levrano::testing {
namespace {

using imaging::RasterComponent;

struct ScaleCase {
    const char* Name;
    std::int32_t FromW, FromH, ToW, ToH;
};

// Both axes down, both up, one of each, one kept, by whole and odd factors, to and from one
// pixel, the pane's sizes, and pictures large enough to be shared among threads.
constexpr ScaleCase kCases[] = {
    {"halved", 64, 48, 32, 24},
    {"down by an odd factor", 97, 61, 23, 17},
    {"down beyond eight", 400, 300, 37, 29},
    {"down a little", 50, 40, 49, 39},
    {"doubled", 16, 12, 32, 24},
    {"up by an odd factor", 7, 5, 53, 41},
    {"up a little", 40, 30, 41, 31},
    {"wider and lower", 30, 40, 75, 13},
    {"narrower and taller", 90, 10, 31, 47},
    {"width kept", 33, 80, 33, 20},
    {"height kept", 80, 33, 21, 33},
    {"to one pixel", 19, 11, 1, 1},
    {"from one pixel", 1, 1, 9, 7},
    {"one row", 120, 1, 45, 1},
    {"one column stretched", 1, 50, 30, 80},
    {"photo into the pane", 1024, 768, 332, 249},
    {"small photo enlarged into the pane", 160, 120, 332, 249},
    {"wide photo, threads", 1500, 1000, 369, 246},
    {"tall photo enlarged, threads", 300, 900, 83, 1249},
};

RasterComponent NoiseCanvas(std::int32_t width, std::int32_t height, unsigned seed) {
    RasterComponent canvas;
    canvas.CreateCanvas(width, height, 0);
    std::mt19937 random(seed);
    imaging::Colour* pixels = canvas.RgbRow(0);
    for (std::int64_t i = 0; i < std::int64_t{width} * height; ++i) {
        // Smooth ramps with noise on top: flat areas, edges and every value.
        const auto x = static_cast<std::uint32_t>(i % width);
        const auto y = static_cast<std::uint32_t>(i / width);
        const std::uint32_t r = (x * 255 / static_cast<std::uint32_t>(width)) ^ (random() & 0x0F);
        const std::uint32_t g = (y * 7 + (random() & 0x3F)) & 0xFF;
        const std::uint32_t b = random() & 0xFF;
        pixels[i] = imaging::Rgb(r, g, b);
    }
    return canvas;
}

/// What the window showed before the core had its own scaling: the canvas's bytes seen as Qt's
/// RGBX8888, scaled smoothly and brought to RGB32.
QImage ToolkitScaled(const RasterComponent& canvas, std::int32_t width, std::int32_t height) {
    const imaging::PictureView view = canvas.View();
    const QImage wrapped(view.Pixels, view.Width, view.Height, static_cast<qsizetype>(view.Stride),
                         QImage::Format_RGBX8888);
    return wrapped.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_RGB32);
}

TEST(SmoothScale, GivesTheToolkitsPixelsForEverySize) {
    unsigned seed = 1;
    for (const ScaleCase& row : kCases) {
        SCOPED_TRACE(row.Name);
        RasterComponent canvas = NoiseCanvas(row.FromW, row.FromH, seed++);
        const QImage expected = ToolkitScaled(canvas, row.ToW, row.ToH);
        ASSERT_EQ(expected.size(), QSize(row.ToW, row.ToH));
        canvas.ScaleTo(row.ToW, row.ToH);
        const QImage scaled = app::ToQImage(canvas.View());
        ASSERT_EQ(scaled.size(), expected.size());
        int differing = 0;
        for (int y = 0; y < row.ToH; ++y) {
            for (int x = 0; x < row.ToW; ++x) {
                if (scaled.pixel(x, y) != expected.pixel(x, y) && ++differing <= 3) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << std::hex
                                  << scaled.pixel(x, y) << " instead of " << expected.pixel(x, y);
                }
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST(SmoothScale, ThreadsDoNotChangeThePixels) {
    const RasterComponent canvas = NoiseCanvas(1500, 1000, 99);
    const imaging::PictureView view = canvas.View();
    const auto* source = reinterpret_cast<const std::uint32_t*>(view.Pixels);
    for (const auto& [w, h] : {std::pair{369, 246}, std::pair{2000, 1100}, std::pair{900, 1300}}) {
        std::vector<std::uint32_t> one(static_cast<std::size_t>(w) * h);
        std::vector<std::uint32_t> many(one.size());
        imaging::SmoothScale(source, 1500, 1000, one.data(), w, h, 1);
        imaging::SmoothScale(source, 1500, 1000, many.data(), w, h, 8);
        EXPECT_EQ(one, many) << w << "x" << h;
    }
}

TEST(SmoothScale, RowsMadeOneAtATimeAreTheWholePicturesRows) {
    const RasterComponent canvas = NoiseCanvas(301, 203, 7);
    const imaging::PictureView view = canvas.View();
    const auto* source = reinterpret_cast<const std::uint32_t*>(view.Pixels);
    // Growing twice (a half-size rendering at sensor size), both ways, keeping, and each axis
    // alone.
    for (const auto& [w, h] : {std::pair{602, 406}, std::pair{700, 250}, std::pair{120, 90},
                               std::pair{301, 203}, std::pair{500, 100}, std::pair{150, 400}}) {
        std::vector<std::uint32_t> whole(static_cast<std::size_t>(w) * h);
        imaging::SmoothScale(source, 301, 203, whole.data(), w, h, 4);
        const imaging::SmoothScaler scaler(source, 301, 203, w, h);
        std::vector<std::uint32_t> rows(whole.size());
        for (std::int32_t y = h - 1; y >= 0; --y) {
            scaler.Row(y, rows.data() + static_cast<std::size_t>(y) * w);
        }
        EXPECT_EQ(rows, whole) << w << "x" << h;
    }
}

TEST(SmoothScale, RowsMadeFromBandsOfTheSourceAreTheWholePicturesRows) {
    const RasterComponent canvas = NoiseCanvas(301, 203, 11);
    const imaging::PictureView view = canvas.View();
    const auto* source = reinterpret_cast<const std::uint32_t*>(view.Pixels);
    const std::size_t sourceWidth = 301;
    for (const auto& [w, h] : {std::pair{602, 406}, std::pair{700, 250}, std::pair{120, 90},
                               std::pair{301, 203}, std::pair{500, 37}, std::pair{150, 400}}) {
        std::vector<std::uint32_t> whole(static_cast<std::size_t>(w) * h);
        imaging::SmoothScale(source, 301, 203, whole.data(), w, h, 4);
        const imaging::SmoothScaler scaler(nullptr, 301, 203, w, h);
        for (const std::int32_t bandHeight : {1, 7, 64}) {
            std::vector<std::uint32_t> rows(whole.size());
            for (std::int32_t begin = 0; begin < h; begin += bandHeight) {
                const std::int32_t end = std::min(h, begin + bandHeight);
                const auto [first, last] = scaler.SourceRows(begin, end);
                ASSERT_LE(0, first);
                ASSERT_LT(first, last);
                ASSERT_LE(last, 203);
                // Only the named rows are the source's; a row read beyond them shows.
                std::vector<std::uint32_t> band(203 * sourceWidth, 0xFFFFFFu);
                std::copy(source + first * sourceWidth, source + last * sourceWidth,
                          band.begin() + first * static_cast<std::ptrdiff_t>(sourceWidth));
                for (std::int32_t y = begin; y < end; ++y) {
                    scaler.Row(y, rows.data() + static_cast<std::size_t>(y) * w,
                               band.data() + first * sourceWidth, first);
                }
            }
            EXPECT_EQ(rows, whole) << w << "x" << h << " in bands of " << bandHeight;
        }
    }
}

TEST(SmoothScale, ExactDoublingGivesTheGeneralPathsPixels) {
    struct Doubling {
        const char* Name;
        std::int32_t FromW, FromH, ToW, ToH;
    };
    // Doubling across with every kind of growth down, rows longer than the loops' share of
    // columns at a time (and one past it), and the smallest sizes either side of the shortcut.
    constexpr Doubling kDoublings[] = {
        {"both doubled", 301, 203, 602, 406},
        {"doubled across, grown down", 301, 203, 602, 250},
        {"doubled across, height kept", 301, 203, 602, 203},
        {"doubled across, shrunk down", 301, 203, 602, 90},
        {"rows of many loops", 2500, 5, 5000, 10},
        {"one column past the loops", 1025, 3, 2050, 6},
        {"two by two", 2, 2, 4, 4},
        {"one row", 9, 1, 18, 2},
        {"one column", 1, 6, 2, 12},
        {"a pixel more than twice", 50, 20, 101, 40},
    };
    unsigned seed = 21;
    for (const Doubling& row : kDoublings) {
        SCOPED_TRACE(row.Name);
        const RasterComponent canvas = NoiseCanvas(row.FromW, row.FromH, seed++);
        const auto* source = reinterpret_cast<const std::uint32_t*>(canvas.View().Pixels);
        const imaging::SmoothScaler quick(source, row.FromW, row.FromH, row.ToW, row.ToH);
        const imaging::SmoothScaler general(source, row.FromW, row.FromH, row.ToW, row.ToH,
                                            imaging::SmoothScaler::Paths::General);
        // A word past the row shows a write beyond it.
        const auto width = static_cast<std::size_t>(row.ToW);
        std::vector<std::uint32_t> made(width + 1, 0xDEADBEEFu);
        std::vector<std::uint32_t> expected(width + 1, 0xDEADBEEFu);
        for (std::int32_t y = 0; y < row.ToH; ++y) {
            quick.Row(y, made.data());
            general.Row(y, expected.data());
            ASSERT_EQ(made, expected) << "row " << y;
        }
    }
}

}  // namespace
}  // namespace levrano::testing
