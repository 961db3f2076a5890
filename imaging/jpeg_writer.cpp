/*
 * Turns an in-memory RGB picture into JPEG bytes through libjpeg. EncodeJpegBytes checks its
 * input, installs the error callbacks and allocates the row buffer, then Compress feeds the
 * picture to the library row by row. A fatal libjpeg error jumps back into Compress, which returns
 * false, and the message kept in the trap becomes the text of the thrown LevranoError.
 */
#include "imaging/jpeg_writer.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>

#include "util/error.h"

namespace levrano::imaging {
namespace {

// The encoder's failures leave libjpeg by longjmp into Compress, whose frame holds nothing to
// destroy; the caller's RAII objects live outside it.
struct ErrorTrap {
    // Must stay the first member: OnError casts the manager's address back to the whole ErrorTrap.
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void OnError(j_common_ptr info) {
    auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
    (*info->err->format_message)(info, trap->message);
    std::longjmp(trap->jump, 1);
}

// Replaces libjpeg's default handler, so warnings and trace messages are dropped and never reach
// stderr.
void OnMessage(j_common_ptr /*info*/, int /*level*/) {}

/// Owns the compressor and the buffer jpeg_mem_dest grows.
struct Compressor {
    jpeg_compress_struct info{};
    ErrorTrap trap;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Set only once jpeg_create_compress has returned, so the destructor skips the destroy call
    // when creation itself fails.
    bool created = false;

    Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor() {
        if (created) {
            jpeg_destroy_compress(&info);
        }
        std::free(buffer);  // libjpeg allocates it with malloc
    }
};

[[noreturn]] void Fail(const std::string& what) {
    throw LevranoError(ErrorNumber::FileIo, "Cannot encode JPEG: " + what);
}

bool Compress(Compressor& c, const RgbPicture& picture, int quality, std::vector<JSAMPLE>& row) {
    // Returns 0 on the direct call and 1 when OnError jumps back here.
    if (setjmp(c.trap.jump) != 0) {
        return false;
    }
    jpeg_create_compress(&c.info);
    c.created = true;
    jpeg_mem_dest(&c.info, &c.buffer, &c.size);
    c.info.image_width = static_cast<JDIMENSION>(picture.Width);
    c.info.image_height = static_cast<JDIMENSION>(picture.Height);
    c.info.input_components = 3;
    c.info.in_color_space = JCS_RGB;
    // Needs in_color_space already set, and overwrites quality and sampling factors, so both are
    // chosen after it.
    jpeg_set_defaults(&c.info);
    jpeg_set_quality(&c.info, quality, TRUE);
    for (int i = 0; i < c.info.num_components; ++i) {
        c.info.comp_info[i].h_samp_factor = 1;
        c.info.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&c.info, TRUE);
    const auto width = static_cast<std::size_t>(picture.Width);
    // jpeg_write_scanlines advances next_scanline, which ends the loop. With width 100 and
    // next_scanline 2, source starts at pixel 200.
    while (c.info.next_scanline < c.info.image_height) {
        const Colour* source =
            picture.Pixels.data() + static_cast<std::size_t>(c.info.next_scanline) * width;
        for (std::size_t x = 0; x < width; ++x) {
            row[3 * x] = static_cast<JSAMPLE>(RedOf(source[x]));
            row[3 * x + 1] = static_cast<JSAMPLE>(GreenOf(source[x]));
            row[3 * x + 2] = static_cast<JSAMPLE>(BlueOf(source[x]));
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&c.info, &pointer, 1);
    }
    jpeg_finish_compress(&c.info);
    return true;
}

}  // namespace

std::vector<std::uint8_t> EncodeJpegBytes(const RgbPicture& picture, int quality) {
    // JPEG's own limit on a side.
    constexpr std::int32_t kMaxSide = 65500;
    // Sides are tested for being positive first, so the casts to size_t never see a negative
    // value.
    if (picture.Width <= 0 || picture.Height <= 0 || picture.Width > kMaxSide ||
        picture.Height > kMaxSide ||
        picture.Pixels.size() !=
            static_cast<std::size_t>(picture.Width) * static_cast<std::size_t>(picture.Height)) {
        Fail("the picture's size does not match its pixels");
    }
    if (quality < 1 || quality > 100) {
        Fail("quality " + std::to_string(quality) + " is not 1..100");
    }
    Compressor c;
    // jpeg_std_error fills in the whole manager, so the two overrides follow it.
    c.info.err = jpeg_std_error(&c.trap.manager);
    c.trap.manager.error_exit = OnError;
    c.trap.manager.emit_message = OnMessage;
    std::vector<JSAMPLE> row(static_cast<std::size_t>(picture.Width) * 3);
    if (!Compress(c, picture, quality, row)) {
        Fail(c.trap.message);
    }
    return {c.buffer, c.buffer + c.size};
}

}  // namespace levrano::imaging
