#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace levrano::imaging {

/// Camera and exposure fields of an image's EXIF data; each is absent when the file lacks it.
struct CameraFields {
    std::optional<std::string> Make;
    std::optional<std::string> Model;
    std::optional<std::string> DateTime;    ///< as stored: "YYYY:MM:DD HH:MM:SS"
    std::optional<double> ExposureSeconds;  ///< exposure time
    std::optional<double> FNumber;
    std::optional<std::int32_t> Iso;  ///< ISO speed rating
    std::optional<double> FocalLengthMm;
};

/// What a file's header tells without decoding its pixels. Width and height are those of the
/// decoded image (after the orientation is applied); BitsPerComponent is what the decoder
/// would give.
struct ImageHeader {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int16_t BitsPerComponent = 0;
    std::string FormatName;     ///< a camera raw file's own format ("CR2", "NEF" ...); else empty
    std::string Compression;    ///< "none", "LZW", "baseline", "RLE8" ...
    std::optional<bool> Tiled;  ///< TIFF: tiles rather than strips
    std::optional<bool> SeparatePlanes;  ///< TIFF: one plane per sample
    std::optional<bool> Progressive;     ///< JPEG
    std::int32_t Orientation = 1;        ///< TIFF/EXIF orientation code 1..8
    CameraFields Camera;
    /// The header cannot vouch for the data: RLE streams and arithmetic-coded JPEG data show
    /// their damage only when decoded, so the probe decodes such files to check them.
    bool CheckByDecoding = false;
};

}  // namespace levrano::imaging
