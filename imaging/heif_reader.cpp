/*
 * Reads the primary image of HEIF and AVIF files through a libheif looked up at run time: its
 * header alone, a whole bitmap, or bands fed to a RowSink. Each public function makes its own
 * Libheif and parses the file afresh with OpenPrimaryImage. ReadHeif and StreamHeif go on to
 * DecodeInterleaved, which checks the decoded plane against the header, and then clamp 16-bit
 * samples that exceed the declared depth. For streaming, ReadHeifStreamHeader fills the layout,
 * and StreamHeif compares it with the file again before it decodes.
 */
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <libheif/heif.h>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imaging/readers.h"
#include "util/error.h"
#include "util/parallel.h"
#include "util/quiet_stderr.h"
#include "util/shared_library.h"

namespace levrano::imaging {
namespace {

// libheif is loaded by the read that needs it (with its codecs it is the largest part of the
// program's start-up otherwise); its header types every function looked up.
constexpr const char* kHeifLibrary = LEVRANO_HEIF_LIBRARY;

// The libheif functions used here, as pointers typed by libheif's own header, so that the compiler
// checks each call as it would a direct one. decltype does not evaluate its operand, so naming a
// function there needs no link to the library. The smart pointers below keep copies of the release
// functions as deleters, so a Libheif must outlive them: the readers declare it first.
struct Libheif {
    explicit Libheif(const std::string& formatName) : Library(kHeifLibrary, formatName) {}

    // Must stay the first member: members are initialised in order of declaration, and the
    // pointers below are looked up in it.
    util::SharedLibrary Library;
    decltype(&heif_context_alloc) ContextAlloc =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_context_alloc);
    decltype(&heif_context_free) ContextFree = LEVRANO_LIBRARY_FUNCTION(Library, heif_context_free);
    decltype(&heif_context_set_max_decoding_threads) SetMaxDecodingThreads =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_context_set_max_decoding_threads);
    decltype(&heif_context_read_from_memory_without_copy) ReadFromMemory =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_context_read_from_memory_without_copy);
    decltype(&heif_context_get_primary_image_handle) PrimaryImageHandle =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_context_get_primary_image_handle);
    decltype(&heif_image_handle_release) HandleRelease =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_image_handle_release);
    decltype(&heif_image_handle_get_width) HandleWidth =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_image_handle_get_width);
    decltype(&heif_image_handle_get_height) HandleHeight =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_image_handle_get_height);
    decltype(&heif_image_handle_get_luma_bits_per_pixel) HandleLumaBits =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_image_handle_get_luma_bits_per_pixel);
    decltype(&heif_decoding_options_alloc) OptionsAlloc =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_decoding_options_alloc);
    decltype(&heif_decoding_options_free) OptionsFree =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_decoding_options_free);
    decltype(&heif_decode_image) DecodeImage = LEVRANO_LIBRARY_FUNCTION(Library, heif_decode_image);
    decltype(&heif_image_release) ImageRelease =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_image_release);
    decltype(&heif_image_get_width) ImageWidth =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_image_get_width);
    decltype(&heif_image_get_height) ImageHeight =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_image_get_height);
    decltype(&heif_image_get_bits_per_pixel_range) ImageBitsRange =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_image_get_bits_per_pixel_range);
    decltype(&heif_image_get_plane_readonly) PlaneReadonly =
        LEVRANO_LIBRARY_FUNCTION(Library, heif_image_get_plane_readonly);
};

