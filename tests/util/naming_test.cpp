/*
 * Covers how an output name is derived from an image path: the path is split at its last slash,
 * the extension is dropped at the last dot, and a suffix is joined to the stem. Joining keeps two
 * limits at once, 100 characters and 255 bytes; a stem that breaks either is cut between
 * characters, given three dots and reported once through the callback. The tests collect those
 * messages and compare them with the name returned. The last test settles which directory entries
 * count as existing files.
 */
#include "util/naming.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/samples.h"
#include "util/error.h"

namespace levrano::util {
namespace {

TEST(Naming, TakesPathApartAtLastSeparator) {
    EXPECT_EQ(FolderOf("/photos/img.tif"), "/photos/");
    EXPECT_EQ(FileNameOf("/photos/img.tif"), "img.tif");
    EXPECT_EQ(StripExtension("img.tif"), "img");
    // The last dot alone starts the extension, so the earlier one stays in the stem.
    EXPECT_EQ(StripExtension("my.shot.tiff"), "my.shot");
    EXPECT_EQ(StripExtension(".tif"), "");
    EXPECT_EQ(FileNameOf("/photos/"), "");
}

TEST(Naming, OutputNamesBesideTheImage) {
    // These names are short enough that no message is due, so a default-constructed callback will
    // do.
    const NotifyFn none;
    EXPECT_EQ(OutputNameFor("/photos/img.tif", kPlotSuffix, none), "/photos/img_HIS.gif");
    EXPECT_EQ(OutputNameFor("/photos/my.shot.tiff", ZoneSuffix('L'), none),
              "/photos/my.shot_ZON_L.gif");
    // An empty stem is accepted, which leaves the suffix as the whole file name.
    EXPECT_EQ(OutputNameFor("/photos/.tif", kPlotSuffix, none), "/photos/_HIS.gif");
}

TEST(Naming, ScanWithoutSeparatorFails) {
    const NotifyFn none;
    // A dot only in the folder part: the stem is sought in the file name alone.
    EXPECT_THROW(OutputNameFor("/my.folder/img", kPlotSuffix, none), LevranoError);
    EXPECT_THROW(FolderOf("img.tif"), LevranoError);
    EXPECT_THROW(StripExtension(""), LevranoError);
    try {
        StripExtension("img");
    } catch (const LevranoError& e) {
        EXPECT_EQ(e.Number(), ErrorNumber::InvalidArgument);
    }
}

TEST(Naming, JoinCutsLongNamesToOneHundredCharacters) {
    std::vector<std::string> messages;
    const NotifyFn notify = [&](std::string_view m) { messages.emplace_back(m); };

    // 92 characters and the 8 of the suffix make exactly 100, the longest ASCII name left whole.
    const std::string stem92(92, 'a');
    EXPECT_EQ(JoinOutputName(stem92, "_HIS.gif", notify), stem92 + "_HIS.gif");
    EXPECT_TRUE(messages.empty());

    // One character too many: 93 + 8 = 101. The cut keeps 100 - 8 - 3 = 89 characters, leaving
    // room for the suffix and the dots.
    const std::string stem93(93, 'b');
    const std::string cut = JoinOutputName(stem93, "_HIS.gif", notify);
    EXPECT_EQ(cut, std::string(89, 'b') + "..." + "_HIS.gif");
    EXPECT_EQ(cut.size(), 100u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "Max output filename length exceeded. Filename will be truncated to '" + cut + "'");

    // This suffix has ten characters, so 100 - 10 - 3 = 87 of the stem remain.
    const std::string zone = JoinOutputName(stem93, ZoneSuffix('R'), notify);
    EXPECT_EQ(zone, std::string(87, 'b') + "..._ZON_R.gif");
    EXPECT_EQ(messages.size(), 2u);
}

TEST(Naming, TheLimitCountsCharactersNotBytes) {
    std::vector<std::string> messages;
    const NotifyFn notify = [&](std::string_view m) { messages.emplace_back(m); };
    auto repeat = [](const std::string& text, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += text;
        }
        return out;
    };
    // 92 characters and the suffix make 100 characters, whatever their bytes; 93 keep their
    // first 89 whole characters.
    const std::string e = "\u00e9";
    messages.clear();
    // The stem takes 184 bytes and the suffix 8, well over 100 bytes yet under 255, so counting
    // bytes against the first limit would cut this name.
    EXPECT_EQ(JoinOutputName(repeat(e, 92), "_HIS.gif", notify), repeat(e, 92) + "_HIS.gif");
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(JoinOutputName(repeat(e, 93), "_HIS.gif", notify), repeat(e, 89) + "..._HIS.gif");
    EXPECT_EQ(messages.size(), 1u);
}

TEST(Naming, CutNamesAlsoFitTheFolderByteLimit) {
    auto repeat = [](const std::string& text, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            out += text;
        }
        return out;
    };
    struct Row {
        std::string Character;
        std::size_t Count;
        std::string Suffix;
        std::size_t Kept;  ///< characters kept before "..."; 0: the name is not cut
    };
    const std::string euro = "\u20ac";        // 3 bytes, as a CJK character
    const std::string camera = "\U0001F4F7";  // 4 bytes
    // For 83 three-byte characters the byte limit leaves 255 - 8 - 3 = 244 bytes; 81 whole
    // characters fill 243, and the spare byte stays unused. In the last row 242 bytes hold 60
    // characters of four bytes.
    const std::vector<Row> rows{
        {euro, 82, "_HIS.gif", 0},     // 254 bytes: as it is
        {euro, 83, "_HIS.gif", 81},    // 257 bytes: 243 + 3 + 8
        {euro, 83, "_ZON_R.gif", 80},  // 259 bytes: 240 + 3 + 10
        {euro, 92, "_HIS.gif", 81},    // 100 characters, yet 284 bytes
        {camera, 61, "_HIS.gif", 0},   // 252 bytes
        {camera, 62, "_HIS.gif", 61},  // exactly 255 bytes once cut
        {camera, 93, "_ZON_L.gif", 60},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.Character.size()) + "-byte characters x " +
                     std::to_string(row.Count) + row.Suffix);
        std::vector<std::string> messages;
        const std::string name = repeat(row.Character, row.Count);
        const std::string joined =
            JoinOutputName(name, row.Suffix, [&](std::string_view m) { messages.emplace_back(m); });
        if (row.Kept == 0) {
            EXPECT_EQ(joined, name + row.Suffix);
            EXPECT_TRUE(messages.empty());
        } else {
            EXPECT_EQ(joined, repeat(row.Character, row.Kept) + "..." + row.Suffix);
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0],
                      "Max output filename length exceeded. Filename will be truncated to '" +
                          joined + "'");
        }
        EXPECT_LE(joined.size(), 255u);
    }
}

