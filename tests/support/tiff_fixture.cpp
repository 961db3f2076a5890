/*
 * Writes small TIFFs to a test's description, damages them on purpose, and reads files back
 * through libtiff for comparison. WriteTiffFixture opens the file and lets WritePage set the tags
 * and send out the strips or tiles that PackBlock cuts from the flat sample list. RawTiff serves
 * the edits libtiff offers no way to make: it loads the whole file, changes bytes in the file's
 * own byte order and saves it again. The TIFF handles are owned by a unique_ptr whose deleter
 * calls TIFFClose, which also writes out a directory still pending.
 */
#include "tests/support/tiff_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <tiffio.h>

namespace levrano::testing {
namespace {

struct Closer {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// Packs one block (strip or tile) of one plane, rows of `stride` bytes, samples MSB first.
std::vector<std::uint8_t> PackBlock(const TiffFixture& f, const std::vector<std::uint32_t>& samples,
                                    std::uint32_t x0, std::uint32_t y0, std::uint32_t width,
                                    std::uint32_t rows, int plane) {
    // With separate planes a block holds one sample per pixel, taken from `plane`; otherwise it
    // holds all samples of each pixel side by side and `plane` is not used.
    const bool separate = f.PlanarConfig == PLANARCONFIG_SEPARATE;
    const std::uint32_t perPixel = separate ? 1u : f.SamplesPerPixel;
    // Rows are padded to whole bytes: 3 pixels of 3 samples at 4 bits are 36 bits, so 5 bytes.
    const std::size_t stride = (std::size_t{width} * perPixel * f.BitsPerSample + 7) / 8;
    std::vector<std::uint8_t> block(stride * rows, 0);
    for (std::uint32_t r = 0; r < rows; ++r) {
        std::uint8_t* row = block.data() + r * stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t s = 0; s < perPixel; ++s) {
                const std::uint32_t ix = x0 + x;
                const std::uint32_t iy = y0 + r;
                std::uint32_t value = 0;
                // Tiles at the right and bottom edges reach past the image. Those pixels stay 0,
                // as do all pixels when no samples were given.
                if (ix < f.Width && iy < f.Height && !samples.empty()) {
                    const std::uint32_t sample = separate ? static_cast<std::uint32_t>(plane) : s;
                    value = samples[(std::size_t{iy} * f.Width + ix) * f.SamplesPerPixel + sample];
                }
                const std::size_t index = std::size_t{x} * perPixel + s;
                if (f.BitsPerSample == 8) {
                    row[index] = static_cast<std::uint8_t>(value);
                } else if (f.BitsPerSample == 16) {
                    // Samples of 16 and 32 bits are stored in the machine's byte order; libtiff
                    // swaps them when the file's order differs.
                    const auto v = static_cast<std::uint16_t>(value);
                    std::memcpy(row + index * 2, &v, 2);
                } else if (f.BitsPerSample == 32) {
                    std::memcpy(row + index * 4, &value, 4);
                } else {
                    // Other depths go in bit by bit from the highest. With 4 bits, index 1 and
                    // value 1010, bits 4 and 6 of the row are set, giving 0x0A in the first byte.
                    // Ones alone are written, which relies on the block starting out as zeros.
                    for (std::uint16_t b = 0; b < f.BitsPerSample; ++b) {
                        const std::size_t bit = index * f.BitsPerSample + b;
                        if ((value >> (f.BitsPerSample - 1 - b)) & 1u) {
                            row[bit / 8] =
                                static_cast<std::uint8_t>(row[bit / 8] | (0x80u >> (bit % 8)));
                        }
                    }
                }
            }
        }
    }
    return block;
}

// Sets the tags, then writes the blocks. Unless DirectoryFirst is set, the directory itself is
// left to the caller, through TIFFWriteDirectory or TIFFClose.
void WritePage(TIFF* tif, const TiffFixture& f, const std::vector<std::uint32_t>& samples) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, f.Width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, f.Height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, f.BitsPerSample);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, f.SamplesPerPixel);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, f.Photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, f.PlanarConfig);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, f.Compression);
    // The predictor belongs to the compression codec, so libtiff knows the tag just after the
    // compression has been set. The JPEG settings below depend on the same order.
    if (f.Predictor != 0) {
        TIFFSetField(tif, TIFFTAG_PREDICTOR, f.Predictor);
    }
    if (f.SampleFormat != 0) {
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, f.SampleFormat);
    }
    if (f.Orientation != 0) {
        TIFFSetField(tif, TIFFTAG_ORIENTATION, f.Orientation);
    }
    // libtiff checks this count against the samples per pixel, which must therefore be set
    // already.
    if (!f.ExtraSamples.empty()) {
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(f.ExtraSamples.size()),
                     f.ExtraSamples.data());
    }
    if (!f.ColorMap.empty()) {
        // libtiff takes the palette as three arrays: 48 entries for 4 bits give n = 16, with green
        // from 16 and blue from 32. It reads 2^BitsPerSample values from each, so the depth must
        // be set first and the palette must be complete.
        const std::size_t n = f.ColorMap.size() / 3;
        TIFFSetField(tif, TIFFTAG_COLORMAP, f.ColorMap.data(), f.ColorMap.data() + n,
                     f.ColorMap.data() + 2 * n);
    }
    if (f.YCbCrSubsampling != 0) {
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, f.YCbCrSubsampling, f.YCbCrSubsampling);
    }
    if (f.Compression == COMPRESSION_JPEG) {
        if (f.JpegQuality != 0) {
            TIFFSetField(tif, TIFFTAG_JPEGQUALITY, static_cast<int>(f.JpegQuality));
        }
        if (f.Photometric == PHOTOMETRIC_YCBCR) {
            // Makes the codec accept RGB and convert it. In its default mode it would take the
            // packed samples for YCbCr.
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }
    const int planes = f.PlanarConfig == PLANARCONFIG_SEPARATE ? f.SamplesPerPixel : 1;
    const std::uint32_t rps = f.RowsPerStrip == 0 ? f.Height : f.RowsPerStrip;
    if (f.TileWidth != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, f.TileWidth);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, f.TileLength);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
    }
    // Writes the directory now with its block tables left open, then loads it again so that blocks
    // can be added. The tables are filled in by TIFFForceStrileArrayWriting once the blocks are
    // out.
    if (f.DirectoryFirst) {
        TIFFDeferStrileArrayWriting(tif);
        TIFFWriteCheck(tif, f.TileWidth != 0, "fixture");
        TIFFWriteDirectory(tif);
        TIFFSetDirectory(tif, 0);
    }
    if (f.TileWidth != 0) {
        // Rounds up so that a partly covered tile counts: 20 pixels in tiles of 16 need 2.
        const std::uint32_t across = (f.Width + f.TileWidth - 1) / f.TileWidth;
        const std::uint32_t down = (f.Height + f.TileLength - 1) / f.TileLength;
        for (int p = 0; p < planes; ++p) {
            for (std::uint32_t ty = 0; ty < down; ++ty) {
                for (std::uint32_t tx = 0; tx < across; ++tx) {
                    // Edge tiles are packed at full size too, because a TIFF stores all its tiles
                    // at the same dimensions.
                    auto block = PackBlock(f, samples, tx * f.TileWidth, ty * f.TileLength,
                                           f.TileWidth, f.TileLength, p);
                    if (f.FirstBlockOnly && (p != 0 || tx != 0 || ty != 0)) {
                        continue;
                    }
                    // Tiles are numbered along a row, then down, then plane by plane: with 2
                    // across and 3 down, plane 1, row 1, column 0 is (1 * 3 + 1) * 2 + 0 = 8.
                    const std::uint32_t tile =
                        (static_cast<std::uint32_t>(p) * down + ty) * across + tx;
                    if (TIFFWriteEncodedTile(tif, tile, block.data(),
                                             static_cast<tmsize_t>(block.size())) < 0) {
                        ADD_FAILURE() << "libtiff refused tile " << tile;
                        return;
                    }
                }
            }
        }
    } else {
        const std::uint32_t strips = (f.Height + rps - 1) / rps;
        for (int p = 0; p < planes; ++p) {
            for (std::uint32_t s = 0; s < strips; ++s) {
                if (f.FirstBlockOnly && (p != 0 || s != 0)) {
                    continue;
                }
                // Unlike a tile, the last strip is cut short: 10 rows in strips of 4 leave 2 for
                // it.
                const std::uint32_t rows = std::min(rps, f.Height - s * rps);
                auto block = PackBlock(f, samples, 0, s * rps, f.Width, rows, p);
                const std::uint32_t strip = static_cast<std::uint32_t>(p) * strips + s;
                if (TIFFWriteEncodedStrip(tif, strip, block.data(),
                                          static_cast<tmsize_t>(block.size())) < 0) {
                    ADD_FAILURE() << "libtiff refused strip " << strip;
                    return;
                }
            }
        }
    }
    if (f.DirectoryFirst) {
        TIFFForceStrileArrayWriting(tif);
    }
}

}  // namespace

