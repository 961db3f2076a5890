/*
 * Builds the header, the directory and the strip tables of a BigTIFF in memory, writes them out,
 * then extends the file to its full length without writing a pixel. All offsets are computed
 * before the first byte is laid down, so the order and size of what is put into `head` must match
 * them.
 */
#include "tests/support/sparse_tiff.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace levrano::testing {
namespace {

// Appends the low `size` bytes, lowest first, to match the "II" byte order mark: 256 in 2 bytes
// becomes 0, 1.
void Put(std::vector<unsigned char>& bytes, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

bool WriteSparseBigTiff(const std::filesystem::path& path, std::uint32_t width,
                        std::uint32_t height, std::uint32_t rowsPerStrip) {
    const std::uint64_t rowBytes = std::uint64_t{width} * 6;
    // Rounds up, so 10 rows in strips of 4 make 3 strips. `rowsPerStrip` must not be 0.
    const std::uint64_t strips = (std::uint64_t{height} + rowsPerStrip - 1) / rowsPerStrip;
    // Must equal the number of `entry` calls below, as `offsetsAt` is derived from it: 16 + 8 +
    // 200 + 8 = 232.
    constexpr int kEntries = 10;
    const std::uint64_t ifd = 16;
    const std::uint64_t offsetsAt = ifd + 8 + kEntries * 20 + 8;
    const std::uint64_t countsAt = offsetsAt + strips * 8;
    // Rounds up to a multiple of 4096 so that the hole starts on a block of its own: with one
    // strip the tables end at 248 and the data starts at 4096.
    const std::uint64_t dataAt = (countsAt + strips * 8 + 4095) / 4096 * 4096;
    std::vector<unsigned char> head{'I', 'I', 43, 0, 8, 0, 0, 0};
    Put(head, ifd, 8);
    Put(head, kEntries, 8);
    const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint64_t count,
                           std::uint64_t value) {
        Put(head, tag, 2);
        Put(head, type, 2);
        Put(head, count, 8);
        Put(head, value, 8);
    };
    constexpr std::uint16_t kShort = 3;
    constexpr std::uint16_t kLong = 4;
    constexpr std::uint16_t kLong8 = 16;
    entry(256, kLong, 1, width);
    entry(257, kLong, 1, height);
    // Three SHORTs fit into the 8-byte value field, so they are stored there, the first in the
    // lowest bits.
    entry(258, kShort, 3, 16 | (std::uint64_t{16} << 16) | (std::uint64_t{16} << 32));
    entry(259, kShort, 1, 1);
    entry(262, kShort, 1, 2);
    // A single value must stand in the entry itself; just with several strips does the field point
    // to the table.
    entry(273, kLong8, strips, strips == 1 ? dataAt : offsetsAt);
    entry(277, kShort, 1, 3);
    entry(278, kLong, 1, rowsPerStrip);
    entry(279, kLong8, strips, strips == 1 ? std::uint64_t{height} * rowBytes : countsAt);
    entry(284, kShort, 1, 1);
    Put(head, 0, 8);
    for (std::uint64_t s = 0; s < strips; ++s) {
        Put(head, dataAt + s * rowsPerStrip * rowBytes, 8);
    }
    for (std::uint64_t s = 0; s < strips; ++s) {
        // The last strip holds the rows left over: 2 for 10 rows in strips of 4.
        const std::uint64_t rows = std::min<std::uint64_t>(rowsPerStrip, height - s * rowsPerStrip);
        Put(head, rows * rowBytes, 8);
    }
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path.string().c_str(), "wb"));
    // Flushing brings the buffered bytes into the file before its descriptor is resized, and shows
    // a write error while it can still be returned.
    if (!file || std::fwrite(head.data(), 1, head.size(), file.get()) != head.size() ||
        std::fflush(file.get()) != 0) {
        return false;
    }
    const std::uint64_t end = dataAt + std::uint64_t{height} * rowBytes;
    return ::ftruncate(::fileno(file.get()), static_cast<off_t>(end)) == 0;
}

}  // namespace levrano::testing