// Sorts libheif's codes into the program's own. A security limit exceeded is reported by libheif
// as a memory allocation error; the subcode tells it from a real lack of memory, so that it comes
// out as Overflow. A file cut short is Corrupt like other damage, but with a message of its own.
[[noreturn]] void ThrowHeifError(const heif_error& error, const std::string& formatName) {
    std::string reason = error.message != nullptr ? error.message : "unknown error";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
        reason.pop_back();
    }
    switch (error.code) {
        case heif_error_Unsupported_filetype:
        case heif_error_Unsupported_feature:
            throw LevranoError(ErrorNumber::Unsupported, formatName + ": " + reason);
        case heif_error_Memory_allocation_error:
            if (error.subcode == heif_suberror_Security_limit_exceeded) {
                throw LevranoError(ErrorNumber::Overflow, "Image too large: " + reason);
            }
            throw LevranoError(ErrorNumber::OutOfMemory, formatName + " decoder: " + reason);
        default:
            break;
    }
    if (error.subcode == heif_suberror_End_of_data) {
        throw LevranoError(ErrorNumber::Corrupt, "truncated " + formatName +
                                                     ": the file ends before the image is "
                                                     "complete (" +
                                                     reason + ")");
    }
    throw LevranoError(ErrorNumber::Corrupt, formatName + " decoder: " + reason);
}

void Check(const heif_error& error, const std::string& formatName) {
    if (error.code != heif_error_Ok) {
        ThrowHeifError(error, formatName);
    }
}

// A failure while the coded data are decoded. The codec plugins report every broken stream as
// "Decoder plugin generated an error: Unspecified", and libheif's own stream checks as invalid
// input: say where it happened instead, with the check's finding when there is one.
[[noreturn]] void ThrowDecodeError(const heif_error& error, const std::string& formatName) {
    // Other codes keep the error number ThrowHeifError gives them, and a truncated file keeps its
    // own message.
    if ((error.code != heif_error_Decoder_plugin_error && error.code != heif_error_Invalid_input) ||
        error.subcode == heif_suberror_End_of_data) {
        ThrowHeifError(error, formatName);
    }
    const char* codec = formatName == "AVIF" ? "AV1" : "HEVC";
    std::string text = formatName + ": damaged " + codec + " data in the primary image";
    // libheif's text is "<kind>: <detail kind>", then ": <finding>" when it has one.
    const std::string message = error.message != nullptr ? error.message : "";
    // In "Invalid input: Unspecified: Bad tile." the separators lie at 13 and 26, so the finding
    // is "Bad tile." and the text ends in "(Bad tile)". "Decoder plugin generated an error:
    // Unspecified" has one separator, so nothing is added.
    const std::size_t first = message.find(": ");
    const std::size_t second = first == std::string::npos ? first : message.find(": ", first + 2);
    if (second != std::string::npos) {
        std::string finding = message.substr(second + 2);
        while (!finding.empty() &&
               (finding.back() == '.' || finding.back() == '\n' || finding.back() == ' ')) {
            finding.pop_back();
        }
        if (!finding.empty()) {
            text += " (" + finding + ")";
        }
    }
    throw LevranoError(ErrorNumber::Corrupt, text);
}

// The primary image of an opened file: the boxes are read, no coded data decoded.
struct PrimaryImage {
    using Context = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
    using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;

    // Declared before Image and so destroyed after it: the handle is released while its context
    // still exists.
    Context File;
    Handle Image;
    int Width = 0;
    int Height = 0;
    int Bits = 0;
};

// The file is parsed in place, without a copy: the bytes of `file` must stay valid and unchanged
// for as long as the returned image is used, decoding included.
PrimaryImage OpenPrimaryImage(const Libheif& heif, std::span<const std::uint8_t> file,
                              const std::string& formatName) {
    PrimaryImage primary{PrimaryImage::Context(heif.ContextAlloc(), heif.ContextFree),
                         PrimaryImage::Handle(nullptr, heif.HandleRelease)};
    if (!primary.File) {
        throw LevranoError(ErrorNumber::OutOfMemory, formatName + " decoder: out of memory");
    }
    // The tiles of a grid image are decoded on the file's share of the cores (0: on this thread).
    const unsigned workers = util::WorkerCount();
    heif.SetMaxDecodingThreads(primary.File.get(), workers > 1 ? static_cast<int>(workers) : 0);
    Check(heif.ReadFromMemory(primary.File.get(), file.data(), file.size(), nullptr), formatName);
    heif_image_handle* rawHandle = nullptr;
    Check(heif.PrimaryImageHandle(primary.File.get(), &rawHandle), formatName);
    // Owned from here on, so that the throw below does not leak the handle.
    primary.Image.reset(rawHandle);
    primary.Width = heif.HandleWidth(rawHandle);
    primary.Height = heif.HandleHeight(rawHandle);
    primary.Bits = heif.HandleLumaBits(rawHandle);
    // libheif gives a negative depth when it cannot tell it. Later code relies on 1 to 16: the
    // largest sample, (1 << 16) - 1 = 65535 at most, then fits a uint16_t.
    if (primary.Bits < 1 || primary.Bits > 16) {
        throw LevranoError(
            ErrorNumber::Unsupported,
            formatName + " with " + std::to_string(primary.Bits) + " bits per sample");
    }
    return primary;
}

}  // namespace

