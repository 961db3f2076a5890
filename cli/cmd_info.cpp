/*
 * Probes each named image and reports its size, bit depth and format. RunInfo parses the words
 * into files and batch options, then hands RunAndWriteResults a task that turns one file into one
 * FileResult. That result holds a text line, a record for the other formats, or the failure in
 * both forms. Bad usage ends with 2 before any file is probed.
 */
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/analysis_options.h"
#include "cli/commands.h"
#include "cli/console_host.h"
#include "cli/file_jobs.h"
#include "cli/report_record.h"
#include "imaging/image_library.h"

namespace levrano::cli {
namespace {

constexpr const char* kInfoUsage = "usage: levrano-cli info FILE... [--format F] [--jobs N]\n";

void PrintInfoHelp(std::ostream& out) {
    out << kInfoUsage
        << "Prints FILE: WIDTHxHEIGHT, BITS-bit, FORMAT for each file, read from its header\n"
           "without decoding the image. --format json adds the compression, the layout, the\n"
           "orientation and the camera and exposure fields of its EXIF data.\n\n"
           "options:\n"
        << BatchOptionsHelp(true);
}

}  // namespace

int RunInfo(const Args& args, Streams io) {
    BatchOptions batch;
    std::vector<std::string> files;
    try {
        // With nullptr for the analysis options, only the batch options remain. The final true has
        // to match the one given to BatchOptionsHelp, so that help and parser agree.
        CommandWords words = ParseCommandWords(args, nullptr, [&](const Args& all, std::size_t& i) {
            return ParseBatchOption(all, i, batch, true);
        });
        if (words.Help) {
            PrintInfoHelp(io.Out);
            return 0;
        }
        if (words.Files.empty()) {
            throw UsageError{"no FILE given"};
        }
        files = std::move(words.Files);
    } catch (const UsageError& e) {
        io.Err << "levrano-cli: info: " << e.Message << '\n' << kInfoUsage;
        return 2;
    }

    const OutputFormat format = batch.Format;
    const FileTask task = [&](const std::string& file, std::size_t /*index*/) {
        FileResult result;
        const imaging::ProbeResult probe = imaging::ProbeBitmap(CorePath(file));
        if (probe.Code != imaging::LoadCode::Ok) {
            // The failure is filled in both as a line and as a record, whatever the format, so
            // either kind of output can show it.
            result.Err = FailureLine(file, probe.Message);
            result.Status = 1;
            result.Record = FailedRecord(file, probe.Message);
            return result;
        }
        if (format == OutputFormat::Text) {
            // A 6000 by 4000 file reads "a.tif: 6000x4000, 16-bit, " and then its label.
            result.Out = EscapeControlBytes(file) + ": " + std::to_string(probe.Header.Width) +
                         'x' + std::to_string(probe.Header.Height) + ", " +
                         std::to_string(probe.Header.BitsPerComponent) + "-bit, " +
                         FormatLabel(probe) + '\n';
        } else {
            result.Record = InfoRecord(file, probe);
        }
        return result;
    };

    return RunAndWriteResults(
        files, batch, format, task, io,
        [](const FileResult& result, std::ostream& out) { out << result.Out; });
}

}  // namespace levrano::cli
