#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/analysis_state.h"
#include "analysis/host.h"
#include "analysis/outcome.h"

namespace levrano::analysis {

/// Decodes the file (as DecodeImageFile does) and only then shows it in the image pane, writes
/// the path box and adopts it into Bitmap. Failed after a reported failure or a refused depth,
/// which change nothing: pane, path box, Bitmap and its geometry and depth stay
/// those of the image loaded before. A file that decodes but cannot be shown gets the ShowImage
/// error box and is still loaded.
Outcome LoadImage(AnalysisState& state, Host& host, const std::string& path);

/// Procedure name under which LoadImage reports its failures.
inline constexpr std::string_view kLoadImageContext = "LoadImage";
/// Procedure name under which DecodeImageFile reports its failures.
inline constexpr std::string_view kDecodeImageFileContext = "CargarGfl";
/// Procedure name under which ShowImage reports its failures.
inline constexpr std::string_view kShowImageContext = "ShowImage";

/// The library load proper: on success adopts the new bitmap (releasing the previous pixels) and
/// sets ImageWidth, ImageHeight and BitDepth. On failure reports "LoadImage: " + the library's
/// text; a file whose header declares fewer than kMinAnalysedBits bits per component is refused
/// before it is decoded, with the analysis's own message box and an empty status line. Both
/// give Failed and keep everything held.
Outcome DecodeImageFile(AnalysisState& state, Host& host, const std::string& path);

/// What StreamImageFile made of a file.
enum class StreamOpening : std::uint8_t {
    Streamed,     ///< Stream set, Bitmap released
    Failed,       ///< reported as DecodeImageFile reports; nothing changed
    DecodeWhole,  ///< nothing changed: the file must be decoded whole (DecodeImageFile)
};

/// DecodeImageFile for a file that can be analysed without holding its pixels (TIFF, see
/// imaging::OpenPixelStream): the header is read and checked, and Stream set with the geometry
/// and depth, Bitmap released. Pixels that cannot be decoded are found, and reported as
/// DecodeImageFile reports, by the analysis.
StreamOpening StreamImageFile(AnalysisState& state, Host& host, const std::string& path);

/// Shows a picture file in the image pane by FitMode, gamma-adjusted by 2.2 / Gamma. Reports its
/// own failures under kShowImageContext and returns normally.
void ShowImage(AnalysisState& state, Host& host, const std::string& path);

}  // namespace levrano::analysis
