/*
 * Builds the contact sheet in three stages: settle the arguments and output names, analyse the
 * files as jobs, then write the pictures and the page. A task fills the slot of its file in a
 * shared vector of entries through MakeEntry; the sink empties the slots in input order into the
 * SheetPage and, with an assets folder, into a list of files to write. Nothing but the assets
 * folder is created before the jobs have ended. A failed file becomes a line on the page and
 * raises the exit status, but does not stop the others.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/clipping_marks.h"
#include "analysis/plot_binning.h"
#include "cli/analysis_options.h"
#include "cli/commands.h"
#include "cli/console_host.h"
#include "cli/file_jobs.h"
#include "cli/output_claims.h"
#include "cli/report_record.h"
#include "cli/sheet_page.h"
#include "imaging/image_library.h"
#include "imaging/jpeg_writer.h"
#include "imaging/output_files.h"
#include "imaging/png_writer.h"
#include "plot/plot_render.h"
#include "util/error.h"
#include "util/format.h"

namespace levrano::cli {
namespace {

constexpr std::string_view kUsage =
    "usage: levrano-cli sheet [options] --output SHEET.html FILE...\n";

/// The thumbnails' long side: small enough for a thousand frames in one page, large enough to
/// judge a frame and see where it clips.
constexpr std::int32_t kThumbnailSide = 320;
constexpr int kThumbnailQuality = 88;
/// Asset files written at once (each holds a descriptor until all are in place).
constexpr std::size_t kAssetBatch = 256;

std::string Help() {
    return std::string(kUsage) +
           "Analyses each FILE and writes one HTML page, a contact sheet, that shows for each\n"
           "a thumbnail with its clipped pixels marked as the clipping command marks them, its\n"
           "histogram plot as the plot command draws it, and its key figures: size and depth,\n"
           "black and burnt shares, filled levels, dynamic range, the exposure when the file\n"
           "carries it, and for camera raws each channel's saturation, clipped share and\n"
           "headroom. The page sorts and filters its frames by clipping, headroom and name;\n"
           "files that fail are listed with their reason. The page needs no network: its\n"
           "pictures are inside it, or with --assets in a folder beside it.\n\n"
           "options:\n"
           "  --output PATH, -o PATH\n"
           "                      the page to write (needed)\n"
           "  --assets DIR        write the pictures as files into DIR (made when missing)\n"
           "                      and refer to them, instead of carrying them in the page\n"
           "  --log               histograms on the logarithmic (EV) axis\n"
           "analysis options:\n" +
           AnalysisOptionsHelp() + BatchOptionsHelp(false);
}

/// The thumbnail's size: the image's shape, kThumbnailSide on the long side (never enlarged).
std::pair<std::int32_t, std::int32_t> ThumbnailSize(std::int32_t width, std::int32_t height) {
    // The long side becomes 320 and the other keeps the proportion: 6000 x 4000 gives 320 x 213,
    // from 213.33. The lower limit of 1 matters for extreme shapes: 10000 x 10 would round 0.32
    // down to a height of 0.
    const std::int32_t side = std::max(width, height);
    if (side <= kThumbnailSide) {
        return {std::max(1, width), std::max(1, height)};
    }
    const auto scaled = [side](std::int32_t length) {
        return std::max<std::int32_t>(1, static_cast<std::int32_t>(util::RoundHalfEven(
                                             static_cast<double>(length) * kThumbnailSide / side)));
    };
    return {scaled(width), scaled(height)};
}

// Wraps the canvas without copying it: the span points into the canvas's own pixels, so the canvas
// must outlive the use of the picture. It relies on the rows lying one after another from row 0
// without gaps. The sizes are widened before they are multiplied, so that the product is not
// formed in 32 bits.
imaging::RgbPicture PictureOf(imaging::RasterComponent& canvas) {
    return {canvas.CanvasWidth(), canvas.CanvasHeight(),
            std::span<const imaging::Colour>(canvas.RgbRow(0),
                                             static_cast<std::size_t>(canvas.CanvasWidth()) *
                                                 static_cast<std::size_t>(canvas.CanvasHeight())),
            false};
}

struct Options {
    AnalysisOptions Analysis;
    BatchOptions Batch;
    std::string Output;
    // Empty means that the pictures are carried inside the page.
    std::string Assets;
    bool Log = false;
};

/// The asset names of file `index`: its thumbnail and its plot, numbered in the given order.
std::array<std::string, 2> AssetNames(std::size_t index, std::size_t count) {
    std::string number = std::to_string(index + 1);
    // At least four digits, more when the count needs them, so that the names sort in input order:
    // the first of 12 files gives 0001.jpg and 0001_HIS.png, the seventh of 12345 gives 00007.jpg.
    // RunSheet calls this once to claim the names and again to refer to them, so the result must
    // depend on index and count alone.
    const std::size_t digits = std::max<std::size_t>(4, std::to_string(count).size());
    number.insert(0, digits - std::min(digits, number.size()), '0');
    return {number + ".jpg", number + "_HIS.png"};
}

/// The address of `name` in the assets folder as the page refers to it: relative to the page's
/// folder, every byte outside the unreserved set percent-encoded.
std::string AssetAddress(const std::string& folderFromPage, const std::string& name) {
    // An empty folder stands for the page's own folder, where a leading slash would point to the
    // root instead.
    const std::string path = folderFromPage.empty() ? name : folderFromPage + "/" + name;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string address;
    for (const char c : path) {
        // The byte must be unsigned before it is split into two hex digits, as a negative char
        // would give a wrong index. A space, 0x20, becomes %20, and a UTF-8 letter of two bytes
        // becomes two such groups. The slash stays as it is because it separates the folders.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            address += c;
        } else {
            address += '%';
            address += kHex[u >> 4];
            address += kHex[u & 15];
        }
    }
    return address;
}

/// What one file's task hands to the page.
struct Entry {
    // Set only at the very end of MakeEntry, so each early return counts as a failure and Reason
    // tells why. The Frame of a failed entry may be half filled and is not put on the page.
    bool Ok = false;
    std::string Reason;
    SheetFrame Frame;
};

// Gathers all that the page shows for one file: camera fields, figures, marked thumbnail, plot and
// scale text. Failures of the known kind are reported to the host and returned as a Reason; other
// exceptions leave the function and are caught by the task in RunSheet. The order matters, since
// the figures are recorded before the plot step changes the state.
Entry MakeEntry(const std::string& file, const Options& options, ConsoleHost& host) {
    Entry entry;
    entry.Frame.File = file;
    const std::string path = CorePath(file);
    // The exposure fields come with the header; the shown picture is a decoding of its own,
    // made beside the analysis.
    const imaging::ProbeResult probe = imaging::ProbeBitmap(path);
    // A failed probe only leaves the camera fields unset; whether the file can be used is decided
    // by the analysis below.
    if (probe.Code == imaging::LoadCode::Ok) {
        entry.Frame.Camera = probe.Header.Camera;
    }
    // Only the picture under the marks: it may come at a reduced size, the marks come from
    // the analysed pixels.
    std::future<imaging::RasterComponent> shown = std::async(
        std::launch::async, [&path] { return analysis::LoadShownPicture(path, kThumbnailSide); });
    analysis::AnalysisState state;
    if (LoadAndAnalyse(state, host, options.Analysis, file) != AnalyseResult::Ok) {
        // wait, unlike get, does not throw again what the decoding threw, so the reason of the
        // analysis is the one that is kept.
        shown.wait();  // its failure, if any, is the analysis's too
        entry.Reason = host.FailureReason().empty() ? "failed" : host.FailureReason();
        return entry;
    }
    entry.Frame.Figures = ReportRecord(file, state, host.BayerPatternOption());
    try {
        const analysis::ClippingMask mask = analysis::ComputeClippingMask(
            state.Bitmap, analysis::ClippingSettingsOf(state, host.BayerPatternOption()));
        // The size follows the analysed image as the mask gives it, not the decoded picture, which
        // may have been reduced already. Both the marking and the entry use this one size.
        const auto [width, height] = ThumbnailSize(mask.ImageWidth, mask.ImageHeight);
        // get throws here whatever the decoding thread threw, which is why it stands inside the
        // try block.
        imaging::RasterComponent thumbnail = shown.get();
        analysis::MarkShownPictureAt(thumbnail, state, mask, width, height);
        entry.Frame.Thumbnail = {"image/jpeg",
                                 imaging::EncodeJpegBytes(PictureOf(thumbnail), kThumbnailQuality),
                                 {},
                                 width,
                                 height};
    } catch (const LevranoError& e) {
        entry.Reason = e.what();
        host.ReportFailure(entry.Reason);
        return entry;
    }
    // The plot of the plot command's default view on the chosen axis.
    state.LogMode = options.Log;
    // The column functions are not asked for a result; trouble shows as a new message at the host.
    // Comparing counts, rather than testing for zero, ignores messages left by the analysis.
    const int messages = host.MessageCount();
    if (state.LogMode) {
        analysis::ComputeLogPlotColumns(state, host);
    } else {
        analysis::ComputeLinearPlotColumns(state, host);
    }
    if (host.MessageCount() != messages) {
        entry.Reason =
            host.FailureReason().empty() ? "the histogram plot failed" : host.FailureReason();
        return entry;
    }
    try {
        imaging::RasterComponent plot = plot::RenderHistogramPlot(state, host);
        entry.Frame.Plot = {"image/png",
                            imaging::EncodePngBytes(PictureOf(plot)),
                            {},
                            plot.CanvasWidth(),
                            plot.CanvasHeight()};
    } catch (const LevranoError& e) {
        entry.Reason = e.what();
        host.ReportFailure(entry.Reason);
        return entry;
    }
    entry.Frame.ScaleText = host.ScaleText();
    entry.Ok = true;
    return entry;
}

// Makes an output file whose content is already in memory. The bytes are moved into a shared,
// constant buffer, so that copies of the callback share one block and it lives as long as the last
// of them. WriteFully returns an error number, which is turned into the exception that RunSheet
// catches around its writes.
imaging::OutputFile BytesFile(std::string path, std::string kind, std::vector<std::uint8_t> bytes) {
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return {std::move(path), std::move(kind), [shared](int descriptor) {
                const int error = imaging::WriteFully(descriptor, *shared);
                if (error != 0) {
                    throw LevranoError(ErrorNumber::FileIo, std::strerror(error));
                }
            }};
}

}  // namespace

int RunSheet(const Args& args, Streams io) {
    Options options;
    std::vector<std::string> files;
    try {
        CommandWords words =
            ParseCommandWords(args, &options.Analysis, [&](const Args& all, std::size_t& i) {
                if (all[i] == "--output" || all[i] == "-o") {
                    options.Output = OptionValue(all, i);
                    if (options.Output.empty()) {
                        throw UsageError{"--output needs a file name"};
                    }
                    return true;
                }
                if (all[i] == "--assets") {
                    options.Assets = OptionValue(all, i);
                    if (options.Assets.empty()) {
                        throw UsageError{"--assets needs a folder name"};
                    }
                    return true;
                }
                if (all[i] == "--log") {
                    options.Log = true;
                    return true;
                }
                return ParseBatchOption(all, i, options.Batch, false);
            });
        // Help comes before the checks for a missing output or FILE, so that it can be asked for
        // alone.
        if (words.Help) {
            io.Out << Help();
            return 0;
        }
        if (options.Output.empty()) {
            throw UsageError{"--output SHEET.html is needed"};
        }
        if (options.Output == "-") {
            throw UsageError{
                "--output needs a file name (the page is not sent to standard output)"};
        }
        if (words.Files.empty()) {
            throw UsageError{"no FILE given"};
        }
        files = std::move(words.Files);
    } catch (const UsageError& e) {
        io.Err << "levrano-cli: sheet: " << e.Message << '\n' << kUsage;
        return 2;
    }

    // The page must not replace an input; then each file claims its assets in order.
    const std::string target = CorePath(options.Output);
    {
        // The page is entered as an output of the first file and the other rows stay empty, so its
        // conflict is found in row 0. That row exists because an empty file list was refused
        // above.
        std::vector<std::vector<std::string>> page(files.size());
        page[0] = {target};
        const std::string conflict = OutputConflicts(files, page)[0];
        if (!conflict.empty()) {
            io.Err << FailureLine({}, conflict);
            return 1;
        }
    }
    namespace fs = std::filesystem;
    std::string assetsFolder;
    std::string assetsFromPage;
    std::vector<std::vector<std::string>> assets(files.size());
    if (!options.Assets.empty()) {
        std::error_code error;
        // A folder that is already there is no error; the check after it makes sure that the path
        // really is a folder.
        fs::create_directories(fs::path(options.Assets), error);
        if (error || !fs::is_directory(fs::path(options.Assets))) {
            io.Err << FailureLine({}, "cannot make the folder '" + options.Assets + "'" +
                                          (error ? ": " + error.message() : std::string()));
            return 1;
        }
        assetsFolder = CorePath(options.Assets);
        // Worked out from the text of the paths alone, without looking at the disk: for a page in
        // /out, the folder /out/pics gives pics and /pics gives ../pics. The page's own folder
        // gives a single dot, which is cleared so that AssetAddress uses the bare names.
        assetsFromPage = fs::path(assetsFolder)
                             .lexically_relative(fs::path(target).parent_path())
                             .generic_string();
        if (assetsFromPage == ".") {
            assetsFromPage.clear();
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            for (const std::string& name : AssetNames(i, files.size())) {
                assets[i].push_back(assetsFolder + "/" + name);
            }
        }
    }
    // One text per file, empty when there is no conflict. Without --assets the rows are empty and
    // claim nothing.
    const std::vector<std::string> conflicts = OutputConflicts(files, assets);

    const std::string mark = util::DecimalMarkFromEnvironment();
    // Sized once before the jobs start and not resized while they run: each task writes only the
    // slot of its own index, so the tasks need no lock among themselves.
    std::vector<Entry> entries(files.size());
    const FileTask task = [&](const std::string& file, std::size_t index) {
        FileResult result;
        std::ostringstream err;
        ConsoleHost host(err, mark, options.Analysis.Verbose);
        host.SetFileName(file);
        Entry& entry = entries[index];
        if (!conflicts[index].empty()) {
            // A file whose asset names clash is not analysed at all; it fails with the conflict as
            // its reason.
            host.ReportFailure(conflicts[index]);
            entry.Reason = conflicts[index];
        } else {
            try {
                entry = MakeEntry(file, options, host);
            } catch (const std::exception& e) {
                // MakeEntry assigns its result only on return, but the slot is reset all the same,
                // so that nothing but the reason reaches the page.
                entry = Entry{};
                entry.Reason = e.what();
                host.ReportFailure(entry.Reason);
            }
        }
        result.Status = entry.Ok ? 0 : 1;
        result.Err = err.str();
        return result;
    };

    SheetPage page(mark, options.Log ? "EV" : "linear");
    std::vector<imaging::OutputFile> assetFiles;
    int status = 0;
    std::size_t next = 0;
    std::size_t shownFrames = 0;
    const ResultSink sink = [&](FileResult& result) {
        // The sink counts its calls to know which file it has, so it must get one result per file,
        // in input order and one at a time. It also changes the page, the status and the asset
        // list without a lock.
        const std::size_t index = next++;
        status = std::max(status, result.Status);
        io.Err << result.Err << std::flush;
        Entry entry = std::move(entries[index]);
        // The slot is emptied at once, so that pictures already passed on are not held there until
        // the run ends.
        entries[index] = Entry{};
        if (!entry.Ok) {
            page.AddFailure(files[index], entry.Reason);
            return true;
        }
        if (!assetsFolder.empty()) {
            const auto names = AssetNames(index, files.size());
            entry.Frame.Thumbnail.Address = AssetAddress(assetsFromPage, names[0]);
            entry.Frame.Plot.Address = AssetAddress(assetsFromPage, names[1]);
            // The bytes move into the file to write, and the frame keeps just the address. This
            // has to happen before AddFrame, which is to see the address and not the picture data.
            assetFiles.push_back(
                BytesFile(assets[index][0], "JPEG file", std::move(entry.Frame.Thumbnail.Bytes)));
            assetFiles.push_back(
                BytesFile(assets[index][1], "PNG file", std::move(entry.Frame.Plot.Bytes)));
        }
        page.AddFrame(entry.Frame);
        ++shownFrames;
        return true;
    };
    // Zero jobs stands for no number chosen and is replaced by the default.
    RunFileJobs(files, options.Batch.Jobs == 0 ? DefaultJobs() : options.Batch.Jobs, task, sink,
                io.Err, StandardErrorIsTerminal());

    try {
        // The pictures first, in batches (each holds a descriptor while it is written), then the
        // page that refers to them, so that a page never shows a picture that is not there.
        for (std::size_t first = 0; first < assetFiles.size(); first += kAssetBatch) {
            // With 600 good files there are 1200 pictures: four batches of 256 and a last one of
            // 176. If a batch throws, the function returns 1 and the page is not written.
            const std::size_t count = std::min(kAssetBatch, assetFiles.size() - first);
            imaging::WriteAllOrNothing(std::span(assetFiles).subspan(first, count));
        }
        // Releases the picture buffers before the text of the page is built.
        assetFiles.clear();
        const imaging::OutputFile html = [&] {
            std::string text = page.Finish();
            return BytesFile(target, "HTML file",
                             std::vector<std::uint8_t>(text.begin(), text.end()));
        }();
        imaging::WriteAllOrNothing(std::span(&html, 1));
    } catch (const LevranoError& e) {
        io.Err << FailureLine({}, e.what());
        return 1;
    }
    io.Out << "Contact sheet of " << shownFrames << (shownFrames == 1 ? " file" : " files");
    // With three files of which one failed, the line says 2 files and adds (1 failed). The page is
    // written even when no file succeeded.
    if (shownFrames != files.size()) {
        io.Out << " (" << files.size() - shownFrames << " failed)";
    }
    io.Out << " saved in '" << EscapeControlBytes(target) << "'\n";
    io.Out.flush();
    // The flush comes first, so that a failed write to standard output shows in the stream state
    // and turns the status into 1.
    return io.Out.good() ? status : 1;
}

}  // namespace levrano::cli
