/*
 * Measures images in pairs: RunCompare gives the exposure difference per channel, RunNoise the
 * noise of one pair or of a series of pairs. Both parse their words first and answer bad usage
 * with 2. LoadPair then loads and analyses the two files and checks that they match; the measuring
 * calls use the two states only after it has returned 0. Results are gathered in full before they
 * go to standard output, as text through Fixed or as JSON through Number and WriteJson, so a
 * failing pair leaves no partial report. A failed write gives 1.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/analysis_state.h"
#include "analysis/measurements.h"
#include "cli/analysis_options.h"
#include "cli/commands.h"
#include "cli/console_host.h"
#include "cli/report_record.h"
#include "imaging/image_library.h"
#include "util/error.h"
#include "util/format.h"
#include "util/parallel.h"

namespace levrano::cli {
namespace {

constexpr const char* kCompareUsage = "usage: levrano-cli compare [options] A B\n";
constexpr const char* kNoiseUsage =
    "usage: levrano-cli noise [options] A B\n"
    "       levrano-cli noise [options] --series A1 B1 A2 B2 ...\n";

/// One file of a pair, loaded and analysed with the command's options.
struct LoadedFile {
    std::string Name;
    analysis::AnalysisState State;
    // Host writes its messages here, so the stream is declared before Host and outlives it. Each
    // file has its own, which lets two loads run at once without mixing their messages.
    std::ostringstream Err;
    std::unique_ptr<ConsoleHost> Host;
    // Starts as Failed, so a file counts as good only after LoadAndAnalyse has said so.
    AnalyseResult Result = AnalyseResult::Failed;
    imaging::CameraFields Camera;
};

/// Both files of a pair loaded at once (each load uses every core for its histograms only part
/// of the time; decoding runs on one). Standard error gets each file's failure in order.
int LoadPair(LoadedFile& a, LoadedFile& b, const AnalysisOptions& options, bool cameraFields,
             const std::string& mark, std::ostream& err) {
    // Runs on two threads at once, so it may write only to the LoadedFile it is given; options and
    // mark are shared and only read. Name must be set by the caller beforehand.
    auto load = [&](LoadedFile& file) {
        file.Host = std::make_unique<ConsoleHost>(file.Err, mark, options.Verbose);
        file.Host->SetFileName(file.Name);
        file.Result = LoadAndAnalyse(file.State, *file.Host, options, file.Name);
        if (file.Result == AnalyseResult::Ok && cameraFields) {
            const imaging::ProbeResult probe = imaging::ProbeBitmap(CorePath(file.Name));
            // A failed probe is no error here: the camera fields keep their defaults, and the
            // measurement itself does not need them.
            if (probe.Code == imaging::LoadCode::Ok) {
                file.Camera = probe.Header.Camera;
            }
        }
    };
    {
        // File b loads on a second thread while this one loads a. The jthread joins at the closing
        // brace, so both results are complete before the code below reads them; without that inner
        // scope b would be read while still being written.
        std::jthread second([&] { load(b); });
        load(a);
    }
    err << a.Err.str() << b.Err.str();
    // The worse of the two statuses decides, and it is 0 only when both files loaded. The states
    // are not compared before that, as a failed load may have left them unfilled.
    const int status = std::max(ExitStatusOf(a.Result), ExitStatusOf(b.Result));
    if (status != 0) {
        return status;
    }
    const analysis::AnalysisState& sa = a.State;
    const analysis::AnalysisState& sb = b.State;
    std::string reason;
    // The first difference found gives the reason, from the plainest to the finest: size, then
    // sample format, then layout. With A at 6000x4000 and B at 4000x6000 the reason is "its size
    // 4000x6000 differs from the first file's 6000x4000". The second file is the one reported,
    // since A is the reference.
    if (sa.ImageWidth != sb.ImageWidth || sa.ImageHeight != sb.ImageHeight) {
        reason = "its size " + std::to_string(sb.ImageWidth) + "x" +
                 std::to_string(sb.ImageHeight) + " differs from the first file's " +
                 std::to_string(sa.ImageWidth) + "x" + std::to_string(sa.ImageHeight);
    } else if (sa.BitDepth != sb.BitDepth || sa.Bitmap.Type != sb.Bitmap.Type ||
               sa.Bitmap.Channels != sb.Bitmap.Channels) {
        reason = "its " + std::to_string(sb.BitDepth) + "-bit " +
                 (sb.Bitmap.CameraRaw ? "sensor data" : "image") +
                 " differs from the first file's " + std::to_string(sa.BitDepth) + "-bit " +
                 (sa.Bitmap.CameraRaw ? "sensor data" : "image");
    } else {
        // The layouts are built from the same state and pattern option that RunCompare and
        // RunNoise later pass to the measurement, so what is checked here is what gets measured.
        // An empty reason means that the pair matches.
        reason = analysis::LayoutMismatch(
            analysis::MeasurementLayoutOf(sa, a.Host->BayerPatternOption()),
            analysis::MeasurementLayoutOf(sb, b.Host->BayerPatternOption()));
    }
    if (!reason.empty()) {
        err << FailureLine(b.Name, reason);
        return 1;
    }
    return 0;
}

/// `value` with `decimals` digits after the mark; "N/A" when it is not a number.
std::string Fixed(double value, int decimals, const std::string& mark, bool sign = false) {
    // Infinity ends here as well as NaN, so the code below deals with finite figures only.
    if (!std::isfinite(value)) {
        return "N/A";
    }
    std::array<char, 64> buffer{};
    // to_chars ignores the locale and always writes a point, which is why the wanted decimal mark
    // is put in by hand further down.
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::fixed, decimals);
    std::string text(buffer.data(), ec == std::errc{} ? end : buffer.data());
    // Runs after rounding, because only the rounded text shows whether a small negative became
    // zero. With two decimals -0.004 gives "-0.00", which loses its minus here and, with sign set,
    // becomes "+0.00"; -0.01 contains a 1 and keeps its minus.
    if (text == "-0" ||
        (text.starts_with("-0.") && text.find_first_not_of("0.", 1) == std::string::npos)) {
        text.erase(0, 1);  // no minus on a figure that rounds to zero
    }
    if (sign && !text.starts_with('-')) {
        text.insert(0, "+");
    }
    const std::size_t point = text.find('.');
    // With 0 decimals there is no point in the text and nothing to replace.
    if (point != std::string::npos) {
        text.replace(point, 1, mark);
    }
    return text;
}

/// A figure for JSON: null when it is not a number.
Record Number(double value) {
    // JSON can express neither NaN nor infinity, so both become null and a reader can tell them
    // from a real 0.
    return std::isfinite(value) ? Record(value) : Record(nullptr);
}

/// Parses --format text|json.
bool ParseFormat(const Args& all, std::size_t& i, OutputFormat& format) {
    // False tells the parser that the word is not handled here; i is left as it was.
    if (all[i] != "--format") {
        return false;
    }
    const std::string& value = OptionValue(all, i);
    format = ParseOutputFormat("--format", value);
    // ParseOutputFormat also accepts csv, which these two commands have no output for, so it is
    // turned down here as a usage error.
    if (format == OutputFormat::Csv) {
        throw UsageError{"--format must be text or json (got '" + value + "')"};
    }
    return true;
}

std::string FormatHelp() {
    return "  --format F          text (default) or json\n";
}

void WriteJson(std::ostream& out, const Record& record) {
    // File names may hold bytes that are not valid UTF-8. The replace handler writes a replacement
    // character for them, where the default handler would throw in the middle of the output.
    out << record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace

int RunCompare(const Args& args, Streams io) {
    AnalysisOptions options;
    OutputFormat format = OutputFormat::Text;
    std::vector<std::string> files;
    try {
        CommandWords words = ParseCommandWords(
            args, &options,
            [&](const Args& all, std::size_t& i) { return ParseFormat(all, i, format); });
        // Help is answered before the files are counted, so it works with no FILE given.
        if (words.Help) {
            io.Out << kCompareUsage
                   << "Measures the exposure difference of B against A per channel: the median of\n"
                      "log2((B - black) / (A - black)) over the sites (RAW) or pixels (RGB) that\n"
                      "are neither clipped nor near black (within 4 standard deviations of the\n"
                      "black level's noise, or at the black threshold) in either file, in steps\n"
                      "of 1/1024 EV, with the share of sites used. Both files need the same size\n"
                      "(and pattern in RAW mode); --region applies to both. With the exposure\n"
                      "time (and f-number, ISO) of both files the nominal difference is shown.\n\n"
                      "options:\n"
                   << AnalysisOptionsHelp() << FormatHelp();
            return 0;
        }
        if (words.Files.size() != 2) {
            throw UsageError{words.Files.empty() ? "no FILE given"
                                                 : "two FILEs needed (got " +
                                                       std::to_string(words.Files.size()) + ")"};
        }
        files = std::move(words.Files);
    } catch (const UsageError& e) {
        io.Err << "levrano-cli: compare: " << e.Message << '\n' << kCompareUsage;
        return 2;
    }

    const std::string mark = util::DecimalMarkFromEnvironment();
    LoadedFile a;
    LoadedFile b;
    a.Name = files[0];
    b.Name = files[1];
    // Camera fields are asked for here because the nominal difference is worked out from them;
    // RunNoise passes false and saves the extra probe.
    if (const int status = LoadPair(a, b, options, true, mark, io.Err); status != 0) {
        return status;
    }
    std::vector<analysis::ExposureDifference> differences;
    try {
        // LoadPair has already matched size, sample format and layout. What can still go wrong
        // arrives as an exception and is reported under the second file's name with status 1.
        differences = analysis::CompareExposure(
            a.State, analysis::MeasurementLayoutOf(a.State, a.Host->BayerPatternOption()), b.State,
            analysis::MeasurementLayoutOf(b.State, b.Host->BayerPatternOption()),
            util::WorkerCount());
    } catch (const std::exception& e) {
        io.Err << FailureLine(b.Name, e.what());
        return 1;
    }
    // This figure comes from the camera settings alone, not from pixels, so it can be set beside
    // the measured ones. It is empty when the settings do not allow a result.
    const std::optional<double> nominal =
        analysis::NominalDifferenceEv(a.Camera.ExposureSeconds, a.Camera.FNumber, a.Camera.Iso,
                                      b.Camera.ExposureSeconds, b.Camera.FNumber, b.Camera.Iso);

    if (format == OutputFormat::Json) {
        Record record = Record::object();
        record["files"] = Record::array({a.Name, b.Name});
        Record compare = Record::object();
        for (const analysis::ExposureDifference& d : differences) {
            // Used stays a fraction from 0 to 1 in JSON, while the text output multiplies it by
            // 100.
            compare[d.Name] = Record{{"ev", Number(d.Ev)}, {"used", d.Used}};
        }
        compare["nominalEv"] = nominal ? Number(*nominal) : Record(nullptr);
        record["compare"] = std::move(compare);
        WriteJson(io.Out, record);
    } else {
        std::string text = "Exposure of " + EscapeControlBytes(b.Name) + " against " +
                           EscapeControlBytes(a.Name) + ":\n";
        for (const analysis::ExposureDifference& d : differences) {
            // An Ev of -0.998 with Used 0.5 in a channel named G reads "  G: -1.00 EV, from 50.0 %
            // of the sites" when the mark is a point. A NaN replaces the whole phrase, share
            // included, because there is no figure to qualify.
            text += "  " + d.Name + ": " +
                    (std::isnan(d.Ev) ? std::string("N/A (no site usable)")
                                      : Fixed(d.Ev, 2, mark, true) + " EV, from " +
                                            Fixed(100 * d.Used, 1, mark) + " % of the sites") +
                    '\n';
        }
        text += "  Nominal: " +
                (nominal ? Fixed(*nominal, 2, mark, true) + " EV"
                         : std::string("N/A (no exposure time in both files)")) +
                '\n';
        io.Out << text;
    }
    // Buffered text may fail only when it is written out, so the flush has to come before the
    // stream is tested for the exit status.
    io.Out.flush();
    return io.Out.good() ? 0 : 1;
}

int RunNoise(const Args& args, Streams io) {
    AnalysisOptions options;
    OutputFormat format = OutputFormat::Text;
    bool series = false;
    std::vector<std::string> files;
    try {
        CommandWords words =
            ParseCommandWords(args, &options, [&](const Args& all, std::size_t& i) {
                // A switch without a value; it only records the choice, as the file count it calls
                // for is checked after parsing.
                if (all[i] == "--series") {
                    series = true;
                    return true;
                }
                return ParseFormat(all, i, format);
            });
        if (words.Help) {
            io.Out
                << kNoiseUsage
                << "Measures two frames shot with the same settings (of a uniform patch, or dark\n"
                   "frames with the lens cap on) per channel, black subtracted, clipped sites "
                   "left\n"
                   "out: the mean, the temporal noise std(A - B) / sqrt 2, the fixed-pattern "
                   "noise\n"
                   "sqrt(max(0, var((A + B) / 2) - temporal^2 / 2)) and the SNR in dB. A pair\n"
                   "whose mean lies within 3 temporal noise of zero is dark: its temporal noise\n"
                   "is the read noise, and log2((saturation - black) / read noise) the dynamic\n"
                   "range in EV. --series takes pairs at rising exposure and adds the conversion\n"
                   "gain (e-/DN, from the slope of temporal noise^2 over the mean of the pairs\n"
                   "below 90 % of saturation), the read noise and the full well in electrons.\n\n"
                   "options:\n"
                   "  --series            the files are pairs A1 B1 A2 B2 ... (two pairs at "
                   "least)\n"
                << AnalysisOptionsHelp() << FormatHelp();
            return 0;
        }
        files = std::move(words.Files);
        if (files.empty()) {
            throw UsageError{"no FILE given"};
        }
        // Which count is right depends on --series, so it is judged after all words are read.
        // Without it exactly two files pass; with it 4, 6, 8 and so on. Two files with --series
        // are refused, because a line fit needs at least two pairs.
        if (!series && files.size() != 2) {
            throw UsageError{"two FILEs needed (got " + std::to_string(files.size()) +
                             "); --series takes more"};
        }
        if (series && (files.size() % 2 != 0 || files.size() < 4)) {
            throw UsageError{"--series needs pairs of FILEs, two pairs at least (got " +
                             std::to_string(files.size()) + " FILEs)"};
        }
    } catch (const UsageError& e) {
        io.Err << "levrano-cli: noise: " << e.Message << '\n' << kNoiseUsage;
        return 2;
    }

    const std::string mark = util::DecimalMarkFromEnvironment();
    std::vector<std::vector<analysis::PairNoise>> pairs;
    // Takes files two by two: with six files k is 0, 2 and 4, and files[2] and files[3] become
    // pairs[1]. Any failure returns at once, so after the loop pairs[k] belongs to files[2 * k]
    // and files[2 * k + 1], which both output branches rely on.
    for (std::size_t k = 0; k + 1 < files.size(); k += 2) {
        // One pair held at a time: a series may be long.
        LoadedFile a;
        LoadedFile b;
        a.Name = files[k];
        b.Name = files[k + 1];
        if (const int status = LoadPair(a, b, options, false, mark, io.Err); status != 0) {
            return status;
        }
        try {
            pairs.push_back(analysis::MeasureNoise(
                a.State, analysis::MeasurementLayoutOf(a.State, a.Host->BayerPatternOption()),
                b.State, analysis::MeasurementLayoutOf(b.State, b.Host->BayerPatternOption()),
                util::WorkerCount()));
        } catch (const std::exception& e) {
            io.Err << FailureLine(b.Name, e.what());
            return 1;
        }
        // Pairs are put side by side channel by channel in the fit, so each must have as many
        // channels as the first. The first pair is compared with itself and passes.
        if (!pairs.empty() && pairs.front().size() != pairs.back().size()) {
            io.Err << FailureLine(b.Name, "its channels differ from the first pair's");
            return 1;
        }
    }
    // Only a series is fitted, and even then the fit may yield nothing. The default PhotonTransfer
    // below just gives the name a value; haveFit must be tested before its figures are shown.
    const std::optional<analysis::PhotonTransfer> fitted =
        series ? analysis::FitPhotonTransfer(pairs) : std::nullopt;
    const bool haveFit = fitted.has_value();
    const analysis::PhotonTransfer transfer = fitted.value_or(analysis::PhotonTransfer{});

    if (format == OutputFormat::Json) {
        // Adds one entry per channel straight into the given object, next to whatever keys it
        // already has, such as "files" in a series entry. The counts are cast before dividing, so
        // 3 used of 4 sites gives 0.75 and not 0, and a channel without sites gives 0 instead of a
        // division by zero.
        auto channelsOf = [](const std::vector<analysis::PairNoise>& pair, Record& into) {
            for (const analysis::PairNoise& p : pair) {
                into[p.Name] = Record{{"mean", Number(p.Mean)},
                                      {"temporalNoise", Number(p.TemporalNoise)},
                                      {"fixedPatternNoise", Number(p.FixedPatternNoise)},
                                      {"snrDb", Number(p.SnrDb)},
                                      {"readNoise", Number(p.ReadNoise)},
                                      {"dynamicRangeEv", Number(p.DynamicRangeEv)},
                                      {"used", p.Sites > 0 ? static_cast<double>(p.Used) /
                                                                 static_cast<double>(p.Sites)
                                                           : 0.0}};
            }
        };
        Record record = Record::object();
        record["files"] = Record::array({files[0], files[1]});
        Record noise = Record::object();
        // "files" and "noise" describe the first pair even in a series, so a reader finds them in
        // the same place either way. The "series" list then holds all pairs, the first one
        // included.
        channelsOf(pairs.front(), noise);
        noise["gain"] = haveFit ? Number(transfer.Gain) : Record(nullptr);
        noise["readNoiseElectrons"] =
            haveFit ? Number(transfer.ReadNoiseElectrons) : Record(nullptr);
        noise["fullWellElectrons"] = haveFit ? Number(transfer.FullWellElectrons) : Record(nullptr);
        record["noise"] = std::move(noise);
        if (series) {
            Record list = Record::array();
            for (std::size_t k = 0; k < pairs.size(); ++k) {
                Record pair = Record::object();
                pair["files"] = Record::array({files[2 * k], files[2 * k + 1]});
                channelsOf(pairs[k], pair);
                list.push_back(std::move(pair));
            }
            record["series"] = std::move(list);
        }
        WriteJson(io.Out, record);
    } else {
        std::string text;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            // From the second pair on, an extra line break leaves a blank line between the blocks.
            // The std::string makes the joining work, since two plain literals cannot be added.
            text += (k == 0 ? "" : "\n") + std::string("Noise of ") +
                    EscapeControlBytes(files[2 * k]) + " and " +
                    EscapeControlBytes(files[2 * k + 1]) + " (black subtracted, file units):\n";
            for (const analysis::PairNoise& p : pairs[k]) {
                text += "  " + p.Name + ": mean " + Fixed(p.Mean, 2, mark) + ", temporal noise " +
                        Fixed(p.TemporalNoise, 2, mark) + ", fixed pattern " +
                        Fixed(p.FixedPatternNoise, 2, mark);
                // A dark pair has next to no signal, so read noise and dynamic range take the
                // place of the SNR.
                if (p.Dark) {
                    text += ", dark: read noise " + Fixed(p.ReadNoise, 2, mark) +
                            ", dynamic range " + Fixed(p.DynamicRangeEv, 2, mark) + " EV";
                } else {
                    text += ", SNR " + Fixed(p.SnrDb, 1, mark) + " dB";
                }
                // Besides hiding a zero share, this test means Sites is above 0 in the division.
                // With 1000 sites and 985 used the share is 100 * 15 / 1000, shown as "1.5 %
                // clipped".
                if (p.Used < p.Sites) {
                    text += " (" +
                            Fixed(100.0 * static_cast<double>(p.Sites - p.Used) /
                                      static_cast<double>(p.Sites),
                                  1, mark) +
                            " % clipped, left out)";
                }
                text += '\n';
            }
        }
        if (series) {
            // A missing fit is stated in the text but does not change the exit status, since the
            // figures of the single pairs stand on their own.
            text += haveFit ? "\nPhoton transfer over " + std::to_string(transfer.Points) +
                                  " points: gain " + Fixed(transfer.Gain, 3, mark) +
                                  " e-/DN, read noise " +
                                  Fixed(transfer.ReadNoiseElectrons, 2, mark) + " e-, full well " +
                                  Fixed(transfer.FullWellElectrons, 0, mark) + " e-\n"
                            : "\nPhoton transfer: N/A (fewer than two pairs below 90 % of "
                              "saturation, or noise that does not grow with the signal)\n";
        }
        io.Out << text;
    }
    io.Out.flush();
    return io.Out.good() ? 0 : 1;
}

}  // namespace levrano::cli
