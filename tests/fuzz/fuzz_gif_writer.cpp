// Draws a random small canvas, saves it as a GIF, decodes the file again and checks that every
// pixel kept its colour whenever the canvas has at most 256 colours.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fuzzer/FuzzedDataProvider.h>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gif_lib.h>

#include "imaging/raster_component.h"
#include "tests/fuzz/fuzz_support.h"
#include "util/error.h"

namespace {

using levrano::LevranoError;
using levrano::fuzz::Check;
using levrano::fuzz::Fail;
using levrano::imaging::Colour;
using levrano::imaging::RasterComponent;

// The first image of a GIF as plain colours, row by row from the top, so that it can be compared
// index by index with the canvas.
struct Decoded {
    int Width = 0;
    int Height = 0;
    std::vector<Colour> Pixels;
};

// Reads the file back with giflib, independently of the code that wrote it. The steps build on
// each other: later lines use the pointers and sizes that the earlier checks have passed, so a
// failed Check must not return.
Decoded DecodeGif(const std::string& path) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    Check(gif != nullptr, "the written GIF does not open");
    if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
        DGifCloseFile(gif, &error);
        Fail("the written GIF does not decode");
    }
    const SavedImage& image = gif->SavedImages[0];
    // An image's own palette takes precedence over the file's global one.
    const ColorMapObject* map =
        image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif->SColorMap;
    Check(map != nullptr, "the written GIF has no palette");
    // The loop below reads one index for each screen pixel, so a smaller image would make it run
    // past RasterBits.
    Check(image.ImageDesc.Left == 0 && image.ImageDesc.Top == 0 &&
              image.ImageDesc.Width == gif->SWidth && image.ImageDesc.Height == gif->SHeight,
          "the written GIF's image does not cover its screen");
    Decoded out;
    out.Width = gif->SWidth;
    out.Height = gif->SHeight;
    const std::size_t count =
        static_cast<std::size_t>(out.Width) * static_cast<std::size_t>(out.Height);
    out.Pixels.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int index = image.RasterBits[i];
        if (index >= map->ColorCount) {
            DGifCloseFile(gif, &error);
            Fail("a pixel of the written GIF indexes past its palette");
        }
        const GifColorType c = map->Colors[index];
        out.Pixels.push_back(levrano::imaging::Rgb(c.Red, c.Green, c.Blue));
    }
    // Closing frees the palette and the indices, so the colours have been copied out by now.
    DGifCloseFile(gif, &error);
    return out;
}

