/*
 * Analyses one file, writes its picture as a PNG with the clipped pixels marked, and prints how
 * many cells or pixels each set of clipped channels covers. RunClipping checks the words and the
 * output path first, then decodes the shown picture on another thread while LoadAndAnalyse works;
 * a camera raw's rendering starts in a further task just before the analysis. The results meet
 * when the futures are read. The rendering task reads the analysis state, which must therefore
 * outlive it.
 */
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "analysis/clipping_marks.h"
#include "cli/analysis_options.h"
#include "cli/commands.h"
#include "cli/console_host.h"
#include "cli/output_claims.h"
#include "cli/report_record.h"
#include "imaging/output_files.h"
#include "imaging/raster_component.h"
#include "imaging/readers.h"
#include "util/error.h"
#include "util/format.h"

namespace levrano::cli {
namespace {

constexpr std::string_view kUsage =
    "usage: levrano-cli clipping [options] --output OUT.png FILE\n"
    "       levrano-cli clipping [options] --format json FILE\n";

/// The output name that sends the PNG to standard output.
constexpr std::string_view kStandardOutputName = "-";

std::string Help() {
    return std::string(kUsage) +
           "Analyses FILE and writes its picture, as the window shows it but at the full image\n"
           "size (a camera raw: its rendering, one pixel per sensor site), with the clipped\n"
           "pixels marked as the window's Clipping view marks them: each set of burnt channels\n"
           "in its own colour (R red, G green, B blue, RG yellow, RB magenta, GB cyan, RGB orange\n"
           "and black stripes), black pixels in a blue and white checker. In RAW mode the marks\n"
           "are those of the 2x2 cells of sensor sites (the pattern's cell for other layouts).\n"
           "Prints the counts of each set of clipped channels.\n\n"
           "options:\n"
           "  --output PATH, -o PATH\n"
           "                      write the marked picture to PATH as PNG (-: to standard\n"
           "                      output, nothing else)\n"
           "  --format F          text (default) or json: the cells (RAW) or pixels (RGB) whose\n"
           "                      clipped channels are exactly R, G, B, RG, RB, GB or RGB, at or\n"
           "                      above the burnt threshold and at or under the black one\n"
           "analysis options:\n" +
           AnalysisOptionsHelp();
}

// Rounds to two decimals by way of hundredths: 1 of 3 is 33.333..., scaled to 3333.33, rounded to
// 3333 and divided back to 33.33. A total of 0 gives 0 and avoids the division.
std::string Percent(std::int64_t count, std::int64_t total, const std::string& mark) {
    const double share =
        total == 0 ? 0.0 : 100.0 * static_cast<double>(count) / static_cast<double>(total);
    return util::FormatShortest(util::RoundHalfEven(share * 100.0) / 100.0, mark) + "%";
}

// The names come from kChannelSetNames by position, so both arrays of seven counts must keep its
// order. Each share is taken of counts.Units, so a block need not add up to 100 percent when some
// units are not clipped.
std::string TextCounts(const analysis::ClippingCounts& counts, const std::string& mark) {
    const std::string unit = counts.Cells ? " cells" : " pixels";
    std::string text;
    const auto lines = [&](const char* title, const std::array<std::int64_t, 7>& sets) {
        text += title;
        text += '\n';
        for (std::size_t i = 0; i < sets.size(); ++i) {
            text += "  " + std::string(analysis::kChannelSetNames[i]) + ": " +
                    std::to_string(sets[i]) + unit + " (" + Percent(sets[i], counts.Units, mark) +
                    ")\n";
        }
    };
    lines("Clipped channels (burnt):", counts.Highlights);
    lines("Clipped channels (black):", counts.Shadows);
    return text;
}

Record JsonCounts(const std::string& file, const analysis::ClippingCounts& counts,
                  const std::string& output) {
    Record record{{"file", file}};
    record["units"] = counts.Cells ? "cells" : "pixels";
    record["count"] = counts.Units;
    AddClippingCounts(record, counts);
    if (!output.empty()) {
        record["output"] = output;
    }
    return record;
}

}  // namespace

int RunClipping(const Args& args, Streams io) {
    AnalysisOptions options;
    std::string output;
    OutputFormat format = OutputFormat::Text;
    std::string file;
    try {
        const CommandWords words =
            ParseCommandWords(args, &options, [&](const Args& all, std::size_t& i) {
                if (all[i] == "--output" || all[i] == "-o") {
                    output = OptionValue(all, i);
                    // An empty output means further down that no picture was asked for, so an
                    // empty name can't be accepted as a path.
                    if (output.empty()) {
                        throw UsageError{"--output needs a file name"};
                    }
                    return true;
                }
                if (all[i] == "--format") {
                    const std::string& value = OptionValue(all, i);
                    format = ParseOutputFormat("--format", value);
                    if (format == OutputFormat::Csv) {
                        throw UsageError{"--format must be text or json (got 'csv')"};
                    }
                    return true;
                }
                return false;
            });
        if (words.Help) {
            io.Out << Help();
            return 0;
        }
        file = SingleFile(words.Files);
        if (output.empty() && format != OutputFormat::Json) {
            throw UsageError{"--output PATH is needed (or --format json for the counts alone)"};
        }
        // The PNG and the JSON would otherwise run together in one stream.
        if (output == kStandardOutputName && format == OutputFormat::Json) {
            throw UsageError{
                "--output - sends the picture alone to standard output; it takes "
                "no --format json"};
        }
    } catch (const UsageError& e) {
        io.Err << "levrano-cli: clipping: " << e.Message << '\n' << kUsage;
        return 2;
    }

    const bool toStandardOutput = output == kStandardOutputName;
    const std::string mark = util::DecimalMarkFromEnvironment();
    ConsoleHost host(io.Err, mark, options.Verbose);
    host.SetFileName(file);
    std::string target;
    if (!output.empty() && !toStandardOutput) {
        // The target stays empty for standard output and for a run without --output. Checking for
        // conflicts before the input is loaded means that a refused path costs no decoding.
        target = CorePath(output);
        const std::vector<std::string> conflicts = OutputConflicts({file}, {{target}});
        if (!conflicts[0].empty()) {
            host.ReportFailure(conflicts[0]);
            return 1;
        }
    }
    // The shown picture is a decoding of its own, made beside the analysis, not after it; a
    // camera raw's rendering comes from the sensor values the analysis reads.
    std::future<std::optional<imaging::RasterComponent>> shown;
    if (!output.empty()) {
        // std::launch::async starts the work at once, where the default policy could put it off
        // until get(). The lambda holds its own copy of the path, so the task depends on no local
        // string.
        shown = std::async(std::launch::async, [path = CorePath(file)] {
            return analysis::LoadShownPictureBeside(path);
        });
    }
    analysis::AnalysisState state;
    // A camera raw's rendering starts (its white point, a pass over every cell) as soon as its
    // sensor values are read, beside the analysis, which leaves most cores free; the rows are
    // rendered as they are compressed. Declared after the state, whose sensor values it reads,
    // so that it ends first.
    std::future<std::optional<imaging::SensorRendering>> rendering;
    // LoadAndAnalyse calls this with the file loaded and the analysis not yet begun. The null
    // return says that no sink wants the rows.
    const auto startRendering = [&](const analysis::AnalysisState& loaded) -> imaging::RowSink* {
        if (!output.empty() && loaded.Bitmap.CameraRaw != nullptr) {
            // Captures the bitmap inside state by reference, so nothing may change or release the
            // sensor values while the analysis and this task both read them.
            rendering = std::async(std::launch::async, [&bitmap = loaded.Bitmap] {
                return imaging::SensorRendering::Of(bitmap);
            });
        }
        return nullptr;
    };
    const AnalyseResult result =
        LoadAndAnalyse(state, host, options, file, Pixels::Held, startRendering);
    if (result != AnalyseResult::Ok) {
        if (shown.valid()) {
            // wait() leaves a stored exception where it is, while get() would throw it here,
            // outside the try block.
            shown.wait();  // its failure, if any, is the analysis's too
        }
        return ExitStatusOf(result);
    }
    analysis::ClippingCounts counts;
    try {
        if (output.empty() && state.Clipping && !state.Region) {
            // The analysis of a camera raw counted them already, over the whole image.
            counts = *state.Clipping;
        } else {
            // The burnt thresholds the analysis counted with (a camera raw's own points); the
            // analysis of a camera raw made these marks already.
            const std::shared_ptr<const analysis::ClippingMask> marks =
                analysis::ClippingMaskOf(state, host.BayerPatternOption());
            const analysis::ClippingMask& mask = *marks;
            // The analysis counted the marks it kept; a pass over them again would hold up the
            // picture.
            const bool counted = state.Clipping && state.ClippingMarks != nullptr &&
                                 marks.get() == &state.ClippingMarks->Mask;
            // The test is on identity: the kept counts apply only when ClippingMaskOf returned the
            // very mask stored in the state, and another mask is counted afresh.
            counts = counted ? *state.Clipping : analysis::CountClipping(mask);
            if (!output.empty()) {
                // get() waits for the task and rethrows its exception; inside this try block a
                // LevranoError from it ends as a reported failure with status 1.
                std::optional<imaging::RasterComponent> loaded = shown.get();
                std::optional<imaging::SensorRendering> rendered;
                if (rendering.valid()) {
                    rendered = rendering.get();
                }
                const std::string name =
                    toStandardOutput ? std::string(kStandardOutputName) : target;
                // Declared before written and outside the lambda, so that it is still alive when
                // written is used; a picture local to the lambda would be gone by then.
                imaging::RasterComponent picture;
                const imaging::OutputFile written = [&] {
                    // Picks the source: the rendering only when no shown picture was decoded, else
                    // the decoded picture; without either, ShownPictureOf makes one from the
                    // state.
                    if (!loaded && rendered) {
                        return analysis::MarkedShownPictureOutput(*rendered, mask, name);
                    }
                    picture = loaded ? std::move(*loaded)
                                     : analysis::ShownPictureOf(state, CorePath(file));
                    return analysis::MarkedShownPictureOutput(picture, state, mask, name);
                }();
                if (toStandardOutput) {
                    // Straight down the descriptor: a pipe has nothing to replace.
                    io.Out.flush();
                    // This bypasses the buffer of io.Out, so the flush has to come first to keep
                    // earlier output ahead of the picture. The return that follows keeps the
                    // counts out of the PNG stream.
                    written.Write(STDOUT_FILENO);
                    return 0;
                }
                imaging::WriteAllOrNothing(std::span<const imaging::OutputFile>(&written, 1));
            }
        }
    } catch (const LevranoError& e) {
        host.ReportFailure(e.what());
        return 1;
    }
    if (format == OutputFormat::Json) {
        // An indent of -1 puts the record on one line. The replace handler swaps invalid UTF-8,
        // which a file name may hold, for U+FFFD, where the default handler would throw.
        io.Out << JsonCounts(file, counts, target)
                      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
               << '\n';
    } else {
        io.Out << TextCounts(counts, mark) << "Clipping picture saved in '"
               << EscapeControlBytes(target) << "'\n";
    }
    // The flush comes before the test so that a failed write, such as to a full disk, shows in the
    // stream state and the exit status.
    io.Out.flush();
    return io.Out.good() ? 0 : 1;
}

}  // namespace levrano::cli