// Takes size and depth from the boxes alone. The size is checked for the three channels and the
// sample type ReadHeif would allocate, so a 10-bit image counts two bytes a sample.
ImageHeader ProbeHeif(std::span<const std::uint8_t> file, const std::string& formatName) {
    const Libheif heif(formatName);
    const util::QuietStderr quiet;
    const PrimaryImage primary = OpenPrimaryImage(heif, file, formatName);
    CheckBitmapSize(primary.Width, primary.Height, 3,
                    primary.Bits > 8 ? SampleType::U16 : SampleType::U8);
    ImageHeader header;
    header.Width = primary.Width;
    header.Height = primary.Height;
    header.BitsPerComponent = static_cast<std::int16_t>(primary.Bits);
    return header;
}

namespace {

using ImageHandle = std::unique_ptr<heif_image, decltype(&heif_image_release)>;

// Decodes the primary image into libheif's interleaved RGB (turned, mirrored and cropped as the
// file says) and checks it against the header: `plane` and `stride` are where its rows lie.
ImageHandle DecodeInterleaved(const Libheif& heif, const PrimaryImage& primary,
                              const std::string& formatName, SampleType type,
                              const std::uint8_t*& plane, std::size_t& stride) {
    const std::unique_ptr<heif_decoding_options, decltype(heif.OptionsFree)> options(
        heif.OptionsAlloc(), heif.OptionsFree);
    if (!options) {
        throw LevranoError(ErrorNumber::OutOfMemory, formatName + " decoder: out of memory");
    }
    options->ignore_transformations = 0;  // rotation, mirroring and cropping as the file says
    heif_image* rawImage = nullptr;
    // 16-bit samples are asked for in the machine's own byte order, because the callers read the
    // rows as uint16_t: 1023 lies in memory as FF 03 on a little-endian machine, as 03 FF on a
    // big-endian one.
    constexpr heif_chroma kChroma16 = std::endian::native == std::endian::little
                                          ? heif_chroma_interleaved_RRGGBB_LE
                                          : heif_chroma_interleaved_RRGGBB_BE;
    const heif_chroma chroma = type == SampleType::U16 ? kChroma16 : heif_chroma_interleaved_RGB;
    if (const heif_error error = heif.DecodeImage(primary.Image.get(), &rawImage,
                                                  heif_colorspace_RGB, chroma, options.get());
        error.code != heif_error_Ok) {
        ThrowDecodeError(error, formatName);
    }
    // Owned before the checks, so that a mismatch releases the picture as it throws.
    ImageHandle image(rawImage, heif.ImageRelease);

    const int decodedWidth = heif.ImageWidth(image.get(), heif_channel_interleaved);
    const int decodedHeight = heif.ImageHeight(image.get(), heif_channel_interleaved);
    const int range = heif.ImageBitsRange(image.get(), heif_channel_interleaved);
    int rowStride = 0;
    // The rows belong to `image`: `plane` is valid for as long as the caller keeps the returned
    // handle.
    plane = heif.PlaneReadonly(image.get(), heif_channel_interleaved, &rowStride);
    // The least a row can take: 100 pixels need 300 bytes, or 600 with 16-bit samples.
    const std::size_t rowBytes =
        static_cast<std::size_t>(primary.Width) * 3 * (type == SampleType::U16 ? 2 : 1);
    // The callers walk the plane by the header's size, so a smaller decoded picture would be read
    // past its end. The sign of rowStride is tested before the cast, which would turn a negative
    // stride into a huge number that passes.
    if (plane == nullptr || decodedWidth != primary.Width || decodedHeight != primary.Height ||
        range != primary.Bits || rowStride < 0 || static_cast<std::size_t>(rowStride) < rowBytes) {
        throw LevranoError(ErrorNumber::Corrupt,
                           formatName + " decoder: the decoded image does not match the header");
    }
    stride = static_cast<std::size_t>(rowStride);
    return image;
}

// Guards against a decoder that leaves bits above the declared depth.
void ClampToDepth(std::span<std::uint16_t> samples, int bits) {
    // For 10 bits this is 1023, so a sample of 1030 becomes 1023; for 16 bits it is 65535 and
    // nothing changes.
    const auto top = static_cast<std::uint16_t>((1U << bits) - 1U);
    for (std::uint16_t& v : samples) {
        v = std::min(v, top);
    }
}

}  // namespace

