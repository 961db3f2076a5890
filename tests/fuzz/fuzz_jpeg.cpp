// Decodes arbitrary bytes through the program's JPEG reader, in one piece and in bands.

#include <cstddef>
#include <cstdint>

#include "imaging/readers.h"
#include "tests/fuzz/fuzz_support.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const std::uint64_t bandedFrom : {levrano::imaging::kJpegBandedPixels, std::uint64_t{1}}) {
        try {
            const levrano::imaging::DecodedImage bitmap =
                levrano::imaging::ReadJpeg({data, size}, bandedFrom);
            levrano::fuzz::CheckBitmap(bitmap);
        } catch (const levrano::LevranoError&) {
            // A refused file: the expected outcome for most inputs.
        }
    }
    return 0;
}
