#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tiffio.h>

#include "imaging/pixel_stream.h"
#include "imaging/readers.h"
#include "util/error.h"
#include "util/file_descriptor.h"
#include "util/mapped_file.h"
#include "util/mapping_guard.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

// libtiff may allocate for its own tables and raw strips; nothing a sound file needs comes near.
constexpr tmsize_t kMaxLibtiffAlloc = tmsize_t{512} << 20;
// Below this much decoded data per worker a second libtiff handle costs more than it saves.
constexpr std::uint64_t kBytesPerWorker = std::uint64_t{8} << 20;
// Uncompressed rows are read in blocks of about this size.
constexpr std::size_t kBytesPerReadBlock = std::size_t{2} << 20;
// Strip and tile buffers may exceed the bitmap (extra samples, oversize tiles), within reason.
constexpr std::uint64_t kMinBlockAllowance = std::uint64_t{64} << 20;

[[noreturn]] void Fail(ErrorNumber number, const std::string& text) {
    throw LevranoError(number, text);
}

[[noreturn]] void Refuse(const std::string& variant) {
    Fail(ErrorNumber::Unsupported, variant);
}

// Messages libtiff reports on one handle; only the first error is kept, as it names the cause.
struct Diagnostics {
    std::string FirstError;
};

int OnTiffError(TIFF* tif, void* userData, const char* module, const char* fmt, va_list ap) {
    auto* diagnostics = static_cast<Diagnostics*>(userData);
    if (diagnostics != nullptr && diagnostics->FirstError.empty()) {
        std::array<char, 512> text{};
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        diagnostics->FirstError = text.data();
        // Codecs name the file as their module or in the text; the caller knows the file.
        const char* name = tif != nullptr ? TIFFFileName(tif) : nullptr;
        if (name != nullptr && *name != '\0') {
            const std::string named = std::string(name) + ": ";
            for (auto at = diagnostics->FirstError.find(named); at != std::string::npos;
                 at = diagnostics->FirstError.find(named)) {
                diagnostics->FirstError.erase(at, named.size());
            }
        }
        if (module != nullptr && *module != '\0' &&
            (name == nullptr || std::strcmp(module, name) != 0)) {
            diagnostics->FirstError = std::string(module) + ": " + diagnostics->FirstError;
        }
    }
    return 1;  // handled: nothing goes to stderr
}

int OnTiffWarning(TIFF* /*tif*/, void* /*userData*/, const char* /*module*/, const char* /*fmt*/,
                  va_list /*ap*/) {
    return 1;
}

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

using util::FileDescriptor;
using util::MappedFile;

/// One handle's read position in a MappedFile, behind libtiff's client procedures.
struct MappedReader {
    const MappedFile* File = nullptr;
    std::uint64_t Position = 0;
};

tmsize_t ReadMapped(thandle_t client, void* target, tmsize_t size) {
    auto* reader = static_cast<MappedReader*>(client);
    const std::uint64_t end = reader->File->Size();
    const std::uint64_t from = std::min(reader->Position, end);
    const std::uint64_t count =
        std::min(static_cast<std::uint64_t>(std::max<tmsize_t>(size, 0)), end - from);
    std::memcpy(target, reader->File->Base() + from, static_cast<std::size_t>(count));
    reader->Position = from + count;
    return static_cast<tmsize_t>(count);
}

tmsize_t WriteNothing(thandle_t /*client*/, void* /*source*/, tmsize_t /*size*/) {
    return 0;
}

toff_t SeekMapped(thandle_t client, toff_t offset, int whence) {
    auto* reader = static_cast<MappedReader*>(client);
    switch (whence) {
        case SEEK_SET:
            reader->Position = offset;
            break;
        case SEEK_CUR:
            reader->Position += offset;
            break;
        case SEEK_END:
            reader->Position = reader->File->Size() + offset;
            break;
        default:
            return static_cast<toff_t>(-1);
    }
    return reader->Position;
}

int CloseNothing(thandle_t /*client*/) {
    return 0;
}

toff_t MappedSize(thandle_t client) {
    return static_cast<MappedReader*>(client)->File->Size();
}

int MapWhole(thandle_t client, void** base, toff_t* size) {
    const MappedFile* file = static_cast<MappedReader*>(client)->File;
    *base = file->Base();
    *size = file->Size();
    return 1;
}

void UnmapNothing(thandle_t /*client*/, void* /*base*/, toff_t /*size*/) {}

/// One open libtiff handle with its own error sink; closes on destruction.
class TiffHandle {
  public:
    explicit TiffHandle(const std::string& path) : diagnostics_(std::make_unique<Diagnostics>()) {
        const auto options = Options();
        // "m": no memory mapping, so the compressed file does not count against the memory the
        // decoded picture may take (mapped pages stay resident while every worker reads).
        tif_ = TIFFOpenExt(path.c_str(), "rm", options.get());
        if (tif_ == nullptr) {
            std::ifstream probe(path, std::ios::binary);
            if (!probe) {
                Fail(ErrorNumber::FileIo, "Cannot open the file for reading");
            }
            Fail(ErrorNumber::Corrupt, "Not a readable TIFF file: " + Reason("unknown cause"));
        }
    }
    /// A handle that reads `file`, mapped: libtiff decodes strips straight from the mapping.
    TiffHandle(const std::string& path, const MappedFile& file)
        : diagnostics_(std::make_unique<Diagnostics>()),
          reader_(std::make_unique<MappedReader>(MappedReader{&file, 0})) {
        const auto options = Options();
        tif_ = TIFFClientOpenExt(path.c_str(), "r", reader_.get(), ReadMapped, WriteNothing,
                                 SeekMapped, CloseNothing, MappedSize, MapWhole, UnmapNothing,
                                 options.get());
        if (tif_ == nullptr) {
            Fail(ErrorNumber::Corrupt, "Not a readable TIFF file: " + Reason("unknown cause"));
        }
    }
    TiffHandle(const TiffHandle&) = delete;
    TiffHandle& operator=(const TiffHandle&) = delete;
    ~TiffHandle() { TIFFClose(tif_); }

    [[nodiscard]] TIFF* Get() const { return tif_; }
    void ClearError() { diagnostics_->FirstError.clear(); }
    [[nodiscard]] std::string Reason(const std::string& fallback) const {
        return diagnostics_->FirstError.empty() ? fallback : diagnostics_->FirstError;
    }

  private:
    [[nodiscard]] std::unique_ptr<TIFFOpenOptions, OptionsDeleter> Options() const {
        std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
        if (!options) {
            Fail(ErrorNumber::OutOfMemory, "Out of memory opening the TIFF file");
        }
        TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibtiffAlloc);
        TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnTiffError, diagnostics_.get());
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnTiffWarning, nullptr);
        return options;
    }

    std::unique_ptr<Diagnostics> diagnostics_;  // stable address for the handler
    std::unique_ptr<MappedReader> reader_;      // likewise for the client procedures
    TIFF* tif_ = nullptr;
};

/// Everything the decoding loops need, taken from the first directory and checked.
struct Layout {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::uint16_t Bits = 0;
    std::uint16_t SamplesPerPixel = 0;
    std::uint16_t Photometric = 0;
    std::uint16_t Compression = 0;
    std::uint16_t Orientation = 1;
    bool Separate = false;  ///< one plane per sample
    bool Tiled = false;
    std::uint32_t BlockWidth = 0;  ///< tile width, or the image width for strips
    std::uint32_t BlockRows = 0;   ///< tile length, or rows per strip
    std::uint32_t BlocksAcross = 1;
    std::uint32_t BlocksDown = 0;
    std::uint32_t PlanesNeeded = 1;  ///< planes decoded (separate layout); alpha planes skipped
    std::uint64_t BlockBytes = 0;    ///< decoded size of one strip or tile
    std::uint64_t RowStride = 0;     ///< bytes of one decoded row of a block
    std::uint64_t FileSize = 0;
    std::int32_t Channels = 1;  ///< output channels, 1 or 3
    bool Palette = false;
    bool Invert = false;     ///< min-is-white
    bool JpegRgb = false;    ///< YCbCr JPEG decoded to RGB by the codec
    bool ViaRgba = false;    ///< YCbCr in planes or old JPEG: libtiff's RGBA conversion, 8-bit
    bool OwnYCbCr = false;   ///< other YCbCr: converted here from its data units
    std::uint16_t SubH = 1;  ///< chroma subsampling across and down (data unit size)
    std::uint16_t SubV = 1;
    std::vector<std::uint64_t> YCbCrTables;            ///< backing store of the conversion state
    std::vector<std::array<std::uint8_t, 3>> Colours;  ///< palette entries at 8 bits

    [[nodiscard]] TIFFYCbCrToRGB* YCbCr() const {
        return reinterpret_cast<TIFFYCbCrToRGB*>(const_cast<std::uint64_t*>(YCbCrTables.data()));
    }
    /// Decoded rows of a block that holds `rows` image rows (YCbCr: rows of data units).
    [[nodiscard]] std::uint64_t StoredRows(std::uint32_t rows) const {
        return OwnYCbCr ? (std::uint64_t{rows} + SubV - 1) / SubV : rows;
    }

    [[nodiscard]] std::uint32_t BlocksPerPlane() const { return BlocksAcross * BlocksDown; }
    [[nodiscard]] std::uint32_t BlockSamples() const {
        return Separate ? 1u : static_cast<std::uint32_t>(SamplesPerPixel);
    }
    /// The whole block can be read straight into the bitmap rows.
    [[nodiscard]] bool Direct() const {
        return !Tiled && !Palette && !OwnYCbCr && (Bits == 8 || Bits == 16) &&
               static_cast<std::int32_t>(SamplesPerPixel) == Channels &&
               (!Separate || Channels == 1);
    }
};

