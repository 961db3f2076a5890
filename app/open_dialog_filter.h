#pragma once

#include <string_view>

#include <QString>

namespace levrano::app {

/// The file name patterns the Open dialog offers, each once and in lower case: the dialog
/// matches them in any letter case. A format that loads adds its patterns here.
inline constexpr std::string_view kImageFilePatterns[] = {
    "*.tif",
    "*.tiff",
    "*.jpg",
    "*.jpeg",
    "*.bmp",
    "*.png",
    "*.heic",
    "*.heif",
    "*.hif",
    "*.avif",
    "*.jxl",
    "*.webp",
    // Camera raw files.
    "*.cr2",
    "*.cr3",
    "*.crw",
    "*.nef",
    "*.nrw",
    "*.arw",
    "*.sr2",
    "*.srf",
    "*.raf",
    "*.orf",
    "*.rw2",
    "*.pef",
    "*.srw",
    "*.dng",
    "*.3fr",
    "*.iiq",
    "*.erf",
    "*.mos",
    "*.mrw",
    "*.x3f",
    "*.rwl",
    "*.kdc",
    "*.dcr",
    "*.mef",
};

/// The Open dialog's one filter: "Image files (" and the patterns, separated by spaces, ")".
[[nodiscard]] inline QString OpenDialogFilter() {
    QString filter = QStringLiteral("Image files (");
    for (const std::string_view pattern : kImageFilePatterns) {
        if (pattern != kImageFilePatterns[0]) {
            filter += QLatin1Char(' ');
        }
        filter += QString::fromLatin1(pattern.data(), static_cast<qsizetype>(pattern.size()));
    }
    return filter + QLatin1Char(')');
}

}  // namespace levrano::app
