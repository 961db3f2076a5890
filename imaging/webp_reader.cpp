#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <webp/decode.h>
#include <webp/demux.h>

#include "imaging/exif.h"
#include "imaging/readers.h"
#include "imaging/vp8_decoder.h"
#include "util/error.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

struct DemuxDeleter {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

struct IncrementalDeleter {
    void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

[[noreturn]] void ThrowStatus(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_NOT_ENOUGH_DATA:
            throw LevranoError(ErrorNumber::Corrupt,
                               "truncated WebP: the file ends before the image is complete");
        case VP8_STATUS_OUT_OF_MEMORY:
            throw LevranoError(ErrorNumber::OutOfMemory, "WebP decoder: out of memory");
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            throw LevranoError(ErrorNumber::Unsupported, "WebP with a feature libwebp lacks");
        case VP8_STATUS_BITSTREAM_ERROR:
            throw LevranoError(ErrorNumber::Corrupt, "WebP decoder: the data is malformed");
        default:
            throw LevranoError(ErrorNumber::Corrupt, "WebP decoder: decoding failed (status " +
                                                         std::to_string(status) + ")");
    }
}

// The orientation from the EXIF chunk of an extended file; 1 without one.
int Orientation(std::span<const std::uint8_t> file) {
    const WebPData data{file.data(), file.size()};
    const std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
    if (!demux || (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) == 0) {
        return 1;
    }
    WebPChunkIterator chunk{};
    int orientation = 1;
    if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk) != 0) {
        // Writers differ: some keep the APP1 "Exif\0\0" header in the chunk, most do not.
        static constexpr std::uint8_t kHeader[] = {'E', 'x', 'i', 'f', 0, 0};
        const std::span<const std::uint8_t> bytes(chunk.chunk.bytes, chunk.chunk.size);
        if (bytes.size() >= sizeof kHeader && std::memcmp(bytes.data(), kHeader, 6) == 0) {
            orientation = ExifOrientation(bytes);
        } else {
            std::vector<std::uint8_t> payload(kHeader, kHeader + sizeof kHeader);
            payload.insert(payload.end(), bytes.begin(), bytes.end());
            orientation = ExifOrientation(payload);
        }
    }
    WebPDemuxReleaseChunkIterator(&chunk);
    return orientation;
}

// Reads the features and refuses what the reader refuses before decoding.
void ReadFeatures(std::span<const std::uint8_t> file, WebPDecoderConfig& config) {
    if (WebPInitDecoderConfig(&config) == 0) {
        throw LevranoError(ErrorNumber::Unsupported, "WebP: libwebp version mismatch");
    }
    if (const VP8StatusCode status = WebPGetFeatures(file.data(), file.size(), &config.input);
        status != VP8_STATUS_OK) {
        ThrowStatus(status);
    }
    if (config.input.has_animation != 0) {
        throw LevranoError(ErrorNumber::Unsupported, "animated WebP");
    }
}

// Lossy pictures (VP8, with or without an alpha plane) are streamed; lossless ones, whose
// pixels are RGB from the start, are decoded whole by libwebp.
constexpr int kLossyFormat = 1;

// The decoded planes in one buffer of one stride: the Y rows, then rows holding a U row and
// the matching V row side by side.
struct YuvPlanes {
    YuvPlanes(std::int32_t width, std::int32_t height)
        : Width(width),
          Height(height),
          ChromaWidth((width + 1) / 2),
          ChromaHeight((height + 1) / 2),
          Buffer(AllocateBitmap(2 * ChromaWidth, height + ChromaHeight, 1, SampleType::U8)),
          Stride(Buffer.RowBytes()) {}

    [[nodiscard]] std::uint8_t* Y(std::int32_t row) const {
        return Buffer.Data.get() + static_cast<std::size_t>(row) * Stride;
    }
    [[nodiscard]] std::uint8_t* U(std::int32_t row) const { return Y(Height + row); }
    [[nodiscard]] std::uint8_t* V(std::int32_t row) const { return U(row) + ChromaWidth; }

    std::int32_t Width;
    std::int32_t Height;
    std::int32_t ChromaWidth;
    std::int32_t ChromaHeight;
    DecodedImage Buffer;
    std::size_t Stride;
};

