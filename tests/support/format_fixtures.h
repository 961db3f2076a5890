#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace levrano::testing {

/// A test PNG. Samples are the stored values, a pixel's samples together (alpha included) or,
/// for palette files, the indices.
struct PngFixture {
    std::uint32_t Width = 1;
    std::uint32_t Height = 1;
    int BitDepth = 8;
    int ColourType = 0;  ///< 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    bool Interlaced = false;
    std::vector<std::uint16_t> Samples;
    std::vector<std::uint8_t> Palette;  ///< red, green, blue of each entry
    int ExifOrientation = 0;            ///< 1..8 writes an eXIf chunk; 0 none
    bool ExifAfterPixels = false;
};

/// Encodes with libpng; fails the current test when libpng refuses.
std::vector<std::uint8_t> EncodePng(const PngFixture& fixture);

/// A well-formed PNG whose header claims width x height (8-bit, colour type 0 grey or 2 RGB)
/// over a few bytes of pixel data.
std::vector<std::uint8_t> PngWithClaimedSize(std::uint32_t width, std::uint32_t height,
                                             int colourType);

/// A well-formed PNG of width x height zero pixels (8-bit, colour type 0 or 2), packed as tightly
/// as zlib can: a few hundred kilobytes that inflate to a huge image. Built row by row.
std::vector<std::uint8_t> PngOfZeros(std::uint32_t width, std::uint32_t height, int colourType);

/// A test HEIF or AVIF: interleaved RGB at `Bits` (8, 10 or 12).
struct HeifFixture {
    int Width = 1;
    int Height = 1;
    int Bits = 8;
    bool Avif = false;
    bool Lossless = false;
    int Orientation = 1;  ///< 1..8, written as rotation and mirror boxes
    std::vector<std::uint16_t> Rgb;
};

/// Encodes with libheif (x265 for HEIF, aom for AVIF) in a child process, so that an encoder
/// that aborts cannot end the test run. Empty when the encoder is missing or fails; `why` then
/// says what happened.
std::vector<std::uint8_t> EncodeHeif(const HeifFixture& fixture, std::string& why);

/// libheif's own decoding of the primary image: interleaved RGB at the file's depth. False when
/// libheif cannot decode it.
bool DecodeHeifReference(const std::vector<std::uint8_t>& file, int& width, int& height, int& bits,
                         std::vector<std::uint16_t>& rgb);

/// A test JPEG XL, lossless: Samples at `Bits` (1..16), a pixel's channels together (grey or
/// RGB, then alpha when `Alpha`). With `Float` the samples are written as 32-bit floats.
struct JxlFixture {
    std::uint32_t Width = 1;
    std::uint32_t Height = 1;
    std::uint32_t Bits = 8;
    std::uint32_t Channels = 3;
    bool Alpha = false;
    bool Float = false;
    int Orientation = 1;
    std::vector<std::uint16_t> Samples;
};

/// Encodes with libjxl; empty (and a test failure) when libjxl refuses.
std::vector<std::uint8_t> EncodeJxl(const JxlFixture& fixture);

/// A test WebP of 8-bit RGB pixels (with an alpha channel when Alpha is not empty).
struct WebpFixture {
    int Width = 1;
    int Height = 1;
    bool Lossless = true;
    std::vector<std::uint8_t> Rgb;
    std::vector<std::uint8_t> Alpha;
    int ExifOrientation = 0;  ///< 1..8 adds an EXIF chunk
};

/// Encodes with libwebp (and libwebpmux for the EXIF chunk); empty on failure.
std::vector<std::uint8_t> EncodeWebp(const WebpFixture& fixture);

/// A valid lossless WebP of width x height (at most 16384 each) in a few dozen bytes: its prefix
/// codes take no bit per pixel.
std::vector<std::uint8_t> WebpWithClaimedSize(int width, int height);

/// libwebp's own RGB decoding; false when it cannot decode.
bool DecodeWebpReference(const std::vector<std::uint8_t>& file, int& width, int& height,
                         std::vector<std::uint8_t>& rgb);

/// Values spread over 0..2^bits-1 with both ends present: a smooth ramp with a pattern on it,
/// `count` values for a picture of the given width.
std::vector<std::uint16_t> RampSamples(std::size_t count, int bits, std::uint32_t seed);

}  // namespace levrano::testing
