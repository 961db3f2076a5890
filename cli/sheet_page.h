#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/report_record.h"
#include "imaging/image_header.h"

namespace levrano::cli {

/// One picture of a sheet row: its bytes inline (a data: URI), or the address of a file written
/// beside the page.
struct SheetPicture {
    std::string Type;  ///< "image/jpeg", "image/png"
    std::vector<std::uint8_t> Bytes;
    std::string Address;  ///< set: the page refers to it instead of carrying Bytes
    std::int32_t Width = 0;
    std::int32_t Height = 0;
};

/// What the sheet shows of one analysed file.
struct SheetFrame {
    std::string File;  ///< as given on the command line
    Record Figures;    ///< its report record (ReportRecord)
    imaging::CameraFields Camera;
    SheetPicture Thumbnail;
    SheetPicture Plot;
    std::string ScaleText;
};

/// `text` safe inside HTML text and double-quoted attributes: control bytes written as \n, \xHH
/// (as the terminal lines write them), then &, <, >, " and ' as character references.
std::string HtmlEscape(std::string_view text);

/// RFC 4648 base64 with padding.
std::string Base64(const std::vector<std::uint8_t>& bytes);

/// The share of the file's pixels (or, for a camera raw's sensor, sites) clipped in its worst
/// channel, in percent: what the page sorts "most clipped" by.
double ClippedShare(const Record& figures);
/// The least headroom of a camera raw's channels in EV; none for other files.
std::optional<double> LeastHeadroom(const Record& figures);

/// Writes a sheet page piece by piece, so that a run of many files never holds more than the
/// page's text: the rows in the order given, each failed file as a line of the failure list.
class SheetPage {
  public:
    /// `axis` names the plots' axis ("linear" or "EV") in the heading.
    SheetPage(std::string decimalMark, std::string axis);
    void AddFrame(const SheetFrame& frame);
    void AddFailure(const std::string& file, const std::string& reason);
    /// The whole page; the builder is spent afterwards.
    [[nodiscard]] std::string Finish();

  private:
    std::string mark_;
    std::string axis_;
    std::string rows_;
    std::string failures_;
    std::size_t frames_ = 0;
    std::size_t failed_ = 0;
};

}  // namespace levrano::cli