// One chroma row at full width from the chroma row nearer to the picture row (weight 3) and the
// farther one, rounded step by step exactly as libwebp's upsampler rounds.
void UpsampleChroma(const std::uint8_t* nearer, const std::uint8_t* farther, std::int32_t width,
                    std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>((3U * nearer[0] + farther[0] + 2U) >> 2);
    const std::int32_t pairs = (width - 1) >> 1;
    for (std::int32_t x = 1; x <= pairs; ++x) {
        const unsigned nearLeft = nearer[x - 1];
        const unsigned nearRight = nearer[x];
        const unsigned farLeft = farther[x - 1];
        const unsigned farRight = farther[x];
        const unsigned sum = nearLeft + nearRight + farLeft + farRight + 8U;
        const unsigned towardsLeft = (sum + 2U * (nearRight + farLeft)) >> 3;
        const unsigned towardsRight = (sum + 2U * (nearLeft + farRight)) >> 3;
        std::uint8_t* pair = out + 2 * std::ptrdiff_t{x};
        pair[-1] = static_cast<std::uint8_t>((towardsLeft + nearLeft) >> 1);
        pair[0] = static_cast<std::uint8_t>((towardsRight + nearRight) >> 1);
    }
    if ((width & 1) == 0) {
        out[width - 1] = static_cast<std::uint8_t>((3U * nearer[pairs] + farther[pairs] + 2U) >> 2);
    }
}

// libwebp's fixed point: 14-bit products of 8.8 multiplications, clamped, 6 bits dropped.
inline int Scaled(int value, int factor) {
    return (value * factor) >> 8;
}
inline std::uint8_t Clip8(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 16383) >> 6);
}

void YuvToRgb(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
              std::int32_t width, std::uint8_t* rgb) {
    for (std::int32_t x = 0; x < width; ++x) {
        const int luma = Scaled(y[x], 19077);
        const int blue = u[x];
        const int red = v[x];
        std::uint8_t* pixel = rgb + 3 * std::ptrdiff_t{x};
        pixel[0] = Clip8(luma + Scaled(red, 26149) - 14234);
        pixel[1] = Clip8(luma - Scaled(blue, 6419) - Scaled(red, 13320) + 8708);
        pixel[2] = Clip8(luma + Scaled(blue, 33050) - 17685);
    }
}

// Picture row `row` in RGB: its chroma from the two nearest chroma rows (the edge rows from
// one), as libwebp's RGB output has it. `Planes` gives the rows: Y(row), U(row), V(row).
template <class Planes>
void ConvertRow(const Planes& planes, std::int32_t width, std::int32_t chromaHeight,
                std::int32_t row, std::uint8_t* u, std::uint8_t* v, std::uint8_t* rgb) {
    const bool odd = (row & 1) != 0;
    const std::int32_t nearRow = odd ? (row - 1) / 2 : row / 2;
    const std::int32_t farRow =
        odd ? std::min((row + 1) / 2, chromaHeight - 1) : std::max(row / 2 - 1, 0);
    UpsampleChroma(planes.U(nearRow), planes.U(farRow), width, u);
    UpsampleChroma(planes.V(nearRow), planes.V(farRow), width, v);
    YuvToRgb(planes.Y(row), u, v, width, rgb);
}

// Turns bands of 16 rows into RGB for the sink, each band once its rows and the chroma row
// below it are decoded.
class BandConverter {
  public:
    BandConverter(const StreamLayout& layout, RowSink& sink)
        : width_(layout.Width),
          height_(layout.Height),
          rowBytes_(3 * static_cast<std::size_t>(layout.Width)),
          sink_(sink) {}

    static constexpr std::int32_t kBandRows = 16;

    template <class Planes>
    void Convert(const Planes& planes, std::int32_t band, unsigned worker,
                 std::vector<std::uint8_t>& scratch) {
        const std::int32_t y0 = band * kBandRows;
        const std::int32_t y1 = std::min(height_, y0 + kBandRows);
        const auto width = static_cast<std::size_t>(width_);
        scratch.resize(2 * width + rowBytes_ * kBandRows);
        std::uint8_t* rgb = scratch.data() + 2 * width;
        for (std::int32_t row = y0; row < y1; ++row) {
            ConvertRow(planes, width_, (height_ + 1) / 2, row, scratch.data(),
                       scratch.data() + width,
                       rgb + static_cast<std::size_t>(row - y0) * rowBytes_);
        }
        PixelBand pixels;
        pixels.Y = y0;
        pixels.Width = width_;
        pixels.Rows = y1 - y0;
        pixels.Data = rgb;
        pixels.Stride = rowBytes_;
        sink_.Take(pixels, worker);
    }

