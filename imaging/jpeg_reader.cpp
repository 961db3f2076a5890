#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>
// jerror.h after jpeglib.h: it needs the library's types.
#include <jerror.h>

#include "imaging/exif.h"
#include "imaging/readers.h"
#include "util/error.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

// Everything libjpeg touches lives in plain structs: a longjmp out of the library skips no
// destructor. The C++ side (bitmap, exceptions) stays outside the guarded steps.
struct ErrorState {
    jpeg_error_mgr manager;  // first member: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    int code;
    bool fromWarning;
    bool rowsDone;
    char message[JMSG_LENGTH_MAX];
};

enum class Colour : std::uint8_t { Grey, Rgb, Cmyk, Unsupported };

struct Session {
    jpeg_decompress_struct info;
    ErrorState error;
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t fileSize;  ///< the whole file's; `size` may cover only its head
    Colour colour;
    bool invertedCmyk;
    bool geometryMismatch;
    bool dataStoppedEarly;
    bool tooShortForSize;
    int orientation;
    std::uint8_t* target;
    std::size_t rowBytes;
    J_COLOR_SPACE outColourSpace;  // band decoders: what the whole-file decoder asked for
    JDIMENSION bandSkip;           // rows decoded and dropped before the band's own rows
    JDIMENSION bandRows;
    // Streaming: rows go to the sink a batch at a time from `target`, a few rows of the
    // decoder's own, instead of into a whole picture.
    RowSink* sink;
    unsigned worker;
    JDIMENSION bandFirstRow;  // image row of the band's first kept row
};

// Warnings after which libjpeg would go on with made-up data (grey or smeared blocks): we stop
// instead. Extraneous bytes before a marker are common in camera files and harmless.
bool IsFatalWarning(int code) {
    return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
           code == JWRN_MUST_RESYNC;
}

// Arithmetic-coded data carries no end-of-data warning: at a marker the decoder feeds zeros, as
// the format allows for the last few bits. A marker met while more than two rows of blocks
// remain means the data stops early (a file cut and closed with an end marker).
bool ArithmeticDataStoppedEarly(const jpeg_decompress_struct& info) {
    if (info.arith_code == FALSE || info.progressive_mode != FALSE || info.unread_marker == 0) {
        return false;
    }
    // A restart marker only ends one interval; the data goes on after it.
    if (info.unread_marker >= JPEG_RST0 && info.unread_marker <= JPEG_RST0 + 7) {
        return false;
    }
    const auto blockRows = static_cast<JDIMENSION>(info.max_v_samp_factor * DCTSIZE);
    return info.output_height - info.output_scanline > 2 * blockRows;
}

[[noreturn]] void OnError(j_common_ptr common) {
    auto* state = reinterpret_cast<ErrorState*>(common->err);
    state->code = common->err->msg_code;
    state->fromWarning = false;
    (*common->err->format_message)(common, state->message);
    std::longjmp(state->jump, 1);
}

void OnMessage(j_common_ptr common, int level) {
    if (level >= 0) {
        return;  // trace messages
    }
    auto* state = reinterpret_cast<ErrorState*>(common->err);
    // Once every row is out, a missing end marker loses nothing.
    if (IsFatalWarning(common->err->msg_code) && !state->rowsDone) {
        state->code = common->err->msg_code;
        state->fromWarning = true;
        (*common->err->format_message)(common, state->message);
        std::longjmp(state->jump, 1);
    }
    ++common->err->num_warnings;
}

// The one function that sets the jump target; the steps it runs are C-style code whose locals
// are all trivially destructible.
bool Guarded(Session& session, void (*step)(Session&)) {
    if (setjmp(session.error.jump) != 0) {
        return false;
    }
    step(session);
    return true;
}