std::string PhotometricName(std::uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
            return "min-is-white grey";
        case PHOTOMETRIC_MINISBLACK:
            return "grey";
        case PHOTOMETRIC_RGB:
            return "RGB";
        case PHOTOMETRIC_PALETTE:
            return "palette";
        case PHOTOMETRIC_YCBCR:
            return "YCbCr";
        default:
            return "photometric " + std::to_string(photometric);
    }
}

// libtiff drops a Predictor tag when the compression has no use for it, so the directory entry
// is looked up in the file itself.
std::uint16_t RawPredictor(TIFF* tif, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const bool big = TIFFIsBigTIFF(tif) != 0;
    const bool littleFile = TIFFIsBigEndian(tif) == 0;
    const auto read = [&](const unsigned char* bytes, int size) {
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i) {
            const int at = littleFile ? size - 1 - i : i;
            v = (v << 8) | bytes[at];
        }
        return v;
    };
    in.seekg(static_cast<std::streamoff>(TIFFCurrentDirOffset(tif)));
    std::array<unsigned char, 20> entry{};
    const int countSize = big ? 8 : 2;
    if (!in.read(reinterpret_cast<char*>(entry.data()), countSize)) {
        return PREDICTOR_NONE;
    }
    const std::uint64_t count = std::min<std::uint64_t>(read(entry.data(), countSize), 4096);
    const int entrySize = big ? 20 : 12;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!in.read(reinterpret_cast<char*>(entry.data()), entrySize)) {
            break;
        }
        if (read(entry.data(), 2) == TIFFTAG_PREDICTOR && read(entry.data() + 2, 2) == TIFF_SHORT) {
            return static_cast<std::uint16_t>(read(entry.data() + (big ? 12 : 8), 2));
        }
    }
    return PREDICTOR_NONE;
}

void CheckVariant(TIFF* tif, const std::string& path, Layout& layout) {
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    switch (sampleFormat) {
        case SAMPLEFORMAT_IEEEFP:
        case SAMPLEFORMAT_COMPLEXIEEEFP:
            Refuse("TIFF with floating-point samples");
        case SAMPLEFORMAT_INT:
        case SAMPLEFORMAT_COMPLEXINT:
            // Negative levels have no place on the 0..65535 scale, and shifting them would
            // report levels the file does not hold.
            Refuse("TIFF with signed integer samples");
        default:
            break;
    }
    switch (layout.Photometric) {
        case PHOTOMETRIC_SEPARATED:
            Refuse("CMYK (separated) TIFF");
        case PHOTOMETRIC_LOGL:
            Refuse("TIFF with log-luminance (LogL) encoding");
        case PHOTOMETRIC_LOGLUV:
            Refuse("TIFF with log-luminance (LogLuv) encoding");
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB:
            Refuse("TIFF in the CIE L*a*b* colour space");
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_PALETTE:
        case PHOTOMETRIC_YCBCR:
            break;
        default:
            Refuse("TIFF with photometric interpretation " + std::to_string(layout.Photometric));
    }
    if (layout.Compression == COMPRESSION_SGILOG || layout.Compression == COMPRESSION_SGILOG24) {
        Refuse("TIFF with log-luminance (LogLuv) encoding");
    }
    if (layout.Bits == 0) {
        Fail(ErrorNumber::Corrupt, "TIFF with 0 bits per sample");
    }
    if (layout.Bits > 16) {
        Refuse("TIFF with " + std::to_string(layout.Bits) +
               " bits per sample (at most 16 are supported)");
    }
    if (layout.SamplesPerPixel == 0) {
        Fail(ErrorNumber::Corrupt, "TIFF with 0 samples per pixel");
    }
    if (layout.SamplesPerPixel > 8) {
        Refuse("TIFF with " + std::to_string(layout.SamplesPerPixel) + " samples per pixel");
    }
    if ((layout.Compression == COMPRESSION_JPEG || layout.Compression == COMPRESSION_OJPEG) &&
        layout.Bits != 8) {
        // libtiff's JPEG codec here is built for 8-bit samples only.
        Refuse("JPEG-compressed TIFF with " + std::to_string(layout.Bits) + " bits per sample");
    }
    if (TIFFIsCODECConfigured(layout.Compression) == 0) {
        Refuse("TIFF with compression scheme " + std::to_string(layout.Compression) +
               ", which this program cannot decode");
    }
    if (layout.Compression == COMPRESSION_NONE && RawPredictor(tif, path) != PREDICTOR_NONE) {
        // libtiff only undoes a predictor inside a codec; uncompressed differences would be
        // taken for levels.
        Refuse("Uncompressed TIFF with a predictor");
    }
    std::uint16_t predictor = PREDICTOR_NONE;
    if (layout.Compression != COMPRESSION_NONE &&
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor) != 0) {
        if (predictor == PREDICTOR_FLOATINGPOINT) {
            Refuse("TIFF with the floating-point predictor");
        }
        if (predictor == PREDICTOR_HORIZONTAL && layout.Bits != 8 && layout.Bits != 16) {
            Refuse("TIFF with the horizontal predictor on " + std::to_string(layout.Bits) +
                   "-bit samples");
        }
    }
}

void ReadColourMap(TIFF* tif, Layout& layout) {
    std::uint16_t* red = nullptr;
    std::uint16_t* green = nullptr;
    std::uint16_t* blue = nullptr;
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) == 0 || red == nullptr ||
        green == nullptr || blue == nullptr) {
        Fail(ErrorNumber::Corrupt, "Palette TIFF without a colour map");
    }
    const std::size_t entries = std::size_t{1} << layout.Bits;
    // Old writers stored 8-bit colour maps; a map that never exceeds 255 is taken as one.
    bool eightBit = true;
    for (std::size_t i = 0; i < entries && eightBit; ++i) {
        eightBit = red[i] < 256 && green[i] < 256 && blue[i] < 256;
    }
    const auto to8 = [eightBit](std::uint16_t v) {
        return static_cast<std::uint8_t>(eightBit ? v : (std::uint32_t{v} * 255 + 32767) / 65535);
    };
    layout.Colours.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        layout.Colours[i] = {to8(red[i]), to8(green[i]), to8(blue[i])};
    }
}

// Chroma samples shared by SubH x SubV luma samples; the tables turn each triple into RGB.
void SetUpYCbCr(TIFF* tif, Layout& layout) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &layout.SubH, &layout.SubV);
    const auto valid = [](std::uint16_t f) { return f == 1 || f == 2 || f == 4; };
    if (!valid(layout.SubH) || !valid(layout.SubV)) {
        Fail(ErrorNumber::Corrupt, "YCbCr TIFF with subsampling " + std::to_string(layout.SubH) +
                                       "x" + std::to_string(layout.SubV));
    }
    if (layout.SamplesPerPixel != 3) {
        Refuse("YCbCr TIFF with " + std::to_string(layout.SamplesPerPixel) + " samples per pixel");
    }
    float* luma = nullptr;
    float* reference = nullptr;
    if (TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRCOEFFICIENTS, &luma) == 0 ||
        TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &reference) == 0 ||
        luma == nullptr || reference == nullptr) {
        Fail(ErrorNumber::Corrupt, "YCbCr TIFF without conversion coefficients");
    }
    // The same checks libtiff makes before it builds these tables, against divisions by zero.
    const auto finite = [](float v) { return v == v && v < 1e30f && v > -1e30f; };
    bool sound = finite(luma[0]) && finite(luma[1]) && finite(luma[2]) && luma[1] != 0.0f;
    for (int i = 0; i < 6; ++i) {
        sound = sound && finite(reference[i]);
    }
    sound = sound && reference[0] != reference[1] && reference[2] != reference[3] &&
            reference[4] != reference[5];
    if (!sound) {
        Fail(ErrorNumber::Corrupt, "YCbCr TIFF with invalid conversion coefficients");
    }
    // Layout of libtiff's own allocation: the state, then its lookup tables (4, 2 and 3 tables
    // of 256 entries).
    const std::size_t head =
        (sizeof(TIFFYCbCrToRGB) + sizeof(long) - 1) / sizeof(long) * sizeof(long);
    const std::size_t bytes = head + std::size_t{1024} * sizeof(TIFFRGBValue) +
                              std::size_t{512} * sizeof(int) +
                              std::size_t{768} * sizeof(std::int32_t);
    layout.YCbCrTables.assign((bytes + 7) / 8, 0);
    if (TIFFYCbCrToRGBInit(layout.YCbCr(), luma, reference) < 0) {
        Fail(ErrorNumber::Corrupt, "YCbCr TIFF with invalid conversion coefficients");
    }
    layout.OwnYCbCr = true;
}