  private:
    std::int32_t width_;
    std::int32_t height_;
    std::size_t rowBytes_;
    RowSink& sink_;
};

// Our decoder's finished rows, as ConvertRow reads them.
struct DecoderRows {
    const Vp8Decoder& Decoder;
    [[nodiscard]] const std::uint8_t* Y(std::int32_t row) const { return Decoder.Y(row); }
    [[nodiscard]] const std::uint8_t* U(std::int32_t row) const { return Decoder.U(row); }
    [[nodiscard]] const std::uint8_t* V(std::int32_t row) const { return Decoder.V(row); }
};

// Streams an opaque lossy picture with our own decoder: its pipeline on up to three threads,
// other workers turning its finished macroblock rows into RGB as they come. False, before any
// row reached the sink or after, where the decoder refuses the data.
bool StreamWithOurDecoder(std::span<const std::uint8_t> frame, const StreamLayout& layout,
                          RowSink& sink) {
    Vp8Decoder decoder(frame);
    if (!decoder.Valid() || decoder.Width() != layout.Width || decoder.Height() != layout.Height) {
        return false;
    }
    BandConverter converter(layout, sink);
    const DecoderRows rows{decoder};
    const std::int32_t bands = decoder.MacroblockRows();
    const unsigned workers = std::max(1U, util::WorkerCount());
    if (workers == 1) {
        sink.Start(1);
        std::vector<std::uint8_t> scratch;
        std::int32_t converted = 0;
        const auto outcome = decoder.Decode(1, [&](std::int32_t finished) {
            // A band also needs the first chroma row of the band below.
            for (; converted < bands && std::min(converted + 2, bands) <= finished; ++converted) {
                converter.Convert(rows, converted, 0, scratch);
            }
            decoder.Release(converted - 1);
        });
        return outcome == Vp8Decoder::Outcome::Decoded;
    }
    // The pipeline's four stages each take a core, the token stage the busiest by far (a core
    // for each token partition where there are several); two converters keep up with it (a
    // third measured no faster on a busy machine).
    const unsigned converters = workers >= 6 ? 2 : 1;
    const unsigned decoding =
        std::min(3U + static_cast<unsigned>(decoder.TokenPartitions()), workers - converters);
    std::mutex mutex;
    std::condition_variable progress;
    // Guarded by `mutex`: finished macroblock rows, bands converted, the first band not yet
    // converted, and whether to stop.
    std::int32_t finished = 0;
    std::vector<bool> done(static_cast<std::size_t>(bands), false);
    std::int32_t lowest = 0;
    bool stop = false;
    std::atomic<std::int32_t> nextBand{0};
    auto halt = [&] {
        {
            const std::lock_guard lock(mutex);
            stop = true;
        }
        progress.notify_all();
        decoder.Cancel();
    };
    Vp8Decoder::Outcome outcome = Vp8Decoder::Outcome::Cancelled;
    sink.Start(converters + 1);
    util::ParallelChunks(
        converters + 1, 1, converters + 1, [&](std::size_t, std::size_t, unsigned worker) {
            try {
                if (worker == 0) {
                    outcome = decoder.Decode(decoding, [&](std::int32_t rowsDone) {
                        {
                            const std::lock_guard lock(mutex);
                            finished = rowsDone;
                        }
                        progress.notify_all();
                    });
                    if (outcome != Vp8Decoder::Outcome::Decoded) {
                        halt();
                    }
                    return;
                }
                std::vector<std::uint8_t> scratch;
                for (std::int32_t band = nextBand++; band < bands; band = nextBand++) {
                    const std::int32_t needed = std::min(band + 2, bands);
                    {
                        std::unique_lock lock(mutex);
                        progress.wait(lock, [&] { return stop || finished >= needed; });
                        if (finished < needed) {
                            return;
                        }
                    }
                    converter.Convert(rows, band, worker, scratch);
                    std::int32_t release = 0;
                    {
                        const std::lock_guard lock(mutex);
                        done[static_cast<std::size_t>(band)] = true;
                        while (lowest < bands && done[static_cast<std::size_t>(lowest)]) {
                            ++lowest;
                        }
                        release = lowest - 1;
                    }
                    // A macroblock row is read by the bands above and below it too.
                    decoder.Release(release);
                }
            } catch (...) {
                halt();
                throw;
            }
        });
    return outcome == Vp8Decoder::Outcome::Decoded;
}

}  // namespace