void ReadHeader(Session& s) {
    jpeg_create_decompress(&s.info);
    // Whole-image buffers (progressive coefficients) beyond this fail instead of being allocated.
    s.info.mem->max_memory_to_use = static_cast<long>(kMaxImageBytes);
    jpeg_mem_src(&s.info, s.data, static_cast<unsigned long>(s.size));
    jpeg_save_markers(&s.info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&s.info, TRUE);

    // Huffman coding spends at least one bit on every block (a DC code), and a sequential file a
    // second one (the end of its AC codes). A file smaller than that is cut short: refusing it
    // here saves allocating, for a few bytes, the buffers of the image that it claims. Arithmetic
    // coding has no such floor; a large arithmetic-coded image is asked for one bit per 64 blocks,
    // far below what any photograph needs.
    std::uint64_t blocks = 0;
    for (int c = 0; c < s.info.num_components; ++c) {
        blocks += static_cast<std::uint64_t>(s.info.comp_info[c].width_in_blocks) *
                  s.info.comp_info[c].height_in_blocks;
    }
    std::uint64_t minimumBytes = blocks * (s.info.progressive_mode != FALSE ? 1U : 2U) / 8;
    if (s.info.arith_code != FALSE) {
        const bool large =
            static_cast<std::uint64_t>(s.info.image_width) * s.info.image_height > (1U << 24);
        minimumBytes = large ? blocks / 512 : 0;
    }
    if (s.fileSize < minimumBytes) {
        s.tooShortForSize = true;
        return;
    }

    s.orientation = 1;
    for (jpeg_saved_marker_ptr marker = s.info.marker_list; marker != nullptr;
         marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1) {
            continue;
        }
        const std::span<const std::uint8_t> payload(marker->data, marker->data_length);
        if (IsExifPayload(payload)) {
            s.orientation = ExifOrientation(payload);
            break;
        }
    }

    switch (s.info.jpeg_color_space) {
        case JCS_GRAYSCALE:
            s.colour = Colour::Grey;
            s.info.out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            s.colour = Colour::Rgb;
            s.info.out_color_space = JCS_RGB;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            s.colour = Colour::Cmyk;
            s.info.out_color_space = JCS_CMYK;  // libjpeg turns YCCK into CMYK
            s.invertedCmyk = s.info.saw_Adobe_marker != 0;
            break;
        default:
            s.colour = Colour::Unsupported;
            return;
    }
    s.info.dct_method = JDCT_ISLOW;
    s.outColourSpace = s.info.out_color_space;
    jpeg_calc_output_dimensions(&s.info);
}

std::uint8_t InkToLight(unsigned ink, unsigned black, bool inverted) {
    // Inverted (Adobe) files store 255 for no ink.
    const unsigned c = inverted ? ink : 255U - ink;
    const unsigned k = inverted ? black : 255U - black;
    return static_cast<std::uint8_t>((c * k + 127U) / 255U);
}

constexpr JDIMENSION kBatch = 16;

// Hands `count` rows at the start of `target` (image rows from `first`) to the sink.
void HandRows(Session& s, JDIMENSION first, JDIMENSION count) {
    PixelBand band;
    band.Y = static_cast<std::int32_t>(first);
    band.Width = static_cast<std::int32_t>(s.info.output_width);
    band.Rows = static_cast<std::int32_t>(count);
    band.Data = s.target;
    band.Stride = s.rowBytes;
    s.sink->Take(band, s.worker);
}

void DecodeRows(Session& s) {
    jpeg_start_decompress(&s.info);
    const std::size_t channels = s.colour == Colour::Grey ? 1 : 3;
    const JDIMENSION width = s.info.output_width;
    const JDIMENSION height = s.info.output_height;
    if (static_cast<std::size_t>(width) * channels != s.rowBytes ||
        s.info.output_components != (s.colour == Colour::Cmyk ? 4 : static_cast<int>(channels))) {
        s.geometryMismatch = true;
        return;
    }
    if (s.colour == Colour::Cmyk) {
        JSAMPARRAY scratch = (*s.info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&s.info),
                                                         JPOOL_IMAGE, width * 4, 1);
        while (s.info.output_scanline < height) {
            const JDIMENSION y = s.info.output_scanline;
            std::uint8_t* out =
                s.sink != nullptr ? s.target : s.target + static_cast<std::size_t>(y) * s.rowBytes;
            if (jpeg_read_scanlines(&s.info, scratch, 1) != 1) {
                s.geometryMismatch = true;
                return;
            }
            if (ArithmeticDataStoppedEarly(s.info)) {
                s.dataStoppedEarly = true;
                return;
            }
            const std::uint8_t* in = scratch[0];
            for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
                out[0] = InkToLight(in[0], in[3], s.invertedCmyk);
                out[1] = InkToLight(in[1], in[3], s.invertedCmyk);
                out[2] = InkToLight(in[2], in[3], s.invertedCmyk);
            }
            if (s.sink != nullptr) {
                HandRows(s, y, 1);
            }
        }
    } else {
        JSAMPROW rows[kBatch];
        while (s.info.output_scanline < height) {
            const JDIMENSION first = s.info.output_scanline;
            const JDIMENSION count = std::min(kBatch, height - first);
            for (JDIMENSION i = 0; i < count; ++i) {
                rows[i] = s.target +
                          static_cast<std::size_t>(s.sink != nullptr ? i : first + i) * s.rowBytes;
            }
            if (jpeg_read_scanlines(&s.info, rows, count) == 0) {
                s.geometryMismatch = true;  // no progress: never loop on it
                return;
            }
            if (ArithmeticDataStoppedEarly(s.info)) {
                s.dataStoppedEarly = true;
                return;
            }
            if (s.sink != nullptr) {
                HandRows(s, first, s.info.output_scanline - first);
            }
        }
    }
    s.error.rowsDone = true;
}