Layout ReadLayout(TIFF* tif, const std::string& path) {
    Layout layout;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &layout.Width) == 0 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &layout.Height) == 0) {
        Fail(ErrorNumber::Corrupt, "TIFF without image width or length");
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &layout.Bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &layout.SamplesPerPixel);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &layout.Compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &layout.Orientation);
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &layout.Photometric) == 0) {
        Fail(ErrorNumber::Corrupt, "TIFF without a photometric interpretation");
    }
    if (layout.Width == 0 || layout.Height == 0 ||
        layout.Width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        layout.Height > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        Fail(ErrorNumber::Corrupt, "Invalid TIFF image size " + std::to_string(layout.Width) + "x" +
                                       std::to_string(layout.Height));
    }
    CheckVariant(tif, path, layout);
    layout.Separate = planar == PLANARCONFIG_SEPARATE && layout.SamplesPerPixel > 1;

    const std::uint16_t ph = layout.Photometric;
    const std::string name = PhotometricName(ph);
    switch (ph) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            layout.Channels = 1;
            layout.Invert = ph == PHOTOMETRIC_MINISWHITE;
            break;
        case PHOTOMETRIC_PALETTE:
            layout.Channels = 3;
            layout.Palette = true;
            ReadColourMap(tif, layout);
            break;
        case PHOTOMETRIC_RGB:
            layout.Channels = 3;
            break;
        case PHOTOMETRIC_YCBCR:
            layout.Channels = 3;
            if (layout.Bits != 8) {
                Refuse("YCbCr TIFF with " + std::to_string(layout.Bits) + " bits per sample");
            }
            if (layout.Compression == COMPRESSION_JPEG && !layout.Separate) {
                // The codec converts to RGB and upsamples the chroma itself.
                if (TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) == 0) {
                    Fail(ErrorNumber::Corrupt, "YCbCr JPEG TIFF cannot be converted to RGB");
                }
                layout.JpegRgb = true;
            } else if (layout.Separate || layout.Compression == COMPRESSION_OJPEG) {
                layout.ViaRgba = true;
            } else {
                SetUpYCbCr(tif, layout);
            }
            break;
        default:
            Refuse("TIFF with photometric interpretation " + std::to_string(ph));
    }
    const std::int32_t needed = layout.Palette ? 1 : layout.Channels;
    if (layout.SamplesPerPixel < needed) {
        Fail(ErrorNumber::Corrupt, name + " TIFF with only " +
                                       std::to_string(layout.SamplesPerPixel) +
                                       " sample(s) per pixel");
    }
    if (layout.Palette && layout.Bits > 16) {
        Refuse("Palette TIFF with " + std::to_string(layout.Bits) + "-bit indices");
    }
    layout.PlanesNeeded = layout.Separate ? static_cast<std::uint32_t>(needed) : 1u;

    layout.Tiled = TIFFIsTiled(tif) != 0;
    if (layout.Tiled) {
        if (TIFFGetField(tif, TIFFTAG_TILEWIDTH, &layout.BlockWidth) == 0 ||
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &layout.BlockRows) == 0 ||
            layout.BlockWidth == 0 || layout.BlockRows == 0) {
            Fail(ErrorNumber::Corrupt, "Tiled TIFF without a valid tile size");
        }
        layout.BlocksAcross = static_cast<std::uint32_t>(
            (std::uint64_t{layout.Width} + layout.BlockWidth - 1) / layout.BlockWidth);
        layout.BlocksDown = static_cast<std::uint32_t>(
            (std::uint64_t{layout.Height} + layout.BlockRows - 1) / layout.BlockRows);
        layout.BlockBytes = TIFFTileSize64(tif);
        layout.RowStride = TIFFTileRowSize64(tif);
        if (layout.OwnYCbCr) {
            layout.RowStride = (std::uint64_t{layout.BlockWidth} + layout.SubH - 1) / layout.SubH *
                               (std::uint64_t{layout.SubH} * layout.SubV + 2);
            if (layout.BlockBytes != layout.StoredRows(layout.BlockRows) * layout.RowStride) {
                Fail(ErrorNumber::Corrupt, "Inconsistent YCbCr TIFF tile size");
            }
        }
    } else {
        std::uint32_t rowsPerStrip = layout.Height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        layout.BlockWidth = layout.Width;
        layout.BlockRows = std::clamp<std::uint32_t>(rowsPerStrip, 1, layout.Height);
        layout.BlocksDown = static_cast<std::uint32_t>(
            (std::uint64_t{layout.Height} + layout.BlockRows - 1) / layout.BlockRows);
        layout.RowStride = TIFFScanlineSize64(tif);
        layout.BlockBytes = layout.RowStride * layout.BlockRows;
        if (layout.OwnYCbCr) {
            layout.RowStride = (std::uint64_t{layout.BlockWidth} + layout.SubH - 1) / layout.SubH *
                               (std::uint64_t{layout.SubH} * layout.SubV + 2);
            layout.BlockBytes = layout.StoredRows(layout.BlockRows) * layout.RowStride;
            if (layout.BlockBytes != TIFFVStripSize64(tif, layout.BlockRows)) {
                Fail(ErrorNumber::Corrupt, "Inconsistent YCbCr TIFF strip size");
            }
        }
    }
    const std::uint64_t expectedStride =
        (std::uint64_t{layout.BlockWidth} * layout.BlockSamples() * layout.Bits + 7) / 8;
    const std::uint32_t blocksInFile =
        layout.Tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // Subsampled YCbCr rows are rows of data units, checked above.
    if (layout.RowStride == 0 ||
        (!layout.ViaRgba && !layout.OwnYCbCr && layout.RowStride != expectedStride)) {
        Fail(ErrorNumber::Corrupt, "Inconsistent TIFF row size");
    }
    if (std::uint64_t{layout.BlocksPerPlane()} * layout.PlanesNeeded > blocksInFile ||
        (layout.Separate &&
         std::uint64_t{layout.BlocksPerPlane()} * layout.SamplesPerPixel != blocksInFile)) {
        Fail(ErrorNumber::Corrupt, "TIFF with " + std::to_string(blocksInFile) +
                                       (layout.Tiled ? " tiles" : " strips") +
                                       " where its layout needs more");
    }
    return layout;
}

std::uint64_t MaxCompressionRatio(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
            return 1;
        case COMPRESSION_PACKBITS:
            return 128;
        case COMPRESSION_LZW:
            return 2048;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            return 1100;
        case COMPRESSION_JPEG:
        case COMPRESSION_OJPEG:
            // Huffman-coded JPEG spends at least a bit on every 8x8 block of every component
            // (an empty block in a progressive DC scan); with the largest sampling factors that
            // is under 1:1400. Arithmetic coding could go further; no TIFF writer uses it.
            return 4096;
        default:
            return 32768;
    }
}

/// Bytes of the file that the first `jobs` strips or tiles cover, each byte counted once: blocks
/// may claim the same bytes many times over, and one copy of them decodes one block only.
std::uint64_t DistinctBlockBytes(TIFF* tif, std::size_t jobs, std::uint64_t fileSize) {
    std::uint64_t total = 0;
    std::uint64_t end = 0;
    bool ordered = true;
    for (std::size_t job = 0; job < jobs && ordered; ++job) {
        const auto index = static_cast<std::uint32_t>(job);
        const std::uint64_t offset = TIFFGetStrileOffset(tif, index);
        const std::uint64_t count = TIFFGetStrileByteCount(tif, index);
        if (offset >= fileSize || count == 0) {
            continue;
        }
        // Writers lay blocks out one after the other; anything else is merged below.
        ordered = offset >= end;
        end = offset + std::min(count, fileSize - offset);
        total += end - offset;
    }
    if (ordered) {
        return total;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(jobs);
    for (std::size_t job = 0; job < jobs; ++job) {
        const auto index = static_cast<std::uint32_t>(job);
        const std::uint64_t offset = TIFFGetStrileOffset(tif, index);
        const std::uint64_t count = TIFFGetStrileByteCount(tif, index);
        if (offset < fileSize && count > 0) {
            ranges.emplace_back(offset, offset + std::min(count, fileSize - offset));
        }
    }
    std::sort(ranges.begin(), ranges.end());
    total = 0;
    end = 0;
    for (const auto& [first, last] : ranges) {
        const std::uint64_t from = std::max(first, end);
        if (last > from) {
            total += last - from;
            end = last;
        }
    }
    return total;
}

/// Checks the declared data against the file before anything is allocated: a short file cannot
/// hold the image its header claims, and a tiny file cannot expand into gigabytes.
void CheckAgainstFile(TIFF* tif, const Layout& layout, std::uint64_t fileSize,
                      std::uint64_t bitmapBytes) {
    if (layout.BlockBytes == 0) {
        Fail(ErrorNumber::Corrupt, "TIFF with an empty strip or tile size");
    }
    if (layout.BlockBytes > std::max(kMinBlockAllowance, 2 * bitmapBytes)) {
        Fail(ErrorNumber::Corrupt, std::string("TIFF ") + (layout.Tiled ? "tile" : "strip") +
                                       " of " + std::to_string(layout.BlockBytes) +
                                       " bytes is too large for a " + std::to_string(layout.Width) +
                                       "x" + std::to_string(layout.Height) + " image");
    }
    const std::size_t jobs = std::size_t{layout.BlocksPerPlane()} * layout.PlanesNeeded;
    const std::uint64_t available = DistinctBlockBytes(tif, jobs, fileSize);
    std::uint64_t needed = 0;
    if (layout.Tiled) {
        needed = layout.BlockBytes * jobs;
    } else {
        needed = TIFFVStripSize64(tif, layout.Height) * layout.PlanesNeeded;
    }
    const std::uint64_t ratio = MaxCompressionRatio(layout.Compression);
    if (available == 0 || (needed + ratio - 1) / ratio > available) {
        Fail(ErrorNumber::Corrupt,
             "TIFF data is truncated: the image needs " + std::to_string(needed) +
                 " bytes of pixel data, which " + std::to_string(available) + " bytes of " +
                 (layout.Compression == COMPRESSION_NONE ? "uncompressed" : "compressed") +
                 " data in the file cannot hold");
    }
}

// Sample `index` of a decoded row at the file's depth; 16-bit data is already in host order.
inline std::uint32_t SampleAt(const std::uint8_t* row, std::size_t index, std::uint16_t bits) {
    if (bits == 8) {
        return row[index];
    }
    if (bits == 16) {
        std::uint16_t v = 0;
        std::memcpy(&v, row + index * 2, 2);
        return v;
    }
    // Packed samples run most significant bit first and may straddle bytes.
    const std::size_t bit = index * bits;
    std::uint32_t acc = 0;
    const std::size_t first = bit / 8;
    const std::size_t last = (bit + bits - 1) / 8;
    for (std::size_t b = first; b <= last; ++b) {
        acc = (acc << 8) | row[b];
    }
    const auto shift = static_cast<unsigned>((last + 1) * 8 - bit - bits);
    return (acc >> shift) & ((1u << bits) - 1u);
}

/// Where decoded pixels go: image pixel (x, y) lies at Base + (y - Y0) * RowBytes, sample
/// (x - X0) * Channels. The whole bitmap, or one worker's block of it while streaming.
struct Target {
    std::uint8_t* Base = nullptr;
    std::size_t RowBytes = 0;
    std::size_t Channels = 1;
    std::uint32_t X0 = 0;
    std::uint32_t Y0 = 0;
};

Target WholeBitmap(DecodedImage& out) {
    return {out.Data.get(), out.RowBytes(), static_cast<std::size_t>(out.Channels), 0, 0};
}

template <class T>
void StoreBlock(const Layout& layout, const std::uint8_t* block, std::uint32_t x0, std::uint32_t y0,
                std::uint32_t rows, std::uint32_t plane, const Target& out) {
    const std::uint32_t cols = std::min(layout.BlockWidth, layout.Width - x0);
    const std::uint32_t maxValue = (1u << layout.Bits) - 1u;
    const std::size_t samples = layout.BlockSamples();
    const std::size_t channels = out.Channels;
    // A target of one channel takes the planes one at a time.
    const std::size_t at = channels == 1 ? 0 : plane;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* src = block + r * layout.RowStride;
        T* dst = reinterpret_cast<T*>(out.Base + (y0 + r - out.Y0) * out.RowBytes) +
                 std::size_t{x0 - out.X0} * channels;
        for (std::uint32_t x = 0; x < cols; ++x) {
            const std::size_t base = x * samples;
            T* pixel = dst + x * channels;
            if (layout.Palette) {
                const auto& colour = layout.Colours[SampleAt(src, base, layout.Bits)];
                pixel[0] = colour[0];
                pixel[1] = colour[1];
                pixel[2] = colour[2];
            } else if (layout.Separate) {
                const std::uint32_t v = SampleAt(src, base, layout.Bits);
                pixel[at] = static_cast<T>(layout.Invert ? maxValue - v : v);
            } else {
                for (std::size_t c = 0; c < channels; ++c) {
                    const std::uint32_t v = SampleAt(src, base + c, layout.Bits);
                    pixel[c] = static_cast<T>(layout.Invert ? maxValue - v : v);
                }
            }
        }
    }
}

