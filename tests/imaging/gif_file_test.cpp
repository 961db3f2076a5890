/*
 * Exercises GIF writing, colour reduction and GIF reading with GoogleTest cases that work in
 * scratch folders. The writing tests paint a RasterComponent, save it and compare the canvas with
 * what testing::DecodeGif finds in the file. The reading tests go the other way: they build files
 * byte by byte or through giflib, pass them to ReadGif and compare the result with colours
 * computed from a formula. Saves and loads that must fail have to end in a LevranoError, and exact
 * folder listings then show that no temporary stayed. Because those listings are exact, the
 * folders must start empty, and the tests use differently named ones.
 */
#include "imaging/gif_file.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gif_lib.h>
#include <gtest/gtest.h>

#include "imaging/decoded_image.h"
#include "imaging/raster_component.h"
#include "tests/support/gif_decode.h"
#include "tests/support/samples.h"
#include "util/error.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

/// Every pixel of the canvas against the decoded file.
void ExpectSamePixels(const RasterComponent& canvas, const std::string& path) {
    const testing::DecodedGif gif = testing::DecodeGif(path);
    // The sizes are fatal checks because the loops below use the file's width and height to index
    // the canvas as well. A fatal failure leaves only this helper; the calling test goes on.
    ASSERT_EQ(gif.Width, canvas.CanvasWidth());
    ASSERT_EQ(gif.Height, canvas.CanvasHeight());
    int mismatches = 0;
    for (int y = 0; y < gif.Height; ++y) {
        for (int x = 0; x < gif.Width; ++x) {
            // The count goes up for each differing pixel, but only the first five are printed, so
            // a wholly wrong picture gives a short log and still fails at the end. The coordinates
            // are streamed before std::hex and so stay decimal.
            if (gif.At(x, y) != canvas.PixelAt(x, y) && ++mismatches <= 5) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): file " << std::hex
                              << gif.At(x, y) << ", canvas " << canvas.PixelAt(x, y);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Lists the direct entries, folders included, without descending. The order of a
// directory_iterator is unspecified, so comparing the result with a fixed vector is sound only for
// at most one entry, which is how the tests here use it.
std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    return files;
}

TEST(GifWrite, IndexedCanvasKeepsItsPaletteExactly) {
    const fs::path folder = testing::ScratchFolder("gif_indexed");
    for (int colours : {1, 2, 3, 18, 200, 256}) {
        SCOPED_TRACE(colours);
        RasterComponent canvas;
        canvas.CreateIndexedCanvas(37, 23, Rgb(1, 2, 3));
        // A fixed seed and a plain modulo give the same picture on each run and with each standard
        // library; the standard distributions would not promise that.
        std::mt19937 random(static_cast<unsigned>(colours));
        for (int y = 0; y < 23; ++y) {
            for (int x = 0; x < 37; ++x) {
                const auto i =
                    static_cast<std::uint32_t>(random() % static_cast<unsigned>(colours));
                // Index 0 reuses the background colour, so it adds no palette entry. The others
                // differ in red, and the one with red 1 is (1, 254, 7), not the background (1, 2,
                // 3), so the canvas never needs more than `colours` entries.
                canvas.SetPenColour(i == 0 ? Rgb(1, 2, 3) : Rgb(i, 255 - i, (i * 7) & 255));
                canvas.PlotPixel(x, y);
            }
        }
        const std::string path =
            (folder / ("indexed_" + std::to_string(colours) + ".gif")).string();
        canvas.SaveFile(path);
        ExpectSamePixels(canvas, path);
        // The palette is the smallest power of two that holds the colours.
        int expected = 2;
        // Counts from the canvas palette and not from `colours`, since 851 random pixels need not
        // hit all 256 values. With 18 entries, `expected` goes 2, 4, 8, 16, 32; a single entry
        // stays at 2, the smallest table a GIF can describe.
        while (expected < static_cast<int>(canvas.Palette().size())) {
            expected *= 2;
        }
        EXPECT_EQ(testing::DecodeGif(path).PaletteSize, expected);
    }
}

TEST(GifWrite, FileIsGif89a) {
    const fs::path folder = testing::ScratchFolder("gif_version");
    RasterComponent canvas;
    canvas.CreateCanvas(3, 2, 0);
    const std::string path = (folder / "v.gif").string();
    canvas.SaveFile(path);
    std::ifstream in(path, std::ios::binary);
    // The buffer starts as six zero bytes, so a file shorter than its signature fails the
    // comparison too.
    std::string head(6, '\0');
    in.read(head.data(), 6);
    EXPECT_EQ(head, "GIF89a");
}

TEST(GifWrite, TrueColourWithFewColoursIsExact) {
    const fs::path folder = testing::ScratchFolder("gif_truecolour");
    RasterComponent canvas;
    canvas.CreateCanvas(768, 256, Rgb(255, 255, 255));
    // Plot-like content with 253 colours: bars, lines, grey, text.
    for (int x = 0; x < 768; ++x) {
        // 37 and 250 share no factor, so 768 columns run through all 250 values of h. With white,
        // red and grey that makes the 253 colours, few enough for a palette without loss.
        const auto h = static_cast<std::uint32_t>((x * 37) % 250);
        canvas.SetPenColour(Rgb(h, 255 - h, 48));
        // The tallest bar has h = 249 and ends at row 255 - 124 = 131, so the bars leave the upper
        // rows to the white ground, the text and the box.
        canvas.PlotLine(x, 255, x, 255 - static_cast<int>(h) / 2);
    }
    canvas.PlotText("Levrano 0123456789", 100, 3, Rgb(255, 0, 0));
    canvas.SetFillColour(Rgb(190, 190, 190));
    canvas.PlotBox(0, 0, 50, 40);
    const std::string path = (folder / "plot.gif").string();
    canvas.SaveFile(path);
    ExpectSamePixels(canvas, path);
    // Exactly 256 colours still fit.
    RasterComponent full;
    full.CreateCanvas(16, 16, 0);
    // The 16 x 16 canvas has exactly 256 pixels and each gets its own red value. The starting
    // colour is fully painted over; were one pixel of it left, it could count as a further colour.
    for (int i = 0; i < 256; ++i) {
        full.RgbRow(i / 16)[i % 16] = Rgb(static_cast<std::uint32_t>(i), 3, 200);
    }
    const std::string fullPath = (folder / "full.gif").string();
    full.SaveFile(fullPath);
    ExpectSamePixels(full, fullPath);
}

TEST(GifWrite, ManyColoursAreQuantizedClosely) {
    const fs::path folder = testing::ScratchFolder("gif_quantized");
    RasterComponent canvas;
    canvas.CreateCanvas(128, 96, 0);
    // A smooth two-way gradient with about 12,000 colours plus a few flat patches.
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 128; ++x) {
            canvas.RgbRow(y)[x] =
                Rgb(static_cast<std::uint32_t>(2 * x), static_cast<std::uint32_t>(y * 255 / 95),
                    static_cast<std::uint32_t>((x + y) & 255));
        }
    }
    canvas.SetFillColour(Rgb(255, 255, 255));
    canvas.PlotBox(0, 0, 10, 10);
    canvas.SetFillColour(Rgb(200, 30, 90));
    canvas.PlotBox(100, 60, 20, 20);
    const std::string path = (folder / "many.gif").string();
    canvas.SaveFile(path);
    // The size is checked before any pixel is read, because the loops below use the fixed 128 x 96
    // for both the file and the canvas.
    const testing::DecodedGif gif = testing::DecodeGif(path);
    ASSERT_EQ(gif.Width, 128);
    ASSERT_EQ(gif.Height, 96);
    double total = 0;
    int worst = 0;
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 128; ++x) {
            const Colour a = gif.At(x, y);
            const Colour b = canvas.PixelAt(x, y);
            // Shifting by 0, 8 and 16 bits takes the three channels apart, so each is compared by
            // itself. The result doesn't depend on which channel sits in which byte.
            for (int shift : {0, 8, 16}) {
                const int d = std::abs(static_cast<int>((a >> shift) & 255) -
                                       static_cast<int>((b >> shift) & 255));
                total += d;
                worst = std::max(worst, d);
            }
        }
    }
    // Some loss is unavoidable with thousands of colours in 256 entries, so the test sets limits:
    // a mean below 6 steps over 128 x 96 x 3 channel values, and no single channel off by more
    // than 24.
    EXPECT_LT(total / (128.0 * 96 * 3), 6.0);
    EXPECT_LE(worst, 24);
    // A flat patch comes out flat.
    for (int y = 60; y < 80; ++y) {
        for (int x = 100; x < 120; ++x) {
            ASSERT_EQ(gif.At(x, y), gif.At(100, 60));
        }
    }
}