// A band decoder reads its own stream (the whole file, or headers and a run of restart
// intervals) with the whole-file decoder's settings.
void ReadBandHeader(Session& s) {
    jpeg_create_decompress(&s.info);
    s.info.mem->max_memory_to_use = static_cast<long>(kMaxImageBytes);
    jpeg_mem_src(&s.info, s.data, static_cast<unsigned long>(s.size));
    jpeg_read_header(&s.info, TRUE);
    s.info.out_color_space = s.outColourSpace;
    s.info.dct_method = JDCT_ISLOW;
}

// Decodes bandSkip rows without keeping them, then bandRows rows into target.
void DecodeBandRows(Session& s) {
    jpeg_start_decompress(&s.info);
    const auto channels = static_cast<std::size_t>(s.info.output_components);
    if (static_cast<std::size_t>(s.info.output_width) * channels != s.rowBytes ||
        s.info.output_height < s.bandSkip + s.bandRows) {
        s.geometryMismatch = true;
        return;
    }
    if (s.bandSkip > 0 && jpeg_skip_scanlines(&s.info, s.bandSkip) != s.bandSkip) {
        s.geometryMismatch = true;
        return;
    }
    JSAMPROW rows[kBatch];
    JDIMENSION done = 0;
    while (done < s.bandRows) {
        const JDIMENSION count = std::min(kBatch, s.bandRows - done);
        for (JDIMENSION i = 0; i < count; ++i) {
            rows[i] =
                s.target + static_cast<std::size_t>(s.sink != nullptr ? i : done + i) * s.rowBytes;
        }
        const JDIMENSION got = jpeg_read_scanlines(&s.info, rows, count);
        if (got == 0 || ArithmeticDataStoppedEarly(s.info)) {
            s.geometryMismatch = true;
            return;
        }
        if (s.sink != nullptr) {
            HandRows(s, s.bandFirstRow + done, got);
        }
        done += got;
    }
    s.error.rowsDone = true;
}

