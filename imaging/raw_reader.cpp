#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <libraw/libraw.h>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "imaging/camera_raw.h"
#include "imaging/readers.h"
#include "util/error.h"
#include "util/parallel.h"

// The only file that includes LibRaw.
namespace levrano::imaging {
namespace {

// Per-position black patterns and colour layouts beyond this many sites are refused: each site
// gets its own counting table during the analysis.
constexpr std::int32_t kMaxSites = 144;

struct ImageFree {
    void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};

void IgnoreMemoryError(void* /*data*/, const char* /*file*/, const char* /*where*/) {}
void IgnoreDataError(void* /*data*/, const char* /*file*/, const int /*offset*/) {}

/// LibRaw with the step of its 8-bit output that a copy of our own needs.
class Processor final : public LibRaw {
  public:
    Processor() : LibRaw(LIBRAW_OPTIONS_NONE) {}
    using LibRaw::gamma_curve;
};

std::unique_ptr<Processor> NewProcessor() {
    auto processor = std::make_unique<Processor>();
    // The camera's white balance and matrix, as the display rendering uses them.
    processor->imgdata.params.use_camera_wb = 1;
    // LibRaw would print its complaints on stderr; its result codes become our messages.
    processor->set_memerror_handler(&IgnoreMemoryError, nullptr);
    processor->set_dataerror_handler(&IgnoreDataError, nullptr);
    return processor;
}

// Even the most compressed raw formats spend more than a bit on a site: a file smaller than
// that cannot hold the sensor it claims, and nothing is allocated for it.
void CheckFileCanHold(const std::string& path, std::uint64_t sites) {
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(path, error);
    if (!error && bytes < sites / 8) {
        throw LevranoError(ErrorNumber::Corrupt,
                           "the file has " + std::to_string(bytes) + " bytes, too few for the " +
                               std::to_string(sites) + " sensor sites it declares");
    }
}

[[noreturn]] void ThrowLibRaw(int code, const std::string& what) {
    const std::string reason = libraw_strerror(code);
    switch (code) {
        case LIBRAW_FILE_UNSUPPORTED:
            throw LevranoError(ErrorNumber::Unsupported,
                               "camera raw file that LibRaw cannot read (unsupported camera or "
                               "format: " +
                                   reason + ")");
        case LIBRAW_UNSUFFICIENT_MEMORY:
        case LIBRAW_MEMPOOL_OVERFLOW:
            throw LevranoError(ErrorNumber::OutOfMemory, "not enough memory for the raw data");
        case LIBRAW_TOO_BIG:
            throw LevranoError(ErrorNumber::Overflow,
                               "Image too large: the raw data exceed LibRaw's limits");
        case LIBRAW_IO_ERROR:
            throw LevranoError(ErrorNumber::Corrupt,
                               "the raw file is truncated or cannot be read (" + reason + ")");
        case LIBRAW_DATA_ERROR:
            throw LevranoError(ErrorNumber::Corrupt, "the raw data are damaged (" + reason + ")");
        default:
            throw LevranoError(ErrorNumber::Corrupt, what + " failed: " + reason);
    }
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The usual short name of the file's format, from its signature and the camera maker.
std::string FormatNameOf(const LibRaw& processor, const char head[16]) {
    const auto& data = processor.imgdata;
    if (data.idata.dng_version != 0) {
        return "DNG";
    }
    if (std::memcmp(head + 4, "ftypcrx", 7) == 0) {
        return "CR3";
    }
    if (std::memcmp(head + 6, "HEAPCCDR", 8) == 0) {
        return "CRW";
    }
    if (std::memcmp(head, "FUJIFILM", 8) == 0) {
        return "RAF";
    }
    if (std::memcmp(head, "\0MRM", 4) == 0) {
        return "MRW";
    }
    if (std::memcmp(head, "FOVb", 4) == 0) {
        return "X3F";
    }
    if (std::memcmp(head, "IIRO", 4) == 0 || std::memcmp(head, "IIRS", 4) == 0 ||
        std::memcmp(head, "MMOR", 4) == 0) {
        return "ORF";
    }
    if (std::memcmp(head, "IIU\0", 4) == 0) {
        return "RW2";
    }
    if (std::memcmp(head, "IIII", 4) == 0) {
        return "IIQ";
    }
    // The maker's usual short name for its raw files.
    static constexpr std::array<std::pair<const char*, const char*>, 17> kMakers{{
        {"Canon", "CR2"},
        {"Nikon", "NEF"},
        {"Sony", "ARW"},
        {"Pentax", "PEF"},
        {"Ricoh", "PEF"},
        {"Samsung", "SRW"},
        {"Hasselblad", "3FR"},
        {"Phase One", "IIQ"},
        {"Epson", "ERF"},
        {"Leaf", "MOS"},
        {"Minolta", "MRW"},
        {"Konica", "MRW"},
        {"Fujifilm", "RAF"},
        {"Olympus", "ORF"},
        {"OM Digital", "ORF"},
        {"Panasonic", "RW2"},
        {"Leica", "RW2"},
    }};
    const std::string make = data.idata.make;
    for (const auto& [prefix, name] : kMakers) {
        if (StartsWith(make, prefix)) {
            return name;
        }
    }
    return "raw";
}

std::optional<Channel> ChannelOfColour(char colour) {
    switch (colour) {
        case 'R':
            return Channel::Red;
        case 'G':
        case 'E':  // emerald stands in for the second green of some four-colour sensors
            return Channel::Green;
        case 'B':
            return Channel::Blue;
        default:
            return std::nullopt;
    }
}

std::optional<Bayer> BayerPatternOf(const std::array<Channel, 4>& channels) {
    // channels: sites (0,0), (1,0), (0,1), (1,1) of the 2x2 tile.
    constexpr Channel R = Channel::Red;
    constexpr Channel G = Channel::Green;
    constexpr Channel B = Channel::Blue;
    using Tile = std::array<Channel, 4>;
    if (channels == Tile{R, G, G, B}) {
        return Bayer::Rggb;
    }
    if (channels == Tile{B, G, G, R}) {
        return Bayer::Bggr;
    }
    if (channels == Tile{G, R, B, G}) {
        return Bayer::Grbg;
    }
    if (channels == Tile{G, B, R, G}) {
        return Bayer::Gbrg;
    }
    return std::nullopt;
}

// Builds the site tables from LibRaw's colour map and black levels, over the visible area.
CameraRawLayout LayoutOf(LibRaw& processor) {
    const auto& data = processor.imgdata;
    const unsigned filters = data.idata.filters;
    const auto& color = data.color;
    std::int32_t cfaWidth = 2;
    std::int32_t cfaHeight = 2;
    if (filters == 9) {
        cfaWidth = cfaHeight = 6;  // X-Trans
    } else if (filters < 1000) {
        throw LevranoError(ErrorNumber::Unsupported,
                           "colour filter layout " + std::to_string(filters) + " of LibRaw");
    } else {
        // FC reads the colour of row & 7, column & 1: the pattern repeats every 2, 4 or 8 rows.
        for (cfaHeight = 2; cfaHeight < 8; cfaHeight *= 2) {
            bool repeats = true;
            for (int row = 0; row < 8 && repeats; ++row) {
                for (int col = 0; col < 2; ++col) {
                    repeats =
                        repeats && processor.FC(row, col) == processor.FC(row % cfaHeight, col);
                }
            }
            if (repeats) {
                break;
            }
        }
    }
    std::int32_t blackWidth = 1;
    std::int32_t blackHeight = 1;
    const bool blackPattern = color.cblack[4] != 0 && color.cblack[5] != 0;
    if (blackPattern) {
        if (color.cblack[4] > 64 || color.cblack[5] > 64 ||
            color.cblack[4] * color.cblack[5] > LIBRAW_CBLACK_SIZE - 6) {
            throw LevranoError(ErrorNumber::Corrupt, "invalid black level pattern size");
        }
        blackHeight = static_cast<std::int32_t>(color.cblack[4]);
        blackWidth = static_cast<std::int32_t>(color.cblack[5]);
    }
    CameraRawLayout layout;
    layout.PeriodWidth = std::lcm(cfaWidth, blackWidth);
    layout.PeriodHeight = std::lcm(cfaHeight, blackHeight);
    if (layout.PeriodWidth * layout.PeriodHeight > kMaxSites) {
        throw LevranoError(ErrorNumber::Unsupported,
                           "sensor layout repeating every " + std::to_string(layout.PeriodWidth) +
                               "x" + std::to_string(layout.PeriodHeight) + " sites");
    }
    const bool bayer = filters != 9;
    const std::string cdesc = data.idata.cdesc;
    const auto sites = static_cast<std::size_t>(layout.PeriodWidth) *
                       static_cast<std::size_t>(layout.PeriodHeight);
    layout.SiteChannel.resize(sites);
    layout.SiteReportChannel.resize(sites);
    layout.SiteBlack.resize(sites);
    for (std::int32_t y = 0; y < layout.PeriodHeight; ++y) {
        for (std::int32_t x = 0; x < layout.PeriodWidth; ++x) {
            const std::size_t site = layout.SiteIndex(x, y);
            const int colourIndex = processor.COLOR(y, x);
            if (colourIndex < 0 || colourIndex > 3 ||
                static_cast<std::size_t>(colourIndex) >= cdesc.size()) {
                throw LevranoError(ErrorNumber::Unsupported, "sensor without a colour filter");
            }
            const std::optional<Channel> colour =
                ChannelOfColour(cdesc[static_cast<std::size_t>(colourIndex)]);
            if (!colour) {
                throw LevranoError(ErrorNumber::Unsupported, "colour filter with " + cdesc +
                                                                 " sites (only red, green and "
                                                                 "blue are analysed)");
            }
            const Channel channel = *colour;
            layout.SiteChannel[site] = channel;
            // The per-colour black of the second green sits in slot 3, as LibRaw keeps it.
            int blackSlot = colourIndex;
            if (bayer && channel == Channel::Green && (y & 1) == 1 && cdesc.size() == 4 &&
                cdesc[3] == 'G') {
                blackSlot = 3;
            }
            std::uint64_t black = std::uint64_t{color.black} + color.cblack[blackSlot];
            if (blackPattern) {
                black += color.cblack[6 +
                                      static_cast<std::size_t>(y % blackHeight) *
                                          static_cast<std::size_t>(blackWidth) +
                                      static_cast<std::size_t>(x % blackWidth)];
            }
            layout.SiteBlack[site] =
                static_cast<std::uint16_t>(std::min<std::uint64_t>(black, 65535));
            if (bayer) {
                // Both greens count to channel 2; the report keeps them apart by row.
                layout.SiteReportChannel[site] =
                    static_cast<std::int8_t>(channel == Channel::Red    ? 0
                                             : channel == Channel::Blue ? 3
                                                                        : 1 + (y & 1));
            } else {
                layout.SiteReportChannel[site] = static_cast<std::int8_t>(ChannelIndex(channel));
            }
        }
    }
    if (bayer) {
        layout.ReportChannelNames = {"R", "G1", "G2", "B"};
        if (cfaHeight == 2) {
            const std::array<Channel, 4> tile = {layout.SiteChannel[layout.SiteIndex(0, 0)],
                                                 layout.SiteChannel[layout.SiteIndex(1, 0)],
                                                 layout.SiteChannel[layout.SiteIndex(0, 1)],
                                                 layout.SiteChannel[layout.SiteIndex(1, 1)]};
            layout.BayerPattern = BayerPatternOf(tile);
        }
        if (!layout.BayerPattern) {
            // A 2xN layout that is not a plain RGB Bayer tile: red, green, blue as the map says.
            layout.ReportChannelNames = {"R", "G", "G2", "B"};
        }
    } else {
        layout.ReportChannelNames = {"R", "G", "B"};
    }
    layout.WhiteLevel = color.maximum;
    return layout;
}

// The colour metadata of our own display rendering, or nothing where LibRaw's rendering stays:
// layouts other than a 2x2 RGB tile, LibRaw's own white tables or bad-zero handling, odd
// multipliers or matrices.
std::optional<CameraRawColour> ColourOf(LibRaw& processor, const CameraRawLayout& layout) {
    const auto& data = processor.imgdata;
    const auto& color = data.color;
    const auto& internal = processor.get_internal_data_pointer()->internal_output_params;
    if (!layout.BayerPattern || layout.PeriodWidth != 2 || layout.PeriodHeight != 2 ||
        data.idata.colors != 3 || internal.zero_is_bad != 0 || internal.fuji_width != 0 ||
        data.params.highlight != 0 || data.params.no_auto_bright != 0 ||
        !(data.params.bright > 0.0F)) {
        return std::nullopt;
    }
    for (const auto& row : color.white) {
        if (std::any_of(std::begin(row), std::end(row), [](unsigned short v) { return v != 0; })) {
            return std::nullopt;  // LibRaw balances from a white table of its own
        }
    }
    CameraRawColour colour;
    for (std::int32_t y = 0; y < 2; ++y) {
        for (std::int32_t x = 0; x < 2; ++x) {
            const Channel channel = layout.SiteChannel[layout.SiteIndex(x, y)];
            colour.SiteColour[static_cast<std::size_t>(x) + 2 * static_cast<std::size_t>(y)] =
                static_cast<std::uint8_t>(channel == Channel::Red    ? 0
                                          : channel == Channel::Blue ? 2
                                          : (y & 1) == 0             ? 1
                                                                     : 3);
        }
    }
    std::array<float, 4> balance{};
    const bool camera = color.cam_mul[0] > 0.0F && color.cam_mul[2] > 0.0F;
    std::copy_n(camera ? color.cam_mul : color.pre_mul, 4, balance.begin());
    if (balance[1] == 0.0F) {
        balance[1] = 1.0F;
    }
    if (balance[3] == 0.0F) {
        balance[3] = balance[1];
    }
    float smallest = balance[0];
    for (const float b : balance) {
        if (!(b > 0.0F) || !std::isfinite(b)) {
            return std::nullopt;
        }
        smallest = std::min(smallest, b);
    }
    for (std::size_t c = 0; c < 4; ++c) {
        colour.Balance[c] = balance[c] / smallest;
    }
    if (internal.raw_color == 0) {
        std::array<std::array<float, 3>, 3> matrix{};
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j) {
                matrix[i][j] = color.rgb_cam[i][j];
                if (!std::isfinite(matrix[i][j]) || std::abs(matrix[i][j]) > 64.0F) {
                    return std::nullopt;
                }
            }
        }
        colour.ToSrgb = matrix;
    }
    colour.CommonBlack = *std::min_element(layout.SiteBlack.begin(), layout.SiteBlack.end());
    if (color.maximum <= colour.CommonBlack || color.maximum > 65535) {
        return std::nullopt;
    }
    colour.Range = color.maximum - colour.CommonBlack;
    colour.AdjustMaximum = data.params.adjust_maximum_thr;
    colour.BrightShare = data.params.auto_bright_thr;
    colour.Brightness = data.params.bright;
    colour.Gamma = {data.params.gamm[0], data.params.gamm[1]};
    colour.Flip = data.sizes.flip;
    return colour;
}

void ReadHead(const std::string& path, char head[16]) {
    std::memset(head, 0, 16);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (file) {
        [[maybe_unused]] const std::size_t got = std::fread(head, 1, 16, file.get());
    }
}

}  // namespace

