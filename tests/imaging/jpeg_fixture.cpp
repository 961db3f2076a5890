/*
 * Encodes and decodes test JPEGs by calling libjpeg directly, and builds EXIF payloads to embed in
 * them. Both codec functions follow libjpeg's fixed order: error manager, create, source or
 * destination, parameters, start, scanlines, finish, destroy. They keep libjpeg's standard error
 * handler, which prints a message and exits the process, so they suit files that are known to
 * decode. An EXIF payload reaches a file through the fixture's App1 field.
 */
#include "tests/imaging/jpeg_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace levrano::testing {

std::vector<std::uint8_t> EncodeJpeg(const JpegFixture& f) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    // A null buffer makes jpeg_mem_dest allocate one with malloc and replace it as the output
    // grows. Both variables are final only after jpeg_finish_compress, and the caller has to free
    // the buffer.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(f.Width);
    info.image_height = static_cast<JDIMENSION>(f.Height);
    info.input_components = f.Components;
    // Must be set before jpeg_set_defaults, which derives the colour space of the file from it.
    info.in_color_space = f.Components == 1   ? JCS_GRAYSCALE
                          : f.Components == 3 ? JCS_RGB
                                              : JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, f.Quality, TRUE);
    // jpeg_set_colorspace resets the Adobe flag and the sampling factors, so the flag is assigned
    // after it and the factors further down.
    if (f.Components == 4) {
        jpeg_set_colorspace(&info, f.Ycck ? JCS_YCCK : JCS_CMYK);
        info.write_Adobe_marker = f.AdobeMarker || f.Ycck ? TRUE : FALSE;
    }
    for (int c = 0; c < info.num_components; ++c) {
        info.comp_info[c].h_samp_factor = 1;  // no chroma subsampling: fewer rounding steps
        info.comp_info[c].v_samp_factor = 1;
    }
    info.comp_info[0].h_samp_factor = f.LumaH;
    info.comp_info[0].v_samp_factor = f.LumaV;
    // A nonzero row count overrides the interval: libjpeg multiplies it by the MCUs per row. At
    // 4:2:0 and width 211, 3 rows become 3 x 14 = 42 MCUs.
    info.restart_in_rows = f.RestartRows;
    info.restart_interval = static_cast<unsigned>(f.RestartMcus);
    if (f.Progressive) {
        jpeg_simple_progression(&info);
    }
    info.arith_code = f.Arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&info, TRUE);
    // libjpeg accepts extra markers only between the start call and the first scanline.
    if (!f.App1.empty()) {
        jpeg_write_marker(&info, JPEG_APP0 + 1, f.App1.data(),
                          static_cast<unsigned>(f.App1.size()));
    }
    const std::size_t stride =
        static_cast<std::size_t>(f.Width) * static_cast<std::size_t>(f.Components);
    std::vector<std::uint8_t> row(stride);
    // jpeg_write_scanlines advances next_scanline, which ends the loop. Samples must hold stride x
    // Height bytes; each row is copied because libjpeg wants a non-const pointer.
    while (info.next_scanline < info.image_height) {
        const std::size_t y = info.next_scanline;
        std::copy_n(f.Samples.begin() + static_cast<std::ptrdiff_t>(y * stride), stride,
                    row.begin());
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

imaging::DecodedImage ReferenceDecode(std::span<const std::uint8_t> file) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    // Set between reading the header and starting, when the file's colour space is known and the
    // output can still be chosen. Grey stays one channel and YCbCr becomes RGB.
    info.out_color_space = info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    // Byte-exact comparison needs a fixed transform; this is the accurate integer one.
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    imaging::DecodedImage bitmap = imaging::AllocateBitmap(
        static_cast<std::int32_t>(info.output_width), static_cast<std::int32_t>(info.output_height),
        info.output_components, imaging::SampleType::U8);
    while (info.output_scanline < info.output_height) {
        // Decodes straight into the bitmap's own row, which is as wide as the output size known
        // since the start call.
        JSAMPROW row = bitmap.MutableRow8(static_cast<std::int32_t>(info.output_scanline)).data();
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    bitmap.BitsPerComponent = 8;
    bitmap.ValueBits = 8;
    return bitmap;
}

// Builds 44 bytes: signature at 0, TIFF header at 6, entry count at 14, entries at 16 and 28,
// next-IFD offset at 40.
std::vector<std::uint8_t> ExifWithOrientation(int orientation, bool bigEndian) {
    std::vector<std::uint8_t> out = {'E', 'x', 'i', 'f', 0, 0};
    // The tag 0x0112 becomes 01 12 in big-endian order and 12 01 in little-endian order.
    auto put16 = [&](unsigned v) {
        if (bigEndian) {
            out.push_back(static_cast<std::uint8_t>(v >> 8));
            out.push_back(static_cast<std::uint8_t>(v));
        } else {
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    };
    auto put32 = [&](unsigned v) {
        if (bigEndian) {
            put16(v >> 16);
            put16(v & 0xFFFF);
        } else {
            put16(v & 0xFFFF);
            put16(v >> 16);
        }
    };
    out.push_back(bigEndian ? 'M' : 'I');
    out.push_back(bigEndian ? 'M' : 'I');
    put16(42);
    put32(8);  // first IFD right after the TIFF header
    put16(2);  // two entries: a resolution unit, then the orientation
    put16(0x0128);
    put16(3);
    put32(1);
    put16(2);
    // A 16-bit value sits in the first two bytes of the four-byte value field in either byte
    // order, so the padding comes after it.
    put16(0);
    put16(0x0112);
    put16(3);
    put32(1);
    put16(static_cast<unsigned>(orientation));
    put16(0);
    put32(0);  // no next IFD
    return out;
}

}  // namespace levrano::testing
