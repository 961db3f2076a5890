#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/analysis_state.h"
#include "imaging/image_library.h"

namespace levrano::cli {

/// One file's machine-readable record: keys keep their order (the CSV columns follow it).
using Record = nlohmann::ordered_json;

/// The record of an analysed file: "file", then one object per section of the report ("image",
/// "analysis", "pixels", "black", "burnt", "histogramMaximum", "filledLevels", "dynamicRange",
/// "tonalQuality"). Every figure is a number; a figure the report shows as N/A is null.
Record ReportRecord(const std::string& file, const analysis::AnalysisState& state,
                    std::int16_t bayerPattern);

/// The record of a file that has no report: "file" and "error".
Record FailedRecord(const std::string& file, const std::string& reason);

/// The record of `info` for a file whose header was read.
Record InfoRecord(const std::string& file, const imaging::ProbeResult& probe);

/// The format's name as info prints it: TIFF, JPEG, BMP, or a camera raw file's own ("CR2" ...).
std::string FormatLabel(const imaging::ProbeResult& probe);

/// Writes the records as one JSON array, one object per record.
class JsonArrayWriter {
  public:
    explicit JsonArrayWriter(std::ostream& out) : out_(out) {}
    void Add(const Record& record);
    /// Closes the array (an empty one when nothing was added).
    void Finish();

  private:
    std::ostream& out_;
    bool any_ = false;
};

/// Writes the records as CSV (RFC 4180: CR LF line ends, fields with commas, quotes or line
/// breaks in double quotes): one header row of the nested keys joined by ".", in the order of
/// their first appearance, then one row per record; a missing or null figure is an empty field.
void WriteCsv(std::ostream& out, const std::vector<Record>& records);

}  // namespace levrano::cli
