#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/analysis_state.h"
#include "analysis/host.h"

namespace levrano::analysis {

/// Shows the file in the image pane, writes the path box, then loads it into Bitmap
/// (DecodeImageFile). 0 on success, -1 on a reported failure.
std::int16_t LoadImage(AnalysisState& state, Host& host, const std::string& path);

/// Procedure name under which LoadImage reports its failures.
inline constexpr std::string_view kLoadImageContext = "LoadImage";
/// Procedure name under which DecodeImageFile reports its failures.
inline constexpr std::string_view kDecodeImageFileContext = "CargarGfl";
/// Procedure name under which ShowImage reports its failures.
inline constexpr std::string_view kShowImageContext = "ShowImage";

/// The library load proper: on success adopts the new bitmap (releasing the previous pixels) and
/// sets ImageWidth/ImageHeight; on failure reports "LoadImage: " + the library's text and keeps
/// everything held. BitDepth follows the held bitmap in both cases.
std::int16_t DecodeImageFile(AnalysisState& state, Host& host, const std::string& path);

/// Shows a picture file in the image pane by FitMode, gamma-adjusted by 2.2 / Gamma. Reports its
/// own failures under kShowImageContext and returns normally.
void ShowImage(AnalysisState& state, Host& host, const std::string& path);

}  // namespace levrano::analysis
