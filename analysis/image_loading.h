#pragma once

#include <cstdint>
#include <string>

#include "analysis/analysis_state.h"
#include "analysis/host.h"

namespace levrano::analysis {

/// Shows the file in the image pane, writes the path box, then loads it into Bitmap (CargarGfl).
/// 0 on success, -1 on a reported failure.
std::int16_t LoadImage(AnalysisState& state, Host& host, const std::string& path);

/// The library load proper: on success adopts the new bitmap (releasing the previous pixels) and
/// sets ImageWidth/ImageHeight; on failure reports "LoadImage: " + the library's text and keeps
/// everything held. BitDepth follows the held bitmap in both cases.
std::int16_t CargarGfl(AnalysisState& state, Host& host, const std::string& path);

/// Shows a picture file in the image pane by FitMode, gamma-adjusted by 2.2 / Gamma. Reports its
/// own failures under "ShowImage" and returns normally.
void ShowImage(AnalysisState& state, Host& host, const std::string& path);

}  // namespace levrano::analysis
