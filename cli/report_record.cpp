/*
 * Turns the figures of an analysis, a header probe or a zone count into records with nested
 * sections, and writes records as a JSON array or as CSV. ReportRecord computes the figures once
 * and lets one helper build each section from them. RunAndWriteResults drives a batch: its sink
 * gets each file's result in order and either prints its text or passes its record to a
 * RecordWriter. JSON records are written as they come, while CSV rows wait for Finish, because the
 * header needs the keys of every record.
 */
#include "cli/report_record.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "analysis/camera_raw_analysis.h"
#include "analysis/camera_raw_figures.h"
#include "analysis/clipping_marks.h"
#include "analysis/histogram.h"
#include "analysis/sample_statistics.h"
#include "analysis/statistics.h"
#include "util/format.h"

namespace levrano::cli {
namespace {

constexpr std::array<const char*, analysis::kChannels> kChannelNames{"R", "G", "B"};
constexpr std::array<const char*, 4> kBayerNames{"RGGB", "BGGR", "GRBG", "GBRG"};

/// A figure as a JSON number: whole values as integers (the report writes them without a
/// fraction), others as the shortest double that reads back exactly.
Record Number(double value) {
    // The bound lies just under 2^53 (about 9.007e15), below which a double holds every integer
    // exactly and the cast cannot overflow. So 12.0 becomes 12, while 12.5 stays a double. NaN and
    // infinities fail the first test and are never cast.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

Record ImageSection(const analysis::AnalysisState& state) {
    return {
        {"width", state.ImageWidth},
        {"height", state.ImageHeight},
        {"bitDepth", state.BitDepth},
        {"megapixels", Number(analysis::CaptionMegapixels(state.ImageWidth, state.ImageHeight))}};
}

Record AnalysisSection(const analysis::AnalysisState& state, analysis::Bayer bayerPattern) {
    Record section{{"mode", state.RawMode ? "RAW" : "RGB"}};
    const int number = static_cast<int>(bayerPattern);
    // The pattern's numbers start at 1 and the name table at 0, so 1 gives RGGB and 4 gives GBRG.
    // For another number, or outside raw mode, the key is left out.
    if (state.RawMode && number >= 1 && number <= 4) {
        section["bayer"] = kBayerNames[static_cast<std::size_t>(number - 1)];
    }
    // The gamma is held in single precision; its tenths are what the user chose.
    section["gamma"] = Number(std::nearbyint(static_cast<double>(state.Gamma) * 10) / 10);
    section["blackThreshold"] = state.BlackThreshold;
    section["burntThreshold"] = state.BurntThreshold;
    // Without a region the key is missing, not null; in CSV its columns then appear only if some
    // other record has one.
    if (state.Region) {
        section["region"] = {{"x", state.Region->X},
                             {"y", state.Region->Y},
                             {"width", state.Region->Width},
                             {"height", state.Region->Height}};
    }
    return section;
}

Record ClippedSection(const std::array<std::int32_t, analysis::kChannels>& counts,
                      const analysis::ReportFigures& figures) {
    Record section = Record::object();
    for (std::size_t k = 0; k < analysis::kChannels; ++k) {
        section[kChannelNames[k]] = {
            {"pixels", counts[k]},
            {"percent",
             Number(analysis::PercentOneDecimal(static_cast<double>(counts[k]) / figures.Total))}};
    }
    return section;
}

Record MaximumSection(const analysis::ReportFigures& figures) {
    // Stays null when no channel is given for the maximum, so the key is there in either case.
    Record channel = nullptr;
    if (figures.HistoMaxChannel) {
        channel = kChannelNames[static_cast<std::size_t>(*figures.HistoMaxChannel)];
    }
    return {{"pixels", figures.HistoMax}, {"channel", channel}, {"level", figures.HistoMaxLevel}};
}

Record FilledSection(const analysis::ReportFigures& figures) {
    Record section = Record::object();
    for (std::size_t k = 0; k < analysis::kChannels; ++k) {
        const std::int32_t filled = figures.Channels[k].Filled;
        section[kChannelNames[k]] = {
            {"levels", filled},
            {"percentOfAvailable",
             Number(analysis::PercentOneDecimal(filled / figures.Available))}};
    }
    return section;
}

Record Range(std::int32_t first, std::int32_t last, const analysis::ReportFigures& figures) {
    const analysis::RangeFigures range = analysis::RangeOf(first, last, figures);
    return {{"span", Number(range.Span)},
            {"percentOfAvailable", Number(range.PercentOfAvailable)},
            {"low", Number(range.Low)},
            {"high", Number(range.High)}};
}

// Has the same four keys as Range, so the shape of a record does not depend on which channels are
// empty.
Record NullRange() {
    return {
        {"span", nullptr}, {"percentOfAvailable", nullptr}, {"low", nullptr}, {"high", nullptr}};
}

Record RangeSection(const analysis::ReportFigures& figures) {
    Record section{{"RGB", Range(figures.FirstAny, figures.LastAny, figures)}};
    for (std::size_t k = 0; k < analysis::kChannels; ++k) {
        const analysis::ChannelFigures& f = figures.Channels[k];
        // A channel without a filled level has no first and last level to measure between.
        section[kChannelNames[k]] = f.Filled == 0 ? NullRange() : Range(f.First, f.Last, figures);
    }
    return section;
}

Record QualitySection(const analysis::ReportFigures& figures) {
    Record section = Record::object();
    for (std::size_t k = 0; k < analysis::kChannels; ++k) {
        const analysis::ChannelFigures& f = figures.Channels[k];
        // The keys are set up front as nulls, which fixes their presence and order; a channel with
        // filled levels then overwrites the values in place.
        Record channel = {{"levelsPercent", nullptr},
                          {"gapStdDevPercent", nullptr},
                          {"amplitudeStdDevPercent", nullptr}};
        if (f.Filled != 0) {
            channel["levelsPercent"] = Number(analysis::PercentOneDecimalSingle(f.Levels));
            channel["gapStdDevPercent"] = Number(analysis::PercentOneDecimalSingle(f.GapDev));
            channel["amplitudeStdDevPercent"] =
                Number(analysis::PercentOneDecimalSingle(f.AmplDev));
        }
        section[kChannelNames[k]] = std::move(channel);
    }
    return section;
}

/// The sample statistics of every channel, unrounded; an undefined figure is null.
Record StatisticsSection(const analysis::AnalysisState& state) {
    // Number passes a value that is not finite through as a double, so the undefined case is made
    // an explicit null here, for JSON and CSV alike.
    const auto figure = [](double value) {
        return std::isfinite(value) ? Number(value) : Record(nullptr);
    };
    Record section = Record::object();
    for (const analysis::SampleStatistics& s : analysis::ComputeSampleStatistics(state)) {
        section[s.Name] = {{"mean", figure(s.Mean)},
                           {"median", figure(s.Median)},
                           {"stdDev", figure(s.StdDev)},
                           {"snrDb", figure(s.SnrDb)},
                           {"min", figure(s.Min)},
                           {"max", figure(s.Max)},
                           {"evBelowSaturation", figure(s.EvBelowSaturation)}};
    }
    return section;
}

const char* BurntSourceName(analysis::CameraRawFigures::BurntSource source) {
    switch (source) {
        case analysis::CameraRawFigures::BurntSource::Saturation:
            return "saturation";
        case analysis::CameraRawFigures::BurntSource::Kept:
            break;
    }
    // Reached for Kept, and for a value that matches neither case.
    return "kept";
}

/// The camera raw section: the figures of the report's closing lines, unrounded.
Record CameraRawSection(const analysis::CameraRawFigures& raw) {
    Record channels = Record::object();
    for (const analysis::SensorChannelFigures& f : raw.Channels) {
        // A channel without pixels counts as 0 percent; the division would give NaN. Otherwise 5
        // clipped of 200 gives 2.5, and 1 of 3 keeps all its decimals.
        const double clipped =
            f.Pixels == 0 ? 0.0
                          : 100.0 * static_cast<double>(f.Clipped) / static_cast<double>(f.Pixels);
        // A negative HighestPopulated stands for no populated level and becomes null, as does a
        // headroom that is not finite.
        channels[f.Name] = {
            {"black", Number(f.Black)},
            {"whiteLevel", f.WhiteLevel},
            {"saturation", f.Saturation},
            {"plateauTop", f.PlateauTop},
            {"saturationMeasured", f.SaturationMeasured},
            {"pixels", f.Pixels},
            {"clipped", f.Clipped},
            {"clippedPercent", Number(clipped)},
            {"highestPopulated",
             f.HighestPopulated < 0 ? Record(nullptr) : Record(f.HighestPopulated)},
            {"headroomEV", std::isfinite(f.HeadroomEV) ? Number(f.HeadroomEV) : Record(nullptr)}};
    }
    return {{"format", raw.FormatName},
            {"blackSubtracted", raw.BlackSubtracted},
            {"saturationLevel", raw.SaturationLevel},
            {"burntThreshold", raw.BurntThreshold},
            {"burntThresholdFrom", BurntSourceName(raw.Source)},
            {"channels", std::move(channels)}};
}

// Gives one CSV cell: null is an empty cell, numbers and booleans keep their JSON spelling, and
// text is quoted only when it holds a comma, a quote or a line break. Quotes inside are doubled,
// so a"b,c becomes "a""b,c".
std::string CsvField(const Record& value) {
    if (value.is_null()) {
        return {};
    }
    if (!value.is_string()) {
        return value.dump();
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + '"';
}

// Walks nested objects down to their values and joins the keys with dots: pixels inside R inside
// black becomes black.R.pixels. An empty object adds no cell. The cells point into the record
// instead of copying it, so the record must outlive them and stay unchanged.
void Flatten(const Record& value, const std::string& prefix,
             std::vector<std::pair<std::string, const Record*>>& cells) {
    if (value.is_object()) {
        for (const auto& [key, inner] : value.items()) {
            Flatten(inner, prefix.empty() ? key : prefix + "." + key, cells);
        }
        return;
    }
    cells.emplace_back(prefix, &value);
}

}  // namespace

// The sections are added in the order in which they are to appear; for CSV this also sets the
// order of the columns.
Record ReportRecord(const std::string& file, const analysis::AnalysisState& state,
                    analysis::Bayer bayerPattern) {
    const analysis::ReportFigures figures = analysis::ComputeReportFigures(state);
    Record record{{"file", file}};
    record["image"] = ImageSection(state);
    record["analysis"] = AnalysisSection(state, bayerPattern);
    record["pixels"] = {{"total", figures.Total}};
    record["black"] = ClippedSection(figures.Black, figures);
    record["burnt"] = ClippedSection(figures.Burnt, figures);
    record["histogramMaximum"] = MaximumSection(figures);
    record["filledLevels"] = FilledSection(figures);
    record["dynamicRange"] = RangeSection(figures);
    record["tonalQuality"] = QualitySection(figures);
    // The cameraRaw key has two shapes: the full sensor figures, or just the format with mosaic
    // false. For other pictures it is missing.
    if (state.CameraRaw) {
        record["cameraRaw"] = CameraRawSection(*state.CameraRaw);
    } else if (analysis::HoldsRawWithoutMosaic(state)) {
        // Only the rendering was analysed: no sensor figures to give.
        record["cameraRaw"] = {{"format", state.Bitmap.CameraRaw->FormatName}, {"mosaic", false}};
    }
    AddClippingCounts(record, analysis::ReportClippingCounts(state, bayerPattern));
    record["statistics"] = StatisticsSection(state);
    return record;
}

void AddClippingCounts(Record& record, const std::optional<analysis::ClippingCounts>& counts) {
    // Without counts every channel set is still listed, with null, so that "not counted" differs
    // from a count of 0. The values are matched to the names by position, so both must keep the
    // same order.
    const auto sets = [&](const std::array<std::int64_t, 7>* values) {
        Record section = Record::object();
        for (std::size_t i = 0; i < analysis::kChannelSetNames.size(); ++i) {
            section[std::string(analysis::kChannelSetNames[i])] =
                values != nullptr ? Record((*values)[i]) : Record(nullptr);
        }
        return section;
    };
    record["clipping"] = sets(counts ? &counts->Highlights : nullptr);
    record["shadowClipping"] = sets(counts ? &counts->Shadows : nullptr);
}

// In CSV such a row fills the file and error columns and leaves the others empty.
Record FailedRecord(const std::string& file, const std::string& reason) {
    return {{"file", file}, {"error", reason}};
}

Record InfoRecord(const std::string& file, const imaging::ProbeResult& probe) {
    const imaging::ImageHeader& h = probe.Header;
    Record record{{"file", file},
                  {"width", h.Width},
                  {"height", h.Height},
                  {"bitDepth", h.BitsPerComponent},
                  {"format", FormatLabel(probe)}};
    if (!h.Compression.empty()) {
        record["compression"] = h.Compression;
    }
    // Tests whether the field is present, not what it holds: a known false or 0 is written, an
    // unknown value leaves the key out.
    auto put = [&record](const char* key, const auto& field) {
        if (field) {
            record[key] = *field;
        }
    };
    put("tiled", h.Tiled);
    put("separatePlanes", h.SeparatePlanes);
    put("progressive", h.Progressive);
    record["orientation"] = h.Orientation;
    Record camera = Record::object();
    auto putCamera = [&camera](const char* key, const auto& field) {
        if (field) {
            camera[key] = *field;
        }
    };
    putCamera("make", h.Camera.Make);
    putCamera("model", h.Camera.Model);
    putCamera("dateTime", h.Camera.DateTime);
    putCamera("exposureSeconds", h.Camera.ExposureSeconds);
    putCamera("fNumber", h.Camera.FNumber);
    putCamera("iso", h.Camera.Iso);
    putCamera("focalLengthMm", h.Camera.FocalLengthMm);
    // A file that gives none of these fields gets no camera key instead of an empty object.
    if (!camera.empty()) {
        record["camera"] = std::move(camera);
    }
    return record;
}

std::string FormatLabel(const imaging::ProbeResult& probe) {
    // Camera raw files go by their own format's short name ("CR2", "NEF" ...).
    return probe.Header.FormatName.empty() ? std::string(imaging::FormatName(probe.Format))
                                           : probe.Header.FormatName;
}

// The rows under one header of the keys of them all.
void WriteCsv(std::ostream& out, const std::vector<Record>& records) {
    std::vector<std::string> columns;
    std::vector<std::vector<std::pair<std::string, const Record*>>> rows;
    rows.reserve(records.size());
    for (const Record& record : records) {
        auto& cells = rows.emplace_back();
        Flatten(record, {}, cells);
        for (const auto& cell : cells) {
            // Columns keep the order in which their keys first appear. Records with file,width and
            // then file,error give the header file,width,error.
            if (std::find(columns.begin(), columns.end(), cell.first) == columns.end()) {
                columns.push_back(cell.first);
            }
        }
    }
    std::string text;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        text += (c == 0 ? "" : ",") + CsvField(Record(columns[c]));
    }
    text += "\r\n";
    for (const auto& cells : rows) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c != 0) {
                text += ',';
            }
            // A key this record lacks leaves the cell empty, but its comma is already written, so
            // all rows have as many cells as the header.
            for (const auto& cell : cells) {
                if (cell.first == columns[c]) {
                    text += CsvField(*cell.second);
                    break;
                }
            }
        }
        text += "\r\n";
    }
    out << text;
}