bool HasRawSignature(std::string_view first) {
    char head[16] = {};
    first.copy(head, sizeof head);
    return std::memcmp(head + 4, "ftypcrx", 7) == 0 || std::memcmp(head + 6, "HEAPCCDR", 8) == 0 ||
           std::memcmp(head, "FUJIFILM", 8) == 0 || std::memcmp(head, "\0MRM", 4) == 0 ||
           std::memcmp(head, "FOVb", 4) == 0 || std::memcmp(head, "IIRO", 4) == 0 ||
           std::memcmp(head, "IIRS", 4) == 0 || std::memcmp(head, "MMOR", 4) == 0 ||
           std::memcmp(head, "IIU\0", 4) == 0 || std::memcmp(head, "IIII", 4) == 0;
}

namespace {

// Linear DNGs, three-layer sensors and data the camera interpolated have no filter map.
bool HasMosaic(const LibRaw& processor) {
    return processor.imgdata.idata.filters != 0;
}

// A JPEG preview of at least half the sensor's width, which the display shows instead of a
// rendering (if it decodes).
bool HasUsablePreview(const LibRaw& processor) {
    const auto& thumbnail = processor.imgdata.thumbnail;
    return thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG &&
           thumbnail.twidth >= processor.imgdata.sizes.width / 2;
}

// Whether the file's metadata, before unpacking, allow our own display rendering.
bool OwnRenderingFits(LibRaw& processor) {
    if (!HasMosaic(processor)) {
        return false;
    }
    try {
        return ColourOf(processor, LayoutOf(processor)).has_value();
    } catch (const LevranoError&) {
        return false;
    }
}

// Opens the file and makes the checks that need no raw data: empty when LibRaw does not take
// it for a raw (as for ReadCameraRaw).
std::unique_ptr<Processor> OpenCameraRaw(const std::string& path, bool expectRaw) {
    std::unique_ptr<Processor> processor = NewProcessor();
    const int opened = processor->open_file(path.c_str());
    if (opened == LIBRAW_FILE_UNSUPPORTED || (opened != LIBRAW_SUCCESS && !expectRaw)) {
        return nullptr;
    }
    if (opened != LIBRAW_SUCCESS) {
        ThrowLibRaw(opened, "Opening the raw file");
    }
    const auto& sizes = processor->imgdata.sizes;
    if (sizes.width == 0 || sizes.height == 0 || sizes.raw_width < sizes.width ||
        sizes.raw_height < sizes.height ||
        std::uint32_t{sizes.left_margin} + sizes.width > sizes.raw_width ||
        std::uint32_t{sizes.top_margin} + sizes.height > sizes.raw_height) {
        throw LevranoError(ErrorNumber::Corrupt, "invalid raw image size " +
                                                     std::to_string(sizes.width) + "x" +
                                                     std::to_string(sizes.height));
    }
    if (!HasMosaic(*processor) && processor->imgdata.idata.colors != 3) {
        // Monochrome sensors: LibRaw renders them as one grey channel, which RGB mode cannot take.
        throw LevranoError(ErrorNumber::Unsupported,
                           "raw file without a colour filter mosaic (linear or three-layer data)");
    }
    if (processor->get_internal_data_pointer()->internal_output_params.fuji_width != 0 ||
        sizes.pixel_aspect != 1.0) {
        throw LevranoError(ErrorNumber::Unsupported, "raw file with a rotated or stretched sensor");
    }
    CheckFileCanHold(path, std::uint64_t{sizes.raw_width} * sizes.raw_height);
    // The visible copy (or the rendering that stands in for it) must fit our limits before
    // LibRaw allocates the whole sensor.
    CheckBitmapSize(sizes.width, sizes.height, HasMosaic(*processor) ? 1 : 3, SampleType::U16);
    return processor;
}

// The rendering's size: LibRaw turns it upright, so a quarter turn swaps the sides.
std::pair<std::int32_t, std::int32_t> RenderedSize(const LibRaw& processor) {
    const auto& sizes = processor.imgdata.sizes;
    if ((sizes.flip & 4) != 0) {
        return {sizes.height, sizes.width};
    }
    return {sizes.width, sizes.height};
}

// LibRaw keeps the exposure fields as floats: 1/640 s as the double nearest its shortest decimal
// (0.0015625), not the float's own binary value.
double AsWritten(float value) {
    std::array<char, 32> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
    double parsed = value;
    std::from_chars(text.data(), written.ptr, parsed);
    return parsed;
}

}  // namespace

