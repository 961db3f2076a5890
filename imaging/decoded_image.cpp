/*
 * Creates the pixel buffers of decoded images and reads single pixels back from them.
 * AllocateBitmap checks the size, takes the memory and asks for huge pages before a byte is
 * written. PrefaultInParallel is a separate step that belongs between allocation and decoding,
 * since it overwrites part of the buffer. An unusable size or a failed allocation ends in a
 * LevranoError, while ColorAt quietly ignores positions outside the image.
 */
#include "imaging/decoded_image.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <sys/mman.h>

#include "util/error.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

// Must stay a power of two: the rounding masks in AdviseHugePages depend on it.
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// The stride of the prefault writes. Larger system pages would only be touched more than once.
constexpr std::size_t kPage = 4096;
// Beyond about eight threads the page faults mostly wait for each other in the kernel.
constexpr unsigned kMaxPrefaultThreads = 8;

}  // namespace

void AdviseHugePages(void* start, std::size_t bytes) {
    // Fresh pixel buffers are written once from end to end: 2 MiB pages, where the kernel
    // gives them on request, take one fault where 4 KiB pages take 512. Only whole huge pages
    // inside the buffer are asked for; a refusal changes nothing.
    if (bytes < 2 * kHugePage) {
        return;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    // Rounds the start up and the end down to 2 MiB. A 5 MiB buffer starting at address 3 MiB
    // gives 4 MiB to 8 MiB, so 4 MiB are advised.
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

// Leaves `color` untouched when the image is empty or the position lies outside, so the caller has
// to set it beforehand. Values keep the scale of the sample type; 8-bit samples are not stretched
// to 16 bits.
void ColorAt(const DecodedImage& bitmap, std::int32_t x, std::int32_t y, PixelColor& color) {
    if (bitmap.Empty() || x < 0 || y < 0 || x >= bitmap.Width || y >= bitmap.Height) {
        return;
    }
    // Samples are interleaved: in a three-channel row, x = 5 starts at sample 15. One-channel
    // images repeat their single value in all three colours.
    const std::size_t index =
        static_cast<std::size_t>(x) * static_cast<std::size_t>(bitmap.Channels);
    std::uint16_t r = 0;
    std::uint16_t g = 0;
    std::uint16_t b = 0;
    if (bitmap.Type == SampleType::U16) {
        const auto row = bitmap.Row16(y);
        r = row[index];
        g = bitmap.Channels == 3 ? row[index + 1] : r;
        b = bitmap.Channels == 3 ? row[index + 2] : r;
    } else {
        const auto row = bitmap.Row8(y);
        r = row[index];
        g = bitmap.Channels == 3 ? row[index + 1] : r;
        b = bitmap.Channels == 3 ? row[index + 2] : r;
    }
    color.Red = r;
    color.Green = g;
    color.Blue = b;
}

void CheckPixelCount(std::int32_t width, std::int32_t height) {
    // Multiplied in 64 bits, as the product can exceed 32: 46340x46340 passes with 2147395600
    // pixels, 46341x46341 is refused. Both sizes must already be known to be positive.
    const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw LevranoError(ErrorNumber::Overflow, "Image too large: " + std::to_string(width) +
                                                      "x" + std::to_string(height) +
                                                      " is more than 2147483647 pixels");
    }
}

void CheckBitmapSize(std::int32_t width, std::int32_t height, std::int32_t channels,
                     SampleType type) {
    // Comes before the unsigned casts below, which would turn a negative size into a huge number.
    if (width <= 0 || height <= 0) {
        throw LevranoError(ErrorNumber::Corrupt, "Invalid image size " + std::to_string(width) +
                                                     "x" + std::to_string(height));
    }
    if (channels != 1 && channels != 3) {
        throw LevranoError(ErrorNumber::Unsupported,
                           "Unsupported number of channels: " + std::to_string(channels));
    }
    CheckPixelCount(width, height);
    const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const std::uint64_t bytes =
        pixels * static_cast<std::uint64_t>(channels) * (type == SampleType::U16 ? 2u : 1u);
    if (bytes > kMaxImageBytes) {
        throw LevranoError(ErrorNumber::Overflow,
                           "Image too large: " + std::to_string(width) + "x" +
                               std::to_string(height) + " needs " + std::to_string(bytes >> 20) +
                               " MiB, more than the " + std::to_string(kMaxImageBytes >> 20) +
                               " MiB limit");
    }
}

// The returned image owns its buffer, whose samples are uninitialised: the caller must write them
// all before reading.
DecodedImage AllocateBitmap(std::int32_t width, std::int32_t height, std::int32_t channels,
                            SampleType type) {
    CheckBitmapSize(width, height, channels, type);
    const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const std::uint64_t bytes =
        pixels * static_cast<std::uint64_t>(channels) * (type == SampleType::U16 ? 2u : 1u);
    DecodedImage bitmap;
    bitmap.Width = width;
    bitmap.Height = height;
    bitmap.Channels = channels;
    bitmap.Type = type;
    try {
        bitmap.Data.reset(new std::uint8_t[static_cast<std::size_t>(bytes)]);
    } catch (const std::bad_alloc&) {
        throw LevranoError(ErrorNumber::OutOfMemory, "Out of memory for a " +
                                                         std::to_string(width) + "x" +
                                                         std::to_string(height) + " image");
    }
    // The advice has to precede the first write, because it guides how pages are supplied when
    // they are first touched.
    AdviseHugePages(bitmap.Data.get(), static_cast<std::size_t>(bytes));
    return bitmap;
}

// Call it before decoding: it sets the first byte of each 4096-byte step to zero, which would
// damage finished pixels. Buffers below 8 MiB are left alone.
void PrefaultInParallel(DecodedImage& bitmap) {
    const std::size_t bytes = bitmap.DataBytes();
    if (bitmap.Data == nullptr || bytes < 4 * kHugePage) {
        return;
    }
    // Volatile: the stores must happen although the decoder writes over them.
    volatile std::uint8_t* data = bitmap.Data.get();
    // Rounded up so that a partial last step counts too: 8 MiB plus one byte gives 2049 steps, and
    // the last write hits exactly the final byte.
    const std::size_t pages = (bytes + kPage - 1) / kPage;
    util::ParallelChunks(pages, kHugePage / kPage,
                         std::min(util::WorkerCount(), kMaxPrefaultThreads),
                         [&](std::size_t begin, std::size_t end, unsigned) {
                             for (std::size_t page = begin; page < end; ++page) {
                                 data[page * kPage] = 0;
                             }
                         });
}

}  // namespace levrano::imaging
