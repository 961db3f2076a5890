/*
 * Turns a command's words into options and files, then loads and analyses one file with them.
 * ParseCommandWords offers option words to ParseAnalysisOption and then to the command's own
 * parser; a parser that needs a value moves the shared index through OptionValue. Malformed words
 * throw UsageError. LoadAndAnalyse writes the options into the state, opens the file, settles what
 * depends on its size, depth and kind, and runs the analysis; its result becomes an exit status in
 * ExitStatusOf.
 */
#include "cli/analysis_options.h"

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <ostream>

#include "analysis/camera_raw_analysis.h"
#include "analysis/histogram.h"
#include "analysis/image_loading.h"
#include "util/path_resolution.h"

namespace levrano::cli {
namespace {

// The index plus one is cast to the enum, so kNames must keep the order of the Bayer enumerators,
// with the value 1 for RGGB: GRBG at index 2 becomes 3. The match is exact, so lower case is
// refused.
analysis::Bayer ParseBayer(const std::string& value) {
    static constexpr std::array<const char*, 4> kNames{"RGGB", "BGGR", "GRBG", "GBRG"};
    for (std::size_t k = 0; k < kNames.size(); ++k) {
        if (value == kNames[k]) {
            return static_cast<analysis::Bayer>(k + 1);
        }
    }
    throw UsageError{"--bayer must be one of RGGB, BGGR, GRBG, GBRG (got '" + value + "')"};
}

float ParseGamma(const std::string& value) {
    // Accept "1.8" and "1,8": users type their own decimal mark.
    std::string text = value;
    for (char& c : text) {
        if (c == ',') {
            c = '.';
        }
    }
    double parsed = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The value must lie on a whole tenth: 1.85 gives about 18.5, half a step from a whole number,
    // and is refused below. The tolerance of 1e-9 only absorbs the binary rounding of values such
    // as 1.8.
    const double tenths = std::nearbyint(parsed * 10);
    // NaN passes no comparison: check finiteness first.
    if (ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(parsed) ||
        !(tenths >= 10 && tenths <= 22) || std::fabs(parsed * 10 - tenths) > 1e-9) {
        throw UsageError{"--gamma must be 1.0 to 2.2 in steps of 0.1 (got '" + value + "')"};
    }
    // Dividing the rounded tenths, and not returning the parsed number, gives one and the same
    // float for "1.8", "1,8" and "1.80".
    return static_cast<float>(tenths / 10);
}

// "X,Y,W,H": four plain integers, a corner at or right of and below 0,0 and a size of at least
// one pixel; whether it fits is known once the image is read.
analysis::ImageRegion ParseRegion(const std::string& value) {
    std::array<std::int32_t, 4> numbers{};
    const char* p = value.data();
    const char* end = value.data() + value.size();
    bool ok = true;
    for (std::size_t k = 0; k < numbers.size() && ok; ++k) {
        if (k > 0) {
            ok = p != end && *p == ',';
            ++p;
        }
        if (ok) {
            const auto [next, ec] = std::from_chars(p, end, numbers[k]);
            // from_chars would take a minus, so a sign is refused here, "-0" included, which keeps
            // the corner from going below 0. The test of next comes first, so *p is read only when
            // something was consumed.
            ok = ec == std::errc{} && next != p && *p != '-' && *p != '+';
            p = next;
        }
    }
    // Reaching the end refuses trailing text: "0,0,64,48" passes, while "0,0,64,48," and
    // "0,0,64,0" do not.
    ok = ok && p == end && numbers[2] >= 1 && numbers[3] >= 1;
    if (!ok) {
        throw UsageError{
            "--region must be X,Y,W,H: the left column and top row (from 0) and the "
            "width and height (from 1) in image pixels (got '" +
            value + "')"};
    }
    return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

// "--name=value" as {"--name", "value"} and "-xVALUE" as {"-x", "VALUE"} (as getopt reads a
// short option's value: everything after the letter, an "=" included); nothing for any other word.
std::optional<Args> SplitAttachedValue(const std::string& word) {
    if (word.starts_with("--")) {
        const std::size_t equals = word.find('=');
        // The first "=" ends the name, so "--output=a=b.png" has the value "a=b.png". An index
        // under 3 means that the name is empty.
        if (equals == std::string::npos || equals < 3) {
            return std::nullopt;
        }
        return Args{word.substr(0, equals), word.substr(equals + 1)};
    }
    // "-j4" gives "-j" and "4"; a bare "-j" or "-" has nothing attached and yields no pair.
    if (word.size() > 2 && word[0] == '-') {
        return Args{word.substr(0, 2), word.substr(2)};
    }
    return std::nullopt;
}

}  // namespace

// Leaves i on the value, so the caller's loop steps past it with its own increment. The next word
// is taken even when it starts with a dash, which lets "--output -" work. The reference points
// into args.
const std::string& OptionValue(const Args& args, std::size_t& i) {
    if (i + 1 >= args.size()) {
        throw UsageError{"option " + args[i] + " needs a value"};
    }
    return args[++i];
}

CommandWords ParseCommandWords(const Args& args, AnalysisOptions* options,
                               const OptionParser& own) {
    // The shared options are tried first, so a command's own parser sees only the words that
    // ParseAnalysisOption left. Either one may advance i by the value it takes.
    const auto take = [&](const Args& words, std::size_t& i) {
        return (options != nullptr && ParseAnalysisOption(words, i, *options)) ||
               (own && own(words, i));
    };
    CommandWords words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            words.Help = true;
            return words;
        }
        if (arg == "--") {
            words.Files.insert(words.Files.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                               args.end());
            break;
        }
        if (take(args, i)) {
            continue;
        }
        // Only a word that no parser took whole is split. For "--jobs=4" the pair is "--jobs" and
        // "4", and at ends on 1 because OptionValue took the second word; for "--raw=1" it stays
        // 0, which marks a flag.
        if (std::optional<Args> pair = SplitAttachedValue(arg)) {
            // The parsers take the option and its value as two words; one that takes the option
            // alone is a flag, and a flag has no value to write onto it.
            std::size_t at = 0;
            const bool known = (*pair)[0] == "--help" || take(*pair, at);
            if (known && at == 1) {
                continue;
            }
            if (known && arg.starts_with("--")) {
                throw UsageError{"option " + (*pair)[0] + " takes no value (got '" + arg + "')"};
            }
        }
        // A lone "-" is one character long and counts as a file, as does an empty word.
        if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError{"unknown option '" + arg + "'"};
        }
        words.Files.push_back(arg);
    }
    return words;
}

