// Where levrano-cli's outputs may go: never one name twice in a run, never over an input,
// through symbolic links rather than over them, and nothing half-written left behind.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cli_run.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

/// A 16-bit RGB TIFF; `seed` 0 gives one colour, others a different noise for every seed.
void WriteTiff(const fs::path& path, std::uint32_t width, std::uint32_t height,
               std::uint32_t seed) {
    const TiffFixture fixture = Rgb16Tiff(width, height);
    std::vector<std::uint32_t> samples(std::size_t{width} * height * 3, 20000);
    std::uint32_t state = seed;
    for (std::uint32_t& sample : samples) {
        if (seed != 0) {
            state = state * 1664525U + 1013904223U;
            sample = state >> 16;
        }
    }
    fs::create_directories(path.parent_path());
    WriteTiffFixture(path, fixture, samples);
}

std::vector<std::string> Temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with('.') && name.ends_with(".tmp")) {
            found.push_back(name);
        }
    }
    return found;
}

class CliOutputs : public ::testing::Test {
  protected:
    void SetUp() override {
        if (CliPath().empty() || !fs::exists(CliPath())) {
            GTEST_SKIP() << "LEVRANO_CLI does not name the built levrano-cli";
        }
        folder_ = fs::canonical(ScratchFolder("cli_outputs"));
    }

    [[nodiscard]] CliRun Run(const std::vector<std::string>& args) const {
        CliCall call;
        call.Folder = folder_;
        return RunCli(args, call);
    }

    [[nodiscard]] std::string In(const std::string& name) const {
        return (folder_ / name).generic_string();
    }

    fs::path folder_;
};

// Two inputs that give one output name: the first file writes it, the second fails in one line
// naming both, whatever the jobs; the name is printed once.
struct SharedNameCase {
    const char* Name;
    std::vector<std::string> Inputs;  ///< made as images, in the scratch folder
    std::vector<std::string> Options;
    std::string Output;  ///< the shared name, in the scratch folder
    std::size_t NamesPrinted;
};

class SharedOutputName : public CliOutputs, public ::testing::WithParamInterface<SharedNameCase> {};

TEST_P(SharedOutputName, SecondFileFailsAndTheFirstKeepsTheName) {
    const SharedNameCase& c = GetParam();
    std::vector<std::string> args = c.Options;
    std::uint32_t seed = 1;
    for (const std::string& input : c.Inputs) {
        WriteTiff(folder_ / input, 8, 6, seed++);
        args.push_back(input);
    }
    fs::create_directories(folder_ / "out");
    const CliRun run = Run(args);
    EXPECT_EQ(run.Status, 1) << run.Err;
    const std::string blame = "levrano-cli: " + c.Inputs[1] + ": output '" + In(c.Output) +
                              "' is also the output of '" + c.Inputs[0] + "'";
    const std::vector<std::string> errors = Lines(run.Err);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), blame), 1) << run.Err;
    const std::vector<std::string> printed = Lines(run.Out);
    const std::set<std::string> distinct(printed.begin(), printed.end());
    EXPECT_EQ(distinct.size(), printed.size()) << run.Out;
    EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                            [](const std::string& line) { return line.ends_with(".gif"); }),
              static_cast<std::ptrdiff_t>(c.NamesPrinted))
        << run.Out;
    EXPECT_TRUE(fs::exists(folder_ / c.Output));
}

const std::string kLong(110, 'n');

INSTANTIATE_TEST_SUITE_P(Runs, SharedOutputName,
                         ::testing::Values(SharedNameCase{"plot_raw_and_jpeg_pair",
                                                          {"img.tif", "img.tiff"},
                                                          {"plot", "--jobs", "2"},
                                                          "img_HIS.gif",
                                                          1},
                                           SharedNameCase{"zones_pair",
                                                          {"img.tif", "img.tiff"},
                                                          {"zones", "--jobs", "2"},
                                                          "img_ZON_R.gif",
                                                          4},
                                           SharedNameCase{"zones_output_dir",
                                                          {"c1/a.tif", "c2/a.tif"},
                                                          {"zones", "--output-dir", "out"},
                                                          "out/a_ZON_R.gif",
                                                          4},
                                           SharedNameCase{"plot_names_cut_alike",
                                                          {kLong + "1.tif", kLong + "2.tif"},
                                                          {"plot", "--jobs", "2"},
                                                          std::string(89, 'n') + "..._HIS.gif",
                                                          1}),
                         [](const ::testing::TestParamInfo<SharedNameCase>& testCase) {
                             return std::string(testCase.param.Name);
                         });

