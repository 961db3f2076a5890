// Feeds arbitrary argument vectors (one argument per line) to the analysis option parser, which
// may only report a bad option by UsageError and must keep every value in its range.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/analysis_options.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using levrano::fuzz::Check;

// Starts with one empty argument and opens another at each newline, so n newlines give n + 1
// arguments: empty input gives one empty string and "a\n" gives "a" and "".
levrano::cli::Args SplitLines(const std::uint8_t* data, std::size_t size) {
    levrano::cli::Args args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    return args;
}

// Gamma is compared in tenths with a margin of 0.01, so float rounding at 1.0 or 2.2 raises no
// alarm; a NaN fails both comparisons and is caught. An unset Burnt passes.
void CheckRanges(const levrano::cli::AnalysisOptions& options) {
    const int bayer = static_cast<int>(options.Bayer);
    Check(bayer >= 1 && bayer <= 4, "Bayer pattern outside 1..4");
    const float tenths = options.Gamma * 10.0F;
    Check(tenths > 9.99F && tenths < 22.01F, "gamma outside 1.0..2.2");
    Check(options.Black >= 0 && options.Black <= 512, "black threshold outside 0..512");
    Check(!options.Burnt || (*options.Burnt >= 0 && *options.Burnt <= 65535),
          "burnt threshold outside 0..65535");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const levrano::cli::Args args = SplitLines(data, size);
    // One object for all arguments, so settings pile up as they would in a real call.
    levrano::cli::AnalysisOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The parser may move i forward by one, onto the option's value; the loop's own step then
        // passes that value.
        const std::size_t before = i;
        try {
            if (levrano::cli::ParseAnalysisOption(args, i, options)) {
                Check(i < args.size() && i <= before + 1, "the parser stepped past its value");
            } else {
                Check(i == before, "the parser moved on an argument it did not take");
            }
        } catch (const levrano::cli::UsageError& error) {
            Check(!error.Message.empty(), "a usage error without a message");
        }
        // Also runs after a UsageError: a refused value must not be left in the options.
        CheckRanges(options);
    }
    // The integer reader on its own, with bounds from the input.
    if (args.size() >= 3) {
        // Lengths of 5 and 70 give -5000 and 6000, since 70 % 64 is 6. Low is at most 0 and high
        // at least 0, so the bounds cannot cross. The cast comes before the minus because negating
        // an unsigned size would wrap.
        const std::int32_t low = -static_cast<std::int32_t>(args[1].size() % 64) * 1000;
        const std::int32_t high = static_cast<std::int32_t>(args[2].size() % 64) * 1000;
        try {
            const std::int32_t value = levrano::cli::ParseIntOption("--n", args[0], low, high);
            Check(value >= low && value <= high, "ParseIntOption gave a value out of range");
        } catch (const levrano::cli::UsageError&) {
        }
    }
    return 0;
}
