/*
 * Loads image files from disk into a raster canvas and checks the pixels, the errors and what
 * survives a load. The first test writes its own small BMP, and the second feeds in a missing file
 * and one that is not an image. The last walks a folder of samples, decodes each file a second
 * time through the image library, and compares a grid of canvas pixels with values it scales
 * itself.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/decoded_image.h"
#include "imaging/image_library.h"
#include "imaging/raster_component.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/samples.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

/// A bottom-up 24-bit BMP of the given pixels (row-major from the top, 0x00BBGGRR).
void WriteBmp(const fs::path& path, int width, int height, const std::vector<Colour>& pixels) {
    // Colour keeps red in the lowest byte, while the fixture wants blue there, so each pixel is
    // repacked: Rgb(255, 0, 0) becomes 0xFF0000.
    testing::BmpFixture fixture;
    fixture.Width = width;
    fixture.Height = height;
    for (const Colour c : pixels) {
        fixture.Pixels.push_back(RedOf(c) << 16 | GreenOf(c) << 8 | BlueOf(c));
    }
    // The qualified name calls the fixture's encoder, which returns the file contents, and not
    // this helper again.
    testing::WriteFile(path.string(), testing::WriteBmp(fixture));
}

TEST(RasterLoadFile, SmallBmpBecomesTheCanvas) {
    const fs::path folder = testing::ScratchFolder("raster_load_bmp");
    // All six colours differ, so a picture that is upside down, mirrored or has red and blue
    // swapped cannot pass. Three pixels take 9 bytes, which BMP pads to 12, so the row padding is
    // covered too.
    const std::vector<Colour> pixels = {Rgb(255, 0, 0),  Rgb(0, 255, 0), Rgb(0, 0, 255),
                                        Rgb(10, 20, 30), Rgb(0, 0, 0),   Rgb(255, 255, 255)};
    WriteBmp(folder / "small.bmp", 3, 2, pixels);
    RasterComponent canvas;
    canvas.SetPenColour(Rgb(1, 1, 1));
    canvas.LoadFile((folder / "small.bmp").string());
    ASSERT_EQ(canvas.CanvasWidth(), 3);
    ASSERT_EQ(canvas.CanvasHeight(), 2);
    EXPECT_FALSE(canvas.Indexed());
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(canvas.PixelAt(x, y), pixels[static_cast<std::size_t>(y * 3 + x)])
                << x << "," << y;
        }
    }
    EXPECT_EQ(canvas.PenColour(), Rgb(1, 1, 1));  // the pen survives a load
}

// Both failures run against the same canvas, which must keep its size and pixels each time. A load
// may therefore replace the picture only once decoding has succeeded.
TEST(RasterLoadFile, FailedLoadThrowsTheLibraryTextAndKeepsTheCanvas) {
    const fs::path folder = testing::ScratchFolder("raster_load_bad");
    { std::ofstream(folder / "garbage.tif") << "definitely not an image"; }
    RasterComponent canvas;
    canvas.CreateCanvas(2, 2, Rgb(7, 7, 7));
    struct BadCase {
        const char* name;
        fs::path path;
        ErrorNumber number;
        const char* text;
    };
    for (const BadCase& c :
         {BadCase{"missing", folder / "missing.tif", ErrorNumber::FileIo, "No such file"},
          BadCase{"unknown", folder / "garbage.tif", ErrorNumber::Unsupported,
                  "Unknown file format"}}) {
        SCOPED_TRACE(c.name);
        try {
            canvas.LoadFile(c.path.string());
            // Reached only if the load did not throw. It records the failure and lets the next
            // case run.
            ADD_FAILURE() << "no error";
        } catch (const LevranoError& e) {
            EXPECT_EQ(e.Number(), c.number);
            // Searches for a part of the message, so the text around it may vary.
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        EXPECT_EQ(canvas.CanvasWidth(), 2);
        EXPECT_EQ(canvas.PixelAt(1, 1), Rgb(7, 7, 7));
    }
}

TEST(RasterLoadFile, SampleFilesShowAsTheirScaledValues) {
    const fs::path samples = testing::SamplesFolder();
    if (samples.empty()) {
        GTEST_SKIP() << "no sample folder";
    }
    // Every decodable sample loads with each value brought to 0..255 from its own range; the bad
    // ones throw our error type and nothing else.
    int loaded = 0;
    for (const char* sub : {"tiff/misc", "bmp/good", "jpeg", "bad/bmp", "bad/misc"}) {
        const fs::path dir = samples / sub;
        // A sample set may lack some of the folders; the count at the end makes sure that enough
        // files were still tested.
        if (!fs::exists(dir)) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            SCOPED_TRACE(entry.path().string());
            RasterComponent canvas;
            try {
                canvas.LoadFile(entry.path().string());
                // The canvas holds only 8-bit values, so a second decode supplies the original
                // samples to compare with.
                const LoadResult decoded = LoadBitmap(entry.path().string());
                ASSERT_EQ(decoded.Code, LoadCode::Ok);
                const DecodedImage& bitmap = decoded.Bitmap;
                ASSERT_EQ(canvas.CanvasWidth(), bitmap.Width);
                ASSERT_EQ(canvas.CanvasHeight(), bitmap.Height);
                // Computes the expected value apart from the canvas code. The component's own
                // width is used if set, else the common one: with 10 bits, 512 gives 512 / 1023 *
                // 255 = 127.6, so 128. Values above the top are capped at 255.
                auto scaled = [&](std::uint16_t v, std::size_t component) {
                    const int bits = bitmap.ComponentBits[component] != 0
                                         ? bitmap.ComponentBits[component]
                                         : bitmap.ValueBits;
                    const double top = (1 << bits) - 1;
                    return static_cast<std::uint32_t>(std::lround(std::min(1.0, v / top) * 255));
                };
                // Samples a coarse grid to keep large pictures quick: a height of 100 gives a step
                // of 14 and 8 rows. The step is at least 1, since 0 would never end the loop.
                for (int y = 0; y < bitmap.Height; y += std::max(1, bitmap.Height / 7)) {
                    for (int x = 0; x < bitmap.Width; x += std::max(1, bitmap.Width / 7)) {
                        PixelColor c;
                        ColorAt(bitmap, x, y, c);
                        ASSERT_EQ(canvas.PixelAt(x, y),
                                  Rgb(scaled(c.Red, 0), scaled(c.Green, 1), scaled(c.Blue, 2)))
                            << x << "," << y;
                    }
                }
                // Counts a file only after all its sampled pixels have matched.
                ++loaded;
            } catch (const LevranoError& e) {
                // An error is accepted from any folder as long as it carries a message. Another
                // exception type is not caught here and fails the test.
                EXPECT_FALSE(std::string(e.what()).empty());
            }
        }
    }
    // Without this the test would also pass if each file were refused.
    EXPECT_GT(loaded, 10);
}

}  // namespace
}  // namespace levrano::imaging
