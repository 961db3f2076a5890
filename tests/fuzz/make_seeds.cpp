// Writes the seed corpora under tests/fuzz/corpus/: small TIFF, JPEG and BMP files covering the
// variants the readers handle, and a few inputs for the writer and option targets. Run it once
// from the repository root after changing it: build-fuzz/tests/fuzz/make_seeds tests/fuzz/corpus

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

#include "tools/tool_arguments.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Builds each seed in memory or through the format's own library from fixed arithmetic patterns,
// so the pixel and text content is the same on each run. Every image format has a struct whose
// defaults describe a plain file, a table whose rows name only what differs, and a function that
// turns one row into one file. The BMP, writer and option seeds are assembled byte by byte, while
// TIFF and JPEG go through libtiff and libjpeg. main creates the target folders first, because
// nothing further down creates them. A failure to create or write a file is thrown as an exception
// and becomes exit code 1 in main.
constexpr int kW = 7;
constexpr int kH = 5;

// A failed open leaves the stream in its fail state and the write then does nothing, so the one
// check at the end covers both steps. An existing file of the same name is replaced.
void Save(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// ---- TIFF through libtiff ----

struct TiffSeed {
    // File name without its extension. It has no default, and WriteTiff builds a string from it,
    // so every row of the table must set it.
    const char* Name;
    // Counts all samples of a pixel, alpha included: RGB with alpha is 4.
    int Samples = 1;
    int Bits = 8;
    int Photometric = PHOTOMETRIC_MINISBLACK;
    int Compression = COMPRESSION_NONE;
    int Planar = PLANARCONFIG_CONTIG;
    bool Tiled = false;
    // Only the tag changes; the pixels are written in the same order whatever its value.
    int Orientation = ORIENTATION_TOPLEFT;
    int Format = SAMPLEFORMAT_UINT;
    // Marks one of the samples already counted in Samples as alpha; it does not add one.
    bool ExtraAlpha = false;
    bool BigEndian = false;
    // Adds a second page with the same settings but 16 bits per sample.
    bool SecondPage = false;
};

// Writes one page into an open file. The tags come first because libtiff derives the tile, strip
// and row sizes from them, and the pixel data can only follow.
void WriteTiffPage(TIFF* tiff, const TiffSeed& seed) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, seed.Samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, seed.Bits);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, seed.Photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, seed.Compression);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, seed.Planar);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, seed.Orientation);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, seed.Format);
    if (seed.ExtraAlpha) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    // A palette image needs three tables of 2^Bits entries, 16 for 4 bits and 256 for 8. The casts
    // keep the low 16 bits: entry 2 is 4622, 63581 and 15470, the last cut down from 81006.
    if (seed.Photometric == PHOTOMETRIC_PALETTE) {
        std::vector<std::uint16_t> r(1u << seed.Bits), g(r.size()), b(r.size());
        for (std::size_t i = 0; i < r.size(); ++i) {
            r[i] = static_cast<std::uint16_t>(i * 2311u);
            g[i] = static_cast<std::uint16_t>(65535u - i * 977u);
            b[i] = static_cast<std::uint16_t>(i * 40503u);
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    // Lets libtiff take RGB rows and convert them to the YCbCr stored in the file. The setting
    // belongs to the JPEG codec, so it is known only after the compression tag is set.
    if (seed.Compression == COMPRESSION_JPEG) {
        TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    // Separate planes are written one after another with one sample per pixel; otherwise a single
    // plane holds all samples side by side. Three separate samples give 3 planes of 1, and three
    // contiguous ones give 1 plane of 3.
    const int planes = seed.Planar == PLANARCONFIG_SEPARATE ? seed.Samples : 1;
    const int perPixel = seed.Planar == PLANARCONFIG_SEPARATE ? 1 : seed.Samples;
    // Shifts the byte pattern by depth and sample count, so that seeds differ in content: 8 bits
    // and 1 sample start at 249, 16 bits and 3 samples at 499, which is 243 as a byte.
    const std::uint32_t pattern = static_cast<std::uint32_t>(seed.Bits * 31 + seed.Samples);
    const auto fill = [&](Bytes& buffer) {
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = static_cast<std::uint8_t>((i * 37u + pattern) & 0xFFu);
        }
        // On a little-endian host the fourth byte holds the sign and most of the exponent. Setting
        // it to 0x3F keeps each float between 0.5 and 2, so no NaN or infinity arises from the
        // pattern.
        if (seed.Format == SAMPLEFORMAT_IEEEFP) {
            for (std::size_t i = 0; i + 3 < buffer.size(); i += 4) {
                buffer[i + 3] = 0x3F;
            }
        }
    };
    // TIFF tile sides must be multiples of 16, so one tile at the origin covers the whole 7 by 5
    // picture and each plane needs just one write. The sides are set before TIFFTileSize, which
    // depends on them.
    if (seed.Tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        Bytes tile(static_cast<std::size_t>(TIFFTileSize(tiff)));
        fill(tile);
        for (int plane = 0; plane < planes; ++plane) {
            TIFFWriteTile(tiff, tile.data(), 0, 0, 0, static_cast<std::uint16_t>(plane));
        }
    } else {
        // Two rows per strip split the 5 rows into three strips, the last one short. JPEG needs
        // strips of whole blocks, 16 rows where chroma is halved, so there the picture is one
        // strip.
        const int rowsPerStrip = seed.Compression == COMPRESSION_JPEG ? 16 : 2;
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        // Rounds a row up to whole bytes: 7 pixels of 12 bits are 84 bits, which take 11 bytes.
        const std::size_t rowBytes = (static_cast<std::size_t>(kW * perPixel * seed.Bits) + 7) / 8;
        Bytes row(rowBytes);
        for (int plane = 0; plane < planes; ++plane) {
            for (int y = 0; y < kH; ++y) {
                // Refilled for each row because libtiff may swap the bytes of the caller's buffer
                // in place when the file's byte order is not the host's.
                fill(row);
                // Makes rows and planes differ from one another: row 3 of plane 1 starts with 121.
                // The largest value in use, 162, still fits a byte.
                row[0] = static_cast<std::uint8_t>(y * 40 + plane);
                TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y),
                                  static_cast<std::uint16_t>(plane));
            }
        }
    }
    // Finishes this page and leaves the handle ready for a new one, which is what allows a second
    // call on the same file.
    TIFFWriteDirectory(tiff);
}

