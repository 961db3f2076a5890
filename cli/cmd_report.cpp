#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "analysis/analysis_state.h"
#include "cli/analysis_options.h"
#include "cli/commands.h"
#include "cli/console_host.h"
#include "util/format.h"

namespace levrano::cli {
namespace {

constexpr const char* kReportUsage = "usage: levrano-cli report [options] FILE...\n";

void PrintReportHelp(std::ostream& out) {
    out << kReportUsage
        << "Loads each file, analyses it as the window does and prints the image caption and\n"
           "the statistics report. With several files each report starts with ==> FILE <==.\n\n"
           "options:\n"
        << AnalysisOptionsHelp();
}

}  // namespace

int RunReport(const Args& args, Streams io) {
    AnalysisOptions options;
    std::vector<std::string> files;
    try {
        CommandWords words = ParseCommandWords(args, options);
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

    ConsoleHost host(io.Err, util::DecimalMarkFromEnvironment(), options.Verbose);
    int status = 0;
    bool first = true;
    for (const auto& file : files) {
        analysis::AnalysisState state;
        const AnalyseResult result = LoadAndAnalyse(state, host, options, file, io);
        if (result != AnalyseResult::Ok) {
            status = std::max(status, ExitStatusOf(result));
            io.Err << "levrano-cli: " << file << ": no report\n";
            continue;
        }
        if (files.size() > 1) {
            io.Out << (first ? "" : "\n") << "==> " << file << " <==\n";
        }
        first = false;
        io.Out << host.Caption() << '\n' << host.StatsText() << '\n';
        io.Out.flush();
    }
    return status;
}

}  // namespace levrano::cli
