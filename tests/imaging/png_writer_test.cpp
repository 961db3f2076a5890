/*
 * Checks that pictures written as PNG come back with the same colours, through the canvas's
 * SaveFile and through the encoder called directly. Saved canvases are read back with the
 * program's own loader, while the quick encoder's files are read with libpng, so that a mistake
 * shared by the program's writer and reader cannot hide. The quick encoder is also fed row by row
 * and must give the same bytes as from a whole picture. The remaining tests cover refusals: a
 * target that cannot be written and a row source without usable rows.
 */
#include "imaging/png_writer.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <png.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_library.h"
#include "imaging/raster_component.h"
#include "tests/support/samples.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

// Every pixel of the written file, read back through the program's own PNG reader, is the
// canvas's colour.
void ExpectSameColours(const RasterComponent& canvas, const fs::path& path) {
    // The ASSERT lines leave only this helper, not the calling test, so the caller goes on after a
    // failure. They come first because the loops below index the loaded bitmap by the canvas's
    // size.
    const LoadResult result = LoadBitmap(path.string());
    ASSERT_EQ(result.Code, LoadCode::Ok) << result.Message;
    ASSERT_EQ(result.Format, FileFormat::Png);
    ASSERT_EQ(result.Bitmap.Width, canvas.CanvasWidth());
    ASSERT_EQ(result.Bitmap.Height, canvas.CanvasHeight());
    int differing = 0;
    for (std::int32_t y = 0; y < canvas.CanvasHeight(); ++y) {
        for (std::int32_t x = 0; x < canvas.CanvasWidth(); ++x) {
            PixelColor c;
            ColorAt(result.Bitmap, x, y, c);
            // Differences are counted and checked once, so a broken file gives one failure instead
            // of one for each of up to 407 pixels.
            differing += Rgb(c.Red, c.Green, c.Blue) != canvas.PixelAt(x, y) ? 1 : 0;
        }
    }
    EXPECT_EQ(differing, 0);
}

TEST(PngWrite, KeepsEveryColourOfIndexedAndTrueColourCanvases) {
    const fs::path folder = testing::ScratchFolder("png_write");
    // Quick has a default so that the rows for ordinary compression can leave it out.
    struct Row {
        std::string Name;
        bool Indexed;
        bool ManyColours;
        bool Quick = false;
    };
    for (const Row& row : {Row{"indexed", true, false}, Row{"few", false, false},
                           Row{"many", false, true}, Row{"many-quick", false, true, true}}) {
        SCOPED_TRACE(row.Name);
        RasterComponent canvas;
        if (row.Indexed) {
            // Both kinds start from the same background and get the same line, so the indexed and
            // few-colour rows differ only in how the canvas holds its pixels.
            canvas.CreateIndexedCanvas(37, 11, Rgb(9, 8, 7));
        } else {
            canvas.CreateCanvas(37, 11, Rgb(9, 8, 7));
        }
        canvas.SetPenColour(Rgb(200, 10, 10));
        canvas.PlotLine(0, 0, 36, 10);
        if (row.ManyColours) {
            // 407 colours: a GIF would have to reduce them, a PNG keeps them.
            for (std::int32_t y = 0; y < 11; ++y) {
                // Writes straight into the canvas row and covers the line drawn before. Red is x *
                // 7 and green y * 23, at most 252 and 230, so each position has its own colour.
                // Blue needs the mask: 36 * 10 = 360 becomes 104.
                Colour* pixels = canvas.RgbRow(y);
                for (std::int32_t x = 0; x < 37; ++x) {
                    pixels[x] =
                        Rgb(static_cast<std::uint32_t>(x * 7), static_cast<std::uint32_t>(y * 23),
                            static_cast<std::uint32_t>((x * y) & 0xFF));
                }
            }
        }
        canvas.SetOutputFormat(CanvasFormat::Png);
        canvas.SetQuickCompression(row.Quick);
        EXPECT_EQ(canvas.OutputFormat(), CanvasFormat::Png);
        const fs::path path = folder / (row.Name + ".png");
        canvas.SaveFile(path.string());
        ExpectSameColours(canvas, path);
        // Saving again replaces the file whole.
        canvas.SetPenColour(Rgb(1, 250, 3));
        canvas.PlotLine(0, 10, 36, 0);
        canvas.SaveFile(path.string());
        ExpectSameColours(canvas, path);
    }
}

