#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis_state.h"
#include "cli/commands.h"
#include "cli/console_host.h"

namespace levrano::cli {

/// The analysis options shared by report, histogram, plot and zones.
struct AnalysisOptions {
    bool Raw = false;
    std::int16_t Bayer = 1;             ///< 1 RGGB, 2 BGGR, 3 GRBG, 4 GBRG
    float Gamma = 2.2F;                 ///< 1.0..2.2 in steps of 0.1
    std::int32_t Black = 0;             ///< 0..512
    std::optional<std::int32_t> Burnt;  ///< 65024..top level; default: the top level
    bool Verbose = false;               ///< status texts to stderr
};

/// Thrown for a malformed or out-of-range option; main() prints it and exits 2.
struct UsageError {
    std::string Message;
};

/// Takes the analysis option at args[i] (and its value, advancing i) into `options`. Returns
/// false when args[i] is not an analysis option. Throws UsageError on a bad value.
bool ParseAnalysisOption(const Args& args, std::size_t& i, AnalysisOptions& options);

/// Help text lines for the analysis options.
std::string AnalysisOptionsHelp();

/// Reads an integer option value in [low, high]; throws UsageError naming the option and range.
std::int32_t ParseIntOption(const std::string& option, const std::string& value, std::int32_t low,
                            std::int32_t high);

/// The path as the core procedures take it: absolute, with "/" separators.
std::string CorePath(const std::string& path);

/// Outcome of loading and analysing one file.
enum class AnalyseResult { Ok, Failed, UsageError };

/// Loads `path` into `state` with the options applied and runs the analysis, as the window's load
/// command does. Failures go to host (stderr); a --burnt above the file's top level is a usage
/// error (message on io.Err).
AnalyseResult LoadAndAnalyse(analysis::AnalysisState& state, ConsoleHost& host,
                             const AnalysisOptions& options, const std::string& path, Streams io);

}  // namespace levrano::cli