// Owns the decompressor; destroying it frees every libjpeg allocation, also after a failure.
class Decoder {
  public:
    explicit Decoder(std::span<const std::uint8_t> file) : session_() {
        session_.info.err = jpeg_std_error(&session_.error.manager);
        session_.error.manager.error_exit = OnError;
        session_.error.manager.emit_message = OnMessage;
        session_.data = file.data();
        session_.size = file.size();
        session_.fileSize = file.size();
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() { jpeg_destroy_decompress(&session_.info); }

    Session& Get() { return session_; }

  private:
    Session session_;
};

// Large plain files are decoded in bands of rows on several threads, each band by its own
// decoder, and give exactly the rows one decoder gives: a band starts at a row of blocks and
// decodes (without keeping) enough rows before it for the chroma upsampling to see the same
// neighbours. Anything unusual falls back to the one decoder, which also reports the errors.
constexpr unsigned kMostSkippingBands = 8;

struct BandPlan {
    std::vector<std::uint8_t> Stream;  ///< empty: the band reads the whole file
    JDIMENSION Skip = 0;               ///< rows of its stream decoded and dropped first
    JDIMENSION FirstRow = 0;           ///< image row of the band's first kept row
    JDIMENSION Rows = 0;
};

/// With `sink`, each band's rows are handed to it as they decode (the band's number is its
/// worker's), and `target` is unused.
bool DecodeBands(std::span<const std::uint8_t> file, std::span<const BandPlan> bands,
                 J_COLOR_SPACE colourSpace, std::uint8_t* target, std::size_t rowBytes,
                 RowSink* sink) {
    std::vector<char> decoded(bands.size(), 0);
    if (sink != nullptr) {
        sink->Start(static_cast<unsigned>(bands.size()));
    }
    // Item 0 is no band: the calling thread only waits. Decoding on it too, in a fresh process
    // it and the first thread it started often ran at half speed and finished last.
    util::ParallelChunks(
        bands.size() + 1, 1, static_cast<unsigned>(bands.size() + 1),
        [&](std::size_t first, std::size_t end, unsigned) {
            for (std::size_t item = std::max<std::size_t>(first, 1); item < end; ++item) {
                const std::size_t i = item - 1;
                const BandPlan& band = bands[i];
                std::vector<std::uint8_t> batch;
                if (sink != nullptr) {
                    batch.resize(std::size_t{kBatch} * rowBytes);
                }
                Decoder decoder(band.Stream.empty() ? file : std::span(band.Stream));
                Session& s = decoder.Get();
                s.outColourSpace = colourSpace;
                s.target = sink != nullptr
                               ? batch.data()
                               : target + static_cast<std::size_t>(band.FirstRow) * rowBytes;
                s.rowBytes = rowBytes;
                s.sink = sink;
                s.worker = static_cast<unsigned>(i);
                s.bandFirstRow = band.FirstRow;
                s.bandSkip = band.Skip;
                s.bandRows = band.Rows;
                decoded[i] =
                    Guarded(s, ReadBandHeader) && Guarded(s, DecodeBandRows) && !s.geometryMismatch
                        ? 1
                        : 0;
            }
        });
    return std::all_of(decoded.begin(), decoded.end(), [](char ok) { return ok != 0; });
}

/// Rows of one row of blocks (an MCU row) and blocks across, for a scan of all components.
struct BlockGrid {
    JDIMENSION UnitRows = 0;
    JDIMENSION McusPerRow = 0;
    JDIMENSION McuRows = 0;
    bool VerticalContext = false;  ///< some component is subsampled vertically
};

BlockGrid GridOf(const jpeg_decompress_struct& info) {
    BlockGrid grid;
    const auto mcuWidth = static_cast<JDIMENSION>(info.max_h_samp_factor * DCTSIZE);
    grid.UnitRows = static_cast<JDIMENSION>(info.max_v_samp_factor * DCTSIZE);
    if (info.num_components == 1) {
        grid.UnitRows = DCTSIZE;  // a one-component scan has one block per MCU
        grid.McusPerRow = (info.image_width + DCTSIZE - 1) / DCTSIZE;
    } else {
        grid.McusPerRow = (info.image_width + mcuWidth - 1) / mcuWidth;
    }
    grid.McuRows = (info.image_height + grid.UnitRows - 1) / grid.UnitRows;
    for (int c = 0; c < info.num_components; ++c) {
        grid.VerticalContext |= info.comp_info[c].v_samp_factor < info.max_v_samp_factor;
    }
    return grid;
}

/// The share of a full decode that skipping rows costs (their entropy decoding), estimated from
/// the file: entropy decoding costs per block and per byte of compressed data, the rest (inverse
/// DCT, upsampling, colour conversion) per block and per output sample. The weights are
/// libjpeg-turbo's times in nanoseconds on x86-64, fitted over baseline files of quality 75 to
/// 98, 4:2:0 and 4:4:4; they come within 0.03 for those and overestimate grey and noise. A sink
/// that works on the rows it is handed (`sinkNanos` a pixel) adds to the rest.
double EstimatedSkipShare(const jpeg_decompress_struct& info, std::size_t scanBytes,
                          double sinkNanos) {
    double blocks = 0;
    for (int c = 0; c < info.num_components; ++c) {
        blocks += static_cast<double>(info.comp_info[c].width_in_blocks) *
                  info.comp_info[c].height_in_blocks;
    }
    const double samples =
        static_cast<double>(info.output_width) * info.output_height * info.output_components;
    const double entropy = 10.5 * blocks + 8.4 * static_cast<double>(scanBytes);
    const double rest = 30.0 * blocks + 0.37 * samples +
                        sinkNanos * static_cast<double>(info.output_width) * info.output_height;
    return entropy / (entropy + rest);
}

/// Bands for a file without usable restart markers: every band decoder reads the compressed
/// data from the start (that part cannot be split), but only its own rows go through the
/// inverse DCT, upsampling and colour conversion. Later bands are shorter, as their decoders
/// spend longer reaching them, so that all of them finish together. The whole takes at least the
/// entropy decoding of the file, which the last band has to read through.
std::vector<BandPlan> SkippingBands(const BlockGrid& grid, JDIMENSION height, unsigned workers,
                                    double estimatedSkipShare) {
    const unsigned count = std::min(workers, kMostSkippingBands);
    // Planning with too high a share makes the first band the longest, too low a share the last
    // one; the first costs several times more (the last is at worst the entropy decoding and
    // its own rows), so the plan leans low.
    const double skipShare = std::clamp(0.75 * estimatedSkipShare, 0.1, 0.9);
    auto reach = [&](double budget) {
        double start = 0;
        for (unsigned k = 0; k < count; ++k) {
            start += std::max(budget - skipShare * start, 1.0);
        }
        return start;
    };
    double low = 0;
    double high = height;
    for (int i = 0; i < 40; ++i) {
        const double mid = (low + high) / 2;
        (reach(mid) >= height ? high : low) = mid;
    }
    std::vector<BandPlan> bands;
    double start = 0;
    JDIMENSION previous = 0;
    for (unsigned k = 0; k < count && previous < height; ++k) {
        start += std::max(high - skipShare * start, 1.0);
        auto end = static_cast<JDIMENSION>(std::min<double>(height, start));
        end = k + 1 == count ? height : std::min(height, end / grid.UnitRows * grid.UnitRows);
        if (end <= previous) {
            continue;
        }
        BandPlan band;
        band.Skip = previous;
        band.FirstRow = previous;
        band.Rows = end - previous;
        bands.push_back(std::move(band));
        previous = end;
    }
    if (previous < height && !bands.empty()) {
        bands.back().Rows = height - bands.back().FirstRow;
    }
    return bands;
}

/// Where the frame header and the restart markers of the first scan are.
struct ScanLayout {
    std::size_t FrameAt = 0;   ///< the frame header's marker
    std::size_t ScanData = 0;  ///< first byte after the scan header
    std::size_t DataEnd = 0;   ///< the marker that ends the scan
    std::vector<std::size_t> Markers;
};

bool FindScanLayout(std::span<const std::uint8_t> file, std::size_t scanData, ScanLayout& layout) {
    layout.ScanData = scanData;
    std::size_t pos = 2;
    while (true) {
        if (pos + 4 > scanData || file[pos] != 0xFF) {
            return false;  // bytes between segments: leave the file to the one decoder
        }
        const std::uint8_t code = file[pos + 1];
        if (code == 0xFF) {
            ++pos;
            continue;
        }
        const std::size_t length = (std::size_t{file[pos + 2]} << 8) | file[pos + 3];
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
            if (layout.FrameAt != 0) {
                return false;
            }
            layout.FrameAt = pos;
        }
        if (code == 0xDA) {
            if (pos + 2 + length != scanData || layout.FrameAt == 0) {
                return false;
            }
            break;
        }
        pos += 2 + length;
    }
    const std::uint8_t* data = file.data();
    std::size_t i = scanData;
    while (i + 1 < file.size()) {
        const void* hit = std::memchr(data + i, 0xFF, file.size() - i - 1);
        if (hit == nullptr) {
            return false;
        }
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
        const std::uint8_t next = data[i + 1];
        if (next == 0x00) {
            i += 2;
        } else if (next == 0xFF) {
            ++i;
        } else if (next >= 0xD0 && next <= 0xD7) {
            if (next - 0xD0 != static_cast<int>(layout.Markers.size() % 8)) {
                return false;
            }
            layout.Markers.push_back(i);
            i += 2;
        } else {
            layout.DataEnd = i;
            return true;
        }
    }
    return false;
}

