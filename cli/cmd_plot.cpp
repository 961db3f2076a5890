/*
 * Analyses each file and draws its histogram plot to a GIF beside it, to a chosen path or to
 * standard output. RunPlot first collects the view as typed and tries it on a throwaway state, so
 * bad values end with 2 before any analysis. It then plans the output names and finds conflicts,
 * and runs one task per file: analyse, apply the view, compute the columns, draw. PlotHost learns
 * from the save message whether a plot was written. The sink prints each file's result and keeps
 * the worst status.
 */
#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "analysis/plot_binning.h"
#include "cli/analysis_options.h"
#include "cli/commands.h"
#include "cli/file_jobs.h"
#include "cli/output_claims.h"
#include "plot/plot_render.h"
#include "util/error.h"
#include "util/format.h"
#include "util/naming.h"

namespace levrano::cli {
namespace {

// Has to agree with the message shown on saving: if the two texts differ, PlotHost finds no name
// and RunPlot counts the file as failed.
constexpr std::string_view kSavedPrefix = "Histogram plot saved in '";

/// Remembers the name under which the plot was saved, taken from the save message.
class PlotHost : public ConsoleHost {
  public:
    using ConsoleHost::ConsoleHost;

    void ShowMessage(std::string_view text) override {
        // The message still goes through the normal host, which also counts it for MessageCount.
        ConsoleHost::ShowMessage(text);
        if (text == plot::kPlotWrittenToStandardOutput) {
            savedName_ = std::string(plot::kStandardOutputName);
        } else if (text.starts_with(kSavedPrefix) && text.ends_with('\'')) {
            // Cuts the prefix and the closing quote, so "Histogram plot saved in 'a_HIS.gif'"
            // leaves a_HIS.gif. Quotes inside the name stay, as only the last character is
            // dropped.
            savedName_ = std::string(
                text.substr(kSavedPrefix.size(), text.size() - kSavedPrefix.size() - 1));
        }
    }

    [[nodiscard]] const std::optional<std::string>& SavedName() const { return savedName_; }

