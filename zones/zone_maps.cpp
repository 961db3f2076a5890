#include "zones/zone_maps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/reporting.h"
#include "imaging/gif_file.h"
#include "imaging/output_files.h"
#include "imaging/png_writer.h"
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

// Key bar (when `layout` is given) and watermark on a band of a map whose row 0 is row `top0` of
// the map: the bar's columns start white, as on a fresh canvas. Box j, from the top, has the
// colour of zone 18 - j.
void DrawOverlay(imaging::RasterComponent& canvas, const ZonePalette& palette,
                 const KeyBarLayout* layout, std::int32_t imageWidth, std::int32_t imageHeight,
                 std::int32_t top0) {
    if (layout != nullptr) {
        canvas.SetFillColour(kWhite);
        canvas.PlotBox(imageWidth, 0, layout->BarWidth, canvas.CanvasHeight());
        const auto boxes = static_cast<std::int32_t>(layout->BoxTops.size());
        for (std::int32_t j = 0; j < boxes; ++j) {
            const imaging::Colour colour = palette[static_cast<std::size_t>(kBurntZone - j)];
            const std::int32_t top = layout->BoxTops[static_cast<std::size_t>(j)] - top0;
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
    canvas.PlotText(kWebAddress, 0, imageHeight - kWatermarkRise - top0, kRed);
}

// Rows [First, End) of the maps, painted and compressed together: a run of the GIF's bands
// (Bands [FirstBand, EndBand)), whatever the format, so that every core has bands to compress.
struct MapGroup {
    std::int32_t First = 0;
    std::int32_t End = 0;
    std::size_t FirstBand = 0;
    std::size_t EndBand = 0;
};

std::vector<MapGroup> MapGroups(std::int32_t canvasWidth, std::int32_t height) {
    const std::size_t bands = imaging::GifBandedFile::BandsOf(canvasWidth, height);
    const auto rows = static_cast<std::size_t>(height);
    // Four maps of a band each, compressed in pairs: half the workers' bands at a time.
    const std::size_t perGroup = std::clamp<std::size_t>((util::WorkerCount() + 1) / 2, 1, bands);
    std::vector<MapGroup> groups;
    for (std::size_t b = 0; b < bands; b += perGroup) {
        const std::size_t end = std::min(bands, b + perGroup);
        groups.push_back({static_cast<std::int32_t>(rows * b / bands),
                          static_cast<std::int32_t>(rows * end / bands), b, end});
    }
    return groups;
}

// Band canvases of `rows` rows whose palettes begin with `colours`, in order.
void MakeBands(ZoneCanvases& bands, std::int32_t width, std::int32_t rows,
               const std::vector<imaging::Colour>& colours) {
    for (auto& band : bands) {
        band.CreateIndexedCanvas(width, rows, kWhite);
        for (const imaging::Colour colour : colours) {
            band.PaletteIndex(colour);
        }
    }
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

std::int16_t CalculateEVZones(const analysis::AnalysisState& state, analysis::Host& host,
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

        // The maps are painted, overlaid and compressed a group of rows at a time: only the
        // group's rows of the four maps are ever held, never whole canvases.
        const std::vector<MapGroup> groups = MapGroups(canvasWidth, height);
        std::int32_t groupRows = 0;
        for (const MapGroup& group : groups) {
            groupRows = std::max(groupRows, group.End - group.First);
        }
        ZoneCanvases bands;
        MakeBands(bands, canvasWidth, groupRows, {});
        const ZonePalette palette = BuildZonePalette(anselAdams);
        const std::string progressText = anselAdams ? "Calculating Ansel Adams' Zone System ("
                                                    : "Calculating digital 16-bit Zone System (";

        const ZonePainter painter(state, palette, bands, ZonePainter::ForBands{});
        const KeyBarLayout* bar = keyBar ? &layout : nullptr;
        // The file's palette must be known before its first band is compressed: the overlay's
        // colours join it only where they reach the map, so the overlay is drawn alone first,
        // on bands of the groups' exact heights, for the colours it adds.
        std::vector<imaging::Colour> colours = bands[0].Palette();
        {
            imaging::RasterComponent trial;
            for (const MapGroup& group : groups) {
                const std::int32_t rows = group.End - group.First;
                if (trial.CanvasHeight() != rows) {
                    trial.CreateIndexedCanvas(canvasWidth, rows, kWhite);
                    for (const imaging::Colour colour : colours) {
                        trial.PaletteIndex(colour);
                    }
                }
                DrawOverlay(trial, palette, bar, width, height, group.First);
                colours = trial.Palette();
            }
        }
        for (auto& band : bands) {
            for (const imaging::Colour colour : colours) {
                band.PaletteIndex(colour);
            }
        }

        std::array<std::optional<imaging::GifBandedFile>, kMapCount> gifs;
        std::array<std::optional<imaging::IndexedPngRows>, kMapCount> pngs;
        for (std::size_t i = 0; i < kMapCount; ++i) {
            if (format == ZoneMapFormat::Gif) {
                gifs[i].emplace(std::string(kMapLetters.data() + i, 1), canvasWidth, height,
                                colours);
            } else {
                pngs[i].emplace(std::string(kMapLetters.data() + i, 1), canvasWidth, height,
                                colours);
            }
        }

        // Counting slows the painting down; only a caller that asks for the shares pays for it.
        std::optional<ZoneCounter> counter;
        if (shares != nullptr) {
            counter.emplace(painter.Values(), util::WorkerCount());
        }
        util::WorkerTeam team(util::WorkerCount());
        std::int32_t column = 0;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const MapGroup& group = groups[g];
            const std::int32_t rows = group.End - group.First;
            if (rows != bands[0].CanvasHeight() && g + 1 == groups.size()) {
                // The overlay must not reach rows beyond the map's last.
                MakeBands(bands, canvasWidth, rows, colours);
            }
            painter.PaintBand(group.First, group.End, bands, counter ? &*counter : nullptr, &team);
            ForEachMap([&](std::size_t i) {
                DrawOverlay(bands[i], palette, bar, width, height, group.First);
            });
            const auto pixelsOf = [&](std::size_t map, std::int32_t first, std::int32_t end) {
                const std::uint8_t* row = bands[map].IndexRow(first - group.First);
                return std::span<const std::uint8_t>(
                    row,
                    static_cast<std::size_t>(end - first) * static_cast<std::size_t>(canvasWidth));
            };
            if (format == ZoneMapFormat::Gif) {
                struct Job {
                    std::size_t Map;
                    std::size_t Band;
                };
                std::vector<Job> jobs;
                for (std::size_t i = 0; i < kMapCount; ++i) {
                    for (std::size_t b = group.FirstBand; b < group.EndBand; ++b) {
                        jobs.push_back({i, b});
                    }
                }
                const auto compress = [&](const Job& job, const Job* other) {
                    const auto [first, end] = gifs[job.Map]->BandRows(job.Band);
                    if (other == nullptr) {
                        imaging::GifBandedFile::CompressPair(*gifs[job.Map], job.Band,
                                                             pixelsOf(job.Map, first, end));
                        return;
                    }
                    const auto [otherFirst, otherEnd] = gifs[other->Map]->BandRows(other->Band);
                    imaging::GifBandedFile::CompressPair(
                        *gifs[job.Map], job.Band, pixelsOf(job.Map, first, end), &*gifs[other->Map],
                        other->Band, pixelsOf(other->Map, otherFirst, otherEnd));
                };
                const std::size_t pairs = (jobs.size() + 1) / 2;
                team.Chunks(pairs, 1, [&](std::size_t begin, std::size_t end, unsigned) {
                    for (std::size_t p = begin; p < end; ++p) {
                        const std::size_t k = 2 * p;
                        compress(jobs[k], k + 1 < jobs.size() ? &jobs[k + 1] : nullptr);
                    }
                });
            } else {
                ForEachMap(
                    [&](std::size_t i) { pngs[i]->Write(pixelsOf(i, group.First, group.End)); });
            }
            // The status changes after every tenth finished column: 9, 19, 29, ...; the groups
            // stand for the columns as they go.
            const auto upTo = static_cast<std::int32_t>(static_cast<std::int64_t>(width) *
                                                        static_cast<std::int64_t>(g + 1) /
                                                        static_cast<std::int64_t>(groups.size()));
            for (; column < upTo; ++column) {
                if ((column + 1) % 10 == 0) {
                    const double percent =
                        static_cast<double>(column) / static_cast<double>(width) * 100.0;
                    host.SetAction(progressText +
                                   util::FormatInteger(
                                       static_cast<std::int64_t>(util::RoundHalfEven(percent))) +
                                   "%)...");
                }
            }
        }
        bands = ZoneCanvases{};
        std::array<std::vector<std::uint8_t>, kMapCount> pngBytes;
        if (format == ZoneMapFormat::Png) {
            ForEachMap([&](std::size_t i) {
                pngBytes[i] = pngs[i]->Finish();
                pngs[i].reset();
            });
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
        for (std::size_t i = 0; i < kMapCount; ++i) {
            if (format == ZoneMapFormat::Gif) {
                files[i] =
                    imaging::OutputFile{names[i], "GIF file", [&gifs, &names, i](int descriptor) {
                                            gifs[i]->WriteTo(descriptor, names[i]);
                                            // Written: its codes are no longer needed.
                                            gifs[i].reset();
                                        }};
            } else {
                files[i] = imaging::OutputFile{
                    names[i], "PNG file", [&pngBytes, &names, i](int descriptor) {
                        const int error = imaging::WriteFully(descriptor, pngBytes[i]);
                        if (error != 0) {
                            throw LevranoError(ErrorNumber::FileIo,
                                               "Cannot write PNG file '" + names[i] +
                                                   "': writing failed: " + std::strerror(error));
                        }
                        pngBytes[i] = {};
                    }};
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
