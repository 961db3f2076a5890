#pragma once

#include <array>
#include <string_view>

#include <QString>

namespace levrano::app {

/// The file name patterns the Open dialog offers, each once and in lower case: the dialog
/// matches them in any letter case. A format that loads adds its patterns here.
inline constexpr std::array<std::string_view, 5> kImageFilePatterns{
    "*.tif", "*.tiff", "*.jpg", "*.jpeg", "*.bmp",
};

/// The Open dialog's one filter: "Image files (" and the patterns, separated by spaces, ")".
[[nodiscard]] inline QString OpenDialogFilter() {
    QString filter = QStringLiteral("Image files (");
    for (std::size_t i = 0; i < kImageFilePatterns.size(); ++i) {
        if (i > 0) {
            filter += QLatin1Char(' ');
        }
        filter += QString::fromLatin1(kImageFilePatterns[i].data(),
                                      static_cast<qsizetype>(kImageFilePatterns[i].size()));
    }
    return filter + QLatin1Char(')');
}

}  // namespace levrano::app
