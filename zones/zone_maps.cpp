#include "zones/zone_maps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/reporting.h"
#include "imaging/gif_file.h"
#include "imaging/raster_component.h"
#include "util/error.h"
#include "util/format.h"
#include "util/parallel.h"
#include "util/product.h"
#include "util/worker_team.h"
#include "zones/key_bar.h"
#include "zones/zone_names.h"
#include "zones/zone_painter.h"
#include "zones/zone_palette.h"
#include "zones/zone_shares.h"

namespace levrano::zones {
namespace {

// Columns painted between two looks at the status line; each block is painted rows in
// parallel, and the progress texts of its columns follow it.
constexpr std::int32_t kMinBlockColumns = 256;
constexpr std::int32_t kProgressBlocks = 16;

constexpr std::int32_t kWatermarkSize = 8;
constexpr std::int32_t kWatermarkRise = 15;

void CheckState(const analysis::AnalysisState& state) {
    const imaging::DecodedImage& bitmap = state.Bitmap;
    if (bitmap.Empty()) {
        throw LevranoError(ErrorNumber::InvalidArgument, "No image is loaded");
    }
    if (state.ImageWidth != bitmap.Width || state.ImageHeight != bitmap.Height ||
        bitmap.Width <= 0 || bitmap.Height <= 0) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Image size " + std::to_string(state.ImageWidth) + "x" +
                               std::to_string(state.ImageHeight) +
                               " does not match the loaded pixels");
    }
    if (bitmap.Channels != 1 && bitmap.Channels != 3) {
        throw LevranoError(ErrorNumber::Unsupported,
                           "Unsupported number of channels: " + std::to_string(bitmap.Channels));
    }
    if (state.LevelScale < 1) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Invalid level scale " + std::to_string(state.LevelScale));
    }
    const auto gamma = static_cast<double>(state.Gamma);
    if (!std::isfinite(gamma) || gamma <= 0.0) {
        throw LevranoError(ErrorNumber::InvalidArgument,
                           "Invalid gamma " + std::to_string(state.Gamma));
    }
}

// A map the GIF format cannot hold is refused before four canvases of its size are made.
void CheckMapSize(std::int32_t canvasWidth, std::int32_t height) {
    if (canvasWidth > imaging::kMaxGifSide || height > imaging::kMaxGifSide) {
        throw LevranoError(ErrorNumber::Unsupported,
                           "The zone maps would be " + std::to_string(canvasWidth) + "x" +
                               std::to_string(height) + " pixels; a GIF holds at most " +
                               std::to_string(imaging::kMaxGifSide) + " pixels a side");
    }
}

// Key bar (when `layout` is given) and watermark on one canvas. Box j, from the top, has the
// colour of zone 18 - j.
void DrawOverlay(imaging::RasterComponent& canvas, const ZonePalette& palette,
                 const KeyBarLayout* layout, std::int32_t imageWidth, std::int32_t imageHeight) {
    if (layout != nullptr) {
        const auto boxes = static_cast<std::int32_t>(layout->BoxTops.size());
        for (std::int32_t j = 0; j < boxes; ++j) {
            const imaging::Colour colour = palette[static_cast<std::size_t>(kBurntZone - j)];
            const std::int32_t top = layout->BoxTops[static_cast<std::size_t>(j)];
            canvas.SetPenColour(colour);
            canvas.SetFillColour(colour);
            canvas.PlotBox(imageWidth, top, layout->BarWidth, layout->BoxHeight);
            if (layout->Labels) {
                canvas.SetTextSize(layout->LabelSize);
                canvas.PlotText(kAnselAdamsLabels[static_cast<std::size_t>(j)],
                                imageWidth + layout->LabelOffset, top + 1, kRed);
            }
        }
    }
    canvas.SetTextSize(kWatermarkSize);
    canvas.PlotText(kWebAddress, 0, imageHeight - kWatermarkRise, kRed);
}

// Runs fn(canvas index) for the four maps at once, as far as this thread's share of the cores
// goes; the canvases share nothing.
template <class Fn>
void ForEachMap(Fn&& fn) {
    util::ParallelChunks(kMapCount, 1, std::min<unsigned>(kMapCount, util::WorkerCount()),
                         [&](std::size_t begin, std::size_t end, unsigned) {
                             for (std::size_t i = begin; i < end; ++i) {
                                 fn(i);
                             }
                         });
}

}  // namespace

std::string_view ZoneMapExtension(ZoneMapFormat format) {
    return format == ZoneMapFormat::Png ? ".png" : ".gif";
}

