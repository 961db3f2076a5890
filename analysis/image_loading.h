#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/analysis_state.h"
#include "analysis/host.h"

namespace levrano::analysis {

/// Decodes the file (as DecodeImageFile does) and only then shows it in the image pane, writes
/// the path box and adopts it into Bitmap. 0 on success; -1 after a reported failure or a
/// refused depth, which change nothing: pane, path box, Bitmap and its geometry and depth stay
/// those of the image loaded before. A file that decodes but cannot be shown gets the ShowImage
/// error box and is still loaded.
std::int16_t LoadImage(AnalysisState& state, Host& host, const std::string& path);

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
/// give -1 and keep everything held.
std::int16_t DecodeImageFile(AnalysisState& state, Host& host, const std::string& path);

/// DecodeImageFile for a file that can be analysed without holding its pixels (TIFF, see
/// imaging::OpenPixelStream): the header is read and checked, and Stream set with the geometry
/// and depth, Bitmap released. 0 on success; 1, changing nothing, when the file must be
/// decoded whole (DecodeImageFile then); -1 after a failure reported as DecodeImageFile does.
/// Pixels that cannot be decoded are found, and reported the same way, by the analysis.
std::int16_t StreamImageFile(AnalysisState& state, Host& host, const std::string& path);

/// Shows a picture file in the image pane by FitMode, gamma-adjusted by 2.2 / Gamma. Reports its
/// own failures under kShowImageContext and returns normally.
void ShowImage(AnalysisState& state, Host& host, const std::string& path);

}  // namespace levrano::analysis