// Each data unit holds SubH x SubV luma samples, row by row, then one Cb and one Cr.
void StoreYCbCrBlock(const Layout& layout, const std::uint8_t* block, std::uint32_t x0,
                     std::uint32_t y0, std::uint32_t rows, const Target& out) {
    const std::uint32_t cols = std::min(layout.BlockWidth, layout.Width - x0);
    const std::uint32_t unitLuma = std::uint32_t{layout.SubH} * layout.SubV;
    const std::uint32_t unitsAcross = (cols + layout.SubH - 1) / layout.SubH;
    const std::uint64_t unitRows = layout.StoredRows(rows);
    TIFFYCbCrToRGB* conversion = layout.YCbCr();
    for (std::uint64_t ur = 0; ur < unitRows; ++ur) {
        const std::uint8_t* src = block + ur * layout.RowStride;
        for (std::uint32_t u = 0; u < unitsAcross; ++u) {
            const std::uint8_t* unit = src + std::size_t{u} * (unitLuma + 2);
            const std::int32_t cb = unit[unitLuma];
            const std::int32_t cr = unit[unitLuma + 1];
            for (std::uint32_t j = 0; j < layout.SubV; ++j) {
                const std::uint64_t r = ur * layout.SubV + j;
                if (r >= rows) {
                    break;
                }
                std::uint8_t* row = out.Base + (y0 + r - out.Y0) * out.RowBytes;
                for (std::uint32_t i = 0; i < layout.SubH; ++i) {
                    const std::uint32_t x = u * layout.SubH + i;
                    if (x >= cols) {
                        break;
                    }
                    std::uint32_t red = 0;
                    std::uint32_t green = 0;
                    std::uint32_t blue = 0;
                    TIFFYCbCrtoRGB(conversion, unit[j * layout.SubH + i], cb, cr, &red, &green,
                                   &blue);
                    std::uint8_t* pixel = row + (std::size_t{x0 - out.X0} + x) * 3;
                    pixel[0] = static_cast<std::uint8_t>(red);
                    pixel[1] = static_cast<std::uint8_t>(green);
                    pixel[2] = static_cast<std::uint8_t>(blue);
                }
            }
        }
    }
}

/// Min-is-white samples turned over in place: `rows` rows of `samples` samples, `rowBytes` apart.
template <class T>
void InvertSamples(std::uint8_t* first, std::size_t rowBytes, std::size_t samples, std::size_t rows,
                   std::uint32_t maxValue) {
    for (std::size_t r = 0; r < rows; ++r) {
        T* row = reinterpret_cast<T*>(first + r * rowBytes);
        for (std::size_t i = 0; i < samples; ++i) {
            row[i] = static_cast<T>(maxValue - row[i]);
        }
    }
}

void InvertSamples(SampleType type, std::uint8_t* first, std::size_t rowBytes, std::size_t samples,
                   std::size_t rows, std::uint32_t maxValue) {
    if (type == SampleType::U16) {
        InvertSamples<std::uint16_t>(first, rowBytes, samples, rows, maxValue);
    } else {
        InvertSamples<std::uint8_t>(first, rowBytes, samples, rows, maxValue);
    }
}

void InvertRows(DecodedImage& out, std::uint32_t y0, std::uint32_t rows, std::uint32_t maxValue) {
    InvertSamples(out.Type, out.Data.get() + std::size_t{y0} * out.RowBytes(), out.RowBytes(),
                  out.RowSamples(), rows, maxValue);
}

/// Where job j (strip or tile number j, planes one after the other) lies in the image.
struct BlockPlace {
    std::uint32_t Plane = 0;
    std::uint32_t X0 = 0;
    std::uint32_t Y0 = 0;
    std::uint32_t Rows = 0;
};

BlockPlace PlaceOf(const Layout& layout, std::size_t job) {
    const std::uint32_t perPlane = layout.BlocksPerPlane();
    const auto inPlane = static_cast<std::uint32_t>(job % perPlane);
    BlockPlace place;
    place.Plane = static_cast<std::uint32_t>(job / perPlane);
    place.X0 = (inPlane % layout.BlocksAcross) * layout.BlockWidth;
    place.Y0 = (inPlane / layout.BlocksAcross) * layout.BlockRows;
    place.Rows = std::min(layout.BlockRows, layout.Height - place.Y0);
    return place;
}

/// The strip or tile that job `job` of a whole decode reads: planes are taken block by block
/// (the same rows of every plane together), as the stream reads them, so that a damaged file
/// fails on the same block both ways.
std::size_t BlockOfJob(const Layout& layout, std::size_t job) {
    const std::size_t planes = layout.PlanesNeeded;
    return planes > 1 ? job % planes * layout.BlocksPerPlane() + job / planes : job;
}

/// Decodes strip or tile `job` into `target`, which takes `want` bytes.
void ReadBlockData(TiffHandle& handle, const Layout& layout, std::size_t job, std::uint8_t* target,
                   tmsize_t want) {
    TIFF* tif = handle.Get();
    // Strips and tiles are numbered plane after plane, as the jobs are.
    const auto index = static_cast<std::uint32_t>(job);
    handle.ClearError();
    const tmsize_t got = layout.Tiled ? TIFFReadEncodedTile(tif, index, target, want)
                                      : TIFFReadEncodedStrip(tif, index, target, want);
    if (got < 0 || (!layout.Tiled && got < want)) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif, index);
        const std::uint64_t count = TIFFGetStrileByteCount(tif, index);
        const bool pastEnd = offset > layout.FileSize || count > layout.FileSize - offset;
        Fail(ErrorNumber::Corrupt,
             std::string("TIFF ") + (layout.Tiled ? "tile " : "strip ") + std::to_string(index) +
                 " cannot be decoded: " +
                 handle.Reason(pastEnd   ? "its data runs past the end of the file"
                               : got < 0 ? "the decoder gave up"
                                         : "the data ends early"));
    }
    if (layout.Tiled && got < want) {
        // A short tile leaves the rest of it undefined; keep it black rather than stale.
        std::memset(target + got, 0, static_cast<std::size_t>(want - got));
    }
}

/// Bytes that strip or tile `job` decodes to when it does not go straight into bitmap rows.
tmsize_t BufferedBytes(const Layout& layout, const BlockPlace& place) {
    return static_cast<tmsize_t>(layout.Tiled ? layout.BlockBytes
                                              : layout.StoredRows(place.Rows) * layout.RowStride);
}