analysis::Outcome CalculateEVZones(const analysis::AnalysisState& state, analysis::Host& host,
                                   const std::string& path, bool anselAdams, bool keyBar,
                                   const std::string& outputFolder, ZoneMapFormat format,
                                   ZoneShares* shares) {
    return analysis::Guarded(host, kZoneMapsContext, [&] {
        host.SetAction("Generating Zone System images and colour palette...");
        CheckState(state);
        // With a region set, the maps are maps of the region alone.
        const analysis::ImageRegion area = analysis::AnalysedArea(state);
        const std::int32_t width = area.Width;
        const std::int32_t height = area.Height;
        // The layout (and so the key step) is worked out on every run, bar or not.
        const KeyBarLayout layout = ComputeKeyBarLayout(height, anselAdams);
        const std::int32_t canvasWidth = keyBar ? width + layout.BarWidth : width;
        if (format == ZoneMapFormat::Gif) {
            CheckMapSize(canvasWidth, height);
        }

        // One after another: each canvas is filled on every core.
        ZoneCanvases canvases;
        for (auto& canvas : canvases) {
            canvas.CreateIndexedCanvas(canvasWidth, height, kWhite);
        }
        const ZonePalette palette = BuildZonePalette(anselAdams);
        const std::string progressText = anselAdams ? "Calculating Ansel Adams' Zone System ("
                                                    : "Calculating digital 16-bit Zone System (";

        const ZonePainter painter(state, palette, canvases);
        // Counting slows the painting down; only a caller that asks for the shares pays for it.
        std::optional<ZoneCounter> counter;
        if (shares != nullptr) {
            counter.emplace(painter.Values(), util::WorkerCount());
        }
        const std::int32_t blockColumns =
            std::max(kMinBlockColumns, (width + kProgressBlocks - 1) / kProgressBlocks);
        util::WorkerTeam team(util::WorkerCount());
        for (std::int32_t x0 = 0; x0 < width; x0 += blockColumns) {
            const std::int32_t x1 = std::min(width, x0 + blockColumns);
            painter.PaintColumns(x0, x1, counter ? &*counter : nullptr, &team);
            // The status changes after every tenth finished column: 9, 19, 29, ...
            for (std::int32_t x = x0; x < x1; ++x) {
                if ((x + 1) % 10 == 0) {
                    const double percent =
                        static_cast<double>(x) / static_cast<double>(width) * 100.0;
                    host.SetAction(progressText +
                                   util::FormatInteger(
                                       static_cast<std::int64_t>(util::RoundHalfEven(percent))) +
                                   "%)...");
                }
            }
        }

        ZoneShares counted;
        if (counter) {
            counted = SummariseZones(
                counter->Merged(), painter.ComponentZones(), painter.LevelZones(), anselAdams,
                static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height));
        }

        if (keyBar) {
            host.SetAction("Adding key bar...");
        }
        // The watermark goes over the image, with or without the key bar.
        ForEachMap([&](std::size_t i) {
            DrawOverlay(canvases[i], palette, keyBar ? &layout : nullptr, width, height);
        });

        host.SetAction("Saving image files...");
        // The four maps are written at once under temporary names and put in place only when
        // all four are complete, so a failure leaves every earlier map as it was. A cut name is
        // still announced in its file's turn, before that file's own error, if any.
        std::array<std::string, kMapCount> names;
        std::array<std::string, kMapCount> cutMessages;
        for (std::size_t i = 0; i < kMapCount; ++i) {
            names[i] = ZoneMapName(
                path, kMapLetters[i], outputFolder,
                [&](std::string_view message) { cutMessages[i] = message; },
                ZoneMapExtension(format));
        }
        std::array<imaging::OutputFile, kMapCount> files;
        std::optional<imaging::GifEncoding> gifs;
        if (format == ZoneMapFormat::Gif) {
            // The four code streams are compressed together, sharing every core.
            std::array<imaging::IndexedPicture, kMapCount> pictures;
            for (std::size_t i = 0; i < kMapCount; ++i) {
                pictures[i] = canvases[i].IndexedView();
            }
            gifs.emplace(names, pictures);
            for (std::size_t i = 0; i < kMapCount; ++i) {
                files[i] = imaging::OutputFile{names[i], "GIF file",
                                               [&gifs, &canvases, i](int descriptor) {
                                                   gifs->WriteTo(i, descriptor);
                                                   // Compressed and written: its pixels are no
                                                   // longer needed.
                                                   canvases[i] = imaging::RasterComponent{};
                                               }};
            }
        } else {
            for (std::size_t i = 0; i < kMapCount; ++i) {
                canvases[i].SetOutputFormat(imaging::CanvasFormat::Png);
                files[i] = canvases[i].OutputFor(names[i]);
            }
        }
        imaging::WriteAllOrNothing(files, [&](std::size_t i) {
            if (!cutMessages[i].empty()) {
                host.ShowMessage(cutMessages[i]);
            }
        });
        std::string list;
        for (const std::string& name : names) {
            list += "\r\n'" + name + "'";
        }
        if (shares != nullptr) {
            *shares = std::move(counted);
        }
        host.SetAction("DONE");
        host.ShowMessage("R, G, B and luminance f-stops distribution images saved in:\r\n" + list);
    });
}

}  // namespace levrano::zones