/// Bands for a file whose restart markers fall at rows of blocks: each band decoder gets its
/// own small file, the headers followed by the band's restart intervals, and none reads what
/// the others read. A band stream has to start at an interval whose marker number is 0.
std::vector<BandPlan> RestartBands(std::span<const std::uint8_t> file,
                                   const jpeg_decompress_struct& info, std::size_t scanData,
                                   const BlockGrid& grid, unsigned workers) {
    const std::uint64_t interval = info.restart_interval;
    ScanLayout layout;
    if (interval == 0 || !FindScanLayout(file, scanData, layout)) {
        return {};
    }
    const std::uint64_t mcus = std::uint64_t{grid.McusPerRow} * grid.McuRows;
    if (layout.Markers.size() + 1 != (mcus + interval - 1) / interval) {
        return {};
    }
    const std::uint64_t step =
        8 * interval / std::gcd<std::uint64_t>(grid.McusPerRow, 8 * interval);
    if (step * 4 > grid.McuRows) {
        return {};
    }
    const std::uint64_t overlapAbove = grid.VerticalContext ? step : 0;
    const std::uint64_t overlapBelow = grid.VerticalContext ? 1 : 0;
    // Step is at least 1 (the gcd divides 8 * interval), which the analyzer cannot see.
    // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
    const std::uint64_t steps = grid.McuRows / step;
    const std::uint64_t count = std::min<std::uint64_t>(workers, steps);
    std::vector<std::uint64_t> cuts;  // in MCU rows
    for (std::uint64_t k = 0; k < count; ++k) {
        cuts.push_back(steps * k / count * step);
    }
    cuts.push_back(grid.McuRows);
    const JDIMENSION height = info.image_height;
    std::vector<BandPlan> bands;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        const std::uint64_t from = k == 0 ? 0 : cuts[k] - overlapAbove;
        const std::uint64_t to = std::min<std::uint64_t>(
            grid.McuRows, cuts[k + 1] + (k + 2 < cuts.size() ? overlapBelow : 0));
        const std::uint64_t firstInterval = from * grid.McusPerRow / interval;
        const std::uint64_t endInterval = (to * grid.McusPerRow + interval - 1) / interval;
        const std::size_t begin =
            firstInterval == 0 ? layout.ScanData : layout.Markers[firstInterval - 1] + 2;
        const std::size_t end = endInterval - 1 < layout.Markers.size()
                                    ? layout.Markers[endInterval - 1]
                                    : layout.DataEnd;
        const auto top = static_cast<JDIMENSION>(from * grid.UnitRows);
        const JDIMENSION bottom =
            std::min<JDIMENSION>(height, static_cast<JDIMENSION>(to * grid.UnitRows));
        BandPlan band;
        band.Stream.reserve(layout.ScanData + (end - begin) + 2);
        band.Stream.assign(file.begin(),
                           file.begin() + static_cast<std::ptrdiff_t>(layout.ScanData));
        band.Stream.insert(band.Stream.end(), file.begin() + static_cast<std::ptrdiff_t>(begin),
                           file.begin() + static_cast<std::ptrdiff_t>(end));
        band.Stream.push_back(0xFF);
        band.Stream.push_back(0xD9);
        const JDIMENSION rows = bottom - top;
        band.Stream[layout.FrameAt + 5] = static_cast<std::uint8_t>(rows >> 8);
        band.Stream[layout.FrameAt + 6] = static_cast<std::uint8_t>(rows & 0xFF);
        band.FirstRow = static_cast<JDIMENSION>(cuts[k] * grid.UnitRows);
        band.Skip = band.FirstRow - top;
        band.Rows =
            std::min<JDIMENSION>(height, static_cast<JDIMENSION>(cuts[k + 1] * grid.UnitRows)) -
            band.FirstRow;
        bands.push_back(std::move(band));
    }
    return bands;
}