/// Applies up to 64 random drawing operations. Returns false when an indexed canvas ran out of
/// palette entries, the one failure that drawing may give.
bool Draw(FuzzedDataProvider& in, RasterComponent& canvas, const std::vector<Colour>& colours) {
    // Needs at least one colour: with an empty list, size() - 1 would wrap to a huge bound. The
    // caller makes the list at least one long.
    const auto pick = [&] {
        return colours[in.ConsumeIntegralInRange<std::size_t>(0, colours.size() - 1)];
    };
    // The canvas starts at 1 to 48 pixels a side, so -8 to 72 reaches past each edge and exercises
    // the clipping.
    const auto coord = [&] { return in.ConsumeIntegralInRange<std::int32_t>(-8, 72); };
    const int operations = in.ConsumeIntegralInRange(0, 64);
    try {
        // Once the input is used up the provider returns the lowest value of a range, so further
        // rounds would just repeat operation 0.
        for (int op = 0; op < operations && in.remaining_bytes() > 0; ++op) {
            switch (in.ConsumeIntegralInRange(0, 9)) {
                case 0: {
                    canvas.SetPenColour(pick());
                    // Held in a variable because C++ does not fix the order in which arguments are
                    // evaluated. With two coord() calls in one argument list, the same input could
                    // draw differently under another compiler. The other cases do the same.
                    const std::int32_t x = coord();
                    canvas.PlotPixel(x, coord());
                    break;
                }
                case 1: {
                    canvas.SetPenColour(pick());
                    const std::int32_t x1 = coord();
                    const std::int32_t y1 = coord();
                    const std::int32_t x2 = coord();
                    canvas.PlotLine(x1, y1, x2, coord());
                    break;
                }
                case 2: {
                    canvas.SetFillColour(pick());
                    const std::int32_t x = coord();
                    const std::int32_t y = coord();
                    const std::int32_t w = coord();
                    canvas.PlotBox(x, y, w, coord());
                    break;
                }
                case 3: {
                    // Sizes of zero and below are included, and the text may hold arbitrary bytes;
                    // drawing must cope with both.
                    canvas.SetTextSize(in.ConsumeIntegralInRange(-2, 24));
                    const Colour colour = pick();
                    const std::string text = in.ConsumeRandomLengthString(12);
                    const std::int32_t x = coord();
                    canvas.PlotText(text, x, coord(), colour);
                    Check(canvas.TextWidth(text) >= 0, "negative text width");
                    break;
                }
                case 4: {
                    // The whole-canvas painters' fast path: one row, part of it.
                    const std::int32_t y =
                        in.ConsumeIntegralInRange<std::int32_t>(0, canvas.CanvasHeight() - 1);
                    const std::int32_t from =
                        in.ConsumeIntegralInRange<std::int32_t>(0, canvas.CanvasWidth() - 1);
                    const Colour colour = pick();
                    if (canvas.Indexed()) {
                        const std::uint8_t index = canvas.PaletteIndex(colour);
                        std::uint8_t* row = canvas.IndexRow(y);
                        for (std::int32_t x = from; x < canvas.CanvasWidth(); ++x) {
                            row[x] = index;
                        }
                    } else {
                        Colour* row = canvas.RgbRow(y);
                        for (std::int32_t x = from; x < canvas.CanvasWidth(); ++x) {
                            row[x] = colour;
                        }
                    }
                    break;
                }
                case 5: {
                    // Keeps at least one pixel: the crop rectangle overlaps the canvas.
                    const std::int32_t x =
                        in.ConsumeIntegralInRange<std::int32_t>(-4, canvas.CanvasWidth() - 1);
                    const std::int32_t y =
                        in.ConsumeIntegralInRange<std::int32_t>(-4, canvas.CanvasHeight() - 1);
                    // The lower bound makes the rectangle reach column 0 when x is negative: x =
                    // -4 needs w >= 5, which covers columns -4 to 0. For x >= 0 a width of 1 is
                    // enough, since x is at most the last column.
                    const std::int32_t w =
                        in.ConsumeIntegralInRange<std::int32_t>(std::max(1, 1 - x), 72);
                    const std::int32_t h =
                        in.ConsumeIntegralInRange<std::int32_t>(std::max(1, 1 - y), 72);
                    canvas.CropTo(x, y, w, h);
                    Check(canvas.CanvasWidth() >= 1 && canvas.CanvasHeight() >= 1,
                          "crop to an overlapping rectangle left an empty canvas");
                    break;
                }
                case 6:
                    // Scaling and gamma are drawn on RGB canvases alone; on an indexed one these
                    // two cases do nothing.
                    if (!canvas.Indexed()) {
                        const std::int32_t w = in.ConsumeIntegralInRange<std::int32_t>(1, 64);
                        canvas.ScaleTo(w, in.ConsumeIntegralInRange<std::int32_t>(1, 64));
                        Check(canvas.CanvasWidth() == w, "ScaleTo gave another width");
                    }
                    break;
                case 7:
                    if (!canvas.Indexed()) {
                        canvas.ApplyGamma(in.ConsumeFloatingPointInRange(0.5, 3.0));
                    }
                    break;
                case 8: {
                    // Far-away end points: clipping must neither overflow nor walk billions of
                    // points outside the canvas.
                    canvas.SetPenColour(pick());
                    const auto far = [&] {
                        return in.ConsumeIntegralInRange<std::int32_t>(-1000000, 1000000);
                    };
                    const std::int32_t x1 = far();
                    const std::int32_t y1 = far();
                    const std::int32_t x2 = far();
                    canvas.PlotLine(x1, y1, x2, far());
                    break;
                }
                default: {
                    canvas.SetFillColour(pick());
                    // The whole 32-bit range, negative sizes included. x + w can pass 2147483647,
                    // so the box's far edge cannot be worked out in 32 bits.
                    const auto far = [&] { return in.ConsumeIntegral<std::int32_t>(); };
                    const std::int32_t x = far();
                    const std::int32_t y = far();
                    const std::int32_t w = far();
                    canvas.PlotBox(x, y, w, far());
                    break;
                }
            }
        }
    } catch (const LevranoError& error) {
        // Printed first, because the Check below reports a fixed text and the error's own message
        // would be lost.
        if (!canvas.Indexed() || canvas.Palette().size() != 256) {
            std::fprintf(stderr, "drawing: %s\n", error.what());
        }
        // A full palette of 256 entries on an indexed canvas is the one accepted reason; an error
        // in another state fails the run.
        Check(canvas.Indexed() && canvas.Palette().size() == 256,
              "a drawing operation failed on a canvas with palette room");
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the path is worked out once and shared by all inputs of this process.
    static const std::filesystem::path kFolder = levrano::fuzz::ProcessFolder() / "gif";
    FuzzedDataProvider in(data, size);
    const bool indexed = in.ConsumeBool();
    const auto width = in.ConsumeIntegralInRange<std::int32_t>(1, 48);
    const auto height = in.ConsumeIntegralInRange<std::int32_t>(1, 48);
    // An indexed canvas gets at most 256 colours to choose from, as many as its palette holds. An
    // RGB canvas may get up to 320, so some canvases go beyond what one GIF palette can hold.
    std::vector<Colour> colours(in.ConsumeIntegralInRange<std::size_t>(1, indexed ? 256 : 320));
    for (Colour& colour : colours) {
        // Keeps the low 24 bits, eight for each channel, so the colours match the form compared at
        // the end.
        colour = in.ConsumeIntegral<std::uint32_t>() & 0xFFFFFFu;
    }

    RasterComponent canvas;
    if (indexed) {
        canvas.CreateIndexedCanvas(width, height, colours[0]);
    } else {
        canvas.CreateCanvas(width, height, colours[0]);
    }
    // False means the palette ran full partway through an operation; the round trip is left out
    // for that input.
    if (!Draw(in, canvas, colours)) {
        return 0;
    }

    // Asked for again, because cropping and scaling may have changed the size chosen above.
    const std::int32_t w = canvas.CanvasWidth();
    const std::int32_t h = canvas.CanvasHeight();
    std::vector<Colour> expected;
    std::set<Colour> distinct;
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x) {
            // Read before saving, in the same row order as Decoded::Pixels.
            expected.push_back(canvas.PixelAt(x, y) & 0xFFFFFFu);
            distinct.insert(expected.back());
        }
    }

    std::error_code ec;
    // Removes the previous input's file, so that the count below sees what this save left. Errors
    // go to ec instead of being thrown; a folder that could not be made shows up when the save
    // fails.
    std::filesystem::remove_all(kFolder, ec);
    std::filesystem::create_directories(kFolder, ec);
    const std::filesystem::path path = kFolder / "canvas.gif";
    try {
        canvas.SaveFile(path.string());
    } catch (const LevranoError& error) {
        std::fprintf(stderr, "SaveFile: %s\n", error.what());
        Fail("saving a drawn canvas failed");
    }
    int files = 0;
    // If the folder cannot be read, the iterator equals the end at once, files stays 0 and the
    // check after the loop fails.
    for (const auto& entry : std::filesystem::directory_iterator(kFolder, ec)) {
        Check(entry.path() == path, "a temporary file stayed beside the saved GIF");
        ++files;
    }
    Check(files == 1, "the saved GIF is missing");

    const Decoded decoded = DecodeGif(path.string());
    // Has to hold before the pixel loop, which indexes both lists with the same i.
    Check(decoded.Width == w && decoded.Height == h, "the GIF's size differs from the canvas");
    // A GIF palette has at most 256 entries, so a canvas with more colours cannot keep them all;
    // for those, the check ends with the size.
    if (distinct.size() <= 256) {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (decoded.Pixels[i] != expected[i]) {
                // Turns the flat index back into column and row: with w = 10, index 23 is pixel
                // (3, 2).
                std::fprintf(stderr, "pixel (%zu, %zu): drawn %06X, decoded %06X\n",
                             i % static_cast<std::size_t>(w), i / static_cast<std::size_t>(w),
                             expected[i], decoded.Pixels[i]);
                Fail("a pixel changed colour in the GIF round trip");
            }
        }
    }
    return 0;
}
