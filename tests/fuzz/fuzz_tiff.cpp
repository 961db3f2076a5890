// Decodes arbitrary bytes as a TIFF file through the program's TIFF reader.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "imaging/readers.h"
#include "tests/fuzz/fuzz_support.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libtiff only reads from files here, so the bytes go through one file per process.
    static const std::filesystem::path kInput = levrano::fuzz::ProcessFolder() / "input.tif";
    levrano::fuzz::WriteFile(kInput, {data, size});
    try {
        const levrano::imaging::DecodedImage bitmap = levrano::imaging::ReadTiff(kInput.string());
        levrano::fuzz::CheckBitmap(bitmap);
    } catch (const levrano::LevranoError&) {
        // A refused file: the expected outcome for most inputs.
    }
    return 0;
}
