#pragma once

#include <string_view>

namespace levrano::imaging {

/// One kind of file the programs read, as a desktop sees it. The format itself is always taken
/// from a file's first bytes; these names only let the Open dialog, the desktop entry, the
/// metainfo and the manual pages offer the files that load.
struct ImageFileType {
    /// What people call it, for the manual pages.
    std::string_view Name;
    /// The file name extensions, lower case, without the dot, separated by single spaces.
    std::string_view Extensions;
    /// Its MIME types as shared-mime-info registers them, the main name first and then the
    /// aliases other desktops still use, separated by single spaces; empty where no type is
    /// registered (the Open dialog still offers the extensions).
    std::string_view MimeTypes;
    bool CameraRaw = false;
};

/// Every kind of file that loads, each extension and MIME type once. A new format adds its row
/// here; the build writes the desktop entry's MimeType line, the metainfo's media types and the
/// manual pages' list of formats from this table.
inline constexpr ImageFileType kImageFileTypes[] = {
    {"TIFF", "tif tiff", "image/tiff"},
    {"JPEG", "jpg jpeg", "image/jpeg"},
    {"BMP", "bmp", "image/bmp image/x-bmp image/x-ms-bmp"},
    {"PNG", "png", "image/png"},
    {"HEIF", "heic heif hif", "image/heif"},
    {"AVIF", "avif", "image/avif"},
    {"JPEG XL", "jxl", "image/jxl"},
    {"WebP", "webp", "image/webp"},
    {"CR2", "cr2", "image/x-canon-cr2", true},
    {"CR3", "cr3", "image/x-canon-cr3", true},
    {"CRW", "crw", "image/x-canon-crw", true},
    {"NEF", "nef", "image/x-nikon-nef", true},
    {"NRW", "nrw", "image/x-nikon-nrw", true},
    {"ARW", "arw", "image/x-sony-arw", true},
    {"SR2", "sr2", "image/x-sony-sr2", true},
    {"SRF", "srf", "image/x-sony-srf", true},
    {"RAF", "raf", "image/x-fuji-raf", true},
    {"ORF", "orf", "image/x-olympus-orf", true},
    {"RW2", "rw2", "image/x-panasonic-rw2", true},
    {"PEF", "pef", "image/x-pentax-pef", true},
    {"SRW", "srw", "", true},
    {"DNG", "dng", "image/x-adobe-dng", true},
    {"3FR", "3fr", "", true},
    {"IIQ", "iiq", "", true},
    {"ERF", "erf", "", true},
    {"MOS", "mos", "", true},
    {"MRW", "mrw", "image/x-minolta-mrw", true},
    {"X3F", "x3f", "image/x-sigma-x3f", true},
    {"RWL", "rwl", "", true},
    {"KDC", "kdc", "image/x-kodak-kdc", true},
    {"DCR", "dcr", "image/x-kodak-dcr", true},
    {"MEF", "mef", "", true},
};

/// Calls `visit` with each word of a space-separated list such as `Extensions` or `MimeTypes`.
template <typename Visit>
constexpr void ForEachWord(std::string_view words, Visit&& visit) {
    while (!words.empty()) {
        const std::size_t end = words.find(' ');
        visit(words.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        words.remove_prefix(end + 1);
    }
}

}  // namespace levrano::imaging