TEST(Naming, MixedWidthsAreCutBetweenCharacters) {
    auto repeat = [](const std::string& text, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += text;
        }
        return out;
    };
    const NotifyFn notify = [](std::string_view) {};
    // Mixed widths: the cut falls after the 87th character, never inside one.
    const std::string mixed = repeat("a\u00e9\u20ac", 31);  // 93 characters
    // Each group is three characters and six bytes, so the 87 characters kept are 29 whole groups.
    // At 174 bytes they are far from the byte limit, and the character limit decides.
    EXPECT_EQ(JoinOutputName(mixed, ZoneSuffix('L'), notify),
              repeat("a\u00e9\u20ac", 29) + "..._ZON_L.gif");
}

TEST(Naming, FileExistsMatchesOrdinaryFilesOnly) {
    const auto folder = testing::ScratchFolder("naming-exists");
    const std::string file = (folder / "img.tif").generic_string();
    std::ofstream(file) << "x";
    // The file is really written, so the refusal below comes from its leading dot and not from its
    // absence.
    std::ofstream((folder / ".hidden").generic_string()) << "x";
    EXPECT_TRUE(FileExists(file));
    EXPECT_FALSE(FileExists(""));
    EXPECT_FALSE(FileExists(folder.generic_string() + "/"));
    EXPECT_FALSE(FileExists(folder.generic_string()));  // a folder without its final "/"
    EXPECT_FALSE(FileExists((folder / ".hidden").generic_string()));
    EXPECT_FALSE(FileExists((folder / "missing.tif").generic_string()));
}

}  // namespace
}  // namespace levrano::util
