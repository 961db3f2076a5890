#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "imaging/decoded_image.h"
#include "imaging/image_header.h"

namespace levrano::imaging {

/// The image library: one entry point that sniffs the file signature and hands the file to the
/// TIFF, JPEG, BMP, PNG, HEIF/AVIF, JPEG XL, WebP or camera raw reader. Nothing here keeps
/// state between calls.

enum class FileFormat : std::uint8_t {
    Unknown,
    Tiff,
    Jpeg,
    Bmp,
    CameraRaw,
    Png,
    Heif,
    Avif,
    Jxl,
    Webp
};

/// Result codes of a load; 0 is success.
enum class LoadCode : std::int16_t {
    Ok = 0,
    NoSuchFile = 1,
    NotReadable = 2,
    UnknownFormat = 3,
    Unsupported = 4,  ///< a variant of a known format that is refused (the text says which)
    Corrupt = 5,      ///< truncated or malformed data (the text carries the decoder's reason)
    TooLarge = 6,     ///< the declared size is beyond the program's limits
    OutOfMemory = 7,
};

/// What a caller asks of a load.
struct LoadOptions {
    /// Files whose header declares fewer bits per component are not decoded: the result is Ok
    /// with HeaderOnly set and a Bitmap that holds the declared size and depth but no pixels.
    /// (JPEG files always have 8.)
    std::int16_t MinBitsPerComponent = 0;
    /// PictureKind::Display for a picture shown with this long side: a JPEG file may come
    /// decoded at a reduced size (ReadJpegReduced), its long side still at least this. 0: the
    /// full size.
    std::int32_t DisplayLongSide = 0;
};

struct LoadResult {
    LoadCode Code = LoadCode::Ok;
    /// Empty on success; otherwise the full text shown to the user: the code's text, then ": "
    /// and what went wrong, e.g. "Unsupported file variant: TIFF with floating-point samples".
    std::string Message;
    FileFormat Format = FileFormat::Unknown;
    DecodedImage Bitmap;      ///< empty unless Code is Ok
    bool HeaderOnly = false;  ///< below LoadOptions::MinBitsPerComponent: size and depth only
};

/// Decodes the image at `path` (TIFF: first page; HEIF/AVIF: the primary image; orientation
/// applied where the format carries it).
/// Never throws; a failure comes back as a code and message and allocates nothing that stays.
/// A camera raw file (TIFF-based ones included, told apart by their tags) gives its stored
/// sensor values with Bitmap.CameraRaw set.
LoadResult LoadBitmap(const std::string& path, const LoadOptions& options = {});

struct ProbeResult {
    LoadCode Code = LoadCode::Ok;
    std::string Message;  ///< as in LoadResult
    FileFormat Format = FileFormat::Unknown;
    ImageHeader Header;  ///< empty unless Code is Ok
};

/// What LoadBitmap would give as size and depth, from the file's header alone: the same checks
/// the readers make before decoding, with the same texts, and no pixel decoded. A file that
/// passes may still fail to decode (damaged compressed data is found only by decoding it).
/// Every format has a header reader: what a probe costs in memory and time does not grow with
/// the size the file claims (HEIF, AVIF, JPEG XL and WebP files are read into memory whole).
ProbeResult ProbeBitmap(const std::string& path);

/// What kind of picture LoadPicture gives for a camera raw file; other files load as by
/// LoadBitmap.
enum class PictureKind : std::uint8_t {
    Analysis,  ///< the stored sensor values, as LoadBitmap gives them
    Display,   ///< a quick 8-bit rendering for the image pane
    Linear16,  ///< the full-size 16-bit linear rendering that RGB analysis and zone maps read
};
LoadResult LoadPicture(const std::string& path, PictureKind kind, const LoadOptions& options = {});

/// The text of a code, as the error box shows it ("No such file", "Unknown file format", ...).
std::string_view ErrorString(LoadCode code);

/// "TIFF", "JPEG", "BMP", "camera raw", "PNG", "HEIF", "AVIF", "JXL", "WebP" or "unknown".
std::string_view FormatName(FileFormat format);

/// Format from the file's first bytes (TIFF II*/MM*, JPEG FF D8 FF, BMP "BM", the PNG
/// signature, an ISO box "ftyp" with a HEIF or AVIF brand, a JPEG XL codestream or container,
/// RIFF "WEBP"); kSniffBytes are enough for every signature. Camera raw files are told by their
/// content (the TIFF tags of a raw, or LibRaw), never here.
FileFormat SniffFormat(std::string_view firstBytes);

inline constexpr std::size_t kSniffBytes = 64;

}  // namespace levrano::imaging
