// Decodes arbitrary bytes through the program's WebP reader.

#include <cstddef>
#include <cstdint>

#include "imaging/readers.h"
#include "tests/fuzz/fuzz_support.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const levrano::imaging::DecodedImage bitmap = levrano::imaging::ReadWebp({data, size});
        levrano::fuzz::CheckBitmap(bitmap);
    } catch (const levrano::LevranoError&) {
        // A refused file: the expected outcome for most inputs.
    }
    return 0;
}