std::optional<ImageHeader> ProbeCameraRaw(const std::string& path, bool expectRaw) {
    const std::unique_ptr<Processor> processor = OpenCameraRaw(path, expectRaw);
    if (!processor) {
        return std::nullopt;
    }
    ImageHeader header;
    if (HasMosaic(*processor)) {
        // The layout's refusals need no raw data; its black levels (which may) are not used.
        const CameraRawLayout layout = LayoutOf(*processor);
        header.Width = processor->imgdata.sizes.width;
        header.Height = processor->imgdata.sizes.height;
        const unsigned top = std::max<unsigned>(layout.WhiteLevel, 255);
        header.BitsPerComponent = static_cast<std::int16_t>(std::bit_width(std::min(top, 65535u)));
    } else {
        // Read as its 16-bit linear rendering.
        std::tie(header.Width, header.Height) = RenderedSize(*processor);
        header.BitsPerComponent = 16;
    }
    char head[16];
    ReadHead(path, head);
    header.FormatName = FormatNameOf(*processor, head);
    // The exposure as LibRaw reads it from the maker's or the EXIF tags; 0 means not known.
    const auto& other = processor->imgdata.other;
    if (other.shutter > 0 && std::isfinite(other.shutter)) {
        header.Camera.ExposureSeconds = AsWritten(other.shutter);
    }
    if (other.aperture > 0 && std::isfinite(other.aperture)) {
        header.Camera.FNumber = AsWritten(other.aperture);
    }
    if (other.iso_speed >= 1 && other.iso_speed < 1e7F) {
        header.Camera.Iso = static_cast<std::int32_t>(std::lround(other.iso_speed));
    }
    return header;
}