void RecordWriter::Add(Record record) {
    if (format_ == OutputFormat::Csv) {
        rows_.push_back(std::move(record));
        return;
    }
    // The separator goes before each record, so no comma is left after the last one. With the
    // replace handler, bytes that are not valid UTF-8, as a file name may hold, become replacement
    // characters; the default handler would throw.
    out_ << (any_ ? ",\n" : "[\n")
         << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    any_ = true;
}

// Has to be called once, after the last Add: it closes the JSON array, or writes all the CSV. An
// array without records comes out as [].
void RecordWriter::Finish() {
    if (format_ == OutputFormat::Csv) {
        WriteCsv(out_, rows_);
    } else {
        out_ << (any_ ? "\n]\n" : "[]\n");
    }
}

int RunAndWriteResults(const std::vector<std::string>& files, const BatchOptions& batch,
                       OutputFormat format, const FileTask& task, Streams io,
                       const std::function<void(const FileResult&, std::ostream&)>& printText) {
    int status = 0;
    RecordWriter records(io.Out, format);
    const ResultSink sink = [&](FileResult& result) {
        // The highest status wins, whatever the order: files ending with 0, 2 and 1 make the run
        // end with 2.
        status = std::max(status, result.Status);
        io.Err << result.Err << std::flush;
        if (format == OutputFormat::Text) {
            printText(result, io.Out);
        } else {
            records.Add(std::move(result.Record));
        }
        // The flush brings a failed write to light now. The false returned then stops the run, so
        // no further files are decoded for output that cannot be written.
        io.Out.flush();
        return io.Out.good();
    };
    RunFileJobs(files, batch.Jobs == 0 ? DefaultJobs() : batch.Jobs, task, sink, io.Err,
                StandardErrorIsTerminal());
    // Also needed after a run that was stopped early or had no files, since the JSON array is
    // closed here.
    if (format != OutputFormat::Text) {
        records.Finish();
    }
    io.Out.flush();
    return status;
}

