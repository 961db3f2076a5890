#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis_state.h"
#include "analysis/bayer.h"
#include "cli/commands.h"
#include "cli/console_host.h"

namespace levrano::cli {

/// The analysis options shared by report, histogram, plot and zones.
struct AnalysisOptions {
    bool Raw = false;
    analysis::Bayer Bayer = analysis::Bayer::Rggb;
    bool BayerGiven = false;  ///< --bayer was given (camera raws: else the file's)
    float Gamma = 2.2F;       ///< 1.0..2.2 in steps of 0.1
    bool GammaGiven = false;  ///< --gamma was given (camera raws: else 1.0)
    bool KeepBlack = false;   ///< camera raws: the stored values, black kept
    bool RgbPixels = false;   ///< camera raws: analyse LibRaw's RGB rendering (--rgb, zones)
    /// Streamed pictures: count the sets of clipped channels (state.Clipping); off for a
    /// command that never uses them.
    bool ClippingSets = true;
    std::int32_t Black = 0;             ///< 0..512
    std::optional<std::int32_t> Burnt;  ///< 65024..top level; default: the top level
    bool Verbose = false;               ///< status texts to stderr
    /// Image pixels analysed (upright orientation); the whole image when unset.
    std::optional<analysis::ImageRegion> Region;
};

/// Thrown for a malformed or out-of-range option; main() prints it and exits 2.
struct UsageError {
    std::string Message;
};

/// Outcome of loading and analysing one file.
enum class AnalyseResult { Ok, Failed, UsageError };

/// The value after the option at args[i] (advancing i); throws UsageError when there is none.
const std::string& OptionValue(const Args& args, std::size_t& i);

/// Takes the option at args[i] (and its value, advancing i); false when it is not one of its own.
using OptionParser = std::function<bool(const Args& args, std::size_t& i)>;

/// A command's words once the options are taken out.
struct CommandWords {
    bool Help = false;               ///< --help or -h: nothing else was read
    std::vector<std::string> Files;  ///< in order; everything after "--" is a file
};

/// Reads a command's words: --help/-h, the analysis options into `options` (none when it is
/// null), the command's own options through `own` (may be empty), "--", and the files. An
/// option's value is the next word, or written onto it: "--name=value", and for a one-letter
/// option "-xVALUE"; a flag given "--name=value" throws UsageError "option --name takes no
/// value". Any other word that starts with '-' throws UsageError "unknown option '...'".
CommandWords ParseCommandWords(const Args& args, AnalysisOptions* options,
                               const OptionParser& own = {});

/// How report and info print what they find.
enum class OutputFormat : std::uint8_t { Text, Json, Csv };

/// "text", "json" or "csv" as the value of `option`; anything else is a usage error.
OutputFormat ParseOutputFormat(const std::string& option, const std::string& value);

/// The options of the commands that take several files.
struct BatchOptions {
    unsigned Jobs = 0;  ///< files analysed at once; 0 until set: the number of processors
    OutputFormat Format = OutputFormat::Text;
};

/// Takes --jobs N (and --format F when `formats`) at args[i] into `batch`; false when args[i] is
/// neither. Throws UsageError on a bad value.
bool ParseBatchOption(const Args& args, std::size_t& i, BatchOptions& batch, bool formats);

/// Help text lines for --jobs (and --format when `formats`).
std::string BatchOptionsHelp(bool formats);

/// The one FILE of a command that takes exactly one; throws UsageError otherwise.
std::string SingleFile(const std::vector<std::string>& files);

/// Exit status of a command after LoadAndAnalyse: 0 Ok, 1 Failed, 2 UsageError.
int ExitStatusOf(AnalyseResult result);

/// Takes the analysis option at args[i] (and its value, advancing i) into `options`. Returns
/// false when args[i] is not an analysis option. Throws UsageError on a bad value.
bool ParseAnalysisOption(const Args& args, std::size_t& i, AnalysisOptions& options);

/// Help text lines for the analysis options; without --raw and --bayer when `rawOptions` is
/// false (commands that refuse RAW mode).
std::string AnalysisOptionsHelp(bool rawOptions = true);

/// Reads an integer option value in [low, high]; throws UsageError naming the option and range.
std::int32_t ParseIntOption(const std::string& option, const std::string& value, std::int32_t low,
                            std::int32_t high);

/// The path as the core procedures take it: absolute, with "/" separators, its folder resolved
/// through the file system (util::ResolvedPath).
std::string CorePath(const std::string& path);

/// Whether a command needs the pixels after the analysis.
enum class Pixels : std::uint8_t {
    Held,      ///< the decoded picture stays in state.Bitmap
    Streamed,  ///< tables only: files that can be are read row by row, never held
};

/// Loads `path` into `state` with the options applied and runs the analysis, as the window's load
/// command does. Failures go to the host (one line each, the reason kept in the host); a --burnt
/// above the file's top level and a --region outside the image are usage errors reported the
/// same way. Streamed, the tables, figures and texts are those of the held picture.
/// `alsoRows`, when given, is called with the state just before the analysis; the sink it
/// returns (when not null) takes a streamed picture's rows in the analysis's own pass.
using AlsoRows = std::function<imaging::RowSink*(const analysis::AnalysisState& state)>;
AnalyseResult LoadAndAnalyse(analysis::AnalysisState& state, ConsoleHost& host,
                             const AnalysisOptions& options, const std::string& path,
                             Pixels pixels = Pixels::Held, const AlsoRows& alsoRows = {});

}  // namespace levrano::cli