std::string SingleFile(const std::vector<std::string>& files) {
    if (files.empty()) {
        throw UsageError{"no FILE given"};
    }
    if (files.size() > 1) {
        throw UsageError{"one FILE only (got '" + files[0] + "' and '" + files[1] + "')"};
    }
    return files[0];
}

int ExitStatusOf(AnalyseResult result) {
    switch (result) {
        case AnalyseResult::Ok:
            return 0;
        case AnalyseResult::Failed:
            return 1;
        case AnalyseResult::UsageError:
            return 2;
    }
    return 1;
}

// The whole value must be the number: from_chars skips no blanks and takes no plus sign, so " 5",
// "+5" and "5x" are refused. A number too large for 32 bits sets ec and gets the same message.
std::int32_t ParseIntOption(const std::string& option, const std::string& value, std::int32_t low,
                            std::int32_t high) {
    std::int32_t parsed = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec != std::errc{} || ptr != value.data() + value.size() || parsed < low || parsed > high) {
        throw UsageError{option + " must be an integer from " + std::to_string(low) + " to " +
                         std::to_string(high) + " (got '" + value + "')"};
    }
    return parsed;
}

// Branches with a value call OptionValue, which moves i, while flags leave i alone;
// ParseCommandWords relies on that difference to tell them apart. A bad value throws before its
// option is stored.
bool ParseAnalysisOption(const Args& args, std::size_t& i, AnalysisOptions& options) {
    const std::string& arg = args[i];
    if (arg == "--raw") {
        options.Raw = true;
        options.RgbPixels = false;
    } else if (arg == "--rgb") {
        // The last of --raw and --rgb counts.
        options.Raw = false;
        options.RgbPixels = true;
    } else if (arg == "--bayer") {
        options.Bayer = ParseBayer(OptionValue(args, i));
        options.BayerGiven = true;
    } else if (arg == "--gamma") {
        options.Gamma = ParseGamma(OptionValue(args, i));
        options.GammaGiven = true;
    } else if (arg == "--keep-black") {
        options.KeepBlack = true;
    } else if (arg == "--black") {
        options.Black = ParseIntOption("--black", OptionValue(args, i), 0, 512);
    } else if (arg == "--burnt") {
        // Camera raw files take thresholds down to their lowest saturation level, known once
        // the file is analysed; any other file is held to 65024 then.
        const std::string& value = OptionValue(args, i);
        // The wide range lets 300 pass until LoadAndAnalyse knows the file. The message of
        // ParseIntOption would name 0 to 65535, so it is replaced by one with the usual range.
        try {
            options.Burnt = ParseIntOption("--burnt", value, 0, 65535);
        } catch (const UsageError&) {
            throw UsageError{"--burnt must be an integer from 65024 to 65535 (got '" + value +
                             "')"};
        }
    } else if (arg == "--region") {
        options.Region = ParseRegion(OptionValue(args, i));
    } else if (arg == "--verbose" || arg == "-v") {
        options.Verbose = true;
    } else {
        return false;
    }
    return true;
}

