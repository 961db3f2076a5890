/*
 * Checks that WriteAllOrNothing puts a group of files in place together or leaves the folder as it
 * was. Each OutputFile carries a path, a description and a writer that receives a descriptor; an
 * optional callback is told the index of each outcome before anything is in place. The tests
 * compare folder listings and file contents after success, a throwing writer, a signal in
 * mid-write and a destination that is a symbolic link. Signal tests run in a forked child, so the
 * signal ends that child and the parent inspects its exit status and what is left on disk.
 */
#include "imaging/output_files.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/samples.h"
#include "util/error.h"
#include "util/interrupt_cleanup.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

// Lists the whole folder, hidden names included, so a leftover temporary shows up as an extra
// entry. Sorting is needed because directory_iterator promises no order.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as an empty string, so absence has to be checked through
// fs::exists or Names.
std::string FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A short write counts as a failure as well. ASSERT returns from this helper only, not from the
// test that called it.
void WriteText(int descriptor, const std::string& text) {
    ASSERT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(WriteAllOrNothing, ReplacesEveryFileInOrderOnlyWhenAllAreWritten) {
    const fs::path folder = testing::ScratchFolder("all_or_nothing");
    // Only b.txt exists beforehand, so one run covers both making a new file and replacing an old
    // one.
    std::ofstream(folder / "b.txt") << "old b";
    std::vector<std::size_t> checked;
    const std::vector<OutputFile> files{
        {(folder / "a.txt").string(), "text file", [](int fd) { WriteText(fd, "new a"); }},
        {(folder / "b.txt").string(), "text file", [](int fd) { WriteText(fd, "new b"); }}};
    WriteAllOrNothing(files, [&](std::size_t i) {
        checked.push_back(i);
        // While the outcomes are looked at, nothing is in place yet.
        EXPECT_EQ(FileBytes(folder / "b.txt"), "old b");
        EXPECT_FALSE(fs::exists(folder / "a.txt"));
    });
    // The callback ran once for each file, in the order of the list.
    EXPECT_EQ(checked, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(FileBytes(folder / "a.txt"), "new a");
    EXPECT_EQ(FileBytes(folder / "b.txt"), "new b");
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(WriteAllOrNothing, AFailingWriterLeavesEveryOldFileAndNoTemporary) {
    const fs::path folder = testing::ScratchFolder("all_or_nothing_fail");
    std::ofstream(folder / "a.txt") << "old a";
    std::ofstream(folder / "c.txt") << "old c";
    std::vector<std::size_t> checked;
    // The failing writer sits in the middle: a.txt has been written by then, b.txt fails, and
    // c.txt comes after the failure. Both neighbours must keep their old bytes.
    const std::vector<OutputFile> files{
        {(folder / "a.txt").string(), "text file", [](int fd) { WriteText(fd, "new a"); }},
        {(folder / "b.txt").string(), "text file",
         [](int) { throw LevranoError(ErrorNumber::FileIo, "the writer gave up"); }},
        {(folder / "c.txt").string(), "text file", [](int fd) { WriteText(fd, "new c"); }}};
    try {
        WriteAllOrNothing(files, [&](std::size_t i) { checked.push_back(i); });
        ADD_FAILURE() << "no failure";
    } catch (const LevranoError& error) {
        // The writer's own exception reaches the caller with its text unchanged.
        EXPECT_EQ(std::string(error.what()), "the writer gave up");
    }
    // The outcomes are looked at in order up to the failed file.
    EXPECT_EQ(checked, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(FileBytes(folder / "a.txt"), "old a");
    EXPECT_EQ(FileBytes(folder / "c.txt"), "old c");
    // b.txt did not exist before and must not exist now, and no temporary is left beside the old
    // files.
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"a.txt", "c.txt"}));
}

// A run killed while its files are half written: the signal removes the temporaries, the old
// file stays, and the program still ends by that signal.
TEST(WriteAllOrNothing, InterruptingSignalsRemoveTheTemporaries) {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        // Each signal gets its own folder, so leftovers of one round cannot affect the listing of
        // the next.
        const fs::path folder =
            testing::ScratchFolder("all_or_nothing_signal_" + std::to_string(signalNumber));
        std::ofstream(folder / "a.txt") << "old a";
        // The signal has to end a process, so the write runs in a child; the test process survives
        // to look at the result.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Installed in the child only, which leaves the signal handling of the test process as
            // it was.
            util::InstallInterruptCleanup();
            const std::vector<OutputFile> files{
                {(folder / "a.txt").string(), "text file", [](int fd) { WriteText(fd, "a"); }},
                {(folder / "b.txt").string(), "text file", [signalNumber](int fd) {
                     // By now a.txt's new bytes are written and b.txt's are begun, so temporaries
                     // of both files are open to cleanup. raise returns only after a handler has
                     // run, so the signal takes effect inside this writer.
                     WriteText(fd, "half of b");
                     ::raise(signalNumber);
                 }}};
            // The child must not unwind into the test runner it was forked from. Exceptions stop
            // here, and _exit ends the child without running the parent's exit handlers or
            // flushing its copied buffers.
            try {
                WriteAllOrNothing(files);
            } catch (...) {
            }
            ::_exit(0);  // only reached when the signal did not end the program
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Death by the very signal is required. A cleanup that ended the program through a normal
        // exit would fail here even with the files removed, since a shell or parent would no
        // longer see the interruption.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
        EXPECT_EQ(Names(folder), std::vector<std::string>{"a.txt"});
        EXPECT_EQ(FileBytes(folder / "a.txt"), "old a");
    }
}

