// The formats that load are listed once, in imaging/image_formats.h; the Open dialog, the
// desktop entry, the metainfo and both manual pages must offer exactly those.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/open_dialog_filter.h"
#include "imaging/image_formats.h"

namespace levrano::testing {
namespace {

using Words = std::multiset<std::string>;

// Compares plain ASCII ranges, so the result does not depend on the locale. Capitals, '-' and '/'
// are outside them and end a word, which is why the scan built on this suits extensions but not
// MIME types.
bool IsWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A file that cannot be opened gives an empty string instead of an error, the same as an empty
// file. The shared database test relies on this to decide whether to skip.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Every text between `open` and the next `close`; a close may open the next one.
Words Between(const std::string& text, std::string_view open, std::string_view close) {
    Words found;
    // The loop has no step of its own: the body moves the position to the closing text, not past
    // it, so one separator can both end an item and start the next. With ";" for both, ";a;b;"
    // gives a and b.
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        const std::size_t begin = at + open.size();
        const std::size_t end = text.find(close, begin);
        // An item that is opened but not closed is dropped, so the last entry of a list needs its
        // separator too.
        if (end == std::string::npos) {
            break;
        }
        found.insert(text.substr(begin, end - begin));
        at = end;
    }
    return found;
}

/// Every run of lower-case letters and digits that follows `open`.
Words WordsAfter(const std::string& text, std::string_view open) {
    Words found;
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        const std::size_t begin = at + open.size();
        std::size_t end = begin;
        while (end < text.size() && IsWordCharacter(text[end])) {
            ++end;
        }
        // If no word character follows the opening text, an empty word is stored. It then shows up
        // as a difference from the table instead of passing unnoticed.
        found.insert(text.substr(begin, end - begin));
        at = end;
    }
    return found;
}

// The member pointer chooses which column of the table is read. Collecting into a multiset keeps
// repeated words, which the duplicate checks below need.
Words TableWords(std::string_view imaging::ImageFileType::*field, const std::string& prefix) {
    Words words;
    for (const imaging::ImageFileType& type : imaging::kImageFileTypes) {
        imaging::ForEachWord(
            type.*field, [&](std::string_view word) { words.insert(prefix + std::string(word)); });
    }
    return words;
}

/// The value of a desktop entry's MimeType key.
std::string MimeTypeLine(const std::string& entry) {
    // The leading newline ties the key to the start of a line, so a longer key that ends in the
    // same word does not match.
    const Words lines = Between(entry, "\nMimeType=", "\n");
    return lines.empty() ? std::string() : *lines.begin();
}

/// A manual page's FORMATS section, up to the next section.
std::string FormatsSection(const std::string& page) {
    const std::size_t begin = page.find("\n.SH FORMATS\n");
    if (begin == std::string::npos) {
        return {};
    }
    // The search for the next section starts one character on, or it would find the FORMATS
    // heading itself. If no section follows, the length becomes huge and substr cuts it at the end
    // of the page.
    return page.substr(begin, page.find("\n.SH ", begin + 1) - begin);
}