Record ZoneSharesRecord(const std::string& file, Record maps, const zones::ZoneShares& shares) {
    static constexpr std::array<const char*, zones::kMapCount> kMaps{"R", "G", "B", "L"};
    Record rows = Record::object();
    for (const zones::ZoneShareRow& row : shares.Rows) {
        Record cells = Record::object();
        for (std::size_t m = 0; m < kMaps.size(); ++m) {
            const double ratio =
                shares.PixelsPerMap > 0
                    ? static_cast<double>(row.Pixels[m]) / static_cast<double>(shares.PixelsPerMap)
                    : 0.0;
            // Scaling by 1000, rounding and dividing by 10 leaves one decimal of a percent: 1
            // pixel of 3 gives 333.3, then 333, then 33.3.
            cells[kMaps[m]] = {{"pixels", row.Pixels[m]},
                               {"percent", Number(util::RoundHalfEven(ratio * 1000.0) / 10.0)},
                               {"levels", row.Levels[m]}};
        }
        // The label is the key, so labels must differ within one set of shares; a repeated one
        // would replace the earlier row.
        rows[row.Label] = std::move(cells);
    }
    return {{"file", file},
            {"system", shares.AnselAdams ? "A" : "D"},
            {"pixelsPerMap", shares.PixelsPerMap},
            {"maps", std::move(maps)},
            {"zones", std::move(rows)}};
}

}  // namespace levrano::cli
