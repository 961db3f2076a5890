// Decodes arbitrary bytes as a camera raw file through the program's LibRaw reader, then makes
// the same analysis tables the report reads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "analysis/camera_raw_analysis.h"
#include "imaging/readers.h"
#include "tests/fuzz/fuzz_support.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // LibRaw reads from a file here, so the bytes go through one file per process.
    static const std::filesystem::path kInput = levrano::fuzz::ProcessFolder() / "input.dng";
    levrano::fuzz::WriteFile(kInput, {data, size});
    try {
        const std::optional<levrano::imaging::DecodedImage> bitmap =
            levrano::imaging::ReadCameraRaw(kInput.string(), true);
        if (bitmap) {
            levrano::fuzz::CheckBitmap(*bitmap);
            levrano::fuzz::Check(bitmap->CameraRaw != nullptr, "camera raw without its layout");
            const auto tables = levrano::analysis::internal::AccumulateSensor(
                *bitmap, levrano::imaging::Bayer::Rggb, false, 1, 1);
            levrano::fuzz::Check(!tables.Figures.Channels.empty(), "no sensor channel figures");
        }
    } catch (const levrano::LevranoError&) {
        // A refused file: the expected outcome for most inputs.
    }
    return 0;
}
