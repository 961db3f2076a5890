/*
 * Writes the zone maps of each file, prints their names and, when asked, adds the shares per zone.
 * The arguments are settled first, then the names of all maps are claimed in file order, and only
 * then do the jobs start. A task tries to have the maps painted during the analysis pass and falls
 * back to a separate calculation on the analysed state. Its result travels as text or as a record
 * to RunAndWriteResults.
 */
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>

#include "cli/analysis_options.h"
#include "cli/commands.h"
#include "cli/console_host.h"
#include "cli/file_jobs.h"
#include "cli/output_claims.h"
#include "cli/report_record.h"
#include "util/error.h"
#include "util/format.h"
#include "zones/zone_maps.h"
#include "zones/zone_names.h"

namespace levrano::cli {
namespace {

constexpr const char* kUsage =
    "usage: levrano-cli zones [analysis options] [--system A|D] [--no-key] [--format gif|png] "
    "[--output-dir DIR] [--shares] [--shares-format F] FILE...\n";

void PrintHelp(std::ostream& out) {
    out << kUsage
        << "Writes the red, green, blue and luminance Zone System maps of each FILE as GIF (or\n"
           "PNG) files beside it (FILE_ZON_R.gif, _G, _B, _L) and prints their names.\n\n"
           "  --system A|D        A: Ansel Adams' eleven zones (default); D: digital 16-bit,\n"
           "                      16 one-stop zones plus black (blue) and burnt (red)\n"
           "  --no-key            no key bar beside the map\n"
           "  --format gif|png    file format of the maps (default gif)\n"
           "  --output-dir DIR    write the maps into DIR instead\n"
           "  --shares            then print the share of pixels and the distinct levels of\n"
           "                      every zone in each map\n"
           "  --shares-format F   text (default), json or csv: the shares (and the names of\n"
           "                      the maps) as one record per file; implies --shares\n"
        << AnalysisOptionsHelp(false) << BatchOptionsHelp(false);
}

// The arguments once parsed; the tasks only read them. The defaults here are those the help text
// promises, so the two have to be changed together.
struct ZonesOptions {
    AnalysisOptions Analysis;
    BatchOptions Batch;
    bool AnselAdams = true;
    bool KeyBar = true;
    bool Shares = false;
    OutputFormat SharesFormat = OutputFormat::Text;
    zones::ZoneMapFormat Format = zones::ZoneMapFormat::Gif;
    std::string OutputDir;
    std::vector<std::string> Files;
};

// Returns false when help was asked for.
bool ParseZonesArgs(const Args& args, ZonesOptions& options, std::ostream& out) {
    CommandWords words =
        ParseCommandWords(args, &options.Analysis, [&](const Args& all, std::size_t& i) {
            const std::string& arg = all[i];
            if (arg == "--system") {
                const std::string& value = OptionValue(all, i);
                if (value != "A" && value != "D") {
                    throw UsageError{
                        "--system must be A (Ansel Adams) or D (digital 16-bit) (got '" + value +
                        "')"};
                }
                options.AnselAdams = value == "A";
            } else if (arg == "--no-key") {
                options.KeyBar = false;
            } else if (arg == "--shares") {
                options.Shares = true;
            } else if (arg == "--shares-format") {
                options.SharesFormat = ParseOutputFormat(arg, OptionValue(all, i));
                // The record is made from the shares, so choosing a format must switch on their
                // calculation too; otherwise they would stay at their initial values.
                options.Shares = true;
            } else if (arg == "--format") {
                const std::string& value = OptionValue(all, i);
                if (value != "gif" && value != "png") {
                    throw UsageError{"--format must be gif or png (got '" + value + "')"};
                }
                options.Format =
                    value == "png" ? zones::ZoneMapFormat::Png : zones::ZoneMapFormat::Gif;
            } else if (arg == "--output-dir") {
                const std::string& value = OptionValue(all, i);
                std::error_code ec;
                // With the error code, a path that cannot be examined is refused as a usage error
                // instead of raising a filesystem exception. Unlike the sheet command's assets
                // folder, this one is not created.
                if (value.empty() || !std::filesystem::is_directory(value, ec)) {
                    throw UsageError{"--output-dir must be an existing folder (got '" + value +
                                     "')"};
                }
                options.OutputDir = CorePath(value);
            } else {
                // Words not known here go to the batch options, whose answer decides whether the
                // word was taken; the branches above all end in true.
                return ParseBatchOption(all, i, options.Batch, false);
            }
            return true;
        });
    if (words.Help) {
        PrintHelp(out);
        return false;
    }
    if (words.Files.empty()) {
        throw UsageError{"no FILE given"};
    }
    options.Files = std::move(words.Files);
    // Checked after the whole line is parsed, so the place of --raw among the words does not
    // matter, and help is still given when both are present.
    if (options.Analysis.Raw) {
        // As in the window, where RAW mode disables the Zones button: sensor data has one value
        // per site, the maps need red, green and blue at every pixel.
        throw UsageError{"--raw does not apply: the maps need RGB pixels"};
    }
    options.Analysis.RgbPixels = true;      // camera raw files: LibRaw's linear rendering
    options.Analysis.ClippingSets = false;  // the maps never show them
    return true;
}

}  // namespace

int RunZones(const Args& args, Streams io) {
    ZonesOptions options;
    try {
        if (!ParseZonesArgs(args, options, io.Out)) {
            return 0;
        }
    } catch (const UsageError& e) {
        io.Err << "levrano-cli: zones: " << e.Message << '\n' << kUsage;
        return 2;
    }
    // The map names depend on the paths and options alone: claimed in file order before any
    // work, so that no map is written twice in a run, whatever the jobs.
    std::vector<std::vector<std::string>> outputs(options.Files.size());
    for (std::size_t i = 0; i < options.Files.size(); ++i) {
        try {
            for (const char letter : zones::kMapLetters) {
                // The task below builds the names to print from the same path, letter, folder and
                // format. The two calls must stay alike, or the names claimed here would not be
                // the names shown.
                outputs[i].push_back(zones::ZoneMapName(CorePath(options.Files[i]), letter,
                                                        options.OutputDir, nullptr,
                                                        zones::ZoneMapExtension(options.Format)));
            }
        } catch (const LevranoError&) {
            outputs[i].clear();  // no name can be made: the file fails by itself
        }
    }
    const std::vector<std::string> conflicts = OutputConflicts(options.Files, outputs);

    const std::string mark = util::DecimalMarkFromEnvironment();
    const FileTask task = [&](const std::string& file, std::size_t index) {
        FileResult result;
        std::ostringstream err;
        ConsoleHost host(err, mark, options.Analysis.Verbose);
        host.SetFileName(file);
        analysis::AnalysisState state;
        // A streamed picture's maps are painted as the analysis reads it, when it can be.
        std::optional<zones::ZoneMapsInPass> inPass;
        const AlsoRows alsoRows = [&](const analysis::AnalysisState& before) {
            inPass.emplace(before, host, CorePath(file), options.AnselAdams, options.KeyBar,
                           options.OutputDir, options.Format, options.Shares);
            return inPass->Sink();
        };
        // A file with a conflict is neither loaded nor painted, so it cannot overwrite the maps of
        // another file.
        if (!conflicts[index].empty()) {
            host.ReportFailure(conflicts[index]);
            result.Status = 1;
        } else {
            result.Status = ExitStatusOf(
                LoadAndAnalyse(state, host, options.Analysis, file, Pixels::Streamed, alsoRows));
        }
        if (result.Status == 0) {
            const std::string path = CorePath(file);
            zones::ZoneShares shares;
            // Null unless shares were asked for; both ways of making the maps get the same pointer
            // and so fill the same object.
            zones::ZoneShares* const wanted = options.Shares ? &shares : nullptr;
            // There are two ways to an empty result: no painting was begun in the pass, or Finish
            // gave none. Both lead to the calculation below, while a result of Failed does not and
            // ends the file as failed.
            std::optional<analysis::Outcome> made =
                inPass ? inPass->Finish(state, host, true, wanted) : std::nullopt;
            if (!made) {
                made =
                    zones::CalculateEVZones(state, host, path, options.AnselAdams, options.KeyBar,
                                            options.OutputDir, options.Format, wanted);
            }
            if (*made == analysis::Outcome::Failed) {
                result.Status = 1;
            } else {
                Record maps = Record::object();
                for (const char letter : zones::kMapLetters) {
                    std::string name = zones::ZoneMapName(path, letter, options.OutputDir, nullptr,
                                                          zones::ZoneMapExtension(options.Format));
                    // The name is printed before the next line moves it into the record, where it
                    // is stored under its map letter.
                    result.Out += EscapeControlBytes(name) + '\n';
                    maps[std::string(1, letter)] = std::move(name);
                }
                // For json and csv the shares go into the record; for text they follow the names
                // after a blank line, with the host's decimal mark and plain line feeds.
                if (options.SharesFormat != OutputFormat::Text) {
                    result.Record = ZoneSharesRecord(file, std::move(maps), shares);
                } else if (options.Shares) {
                    result.Out +=
                        '\n' + ToUnixLineEnds(zones::ZoneSharesText(shares, host.DecimalMark())) +
                        '\n';
                }
            }
        }
        // Placed after all steps, so that a conflict, a failed analysis and failed maps all end in
        // the same kind of record.
        if (result.Status != 0) {
            result.Record = FailedRecord(file, host.FailureReason());
        }
        result.Err = err.str();
        return result;
    };
    return RunAndWriteResults(
        options.Files, options.Batch, options.SharesFormat, task, io,
        [](const FileResult& result, std::ostream& out) { out << result.Out; });
}

}  // namespace levrano::cli