/// Brings a decoded strip or tile from `buffer` into `out` (YCbCr, palette, packed samples).
void StoreDecoded(const Layout& layout, const std::uint8_t* buffer, const BlockPlace& place,
                  SampleType type, const Target& out) {
    if (layout.OwnYCbCr) {
        StoreYCbCrBlock(layout, buffer, place.X0, place.Y0, place.Rows, out);
    } else if (type == SampleType::U16) {
        StoreBlock<std::uint16_t>(layout, buffer, place.X0, place.Y0, place.Rows, place.Plane, out);
    } else {
        StoreBlock<std::uint8_t>(layout, buffer, place.X0, place.Y0, place.Rows, place.Plane, out);
    }
}

void DecodeBlock(TiffHandle& handle, const Layout& layout, DecodedImage& out,
                 std::vector<std::uint8_t>& buffer, std::size_t job) {
    const BlockPlace place = PlaceOf(layout, job);
    if (layout.Direct()) {
        ReadBlockData(handle, layout, job, out.Data.get() + std::size_t{place.Y0} * out.RowBytes(),
                      static_cast<tmsize_t>(std::size_t{place.Rows} * out.RowBytes()));
        if (layout.Invert) {
            InvertRows(out, place.Y0, place.Rows, (1u << layout.Bits) - 1u);
        }
        return;
    }
    ReadBlockData(handle, layout, job, buffer.data(), BufferedBytes(layout, place));
    StoreDecoded(layout, buffer.data(), place, out.Type, WholeBitmap(out));
}

/// Reads exactly `size` bytes of pixel data at `offset`; the file must hold them.
void ReadPixelData(const FileDescriptor& file, std::uint64_t offset, std::uint8_t* target,
                   std::size_t size) {
    const util::ReadOutcome outcome = file.ReadAt(offset, target, size);
    if (outcome != util::ReadOutcome::Complete) {
        const bool ended = outcome == util::ReadOutcome::EndOfFile;
        Fail(ended ? ErrorNumber::Corrupt : ErrorNumber::FileIo,
             ended ? "TIFF data is truncated: the file ends inside the pixel data"
                   : "Read error in the TIFF pixel data");
    }
}

/// Where the rows of each uncompressed strip start, checked against the file.
std::vector<std::uint64_t> RawStripOffsets(TIFF* tif, const Layout& layout, std::size_t rowBytes) {
    std::vector<std::uint64_t> offsets(layout.BlocksDown);
    for (std::uint32_t s = 0; s < layout.BlocksDown; ++s) {
        const std::uint32_t rows = std::min(layout.BlockRows, layout.Height - s * layout.BlockRows);
        const std::uint64_t need = std::uint64_t{rows} * rowBytes;
        offsets[s] = TIFFGetStrileOffset(tif, s);
        const std::uint64_t count = TIFFGetStrileByteCount(tif, s);
        if (offsets[s] > layout.FileSize || need > layout.FileSize - offsets[s]) {
            Fail(ErrorNumber::Corrupt, "TIFF data is truncated: strip " + std::to_string(s) +
                                           " runs past the end of the file");
        }
        if (count < need) {
            Fail(ErrorNumber::Corrupt, "TIFF strip " + std::to_string(s) + " holds " +
                                           std::to_string(count) + " bytes, its rows need " +
                                           std::to_string(need));
        }
    }
    return offsets;
}

/// Uncompressed rows laid out as the bitmap's are read from the file straight into it, in
/// parallel row ranges: no codec, no intermediate strip buffer.
void ReadRawRows(const std::string& path, TIFF* tif, const Layout& layout, DecodedImage& out) {
    const std::size_t rowBytes = out.RowBytes();
    const std::vector<std::uint64_t> offsets = RawStripOffsets(tif, layout, rowBytes);
    const FileDescriptor file(path);
    const bool swab = layout.Bits == 16 && TIFFIsByteSwapped(tif) != 0;
    const std::size_t minRows = std::max<std::size_t>(1, kBytesPerWorker / rowBytes);
    const auto workers = static_cast<unsigned>(
        std::clamp<std::size_t>(layout.Height / minRows, 1, util::WorkerCount()));
    // Blocks handed out one at a time: a thread whose core is busy with other work reads fewer.
    const std::size_t blockRows = std::max<std::size_t>(1, kBytesPerReadBlock / rowBytes);
    util::ParallelBlocks(
        layout.Height, blockRows, workers,
        [&](std::size_t begin, std::size_t end, unsigned /*worker*/) {
            std::size_t y = begin;
            while (y < end) {
                const std::size_t strip = y / layout.BlockRows;
                const std::size_t stripEnd =
                    std::min<std::size_t>(end, (strip + 1) * std::size_t{layout.BlockRows});
                std::uint8_t* target = out.Data.get() + y * rowBytes;
                const std::size_t bytes = (stripEnd - y) * rowBytes;
                ReadPixelData(file, offsets[strip] + (y - strip * layout.BlockRows) * rowBytes,
                              target, bytes);
                if (swab) {
                    TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(target),
                                         static_cast<tmsize_t>(bytes / 2));
                }
                y = stripEnd;
            }
            if (layout.Invert) {
                const auto first = static_cast<std::uint32_t>(begin);
                const auto rows = static_cast<std::uint32_t>(end - begin);
                const std::uint32_t maxValue = (1u << layout.Bits) - 1u;
                InvertRows(out, first, rows, maxValue);
            }
        });
}

/// Codecs that libtiff decodes row by row from one pass over the strip's bytes.
bool DecodesRowByRow(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
        case COMPRESSION_ZSTD:
        case COMPRESSION_LZMA:
            return true;
        default:
            return false;
    }
}

/// Decodes strip `job` row by row, row r of it into rowAt(r) (then done(r)), from the mapped
/// file, handing its compressed pages back as the decoder moves on unless `behind` does that
/// for strips of this size.
template <class RowAt, class Done>
void DecodeStripRowsInto(TiffHandle& handle, const MappedFile& file, const Layout& layout,
                         std::size_t job, RowAt&& rowAt, Done&& done,
                         util::ReleaseBehind* behind = nullptr) {
    TIFF* tif = handle.Get();
    const auto strip = static_cast<std::uint32_t>(job);
    const std::uint32_t y0 = strip * layout.BlockRows;
    const std::uint32_t rows = std::min(layout.BlockRows, layout.Height - y0);
    const std::uint64_t offset = TIFFGetStrileOffset(tif, strip);
    const std::uint64_t count = TIFFGetStrileByteCount(tif, strip);
    // The decoder takes the bytes in about the proportion of the rows it has delivered; what
    // lies an eighth of the strip behind that estimate is no longer needed.
    const std::uint64_t step = std::max<std::uint64_t>(count / 8, 1);
    const bool releases = behind == nullptr || count >= 4 * util::ReleaseBehind::kAlign;
    std::uint64_t released = offset;
    handle.ClearError();
    for (std::uint32_t r = 0; r < rows; ++r) {
        if (TIFFReadScanline(tif, rowAt(r), y0 + r, 0) < 0) {
            const bool pastEnd = offset > layout.FileSize || count > layout.FileSize - offset;
            Fail(ErrorNumber::Corrupt,
                 "TIFF strip " + std::to_string(strip) + " cannot be decoded: " +
                     handle.Reason(pastEnd ? "its data runs past the end of the file"
                                           : "the decoder gave up"));
        }
        const std::uint64_t taken = count / rows * (r + 1) + count % rows * (r + 1) / rows;
        if (releases && taken >= step && offset + taken - step >= released + step) {
            file.Release(released, offset + taken - step);
            released = offset + taken - step;
        }
        done(r);
    }
    if (behind != nullptr) {
        behind->Done(job);
    } else {
        file.Release(released, offset + count);
    }
}

void DecodeStripRows(TiffHandle& handle, const MappedFile& file, const Layout& layout,
                     DecodedImage& out, std::size_t job) {
    const std::uint32_t y0 = static_cast<std::uint32_t>(job) * layout.BlockRows;
    const std::uint32_t rows = std::min(layout.BlockRows, layout.Height - y0);
    DecodeStripRowsInto(
        handle, file, layout, job,
        [&](std::uint32_t r) { return out.Data.get() + (std::size_t{y0} + r) * out.RowBytes(); },
        [](std::uint32_t /*r*/) {});
    if (layout.Invert) {
        InvertRows(out, y0, rows, (1u << layout.Bits) - 1u);
    }
}

/// Threads for `jobs` strips or tiles: one for each kBytesPerWorker of them, at most `limit`.
unsigned BlockWorkers(const Layout& layout, std::size_t jobs, unsigned limit) {
    const std::size_t minJobs =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, kBytesPerWorker / layout.BlockBytes));
    return static_cast<unsigned>(std::clamp<std::size_t>(jobs / minJobs, 1, limit));
}