TEST(GifReduce, DitheringKeepsLocalAveragesCloser) {
    // Two-way gradient with thousands of colours; 8x8 block averages of the dithered result
    // follow the source better than plain nearest-colour mapping, which bands.
    constexpr int kWidth = 256;
    constexpr int kHeight = 128;
    std::vector<Colour> pixels;
    // Pixels are appended row by row, which is the order that `y * kWidth + x` relies on below.
    // The channels reach at most 255, 254 and (255 + 381) / 4 = 159, so none wraps around.
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            pixels.push_back(Rgb(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(2 * y),
                                 static_cast<std::uint32_t>((x + 3 * y) / 4)));
        }
    }
    // Gives the mean difference between block averages, per block and channel. Signed errors
    // cancel inside a block before std::abs is taken: for a source of 100, a block half 96 and
    // half 104 scores 0, while a block of plain 96 scores 4. That is why dithering, which may be
    // worse pixel by pixel, should win here.
    auto blockError = [&](const ReducedColours& reduced) {
        double total = 0;
        for (int by = 0; by < kHeight; by += 8) {
            for (int bx = 0; bx < kWidth; bx += 8) {
                for (int shift : {0, 8, 16}) {
                    double source = 0;
                    double result = 0;
                    for (int y = by; y < by + 8; ++y) {
                        for (int x = bx; x < bx + 8; ++x) {
                            const std::size_t i = static_cast<std::size_t>(y * kWidth + x);
                            source += (pixels[i] >> shift) & 255;
                            result += (reduced.Palette[reduced.Indices[i]] >> shift) & 255;
                        }
                    }
                    total += std::abs(source - result) / 64;
                }
            }
        }
        // Evaluated from left to right: 256 / 8 * 128 / 8 is 512 blocks, times 3 channels is 1536
        // terms. Both sizes have to stay multiples of 8, or the block loops would read past the
        // last row or column.
        return total / (kWidth / 8 * kHeight / 8 * 3);
    };
    const ReducedColours plain = ReduceColours(pixels, kWidth);
    const ReducedColours dithered = ReduceColours(pixels, kWidth, true);
    // If either result were exact, no colours would have been reduced and the comparison of the
    // errors would mean nothing.
    ASSERT_FALSE(plain.Exact);
    ASSERT_FALSE(dithered.Exact);
    EXPECT_LT(blockError(dithered), blockError(plain));
    EXPECT_LT(blockError(dithered), 1.0);
    // A new canvas starts with dithering off, so it has to be asked for.
    EXPECT_FALSE(RasterComponent().Dithering());
}