TEST(WriteAllOrNothing, AnIgnoredSignalStaysIgnored) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGHUP, SIG_IGN);
        // Installed after SIGHUP was set to be ignored, as happens to a program started under
        // nohup. The installation must respect that setting, so this order is the point of the
        // test.
        util::InstallInterruptCleanup();
        ::raise(SIGHUP);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 3 is reached only by running past the raise; a child ended by the signal would
    // fail WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

// No handler sees SIGKILL: only a file that has no name yet cannot be left behind.
TEST(WriteAllOrNothing, AKilledRunLeavesNoTemporaryWhereFilesCanBeUnnamed) {
    const fs::path folder = testing::ScratchFolder("all_or_nothing_kill");
    // O_TMPFILE makes a file without a directory entry, which not every file system supports. The
    // probe asks the scratch folder itself, as the answer depends on where that folder lies.
    const int probe = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe < 0) {
        GTEST_SKIP() << "the scratch folder's file system makes no unnamed files";
    }
    ::close(probe);
    std::ofstream(folder / "a.txt") << "old a";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGKILL cannot be caught, so no cleanup code runs after this writer. The listing checked
        // below can stay clean only if the half-written file never had a name.
        const std::vector<OutputFile> files{{(folder / "a.txt").string(), "text file", [](int fd) {
                                                 WriteText(fd, "half of a");
                                                 ::raise(SIGKILL);
                                             }}};
        try {
            WriteAllOrNothing(files);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(Names(folder), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(FileBytes(folder / "a.txt"), "old a");
}

// A destination that is a symbolic link stands for the file it points to: that file is
// written (made when missing), the link stays as it was, and nothing lands beside the link.
struct LinkCase {
    // Also names the scratch folder, and the value chain makes the test create a second link.
    const char* Name;
    const char* LinkTarget;  ///< as stored in the link, relative to the link's folder
    const char* Written;     ///< the file that must then hold the bytes, relative to the scratch
    bool TargetExists;
};

// Holds no state of its own; every case builds its folders and links inside the test body.
class WriteThroughLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(WriteThroughLink, WritesTheTargetAndKeepsTheLink) {
    const LinkCase& c = GetParam();
    const fs::path root = testing::ScratchFolder(std::string("through_link_") + c.Name);
    fs::create_directories(root / "links");
    fs::create_directories(root / "files");
    // For the dangling case nothing is made here, so the link points to a missing file that the
    // write must create.
    if (c.TargetExists) {
        std::ofstream(root / c.Written) << "old";
    }
    // The target is stored as given and resolved from the links folder: ../files/t.txt there means
    // files/t.txt under the root. create_symlink does not need the target to exist, so out.txt may
    // point to hop.txt before that is made.
    fs::create_symlink(c.LinkTarget, root / "links" / "out.txt");
    if (std::string(c.Name) == "chain") {
        // links/out.txt -> hop.txt -> ../files/t.txt
        fs::create_symlink("../files/t.txt", root / "links" / "hop.txt");
    }
    const std::vector<OutputFile> files{
        {(root / "links" / "out.txt").string(), "text file", [](int fd) { WriteText(fd, "new"); }}};
    WriteAllOrNothing(files);
    // is_symlink looks at the entry itself without following it. Renaming a finished file over
    // out.txt would turn the link into a regular file and fail here.
    EXPECT_TRUE(fs::is_symlink(root / "links" / "out.txt"));
    EXPECT_EQ(fs::read_symlink(root / "links" / "out.txt"), fs::path(c.LinkTarget));
    EXPECT_EQ(FileBytes(root / c.Written), "new");
    // The target's folder holds the target alone, so no temporary was left there either.
    EXPECT_EQ(Names(root / "files"), std::vector<std::string>{"t.txt"});
    const std::vector<std::string> links = Names(root / "links");
    EXPECT_EQ(std::count(links.begin(), links.end(), "out.txt"), 1);
    // The chain case has hop.txt beside out.txt, hence two entries; the other cases have one.
    EXPECT_EQ(links.size(), std::string(c.Name) == "chain" ? 2U : 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Links, WriteThroughLink,
    ::testing::Values(LinkCase{"other_folder", "../files/t.txt", "files/t.txt", true},
                      LinkCase{"dangling", "../files/t.txt", "files/t.txt", false},
                      LinkCase{"chain", "hop.txt", "files/t.txt", true}),
    [](const ::testing::TestParamInfo<LinkCase>& testCase) {
        return std::string(testCase.param.Name);
    });

}  // namespace
}  // namespace levrano::imaging
