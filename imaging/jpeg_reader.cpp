#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include <jpeglib.h>
// jerror.h after jpeglib.h: it needs the library's types.
#include <jerror.h>

#include "imaging/exif.h"
#include "imaging/readers.h"
#include "util/error.h"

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
    jpeg_calc_output_dimensions(&s.info);
}

std::uint8_t InkToLight(unsigned ink, unsigned black, bool inverted) {
    // Inverted (Adobe) files store 255 for no ink.
    const unsigned c = inverted ? ink : 255U - ink;
    const unsigned k = inverted ? black : 255U - black;
    return static_cast<std::uint8_t>((c * k + 127U) / 255U);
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
            std::uint8_t* out =
                s.target + static_cast<std::size_t>(s.info.output_scanline) * s.rowBytes;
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
        }
    } else {
        constexpr JDIMENSION kBatch = 16;
        JSAMPROW rows[kBatch];
        while (s.info.output_scanline < height) {
            const JDIMENSION first = s.info.output_scanline;
            const JDIMENSION count = std::min(kBatch, height - first);
            for (JDIMENSION i = 0; i < count; ++i) {
                rows[i] = s.target + static_cast<std::size_t>(first + i) * s.rowBytes;
            }
            if (jpeg_read_scanlines(&s.info, rows, count) == 0) {
                s.geometryMismatch = true;  // no progress: never loop on it
                return;
            }
            if (ArithmeticDataStoppedEarly(s.info)) {
                s.dataStoppedEarly = true;
                return;
            }
        }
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

/// The checks made on the header before any pixel buffer exists.
void CheckHeader(const Session& s) {
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(s.info.image_width) * s.info.image_height;
    if (pixels > 0x7fffffffU || pixels * (s.colour == Colour::Grey ? 1U : 3U) > kMaxImageBytes) {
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
    CheckHeader(s);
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

DecodedImage ReadJpeg(std::span<const std::uint8_t> file) {
    DecodedImage bitmap;
    int orientation = 1;
    {
        Decoder decoder(file);
        Session& s = decoder.Get();
        if (!Guarded(s, ReadHeader)) {
            ThrowDecoderError(s);
        }
        CheckHeader(s);
        bitmap = AllocateBitmap(static_cast<std::int32_t>(s.info.output_width),
                                static_cast<std::int32_t>(s.info.output_height),
                                s.colour == Colour::Grey ? 1 : 3, SampleType::U8);
        bitmap.BitsPerComponent = 8;
        bitmap.ValueBits = 8;
        s.target = bitmap.Data.get();
        s.rowBytes = bitmap.RowBytes();
        if (!Guarded(s, DecodeRows)) {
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

}  // namespace levrano::imaging