TEST(GifWrite, ExistingFileIsReplacedAndNoTemporaryStays) {
    const fs::path folder = testing::ScratchFolder("gif_replace");
    const fs::path path = folder / "out.gif";
    {
        // The inner scope closes the stream, so the old content is on disk before the save
        // replaces it.
        std::ofstream old(path);
        old << "an older, much longer file than the new one will be ..............................";
    }
    RasterComponent canvas;
    canvas.CreateIndexedCanvas(5, 5, Rgb(0, 0, 255));
    canvas.SaveFile(path.string());
    ExpectSamePixels(canvas, path.string());
    // The listing must hold the target alone, which catches a temporary left beside it under
    // whatever name.
    EXPECT_EQ(FilesIn(folder), std::vector<fs::path>{path});
}

// Expects a save to fail with FileIo and a message containing the path the caller asked for, so an
// error naming only a temporary would not pass. Other exception types aren't caught here and fail
// the running test.
void ExpectSaveFails(const RasterComponent& canvas, const std::string& path) {
    try {
        canvas.SaveFile(path);
        ADD_FAILURE() << "no error saving " << path;
    } catch (const LevranoError& e) {
        EXPECT_EQ(e.Number(), ErrorNumber::FileIo);
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

TEST(GifWrite, FailingSaveLeavesNoFileAndSaysWhy) {
    const fs::path folder = testing::ScratchFolder("gif_unwritable");
    RasterComponent canvas;
    canvas.CreateCanvas(4, 4, 0);
    // A "folder" that is a file cannot take any file, not even for root.
    {
        std::ofstream file(folder / "plain");
        file << "x";
    }
    ExpectSaveFails(canvas, (folder / "plain" / "denied.gif").string());
    EXPECT_EQ(FilesIn(folder), std::vector<fs::path>{folder / "plain"});
    // Root ignores permission bits, so the locked folder would accept the file and the check would
    // fail for the wrong reason.
    if (::geteuid() != 0) {
        const fs::path locked = folder / "locked";
        fs::create_directory(locked);
        // Read and execute without write still lets the folder be listed and entered, but no entry
        // can be created in it.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        ExpectSaveFails(canvas, (locked / "denied.gif").string());
        fs::permissions(locked, fs::perms::owner_all);
        EXPECT_TRUE(FilesIn(locked).empty());
    }
}

TEST(GifWrite, FailuresRemoveTheTemporary) {
    const fs::path folder = testing::ScratchFolder("gif_failures");
    RasterComponent canvas;
    canvas.CreateCanvas(4, 4, 0);
    // The destination is a folder: the rename fails after the file was written.
    fs::create_directory(folder / "taken.gif");
    EXPECT_THROW(canvas.SaveFile((folder / "taken.gif").string()), LevranoError);
    // A missing folder and a path without a file name.
    EXPECT_THROW(canvas.SaveFile((folder / "missing" / "x.gif").string()), LevranoError);
    EXPECT_THROW(canvas.SaveFile(folder.string() + "/"), LevranoError);
    // Checked after all three failures at once: the folder that blocked the rename is still there
    // and nothing else has appeared.
    EXPECT_EQ(FilesIn(folder), std::vector<fs::path>{folder / "taken.gif"});
    // A pipe (as any device) is never replaced by the rename.
    const fs::path pipe = folder / "pipe.gif";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Nobody reads from this pipe, so a save that simply opened it for writing would block. The
    // refusal has to come before that.
    EXPECT_THROW(canvas.SaveFile(pipe.string()), LevranoError);
    EXPECT_TRUE(fs::is_fifo(pipe));
    fs::remove(pipe);
    // No canvas at all.
    RasterComponent none;
    EXPECT_THROW(none.SaveFile((folder / "none.gif").string()), LevranoError);
}

TEST(GifWrite, RefusesPicturesBeyondTheFormat) {
    const fs::path folder = testing::ScratchFolder("gif_limits");
    RasterComponent canvas;
    // GIF stores width and height in 16 bits each, so 65535 is the largest side and 70000 can't be
    // expressed.
    canvas.CreateIndexedCanvas(70000, 1, 0);
    EXPECT_THROW(canvas.SaveFile((folder / "wide.gif").string()), LevranoError);
    const std::vector<std::uint8_t> indices = {0, 1, 2, 3};
    const std::vector<Colour> palette = {0, 1};
    // The indices 2 and 3 point past a palette of two colours. WriteGif must refuse them, as a
    // file holding them would name colours that don't exist.
    EXPECT_THROW(WriteGif((folder / "bad.gif").string(), {2, 2, indices, palette}), LevranoError);
    EXPECT_TRUE(FilesIn(folder).empty());
}

TEST(GifWrite, CanvasesSaveInParallel) {
    const fs::path folder = testing::ScratchFolder("gif_parallel");
    std::vector<RasterComponent> canvases(4);
    for (std::size_t i = 0; i < canvases.size(); ++i) {
        canvases[i].CreateIndexedCanvas(300, 200, Rgb(255, 255, 255));
        for (int y = 0; y < 200; ++y) {
            std::uint8_t* row = canvases[i].IndexRow(y);
            for (int x = 0; x < 300; ++x) {
                // Red takes 18 values and blue 10, so with white a canvas needs at most 181
                // entries. The term i * 40 shifts the bands per canvas: at x = 0, red is 0, 56,
                // 112 and 168 for the four canvases, so data mixed up between threads would show
                // as wrong pixels.
                row[x] = canvases[i].PaletteIndex(
                    Rgb(static_cast<std::uint32_t>(((x / 17) * 13 + i * 40) % 18 * 14), 0,
                        static_cast<std::uint32_t>(y / 20)));
            }
        }
    }
    std::vector<std::thread> workers;
    // Sized before the threads start and never resized, and each worker writes only its own
    // element, so no lock is needed.
    std::vector<std::string> errors(canvases.size());
    for (std::size_t i = 0; i < canvases.size(); ++i) {
        // The index is captured by value because the loop variable moves on while the thread runs.
        // The rest is captured by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, i] {
            try {
                canvases[i].SaveFile((folder / ("map" + std::to_string(i) + ".gif")).string());
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the whole program, so the text
                // is kept and checked after the join.
                errors[i] = e.what();
            }
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    for (std::size_t i = 0; i < canvases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(errors[i], "");
        ExpectSamePixels(canvases[i], (folder / ("map" + std::to_string(i) + ".gif")).string());
    }
}

TEST(GifReduce, ExactPaletteFollowsFirstAppearance) {
    const std::vector<Colour> pixels = {Rgb(9, 9, 9), Rgb(1, 1, 1), Rgb(9, 9, 9), Rgb(5, 0, 0)};
    const ReducedColours reduced = ReduceColours(pixels, 4);
    EXPECT_TRUE(reduced.Exact);
    EXPECT_EQ(reduced.Palette, (std::vector<Colour>{Rgb(9, 9, 9), Rgb(1, 1, 1), Rgb(5, 0, 0)}));
    // The repeated (9, 9, 9) gets index 0 again and takes no new entry, so the third colour has
    // index 2.
    EXPECT_EQ(reduced.Indices, (std::vector<std::uint8_t>{0, 1, 0, 2}));
    // The first 256 entries differ in red and the last is (0, 1, 0), which makes 257 different
    // colours, one more than an exact palette can hold.
    std::vector<Colour> many(257);
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i] = Rgb(static_cast<std::uint32_t>(i & 255), static_cast<std::uint32_t>(i >> 8), 0);
    }
    const ReducedColours quantized = ReduceColours(many, 257);
    EXPECT_FALSE(quantized.Exact);
    EXPECT_LE(quantized.Palette.size(), 256u);
    EXPECT_EQ(quantized.Indices.size(), many.size());
}

TEST(GifReduce, ExactColoursGiveUpOnlyOnA257thColour) {
    // Where the 257th colour turns up: first rows, or long after them.
    for (const std::size_t at : {std::size_t{600}, std::size_t{100000}, std::size_t{0}}) {
        SCOPED_TRACE(at);
        // The filler colour and the 255 colours at positions 250 to 504 make exactly 256. Both
        // extra positions, 600 and 100000, lie outside that range, so the 257th colour overwrites
        // none of the others. Position 0 stands for the run without an extra colour, which must
        // succeed.
        std::vector<Colour> pixels(200000, Rgb(7, 7, 7));
        for (std::size_t i = 0; i < 255; ++i) {
            pixels[250 + i] = Rgb(static_cast<std::uint32_t>(i), 1, 2);
        }
        if (at != 0) {
            pixels[at] = Rgb(1, 2, 3);  // the 257th
        }
        const std::optional<ReducedColours> exact = ExactColours(pixels);
        if (at != 0) {
            EXPECT_FALSE(exact.has_value());
            continue;
        }
        ASSERT_TRUE(exact.has_value());
        EXPECT_TRUE(exact->Exact);
        ASSERT_EQ(exact->Palette.size(), 256u);
        ASSERT_EQ(exact->Indices.size(), pixels.size());
        for (std::size_t i = 0; i < pixels.size(); i += 997) {
            EXPECT_EQ(exact->Palette[exact->Indices[i]], pixels[i]) << i;
        }
        // The last pixel has the filler colour, which is also the first one seen and so owns entry
        // 0.
        EXPECT_EQ(exact->Indices.back(), 0);
    }
}

TEST(GifWrite, FilesWrittenTogetherAreTheSavedFiles) {
    const fs::path folder = testing::ScratchFolder("gif_prepared");
    std::vector<RasterComponent> canvases(2);
    std::vector<fs::path> saved;
    std::vector<OutputFile> files;
    for (const bool indexed : {false, true}) {
        // Each kind has its own canvas in a vector that outlives the loop, because the canvases
        // are needed again for the pixel comparison after writing.
        RasterComponent& canvas = canvases[indexed ? 1 : 0];
        if (indexed) {
            canvas.CreateIndexedCanvas(19, 7, Rgb(9, 8, 7));
        } else {
            canvas.CreateCanvas(19, 7, Rgb(9, 8, 7));
        }
        canvas.SetPenColour(Rgb(200, 10, 10));
        canvas.PlotLine(0, 0, 18, 6);
        const std::string kind = indexed ? "indexed" : "true";
        saved.push_back(folder / (kind + "_saved.gif"));
        canvas.SaveFile(saved.back().string());
        files.push_back(canvas.OutputFor((folder / (kind + "_written.gif")).string()));
    }
    // Starts as true so that a callback that never runs for some file fails the check below
    // instead of passing unnoticed.
    std::vector<bool> seenBeforeCheck(files.size(), true);
    WriteAllOrNothing(files, [&](std::size_t i) {
        // Nothing is in place while the outcomes are still being looked at.
        seenBeforeCheck[i] = fs::exists(files[i].Path);
    });
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].Path);
        EXPECT_FALSE(seenBeforeCheck[i]);
        std::ifstream a(saved[i], std::ios::binary);
        std::ifstream b(files[i].Path, std::ios::binary);
        const std::string savedBytes{std::istreambuf_iterator<char>(a), {}};
        const std::string writtenBytes{std::istreambuf_iterator<char>(b), {}};
        // Compares whole files and not just pixels: both ways of writing must produce the same
        // bytes.
        EXPECT_EQ(savedBytes, writtenBytes);
        ExpectSamePixels(canvases[i], files[i].Path);
    }
    // Writing refuses what saving refuses, and then leaves nothing behind, not even the
    // temporaries of the files that could have been written.
    const fs::path dropped = testing::ScratchFolder("gif_prepared_dropped");
    fs::create_directory(dropped / "in_the_way.gif");
    RasterComponent small;
    small.CreateIndexedCanvas(5, 5, Rgb(1, 2, 3));
    // The first file could be written alone, but the second can't replace a folder. Seeing no
    // never.gif afterwards shows that one failure holds back the whole group.
    const std::vector<OutputFile> blocked{small.OutputFor((dropped / "never.gif").string()),
                                          small.OutputFor((dropped / "in_the_way.gif").string())};
    EXPECT_THROW(WriteAllOrNothing(blocked), LevranoError);
    EXPECT_EQ(FilesIn(dropped), std::vector<fs::path>{dropped / "in_the_way.gif"});
    // The listing above doesn't look inside the folder, so its content is checked separately.
    EXPECT_TRUE(fs::is_empty(dropped / "in_the_way.gif"));
}