/// Decodes the image in bands when that is worth it and safe; false leaves it to the one
/// decoder (nothing is reported: the bands may have failed on a damaged file).
bool DecodeInBands(std::span<const std::uint8_t> file, const Session& s, std::uint64_t bandedFrom) {
    const jpeg_decompress_struct& info = s.info;
    const unsigned workers = util::WorkerCount();
    const std::uint64_t pixels = std::uint64_t{info.image_width} * info.image_height;
    if (workers < 2 || pixels < bandedFrom || s.colour == Colour::Cmyk ||
        info.progressive_mode != FALSE || info.comps_in_scan != info.num_components ||
        info.output_height != info.image_height || info.src == nullptr) {
        return false;
    }
    const BlockGrid grid = GridOf(info);
    const auto scanData = static_cast<std::size_t>(info.src->next_input_byte - file.data());
    std::vector<BandPlan> bands;
    if (info.arith_code == FALSE) {
        bands = RestartBands(file, info, scanData, grid, workers);
    }
    if (bands.empty()) {
        bands = SkippingBands(grid, info.image_height, workers,
                              EstimatedSkipShare(info, file.size() - scanData,
                                                 s.sink != nullptr ? s.sink->NanosPerPixel() : 0));
    }
    return bands.size() > 1 &&
           DecodeBands(file, bands, info.out_color_space, s.target, s.rowBytes, s.sink);
}