namespace {

// No sites to read: LibRaw's linear rendering stands in, with a layout that says so.
DecodedImage ReadWithoutMosaic(const std::string& path, const LibRaw& processor) {
    CameraRawLayout layout;
    char head[16];
    ReadHead(path, head);
    layout.FormatName = FormatNameOf(processor, head);
    layout.SourcePath = path;
    layout.Mosaic = false;
    layout.WhiteLevel = processor.imgdata.color.maximum;
    std::optional<DecodedImage> bitmap = RenderCameraRaw(path, RawRendering::Linear16, true);
    if (!bitmap) {
        throw LevranoError(ErrorNumber::Corrupt, "the raw file can no longer be opened");
    }
    bitmap->CameraRaw = std::make_shared<const CameraRawLayout>(std::move(layout));
    return std::move(*bitmap);
}

}  // namespace

std::optional<DecodedImage> ReadCameraRaw(const std::string& path, bool expectRaw) {
    const std::unique_ptr<Processor> processor = OpenCameraRaw(path, expectRaw);
    if (!processor) {
        return std::nullopt;
    }
    if (!HasMosaic(*processor)) {
        return ReadWithoutMosaic(path, *processor);
    }
    const auto& sizes = processor->imgdata.sizes;
    DecodedImage bitmap = AllocateBitmap(sizes.width, sizes.height, 1, SampleType::U16);

    const int unpacked = processor->unpack();
    if (unpacked != LIBRAW_SUCCESS) {
        ThrowLibRaw(unpacked, "Unpacking the raw data");
    }
    if (processor->error_count() != 0) {
        throw LevranoError(ErrorNumber::Corrupt, "the raw data are cut short or damaged");
    }
    // Black levels may come from the masked pixels, which unpacking reads.
    CameraRawLayout layout = LayoutOf(*processor);
    const auto& raw = processor->imgdata.rawdata;
    if (raw.raw_image == nullptr) {
        throw LevranoError(ErrorNumber::Unsupported, "raw file without a colour filter mosaic");
    }
    const auto& rawSizes = raw.sizes;
    const std::size_t pitch = rawSizes.raw_pitch / 2;
    if (pitch < std::size_t{rawSizes.left_margin} + bitmap.RowSamples() ||
        rawSizes.height != sizes.height || rawSizes.width != sizes.width) {
        throw LevranoError(ErrorNumber::Corrupt, "raw data smaller than the image size");
    }
    std::uint16_t highest = 0;
    for (std::int32_t y = 0; y < bitmap.Height; ++y) {
        const std::uint16_t* source = raw.raw_image +
                                      (static_cast<std::size_t>(y) + rawSizes.top_margin) * pitch +
                                      rawSizes.left_margin;
        const std::span<std::uint16_t> row = bitmap.MutableRow16(y);
        std::memcpy(row.data(), source, row.size_bytes());
        highest = std::max(highest, *std::max_element(row.begin(), row.end()));
    }
    // The depth spans the white level, and the data too where they go beyond it.
    const auto top = std::max<unsigned>({layout.WhiteLevel, highest, 255});
    const auto bits = static_cast<std::int16_t>(std::bit_width(std::min(top, 65535u)));
    bitmap.BitsPerComponent = bits;
    bitmap.ValueBits = bits;

    char head[16];
    ReadHead(path, head);
    layout.FormatName = FormatNameOf(*processor, head);
    layout.SourcePath = path;
    if (!HasUsablePreview(*processor)) {
        layout.Colour = ColourOf(*processor, layout);
    }
    bitmap.CameraRaw = std::make_shared<const CameraRawLayout>(std::move(layout));
    return bitmap;
}