void WriteTiffFixture(const std::filesystem::path& path, const TiffFixture& fixture,
                      const std::vector<std::uint32_t>& samples) {
    const std::size_t expected =
        std::size_t{fixture.Width} * fixture.Height * fixture.SamplesPerPixel;
    // PackBlock indexes the samples without a check, so a wrong count must stop here, before the
    // file is created.
    if (!samples.empty() && samples.size() != expected) {
        ADD_FAILURE() << "fixture wants " << expected << " samples, got " << samples.size();
        return;
    }
    // In libtiff's modes "b" means big-endian, not binary; "l" is little-endian and "8" asks for
    // BigTIFF.
    std::unique_ptr<TIFF, Closer> tif(
        TIFFOpen(path.string().c_str(),
                 fixture.BigEndian ? (fixture.Big ? "wb8" : "wb") : (fixture.Big ? "wl8" : "wl")));
    if (!tif) {
        ADD_FAILURE() << "cannot create " << path;
        return;
    }
    WritePage(tif.get(), fixture, samples);
    if (fixture.SecondPage) {
        // Ends the first page and starts an empty directory, so WritePage has to set every tag
        // again. Closing the file writes the second directory.
        TIFFWriteDirectory(tif.get());
        WritePage(tif.get(), fixture,
                  std::vector<std::uint32_t>(expected, fixture.SecondPageValue));
    }
}