[[noreturn]] void ThrowDecoderError(const Session& s) {
    const std::string reason = s.error.message;
    if (s.error.fromWarning && s.error.code == JWRN_JPEG_EOF) {
        throw LevranoError(ErrorNumber::Corrupt,
                           "truncated JPEG: the file ends before the image is complete");
    }
    if (s.error.fromWarning && s.error.code == JWRN_HIT_MARKER) {
        throw LevranoError(ErrorNumber::Corrupt,
                           "truncated JPEG: the compressed data stops early (" + reason + ")");
    }
    switch (s.error.code) {
        case JERR_BAD_PRECISION:
        case JERR_NOT_COMPILED:
        case JERR_ARITH_NOTIMPL:
        case JERR_CONVERSION_NOTIMPL:
        case JERR_CCIR601_NOTIMPL:
            throw LevranoError(ErrorNumber::Unsupported, "JPEG: " + reason);
        case JERR_OUT_OF_MEMORY:
            throw LevranoError(ErrorNumber::OutOfMemory, "JPEG decoder: " + reason);
        case JERR_NO_BACKING_STORE:
            throw LevranoError(ErrorNumber::Overflow,
                               "Image too large: decoding it would need more than " +
                                   std::to_string(kMaxImageBytes >> 20) + " MiB");
        case JERR_IMAGE_TOO_BIG:
        case JERR_WIDTH_OVERFLOW:
            throw LevranoError(ErrorNumber::Overflow, "Image too large: " + reason);
        default:
            throw LevranoError(ErrorNumber::Corrupt, "JPEG decoder: " + reason);
    }
}

/// The checks made on the header before any pixel buffer exists; a picture that is not to be
/// held (`held` false) is held to the pixel count only.
void CheckHeader(const Session& s, bool held = true) {
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(s.info.image_width) * s.info.image_height;
    if (pixels > 0x7fffffffU ||
        (held && pixels * (s.colour == Colour::Grey ? 1U : 3U) > kMaxImageBytes)) {
        throw LevranoError(ErrorNumber::Overflow,
                           "Image too large: " + std::to_string(s.info.image_width) + "x" +
                               std::to_string(s.info.image_height) +
                               " is beyond the program's limits");
    }
    if (s.tooShortForSize) {
        throw LevranoError(ErrorNumber::Corrupt,
                           "truncated JPEG: " + std::to_string(s.fileSize) +
                               " bytes cannot hold a " + std::to_string(s.info.image_width) + "x" +
                               std::to_string(s.info.image_height) + " image");
    }
    if (s.colour == Colour::Unsupported) {
        throw LevranoError(ErrorNumber::Unsupported, "JPEG with " +
                                                         std::to_string(s.info.num_components) +
                                                         " components in an unknown colour space");
    }
}

}  // namespace

ImageHeader ProbeJpeg(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
    Decoder decoder(head);
    Session& s = decoder.Get();
    s.fileSize = fileSize;
    if (!Guarded(s, ReadHeader)) {
        ThrowDecoderError(s);
    }
    CheckHeader(s, false);  // a header describes any picture that streams
    ImageHeader header;
    const bool swap = s.orientation >= 5 && s.orientation <= 8;
    header.Width = static_cast<std::int32_t>(swap ? s.info.output_height : s.info.output_width);
    header.Height = static_cast<std::int32_t>(swap ? s.info.output_width : s.info.output_height);
    header.BitsPerComponent = 8;
    header.Compression = s.info.arith_code != FALSE ? "arithmetic" : "Huffman";
    header.Progressive = s.info.progressive_mode != FALSE;
    header.CheckByDecoding = s.info.arith_code != FALSE;
    header.Orientation = s.orientation;
    for (jpeg_saved_marker_ptr marker = s.info.marker_list; marker != nullptr;
         marker = marker->next) {
        const std::span<const std::uint8_t> payload(marker->data, marker->data_length);
        if (marker->marker == JPEG_APP0 + 1 && IsExifPayload(payload)) {
            header.Camera = ExifCameraFields(payload);
            break;
        }
    }
    return header;
}

bool ReadJpegStreamHeader(std::span<const std::uint8_t> file, StreamLayout& header) {
    Decoder decoder(file);
    Session& s = decoder.Get();
    if (!Guarded(s, ReadHeader)) {
        ThrowDecoderError(s);
    }
    CheckHeader(s, false);
    header.Width = static_cast<std::int32_t>(s.info.output_width);
    header.Height = static_cast<std::int32_t>(s.info.output_height);
    header.BitsPerComponent = 8;
    header.ValueBits = 8;
    header.Channels = s.colour == Colour::Grey ? 1 : 3;
    header.Type = SampleType::U8;
    // A turned picture's rows are not the stored rows: it is decoded whole.
    return s.orientation < 2 || s.orientation > 8;
}