namespace {

/// The 8-bit picture that dcraw_make_mem_image would give after dcraw_process, byte for byte,
/// its rows copied on every core: the white point from the rendering's histogram and LibRaw's
/// gamma curve as LibRaw's own copy sets them, then each pixel through the curve, turned
/// upright. Nothing for an output of another kind or size than the image (LibRaw's own copy
/// handles those).
std::optional<DecodedImage> ScreenCopy(Processor& processor) {
    int width = 0;
    int height = 0;
    int colors = 0;
    int bps = 0;
    processor.get_mem_image_format(&width, &height, &colors, &bps);
    auto& data = processor.imgdata;
    const auto& sizes = data.sizes;
    const int sourceWidth = sizes.width;
    const int sourceHeight = sizes.height;
    const auto flip = static_cast<unsigned>(sizes.flip);
    if (colors != 3 || bps != 8 || data.image == nullptr || width <= 0 || height <= 0 ||
        ((flip & 4) != 0 ? sourceWidth != height || sourceHeight != width
                         : sourceWidth != width || sourceHeight != height)) {
        return std::nullopt;
    }
    const auto& params = data.params;
    const auto& internal = *processor.get_internal_data_pointer();
    if (const auto* histogram = internal.output_data.histogram; histogram != nullptr) {
        int perc = static_cast<int>(static_cast<float>(sizes.width * sizes.height) *
                                    params.auto_bright_thr);
        if (internal.internal_output_params.fuji_width != 0) {
            perc /= 2;
        }
        int white = 0x2000;
        if (!((params.highlight & ~2) != 0 || params.no_auto_bright != 0)) {
            white = 0;
            for (int c = 0; c < data.idata.colors; ++c) {
                int value = 0x2000;
                for (int total = 0; --value > 32;) {
                    if ((total += histogram[c][value]) > perc) {
                        break;
                    }
                }
                white = std::max(white, value);
            }
        }
        processor.gamma_curve(params.gamm[0], params.gamm[1], 2,
                              static_cast<int>(static_cast<float>(white << 3) / params.bright));
    }
    DecodedImage bitmap = AllocateBitmap(width, height, 3, SampleType::U8);
    const auto* image = data.image;
    const auto* curve = data.color.curve;
    util::ParallelChunks(
        static_cast<std::size_t>(height), 64, util::WorkerCount(),
        [&](std::size_t begin, std::size_t end, unsigned /*chunk*/) {
            for (auto y = static_cast<int>(begin); y < static_cast<int>(end); ++y) {
                std::uint8_t* out = bitmap.MutableRow8(y).data();
                for (int x = 0; x < width; ++x) {
                    int row = y;
                    int col = x;
                    if ((flip & 4) != 0) {
                        std::swap(row, col);
                    }
                    if ((flip & 2) != 0) {
                        row = sourceHeight - 1 - row;
                    }
                    if ((flip & 1) != 0) {
                        col = sourceWidth - 1 - col;
                    }
                    const auto* pixel = image[static_cast<std::size_t>(row) *
                                                  static_cast<std::size_t>(sourceWidth) +
                                              static_cast<std::size_t>(col)];
                    for (int c = 0; c < 3; ++c) {
                        *out++ = static_cast<std::uint8_t>(curve[pixel[c]] >> 8);
                    }
                }
            }
        });
    bitmap.BitsPerComponent = 8;
    bitmap.ValueBits = 8;
    return bitmap;
}

}  // namespace

namespace {

// The picture LibRaw's half-size rendering gives, from the sensor values: a 2x2 cell is one
// pixel.
class CellRendering {
  public:
    CellRendering(const DecodedImage& sensor, const CameraRawColour& colour)
        : sensor_(sensor), colour_(colour) {
        const CameraRawLayout& layout = *sensor.CameraRaw;
        for (std::int32_t y = 0; y < 2; ++y) {
            for (std::int32_t x = 0; x < 2; ++x) {
                black_[static_cast<std::size_t>(x) + 2 * static_cast<std::size_t>(y)] =
                    layout.SiteBlack[layout.SiteIndex(x, y)];
            }
        }
    }

    // Whole cells only: an odd last column or row is left out.
    [[nodiscard]] std::int32_t Width() const { return sensor_.Width / 2; }
    [[nodiscard]] std::int32_t Height() const { return sensor_.Height / 2; }