namespace {

// A classic TIFF's bytes with helpers in the file's byte order.
struct RawTiff {
    std::vector<char> Bytes;
    bool Little = true;

    // False for fewer than the 8 bytes of a classic header, which covers a file that cannot be
    // opened, as it yields no bytes. Just the first byte is looked at for the byte order; the
    // version number is not checked.
    bool Load(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        Bytes.assign(std::istreambuf_iterator<char>(in), {});
        if (Bytes.size() < 8) {
            return false;
        }
        Little = Bytes[0] == 'I';
        return true;
    }
    void Save(const std::filesystem::path& path) const {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    }
    // Reads from the most significant byte down: a little-endian 34 12 is taken as 12, then 34,
    // giving 0x1234. Neither this nor Put checks bounds, so callers compare with the size of
    // `Bytes` first.
    std::uint32_t Get(std::size_t at, int size) const {
        std::uint32_t v = 0;
        for (int i = 0; i < size; ++i) {
            const auto byte = static_cast<std::uint8_t>(
                Bytes[at + static_cast<std::size_t>(Little ? size - 1 - i : i)]);
            v = (v << 8) | byte;
        }
        return v;
    }
    void Put(std::size_t at, int size, std::uint32_t v) {
        for (int i = 0; i < size; ++i) {
            const int shift = 8 * (Little ? i : size - 1 - i);
            Bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> shift) & 0xFF);
        }
    }
};

}  // namespace