// An output that is one of the inputs (the same file, however it is named) is refused and the
// input stays as it was.
struct InputOverwriteCase {
    const char* Name;
    std::vector<std::string> Args;
    std::string Output;  ///< the refused name as given
    std::string Input;   ///< the input it would replace
};

class OutputOverInput : public CliOutputs,
                        public ::testing::WithParamInterface<InputOverwriteCase> {};

TEST_P(OutputOverInput, IsRefusedAndTheInputStays) {
    const InputOverwriteCase& c = GetParam();
    WriteTiff(folder_ / "img.tif", 8, 6, 1);
    fs::create_symlink("img.tif", folder_ / "link.tif");
    std::ofstream(folder_ / "img_ZON_R.gif") << "an input of the run";
    const std::string before = ReadText(folder_ / c.Input);
    const CliRun run = Run(c.Args);
    EXPECT_EQ(run.Status, 1) << run.Err;
    const std::string refusal =
        "levrano-cli: img.tif: output '" + In(c.Output) + "' is the input '" + c.Input + "'";
    EXPECT_NE(run.Err.find(refusal + "\n"), std::string::npos) << run.Err;
    EXPECT_EQ(ReadText(folder_ / c.Input), before);
    EXPECT_TRUE(fs::is_symlink(folder_ / "link.tif"));
    EXPECT_FALSE(fs::exists(folder_ / "img_ZON_G.gif"));  // the file writes none of its maps
}

INSTANTIATE_TEST_SUITE_P(Runs, OutputOverInput,
                         ::testing::Values(InputOverwriteCase{"plot_output_is_the_input",
                                                              {"plot", "-o", "img.tif", "img.tif"},
                                                              "img.tif",
                                                              "img.tif"},
                                           InputOverwriteCase{
                                               "plot_output_links_to_the_input",
                                               {"plot", "--output", "link.tif", "img.tif"},
                                               "link.tif",
                                               "img.tif"},
                                           InputOverwriteCase{"zones_map_is_another_input",
                                                              {"zones", "img.tif", "img_ZON_R.gif"},
                                                              "img_ZON_R.gif",
                                                              "img_ZON_R.gif"}),
                         [](const ::testing::TestParamInfo<InputOverwriteCase>& testCase) {
                             return std::string(testCase.param.Name);
                         });