    // The highest value less its black, over rows [begin, end) of the sensor.
    [[nodiscard]] std::uint32_t DataTop(std::int32_t begin, std::int32_t end) const {
        std::uint32_t top = 0;
        for (std::int32_t y = begin; y < end; ++y) {
            const std::uint16_t* row = sensor_.Row16(y).data();
            const std::uint16_t* black = black_.data() + 2 * static_cast<std::ptrdiff_t>(y & 1);
            std::uint16_t even = 0;
            std::uint16_t odd = 0;
            std::int32_t x = 0;
            for (; x + 1 < sensor_.Width; x += 2) {
                even = std::max(even, row[x]);
                odd = std::max(odd, row[x + 1]);
            }
            if (x < sensor_.Width) {
                even = std::max(even, row[x]);
            }
            top = std::max({top, even > black[0] ? even - black[0] : 0u,
                            odd > black[1] ? odd - black[1] : 0u});
        }
        return top;
    }

    // Scales the colours to the white level, whose top is `range` once the black is taken off.
    void SetRange(std::uint32_t range) {
        for (std::size_t c = 0; c < 4; ++c) {
            scale_[c] = static_cast<float>(static_cast<double>(colour_.Balance[c]) * 65535.0 /
                                           static_cast<double>(range));
        }
        for (std::size_t site = 0; site < 4; ++site) {
            siteScale_[site] = scale_[colour_.SiteColour[site]];
        }
    }

    // The 16-bit linear sRGB of cell (cx, cy).
    void Cell(std::int32_t cx, std::int32_t cy, std::array<std::int32_t, 3>& rgb) const {
        std::array<std::int32_t, 4> value{};
        const std::int32_t x0 = 2 * cx;
        const std::int32_t y0 = 2 * cy;
        for (std::int32_t dy = 0; dy < 2; ++dy) {
            const std::uint16_t* row = sensor_.Row16(y0 + dy).data();
            for (std::int32_t dx = 0; dx < 2; ++dx) {
                const auto site = static_cast<std::size_t>(dx) + 2 * static_cast<std::size_t>(dy);
                const std::int32_t raw = row[x0 + dx];
                const std::int32_t black = black_[site];
                const std::int32_t less = raw > black ? raw - black : 0;
                const auto scaled =
                    static_cast<std::int32_t>(static_cast<float>(less) * siteScale_[site]);
                value[colour_.SiteColour[site]] = std::min(scaled, 65535);
            }
        }
        const std::array<std::int32_t, 3> camera{value[0], (value[1] + value[3]) >> 1, value[2]};
        if (!colour_.ToSrgb) {
            rgb = camera;
            return;
        }
        const auto& m = *colour_.ToSrgb;
        for (std::size_t i = 0; i < 3; ++i) {
            float out = 0.0F;
            for (std::size_t c = 0; c < 3; ++c) {
                out += m[i][c] * static_cast<float>(camera[c]);
            }
            rgb[i] = std::clamp(static_cast<std::int32_t>(out), 0, 65535);
        }
    }

    // Cell(cx, cy) for cx in [0, Width()), into rgb (three values a cell): the same sums,
    // with the sensor rows and scales looked up once.
    // Scratch values CellRow needs for a row.
    [[nodiscard]] std::size_t CellRowScratch() const {
        return 4 * static_cast<std::size_t>(Width());
    }

    // Cell(cx, cy) for cx in [0, Width()), into rgb (three values a cell): the same sums, made a
    // site of the tile at a time across the row, then a colour at a time, in loops the compiler
    // can run on several cells at once. `scratch` holds CellRowScratch() values.
    void CellRow(std::int32_t cy, std::int32_t* rgb, std::int32_t* scratch) const {
        const auto width = static_cast<std::size_t>(Width());
        // By colour: red, green, blue, the second green; a colour no site has stays 0, and of
        // two sites of one colour the later counts, as in Cell.
        std::fill(scratch, scratch + 4 * width, 0);
        for (std::size_t site = 0; site < 4; ++site) {
            const std::uint16_t* row =
                sensor_.Row16(2 * cy + static_cast<std::int32_t>(site >> 1)).data() + (site & 1);
            const std::int32_t black = black_[site];
            const float scale = siteScale_[site];
            std::int32_t* value = scratch + colour_.SiteColour[site] * width;
            // Without a branch, so that the compiler runs it on several cells at once.
            for (std::size_t cx = 0; cx < width; ++cx) {
                const std::int32_t less = std::max(std::int32_t{row[2 * cx]} - black, 0);
                const auto scaled = static_cast<std::int32_t>(static_cast<float>(less) * scale);
                value[cx] = std::min(scaled, 65535);
            }
        }
        const std::int32_t* red = scratch;
        const std::int32_t* green = scratch + width;
        const std::int32_t* blue = scratch + 2 * width;
        const std::int32_t* green2 = scratch + 3 * width;
        if (!colour_.ToSrgb) {
            for (std::size_t cx = 0; cx < width; ++cx) {
                rgb[3 * cx] = red[cx];
                rgb[3 * cx + 1] = (green[cx] + green2[cx]) >> 1;
                rgb[3 * cx + 2] = blue[cx];
            }
            return;
        }
        const auto& m = *colour_.ToSrgb;
        for (std::size_t i = 0; i < 3; ++i) {
            const float m0 = m[i][0];
            const float m1 = m[i][1];
            const float m2 = m[i][2];
            for (std::size_t cx = 0; cx < width; ++cx) {
                float sum = 0.0F;
                sum += m0 * static_cast<float>(red[cx]);
                sum += m1 * static_cast<float>((green[cx] + green2[cx]) >> 1);
                sum += m2 * static_cast<float>(blue[cx]);
                rgb[3 * cx + i] = std::clamp(static_cast<std::int32_t>(sum), 0, 65535);
            }
        }
    }

  private:
    const DecodedImage& sensor_;
    const CameraRawColour& colour_;
    std::array<std::uint16_t, 4> black_{};
    std::array<float, 4> scale_{};
    std::array<float, 4> siteScale_{};
};

// Bins of the rendering's histogram, as LibRaw counts it for the white point (value >> 3).
constexpr std::size_t kWhiteBins = 0x2000;

}  // namespace

struct SensorRendering::Cells : CellRendering {
    using CellRendering::CellRendering;
};