void WriteTiff(const fs::path& folder, const TiffSeed& seed) {
    const fs::path path = folder / (std::string(seed.Name) + ".tif");
    // The second letter fixes the byte order of the file, big-endian for b and little-endian for
    // l, whatever the host uses.
    TIFF* tiff = TIFFOpen(path.c_str(), seed.BigEndian ? "wb" : "wl");
    if (tiff == nullptr) {
        throw std::runtime_error("cannot create " + path.string());
    }
    WriteTiffPage(tiff, seed);
    if (seed.SecondPage) {
        TiffSeed second = seed;
        second.Bits = 16;
        WriteTiffPage(tiff, second);
    }
    TIFFClose(tiff);
}

void TiffSeeds(const fs::path& folder) {
    constexpr int kRgb = PHOTOMETRIC_RGB;
    // Designated initialisers must follow the order in which the struct declares its members, so a
    // new member's place decides where rows may name it.
    const TiffSeed seeds[] = {
        {.Name = "grey8"},
        {.Name = "grey16_lzw", .Bits = 16, .Compression = COMPRESSION_LZW},
        {.Name = "grey4", .Bits = 4},
        {.Name = "grey12_be", .Bits = 12, .BigEndian = true},
        {.Name = "bilevel_g4",
         .Bits = 1,
         .Photometric = PHOTOMETRIC_MINISWHITE,
         .Compression = COMPRESSION_CCITTFAX4},
        {.Name = "grey_alpha", .Samples = 2, .ExtraAlpha = true},
        {.Name = "rgb8_deflate",
         .Samples = 3,
         .Photometric = kRgb,
         .Compression = COMPRESSION_ADOBE_DEFLATE},
        {.Name = "rgb16_be", .Samples = 3, .Bits = 16, .Photometric = kRgb, .BigEndian = true},
        {.Name = "rgba8_packbits",
         .Samples = 4,
         .Photometric = kRgb,
         .Compression = COMPRESSION_PACKBITS,
         .ExtraAlpha = true},
        {.Name = "rgb8_planar", .Samples = 3, .Photometric = kRgb, .Planar = PLANARCONFIG_SEPARATE},
        {.Name = "rgb16_tiled", .Samples = 3, .Bits = 16, .Photometric = kRgb, .Tiled = true},
        {.Name = "rgb8_orient6", .Samples = 3, .Photometric = kRgb, .Orientation = 6},
        {.Name = "grey8_orient3", .Orientation = 3},
        {.Name = "rgb8_jpeg",
         .Samples = 3,
         .Photometric = PHOTOMETRIC_YCBCR,
         .Compression = COMPRESSION_JPEG},
        {.Name = "palette8", .Photometric = PHOTOMETRIC_PALETTE},
        {.Name = "palette4", .Bits = 4, .Photometric = PHOTOMETRIC_PALETTE},
        {.Name = "two_pages", .SecondPage = true},
        {.Name = "float32", .Bits = 32, .Format = SAMPLEFORMAT_IEEEFP},
        {.Name = "cmyk8", .Samples = 4, .Photometric = PHOTOMETRIC_SEPARATED},
    };
    for (const TiffSeed& seed : seeds) {
        WriteTiff(folder, seed);
    }
}