TEST(ImageFileTypes, DialogDesktopEntryMetainfoAndManualPagesListTheSameFormats) {
    const Words extensions = TableWords(&imaging::ImageFileType::Extensions, "");
    const Words mimeTypes = TableWords(&imaging::ImageFileType::MimeTypes, "");
    // A set drops repeats and the multiset does not, so the sizes differ when a word occurs twice:
    // jpg, jpg, png counts 2 against 3.
    ASSERT_EQ(std::set<std::string>(extensions.begin(), extensions.end()).size(), extensions.size())
        << "an extension is listed twice";
    ASSERT_EQ(std::set<std::string>(mimeTypes.begin(), mimeTypes.end()).size(), mimeTypes.size())
        << "a MIME type is listed twice";
    for (const std::string& extension : extensions) {
        // all_of is true for an empty string, hence the separate test for emptiness.
        EXPECT_TRUE(!extension.empty() &&
                    std::all_of(extension.begin(), extension.end(), IsWordCharacter))
            << extension;
    }

    const std::string build = LEVRANO_BINARY_DIR;
    const std::string id = LEVRANO_APP_ID;
    const std::string desktop = ReadText(build + "/app/" + id + ".desktop");
    const std::string metainfo = ReadText(build + "/app/" + id + ".metainfo.xml");
    const QString filter = app::OpenDialogFilter();
    ASSERT_TRUE(filter.startsWith(QStringLiteral("Image files (")) &&
                filter.endsWith(QLatin1Char(')')))
        << filter.toStdString();
    // The opening "Image files (" is 13 characters long and the closing bracket is one more, hence
    // 13 and size - 14. The added spaces let the first and last patterns match like the others:
    // "*.tif *.png" becomes " *.tif *.png " and gives tif and png.
    const std::string patterns = ' ' + filter.mid(13, filter.size() - 14).toStdString() + ' ';

    struct Listing {
        const char* Where;
        Words Listed;
        const Words& Expected;
    };
    // The semicolon put before the MimeType value gives its first type a separator in front, as
    // the later ones have.
    const Listing listings[] = {
        {"Open dialog", Between(patterns, " *.", " "), extensions},
        {"desktop entry MimeType", Between(';' + MimeTypeLine(desktop), ";", ";"), mimeTypes},
        {"metainfo provides", Between(metainfo, "<mediatype>", "</mediatype>"), mimeTypes},
        {"levrano.1 FORMATS",
         WordsAfter(FormatsSection(ReadText(build + "/doc/levrano.1")), "\\&."), extensions},
        {"levrano-cli.1 FORMATS",
         WordsAfter(FormatsSection(ReadText(build + "/doc/levrano-cli.1")), "\\&."), extensions},
    };
    for (const Listing& listing : listings) {
        SCOPED_TRACE(listing.Where);
        // Multisets compare in sorted order, so a listing may use its own order, but a missing,
        // extra or repeated entry fails.
        EXPECT_EQ(listing.Listed, listing.Expected);
    }
}

TEST(ImageFileTypes, NameOnlyMimeTypesTheSharedDatabaseRegisters) {
    const std::string database = ReadText("/usr/share/mime/packages/freedesktop.org.xml");
    if (database.empty()) {
        GTEST_SKIP() << "no /usr/share/mime/packages/freedesktop.org.xml (Debian package "
                        "shared-mime-info) to check the MIME types against";
    }
    std::set<std::string> registered;
    std::set<std::string> globs;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 127 can be where char is signed.
    const auto lower = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    };
    // An alias counts as registered too. The search is for literal text, so it only finds elements
    // whose type attribute comes first.
    for (const char* element : {"<mime-type type=\"", "<alias type=\""}) {
        for (const std::string& type : Between(database, element, "\"")) {
            registered.insert(lower(type));
        }
    }
    for (const std::string& glob : Between(database, "<glob pattern=\"*.", "\"")) {
        globs.insert(lower(glob));
    }
    for (const imaging::ImageFileType& type : imaging::kImageFileTypes) {
        SCOPED_TRACE(std::string(type.Name));
        imaging::ForEachWord(type.MimeTypes, [&](std::string_view mime) {
            EXPECT_TRUE(registered.contains(lower(std::string(mime))))
                << mime << " is not registered";
        });
        if (type.MimeTypes.empty()) {
            // A type registered since would be missed by the desktop.
            imaging::ForEachWord(type.Extensions, [&](std::string_view extension) {
                // The globs were lowered but the extension is looked up as it stands, which works
                // because the test above demands lower-case extensions.
                EXPECT_FALSE(globs.contains(std::string(extension)))
                    << "*." << extension << " has a registered MIME type now";
            });
        }
    }
}

}  // namespace
}  // namespace levrano::testing
