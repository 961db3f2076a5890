#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <webp/decode.h>
#include <webp/demux.h>

#include "imaging/exif.h"
#include "imaging/readers.h"
#include "util/error.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

struct DemuxDeleter {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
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

}  // namespace levrano::imaging