DecodedImage ReadHeif(std::span<const std::uint8_t> file, const std::string& formatName,
                      std::int16_t minBits) {
    const Libheif heif(formatName);
    const util::QuietStderr quiet;
    const PrimaryImage primary = OpenPrimaryImage(heif, file, formatName);
    const int width = primary.Width;
    const int height = primary.Height;
    const int bits = primary.Bits;
    // An image shallower than the caller wants comes back as its header, before the cost of
    // decoding.
    if (bits < minBits) {
        return HeaderOnly(width, height, static_cast<std::int16_t>(bits));
    }
    const SampleType type = bits > 8 ? SampleType::U16 : SampleType::U8;
    // The size the header claims is checked before the decoder allocates its planes.
    DecodedImage bitmap = AllocateBitmap(width, height, 3, type);
    const std::uint8_t* plane = nullptr;
    std::size_t stride = 0;
    const ImageHandle image = DecodeInterleaved(heif, primary, formatName, type, plane, stride);
    // Copied row by row because libheif may pad its rows, which makes `stride` larger than the
    // bytes of the pixels.
    for (std::int32_t y = 0; y < height; ++y) {
        std::memcpy(bitmap.Data.get() + static_cast<std::size_t>(y) * bitmap.RowBytes(),
                    plane + static_cast<std::size_t>(y) * stride, bitmap.RowBytes());
    }
    if (type == SampleType::U16) {
        for (std::int32_t y = 0; y < height; ++y) {
            ClampToDepth(bitmap.MutableRow16(y), bits);
        }
    }
    // The samples keep the file's range and are not stretched to 16 bits: the largest value of a
    // 10-bit image is 1023 in a uint16_t, and these fields say so.
    bitmap.BitsPerComponent = static_cast<std::int16_t>(bits);
    bitmap.ValueBits = static_cast<std::int16_t>(bits);
    return bitmap;
}

// Tells whether the image can be streamed and fills `header` if so; on false `header` is left as
// it was. A file that cannot be parsed throws instead.
bool ReadHeifStreamHeader(std::span<const std::uint8_t> file, const std::string& formatName,
                          std::int16_t minBits, StreamLayout& header) {
    const Libheif heif(formatName);
    const util::QuietStderr quiet;
    const PrimaryImage primary = OpenPrimaryImage(heif, file, formatName);
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(primary.Width) * static_cast<std::uint64_t>(primary.Height);
    // The pixel count must fit an int32: 46340x46340 = 2,147,395,600 passes, 46341x46341 =
    // 2,147,488,281 does not. A negative side would make the product meaningless, but the tests of
    // the sides turn it away as well.
    if (primary.Bits < minBits || primary.Width <= 0 || primary.Height <= 0 ||
        pixels > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
    }
    header.Width = primary.Width;
    header.Height = primary.Height;
    header.BitsPerComponent = static_cast<std::int16_t>(primary.Bits);
    header.ValueBits = header.BitsPerComponent;
    header.Channels = 3;
    header.Type = primary.Bits > 8 ? SampleType::U16 : SampleType::U8;
    return true;
}

