#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/analysis_state.h"
#include "analysis/clipping_counts.h"
#include "cli/analysis_options.h"
#include "cli/file_jobs.h"
#include "imaging/image_library.h"
#include "zones/zone_shares.h"

namespace levrano::cli {

/// One file's machine-readable record: keys keep their order (the CSV columns follow it).
using Record = nlohmann::ordered_json;

/// The record of an analysed file: "file", then one object per section of the report ("image",
/// "analysis", "pixels", "black", "burnt", "histogramMaximum", "filledLevels", "dynamicRange",
/// "tonalQuality", then "cameraRaw" for camera raw files, "clipping" and "shadowClipping" as
/// AddClippingCounts adds them, and "statistics" last: the sample statistics per channel). Every
/// figure is a number; a figure the report shows as N/A is null.
Record ReportRecord(const std::string& file, const analysis::AnalysisState& state,
                    analysis::Bayer bayerPattern);

/// Adds "clipping" and "shadowClipping" to `record`: the counts of the cells (RAW mode) or
/// pixels (RGB mode) whose clipped channels are exactly each set of kChannelSetNames, at or
/// above the burnt threshold and at or under the black one; every count null when there are
/// none (a streamed picture whose sets could not be counted).
void AddClippingCounts(Record& record, const std::optional<analysis::ClippingCounts>& counts);

/// The record of a file that has no report: "file" and "error".
Record FailedRecord(const std::string& file, const std::string& reason);

/// The record of `info` for a file whose header was read.
Record InfoRecord(const std::string& file, const imaging::ProbeResult& probe);

/// The format's name as info prints it: TIFF, JPEG, BMP, or a camera raw file's own ("CR2" ...).
std::string FormatLabel(const imaging::ProbeResult& probe);

/// The record of a zone-map run: "file", "system" ("A" or "D"), "pixelsPerMap", "maps" (the
/// written files by map letter) and "zones": for each zone label (brightest first; the digital
/// system's "burnt" and "black" classes too) and map letter its "pixels", "percent" (one
/// decimal, as the text table) and distinct "levels".
Record ZoneSharesRecord(const std::string& file, Record maps, const zones::ZoneShares& shares);

/// Writes records as JSON (one array, each record as it comes) or CSV (RFC 4180: CR LF line
/// ends, fields with commas, quotes or line breaks in double quotes; one header row of the nested
/// keys joined by ".", in the order of their first appearance, then one row per record, a missing
/// or null figure an empty field). CSV needs every record's keys for its header, so its rows are
/// kept until Finish.
class RecordWriter {
  public:
    RecordWriter(std::ostream& out, OutputFormat format) : out_(out), format_(format) {}
    void Add(Record record);
    /// Closes the JSON array (an empty one when nothing was added) or writes the CSV.
    void Finish();

  private:
    std::ostream& out_;
    OutputFormat format_;
    bool any_ = false;
    std::vector<Record> rows_;
};

/// Runs `task` over `files` (RunFileJobs with the batch's jobs) and writes each result as it
/// comes: its standard error text, then in the text format what `printText` writes of it, in
/// JSON or CSV its record. Returns the highest exit status of the files.
int RunAndWriteResults(const std::vector<std::string>& files, const BatchOptions& batch,
                       OutputFormat format, const FileTask& task, Streams io,
                       const std::function<void(const FileResult&, std::ostream&)>& printText);

}  // namespace levrano::cli