bool PatchShortTag(const std::filesystem::path& path, std::uint16_t tag, std::uint16_t value) {
    RawTiff raw;
    if (!raw.Load(path)) {
        return false;
    }
    // Bytes 4 to 7 of the header hold the offset of the first directory.
    const std::size_t dir = raw.Get(4, 4);
    if (dir + 2 > raw.Bytes.size()) {
        return false;
    }
    const std::uint32_t count = raw.Get(dir, 2);
    // A directory is a 2-byte count followed by 12-byte entries: tag, type, value count and value.
    // An entry that would run past the end of the file stops the search.
    for (std::uint32_t i = 0; i < count && dir + 2 + 12 * (i + 1) <= raw.Bytes.size(); ++i) {
        const std::size_t entry = dir + 2 + 12 * std::size_t{i};
        if (raw.Get(entry, 2) == tag && raw.Get(entry + 2, 2) == 3) {
            // A single SHORT fills the first two bytes of the 4-byte value field in either byte
            // order, so the same position serves both.
            raw.Put(entry + 8, 2, value);
            raw.Save(path);
            return true;
        }
    }
    return false;
}

bool LinkFirstDirectoryToItself(const std::filesystem::path& path) {
    RawTiff raw;
    if (!raw.Load(path)) {
        return false;
    }
    const std::size_t dir = raw.Get(4, 4);
    if (dir + 2 > raw.Bytes.size()) {
        return false;
    }
    // The link follows the last entry: a directory at 8 with 10 entries has it at 8 + 2 + 120 =
    // 130.
    const std::size_t next = dir + 2 + 12 * std::size_t{raw.Get(dir, 2)};
    if (next + 4 > raw.Bytes.size()) {
        return false;
    }
    raw.Put(next, 4, static_cast<std::uint32_t>(dir));
    raw.Save(path);
    return true;
}

bool ReadRgbaReference(const std::filesystem::path& path, std::uint32_t& width,
                       std::uint32_t& height, std::vector<std::uint8_t>& rgb) {
    std::unique_ptr<TIFF, Closer> tif(TIFFOpen(path.string().c_str(), "r"));
    if (!tif) {
        return false;
    }
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    // The orientation argument puts the top row first, where TIFFReadRGBAImage would start at the
    // bottom. The final 0 tells libtiff to carry on after a read error. `width` and `height` are
    // already set if this fails.
    if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT,
                                   0)) {
        return false;
    }
    rgb.resize(raster.size() * 3);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        // Each raster value packs four channels, so libtiff's macros pick them out; alpha is
        // dropped.
        rgb[3 * i] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
        rgb[3 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
        rgb[3 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    }
    return true;
}

bool ReadTiffTags(const std::filesystem::path& path, TiffTags& tags) {
    // The handlers are global to libtiff, so they are silenced just while opening and put back
    // before the early return.
    TIFFErrorHandler oldError = TIFFSetErrorHandler(nullptr);
    TIFFErrorHandler oldWarning = TIFFSetWarningHandler(nullptr);
    std::unique_ptr<TIFF, Closer> tif(TIFFOpen(path.string().c_str(), "r"));
    TIFFSetErrorHandler(oldError);
    TIFFSetWarningHandler(oldWarning);
    if (!tif) {
        return false;
    }
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &tags.Width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &tags.Height);
    // The Defaulted calls supply libtiff's default for an absent tag. The plain ones leave the
    // caller's field as it was.
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &tags.BitsPerSample);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &tags.SamplesPerPixel);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &tags.Photometric);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &tags.SampleFormat);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &tags.Compression);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &tags.Orientation);
    return true;
}

TiffFixture Rgb16Tiff(std::uint32_t width, std::uint32_t height) {
    TiffFixture fixture;
    fixture.Width = width;
    fixture.Height = height;
    fixture.BitsPerSample = 16;
    fixture.SamplesPerPixel = 3;
    fixture.Photometric = 2;
    return fixture;
}

}  // namespace levrano::testing