void StreamHeif(std::span<const std::uint8_t> file, const std::string& formatName,
                const StreamLayout& layout, RowSink& sink) {
    const Libheif heif(formatName);
    const util::QuietStderr quiet;
    const PrimaryImage primary = OpenPrimaryImage(heif, file, formatName);
    // The file is parsed a second time here, and the loops below find their rows by the layout's
    // numbers, so these must still be the file's.
    if (primary.Width != layout.Width || primary.Height != layout.Height ||
        primary.Bits != layout.BitsPerComponent) {
        throw LevranoError(ErrorNumber::Corrupt,
                           formatName + " decoder: the file changed while it was read");
    }
    const std::uint8_t* plane = nullptr;
    std::size_t stride = 0;
    const ImageHandle image =
        DecodeInterleaved(heif, primary, formatName, layout.Type, plane, stride);
    // libheif's own picture is counted where it lies, band by band on every core; only a band
    // with samples above the depth is copied, to be clamped as ReadHeif clamps them.
    const auto height = static_cast<std::size_t>(layout.Height);
    const std::size_t samplesPerRow = static_cast<std::size_t>(layout.Width) * 3;
    const auto top = static_cast<std::uint16_t>((1U << layout.BitsPerComponent) - 1U);
    constexpr std::size_t kBandRows = 16;
    const unsigned workers = std::max(1U, util::WorkerCount());
    sink.Start(workers);
    // The blocks shared out are bands: 40 rows make (40 + 15) / 16 = 3 of them, with 16, 16 and 8
    // rows. Take may run on several threads at once, so the sink has to place a band by its Y, not
    // by its turn, and can keep separate state for each `worker`.
    util::ParallelBlocks(
        (height + kBandRows - 1) / kBandRows, 1, workers, [](unsigned /*worker*/) {},
        [&](std::size_t begin, std::size_t end, unsigned worker) {
            // Room for clamped copies, used again by the next band of this range. A sink must
            // therefore not hold on to a band's Data once Take has returned.
            std::vector<std::uint16_t> clamped;
            for (std::size_t b = begin; b < end; ++b) {
                const std::size_t y = b * kBandRows;
                PixelBand band;
                band.Y = static_cast<std::int32_t>(y);
                band.Width = layout.Width;
                band.Rows = static_cast<std::int32_t>(std::min(kBandRows, height - y));
                band.Data = plane + y * stride;
                band.Stride = stride;
                if (layout.Type == SampleType::U16) {
                    bool above = false;
                    // Stops at the first row with a sample that is too large, since the whole band
                    // is copied then anyway.
                    for (std::int32_t r = 0; r < band.Rows && !above; ++r) {
                        const auto* row = reinterpret_cast<const std::uint16_t*>(
                            band.Data + static_cast<std::size_t>(r) * stride);
                        above = *std::max_element(row, row + samplesPerRow) > top;
                    }
                    if (above) {
                        // Sized to this band's rows exactly, so that a shorter last band carries
                        // no samples of the one before it into ClampToDepth.
                        clamped.resize(samplesPerRow * static_cast<std::size_t>(band.Rows));
                        for (std::int32_t r = 0; r < band.Rows; ++r) {
                            std::memcpy(
                                clamped.data() + static_cast<std::size_t>(r) * samplesPerRow,
                                band.Data + static_cast<std::size_t>(r) * stride,
                                samplesPerRow * 2);
                        }
                        ClampToDepth(clamped, layout.BitsPerComponent);
                        band.Data = reinterpret_cast<const std::uint8_t*>(clamped.data());
                        // The copy is packed, without libheif's padding, so the stride has to
                        // change together with Data or the sink would find the rows in the wrong
                        // places.
                        band.Stride = samplesPerRow * 2;
                    }
                }
                sink.Take(band, worker);
            }
        });
}

}  // namespace levrano::imaging