// ---- JPEG through libjpeg ----

struct JpegSeed {
    const char* Name;
    // 1 is written as grey and 4 as CMYK; any other count is passed to libjpeg as RGB.
    int Components = 3;
    bool Progressive = false;
    bool Arithmetic = false;
    // Restart interval in MCUs, with 0 for none. A default colour picture is two MCUs of 16 by 16,
    // so an interval of 1 puts one restart marker between them.
    int Restart = 0;
    int Orientation = 0;  // 0: no EXIF block
    int Quality = 75;
    // 19 by 11 is no multiple of 8 or 16, so blocks at the right and bottom edges are only partly
    // covered by the picture.
    int Width = 19;
    int Height = 11;
};

Bytes ExifOrientation(int orientation) {
    // "Exif\0\0", then a little-endian TIFF header with one IFD entry: Orientation (0x0112).
    Bytes b = {'E', 'x', 'i', 'f', 0,    0,    'I', 'I', 42, 0, 8, 0,
               0,   0,   1,   0,   0x12, 0x01, 3,   0,   1,  0, 0, 0};
    // The value field is four bytes wide and the orientation takes the first. Of the seven zeros,
    // three fill up that field and four are the offset of the next IFD, where 0 ends the chain.
    // The block comes to 32 bytes.
    b.push_back(static_cast<std::uint8_t>(orientation));
    b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0});
    return b;
}