// The lower bound of 1 keeps 0 free to mean that no number of jobs was given. With formats false,
// --format is left untaken and the caller gets false.
bool ParseBatchOption(const Args& args, std::size_t& i, BatchOptions& batch, bool formats) {
    const std::string& arg = args[i];
    if (arg == "--jobs" || arg == "-j") {
        batch.Jobs = static_cast<unsigned>(ParseIntOption("--jobs", OptionValue(args, i), 1, 1024));
        return true;
    }
    if (formats && arg == "--format") {
        batch.Format = ParseOutputFormat("--format", OptionValue(args, i));
        return true;
    }
    return false;
}

OutputFormat ParseOutputFormat(const std::string& option, const std::string& value) {
    if (value == "text") {
        return OutputFormat::Text;
    }
    if (value == "json") {
        return OutputFormat::Json;
    }
    if (value == "csv") {
        return OutputFormat::Csv;
    }
    throw UsageError{option + " must be text, json or csv (got '" + value + "')"};
}

std::string BatchOptionsHelp(bool formats) {
    std::string help =
        "  --jobs N, -j N      files analysed at once, 1..1024 (default: the processors)\n";
    if (formats) {
        help = "  --format F          text (default), json or csv\n" + help;
    }
    return help;
}

std::string AnalysisOptionsHelp(bool rawOptions) {
    std::string help;
    if (rawOptions) {
        help =
            "  --raw               RAW (Bayer) analysis of undemosaiced sensor data\n"
            "  --bayer PATTERN     RGGB (default), BGGR, GRBG or GBRG (RAW mode)\n"
            "  --rgb               RGB analysis (camera raw files: of their linear rendering)\n";
    }
    return help +
           "  --gamma G           encoding gamma 1.0..2.2 in steps of 0.1 (default 2.2)\n"
           "  --black N           black threshold 0..512 (default 0)\n"
           "  --burnt N           burnt threshold 65024..top level of the image (default: top;\n"
           "                      camera raws: down to their lowest saturation level, default\n"
           "                      each channel from its own)\n"
           "  --keep-black        camera raw files: keep the black level in the values\n"
           "  --region X,Y,W,H    analyse only the W x H pixels from column X, row Y (image\n"
           "                      pixels, upright orientation)\n"
           "  --verbose           status texts on stderr\n";
}

std::string CorePath(const std::string& path) {
    // Never shortened as text: "link/../img.jpg" is the file beside the link's target.
    return util::ResolvedPath(path);
}

