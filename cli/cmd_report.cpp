/*
 * Parses the words of the report command and passes a task per file to RunAndWriteResults,
 * together with the batch options and the output format. A task loads and analyses its file with a
 * ConsoleHost and an AnalysisState of its own, then returns status, messages and either text or a
 * record in a FileResult. Text goes out through the writer at the end, json and csv results travel
 * as records. A usage error gives 2 before a task starts.
 */
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis_state.h"
#include "cli/analysis_options.h"
#include "cli/commands.h"
#include "cli/console_host.h"
#include "cli/file_jobs.h"
#include "cli/report_record.h"
#include "util/format.h"

namespace levrano::cli {
namespace {

constexpr const char* kReportUsage = "usage: levrano-cli report [options] FILE...\n";

void PrintReportHelp(std::ostream& out) {
    out << kReportUsage
        << "Loads each file, analyses it as the window does and prints the image caption and\n"
           "the statistics report. With several files each report starts with ==> FILE <==.\n"
           "--format json prints one array of objects, --format csv one row per file; both\n"
           "always carry the sample statistics.\n\n"
           "options:\n"
        << AnalysisOptionsHelp() << BatchOptionsHelp(true)
        << "  --stats             close the text report with the sample statistics\n";
}

}  // namespace

int RunReport(const Args& args, Streams io) {
    AnalysisOptions options;
    BatchOptions batch;
    bool sampleStatistics = false;
    std::vector<std::string> files;
    try {
        CommandWords words =
            ParseCommandWords(args, &options, [&](const Args& all, std::size_t& i) {
                // The command's own option is tried first; true tells the parser that the word was
                // taken. Other words go on to the batch options.
                if (all[i] == "--stats") {
                    sampleStatistics = true;
                    return true;
                }
                return ParseBatchOption(all, i, batch, true);
            });
        if (words.Help) {
            PrintReportHelp(io.Out);
            return 0;
        }
        if (words.Files.empty()) {
            throw UsageError{"no FILE given"};
        }
        files = std::move(words.Files);
    } catch (const UsageError& e) {
        io.Err << "levrano-cli: report: " << e.Message << '\n' << kReportUsage;
        return 2;
    }

    const std::string mark = util::DecimalMarkFromEnvironment();
    const OutputFormat format = batch.Format;
    const FileTask task = [&](const std::string& file, std::size_t /*index*/) {
        FileResult result;
        std::ostringstream err;
        ConsoleHost host(err, mark, options.Verbose);
        host.SetFileName(file);
        // Only the text report needs the switch, since the json and csv records carry these
        // statistics anyway.
        host.SetSampleStatistics(sampleStatistics && format == OutputFormat::Text);
        analysis::AnalysisState state;
        const AnalyseResult analysed = LoadAndAnalyse(state, host, options, file, Pixels::Streamed);
        result.Status = ExitStatusOf(analysed);
        if (analysed != AnalyseResult::Ok) {
            result.Record = FailedRecord(file, host.FailureReason());
        } else if (format == OutputFormat::Text) {
            // A single file gets no header. Escaping keeps a name that holds a line break on one
            // header line.
            const std::string header =
                files.size() > 1 ? "==> " + EscapeControlBytes(file) + " <==\n" : "";
            result.Out = header + host.Caption() + '\n' + host.StatsText() + '\n';
        } else {
            result.Record = ReportRecord(file, state, host.BayerPatternOption());
        }
        result.Err = err.str();
        return result;
    };

    // A failed file writes no text here and leaves the flag alone: if file 1 fails and 2 and 3
    // succeed, 2 starts without a blank line and 3 gets one before it.
    bool first = true;
    return RunAndWriteResults(files, batch, format, task, io,
                              [&first](const FileResult& result, std::ostream& out) {
                                  if (result.Status == 0) {
                                      out << (first ? "" : "\n") << result.Out;
                                      first = false;
                                  }
                              });
}

}  // namespace levrano::cli