void WriteJpeg(const fs::path& folder, const JpegSeed& seed) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    // Set before the compressor is created, since creation can already report errors. The standard
    // handler prints a fatal error and exits the process, so such an error never reaches the catch
    // in main.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and grows it as needed. The pointer and size are final only
    // after jpeg_finish_compress, and the caller has to free the memory.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    const int width = seed.Width;
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(seed.Height);
    cinfo.input_components = seed.Components;
    // Must be set before jpeg_set_defaults, which chooses the colour space of the file from it.
    cinfo.in_color_space =
        seed.Components == 1 ? JCS_GRAYSCALE : (seed.Components == 4 ? JCS_CMYK : JCS_RGB);
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, seed.Quality, TRUE);
    if (seed.Progressive) {
        jpeg_simple_progression(&cinfo);
    }
    // Set after jpeg_set_defaults, which would reset both this and the restart interval.
    cinfo.arith_code = seed.Arithmetic ? TRUE : FALSE;
    cinfo.restart_interval = static_cast<unsigned int>(seed.Restart);
    jpeg_start_compress(&cinfo, TRUE);
    if (seed.Orientation != 0) {
        const Bytes exif = ExifOrientation(seed.Orientation);
        // Extra markers may be written only between jpeg_start_compress and the first scanline.
        // EXIF data belongs in APP1.
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(),
                          static_cast<unsigned int>(exif.size()));
    }
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width * seed.Components));
    // jpeg_write_scanlines advances next_scanline, so it both ends the loop and varies the
    // pattern: sample 3 of row 2 is 39 + 58 = 97.
    while (cinfo.next_scanline < cinfo.image_height) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            row[i] = static_cast<JSAMPLE>((i * 13u + cinfo.next_scanline * 29u) & 0xFFu);
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    Save(folder / (std::string(seed.Name) + ".jpg"), Bytes(buffer, buffer + size));
    jpeg_destroy_compress(&cinfo);
    // Destroying the compressor does not free the output buffer, and Save has already written its
    // copy.
    std::free(buffer);
}

void JpegSeeds(const fs::path& folder) {
    // The tall arithmetic picture has 4 by 13 MCUs where the default size has 2, so its coder runs
    // over far more data.
    const JpegSeed seeds[] = {
        {.Name = "colour"},
        {.Name = "grey", .Components = 1},
        {.Name = "progressive", .Progressive = true},
        {.Name = "arithmetic", .Arithmetic = true},
        {.Name = "arithmetic_tall", .Arithmetic = true, .Width = 64, .Height = 200},
        {.Name = "restart", .Restart = 1},
        {.Name = "orient6", .Orientation = 6},
        {.Name = "orient8_grey", .Components = 1, .Orientation = 8},
        {.Name = "cmyk", .Components = 4},
        {.Name = "quality100", .Quality = 100},
    };
    for (const JpegSeed& seed : seeds) {
        WriteJpeg(folder, seed);
    }
}

// ---- BMP, written by hand ----