SensorRendering::SensorRendering(std::unique_ptr<Cells> cells, std::vector<std::uint8_t> levels,
                                 std::int32_t flip)
    : cells_(std::move(cells)), levels_(std::move(levels)), flip_(flip) {}

SensorRendering::~SensorRendering() = default;
SensorRendering::SensorRendering(SensorRendering&&) noexcept = default;
SensorRendering& SensorRendering::operator=(SensorRendering&&) noexcept = default;

std::optional<SensorRendering> SensorRendering::Of(const DecodedImage& sensor) {
    if (sensor.CameraRaw == nullptr || !sensor.CameraRaw->Colour || sensor.Channels != 1 ||
        sensor.Type != SampleType::U16 || sensor.Width <= 0 || sensor.Height <= 0) {
        return std::nullopt;
    }
    const CameraRawColour& colour = *sensor.CameraRaw->Colour;
    auto cells = std::make_unique<Cells>(sensor, colour);
    const std::int32_t width = cells->Width();
    const std::int32_t height = cells->Height();
    if (width == 0 || height == 0) {
        return std::nullopt;
    }
    const unsigned workers = util::WorkerCount();

    // The white level comes down to the data's top when that is close below it.
    std::vector<std::uint32_t> tops(workers, 0);
    util::ParallelChunks(static_cast<std::size_t>(sensor.Height), 128, workers,
                         [&](std::size_t begin, std::size_t end, unsigned chunk) {
                             tops[chunk] = cells->DataTop(static_cast<std::int32_t>(begin),
                                                          static_cast<std::int32_t>(end));
                         });
    const std::uint32_t top = *std::max_element(tops.begin(), tops.end());
    std::uint32_t range = colour.Range;
    if (top > 0 &&
        top<range&& static_cast<float>(top)> static_cast<float>(range) * colour.AdjustMaximum) {
        range = top;
    }
    cells->SetRange(range);

    // The white point: where the brightest share of the pixels begins, over all three colours.
    // Only the counts are kept; the rows work the cells out again, which costs less than
    // writing and reading back a linear picture.
    std::vector<std::array<std::int32_t, 3 * kWhiteBins>> counts(workers);
    util::ParallelChunks(
        static_cast<std::size_t>(height), 32, workers,
        [&](std::size_t begin, std::size_t end, unsigned chunk) {
            auto& histogram = counts[chunk];
            histogram.fill(0);
            std::vector<std::int32_t> rgb(3 * static_cast<std::size_t>(width));
            std::vector<std::int32_t> scratch(cells->CellRowScratch());
            for (auto cy = static_cast<std::int32_t>(begin); cy < static_cast<std::int32_t>(end);
                 ++cy) {
                cells->CellRow(cy, rgb.data(), scratch.data());
                for (std::size_t i = 0; i < rgb.size(); i += 3) {
                    for (std::size_t c = 0; c < 3; ++c) {
                        ++histogram[c * kWhiteBins + static_cast<std::size_t>(rgb[i + c] >> 3)];
                    }
                }
            }
        });
    const auto perc = static_cast<int>(static_cast<float>(width * height) * colour.BrightShare);
    int white = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        int value = static_cast<int>(kWhiteBins);
        for (std::int64_t total = 0; --value > 32;) {
            for (const auto& histogram : counts) {
                total += histogram[c * kWhiteBins + static_cast<std::size_t>(value)];
            }
            if (total > perc) {
                break;
            }
        }
        white = std::max(white, value);
    }
    Processor curveMaker;
    curveMaker.gamma_curve(colour.Gamma[0], colour.Gamma[1], 2,
                           static_cast<int>(static_cast<float>(white << 3) / colour.Brightness));
    std::vector<std::uint8_t> levels(0x10000);
    for (std::size_t v = 0; v < levels.size(); ++v) {
        levels[v] = static_cast<std::uint8_t>(curveMaker.imgdata.color.curve[v] >> 8);
    }
    return SensorRendering(std::move(cells), std::move(levels), colour.Flip);
}

std::int32_t SensorRendering::Width() const {
    return (flip_ & 4) != 0 ? cells_->Height() : cells_->Width();
}

std::int32_t SensorRendering::Height() const {
    return (flip_ & 4) != 0 ? cells_->Width() : cells_->Height();
}

template <class Put>
void SensorRendering::EachPixel(std::int32_t y, const Put& put) const {
    // Upright: a quarter turn swaps the sides.
    const auto flip = static_cast<unsigned>(flip_);
    const bool swap = (flip & 4) != 0;
    const std::int32_t width = cells_->Width();
    const std::int32_t height = cells_->Height();
    const std::int32_t outWidth = Width();
    const std::uint8_t* levels = levels_.data();
    std::array<std::int32_t, 3> rgb{};
    for (std::int32_t x = 0; x < outWidth; ++x) {
        std::int32_t row = swap ? x : y;
        std::int32_t col = swap ? y : x;
        if ((flip & 2) != 0) {
            row = height - 1 - row;
        }
        if ((flip & 1) != 0) {
            col = width - 1 - col;
        }
        cells_->Cell(col, row, rgb);
        put(x, levels[static_cast<std::size_t>(rgb[0])], levels[static_cast<std::size_t>(rgb[1])],
            levels[static_cast<std::size_t>(rgb[2])]);
    }
}

void SensorRendering::Rows(std::int32_t begin, std::int32_t end, std::uint32_t* out) const {
    const auto width = static_cast<std::size_t>(Width());
    if ((flip_ & 4) == 0) {
        // Upright rows are rows of cells, mirrored or not.
        const bool mirror = (flip_ & 1) != 0;
        const std::uint8_t* levels = levels_.data();
        std::vector<std::int32_t> rgb(3 * width);
        std::vector<std::int32_t> scratch(cells_->CellRowScratch());
        for (std::int32_t y = begin; y < end; ++y) {
            cells_->CellRow((flip_ & 2) != 0 ? cells_->Height() - 1 - y : y, rgb.data(),
                            scratch.data());
            std::uint32_t* row = out + static_cast<std::size_t>(y - begin) * width;
            for (std::size_t x = 0; x < width; ++x) {
                const std::int32_t* cell = rgb.data() + 3 * (mirror ? width - 1 - x : x);
                row[x] = std::uint32_t{levels[static_cast<std::size_t>(cell[0])]} |
                         (std::uint32_t{levels[static_cast<std::size_t>(cell[1])]} << 8) |
                         (std::uint32_t{levels[static_cast<std::size_t>(cell[2])]} << 16);
            }
        }
        return;
    }
    for (std::int32_t y = begin; y < end; ++y) {
        std::uint32_t* row = out + static_cast<std::size_t>(y - begin) * width;
        EachPixel(y, [row](std::int32_t x, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
            row[x] = r | (g << 8) | (b << 16);
        });
    }
}

