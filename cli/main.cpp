/*
 * Looks up the first argument in a table of commands and runs the match with the arguments after
 * it. Standard output goes through a buffer of the tool's own on descriptor 1, so that a failed
 * write can be noticed at the end and turned into the exit status. Help and version end with 0, a
 * missing or unknown command with 2, and otherwise the command's own status counts unless the
 * output failed.
 */
#include <array>
#include <iostream>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/standard_output.h"
#include "util/interrupt_cleanup.h"
#include "util/product.h"

namespace {

using levrano::cli::Args;
using levrano::cli::Streams;

struct Command {
    std::string_view Name;
    int (*Run)(const Args&, Streams);
    std::string_view Summary;
};

// The usage text lists the commands in this order, and each summary repeats its command's name, so
// a renamed command needs both changed.
constexpr std::array kCommands{
    Command{"info", &levrano::cli::RunInfo, "info FILE...            size, depth and format"},
    Command{"report", &levrano::cli::RunReport,
            "report [opts] FILE...   caption and statistics report (text, JSON, CSV)"},
    Command{"histogram", &levrano::cli::RunHistogram,
            "histogram [opts] FILE   histogram as CSV (--log: EV bins)"},
    Command{"plot", &levrano::cli::RunPlot, "plot [options] FILE...  histogram plot as GIF or PNG"},
    Command{"zones", &levrano::cli::RunZones,
            "zones [options] FILE... the four Zone System maps as GIF or PNG"},
    Command{"compare", &levrano::cli::RunCompare,
            "compare [options] A B   exposure difference of B against A per channel"},
    Command{"noise", &levrano::cli::RunNoise,
            "noise [options] A B     temporal and fixed-pattern noise of a pair of frames"},
    Command{"clipping", &levrano::cli::RunClipping,
            "clipping [opts] FILE    the picture with its clipped pixels marked (PNG, counts)"},
    Command{"sheet", &levrano::cli::RunSheet,
            "sheet [opts] FILE...    a contact sheet of the files as one HTML page"},
};

void PrintUsage(std::ostream& out) {
    out << "usage: levrano-cli COMMAND [options] FILE...\n\ncommands:\n";
    for (const auto& command : kCommands) {
        out << "  " << command.Summary << '\n';
    }
    out << "\nlevrano-cli COMMAND --help shows the options of a command; levrano-cli --version\n"
           "the version.\n";
}

int RunCommand(int argc, char** argv, std::ostream& out) {
    // The usage goes to standard error here, as it does for an unknown word; when asked for, it
    // goes to standard output.
    if (argc < 2) {
        PrintUsage(std::cerr);
        return 2;
    }
    const std::string_view word = argv[1];
    if (word == "--help" || word == "-h" || word == "help") {
        PrintUsage(out);
        return 0;
    }
    if (word == "--version" || word == "-V") {
        out << "levrano-cli " << levrano::kProductVersion << '\n';
        return 0;
    }
    // Skips the program's name and the command word; the check on argc above keeps argv + 2 within
    // the array.
    const Args args(argv + 2, argv + argc);
    for (const auto& command : kCommands) {
        if (command.Name == word) {
            return command.Run(args, Streams{out, std::cerr});
        }
    }
    std::cerr << "levrano-cli: unknown command '" << word << "'\n";
    PrintUsage(std::cerr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    levrano::util::InstallInterruptCleanup();
    // A closed pipe (| head) or the file size limit then fails a write with a message.
    levrano::util::IgnoreFailedWriteSignals();
    levrano::cli::ReserveStandardDescriptors();
    levrano::cli::DescriptorBuffer buffer(1);
    std::ostream out(&buffer);
    int status = RunCommand(argc, argv, out);
    // Text still held in the buffer has to be written before the error is read, or a failure of
    // the last write would go unreported.
    out.flush();
    if (buffer.Error() != 0) {
        std::cerr << levrano::cli::StandardOutputFailure(buffer.Error()) << '\n';
        // Replaces whatever the command returned, so a run whose output was cut short does not end
        // with 0.
        status = 1;
    }
    return status;
}
