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
    EXPECT_EQ(StripExtension("my.shot.tiff"), "my.shot");
    EXPECT_EQ(StripExtension(".tif"), "");
    EXPECT_EQ(FileNameOf("/photos/"), "");
}

TEST(Naming, OutputNamesBesideTheImage) {
    const NotifyFn none;
    EXPECT_EQ(OutputNameFor("/photos/img.tif", kPlotSuffix, none), "/photos/img_HIS.gif");
    EXPECT_EQ(OutputNameFor("/photos/my.shot.tiff", ZoneSuffix('L'), none),
              "/photos/my.shot_ZON_L.gif");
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

    const std::string stem92(92, 'a');
    EXPECT_EQ(JoinOutputName(stem92, "_HIS.gif", notify), stem92 + "_HIS.gif");
    EXPECT_TRUE(messages.empty());

    const std::string stem93(93, 'b');
    const std::string cut = JoinOutputName(stem93, "_HIS.gif", notify);
    EXPECT_EQ(cut, std::string(89, 'b') + "..." + "_HIS.gif");
    EXPECT_EQ(cut.size(), 100u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "Max output filename length exceeded. Filename will be truncated to '" + cut + "'");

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
    for (const std::string character : {"\u00e9", "\u20ac", "\U0001F4F7"}) {
        SCOPED_TRACE(character.size());
        messages.clear();
        // 92 characters and the suffix make 100 characters, whatever their bytes.
        EXPECT_EQ(JoinOutputName(repeat(character, 92), "_HIS.gif", notify),
                  repeat(character, 92) + "_HIS.gif");
        EXPECT_TRUE(messages.empty());
        // 93 keep their first 89 whole characters.
        EXPECT_EQ(JoinOutputName(repeat(character, 93), "_HIS.gif", notify),
                  repeat(character, 89) + "..._HIS.gif");
        EXPECT_EQ(messages.size(), 1u);
    }
    // Mixed widths: the cut falls after the 87th character, never inside one.
    const std::string mixed = repeat("a\u00e9\u20ac", 31);  // 93 characters
    EXPECT_EQ(JoinOutputName(mixed, ZoneSuffix('L'), notify),
              repeat("a\u00e9\u20ac", 29) + "..._ZON_L.gif");
}

TEST(Naming, FileExistsMatchesOrdinaryFilesOnly) {
    const auto folder = testing::ScratchFolder("naming-exists");
    const std::string file = (folder / "img.tif").generic_string();
    std::ofstream(file) << "x";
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
