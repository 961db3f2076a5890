/*
 * Prints the per-level or the log histogram of one file as CSV. RunHistogram reads the words, has
 * LoadAndAnalyse fill the tables of the analysis state, and hands one of them to WriteCsv with its
 * header. Only tables are needed, so the picture may be streamed and not held.
 */
#include <array>
#include <charconv>
#include <ostream>
#include <string>

#include "analysis/analysis_state.h"
#include "cli/analysis_options.h"
#include "cli/commands.h"
#include "cli/console_host.h"
#include "util/format.h"

namespace levrano::cli {
namespace {

constexpr const char* kHistogramUsage = "usage: levrano-cli histogram [options] [--log] FILE\n";

void PrintHistogramHelp(std::ostream& out) {
    out << kHistogramUsage
        << "Prints the per-level histogram of FILE as CSV: level,R,G,B and 65536 rows (levels\n"
           "0..65535). With --log: bin,R,G,B and 4096 rows of the EV histogram (256 bins per "
           "EV).\n\n"
           "options:\n"
           "  --log               the log (EV) histogram instead of the levels\n"
        << AnalysisOptionsHelp();
}

/// "index,r,g,b\n" for every row of `table`.
void WriteCsv(std::ostream& out, const char* header, const analysis::ChannelTable& table) {
    std::string text = header;
    text += '\n';
    // Room for 24 characters a row, about 1.5 MB for 65536 rows, spares repeated growth; a longer
    // text still grows by itself.
    text.reserve(table[0].size() * 24);
    std::array<char, 16> buffer{};
    auto append = [&](std::int64_t value) {
        const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
        // to_chars writes no terminating zero, so result.ptr marks the end of the digits.
        text.append(buffer.data(), result.ptr);
    };
    // The first channel sets the number of rows, so the others must be at least as long. Counts of
    // 5, 7 and 3 at index 12 become "12,5,7,3".
    for (std::size_t i = 0; i < table[0].size(); ++i) {
        append(static_cast<std::int64_t>(i));
        for (const auto& channel : table) {
            text += ',';
            append(channel[i]);
        }
        text += '\n';
    }
    out << text;
}

}  // namespace

int RunHistogram(const Args& args, Streams io) {
    AnalysisOptions options;
    bool log = false;
    std::string file;
    try {
        const CommandWords words =
            ParseCommandWords(args, &options, [&](const Args& all, std::size_t& i) {
                if (all[i] != "--log") {
                    return false;
                }
                // Leaves i alone, which marks --log as a flag, so ParseCommandWords refuses
                // "--log=1".
                log = true;
                return true;
            });
        if (words.Help) {
            PrintHistogramHelp(io.Out);
            return 0;
        }
        file = SingleFile(words.Files);
    } catch (const UsageError& e) {
        io.Err << "levrano-cli: histogram: " << e.Message << '\n' << kHistogramUsage;
        return 2;
    }

    ConsoleHost host(io.Err, util::DecimalMarkFromEnvironment(), options.Verbose);
    host.SetFileName(file);
    analysis::AnalysisState state;
    const AnalyseResult result = LoadAndAnalyse(state, host, options, file, Pixels::Streamed);
    if (result != AnalyseResult::Ok) {
        return ExitStatusOf(result);
    }
    if (log) {
        WriteCsv(io.Out, "bin,R,G,B", state.LogHisto);
    } else {
        WriteCsv(io.Out, "level,R,G,B", state.Histo);
    }
    // Flushed before the test so that a failed write shows in the exit status.
    io.Out.flush();
    return io.Out.good() ? 0 : 1;
}

}  // namespace levrano::cli