  private:
    // Empty until a plot has been saved; RunPlot takes that as the sign of a failed drawing.
    std::optional<std::string> savedName_;
};

// The view as typed. Zooms and sector stay text because their ranges depend on other options, and
// an empty optional means the default. An empty Output means the name derived from the input file.
struct ViewOptions {
    bool Log = false;
    std::optional<std::string> ZoomX;
    std::optional<std::string> ZoomY;
    std::optional<std::string> Sector;
    analysis::PlotDisplayOptions Display;
    std::optional<bool> Divisions;
    bool NoLabels = false;
    bool NoGrid = false;
    std::string Output;
};

constexpr std::string_view kUsage = "usage: levrano-cli plot [options] FILE...\n";

std::string Help() {
    return std::string(kUsage) +
           "Analyses each FILE, draws the histogram plot of the chosen view and saves it as "
           "<stem>_HIS.gif beside it.\nPrints the vertical scale text and the file name.\n\n"
           "analysis options:\n" +
           AnalysisOptionsHelp() +
           "view options:\n"
           "  --log               logarithmic (EV) axis instead of the linear level axis\n"
           "  --zoom-x Z          levels (bins) per column 2^Z: 0..8 linear, 0..4 log "
           "(default 7 / 3)\n"
           "  --zoom-y Z          column heights times 2^Z, 0..16 (default 0)\n"
           "  --sector S          sector 1..the sector count of the zoom (default 1)\n"
           "  --channels RGB      channels shown, any of R, G, B (default RGB)\n"
           "  --lines             lines instead of bars\n"
           "  --empty-levels      highlight levels empty in all three channels\n"
           "  --ev-divisions      draw EV divisions (default: off linear, on log)\n"
           "  --no-ev-divisions   do not draw EV divisions\n"
           "  --no-labels         no level or EV labels\n"
           "  --no-grid           no grid\n"
           "  --output PATH, -o PATH\n"
           "                      write the plot to PATH instead (PNG when PATH ends in .png;\n"
           "                      -: the GIF to standard output, nothing else; one FILE only)\n" +
           BatchOptionsHelp(false);
}

void ParseChannels(const std::string& value, analysis::PlotDisplayOptions& display) {
    // Naming channels replaces the default set, so all three go off first and only the named ones
    // come back: "rg" shows red and green and hides blue. The cleared flags also reveal repeats,
    // since in "RR" the second R finds its flag already set and the value is refused. An empty
    // value is refused too, as it would show nothing.
    display.ShowRed = display.ShowGreen = display.ShowBlue = false;
    bool ok = !value.empty();
    for (const char c : value) {
        bool* flag = nullptr;
        switch (c) {
            case 'R':
            case 'r':
                flag = &display.ShowRed;
                break;
            case 'G':
            case 'g':
                flag = &display.ShowGreen;
                break;
            case 'B':
            case 'b':
                flag = &display.ShowBlue;
                break;
            default:
                break;
        }
        if (flag == nullptr || *flag) {
            ok = false;
            break;
        }
        *flag = true;
    }
    if (!ok) {
        throw UsageError{"--channels must be one or more of R, G, B, each once (got '" + value +
                         "')"};
    }
}

bool ParseViewOption(const Args& args, std::size_t& i, ViewOptions& view) {
    const std::string& arg = args[i];
    // Values are only stored here, so --zoom-x 6 fails in the same way before or after --log.
    // Channels and the output name depend on no other option and are checked at once.
    if (arg == "--log") {
        view.Log = true;
    } else if (arg == "--zoom-x") {
        view.ZoomX = OptionValue(args, i);
    } else if (arg == "--zoom-y") {
        view.ZoomY = OptionValue(args, i);
    } else if (arg == "--sector") {
        view.Sector = OptionValue(args, i);
    } else if (arg == "--channels") {
        ParseChannels(OptionValue(args, i), view.Display);
    } else if (arg == "--lines") {
        view.Display.Lines = true;
    } else if (arg == "--empty-levels") {
        view.Display.EmptyLevels = true;
    } else if (arg == "--ev-divisions") {
        view.Divisions = true;
    } else if (arg == "--no-ev-divisions") {
        view.Divisions = false;
    } else if (arg == "--no-labels") {
        view.NoLabels = true;
    } else if (arg == "--no-grid") {
        view.NoGrid = true;
    } else if (arg == "--output" || arg == "-o") {
        view.Output = OptionValue(args, i);
        if (view.Output.empty()) {
            throw UsageError{"--output needs a file name"};
        }
    } else {
        // Lets RunPlot offer the word to ParseBatchOption next.
        return false;
    }
    return true;
}

/// The file the plot of `file` is saved in; none when it goes to standard output or its name
/// cannot be made (the file then fails by itself).
std::vector<std::string> PlannedOutput(const std::string& file, const std::string& output) {
    // An empty list still takes this file's place in outputs, so the positions there match those
    // in files.
    if (output == plot::kStandardOutputName) {
        return {};
    }
    if (!output.empty()) {
        return {CorePath(output)};
    }
    try {
        return {util::OutputNameFor(CorePath(file), util::kPlotSuffix, nullptr)};
    } catch (const LevranoError&) {
        return {};
    }
}

/// Number of sectors at zoom exponent z (the sector scroll bar's maximum).
std::int32_t SectorCount(bool log, std::int32_t z) {
    const std::int32_t fine = log ? 3 : 7;
    const std::int32_t columns = log ? 16 : 256;
    // Each zoom step halves the columns, and two fewer than that count remain as sectors. Linear
    // zoom 5 gives 256 >> 5 = 8 and so 6 sectors; log zoom 1 gives 16 >> 1 = 8 and also 6. From
    // the default zoom on, 7 linear or 3 log, there is a single sector.
    return z < fine ? std::max(1, (columns >> z) - 2) : 1;
}

/// Puts the view into the state; value ranges depend on the mode and the zoom, so they are
/// checked once all options are read.
void ApplyView(const ViewOptions& view, analysis::AnalysisState& state) {
    // Order matters: the zoom is checked first because it sets the sector range and must be valid
    // before SectorCount shifts by it. At the default zoom the range is 1 to 1, so --sector 2
    // needs a smaller --zoom-x.
    const std::int32_t zoomX = view.ZoomX
                                   ? ParseIntOption("--zoom-x", *view.ZoomX, 0, view.Log ? 4 : 8)
                                   : (view.Log ? 3 : 7);
    const std::int32_t zoomY = view.ZoomY ? ParseIntOption("--zoom-y", *view.ZoomY, 0, 16) : 0;
    const std::int32_t sectors = SectorCount(view.Log, zoomX);
    const std::int32_t sector =
        view.Sector ? ParseIntOption("--sector", *view.Sector, 1, sectors) : 1;
    // LogMode is stored before PlotModeIndex is asked, since that call works from the state; the
    // index then selects the per-mode flags below.
    state.LogMode = view.Log;
    const auto m = static_cast<std::size_t>(analysis::PlotModeIndex(state));
    // Only the fields of the chosen mode are written. The ranges end at 16, so narrowing to 16
    // bits loses nothing.
    if (view.Log) {
        state.ZoomXLog = static_cast<std::int16_t>(zoomX);
        state.ZoomYLog = static_cast<std::int16_t>(zoomY);
        state.SectorLog = sector;
    } else {
        state.ZoomXLinear = static_cast<std::int16_t>(zoomX);
        state.ZoomYLinear = static_cast<std::int16_t>(zoomY);
        state.SectorLinear = sector;
    }
    // Unset differs from false: with neither divisions option given, the state's own default for
    // the mode stays. Labels and grid can only be switched off here.
    if (view.Divisions) {
        state.ShowEVDivisions[m] = *view.Divisions;
    }
    if (view.NoLabels) {
        state.ShowLabels[m] = false;
    }
    if (view.NoGrid) {
        state.ShowGrid[m] = false;
    }
}

}  // namespace

int RunPlot(const Args& args, Streams io) {
    AnalysisOptions analysisOptions;
    ViewOptions view;
    BatchOptions batch;
    std::vector<std::string> files;
    try {
        CommandWords words =
            ParseCommandWords(args, &analysisOptions, [&](const Args& all, std::size_t& i) {
                return ParseViewOption(all, i, view) || ParseBatchOption(all, i, batch, false);
            });
        if (words.Help) {
            io.Out << Help();
            return 0;
        }
        if (words.Files.empty()) {
            throw UsageError{"no FILE given"};
        }
        if (!view.Output.empty() && words.Files.size() > 1) {
            throw UsageError{"--output takes one FILE only (got '" + words.Files[0] + "' and '" +
                             words.Files[1] + "')"};
        }
        files = std::move(words.Files);
        // Check the view before the (possibly long) analysis.
        analysis::AnalysisState probe;
        // The value checks depend on the view alone, not on the state, so a view that passes here
        // passes again in each task.
        ApplyView(view, probe);
    } catch (const UsageError& e) {
        io.Err << "levrano-cli: plot: " << e.Message << '\n' << kUsage;
        return 2;
    }

    // Names depend on the paths and options alone: claimed in file order before any work.
    std::vector<std::vector<std::string>> outputs;
    outputs.reserve(files.size());
    for (const std::string& file : files) {
        outputs.push_back(PlannedOutput(file, view.Output));
    }
    const std::vector<std::string> conflicts = OutputConflicts(files, outputs);
    const bool toStandardOutput = view.Output == plot::kStandardOutputName;

    const std::string mark = util::DecimalMarkFromEnvironment();
    const FileTask task = [&](const std::string& file, std::size_t index) {
        FileResult result;
        std::ostringstream err;
        PlotHost host(err, mark, analysisOptions.Verbose);
        host.SetFileName(file);
        // conflicts runs parallel to files, and an empty text means no conflict. A file with one
        // fails before it is loaded, so its analysis is not wasted and nothing is written.
        if (!conflicts[index].empty()) {
            host.ReportFailure(conflicts[index]);
            result.Status = 1;
            result.Err = err.str();
            return result;
        }
        host.SetPlotOptions(view.Display);
        // State, host and error stream belong to this one call. Several tasks may run at once, and
        // what they share by reference is only read.
        analysis::AnalysisState state;
        result.Status =
            ExitStatusOf(LoadAndAnalyse(state, host, analysisOptions, file, Pixels::Streamed));
        if (result.Status == 0) {
            // The analysis starts from a fresh state; the view goes in afterwards, then the
            // columns of the chosen zoom.
            ApplyView(view, state);
            // The analysis may already have shown messages, so the count is compared with this one
            // and not with zero. Any message from the column computation counts as a failure, and
            // then no plot is drawn.
            const int messagesBeforeBinning = host.MessageCount();
            if (state.LogMode) {
                analysis::ComputeLogPlotColumns(state, host);
            } else {
                analysis::ComputeLinearPlotColumns(state, host);
            }
            if (host.MessageCount() != messagesBeforeBinning) {
                result.Status = 1;
            } else {
                // An empty name and the standard output name must arrive unchanged, as they are
                // markers and not paths; only a real path goes through CorePath.
                plot::DrawHistogramPlot(
                    state, host, CorePath(file), plot::PlotMode::SaveGif,
                    view.Output.empty() || toStandardOutput ? view.Output : CorePath(view.Output));
                if (host.SavedName() && toStandardOutput) {
                    // Standard output carries the picture alone.
                } else if (host.SavedName()) {
                    result.Out =
                        host.ScaleText() + '\n' + EscapeControlBytes(*host.SavedName()) + '\n';
                } else {
                    result.Status = 1;
                }
            }
        }
        result.Err = err.str();
        return result;
    };
    int status = 0;
    // Errors are written before the output of the same file. status is a plain int shared by all
    // calls, so they must not overlap. The return value tells whether standard output still
    // accepts data.
    const ResultSink sink = [&](FileResult& result) {
        status = std::max(status, result.Status);
        io.Err << result.Err << std::flush;
        io.Out << result.Out << std::flush;
        return io.Out.good();
    };
    // A job count of 0 selects DefaultJobs(). The locals captured by task and sink must live until
    // this call returns, and status is read only afterwards.
    RunFileJobs(files, batch.Jobs == 0 ? DefaultJobs() : batch.Jobs, task, sink, io.Err,
                StandardErrorIsTerminal());
    return status;
}

}  // namespace levrano::cli
