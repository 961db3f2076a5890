/*
 * Checks loading a shared library at run time and looking up its functions by name. When either
 * step fails, the LevranoError names the feature that needed the library, then the library, and
 * ends with the loader's own reason. The C library stands for one that loads; a missing name and
 * an empty file stand for those that do not.
 */
#include "util/shared_library.h"

#include <cstdint>
#include <filesystem>
#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/bmp_fixture.h"
#include "tests/support/samples.h"
#include "util/error.h"

namespace levrano::util {
namespace {

// Always loaded, so the test needs no library of its own.
constexpr const char* kLibc = "libc.so.6";

TEST(SharedLibrary, GivesFunctionsTypedByTheirDeclaration) {
    const SharedLibrary library(kLibc, "Text");
    // The declaration of strlen in string.h supplies the pointer type, so the result can be called
    // without a cast.
    const auto length = LEVRANO_LIBRARY_FUNCTION(library, strlen);
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("levels"), 6U);
    // A second load of the same library is independent of the first.
    const SharedLibrary again(kLibc, "Text");
    // The loader keeps one copy of a library per process, so both lookups give the same address.
    EXPECT_EQ(LEVRANO_LIBRARY_FUNCTION(again, strlen), length);
}

TEST(SharedLibrary, ALibraryThatCannotBeLoadedIsNamedWithTheLoadersReason) {
    const std::filesystem::path folder = testing::ScratchFolder("shared_library");
    const std::string notALibrary = (folder / "libempty.so.1").string();
    // An empty file is found but has no header to read, which yields a different reason from a
    // missing one.
    testing::WriteFile(notALibrary, std::vector<std::uint8_t>{});
    struct Row {
        std::string Soname;
        std::string Reason;  // part of the loader's own message
    };
    for (const Row& row :
         {Row{"liblevrano-missing.so.3", "No such file"}, Row{notALibrary, "file too short"}}) {
        SCOPED_TRACE(row.Soname);
        try {
            const SharedLibrary library(row.Soname, "HEIF");
            ADD_FAILURE() << "loaded";
        } catch (const LevranoError& error) {
            EXPECT_EQ(error.Number(), ErrorNumber::Unsupported);
            const std::string text = error.what();
            const std::string head =
                "HEIF support needs " + row.Soname + ", which cannot be loaded: ";
            // The opening is this program's own wording and is compared exactly; the loader's part
            // is merely searched for a phrase.
            EXPECT_EQ(text.substr(0, head.size()), head);
            EXPECT_NE(text.find(row.Reason, head.size()), std::string::npos) << text;
        }
    }
}

TEST(SharedLibrary, AMissingFunctionIsNamedWithItsLibrary) {
    const SharedLibrary library(kLibc, "JPEG XL");
    try {
        (void)library.Find<void()>("levrano_no_such_function");
        ADD_FAILURE() << "found";
    } catch (const LevranoError& error) {
        EXPECT_EQ(error.Number(), ErrorNumber::Unsupported);
        const std::string text = error.what();
        const std::string head =
            "JPEG XL support needs libc.so.6 with levrano_no_such_function, which it lacks: ";
        EXPECT_EQ(text.substr(0, head.size()), head);
        EXPECT_GT(text.size(), head.size());
    }
}

}  // namespace
}  // namespace levrano::util
