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
           "--format json prints one array of objects, --format csv one row per file.\n\n"
           "options:\n"
        << AnalysisOptionsHelp() << BatchOptionsHelp(true);
}

}  // namespace

int RunReport(const Args& args, Streams io) {
    AnalysisOptions options;
    BatchOptions batch;
    std::vector<std::string> files;
    try {
        CommandWords words = ParseCommandWords(
            args, &options,
            [&](const Args& all, std::size_t& i) { return ParseBatchOption(all, i, batch, true); });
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
    const FileTask task = [&](const std::string& file) {
        FileResult result;
        std::ostringstream err;
        ConsoleHost host(err, mark, options.Verbose);
        host.SetFileName(file);
        analysis::AnalysisState state;
        const AnalyseResult analysed = LoadAndAnalyse(state, host, options, file);
        result.Status = ExitStatusOf(analysed);
        if (analysed != AnalyseResult::Ok) {
            result.Record = FailedRecord(file, host.FailureReason());
        } else if (format == OutputFormat::Text) {
            const std::string header = files.size() > 1 ? "==> " + file + " <==\n" : "";
            result.Out = header + host.Caption() + '\n' + host.StatsText() + '\n';
        } else {
            result.Record = ReportRecord(file, state, host.BayerPatternOption());
        }
        result.Err = err.str();
        return result;
    };

    int status = 0;
    bool first = true;
    JsonArrayWriter json(io.Out);
    std::vector<Record> rows;
    const ResultSink sink = [&](FileResult& result) {
        status = std::max(status, result.Status);
        io.Err << result.Err << std::flush;
        if (format == OutputFormat::Json) {
            json.Add(result.Record);
        } else if (format == OutputFormat::Csv) {
            rows.push_back(std::move(result.Record));
        } else if (result.Status == 0) {
            io.Out << (first ? "" : "\n") << result.Out;
            first = false;
        }
        io.Out.flush();
        return io.Out.good();
    };
    RunFileJobs(files, batch.Jobs == 0 ? DefaultJobs() : batch.Jobs, task, sink, io.Err,
                StandardErrorIsTerminal());
    if (format == OutputFormat::Json) {
        json.Finish();
    } else if (format == OutputFormat::Csv) {
        WriteCsv(io.Out, rows);
    }
    io.Out.flush();
    return status;
}

}  // namespace levrano::cli
