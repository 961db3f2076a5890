#pragma once

#include <string_view>

#include <QString>

#include "imaging/image_formats.h"

namespace levrano::app {

/// The Open dialog's one filter: "Image files (", a "*.ext" pattern for every extension of
/// imaging::kImageFileTypes separated by spaces, ")". The dialog matches them in any letter case.
[[nodiscard]] inline QString OpenDialogFilter() {
    QString patterns;
    for (const imaging::ImageFileType& type : imaging::kImageFileTypes) {
        imaging::ForEachWord(type.Extensions, [&](std::string_view extension) {
            if (!patterns.isEmpty()) {
                patterns += QLatin1Char(' ');
            }
            patterns +=
                QStringLiteral("*.") +
                QString::fromLatin1(extension.data(), static_cast<qsizetype>(extension.size()));
        });
    }
    return QStringLiteral("Image files (") + patterns + QLatin1Char(')');
}

}  // namespace levrano::app
