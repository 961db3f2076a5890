#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/tool_arguments.h"

namespace levrano::tools {

/// The operands of the timing tools that take `FILE [RUNS]`: the file's bytes and the runs.
struct FileAndRuns {
    std::vector<std::uint8_t> Bytes;
    int Runs = 5;
};

/// Checks the arguments (see CheckArguments), reads FILE whole and takes RUNS (default 5, at
/// least 1). Gives the exit status when the program is to stop, with its message written.
[[nodiscard]] inline std::optional<int> ReadFileAndRuns(int argc, char** argv,
                                                        std::string_view usage, FileAndRuns& out) {
    if (const auto exit = CheckArguments(argc, argv, usage)) {
        return exit;
    }
    if (argc < 2 || argc > 3) {
        std::fputs(usage.data(), stderr);
        return 2;
    }
    out.Runs = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> handle(std::fopen(argv[1], "rb"),
                                                                 std::fclose);
    if (!handle) {
        std::perror(argv[1]);
        return 1;
    }
    std::uint8_t buffer[1 << 16];
    for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, handle.get())) > 0;) {
        out.Bytes.insert(out.Bytes.end(), buffer, buffer + n);
    }
    if (std::ferror(handle.get()) != 0 || out.Bytes.empty()) {
        std::fprintf(stderr, "%s: cannot read it, or it is empty\n", argv[1]);
        return 1;
    }
    return std::nullopt;
}

}  // namespace levrano::tools