// ---- Reading ----

Colour BitmapPixel(const DecodedImage& bitmap, int x, int y) {
    // A row holds three bytes per pixel, red first, so pixel x = 2 starts at byte 6. This fits
    // only images of 3 channels with 8 bits each.
    const auto row = bitmap.Row8(y);
    const auto i = static_cast<std::size_t>(3 * x);
    return Rgb(row[i], row[i + 1], row[i + 2]);
}

// The unnamed stream is closed at the end of the statement, so the file is complete on return.
// Opening it cuts off older content, which lets tests write one path again and again.
void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened gives an empty vector and no error, so callers have to check the
// size.
std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A hand-made GIF: a `width` x `height` screen and image, a global palette of `paletteSize`
/// grey entries (0 for none) and the given LZW code size and data sub-blocks.
std::vector<std::uint8_t> HandMadeGif(int width, int height, int paletteSize, int codeSize,
                                      const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out{'G', 'I', 'F', '8', '9', 'a'};
    // GIF numbers are stored low byte first: 300 is written as 0x2C, 0x01.
    auto put16 = [&](int v) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    };
    put16(width);
    put16(height);
    // Finds the exponent of the table size, as GIF palettes hold a power of two. Two entries give
    // bits = 1 and the flag byte 0x80; sixteen would give bits = 4 and 0x83. With no palette the
    // flag byte is 0 and the table is skipped.
    int bits = 1;
    while ((1 << bits) < paletteSize) {
        ++bits;
    }
    out.push_back(paletteSize > 0 ? static_cast<std::uint8_t>(0x80 | (bits - 1)) : 0);
    out.push_back(0);
    out.push_back(0);
    // Runs to the full power of two and not to `paletteSize`, because a reader works out the
    // table's length from the flag byte.
    for (int i = 0; paletteSize > 0 && i < (1 << bits); ++i) {
        const auto grey = static_cast<std::uint8_t>(i * 40);
        out.insert(out.end(), {grey, grey, grey});
    }
    out.push_back(0x2C);
    put16(0);
    put16(0);
    put16(width);
    put16(height);
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(codeSize));
    // The data goes in unchecked, with its block lengths and closing zero supplied by the caller.
    // This is what allows files whose pixels don't fit their header.
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(0x3B);
    return out;
}