void Put16(Bytes& b, std::uint32_t v) {
    // Low byte first, as BMP stores its numbers; bits above the sixteenth are dropped. 0x1234
    // becomes 34 12.
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

struct BmpSeed {
    const char* Name;
    int Bits = 24;
    std::uint32_t HeaderSize = 40;  // 12 core, 40 info, 108 v4, 124 v5
    std::uint32_t Compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 bit fields
    // Red, green and blue, in that order. They are written for bit fields with a 40-byte header
    // and for headers of 108 bytes or more, where they stay zero if unused.
    std::uint32_t Masks[3] = {0, 0, 0};
    // Stored as a negative height, so it has no effect with the 12-byte header.
    bool TopDown = false;
};

// Makes the pixels first, then the header and the palette, because the header states the pixel
// size and the file header states where the pixels start. The parts are joined only at the end.
Bytes MakeBmp(const BmpSeed& seed) {
    const int width = 9;
    const int height = 6;
    const bool palette = seed.Bits <= 8;
    const std::uint32_t colours = palette ? (1u << seed.Bits) : 0;
    // Palette entries are blue, green and red, with a fourth zero byte except under the 12-byte
    // header.
    const std::uint32_t entry = seed.HeaderSize == 12 ? 3 : 4;
    const bool masksAfterHeader = seed.Compression == 3 && seed.HeaderSize == 40;

    Bytes pixels;
    if (seed.Compression == 1 || seed.Compression == 2) {
        // Per row: an encoded run, a literal run, end of line; then end of bitmap.
        for (int y = 0; y < height; ++y) {
            // Each row covers the full width of 9: a run of 4 pixels, then 5 literal ones. Literal
            // data is padded to an even length, so RLE8 stores 5 bytes and a zero, and RLE4 packs
            // the 5 indexes into 3 bytes and adds a zero.
            pixels.insert(pixels.end(), {4, static_cast<std::uint8_t>(y + 1)});
            if (seed.Compression == 1) {
                pixels.insert(pixels.end(), {0, 5, 1, 2, 3, 4, 5, 0});
            } else {
                pixels.insert(pixels.end(), {0, 5, 0x12, 0x34, 0x50, 0});
            }
            pixels.insert(pixels.end(), {0, 0});
        }
        pixels.insert(pixels.end(), {0, 1});
    } else {
        // Rows are padded to a multiple of 4 bytes: 9 pixels of 24 bits are 216 bits, which become
        // 28 bytes.
        const std::size_t stride = ((static_cast<std::size_t>(width * seed.Bits) + 31) / 32) * 4;
        for (int y = 0; y < height; ++y) {
            for (std::size_t i = 0; i < stride; ++i) {
                // The mask keeps palette indexes in range. With 4 bits, byte 1 of row 1 is 70 & 15
                // = 6, which holds the indexes 0 and 6.
                pixels.push_back(
                    static_cast<std::uint8_t>((i * 53u + static_cast<unsigned>(y) * 17u) &
                                              (palette ? (colours - 1) : 0xFFu)));
            }
        }
    }

    Bytes header;
    Put32(header, seed.HeaderSize);
    if (seed.HeaderSize == 12) {
        Put16(header, width);
        Put16(header, height);
        Put16(header, 1);
        Put16(header, static_cast<std::uint32_t>(seed.Bits));
    } else {
        Put32(header, width);
        // A height of 6 stored top-down is -6, written as 0xFFFFFFFA.
        Put32(header, static_cast<std::uint32_t>(seed.TopDown ? -height : height));
        Put16(header, 1);
        Put16(header, static_cast<std::uint32_t>(seed.Bits));
        Put32(header, seed.Compression);
        Put32(header, static_cast<std::uint32_t>(pixels.size()));
        Put32(header, 2835);
        Put32(header, 2835);
        Put32(header, colours);
        Put32(header, 0);
        if (seed.HeaderSize >= 108) {
            for (const std::uint32_t mask : seed.Masks) {
                Put32(header, mask);
            }
            Put32(header, 0);           // alpha mask
            Put32(header, 0x73524742);  // sRGB
            // The fields so far fill 60 bytes; the rest of the 108 or 124 is zero. The header's
            // own size field counts towards the total.
            while (header.size() < seed.HeaderSize) {
                header.push_back(0);
            }
        }
    }
    // These masks lie outside the size the header declares but are added to the same buffer, so
    // the pixel offset below includes them: 14 + 40 + 12 = 66 for rgb565.
    if (masksAfterHeader) {
        for (const std::uint32_t mask : seed.Masks) {
            Put32(header, mask);
        }
    }
    Bytes table;
    for (std::uint32_t i = 0; i < colours; ++i) {
        table.push_back(static_cast<std::uint8_t>(i * 7));
        table.push_back(static_cast<std::uint8_t>(255 - i));
        table.push_back(static_cast<std::uint8_t>(i * 31));
        if (entry == 4) {
            table.push_back(0);
        }
    }
    // The file header is 14 bytes. With 256 colours and a 40-byte header the pixels start at 14 +
    // 40 + 1024 = 1078.
    const std::uint32_t offset = static_cast<std::uint32_t>(14 + header.size() + table.size());
    Bytes file = {'B', 'M'};
    Put32(file, static_cast<std::uint32_t>(offset + pixels.size()));
    Put32(file, 0);
    Put32(file, offset);
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), table.begin(), table.end());
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