void StreamJpeg(std::span<const std::uint8_t> file, RowSink& sink, std::uint64_t bandedFrom) {
    Decoder decoder(file);
    Session& s = decoder.Get();
    if (!Guarded(s, ReadHeader)) {
        ThrowDecoderError(s);
    }
    CheckHeader(s, false);
    const std::size_t rowBytes =
        static_cast<std::size_t>(s.info.output_width) * (s.colour == Colour::Grey ? 1 : 3);
    std::vector<std::uint8_t> batch(rowBytes * kBatch);
    s.target = batch.data();
    s.rowBytes = rowBytes;
    s.sink = &sink;
    if (!DecodeInBands(file, s, bandedFrom)) {
        // Starting again drops whatever bands that failed have handed over.
        sink.Start(1);
        s.worker = 0;
        if (!Guarded(s, DecodeRows)) {
            ThrowDecoderError(s);
        }
    }
    if (s.geometryMismatch) {
        throw LevranoError(ErrorNumber::Corrupt,
                           "JPEG decoder: the decoded rows do not match the header");
    }
    if (s.dataStoppedEarly) {
        throw LevranoError(ErrorNumber::Corrupt,
                           "truncated JPEG: the compressed data stops before the last rows");
    }
}

namespace {

void CalculateOutputSize(Session& s) {
    jpeg_calc_output_dimensions(&s.info);
}

/// The whole decode; a `minLongSide` above 0 asks for the DCT scaling of ReadJpegReduced.
DecodedImage DecodeJpeg(std::span<const std::uint8_t> file, std::uint64_t bandedFrom,
                        std::int32_t minLongSide) {
    DecodedImage bitmap;
    int orientation = 1;
    {
        Decoder decoder(file);
        Session& s = decoder.Get();
        if (!Guarded(s, ReadHeader)) {
            ThrowDecoderError(s);
        }
        CheckHeader(s);
        unsigned reduction = 1;
        if (minLongSide > 0) {
            const JDIMENSION side = std::max(s.info.image_width, s.info.image_height);
            for (const unsigned denominator : {8U, 4U, 2U}) {
                if ((side + denominator - 1) / denominator >=
                    static_cast<JDIMENSION>(minLongSide)) {
                    reduction = denominator;
                    break;
                }
            }
        }
        if (reduction > 1) {
            s.info.scale_num = 1;
            s.info.scale_denom = reduction;
            if (!Guarded(s, CalculateOutputSize)) {
                ThrowDecoderError(s);
            }
        }
        bitmap = AllocateBitmap(static_cast<std::int32_t>(s.info.output_width),
                                static_cast<std::int32_t>(s.info.output_height),
                                s.colour == Colour::Grey ? 1 : 3, SampleType::U8);
        bitmap.BitsPerComponent = 8;
        bitmap.ValueBits = 8;
        s.target = bitmap.Data.get();
        s.rowBytes = bitmap.RowBytes();
        // The bands split the full-size rows; a reduced picture is small enough for one decoder.
        if ((reduction > 1 || !DecodeInBands(file, s, bandedFrom)) && !Guarded(s, DecodeRows)) {
            ThrowDecoderError(s);
        }
        if (s.geometryMismatch) {
            throw LevranoError(ErrorNumber::Corrupt,
                               "JPEG decoder: the decoded rows do not match the header");
        }
        if (s.dataStoppedEarly) {
            throw LevranoError(ErrorNumber::Corrupt,
                               "truncated JPEG: the compressed data stops before the last rows");
        }
        orientation = s.orientation;
    }
    return ApplyOrientation(std::move(bitmap), orientation);
}

}  // namespace

DecodedImage ReadJpeg(std::span<const std::uint8_t> file, std::uint64_t bandedFrom) {
    return DecodeJpeg(file, bandedFrom, 0);
}

DecodedImage ReadJpegReduced(std::span<const std::uint8_t> file, std::int32_t minLongSide) {
    return DecodeJpeg(file, kJpegBandedPixels, std::max<std::int32_t>(1, minLongSide));
}

}  // namespace levrano::imaging