TEST(PngWrite, AFailedSaveLeavesNothingBehind) {
    const fs::path folder = testing::ScratchFolder("png_write_failed");
    // A folder now holds the very name the canvas is to be saved under.
    fs::create_directory(folder / "in_the_way.png");
    RasterComponent canvas;
    canvas.CreateCanvas(4, 4, Rgb(1, 2, 3));
    canvas.SetOutputFormat(CanvasFormat::Png);
    const std::string path = (folder / "in_the_way.png").string();
    try {
        canvas.SaveFile(path);
        ADD_FAILURE() << "saved over a folder";
    } catch (const LevranoError& error) {
        EXPECT_EQ(error.Number(), ErrorNumber::FileIo);
        EXPECT_EQ(std::string(error.what()),
                  "Cannot write PNG file '" + path + "': it exists and is not an ordinary file");
    }
    const std::string missing = (folder / "no_such_folder" / "plot.png").string();
    // Here the parent folder does not exist. Only the exception's type is checked, not its text.
    EXPECT_THROW(canvas.SaveFile(missing), LevranoError);
    // Only the folder that was in the way: no temporary is left.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

// The quick PNG is compressed in strips and its chunks written without libpng: libpng must
// read back every pixel, whatever the number of rows (one strip or many) and the width.
TEST(PngWrite, QuickPngDecodesWithLibpngToTheSamePixels) {
    const fs::path folder = testing::ScratchFolder("png_write_quick");
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(23);
    struct Size {
        std::int32_t Width;
        std::int32_t Height;
    };
    for (const Size size : {Size{1, 1}, Size{997, 1}, Size{3, 200}, Size{1001, 333}, Size{257, 130},
                            Size{64, 1024}}) {
        SCOPED_TRACE(std::to_string(size.Width) + "x" + std::to_string(size.Height));
        std::vector<Colour> pixels(static_cast<std::size_t>(size.Width) *
                                   static_cast<std::size_t>(size.Height));
        // Runs and noise: both kinds of what deflate meets; some with the unused top byte set,
        // which the file must not show.
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // Pixels go in groups of seven, one orange group followed by two of noise: 0 to 6 are
            // orange, 7 to 20 random, 21 to 27 orange again. The groups run on across row ends.
            pixels[i] = (i / 7) % 3 == 0 ? Rgb(255, 128, 0)
                                         : Rgb(random() & 0xFF, random() & 0xFF, random() & 0xFF);
            pixels[i] |= i % 5 == 0 ? 0xFF000000u : 0u;
        }
        const fs::path path = folder / "quick.png";
        // The same name serves all sizes, so O_TRUNC is needed: without it the tail of a longer
        // earlier file would stay behind a shorter one.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        EncodePng(path.string(), RgbPicture{size.Width, size.Height, pixels, true}, fd);
        // The descriptor belongs to the test. The close must succeed, so EncodePng has to leave it
        // open.
        ASSERT_EQ(::close(fd), 0);

        png_image image{};
        // libpng's simplified interface checks the version field before it reads, so it must be
        // set first.
        image.version = PNG_IMAGE_VERSION;
        ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
        EXPECT_EQ(image.width, static_cast<png_uint_32>(size.Width));
        EXPECT_EQ(image.height, static_cast<png_uint_32>(size.Height));
        // Before a format is chosen this field describes the file: plain 8-bit RGB, with no alpha
        // channel made from the top byte.
        EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
        image.format = PNG_FORMAT_RGB;
        std::vector<png_byte> decoded(PNG_IMAGE_SIZE(image));
        // A row stride of 0 means rows packed without gaps, which the 3 * i indexing below relies
        // on.
        ASSERT_NE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr), 0)
            << image.message;
        // Warnings count as failures too, even when libpng still delivers the pixels.
        EXPECT_EQ(image.warning_or_error, 0u) << image.message;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // The input's top byte is masked off, since every fifth pixel has it set and the file
            // holds only three bytes per pixel.
            differing += Rgb(decoded[3 * i], decoded[3 * i + 1], decoded[3 * i + 2]) !=
                                 (pixels[i] & 0xFFFFFFu)
                             ? 1
                             : 0;
        }
        EXPECT_EQ(differing, 0u);

        // Made row by row, each row asked for once, the same picture gives the same file.
        std::vector<int> asked(static_cast<std::size_t>(size.Height), 0);
        // Keeps the counts right if the encoder asks for rows from several threads.
        std::mutex counting;
        const RgbRowSource rows{size.Width, size.Height, [&](std::int32_t y, Colour* row) {
                                    const std::lock_guard lock(counting);
                                    ++asked[static_cast<std::size_t>(y)];
                                    std::copy_n(
                                        pixels.data() + static_cast<std::size_t>(y) * size.Width,
                                        size.Width, row);
                                }};
        // Compares the complete files, so compressed data and chunk layout must match as well as
        // the pixels.
        EXPECT_EQ(EncodePngBytes(rows),
                  EncodePngBytes(RgbPicture{size.Width, size.Height, pixels, true}));
        // A count of 0 would mean a row never asked for, 2 a row made twice. Only the row source
        // call touches these counts.
        EXPECT_EQ(asked, std::vector<int>(asked.size(), 1));
    }
}

TEST(PngWrite, RowSourceWithoutRowsIsRefused) {
    // The first source has a width of zero and a working function, the second a good size and no
    // function, so each refusal has one cause.
    EXPECT_THROW(EncodePngBytes(RgbRowSource{0, 5, [](std::int32_t, Colour*) {}}), LevranoError);
    EXPECT_THROW(EncodePngBytes(RgbRowSource{5, 5, nullptr}), LevranoError);
}

}  // namespace
}  // namespace levrano::imaging
