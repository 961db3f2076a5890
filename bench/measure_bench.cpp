// levrano-cli compare and noise on two 24 Mpx camera raw files against report on one: the two
// commands load both files at once and measure them in one more pass, so that they stay within
// 1.5 times the report. Whole program runs (start, decoding, analysis, output), real time.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;

const fs::path& RawFolder() {
    static const fs::path folder = [] {
        const fs::path made = fs::path(LEVRANO_BENCH_BINARY_DIR) / "bench-data";
        fs::create_directories(made);
        for (const char* seed : {"12", "13"}) {
            const fs::path file = made / (std::string("raw24-") + seed + ".dng");
            if (!fs::exists(file)) {
                const std::string command = std::string(LEVRANO_MAKE_RAW_DNG) + " '" +
                                            file.string() + ".tmp' 6000 4000 " + seed;
                if (std::system(command.c_str()) != 0) {
                    return fs::path();
                }
                fs::rename(file.string() + ".tmp", file);
            }
        }
        return made;
    }();
    return folder;
}

void RunCli(benchmark::State& state, const std::string& arguments) {
    const fs::path folder = RawFolder();
    if (folder.empty()) {
        state.SkipWithError("make_raw_dng failed");
        return;
    }
    const std::string a = (folder / "raw24-12.dng").string();
    const std::string b = (folder / "raw24-13.dng").string();
    std::string command = std::string(LEVRANO_CLI) + " " + arguments;
    for (const auto& [key, file] : {std::pair{"%A", a}, std::pair{"%B", b}}) {
        for (std::size_t at; (at = command.find(key)) != std::string::npos;) {
            command.replace(at, 2, "'" + file + "'");
        }
    }
    command += " > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("levrano-cli failed");
            return;
        }
    }
}

void BM_ReportOneRaw(benchmark::State& state) {
    RunCli(state, "report %A");
}
void BM_CompareTwoRaws(benchmark::State& state) {
    RunCli(state, "compare %A %B");
}
void BM_NoiseTwoRaws(benchmark::State& state) {
    RunCli(state, "noise %A %B");
}

BENCHMARK(BM_ReportOneRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CompareTwoRaws)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NoiseTwoRaws)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