TEST_F(CliOutputs, DashSendsThePlotAloneToStandardOutput) {
    WriteTiff(folder_ / "img.tif", 8, 6, 1);
    const CliRun run = Run({"plot", "--output", "-", "img.tif"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(run.Out.starts_with("GIF89a")) << run.Out.substr(0, 80);
    EXPECT_TRUE(run.Out.ends_with(";"));
    EXPECT_FALSE(fs::exists(folder_ / "-"));
    EXPECT_FALSE(fs::exists(folder_ / "img_HIS.gif"));
}

// A link as output name (here one like /dev/stdout) is written where it points and stays a link.
TEST_F(CliOutputs, ALinkAsOutputIsWrittenThroughAndStays) {
    WriteTiff(folder_ / "img.tif", 8, 6, 1);
    fs::create_symlink("/proc/self/fd/1", folder_ / "stdout.gif");
    const CliRun run = Run({"plot", "--output", "stdout.gif", "img.tif"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(fs::is_symlink(folder_ / "stdout.gif"));
    EXPECT_EQ(fs::read_symlink(folder_ / "stdout.gif"), fs::path("/proc/self/fd/1"));
    // Standard output is a file here: the plot took its place.
    EXPECT_TRUE(run.Out.starts_with("GIF89a")) << run.Out.substr(0, 80);
    EXPECT_TRUE(Temporaries(folder_).empty());
}

/// How a run with a changed setting ended.
struct Ended {
    int Status = -1;  ///< exit status; -1 when a signal ended it
    int Signal = 0;
    std::string Err;
};

/// Runs levrano-cli in `folder` with standard output a pipe nobody reads (its reading end closed
/// before the program starts) or a file, and the file size limit `fileLimit` bytes (0: none).
Ended RunWith(const std::vector<std::string>& args, const fs::path& folder, bool closedPipe,
              rlim_t fileLimit) {
    Ended ended;
    const fs::path streams = ScratchFolder("cli_outputs_streams");
    const CliArguments raw(args);
    int ends[2] = {-1, -1};
    if (closedPipe) {
        if (::pipe(ends) != 0) {
            ADD_FAILURE() << "no pipe";
            return ended;
        }
        ::close(ends[0]);  // before the start: the first write must find no reader
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = closedPipe
                            ? ends[1]
                            : ::open((streams / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open((streams / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const rlimit limit{fileLimit, fileLimit};
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || ::chdir(folder.c_str()) != 0 ||
            (fileLimit != 0 && ::setrlimit(RLIMIT_FSIZE, &limit) != 0)) {
            ::_exit(127);
        }
        ::execv(raw.Data()[0], raw.Data());
        ::_exit(127);
    }
    if (closedPipe) {
        ::close(ends[1]);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return ended;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "levrano-cli did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ended.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ended.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ended.Err = ReadText(streams / "err");
    return ended;
}

// A write the system refuses (a closed pipe, the file size limit) is a one-line failure with
// exit 1, not a silent death by SIGPIPE or SIGXFSZ, and leaves no temporary.
struct RefusedWriteCase {
    const char* Name;
    std::vector<std::string> Args;
    bool ClosedPipe;
    rlim_t FileLimit;
    std::string Line;  ///< the failure line, last on standard error ('@': the folder)
};

class RefusedWrite : public CliOutputs, public ::testing::WithParamInterface<RefusedWriteCase> {};

TEST_P(RefusedWrite, FailsInOneLineAndLeavesNoTemporary) {
    const RefusedWriteCase& c = GetParam();
    // Noise: maps far larger than the limit.
    WriteTiff(folder_ / "img.tif", 320, 240, 7);
    const Ended ended = RunWith(c.Args, folder_, c.ClosedPipe, c.FileLimit);
    EXPECT_EQ(ended.Signal, 0);
    EXPECT_EQ(ended.Status, 1) << ended.Err;
    const std::vector<std::string> errors = Lines(ended.Err);
    ASSERT_FALSE(errors.empty());
    std::string line = c.Line;
    if (const std::size_t at = line.find('@'); at != std::string::npos) {
        line.replace(at, 1, folder_.generic_string());
    }
    EXPECT_EQ(errors.back(), line) << ended.Err;
    EXPECT_TRUE(Temporaries(folder_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RefusedWrite,
    ::testing::Values(
        RefusedWriteCase{"names_into_a_closed_pipe",
                         {"zones", "img.tif"},
                         true,
                         0,
                         "levrano-cli: standard output: Broken pipe"},
        RefusedWriteCase{"plot_into_a_closed_pipe",
                         {"plot", "--output", "-", "img.tif"},
                         true,
                         0,
                         "levrano-cli: img.tif: Cannot write GIF file '-': writing failed: "
                         "Broken pipe"},
        RefusedWriteCase{"maps_beyond_the_file_size_limit",
                         {"zones", "img.tif"},
                         false,
                         8192,
                         "levrano-cli: img.tif: Cannot write GIF file '@/img_ZON_R.gif': writing "
                         "failed: File too large"}),
    [](const ::testing::TestParamInfo<RefusedWriteCase>& testCase) {
        return std::string(testCase.param.Name);
    });

}  // namespace
}  // namespace levrano::testing