/// Writes `rows` x `columns` pixels whose index is (3x + 5y) mod 16 through giflib, with a
/// 16-colour palette either global or local, rows stored in interlaced order when asked.
void WriteTestGif(const fs::path& path, int width, int height, bool interlaced, bool localMap) {
    std::array<GifColorType, 16> colours{};
    for (int i = 0; i < 16; ++i) {
        colours[static_cast<std::size_t>(i)] = {static_cast<GifByteType>(i * 16 + 1),
                                                static_cast<GifByteType>(255 - i * 9),
                                                static_cast<GifByteType>(i * 5)};
    }
    int error = 0;
    // The `false` lets giflib overwrite an existing file; the layout test writes the same path for
    // each of its cases.
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    ASSERT_NE(gif, nullptr) << GifErrorString(error);
    ColorMapObject* global = localMap ? nullptr : GifMakeMapObject(16, colours.data());
    ColorMapObject* local = localMap ? GifMakeMapObject(16, colours.data()) : nullptr;
    ASSERT_EQ(EGifPutScreenDesc(gif, width, height, 4, 0, global), GIF_OK);
    ASSERT_EQ(EGifPutImageDesc(gif, 0, 0, width, height, interlaced, local), GIF_OK);
    // giflib stores rows in the order they are handed over, even with the interlace flag set, so
    // the order has to be worked out here. For 10 rows the four passes give 0, 8, then 4, then 2,
    // 6, then 1, 3, 5, 7, 9.
    std::vector<int> order;
    if (interlaced) {
        for (const auto& [first, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
            for (int y = first; y < height; y += step) {
                order.push_back(y);
            }
        }
    } else {
        for (int y = 0; y < height; ++y) {
            order.push_back(y);
        }
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(width));
    for (int y : order) {
        for (int x = 0; x < width; ++x) {
            // The pattern depends on the display row y and not on the row's place in the file, so
            // a reader that fails to undo the interlacing gets other colours.
            line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>((3 * x + 5 * y) % 16);
        }
        ASSERT_EQ(EGifPutLine(gif, line.data(), width), GIF_OK);
    }
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    // giflib keeps its own copies of the maps, so these two still belong to this function. One of
    // them is null, which GifFreeMapObject accepts.
    GifFreeMapObject(global);
    GifFreeMapObject(local);
}

// The colour a reader should find at (x, y). It repeats the index and palette formulas of
// WriteTestGif and must change together with them: (4, 1) gives index 17 % 16 = 1 and the colour
// (17, 246, 5).
Colour TestGifColour(int x, int y) {
    const auto i = static_cast<std::uint32_t>((3 * x + 5 * y) % 16);
    return Rgb(i * 16 + 1, 255 - i * 9, i * 5);
}

TEST(GifRead, SavedCanvasesLoadBackWithExactColours) {
    const fs::path folder = testing::ScratchFolder("gif_read_roundtrip");
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "indexed" : "true colour");
        RasterComponent canvas;
        if (indexed) {
            canvas.CreateIndexedCanvas(29, 17, Rgb(250, 240, 230));
        } else {
            canvas.CreateCanvas(29, 17, Rgb(250, 240, 230));
        }
        std::mt19937 random(7);
        for (int y = 0; y < 17; ++y) {
            for (int x = 0; x < 29; ++x) {
                // At most 200 colours plus the background stay within 256, so neither kind of
                // canvas loses colours and the comparison can be exact.
                const auto i = static_cast<std::uint32_t>(random() % 200);
                canvas.SetPenColour(Rgb(i, 255 - i, (i * 13) & 255));
                canvas.PlotPixel(x, y);
            }
        }
        const std::string path = (folder / (indexed ? "indexed.gif" : "true.gif")).string();
        canvas.SaveFile(path);

        RasterComponent loaded;
        loaded.LoadFile(path);
        ASSERT_EQ(loaded.CanvasWidth(), 29);
        ASSERT_EQ(loaded.CanvasHeight(), 17);
        int mismatches = 0;
        for (int y = 0; y < 17; ++y) {
            for (int x = 0; x < 29; ++x) {
                if (loaded.PixelAt(x, y) != canvas.PixelAt(x, y) && ++mismatches <= 5) {
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(GifRead, InterlacedAndLocalPaletteImagesComeOutInDisplayOrder) {
    const fs::path folder = testing::ScratchFolder("gif_read_layout");
    struct Case {
        const char* name;
        int width;
        int height;
        bool interlaced;
        bool localMap;
    };
    // The heights matter for the interlaced cases: 19 and 10 rows use all four passes, while a
    // single row leaves the last three empty.
    for (const Case& c :
         {Case{"plain", 7, 5, false, false}, Case{"interlaced", 11, 19, true, false},
          Case{"one interlaced row", 3, 1, true, false},
          Case{"interlaced local palette", 6, 10, true, true},
          Case{"local palette", 4, 4, false, true}}) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder / "picture.gif";
        WriteTestGif(path, c.width, c.height, c.interlaced, c.localMap);
        const DecodedImage bitmap = ReadGif(path.string());
        ASSERT_EQ(bitmap.Width, c.width);
        ASSERT_EQ(bitmap.Height, c.height);
        EXPECT_EQ(bitmap.Channels, 3);
        EXPECT_EQ(bitmap.ValueBits, 8);
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                ASSERT_EQ(BitmapPixel(bitmap, x, y), TestGifColour(x, y)) << x << ", " << y;
            }
        }
    }
}

TEST(GifRead, HandMadeFileDecodesExactly) {
    // Indices 0, 1 with code size 2: clear (4), 0, 1, end (5) in 3-bit codes, low bits first.
    const fs::path path = testing::ScratchFolder("gif_read_hand") / "two.gif";
    // The leading 0x02 counts the data bytes and the last 0x00 ends the blocks. 0x44 holds 4 in
    // its low three bits, then 0, then two bits of the next code; the lowest bit of 0x0A completes
    // that code to 1, and the three bits above it are 5.
    WriteBytes(path, HandMadeGif(2, 1, 2, 2, {0x02, 0x44, 0x0A, 0x00}));
    const DecodedImage bitmap = ReadGif(path.string());
    ASSERT_EQ(bitmap.Width, 2);
    ASSERT_EQ(bitmap.Height, 1);
    EXPECT_EQ(BitmapPixel(bitmap, 0, 0), Rgb(0, 0, 0));
    EXPECT_EQ(BitmapPixel(bitmap, 1, 0), Rgb(40, 40, 40));
}

TEST(GifRead, BadFilesThrowClearErrors) {
    const fs::path folder = testing::ScratchFolder("gif_read_bad");
    // Indices 0, 3 against a palette of two colours.
    const std::vector<std::uint8_t> beyondPalette =
        HandMadeGif(2, 1, 2, 2, {0x02, 0xC4, 0x0A, 0x00});
    // This file and the next three keep the sound two-pixel data and spoil only the palette or the
    // size, so the error can come from nothing else.
    const std::vector<std::uint8_t> noPalette = HandMadeGif(2, 1, 0, 2, {0x02, 0x44, 0x0A, 0x00});
    const std::vector<std::uint8_t> zeroWidth = HandMadeGif(0, 1, 2, 2, {0x02, 0x44, 0x0A, 0x00});
    const std::vector<std::uint8_t> huge =
        HandMadeGif(65535, 65535, 2, 2, {0x02, 0x44, 0x0A, 0x00});
    // 400 million pixels at three bytes each would take 1.2 GB, claimed by a file of 35 bytes. The
    // size has to be weighed against the file's length, as the numbers alone are valid.
    const std::vector<std::uint8_t> bigForItsSize =
        HandMadeGif(20000, 20000, 2, 2, {0x02, 0x44, 0x0A, 0x00});
    std::vector<std::uint8_t> noImage{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B};
    // The data decodes to two pixels where 4 x 4 needs sixteen, so it runs out within the first
    // row.
    std::vector<std::uint8_t> shortData = HandMadeGif(4, 4, 2, 2, {0x02, 0x44, 0x0A, 0x00});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ErrorNumber number;
        const char* text;
    };
    const std::vector<Case> cases{
        {"beyond palette", beyondPalette, ErrorNumber::Corrupt, "palette entry 3 of 2"},
        {"no palette", noPalette, ErrorNumber::Corrupt, "no palette"},
        {"zero width", zeroWidth, ErrorNumber::Corrupt, "0x1"},
        {"huge", huge, ErrorNumber::Overflow, ""},
        {"no image", noImage, ErrorNumber::Corrupt, "no image"},
        {"big for its size", bigForItsSize, ErrorNumber::Corrupt, "cannot hold a 20000x20000"},
        {"too little data", shortData, ErrorNumber::Corrupt, "row"},
        {"not a gif", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ErrorNumber::Unsupported, ""},
        {"empty", {}, ErrorNumber::Corrupt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder / "bad.gif";
        WriteBytes(path, c.bytes);
        try {
            (void)ReadGif(path.string());
            ADD_FAILURE() << "no error";
        } catch (const LevranoError& e) {
            // The number lets callers tell damaged, unsupported and oversized files apart, while
            // the message must give the reason and also name the file.
            EXPECT_EQ(e.Number(), c.number) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
    try {
        (void)ReadGif((folder / "missing.gif").string());
        ADD_FAILURE() << "no error";
    } catch (const LevranoError& e) {
        // A file that can't be opened is reported as FileIo, not as Corrupt, which is kept for
        // content that was read.
        EXPECT_EQ(e.Number(), ErrorNumber::FileIo);
    }
}

TEST(GifRead, EveryTruncationThrowsOrGivesTheWholePicture) {
    const fs::path folder = testing::ScratchFolder("gif_read_truncated");
    const fs::path whole = folder / "whole.gif";
    WriteTestGif(whole, 13, 9, true, false);
    const std::vector<std::uint8_t> bytes = ReadBytes(whole);
    ASSERT_GT(bytes.size(), 40u);
    int thrown = 0;
    // Cuts the file at each length from 0 to one byte short of the whole. A picture that does come
    // back must be complete, so rows left blank or half filled are not accepted.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        const fs::path path = folder / "cut.gif";
        WriteBytes(path, {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)});
        try {
            const DecodedImage bitmap = ReadGif(path.string());
            // Only the trailer (and the final empty sub-block) may be missing.
            EXPECT_GE(length, bytes.size() - 2);
            for (int y = 0; y < 9; ++y) {
                for (int x = 0; x < 13; ++x) {
                    ASSERT_EQ(BitmapPixel(bitmap, x, y), TestGifColour(x, y));
                }
            }
        } catch (const LevranoError& e) {
            ++thrown;
            EXPECT_NE(e.Number(), ErrorNumber::None);
        }
    }
    // Only the two longest cuts may succeed, so at least all the others must have thrown.
    // Exceptions of another type aren't caught above and would fail the test.
    EXPECT_GE(thrown, static_cast<int>(bytes.size()) - 2);
}

}  // namespace
}  // namespace levrano::imaging
