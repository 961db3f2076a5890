#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace levrano::testing {

/// What a test TIFF looks like. Tags left at 0 are not written (libtiff's defaults apply).
struct TiffFixture {
    std::uint32_t Width = 1;
    std::uint32_t Height = 1;
    std::uint16_t BitsPerSample = 8;
    std::uint16_t SamplesPerPixel = 1;
    std::uint16_t Photometric = 1;   ///< 0 min-is-white, 1 min-is-black, 2 RGB, 3 palette, ...
    std::uint16_t PlanarConfig = 1;  ///< 1 contiguous, 2 separate planes
    std::uint16_t Compression = 1;
    std::uint16_t Predictor = 0;
    std::uint16_t SampleFormat = 0;  ///< 1 unsigned, 2 signed, 3 floating point
    std::uint16_t Orientation = 0;
    std::uint32_t RowsPerStrip = 0;  ///< 0: one strip for the whole image
    std::uint32_t TileWidth = 0;     ///< non-zero (with TileLength): tiled, multiples of 16
    std::uint32_t TileLength = 0;
    std::vector<std::uint16_t> ExtraSamples;  ///< e.g. {2} for unassociated alpha
    /// Palette: 3 * 2^bits entries, red then green then blue, 16-bit.
    std::vector<std::uint16_t> ColorMap;
    bool BigEndian = false;
    bool Big = false;  ///< BigTIFF (64-bit offsets)
    /// JPEG in YCbCr: subsampling and quality (the codec converts from RGB input).
    std::uint16_t JpegQuality = 0;
    /// Second page written after the first (same geometry, all samples `SecondPageValue`).
    bool SecondPage = false;
    std::uint32_t SecondPageValue = 0;
    /// YCbCr without JPEG: horizontal = vertical subsampling factor (1: none).
    std::uint16_t YCbCrSubsampling = 0;
    /// Only the first strip or tile holds data; the others are left out (a lying file).
    bool FirstBlockOnly = false;
    /// Directory before the pixel data (as streaming writers do), so that a cut file loses
    /// pixels, not its directory.
    bool DirectoryFirst = false;
};

/// An uncompressed 16-bit RGB fixture of that size.
TiffFixture Rgb16Tiff(std::uint32_t width, std::uint32_t height);

/// The tags of a file's first page that decide how it decodes.
struct TiffTags {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::uint16_t BitsPerSample = 0;
    std::uint16_t SamplesPerPixel = 0;
    std::uint16_t Photometric = 0;
    std::uint16_t SampleFormat = 1;
    std::uint16_t Compression = 1;
    std::uint16_t Orientation = 1;
};

/// Changes the value of a SHORT tag of the first directory of a classic TIFF in place (for tags
/// libtiff will not write, such as an unknown compression); false when the tag is not there.
bool PatchShortTag(const std::filesystem::path& path, std::uint16_t tag, std::uint16_t value);

/// Points the first directory's link to the next one back at itself: a directory cycle.
bool LinkFirstDirectoryToItself(const std::filesystem::path& path);

/// libtiff's own RGBA rendering of the first page, top row first, as 8-bit RGB triples; false
/// when libtiff cannot render it.
bool ReadRgbaReference(const std::filesystem::path& path, std::uint32_t& width,
                       std::uint32_t& height, std::vector<std::uint8_t>& rgb);

/// Reads the tags with libtiff; false when libtiff cannot open the file.
bool ReadTiffTags(const std::filesystem::path& path, TiffTags& tags);

/// Writes `samples` (empty: all zero) (Width x Height x SamplesPerPixel values, rows top-down,
/// samples of a pixel together, each at BitsPerSample and packed by the writer) as a TIFF at
/// `path`. For Photometric 6 with JPEG compression, give RGB samples: libtiff converts them. Fails
/// the current test (ADD_FAILURE) when libtiff refuses.
void WriteTiffFixture(const std::filesystem::path& path, const TiffFixture& fixture,
                      const std::vector<std::uint32_t>& samples);

}  // namespace levrano::testing