/// Compressed strips laid out as the bitmap's rows, decoded on every core: each thread has its
/// own handle on one shared mapping of the file and decodes whole strips straight into the
/// bitmap. No thread holds a strip's compressed bytes in a buffer of its own (libtiff reads a
/// whole strip into one otherwise), so every core can take part within the memory budget.
/// Returns false, having done nothing, when the mapping cannot be guarded against the file
/// being cut short meanwhile (the caller then reads the strips without a mapping).
bool DecodeMappedStrips(const std::string& path, const Layout& layout, DecodedImage& out) {
    const MappedFile file(path);
    // Another program may shorten the file while it is mapped; the guard turns the reads past
    // the new end into zeros instead of a fatal SIGBUS, and the read then fails as truncated.
    const util::MappingGuard guard(file.Base(), static_cast<std::size_t>(file.Size()));
    if (!guard.Active()) {
        return false;
    }
    const std::size_t jobs = layout.BlocksDown;
    const unsigned workers = BlockWorkers(layout, jobs, util::WorkerCount());
    // Every thread opens its handle before any starts decoding: the first allocations of a
    // thread map memory, which waits while other threads fault in pages of the fresh bitmap,
    // and a thread held up there starts its strips late (by milliseconds, measured).
    std::vector<std::optional<TiffHandle>> handles(workers);
    const auto truncatedMeanwhile = [&] {
        if (guard.Damaged()) {
            Fail(ErrorNumber::Corrupt,
                 "TIFF data is truncated: the file ends inside the pixel data");
        }
    };
    try {
        util::ParallelBlocks(
            jobs, 1, workers, [&](unsigned worker) { handles[worker].emplace(path, file); },
            [&](std::size_t job, std::size_t /*end*/, unsigned worker) {
                DecodeStripRows(*handles[worker], file, layout, out, job);
            });
    } catch (...) {
        truncatedMeanwhile();
        throw;
    }
    truncatedMeanwhile();
    return true;
}

struct RgbaImage {
    TIFFRGBAImage Image{};
    bool Started = false;
    RgbaImage() = default;
    RgbaImage(const RgbaImage&) = delete;
    RgbaImage& operator=(const RgbaImage&) = delete;
    ~RgbaImage() {
        if (Started) {
            TIFFRGBAImageEnd(&Image);
        }
    }
};

/// YCbCr layouts the JPEG codec cannot convert go through libtiff's RGBA conversion (8-bit).
void DecodeViaRgba(TiffHandle& handle, const Layout& layout, DecodedImage& out) {
    TIFF* tif = handle.Get();
    std::array<char, 1024> message{};
    if (TIFFRGBAImageOK(tif, message.data()) == 0) {
        Refuse(std::string("TIFF variant: ") + message.data());
    }
    const std::uint64_t pixels = std::uint64_t{layout.Width} * layout.Height;
    if (pixels * 4 > kMaxImageBytes) {
        Refuse("YCbCr TIFF too large to convert: " + std::to_string(layout.Width) + "x" +
               std::to_string(layout.Height));
    }
    std::vector<std::uint32_t> raster;
    try {
        raster.resize(static_cast<std::size_t>(pixels));
    } catch (const std::bad_alloc&) {
        Fail(ErrorNumber::OutOfMemory, "Out of memory converting the YCbCr TIFF");
    }
    RgbaImage rgba;
    handle.ClearError();
    if (TIFFRGBAImageBegin(&rgba.Image, tif, 0, message.data()) == 0) {
        Fail(ErrorNumber::Corrupt,
             std::string("YCbCr TIFF cannot be converted: ") + handle.Reason(message.data()));
    }
    rgba.Started = true;
    // Asking for the file's own orientation leaves rows in stored order; ours is applied after.
    rgba.Image.req_orientation = rgba.Image.orientation;
    if (TIFFRGBAImageGet(&rgba.Image, raster.data(), layout.Width, layout.Height) == 0) {
        Fail(ErrorNumber::Corrupt,
             "YCbCr TIFF cannot be decoded: " + handle.Reason("decoding failed"));
    }
    for (std::uint32_t y = 0; y < layout.Height; ++y) {
        std::uint8_t* row = out.Data.get() + std::size_t{y} * out.RowBytes();
        const std::uint32_t* src = raster.data() + std::size_t{y} * layout.Width;
        for (std::uint32_t x = 0; x < layout.Width; ++x) {
            row[std::size_t{3} * x] = static_cast<std::uint8_t>(TIFFGetR(src[x]));
            row[std::size_t{3} * x + 1] = static_cast<std::uint8_t>(TIFFGetG(src[x]));
            row[std::size_t{3} * x + 2] = static_cast<std::uint8_t>(TIFFGetB(src[x]));
        }
    }
}

/// The file's layout and the sample type of its decoded image, after the checks that every read
/// makes before it decodes anything: the file's size, and the strips or tiles against the file.
struct CheckedLayout {
    Layout Found;
    SampleType Type = SampleType::U8;
};

CheckedLayout ReadCheckedLayout(const TiffHandle& handle, const std::string& path) {
    std::error_code sizeError;
    const std::uint64_t fileSize = std::filesystem::file_size(path, sizeError);
    if (sizeError) {
        Fail(ErrorNumber::FileIo, "Cannot read the file: " + sizeError.message());
    }
    CheckedLayout checked{ReadLayout(handle.Get(), path)};
    Layout& layout = checked.Found;
    layout.FileSize = fileSize;
    checked.Type =
        layout.ViaRgba || layout.Palette || layout.Bits <= 8 ? SampleType::U8 : SampleType::U16;
    const std::uint64_t bitmapBytes = std::uint64_t{layout.Width} * layout.Height *
                                      static_cast<std::uint64_t>(layout.Channels) *
                                      (checked.Type == SampleType::U16 ? 2u : 1u);
    CheckAgainstFile(handle.Get(), layout, fileSize, bitmapBytes);
    return checked;
}

constexpr unsigned kMaxDecodeWorkers = 8;