std::optional<DecodedImage> RenderSensorValues(const DecodedImage& sensor) {
    const std::optional<SensorRendering> rendering = SensorRendering::Of(sensor);
    if (!rendering) {
        return std::nullopt;
    }
    DecodedImage bitmap =
        AllocateBitmap(rendering->Width(), rendering->Height(), 3, SampleType::U8);
    util::ParallelChunks(static_cast<std::size_t>(bitmap.Height), 32, util::WorkerCount(),
                         [&](std::size_t begin, std::size_t end, unsigned /*chunk*/) {
                             for (auto y = static_cast<std::int32_t>(begin);
                                  y < static_cast<std::int32_t>(end); ++y) {
                                 std::uint8_t* out = bitmap.MutableRow8(y).data();
                                 rendering->EachPixel(y, [out](std::int32_t x, std::uint8_t r,
                                                               std::uint8_t g, std::uint8_t b) {
                                     std::uint8_t* pixel = out + 3 * static_cast<std::size_t>(x);
                                     pixel[0] = r;
                                     pixel[1] = g;
                                     pixel[2] = b;
                                 });
                             }
                         });
    bitmap.BitsPerComponent = 8;
    bitmap.ValueBits = 8;
    return bitmap;
}

bool DisplayRendersSensorValues(const std::string& path) {
    try {
        const std::unique_ptr<Processor> processor = OpenCameraRaw(path, false);
        return processor != nullptr && !HasUsablePreview(*processor) &&
               OwnRenderingFits(*processor);
    } catch (const LevranoError&) {
        return false;
    }
}

std::optional<DecodedImage> RenderCameraRaw(const std::string& path, RawRendering kind,
                                            bool expectRaw) {
    std::unique_ptr<Processor> processor = NewProcessor();
    auto& params = processor->imgdata.params;
    params.use_camera_wb = 1;
    if (kind == RawRendering::Linear16) {
        params.output_bps = 16;
        params.gamm[0] = 1.0;
        params.gamm[1] = 1.0;
        params.no_auto_bright = 1;
    } else {
        params.half_size = 1;
    }
    const int opened = processor->open_file(path.c_str());
    if (opened == LIBRAW_FILE_UNSUPPORTED || (opened != LIBRAW_SUCCESS && !expectRaw)) {
        return std::nullopt;
    }
    if (opened != LIBRAW_SUCCESS) {
        ThrowLibRaw(opened, "Opening the raw file");
    }
    if (kind == RawRendering::Display) {
        // The embedded preview is much quicker than any rendering when it is large enough.
        const auto& thumbnail = processor->imgdata.thumbnail;
        if (HasUsablePreview(*processor) && processor->unpack_thumb() == LIBRAW_SUCCESS &&
            thumbnail.thumb != nullptr && thumbnail.tlength > 0) {
            try {
                return ReadJpeg(
                    {reinterpret_cast<const std::uint8_t*>(thumbnail.thumb), thumbnail.tlength});
            } catch (const LevranoError&) {
                // A damaged preview: render the raw data instead.
            }
        }
        // Our own rendering, from the sensor values as the analysis reads them; LibRaw's for
        // anything it does not take.
        if (OwnRenderingFits(*processor)) {
            if (std::optional<DecodedImage> sensor = ReadCameraRaw(path, expectRaw)) {
                if (std::optional<DecodedImage> own = RenderSensorValues(*sensor)) {
                    return own;
                }
            }
        }
    }
    int code = processor->unpack();
    if (code != LIBRAW_SUCCESS) {
        ThrowLibRaw(code, "Unpacking the raw data");
    }
    if (processor->error_count() != 0) {
        throw LevranoError(ErrorNumber::Corrupt, "the raw data are cut short or damaged");
    }
    code = processor->dcraw_process();
    if (code != LIBRAW_SUCCESS) {
        ThrowLibRaw(code, "Rendering the raw data");
    }
    if (kind == RawRendering::Display) {
        if (std::optional<DecodedImage> copy = ScreenCopy(*processor)) {
            return copy;
        }
    }
    std::unique_ptr<libraw_processed_image_t, ImageFree> image(
        processor->dcraw_make_mem_image(&code));
    if (!image || code != LIBRAW_SUCCESS) {
        ThrowLibRaw(code == LIBRAW_SUCCESS ? LIBRAW_UNSPECIFIED_ERROR : code,
                    "Rendering the raw data");
    }
    if (image->type != LIBRAW_IMAGE_BITMAP || image->colors != 3 ||
        (image->bits != 8 && image->bits != 16)) {
        throw LevranoError(ErrorNumber::Unsupported, "raw rendering of an unexpected kind");
    }
    const bool wide = image->bits == 16;
    DecodedImage bitmap =
        AllocateBitmap(image->width, image->height, 3, wide ? SampleType::U16 : SampleType::U8);
    const std::size_t needed = bitmap.DataBytes();
    if (image->data_size < needed) {
        throw LevranoError(ErrorNumber::Corrupt, "raw rendering smaller than its size");
    }
    std::memcpy(bitmap.Data.get(), image->data, needed);
    bitmap.BitsPerComponent = wide ? 16 : 8;
    bitmap.ValueBits = bitmap.BitsPerComponent;
    return bitmap;
}

}  // namespace levrano::imaging
