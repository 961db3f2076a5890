/*
 * Builds BMP files in memory, byte by byte, from a description of the image, so that tests can
 * choose header size, bit depth, row order and compression freely. The file is written front to
 * back: file header, info header, masks, palette, gap and pixels. The pixel offset and file size
 * are patched in once they are known. Pixel data is either packed into padded rows or run-length
 * encoded, and both paths read the same top-down pixel list.
 */
#include "tests/support/bmp_fixture.h"

#include <fstream>

#include <gtest/gtest.h>

namespace levrano::testing {
namespace {

// BMP fields are little-endian, so the low byte goes first; bits above the 16th are dropped.
void Put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// Overwrites four bytes that must already exist: the vector is not grown and the range is not
// checked.
void Set32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Row 0 is the top of the picture. The checked access throws std::out_of_range when Pixels is too
// short for the position asked for.
std::uint32_t PixelAt(const BmpFixture& f, std::int32_t x, std::int32_t y) {
    return f.Pixels.at(static_cast<std::size_t>(y) * static_cast<std::size_t>(f.Width) +
                       static_cast<std::size_t>(x));
}

// Encoded runs only: each row's runs of one index, then an end of line; end of image at last.
std::vector<std::uint8_t> EncodeRle(const BmpFixture& f) {
    std::vector<std::uint8_t> out;
    const bool rle8 = f.Compression == 1;
    for (std::int32_t r = 0; r < f.Height; ++r) {
        // Rows are emitted bottom row first: with Height 3, r = 0 gives y = 2.
        const std::int32_t y = f.Height - 1 - r;
        std::int32_t x = 0;
        while (x < f.Width) {
            const std::uint32_t value = PixelAt(f, x, y);
            std::int32_t run = 1;
            // The run length has to fit one byte, so a row of 300 equal pixels becomes runs of 255
            // and 45. It is at least 1, because a zero count starts an escape code.
            while (x + run < f.Width && run < 255 && PixelAt(f, x + run, y) == value) {
                ++run;
            }
            out.push_back(static_cast<std::uint8_t>(run));
            // RLE4 data holds two pixels per byte, so the index is repeated in both halves: index
            // 5 becomes 0x55. The index must be below 16, or its bits would mix with the other
            // half.
            out.push_back(static_cast<std::uint8_t>(rle8 ? value : (value << 4) | value));
            x += run;
        }
        out.push_back(0);
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(1);
    return out;
}

std::vector<std::uint8_t> PackRows(const BmpFixture& f) {
    std::vector<std::uint8_t> out;
    const auto bits = static_cast<std::size_t>(f.BitCount);
    // Each row is padded to a multiple of four bytes. Five pixels of 24 bits take 15 bytes: (120 +
    // 31) / 32 * 4 gives 16. The padding stays zero.
    const std::size_t stride = (static_cast<std::size_t>(f.Width) * bits + 31) / 32 * 4;
    for (std::int32_t r = 0; r < f.Height; ++r) {
        const std::int32_t y = f.TopDown ? r : f.Height - 1 - r;
        std::vector<std::uint8_t> row(stride, 0);
        for (std::int32_t x = 0; x < f.Width; ++x) {
            const std::uint32_t v = PixelAt(f, x, y);
            const auto ux = static_cast<std::size_t>(x);
            switch (f.BitCount) {
                case 1:
                case 2:
                case 4: {
                    const std::size_t perByte = 8 / bits;
                    // The leftmost pixel sits in the highest bits. With 1 bit per pixel, x = 10
                    // lands in byte 1 with shift 8 - 1 - 2 = 5. The value must fit its bits, or it
                    // would spill into its neighbours.
                    const std::size_t shift = 8 - bits - (ux % perByte) * bits;
                    row[ux / perByte] |= static_cast<std::uint8_t>(v << shift);
                    break;
                }
                case 8:
                    row[ux] = static_cast<std::uint8_t>(v);
                    break;
                case 16:
                    row[ux * 2] = static_cast<std::uint8_t>(v);
                    row[ux * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
                    break;
                case 24:
                    // A 0xRRGGBB value written low byte first gives the blue, green, red order of
                    // the file.
                    row[ux * 3] = static_cast<std::uint8_t>(v);
                    row[ux * 3 + 1] = static_cast<std::uint8_t>(v >> 8);
                    row[ux * 3 + 2] = static_cast<std::uint8_t>(v >> 16);
                    break;
                default:
                    for (std::size_t i = 0; i < 4; ++i) {
                        row[ux * 4 + i] = static_cast<std::uint8_t>(v >> (8 * i));
                    }
                    break;
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> WriteBmp(const BmpFixture& f) {
    std::vector<std::uint8_t> out;
    out.push_back('B');
    out.push_back('M');
    Put32(out, 0);  // file size, set at the end
    Put32(out, 0);
    Put32(out, 0);  // pixel data offset, set below
    const std::uint32_t hs = f.HeaderSize;
    Put32(out, hs);
    // The 12-byte core header has only 16-bit width and height and no compression field, and its
    // palette entries take three bytes instead of four.
    const bool core = hs == 12;
    if (core) {
        Put16(out, static_cast<std::uint32_t>(f.Width));
        Put16(out, static_cast<std::uint32_t>(f.Height));
        Put16(out, 1);
        Put16(out, static_cast<std::uint32_t>(f.BitCount));
    } else {
        std::vector<std::uint8_t> h;
        Put32(h, static_cast<std::uint32_t>(f.Width));
        // A negative height marks a file whose rows run top-down.
        Put32(h, static_cast<std::uint32_t>(f.TopDown ? -f.Height : f.Height));
        Put16(h, 1);
        Put16(h, static_cast<std::uint32_t>(f.BitCount));
        Put32(h, f.Compression);
        Put32(h, 0);  // image size: 0 is allowed for every kind here
        Put32(h, 2835);
        Put32(h, 2835);
        const auto colours =
            f.ColoursUsed != 0 ? f.ColoursUsed : static_cast<std::uint32_t>(f.Palette.size());
        Put32(h, f.BitCount <= 8 ? colours : 0);
        Put32(h, 0);
        for (std::uint32_t mask : f.Masks) {
            Put32(h, mask);
        }
        // The size field is already in the output, so hs - 4 bytes remain. A 16-byte header is cut
        // after the bit count and a 40-byte one before the masks; 52 bytes keep three masks, 56
        // all four, and longer headers are filled with zeros.
        h.resize(std::max<std::size_t>(h.size(), hs - 4), 0);
        h.resize(hs - 4);
        if (hs >= 108) {
            Set32(h, 56 - 4, 0x73524742);  // colour space "sRGB"
        }
        out.insert(out.end(), h.begin(), h.end());
        // A 40-byte header has no room for masks, so they follow it directly, ahead of the
        // palette.
        if (hs == 40 && (f.Compression == 3 || f.Compression == 6)) {
            for (std::size_t i = 0; i < (f.Compression == 6 ? 4U : 3U); ++i) {
                Put32(out, f.Masks[i]);
            }
        }
    }
    if (f.BitCount <= 8) {
        for (std::uint32_t colour : f.Palette) {
            out.push_back(static_cast<std::uint8_t>(colour));
            out.push_back(static_cast<std::uint8_t>(colour >> 8));
            out.push_back(static_cast<std::uint8_t>(colour >> 16));
            if (!core) {
                out.push_back(0);
            }
        }
    }
    out.resize(out.size() + f.Gap, 0);
    // The offset is taken after the gap is added. A 40-byte header with a two-colour palette and
    // no gap gives 14 + 40 + 8 = 62.
    Set32(out, 10, static_cast<std::uint32_t>(out.size()));
    std::vector<std::uint8_t> pixels;
    if (f.Compression == 1 || f.Compression == 2) {
        pixels = f.Rle.empty() ? EncodeRle(f) : f.Rle;
    } else {
        pixels = PackRows(f);
    }
    out.insert(out.end(), pixels.begin(), pixels.end());
    Set32(out, 2, static_cast<std::uint32_t>(out.size()));
    return out;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open also lands here, since writing to an unopened stream leaves it in a failed
    // state. The assertion returns from this function only; the calling test carries on.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace levrano::testing