DecodedImage ReadTiffFile(const std::string& path, std::int16_t minBits) {
    TiffHandle handle(path);
    const CheckedLayout checked = ReadCheckedLayout(handle, path);
    const Layout& layout = checked.Found;
    const SampleType type = checked.Type;
    if (static_cast<int>(layout.Bits) < minBits) {
        return HeaderOnly(static_cast<std::int32_t>(layout.Width),
                          static_cast<std::int32_t>(layout.Height),
                          static_cast<std::int16_t>(layout.Bits));
    }
    DecodedImage bitmap =
        AllocateBitmap(static_cast<std::int32_t>(layout.Width),
                       static_cast<std::int32_t>(layout.Height), layout.Channels, type);
    bitmap.BitsPerComponent = static_cast<std::int16_t>(layout.Bits);
    // Palette entries are delivered as colours brought to 8 bits.
    bitmap.ValueBits = static_cast<std::int16_t>(layout.Palette ? 8 : layout.Bits);

    std::uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(handle.Get(), TIFFTAG_FILLORDER, &fillOrder);
    if (layout.ViaRgba) {
        DecodeViaRgba(handle, layout, bitmap);
    } else if (layout.Compression == COMPRESSION_NONE && layout.Direct() &&
               fillOrder == FILLORDER_MSB2LSB) {
        ReadRawRows(path, handle.Get(), layout, bitmap);
    } else if (!(DecodesRowByRow(layout.Compression) && layout.Direct() && !layout.Separate &&
                 fillOrder == FILLORDER_MSB2LSB && DecodeMappedStrips(path, layout, bitmap))) {
        const std::size_t jobs = std::size_t{layout.BlocksPerPlane()} * layout.PlanesNeeded;
        // Every worker holds a libtiff handle with its codec state and strip buffer (about 4 MB
        // for LZW); eight keep that within the memory budget and already saturate the reads.
        const unsigned workers =
            BlockWorkers(layout, jobs, std::min(util::WorkerCount(), kMaxDecodeWorkers));
        std::vector<std::optional<TiffHandle>> own(workers);
        std::vector<std::vector<std::uint8_t>> buffers(workers);
        util::ParallelBlocks(
            jobs, 1, workers,
            [&](unsigned worker) {
                if (worker > 0) {
                    // libtiff handles are not shareable: each worker opens its own.
                    own[worker].emplace(path);
                    if (layout.JpegRgb) {
                        TIFFSetField(own[worker]->Get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
                    }
                }
                if (!layout.Direct()) {
                    buffers[worker].resize(static_cast<std::size_t>(layout.BlockBytes));
                }
            },
            [&](std::size_t job, std::size_t /*end*/, unsigned worker) {
                DecodeBlock(worker == 0 ? handle : *own[worker], layout, bitmap, buffers[worker],
                            BlockOfJob(layout, job));
            });
    }
    return ApplyOrientation(std::move(bitmap), layout.Orientation);
}

// ---- Streaming: the same decoding, each worker's rows handed to a sink instead of a bitmap.

/// One worker's decoded rows as the sink takes them.
PixelBand RowsOf(const Target& target, std::uint32_t cols, std::uint32_t rows, std::int32_t plane) {
    PixelBand taken;
    taken.X = static_cast<std::int32_t>(target.X0);
    taken.Y = static_cast<std::int32_t>(target.Y0);
    taken.Width = static_cast<std::int32_t>(cols);
    taken.Rows = static_cast<std::int32_t>(rows);
    taken.Data = target.Base;
    taken.Stride = target.RowBytes;
    taken.Plane = plane;
    return taken;
}

/// Fails as truncated when the guarded mapping lost pages while it was read.
void CheckMapping(const util::MappingGuard& guard) {
    if (guard.Damaged()) {
        Fail(ErrorNumber::Corrupt, "TIFF data is truncated: the file ends inside the pixel data");
    }
}

/// The strips' rows lie one after the other in the file, row y at offsets[0] + y * rowBytes.
bool RowsFollowInFile(const Layout& layout, const std::vector<std::uint64_t>& offsets,
                      std::size_t rowBytes) {
    const std::uint64_t stripBytes = std::uint64_t{layout.BlockRows} * rowBytes;
    for (std::size_t s = 1; s < offsets.size(); ++s) {
        if (offsets[s] != offsets[s - 1] + stripBytes) {
            return false;
        }
    }
    return !offsets.empty();
}

/// The end of each strip's data when the strips follow each other in the file (gaps allowed),
/// none when one starts before the previous one ends.
std::optional<std::vector<std::uint64_t>> StripEndsInOrder(TIFF* tif, std::size_t strips) {
    std::vector<std::uint64_t> ends;
    ends.reserve(strips);
    for (std::size_t s = 0; s < strips; ++s) {
        const std::uint64_t offset = TIFFGetStrileOffset(tif, static_cast<std::uint32_t>(s));
        const std::uint64_t count = TIFFGetStrileByteCount(tif, static_cast<std::uint32_t>(s));
        if ((!ends.empty() && offset < ends.back()) ||
            count > std::numeric_limits<std::uint64_t>::max() - offset) {
            return std::nullopt;
        }
        ends.push_back(offset + count);
    }
    if (ends.empty()) {
        return std::nullopt;
    }
    return ends;
}

/// Uncompressed strips: counted straight from the mapped file where their bytes are the pixels
/// as they stand, else copied into a small block of the worker's (byte order, min-is-white, a
/// 16-bit strip at an odd offset, or a mapping that cannot be guarded: read with pread).
void StreamRawRows(const std::string& path, const Layout& layout, SampleType type, RowSink& sink) {
    const TiffHandle handle(path);
    TIFF* tif = handle.Get();
    const auto rowBytes = static_cast<std::size_t>(layout.RowStride);
    const std::vector<std::uint64_t> offsets = RawStripOffsets(tif, layout, rowBytes);
    const bool swab = layout.Bits == 16 && TIFFIsByteSwapped(tif) != 0;
    const MappedFile file(path);
    const util::MappingGuard guard(file.Base(), static_cast<std::size_t>(file.Size()));
    const bool mapped = guard.Active();
    std::optional<FileDescriptor> descriptor;
    if (!mapped) {
        descriptor.emplace(path);
    }
    const std::size_t minRows = std::max<std::size_t>(1, kBytesPerWorker / rowBytes);
    const auto workers = static_cast<unsigned>(
        std::clamp<std::size_t>(layout.Height / minRows, 1, util::WorkerCount()));
    const std::size_t blockRows = std::max<std::size_t>(1, kBytesPerReadBlock / rowBytes);
    const std::size_t samples = rowBytes / (type == SampleType::U16 ? 2 : 1);
    std::vector<std::vector<std::uint8_t>> blocks(workers);
    // Strips one after the other in the file: the file goes back behind the rows counted.
    std::optional<util::ReleaseBehind> behind;
    if (mapped && RowsFollowInFile(layout, offsets, rowBytes)) {
        std::vector<std::uint64_t> ends;
        for (std::size_t y = blockRows; y < layout.Height + blockRows; y += blockRows) {
            ends.push_back(offsets[0] + std::min<std::size_t>(y, layout.Height) * rowBytes);
        }
        behind.emplace(file, offsets[0], std::move(ends));
    }
    sink.Start(workers);
    try {
        util::ParallelBlocks(
            layout.Height, blockRows, workers,
            [&](std::size_t begin, std::size_t end, unsigned worker) {
                std::size_t y = begin;
                while (y < end) {
                    const std::size_t strip = y / layout.BlockRows;
                    const std::size_t stripEnd =
                        std::min<std::size_t>(end, (strip + 1) * std::size_t{layout.BlockRows});
                    const std::size_t rows = stripEnd - y;
                    const std::size_t bytes = rows * rowBytes;
                    const std::uint64_t at =
                        offsets[strip] + (y - strip * layout.BlockRows) * rowBytes;
                    const bool copy = !mapped || swab || layout.Invert ||
                                      (type == SampleType::U16 && (at & 1) != 0);
                    Target target{file.Base() + at, rowBytes, 1, 0, static_cast<std::uint32_t>(y)};
                    if (copy) {
                        std::vector<std::uint8_t>& block = blocks[worker];
                        block.resize(std::max(block.size(), bytes));
                        if (mapped) {
                            std::memcpy(block.data(), file.Base() + at, bytes);
                        } else {
                            ReadPixelData(*descriptor, at, block.data(), bytes);
                        }
                        if (swab) {
                            TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(block.data()),
                                                 static_cast<tmsize_t>(bytes / 2));
                        }
                        if (layout.Invert) {
                            InvertSamples(type, block.data(), rowBytes, samples, rows,
                                          (1u << layout.Bits) - 1u);
                        }
                        target.Base = block.data();
                    }
                    sink.Take(RowsOf(target, layout.Width, static_cast<std::uint32_t>(rows), -1),
                              worker);
                    if (mapped && !behind) {
                        file.Release(at, at + bytes);
                    }
                    y = stripEnd;
                }
                if (behind) {
                    behind->Done(begin / blockRows);
                }
            });
    } catch (...) {
        CheckMapping(guard);
        throw;
    }
    CheckMapping(guard);
}

/// Strips of a row-by-row codec, decoded from the mapped file into a few rows of the worker's
/// at a time. False, having done nothing, when the mapping cannot be guarded.
bool StreamMappedStrips(const std::string& path, const Layout& layout, SampleType type,
                        RowSink& sink) {
    const MappedFile file(path);
    const util::MappingGuard guard(file.Base(), static_cast<std::size_t>(file.Size()));
    if (!guard.Active()) {
        return false;
    }
    const std::size_t jobs = layout.BlocksDown;
    const unsigned workers = BlockWorkers(layout, jobs, util::WorkerCount());
    const auto rowBytes = static_cast<std::size_t>(layout.RowStride);
    const std::uint32_t chunkRows = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(kBytesPerReadBlock / rowBytes, 1, std::size_t{layout.BlockRows}));
    const std::size_t samples = rowBytes / (type == SampleType::U16 ? 2 : 1);
    std::vector<std::optional<TiffHandle>> handles(workers);
    std::vector<std::vector<std::uint8_t>> chunks(workers);
    std::optional<util::ReleaseBehind> behind;
    {
        const TiffHandle probe(path, file);
        if (std::optional<std::vector<std::uint64_t>> ends = StripEndsInOrder(probe.Get(), jobs)) {
            behind.emplace(file, TIFFGetStrileOffset(probe.Get(), 0), std::move(*ends));
        }
    }
    sink.Start(workers);
    try {
        util::ParallelBlocks(
            jobs, 1, workers,
            [&](unsigned worker) {
                handles[worker].emplace(path, file);
                chunks[worker].resize(std::size_t{chunkRows} * rowBytes);
            },
            [&](std::size_t job, std::size_t /*end*/, unsigned worker) {
                const std::uint32_t y0 = static_cast<std::uint32_t>(job) * layout.BlockRows;
                const std::uint32_t rows = std::min(layout.BlockRows, layout.Height - y0);
                std::uint8_t* chunk = chunks[worker].data();
                DecodeStripRowsInto(
                    *handles[worker], file, layout, job,
                    [&](std::uint32_t r) { return chunk + std::size_t{r % chunkRows} * rowBytes; },
                    [&](std::uint32_t r) {
                        if ((r + 1) % chunkRows != 0 && r + 1 != rows) {
                            return;
                        }
                        const std::uint32_t first = r / chunkRows * chunkRows;
                        const std::uint32_t count = r + 1 - first;
                        if (layout.Invert) {
                            InvertSamples(type, chunk, rowBytes, samples, count,
                                          (1u << layout.Bits) - 1u);
                        }
                        const Target target{chunk, rowBytes, 1, 0, y0 + first};
                        sink.Take(RowsOf(target, layout.Width, count, -1), worker);
                    },
                    behind ? &*behind : nullptr);
            });
    } catch (...) {
        CheckMapping(guard);
        throw;
    }
    CheckMapping(guard);
    return true;
}