ImageHeader ProbeWebp(std::span<const std::uint8_t> file) {
    WebPDecoderConfig config;
    ReadFeatures(file, config);
    CheckBitmapSize(config.input.width, config.input.height, 3, SampleType::U8);
    ImageHeader header;
    const bool swap = [&] {
        const int orientation = Orientation(file);
        return orientation >= 5 && orientation <= 8;
    }();
    header.Width = swap ? config.input.height : config.input.width;
    header.Height = swap ? config.input.width : config.input.height;
    header.BitsPerComponent = 8;
    return header;
}

DecodedImage ReadWebp(std::span<const std::uint8_t> file) {
    WebPDecoderConfig config;
    ReadFeatures(file, config);
    DecodedImage bitmap =
        AllocateBitmap(config.input.width, config.input.height, 3, SampleType::U8);
    bitmap.BitsPerComponent = 8;
    bitmap.ValueBits = 8;
    PrefaultInParallel(bitmap);
    // libwebp's own second thread filters the rows behind the decoding ones.
    config.options.use_threads = util::WorkerCount() > 1 ? 1 : 0;
    config.output.colorspace = MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = bitmap.Data.get();
    config.output.u.RGBA.stride = static_cast<int>(bitmap.RowBytes());
    config.output.u.RGBA.size = bitmap.DataBytes();
    const VP8StatusCode status = WebPDecode(file.data(), file.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        ThrowStatus(status);
    }
    return ApplyOrientation(std::move(bitmap), Orientation(file));
}

bool ReadWebpStreamHeader(std::span<const std::uint8_t> file, StreamLayout& header) {
    WebPDecoderConfig config;
    ReadFeatures(file, config);
    CheckBitmapSize(config.input.width, config.input.height, 3, SampleType::U8);
    header.Width = config.input.width;
    header.Height = config.input.height;
    header.BitsPerComponent = 8;
    header.ValueBits = 8;
    header.Channels = 3;
    header.Type = SampleType::U8;
    const int orientation = Orientation(file);
    return config.input.format == kLossyFormat && (orientation < 2 || orientation > 8);
}