void BmpSeeds(const fs::path& folder) {
    // The two 565 rows carry the same masks, one behind a 40-byte header and one inside a 124-byte
    // header. The 16-bit row without masks relies on the format's default of 5 bits per colour.
    const BmpSeed seeds[] = {
        {.Name = "pal1", .Bits = 1},
        {.Name = "pal4", .Bits = 4},
        {.Name = "pal8", .Bits = 8},
        {.Name = "pal8_os2", .Bits = 8, .HeaderSize = 12},
        {.Name = "rgb24_os2", .HeaderSize = 12},
        {.Name = "rle8", .Bits = 8, .Compression = 1},
        {.Name = "rle4", .Bits = 4, .Compression = 2},
        {.Name = "rgb555", .Bits = 16},
        {.Name = "rgb565", .Bits = 16, .Compression = 3, .Masks = {0xF800, 0x07E0, 0x001F}},
        {.Name = "rgb24"},
        {.Name = "rgb24_topdown", .TopDown = true},
        {.Name = "rgb32", .Bits = 32},
        {.Name = "rgb32_fields",
         .Bits = 32,
         .Compression = 3,
         .Masks = {0x3FF00000, 0x000FFC00, 0x000003FF}},
        {.Name = "rgb24_v4", .HeaderSize = 108},
        {.Name = "rgb565_v5",
         .Bits = 16,
         .HeaderSize = 124,
         .Compression = 3,
         .Masks = {0xF800, 0x07E0, 0x001F}},
    };
    for (const BmpSeed& seed : seeds) {
        Save(folder / (std::string(seed.Name) + ".bmp"), MakeBmp(seed));
    }
}

// ---- the writer and option targets ----

void WriterSeeds(const fs::path& folder) {
    const auto text = [&](const char* name, const std::string& content) {
        Save(folder / name, Bytes(content.begin(), content.end()));
    };
    text("indexed_lines", std::string("\x01\x20\x18\x04", 4) + std::string(64, '\x5a'));
    // The explicit length is needed because the first byte is zero; without it the string would
    // end there and be empty.
    text("truecolour_many", std::string("\x00\x30\x30\xff", 4) + std::string(600, '\xa7'));
    Bytes mixed(400);
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        // 97 is odd, so the first 256 bytes take every value once; the remaining 144 repeat the
        // start.
        mixed[i] = static_cast<std::uint8_t>((i * 97u + 13u) & 0xFFu);
    }
    Save(folder / "mixed", mixed);
}

void OptionSeeds(const fs::path& folder) {
    const auto text = [&](const char* name, const std::string& content) {
        Save(folder / name, Bytes(content.begin(), content.end()));
    };
    // Each option and each value stands on a line of its own, with no newline after the last.
    text("all", "--raw\n--bayer\nGBRG\n--gamma\n1.8\n--black\n12\n--burnt\n65100\n--verbose");
    text("comma", "--gamma\n2,0\n-v\nfile.tif");
    // Has a negative number, one too large for 32 bits and a lower-case pattern name.
    text("bad_values", "--gamma\n2.25\n--black\n-1\n--burnt\n99999999999\n--bayer\nrggb");
    text("missing_value", "--black");
}

}  // namespace

int main(int argc, char** argv) {
    static constexpr std::string_view kUsage =
        "usage: make_seeds CORPUS_FOLDER\n"
        "Writes the seed corpora of the fuzz targets into CORPUS_FOLDER/<target>/.\n";
    // A returned value is the exit code to leave with; without one the run goes on.
    if (const auto exit = levrano::tools::CheckArguments(argc, argv, kUsage)) {
        return *exit;
    }
    if (argc != 2) {
        // Passing data() to a C function works because the view covers a whole string literal,
        // which ends in a zero byte.
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    try {
        const fs::path root = argv[1];
        for (const char* target :
             {"fuzz_tiff", "fuzz_jpeg", "fuzz_bmp", "fuzz_gif_writer", "fuzz_cli_options"}) {
            // Existing folders are accepted, so a repeated run replaces files of the same name and
            // leaves others in place. The names must match those passed to the seed functions
            // below.
            fs::create_directories(root / target);
        }
        TiffSeeds(root / "fuzz_tiff");
        JpegSeeds(root / "fuzz_jpeg");
        BmpSeeds(root / "fuzz_bmp");
        WriterSeeds(root / "fuzz_gif_writer");
        OptionSeeds(root / "fuzz_cli_options");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_seeds: %s\n", error.what());
        return 1;
    }
    return 0;
}