/// Every other layout and codec: whole strips or tiles through libtiff, each brought into a
/// block of the worker's as the bitmap would hold it. Files in planes read the same strip or
/// tile of every plane into one block, so that each pixel reaches the sink with all its
/// components (a sink cannot join them without holding a plane).
void StreamBlocks(const std::string& path, const Layout& layout, SampleType type, RowSink& sink) {
    const std::uint32_t perPlane = layout.BlocksPerPlane();
    const std::uint32_t planes = layout.PlanesNeeded;
    const unsigned workers = BlockWorkers(layout, std::size_t{perPlane} * planes,
                                          std::min(util::WorkerCount(), kMaxDecodeWorkers));
    const auto channels = static_cast<std::size_t>(layout.Channels);
    const std::size_t blockRowBytes =
        std::size_t{layout.BlockWidth} * channels * (type == SampleType::U16 ? 2 : 1);
    std::vector<std::optional<TiffHandle>> handles(workers);
    std::vector<std::vector<std::uint8_t>> buffers(workers);
    std::vector<std::vector<std::uint8_t>> blocks(workers);
    sink.Start(workers);
    util::ParallelBlocks(
        perPlane, 1, workers,
        [&](unsigned worker) {
            handles[worker].emplace(path);
            if (layout.JpegRgb) {
                TIFFSetField(handles[worker]->Get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            }
            buffers[worker].resize(static_cast<std::size_t>(layout.BlockBytes));
            if (!layout.Direct()) {
                blocks[worker].resize(blockRowBytes * layout.BlockRows);
            }
        },
        [&](std::size_t job, std::size_t /*end*/, unsigned worker) {
            const BlockPlace place = PlaceOf(layout, job);
            std::uint8_t* buffer = buffers[worker].data();
            const std::uint32_t cols = std::min(layout.BlockWidth, layout.Width - place.X0);
            if (layout.Direct()) {
                const auto rowBytes = static_cast<std::size_t>(layout.RowStride);
                ReadBlockData(*handles[worker], layout, job, buffer,
                              static_cast<tmsize_t>(std::size_t{place.Rows} * rowBytes));
                if (layout.Invert) {
                    InvertSamples(type, buffer, rowBytes,
                                  rowBytes / (type == SampleType::U16 ? 2 : 1), place.Rows,
                                  (1u << layout.Bits) - 1u);
                }
                const Target target{buffer, rowBytes, 1, 0, place.Y0};
                sink.Take(RowsOf(target, cols, place.Rows, -1), worker);
                return;
            }
            const Target target{blocks[worker].data(), blockRowBytes, channels, place.X0, place.Y0};
            for (std::uint32_t plane = 0; plane < planes; ++plane) {
                const std::size_t block = std::size_t{plane} * perPlane + job;
                ReadBlockData(*handles[worker], layout, block, buffer,
                              BufferedBytes(layout, place));
                StoreDecoded(layout, buffer, PlaceOf(layout, block), type, target);
            }
            sink.Take(RowsOf(target, cols, place.Rows, -1), worker);
        });
}

class TiffStream final : public PixelStream {
  public:
    TiffStream(std::string path, imaging::Layout layout, SampleType type, std::uint16_t fillOrder)
        : path_(std::move(path)), layout_(std::move(layout)), type_(type), fillOrder_(fillOrder) {
        header_.Width = static_cast<std::int32_t>(layout_.Width);
        header_.Height = static_cast<std::int32_t>(layout_.Height);
        header_.BitsPerComponent = static_cast<std::int16_t>(layout_.Bits);
        header_.ValueBits = static_cast<std::int16_t>(layout_.Palette ? 8 : layout_.Bits);
        header_.Channels = layout_.Channels;
        header_.Type = type_;
    }

    [[nodiscard]] const StreamLayout& Layout() const override { return header_; }
    [[nodiscard]] FileFormat Format() const override { return FileFormat::Tiff; }

    void Read(RowSink& sink) const override {
        try {
            const bool msbFirst = fillOrder_ == FILLORDER_MSB2LSB;
            if (layout_.Compression == COMPRESSION_NONE && layout_.Direct() && msbFirst) {
                StreamRawRows(path_, layout_, type_, sink);
            } else if (!(DecodesRowByRow(layout_.Compression) && layout_.Direct() &&
                         !layout_.Separate && msbFirst &&
                         StreamMappedStrips(path_, layout_, type_, sink))) {
                StreamBlocks(path_, layout_, type_, sink);
            }
        } catch (const std::bad_alloc&) {
            Fail(ErrorNumber::OutOfMemory, "Out of memory decoding the TIFF file");
        }
    }

  private:
    std::string path_;
    imaging::Layout layout_;
    SampleType type_;
    std::uint16_t fillOrder_;
    StreamLayout header_;
};

std::string CompressionName(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
            return "none";
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
            return "CCITT RLE";
        case COMPRESSION_CCITTFAX3:
            return "CCITT G3";
        case COMPRESSION_CCITTFAX4:
            return "CCITT G4";
        case COMPRESSION_LZW:
            return "LZW";
        case COMPRESSION_OJPEG:
            return "old JPEG";
        case COMPRESSION_JPEG:
            return "JPEG";
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            return "Deflate";
        case COMPRESSION_PACKBITS:
            return "PackBits";
        case COMPRESSION_LZMA:
            return "LZMA";
        case COMPRESSION_ZSTD:
            return "Zstandard";
        case COMPRESSION_WEBP:
            return "WebP";
        default:
            return "type " + std::to_string(compression);
    }
}

std::optional<std::string> TextField(TIFF* tif, std::uint32_t tag) {
    const char* text = nullptr;
    if (TIFFGetField(tif, tag, &text) == 0 || text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<double> RationalField(TIFF* tif, std::uint32_t tag) {
    // libtiff hands EXIF rationals back as float (or double for a few tags).
    const TIFFField* field = TIFFFieldWithTag(tif, tag);
    if (field == nullptr) {
        return std::nullopt;
    }
    if (TIFFFieldSetGetSize(field) == 8) {
        double value = 0;
        if (TIFFGetField(tif, tag, &value) != 0) {
            return value;
        }
        return std::nullopt;
    }
    float value = 0;
    if (TIFFGetField(tif, tag, &value) == 0 || !std::isfinite(value)) {
        return std::nullopt;
    }
    // The rational came back through a float: its shortest decimal form is what the file meant
    // (1/250 reads 0.004, not 0.004000000189989805).
    std::array<char, 32> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
    auto widened = static_cast<double>(value);
    std::from_chars(text.data(), written.ptr, widened);
    return widened;
}

CameraFields ReadCameraFields(TIFF* tif) {
    CameraFields camera;
    camera.Make = TextField(tif, TIFFTAG_MAKE);
    camera.Model = TextField(tif, TIFFTAG_MODEL);
    camera.DateTime = TextField(tif, TIFFTAG_DATETIME);
    toff_t exifOffset = 0;
    if (TIFFGetField(tif, TIFFTAG_EXIFIFD, &exifOffset) == 0 || exifOffset == 0 ||
        TIFFReadEXIFDirectory(tif, exifOffset) == 0) {
        return camera;
    }
    camera.ExposureSeconds = RationalField(tif, EXIFTAG_EXPOSURETIME);
    camera.FNumber = RationalField(tif, EXIFTAG_FNUMBER);
    camera.FocalLengthMm = RationalField(tif, EXIFTAG_FOCALLENGTH);
    if (const auto taken = TextField(tif, EXIFTAG_DATETIMEORIGINAL)) {
        camera.DateTime = taken;
    }
    std::uint16_t count = 0;
    std::uint16_t* speeds = nullptr;
    if (TIFFGetField(tif, EXIFTAG_ISOSPEEDRATINGS, &count, &speeds) != 0 && count > 0 &&
        speeds != nullptr) {
        camera.Iso = speeds[0];
    }
    return camera;
}

ImageHeader ProbeTiffFile(const std::string& path) {
    TiffHandle handle(path);
    const CheckedLayout checked = ReadCheckedLayout(handle, path);
    const Layout& layout = checked.Found;
    // Only the header is read: any picture that can be streamed is described, whatever the
    // bytes a whole decoding would take.
    CheckPixelCount(static_cast<std::int32_t>(layout.Width),
                    static_cast<std::int32_t>(layout.Height));
    ImageHeader header;
    const bool swap = layout.Orientation >= 5 && layout.Orientation <= 8;
    header.Width = static_cast<std::int32_t>(swap ? layout.Height : layout.Width);
    header.Height = static_cast<std::int32_t>(swap ? layout.Width : layout.Height);
    header.BitsPerComponent = static_cast<std::int16_t>(layout.Bits);
    header.Compression = CompressionName(layout.Compression);
    header.Tiled = layout.Tiled;
    header.SeparatePlanes = layout.Separate;
    header.Orientation =
        layout.Orientation >= 1 && layout.Orientation <= 8 ? layout.Orientation : 1;
    header.Camera = ReadCameraFields(handle.Get());
    return header;
}

}  // namespace

ImageHeader ProbeTiff(const std::string& path) {
    try {
        return ProbeTiffFile(path);
    } catch (const std::bad_alloc&) {
        Fail(ErrorNumber::OutOfMemory, "Out of memory reading the TIFF header");
    }
}

std::unique_ptr<PixelStream> OpenTiffStream(const std::string& path, std::int16_t minBits,
                                            StreamLayout& header, bool& headerOnly) {
    try {
        TiffHandle handle(path);
        CheckedLayout checked = ReadCheckedLayout(handle, path);
        Layout& layout = checked.Found;
        headerOnly = static_cast<int>(layout.Bits) < minBits;
        header.Width = static_cast<std::int32_t>(layout.Width);
        header.Height = static_cast<std::int32_t>(layout.Height);
        header.BitsPerComponent = static_cast<std::int16_t>(layout.Bits);
        if (headerOnly) {
            return nullptr;
        }
        // The RGBA conversion needs the whole picture, and a turned picture's rows are not
        // the stored rows: both are decoded whole.
        if (layout.ViaRgba || (layout.Orientation >= 2 && layout.Orientation <= 8)) {
            return nullptr;
        }
        CheckPixelCount(header.Width, header.Height);
        std::uint16_t fillOrder = FILLORDER_MSB2LSB;
        TIFFGetFieldDefaulted(handle.Get(), TIFFTAG_FILLORDER, &fillOrder);
        auto stream =
            std::make_unique<TiffStream>(path, std::move(layout), checked.Type, fillOrder);
        header = stream->Layout();
        return stream;
    } catch (const std::bad_alloc&) {
        Fail(ErrorNumber::OutOfMemory, "Out of memory reading the TIFF header");
    }
}

DecodedImage ReadTiff(const std::string& path, std::int16_t minBits) {
    try {
        return ReadTiffFile(path, minBits);
    } catch (const std::bad_alloc&) {
        // Strip buffers and conversion tables are sized from checked headers, yet may not fit.
        Fail(ErrorNumber::OutOfMemory, "Out of memory decoding the TIFF file");
    }
}

}  // namespace levrano::imaging