void StreamWebp(std::span<const std::uint8_t> file, const StreamLayout& layout, RowSink& sink) {
    WebPDecoderConfig config;
    ReadFeatures(file, config);
    if (config.input.width != layout.Width || config.input.height != layout.Height ||
        config.input.format != kLossyFormat) {
        throw LevranoError(ErrorNumber::Corrupt,
                           "WebP decoder: the file changed while it was read");
    }
    // Opaque still pictures go through our own decoder, whose work spreads over more cores;
    // should it refuse the data, libwebp decodes it afresh below and gives the error.
    if (const Vp8Data vp8 = FindVp8Data(file);
        vp8.What == Vp8Data::Kind::Found && StreamWithOurDecoder(vp8.Bytes, layout, sink)) {
        return;
    }
    // libwebp decodes to its planes on this thread (its own second thread filters); other
    // workers turn the rows it has finished into RGB and count them meanwhile, band by band,
    // so no RGB picture is ever held.
    const YuvPlanes planes(layout.Width, layout.Height);
    const unsigned workers = std::max(1U, util::WorkerCount());
    config.options.use_threads = workers > 1 ? 1 : 0;
    config.output.colorspace = MODE_YUV;
    config.output.is_external_memory = 1;
    WebPYUVABuffer& yuv = config.output.u.YUVA;
    const auto stride = static_cast<int>(planes.Stride);
    yuv.y = planes.Y(0);
    yuv.y_stride = stride;
    yuv.y_size = planes.Stride * static_cast<std::size_t>(layout.Height - 1) +
                 static_cast<std::size_t>(layout.Width);
    const std::size_t chromaSize =
        planes.Stride * static_cast<std::size_t>(planes.ChromaHeight - 1) +
        static_cast<std::size_t>(planes.ChromaWidth);
    yuv.u = planes.U(0);
    yuv.u_stride = stride;
    yuv.u_size = chromaSize;
    yuv.v = planes.V(0);
    yuv.v_stride = stride;
    yuv.v_size = chromaSize;

    const std::int32_t height = layout.Height;
    constexpr std::int32_t kBandRows = 16;
    const std::int32_t bands = (height + kBandRows - 1) / kBandRows;
    // Rows whose Y and chroma are all written; guarded by `mutex`, as is `stop`.
    std::int32_t finished = 0;
    bool stop = false;
    std::mutex mutex;
    std::condition_variable progress;
    auto publish = [&](std::int32_t rows, bool failed) {
        {
            const std::lock_guard lock(mutex);
            finished = std::max(finished, rows);
            stop = stop || failed;
        }
        progress.notify_all();
    };
    VP8StatusCode status = VP8_STATUS_OK;
    std::atomic<std::int32_t> nextBand{0};

    // Two workers keep up with libwebp; more would only take cores from it on a busy machine.
    constexpr unsigned kWhileDecoding = 2;
    auto convert = [&](unsigned worker) {
        if (worker > kWhileDecoding) {
            std::unique_lock lock(mutex);
            progress.wait(lock, [&] { return stop || finished == height; });
            if (stop) {
                return;
            }
        }
        std::vector<std::uint8_t> chroma(2 * static_cast<std::size_t>(layout.Width));
        const std::size_t rowBytes = 3 * static_cast<std::size_t>(layout.Width);
        std::vector<std::uint8_t> rgb(rowBytes * kBandRows);
        for (std::int32_t band = nextBand++; band < bands; band = nextBand++) {
            const std::int32_t y0 = band * kBandRows;
            const std::int32_t y1 = std::min(height, y0 + kBandRows);
            {
                // The next band's chroma row is written with the rows two below it.
                const std::int32_t needed = std::min(height, y1 + 2);
                std::unique_lock lock(mutex);
                progress.wait(lock, [&] { return stop || finished >= needed; });
                if (stop && finished < needed) {
                    return;
                }
            }
            for (std::int32_t row = y0; row < y1; ++row) {
                ConvertRow(planes, planes.Width, planes.ChromaHeight, row, chroma.data(),
                           chroma.data() + layout.Width,
                           rgb.data() + static_cast<std::size_t>(row - y0) * rowBytes);
            }
            PixelBand pixels;
            pixels.Y = y0;
            pixels.Width = layout.Width;
            pixels.Rows = y1 - y0;
            pixels.Data = rgb.data();
            pixels.Stride = rowBytes;
            sink.Take(pixels, worker);
        }
    };

    auto decode = [&] {
        const std::unique_ptr<WebPIDecoder, IncrementalDeleter> decoder(
            WebPIDecode(nullptr, 0, &config));
        if (!decoder) {
            status = VP8_STATUS_OUT_OF_MEMORY;
            return;
        }
        // The data in a few steps: each ends with libwebp's threads in step and its rows so far
        // ready to be read, at the cost of its second thread waiting once.
        constexpr std::size_t kStep = std::size_t{512} << 10;
        for (std::size_t given = std::min(kStep, file.size());;
             given = std::min(given + kStep, file.size())) {
            status = WebPIUpdate(decoder.get(), file.data(), given);
            if (status != VP8_STATUS_SUSPENDED || given == file.size()) {
                break;
            }
            int rows = 0;
            if (WebPIDecGetYUVA(decoder.get(), &rows, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr) != nullptr) {
                publish(rows, false);
            }
            const std::lock_guard lock(mutex);
            if (stop) {
                return;
            }
        }
    };

    sink.Start(workers);
    util::ParallelChunks(workers, 1, workers, [&](std::size_t, std::size_t, unsigned worker) {
        try {
            if (worker == 0) {
                decode();
                const bool decoded = status == VP8_STATUS_OK;
                publish(decoded ? height : 0, !decoded);
                if (!decoded) {
                    return;
                }
            }
            convert(worker);
        } catch (...) {
            publish(0, true);
            throw;
        }
    });
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        // The message is that of decoding the file in one go, as ReadWebp decodes it.
        WebPDecoderConfig whole;
        ReadFeatures(file, whole);
        whole.output.colorspace = MODE_YUV;
        const VP8StatusCode again = WebPDecode(file.data(), file.size(), &whole);
        WebPFreeDecBuffer(&whole.output);
        ThrowStatus(again != VP8_STATUS_OK           ? again
                    : status == VP8_STATUS_SUSPENDED ? VP8_STATUS_NOT_ENOUGH_DATA
                                                     : status);
    }
}

}  // namespace levrano::imaging
