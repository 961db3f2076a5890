// Writes a desktop or documentation file from its template, with the lists of formats that load
// filled in from imaging/image_formats.h, so that the desktop entry, the metainfo and the manual
// pages name the same files as the Open dialog.
//
// usage: write_format_lists TEMPLATE OUTPUT
//   @DESKTOP_MIME_TYPES@   the MIME types, each followed by ";" (a desktop entry's MimeType=)
//   @METAINFO_MEDIA_TYPES@ one <mediatype> element a line, indented for <provides>
//   @MAN_FORMAT_LIST@      a manual page's list of formats and their extensions
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "imaging/image_formats.h"
#include "tools/tool_arguments.h"

namespace {

using levrano::imaging::ForEachWord;
using levrano::imaging::kImageFileTypes;

std::string DesktopMimeTypes() {
    std::string line;
    for (const auto& type : kImageFileTypes) {
        ForEachWord(type.MimeTypes, [&](std::string_view mime) { (line += mime) += ';'; });
    }
    return line;
}

std::string MetainfoMediaTypes() {
    std::string lines;
    for (const auto& type : kImageFileTypes) {
        ForEachWord(type.MimeTypes, [&](std::string_view mime) {
            if (!lines.empty()) {
                lines += "\n    ";
            }
            ((lines += "<mediatype>") += mime) += "</mediatype>";
        });
    }
    return lines;
}

/// ".tif, .tiff" for "tif tiff".
std::string ManExtensions(std::string_view extensions) {
    std::string text;
    ForEachWord(extensions, [&](std::string_view extension) {
        if (!text.empty()) {
            text += ", ";
        }
        (text += "\\&.") += extension;
    });
    return text;
}

/// One tagged paragraph a format; the camera raw formats share the last one.
std::string ManFormatList() {
    std::string page;
    std::string raw;
    for (const auto& type : kImageFileTypes) {
        if (type.CameraRaw) {
            if (!raw.empty()) {
                raw += ", ";
            }
            raw += ManExtensions(type.Extensions);
        } else {
            ((((page += ".TP\n.B ") += type.Name) += '\n') += ManExtensions(type.Extensions)) +=
                '\n';
        }
    }
    return page + ".TP\n.B camera raw\n" + raw;
}

bool Replace(std::string& text, std::string_view placeholder, const std::string& value) {
    bool found = false;
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
        found = true;
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    static constexpr std::string_view kUsage =
        "usage: write_format_lists TEMPLATE OUTPUT\n"
        "Fills the lists of formats that load into a desktop entry, metainfo or manual page.\n";
    if (const auto exit = levrano::tools::CheckArguments(argc, argv, kUsage)) {
        return *exit;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (!in) {
        std::cerr << "write_format_lists: cannot read " << argv[1] << '\n';
        return 1;
    }
    std::string text = content.str();
    const bool desktop = Replace(text, "@DESKTOP_MIME_TYPES@", DesktopMimeTypes());
    const bool metainfo = Replace(text, "@METAINFO_MEDIA_TYPES@", MetainfoMediaTypes());
    const bool man = Replace(text, "@MAN_FORMAT_LIST@", ManFormatList());
    if (!desktop && !metainfo && !man) {
        std::cerr << "write_format_lists: " << argv[1] << " has no list to fill in\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "write_format_lists: cannot write " << argv[2] << '\n';
        return 1;
    }
    return 0;
}