// The order matters: the options go in first, then the file is opened, then the settings that
// depend on it are corrected, and only then does the analysis run. Results in state count only
// after Ok.
AnalyseResult LoadAndAnalyse(analysis::AnalysisState& state, ConsoleHost& host,
                             const AnalysisOptions& options, const std::string& path, Pixels pixels,
                             const AlsoRows& alsoRows) {
    state = analysis::AnalysisState{};
    state.RawMode = options.Raw;
    state.Gamma = options.Gamma;
    state.BlackThreshold = options.Black;
    host.SetBayerPattern(options.Bayer);
    const std::string core = CorePath(path);
    using analysis::StreamOpening;
    // Streaming is tried only for a caller that needs no pixels afterwards. DecodeWhole sends the
    // file on to the full decoder, and Held takes that path directly; a Failed opening is not
    // decoded again.
    const StreamOpening opening = pixels == Pixels::Streamed
                                      ? analysis::StreamImageFile(state, host, core)
                                      : StreamOpening::DecodeWhole;
    if (opening == StreamOpening::Failed ||
        (opening == StreamOpening::DecodeWhole &&
         analysis::DecodeImageFile(state, host, core) == analysis::Outcome::Failed)) {
        if (host.FailureReason().empty()) {
            host.TakeLastMessageAsFailure();
        }
        return AnalyseResult::Failed;
    }
    if (options.Region) {
        if (!analysis::RegionFits(*options.Region, state.ImageWidth, state.ImageHeight)) {
            const analysis::ImageRegion& r = *options.Region;
            host.ReportFailure("--region " + std::to_string(r.X) + "," + std::to_string(r.Y) + "," +
                               std::to_string(r.Width) + "," + std::to_string(r.Height) +
                               " lies outside the " + std::to_string(state.ImageWidth) + "x" +
                               std::to_string(state.ImageHeight) + " image");
            return AnalyseResult::UsageError;
        }
        state.Region = options.Region;
    }
    if (const auto& layout = state.Bitmap.CameraRaw) {
        // Camera raw files are linear sensor data: RAW mode, gamma 1.0 and the file's own
        // pattern unless the options say otherwise.
        if (!layout->Mosaic && options.Raw) {
            host.ReportFailure(analysis::kNoMosaicRawMode);
            return AnalyseResult::Failed;
        }
        // A mosaic file goes to RAW mode even without --raw, and --rgb turns that off. A camera
        // raw without a mosaic is analysed as RGB.
        state.RawMode = layout->Mosaic && !options.RgbPixels;
        state.KeepBlack = options.KeepBlack;
        if (!options.GammaGiven) {
            state.Gamma = 1.0F;
        }
        // Replaces the pattern set on the host before the file was opened; an explicit --bayer
        // stands, even when it equals the default.
        if (!options.BayerGiven && layout->BayerPattern) {
            host.SetBayerPattern(*layout->BayerPattern);
        }
        if (options.Burnt) {
            state.BurntFromSaturation = false;
        }
    }
    const auto burntRefused = [&](std::int32_t lowest, std::int32_t top) {
        host.ReportFailure("--burnt must be an integer from " + std::to_string(lowest) + " to " +
                           std::to_string(top) + " for this image (got " +
                           std::to_string(*options.Burnt) + ")");
        return AnalyseResult::UsageError;
    };
    // Sensor values: the lowest threshold is known from the analysis, checked after it.
    const bool sensorRange = state.Bitmap.CameraRaw != nullptr && state.RawMode;
    std::int32_t top = 0;
    if (options.Burnt && state.BitDepth >= 8 && state.BitDepth <= 16) {
        // The analysis resets the threshold to the top level when the top level changes; priming
        // the previous top level with this file's keeps the user's value, as in the window.
        top = analysis::MaxLevelOf(state.BitDepth);
        // Without sensor values both limits are known already, so a bad threshold is refused
        // before the analysis is run.
        if (!sensorRange &&
            (*options.Burnt > top || *options.Burnt < analysis::kLowestBurntThreshold)) {
            return burntRefused(analysis::kLowestBurntThreshold, top);
        }
        state.MaxLevelPrevious = top;
        state.BurntThreshold = *options.Burnt;
    }
    // Called once the settings are in place, since the caller may read the state or start work on
    // its picture, as RunClipping does with its rendering.
    imaging::RowSink* also = alsoRows ? alsoRows(state) : nullptr;
    if (analysis::ProcessLoadedImage(state, host, also, options.ClippingSets) !=
        analysis::Outcome::Done) {
        if (host.FailureReason().empty()) {
            host.TakeLastMessageAsFailure();
        }
        return AnalyseResult::Failed;
    }
    if (options.Burnt && sensorRange && state.CameraRaw) {
        // With a saturation level of 60000 the lowest threshold is 60000, so 60000 passes and
        // 59999 is refused; a level above 65024 leaves 65024 as the limit. The state is already
        // filled here, yet the result is a usage error.
        const std::int32_t lowest =
            std::min(analysis::kLowestBurntThreshold, state.CameraRaw->SaturationLevel);
        if (*options.Burnt < lowest || *options.Burnt > top) {
            return burntRefused(lowest, top);
        }
    }
    return AnalyseResult::Ok;
}

}  // namespace levrano::cli
