#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "imaging/decoded_image.h"

namespace levrano::testing {

/// A JPEG to encode for a test with libjpeg.
struct JpegFixture {
    int Width = 1;
    int Height = 1;
    int Components = 3;  ///< 1 grey, 3 RGB, 4 CMYK
    bool Progressive = false;
    bool Arithmetic = false;  ///< arithmetic instead of Huffman coding
    bool AdobeMarker = true;  ///< CMYK only: Adobe files store inverted values
    bool Ycck = false;        ///< CMYK only: store it as YCCK (always with the Adobe marker)
    int Quality = 95;
    int LumaH = 1;  ///< sampling factors of the first component (the others have 1x1)
    int LumaV = 1;
    int RestartRows = 0;                ///< a restart marker after every this many rows of blocks
    int RestartMcus = 0;                ///< or after every this many blocks (MCUs)
    std::vector<std::uint8_t> Samples;  ///< Width x Height x Components, top row first
    std::vector<std::uint8_t> App1;     ///< written as an APP1 segment when not empty
};

std::vector<std::uint8_t> EncodeJpeg(const JpegFixture& fixture);

/// A straight libjpeg decode (integer DCT, no orientation) to compare the reader against.
imaging::DecodedImage ReferenceDecode(std::span<const std::uint8_t> file);

/// An APP1 payload "Exif\0\0" + TIFF structure with one Orientation entry.
std::vector<std::uint8_t> ExifWithOrientation(int orientation, bool bigEndian);

}  // namespace levrano::testing
