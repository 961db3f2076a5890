/*
 * Decodes BMP files into 8- or 16-bit RGB images, or checks them from their headers alone.
 * ReadHeader validates the geometry, compression and offsets once, and the later steps rely on
 * those checks for their unsigned arithmetic. From there the path splits: run-length data goes to
 * ReadRle, which needs the whole file in memory, while other data goes through ReadUncompressed to
 * a reader for its pixel depth. Those readers share ForEachStoredRow, which hands out rows from
 * memory or from a descriptor on several threads. Damaged and unsupported files end in an
 * exception.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "imaging/readers.h"
#include "util/error.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

constexpr std::size_t kFileHeaderBytes = 14;
// Up to this many pixels, 16,777,216, CheckRleSize accepts an image however little coded data it
// has.
constexpr std::uint64_t kRleFreePixels = std::uint64_t{1} << 24;

// The numbers are those stored in the file. An OS/2 header uses 3 and 4 for other methods, so
// ReadHeader turns those away before it compares with these names.
enum Compression : std::uint32_t {
    kRgb = 0,
    kRle8 = 1,
    kRle4 = 2,
    kBitFields = 3,
    kJpeg = 4,
    kPng = 5,
    kAlphaBitFields = 6,
};

[[noreturn]] void Corrupt(const std::string& why) {
    // Being noreturn, this and Unsupported can end a switch case or a check without a break or
    // return after them.
    throw LevranoError(ErrorNumber::Corrupt, "BMP: " + why);
}

[[noreturn]] void Unsupported(const std::string& what) {
    throw LevranoError(ErrorNumber::Unsupported, "BMP " + what);
}

// Little-endian reads; every caller checks Has() first. Over a file that is not all in memory,
// `data` holds its start (headers and palette) and `size` is the file's size.
class Bytes {
  public:
    explicit Bytes(std::span<const std::uint8_t> data) : data_(data), size_(data.size()) {}
    Bytes(std::span<const std::uint8_t> start, std::uint64_t size) : data_(start), size_(size) {}

    // The size of the whole file, which may exceed what is loaded. Has compares with this size, so
    // a true answer does not prove that the bytes are in memory; MemoryBytes tells how many are.
    [[nodiscard]] std::uint64_t Size() const { return size_; }
    [[nodiscard]] bool InMemory() const { return data_.size() == size_; }
    [[nodiscard]] std::size_t MemoryBytes() const { return data_.size(); }
    [[nodiscard]] bool Has(std::uint64_t offset, std::uint64_t count) const {
        // Subtracting after the first test avoids the sum offset + count, which could wrap around
        // for large values taken from a header.
        return offset <= size_ && count <= size_ - offset;
    }
    [[nodiscard]] std::uint8_t U8(std::size_t offset) const { return data_[offset]; }
    [[nodiscard]] std::uint16_t U16(std::size_t offset) const {
        // Assembled byte by byte, so the result depends neither on the host's byte order nor on
        // the alignment of the offset.
        return static_cast<std::uint16_t>(data_[offset] | (data_[offset + 1] << 8));
    }
    [[nodiscard]] std::uint32_t U32(std::size_t offset) const {
        return static_cast<std::uint32_t>(U16(offset)) |
               (static_cast<std::uint32_t>(U16(offset + 2)) << 16);
    }
    [[nodiscard]] std::int32_t I32(std::size_t offset) const {
        return static_cast<std::int32_t>(U32(offset));
    }
    [[nodiscard]] const std::uint8_t* At(std::size_t offset) const { return data_.data() + offset; }

  private:
    std::span<const std::uint8_t> data_;
    std::uint64_t size_ = 0;
};

struct Rgb {
    std::uint8_t R = 0;
    std::uint8_t G = 0;
    std::uint8_t B = 0;
};

// One colour field of a 16- or 32-bit pixel.
struct Field {
    std::uint32_t Mask = 0;
    int Shift = 0;
    int Bits = 0;
    int Drop = 0;  // low bits dropped to bring the field to the stored width

    [[nodiscard]] std::uint32_t Take(std::uint32_t pixel) const {
        // With the mask 0x07E0 and a Shift of 5, the pixel 0xFFE0 gives 0x07E0 >> 5 = 63. Drop
        // then removes low bits only where LayOutFields has asked for it.
        return ((pixel & Mask) >> Shift) >> Drop;
    }
};

// Checks a colour mask and derives its position and width. Drop stays 0 here, because it depends
// on the other two fields as well.
Field MakeField(std::uint32_t mask, int pixelBits, const char* name) {
    if (mask == 0) {
        Unsupported(std::string("bit fields without a ") + name + " field");
    }
    Field field;
    field.Mask = mask;
    field.Shift = std::countr_zero(mask);
    const std::uint32_t run = mask >> field.Shift;
    // A run of ones plus one has no bit in common with the run itself: 0x03E0 shifts down to 0x1F,
    // and 0x1F & 0x20 is 0. A mask with a gap, such as 0b101, leaves 0b101 & 0b110 = 0b100 and is
    // refused.
    if ((run & (run + 1)) != 0) {
        Corrupt(std::string("the ") + name + " bit field mask is not one run of bits");
    }
    field.Bits = std::popcount(mask);
    // The width is tested first because shifting a 32-bit value by 32 is undefined.
    if (pixelBits < 32 && (mask >> pixelBits) != 0) {
        Corrupt(std::string("the ") + name + " bit field lies outside the " +
                std::to_string(pixelBits) + "-bit pixel");
    }
    // The widest sample type used here has 16 bits.
    if (field.Bits > 16) {
        Unsupported("with a " + std::to_string(field.Bits) + "-bit " + name + " field");
    }
    return field;
}

struct Header {
    std::uint32_t DataOffset = 0;
    std::uint32_t HeaderSize = 0;
    bool Core = false;  // 12-byte header: 16-bit sizes, 3-byte palette entries
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    bool TopDown = false;
    int BitCount = 0;
    // Kept as the raw number, so that an unknown value can be named in the error message.
    std::uint32_t Compression = kRgb;
    std::uint32_t SizeImage = 0;
    std::uint32_t ColoursUsed = 0;
    std::array<std::uint32_t, 3> Masks{};
    bool HasMasks = false;
    // Where the palette would begin: after the header, and after the masks when these follow it.
    // DataOffset is at least this once ReadHeader has returned.
    std::size_t PaletteStart = 0;
};

// Refuses oversize images before anything is read or allocated.
void CheckLimits(const Header& h, std::size_t bytesPerSample) {
    // Both sides must already be positive, since a negative one would turn into a huge unsigned
    // number. The pixel count is limited first, which keeps the byte product in the second test
    // from overflowing.
    const auto pixels = static_cast<std::uint64_t>(h.Width) * static_cast<std::uint64_t>(h.Height);
    if (pixels > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ||
        pixels * 3 * bytesPerSample > kMaxImageBytes) {
        throw LevranoError(ErrorNumber::Overflow, "Image too large: " + std::to_string(h.Width) +
                                                      "x" + std::to_string(h.Height) +
                                                      " is beyond the program's limits");
    }
}

Header ReadHeader(const Bytes& file) {
    // The 4 extra bytes are the header size field at offset 14, which decides how the rest is
    // read.
    if (!file.Has(0, kFileHeaderBytes + 4)) {
        Corrupt("the file is too short for a header (" + std::to_string(file.Size()) + " bytes)");
    }
    if (file.U8(0) != 'B' || file.U8(1) != 'M') {
        Corrupt("the file does not start with \"BM\"");
    }
    Header h;
    h.DataOffset = file.U32(10);
    h.HeaderSize = file.U32(14);
    const std::uint32_t hs = h.HeaderSize;
    const bool windows = hs == 40 || hs == 52 || hs == 56 || hs == 108 || hs == 124;
    // OS/2 headers may be cut short after any 4-byte field, hence the range of sizes. Sizes that
    // Windows uses too count as Windows, so 40 is not treated as OS/2 although it lies in the
    // range.
    const bool os2 = hs >= 16 && hs <= 64 && hs % 4 == 0 && !windows;
    h.Core = hs == 12;
    if (!h.Core && !windows && !os2) {
        Unsupported("with a header of " + std::to_string(hs) + " bytes");
    }
    if (!file.Has(kFileHeaderBytes, hs)) {
        Corrupt("truncated inside the " + std::to_string(hs) + "-byte header");
    }
    std::int64_t height = 0;
    int planes = 0;
    // The 12-byte header has unsigned 16-bit sizes, so its images can't be top-down, and it has no
    // compression or colour count; the defaults in Header stand for these.
    if (h.Core) {
        h.Width = file.U16(18);
        height = file.U16(20);
        planes = file.U16(22);
        h.BitCount = file.U16(24);
    } else {
        h.Width = file.I32(18);
        height = file.I32(22);
        planes = file.U16(26);
        h.BitCount = file.U16(28);
        // A field is read only if the header is long enough to hold it. Compression ends at byte
        // 34 of the file, which is 14 + 20, so it needs a header of at least 20 bytes; the colour
        // count ends at 50 and needs 36.
        h.Compression = hs >= 20 ? file.U32(30) : kRgb;
        h.SizeImage = hs >= 24 ? file.U32(34) : 0;
        h.ColoursUsed = hs >= 36 ? file.U32(46) : 0;
    }
    if (os2 && h.Compression == 3) {
        Unsupported("with OS/2 Huffman 1D compression");
    }
    if (os2 && h.Compression == 4) {
        Unsupported("with OS/2 RLE24 compression");
    }
    if (planes != 1) {
        Corrupt(std::to_string(planes) + " colour planes (must be 1)");
    }
    if (h.Width <= 0) {
        Corrupt("invalid width " + std::to_string(h.Width));
    }
    // The lowest 32-bit value is refused because its magnitude does not fit in the 32-bit Height.
    if (height == 0 || height == std::numeric_limits<std::int32_t>::min()) {
        Corrupt("invalid height " + std::to_string(height));
    }
    // A negative height means that the top row is stored first. The sign is kept in TopDown, and
    // Height is positive from here on.
    h.TopDown = height < 0;
    h.Height = static_cast<std::int32_t>(height < 0 ? -height : height);
    // One byte per sample is the least that any of the formats needs. Readers that may need two
    // repeat the check once they know.
    CheckLimits(h, 1);
    // Checked after the geometry so that a huge image is named as such.
    const std::uint32_t declaredSize = file.U32(2);
    if (declaredSize > file.Size()) {
        Corrupt("truncated: the file has " + std::to_string(file.Size()) +
                " bytes but its header declares " + std::to_string(declaredSize));
    }

    switch (h.Compression) {
        case kRgb:
        case kRle8:
        case kRle4:
        case kBitFields:
        case kAlphaBitFields:
            break;
        case kJpeg:
            Unsupported("with embedded JPEG data");
        case kPng:
            Unsupported("with embedded PNG data");
        default:
            Unsupported("with compression type " + std::to_string(h.Compression));
    }
    switch (h.BitCount) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            break;
        default:
            Unsupported("with " + std::to_string(h.BitCount) + " bits per pixel");
    }
    if ((h.Compression == kRle8 && h.BitCount != 8) ||
        (h.Compression == kRle4 && h.BitCount != 4)) {
        Corrupt("RLE" + std::string(h.Compression == kRle8 ? "8" : "4") + " compression with " +
                std::to_string(h.BitCount) + " bits per pixel");
    }
    if ((h.Compression == kRle8 || h.Compression == kRle4) && h.TopDown) {
        Corrupt("RLE compression in a top-down image");
    }
    const bool fields = h.Compression == kBitFields || h.Compression == kAlphaBitFields;
    if (fields && h.BitCount != 16 && h.BitCount != 32) {
        Unsupported("with bit fields at " + std::to_string(h.BitCount) + " bits per pixel");
    }

    h.PaletteStart = kFileHeaderBytes + hs;
    if (fields) {
        // An info header is followed by the masks; later headers hold them inside.
        if (hs == 40) {
            const std::size_t maskBytes = h.Compression == kAlphaBitFields ? 16 : 12;
            if (!file.Has(h.PaletteStart, maskBytes)) {
                Corrupt("truncated inside the bit field masks");
            }
            h.PaletteStart += maskBytes;
        } else if (hs < 52) {
            Corrupt("bit fields with a header that has no masks");
        }
        // One set of offsets serves both layouts: masks that follow a 40-byte header start at 14 +
        // 40 = 54, and the larger headers hold them at the same place. The fourth mask of
        // kAlphaBitFields is skipped over but not read.
        h.Masks = {file.U32(54), file.U32(58), file.U32(62)};
        h.HasMasks = true;
    }
    // Together with the next check this puts DataOffset between PaletteStart and the file size, so
    // that the differences taken below and in PaletteCount can't wrap around.
    if (h.DataOffset < h.PaletteStart) {
        Corrupt("the pixel data offset " + std::to_string(h.DataOffset) +
                " lies inside the header");
    }
    if (h.DataOffset > file.Size()) {
        Corrupt("truncated: the pixel data offset " + std::to_string(h.DataOffset) +
                " lies beyond the end of the file");
    }
    if (h.SizeImage != 0 && h.SizeImage > file.Size() - h.DataOffset) {
        Corrupt("truncated: the header declares " + std::to_string(h.SizeImage) +
                " bytes of pixel data, the file holds " +
                std::to_string(file.Size() - h.DataOffset));
    }
    return h;
}

/// Number of palette entries, after the checks on the declared palette.
int PaletteCount(const Bytes& file, const Header& h) {
    // Only meaningful for depths up to 8 bits, the ones that use a palette: 8 bits allow 256
    // entries, 4 bits allow 16.
    const std::uint64_t limit = std::uint64_t{1} << h.BitCount;
    const std::uint64_t declared = h.ColoursUsed == 0 ? limit : h.ColoursUsed;
    const std::uint64_t entryBytes = h.Core ? 3 : 4;
    // A count above the limit is an error only if such a palette could not fit in the file;
    // otherwise the surplus entries are ignored.
    if (declared > limit && !file.Has(h.PaletteStart, declared * entryBytes)) {
        Corrupt("a palette of " + std::to_string(declared) + " colours does not fit in the file");
    }
    // Entries that would overlap the pixel data are not part of the palette.
    const std::uint64_t room = (h.DataOffset - h.PaletteStart) / entryBytes;
    // With a 40-byte header and pixel data at offset 118 there is room for (118 - 54) / 4 = 16
    // entries, even if an 8-bit image declares 256. A pixel with index 16 or more is then refused
    // by BadIndex.
    const std::uint64_t n = std::min({declared, limit, room});
    if (n == 0) {
        Corrupt("no room for a palette before the pixel data");
    }
    return static_cast<int>(n);
}

std::array<Rgb, 256> ReadPalette(const Bytes& file, const Header& h, int& count) {
    const auto n = static_cast<std::uint64_t>(PaletteCount(file, h));
    const std::uint64_t entryBytes = h.Core ? 3 : 4;
    std::array<Rgb, 256> palette{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = h.PaletteStart + i * entryBytes;
        // Entries are stored blue, green, red; the fourth byte of the longer entries is skipped.
        palette[i] = Rgb{file.U8(at + 2), file.U8(at + 1), file.U8(at)};
    }
    count = static_cast<int>(n);
    return palette;
}

std::uint64_t RowStride(const Header& h) {
    // Rows are padded to a multiple of 4 bytes. Three 24-bit pixels take 72 bits, and (72 + 31) /
    // 32 * 4 = 12 bytes, of which 9 hold data. The width is widened to 64 bits first so that the
    // product can't overflow.
    return (static_cast<std::uint64_t>(h.Width) * static_cast<std::uint64_t>(h.BitCount) + 31) /
           32 * 4;
}

void CheckPixelData(const Bytes& file, const Header& h) {
    // CheckLimits has to come first, as it bounds the pixel count and so keeps this product small.
    // The last row must have its padding too.
    const std::uint64_t needed = RowStride(h) * static_cast<std::uint64_t>(h.Height);
    if (!file.Has(h.DataOffset, needed)) {
        Corrupt("truncated pixel data: " + std::to_string(needed) + " bytes needed, " +
                std::to_string(file.Size() - h.DataOffset) + " present");
    }
}

// Images are cut into bands of rows of at least this many bytes, one band a thread; rows read
// from a file come a chunk at a time into each thread's own buffer.
constexpr std::size_t kMinBandBytes = std::size_t{1} << 20;
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

/// Reads `count` bytes at `offset` of the file; false when it ends first or cannot be read.
bool ReadAt(int descriptor, std::uint8_t* target, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        // pread takes its position as an argument and leaves the descriptor's own offset alone, so
        // several threads can read through one descriptor at the same time.
        const ssize_t n = ::pread(descriptor, target, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended early. A short read is no error: the loop moves on and asks
        // for the remainder.
        if (n <= 0) {
            return false;
        }
        target += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

/// The stored pixel rows: in memory with the file, or read from its descriptor.
struct PixelRows {
    // Held by reference, so the Bytes object, and the buffer behind it, must outlive the decoding.
    const Bytes& File;
    int Descriptor = -1;
};

/// Runs fn(fileRow, rowBytes) for every stored row, bands of rows on several threads at once;
/// each thread writes its own rows of the image, so their pages are first touched there.
template <typename Fn>
void ForEachStoredRow(const PixelRows& source, const Header& h, Fn&& fn) {
    const auto stride = static_cast<std::size_t>(RowStride(h));
    const auto rows = static_cast<std::size_t>(h.Height);
    // A row of 4000 24-bit pixels has 12000 bytes, so a band gets at least 1048576 / 12000 = 87
    // rows. Rows longer than a megabyte would give 0 and are raised to 1.
    const std::size_t minRows = std::max<std::size_t>(1, kMinBandBytes / stride);
    util::ParallelChunks(
        rows, minRows, util::WorkerCount(), [&](std::size_t first, std::size_t end, unsigned) {
            // The callback runs on several threads at once, so it may write only to the row it was
            // given. Its input pointer is good only during the call, because a chunk read from the
            // file is overwritten by the next one.
            if (source.File.InMemory()) {
                for (std::size_t r = first; r < end; ++r) {
                    fn(r, source.File.At(h.DataOffset + r * stride));
                }
                return;
            }
            const std::size_t chunkRows = std::max<std::size_t>(1, kChunkBytes / stride);
            // A band shorter than a chunk gets a buffer of just its own size.
            std::vector<std::uint8_t> buffer(std::min(chunkRows, end - first) * stride);
            for (std::size_t r = first; r < end; r += chunkRows) {
                const std::size_t n = std::min(chunkRows, end - r);
                if (!ReadAt(source.Descriptor, buffer.data(), n * stride,
                            h.DataOffset + std::uint64_t{r} * stride)) {
                    Corrupt(
                        "truncated pixel data: the file ended or could "
                        "not be read while its rows were read");
                }
                for (std::size_t i = 0; i < n; ++i) {
                    fn(r + i, buffer.data() + i * stride);
                }
            }
        });
}

std::int32_t DisplayRow(const Header& h, std::int64_t fileRow) {
    // BMP rows usually start at the bottom: in a bottom-up image of 10 rows, stored row 0 is shown
    // as row 9.
    return static_cast<std::int32_t>(h.TopDown ? fileRow : h.Height - 1 - fileRow);
}

[[noreturn]] void BadIndex(unsigned index, int count) {
    Corrupt("palette index " + std::to_string(index) + " outside the " + std::to_string(count) +
            "-colour palette");
}

DecodedImage ReadIndexed(const PixelRows& source, const Header& h, std::int16_t minBits) {
    int count = 0;
    // The palette is read from memory even if the rows come from a descriptor, so the loaded start
    // must reach to its end.
    const auto palette = ReadPalette(source.File, h, count);
    CheckLimits(h, 1);
    CheckPixelData(source.File, h);
    // Too shallow an image returns its size and depth without pixels. The checks above come first,
    // so a damaged file is still reported as damaged.
    if (h.BitCount < minBits) {
        return HeaderOnly(h.Width, h.Height, static_cast<std::int16_t>(h.BitCount));
    }
    DecodedImage bitmap = AllocateBitmap(h.Width, h.Height, 3, SampleType::U8);
    const auto bits = static_cast<unsigned>(h.BitCount);
    const unsigned perByte = 8 / bits;
    const unsigned valueMask = (1U << bits) - 1;
    ForEachStoredRow(source, h, [&](std::size_t r, const std::uint8_t* in) {
        std::uint8_t* out = bitmap.MutableRow8(DisplayRow(h, static_cast<std::int64_t>(r))).data();
        for (std::int32_t x = 0; x < h.Width; ++x, out += 3) {
            const auto ux = static_cast<unsigned>(x);
            // The leftmost pixel sits in the highest bits. At 4 bits, pixel 0 is shifted by 4 and
            // pixel 1 by 0; at 1 bit, pixel 10 lies in byte 1 and is shifted by 8 - 1 - 2 = 5.
            const unsigned shift = 8 - bits - (ux % perByte) * bits;
            const unsigned index = (in[ux / perByte] >> shift) & valueMask;
            if (index >= static_cast<unsigned>(count)) {
                BadIndex(index, count);
            }
            out[0] = palette[index].R;
            out[1] = palette[index].G;
            out[2] = palette[index].B;
        }
    });
    // The depth reported is that of the stored index, while the samples written are 8-bit palette
    // colours; ValueBits records the latter.
    bitmap.BitsPerComponent = static_cast<std::int16_t>(h.BitCount);
    bitmap.ValueBits = 8;
    return bitmap;
}

void CheckRleSize(const Bytes& file, const Header& h) {
    const auto pixels = static_cast<std::uint64_t>(h.Width) * static_cast<std::uint64_t>(h.Height);
    const std::uint64_t coded = file.Size() - h.DataOffset;
    // 255 pixels in 2 bytes is 127.5 per byte, so dividing by 128 gives a bound that no complete
    // coding falls below. An image of 8192x4096 has 33,554,432 pixels and needs at least 262,144
    // coded bytes.
    if (pixels > kRleFreePixels && coded < pixels / 128) {
        Corrupt("truncated RLE data: " + std::to_string(coded) + " bytes cannot code a " +
                std::to_string(h.Width) + "x" + std::to_string(h.Height) + " image");
    }
}

DecodedImage ReadRle(const Bytes& file, const Header& h) {
    int count = 0;
    const auto palette = ReadPalette(file, h, count);
    CheckLimits(h, 1);
    // A run codes at most 255 pixels in 2 bytes. Small images may leave most pixels to deltas
    // and an early end; a large one must code its pixels, so that a few bytes cannot make the
    // reader fill gigabytes.
    CheckRleSize(file, h);
    DecodedImage bitmap = AllocateBitmap(h.Width, h.Height, 3, SampleType::U8);
    // Pixels that the stream skips (deltas, early line ends) stay black.
    std::memset(bitmap.Data.get(), 0, bitmap.DataBytes());
    const bool rle8 = h.Compression == kRle8;
    const std::size_t end = file.Size();
    // From here on p does not pass end: each step forward comes after a test that enough bytes
    // remain, so end - p can't wrap around.
    std::size_t p = h.DataOffset;
    std::int64_t x = 0;
    std::int64_t row = 0;  // counted from the bottom
    // Every coded pixel goes through here, which makes this the one place that guards the bitmap's
    // edges and the palette. Runs do not continue on the next row; x returns to 0 only at an
    // end-of-line code.
    auto put = [&](unsigned index) {
        if (row >= h.Height) {
            Corrupt("RLE data goes past the last row");
        }
        if (x >= h.Width) {
            Corrupt("an RLE run goes past the end of row " + std::to_string(row));
        }
        if (index >= static_cast<unsigned>(count)) {
            BadIndex(index, count);
        }
        std::uint8_t* out =
            bitmap.MutableRow8(DisplayRow(h, row)).data() + static_cast<std::size_t>(x) * 3;
        out[0] = palette[index].R;
        out[1] = palette[index].G;
        out[2] = palette[index].B;
        ++x;
    };
    for (;;) {
        if (end - p < 2) {
            if (row >= h.Height) {
                break;  // every row ended; only the end marker is missing
            }
            Corrupt("truncated RLE data: it ends before the end-of-image marker");
        }
        const unsigned first = file.U8(p);
        const unsigned second = file.U8(p + 1);
        p += 2;
        if (first > 0) {
            for (unsigned i = 0; i < first; ++i) {
                // In RLE4 the second byte holds two indices that alternate, high half first: a
                // count of 3 with 0x5A gives 5, 10, 5.
                put(rle8 ? second : (i % 2 == 0 ? second >> 4 : second & 15U));
            }
        } else if (second == 0) {
            x = 0;
            ++row;
        } else if (second == 1) {
            break;
        } else if (second == 2) {
            if (end - p < 2) {
                Corrupt("truncated RLE data inside a delta");
            }
            x += file.U8(p);
            row += file.U8(p + 1);
            p += 2;
            // Landing exactly on the right or upper edge is allowed, as an end code may follow. A
            // pixel put there would be refused.
            if (x > h.Width || row > h.Height) {
                Corrupt("an RLE delta moves outside the image");
            }
        } else {
            // Literal indices follow, and their bytes are padded to an even count: 5 pixels in
            // RLE4 need 3 bytes and take 4 in the stream. The codes 0 to 2 are handled above, so a
            // literal run has at least 3 pixels.
            const std::size_t bytes = rle8 ? second : (second + 1) / 2;
            const std::size_t padded = (bytes + 1) & ~std::size_t{1};
            if (end - p < padded) {
                Corrupt("truncated RLE data inside a literal run");
            }
            for (unsigned i = 0; i < second; ++i) {
                const unsigned byte = file.U8(p + (rle8 ? i : i / 2));
                put(rle8 ? byte : (i % 2 == 0 ? byte >> 4 : byte & 15U));
            }
            p += padded;
        }
    }
    bitmap.BitsPerComponent = static_cast<std::int16_t>(h.BitCount);
    bitmap.ValueBits = 8;
    return bitmap;
}

DecodedImage ReadRgb24(const PixelRows& source, const Header& h) {
    CheckLimits(h, 1);
    CheckPixelData(source.File, h);
    DecodedImage bitmap = AllocateBitmap(h.Width, h.Height, 3, SampleType::U8);
    ForEachStoredRow(source, h, [&](std::size_t r, const std::uint8_t* in) {
        std::uint8_t* out = bitmap.MutableRow8(DisplayRow(h, static_cast<std::int64_t>(r))).data();
        for (std::int32_t x = 0; x < h.Width; ++x, in += 3, out += 3) {
            // Stored as blue, green, red and turned round here. The row's padding bytes are not
            // touched.
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    });
    bitmap.BitsPerComponent = 8;
    bitmap.ValueBits = 8;
    return bitmap;
}

// Sample must match the type that the bitmap was allocated with, since the rows are addressed as
// raw bytes and cast.
template <typename Sample>
void UnpackFields(const PixelRows& source, const Header& h, const std::array<Field, 3>& fields,
                  DecodedImage& bitmap) {
    const bool wide = h.BitCount == 32;
    ForEachStoredRow(source, h, [&](std::size_t r, const std::uint8_t* in) {
        auto* out =
            reinterpret_cast<Sample*>(bitmap.Data.get() + static_cast<std::size_t>(DisplayRow(
                                                              h, static_cast<std::int64_t>(r))) *
                                                              bitmap.RowBytes());
        for (std::int32_t x = 0; x < h.Width; ++x, out += 3) {
            std::uint32_t pixel = 0;
            if (wide) {
                pixel = static_cast<std::uint32_t>(in[0]) |
                        (static_cast<std::uint32_t>(in[1]) << 8) |
                        (static_cast<std::uint32_t>(in[2]) << 16) |
                        (static_cast<std::uint32_t>(in[3]) << 24);
                in += 4;
            } else {
                pixel =
                    static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8);
                in += 2;
            }
            out[0] = static_cast<Sample>(fields[0].Take(pixel));
            out[1] = static_cast<Sample>(fields[1].Take(pixel));
            out[2] = static_cast<Sample>(fields[2].Take(pixel));
        }
    });
}

/// The three colour fields and their stored widths.
struct FieldLayout {
    std::array<Field, 3> Fields;
    std::array<std::int16_t, 3> Stored{};
    int Narrow = 0;
    std::int16_t Widest = 0;
};

FieldLayout LayOutFields(const Header& h) {
    std::array<std::uint32_t, 3> masks = h.Masks;
    // Without masks of their own, 16-bit pixels have 5 bits for each colour with the top bit
    // unused, and 32-bit pixels have 8 bits each with the top byte unused.
    if (!h.HasMasks) {
        masks = h.BitCount == 16 ? std::array<std::uint32_t, 3>{0x7C00, 0x03E0, 0x001F}
                                 : std::array<std::uint32_t, 3>{0xFF0000, 0xFF00, 0xFF};
    }
    std::array<Field, 3> fields{MakeField(masks[0], h.BitCount, "red"),
                                MakeField(masks[1], h.BitCount, "green"),
                                MakeField(masks[2], h.BitCount, "blue")};
    const int narrow = std::min({fields[0].Bits, fields[1].Bits, fields[2].Bits});
    // Fields under 8 bits keep their own widths (the analysis refuses them, the display scales
    // each one); wider mixed fields are brought to the narrowest so that every component has
    // the depth the analysis is told.
    std::array<std::int16_t, 3> stored{};
    for (std::size_t c = 0; c < 3; ++c) {
        // Fields of 11, 11 and 10 bits lose 1, 1 and 0 low bits and are all stored with 10. Fields
        // of 5, 6 and 5 bits stay as they are, with narrow 5 and widest 6.
        if (narrow >= 8) {
            fields[c].Drop = fields[c].Bits - narrow;
        }
        stored[c] = static_cast<std::int16_t>(fields[c].Bits - fields[c].Drop);
    }
    const std::int16_t widest = std::max({stored[0], stored[1], stored[2]});
    return {fields, stored, narrow, widest};
}

DecodedImage ReadFields(const PixelRows& source, const Header& h, std::int16_t minBits) {
    const FieldLayout layout = LayOutFields(h);
    const auto& fields = layout.Fields;
    const auto& stored = layout.Stored;
    const int narrow = layout.Narrow;
    const std::int16_t widest = layout.Widest;
    // The widest stored field decides, so that it fits: 4, 12 and 8 bits keep their widths and
    // need 16-bit samples.
    const SampleType type = widest > 8 ? SampleType::U16 : SampleType::U8;
    CheckLimits(h, type == SampleType::U16 ? 2 : 1);
    CheckPixelData(source.File, h);
    if (narrow < minBits) {
        return HeaderOnly(h.Width, h.Height, static_cast<std::int16_t>(narrow));
    }
    DecodedImage bitmap = AllocateBitmap(h.Width, h.Height, 3, type);
    if (type == SampleType::U16) {
        UnpackFields<std::uint16_t>(source, h, fields, bitmap);
    } else {
        UnpackFields<std::uint8_t>(source, h, fields, bitmap);
    }
    bitmap.BitsPerComponent = static_cast<std::int16_t>(narrow);
    bitmap.ValueBits = widest;
    // Only fields with a narrowest width under 8 bits can still differ here. For 5-6-5 the image
    // reports 5 bits per component, a value width of 6, and the three widths separately.
    if (stored[0] != stored[1] || stored[1] != stored[2]) {
        bitmap.ComponentBits = stored;
    }
    return bitmap;
}

}  // namespace

// Runs the checks of the matching reader without reading palette entries or pixels, so `head`
// needs to cover only the header and its masks. The size comparisons use fileSize.
ImageHeader ProbeBmp(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
    const Bytes file(head, fileSize);
    const Header h = ReadHeader(file);
    ImageHeader header;
    header.Width = h.Width;
    header.Height = h.Height;
    header.BitsPerComponent = static_cast<std::int16_t>(h.BitCount);
    header.Compression = h.Compression == kRle8   ? "RLE8"
                         : h.Compression == kRle4 ? "RLE4"
                         : h.Compression == kRgb  ? "none"
                                                  : "bit fields";
    if (h.Compression == kRle8 || h.Compression == kRle4) {
        PaletteCount(file, h);
        CheckLimits(h, 1);
        CheckRleSize(file, h);
        // Whether the runs stay inside the image and the palette shows only when they are
        // followed, which the header can't tell.
        header.CheckByDecoding = true;
    } else if (h.BitCount <= 8) {
        PaletteCount(file, h);
        CheckLimits(h, 1);
        CheckPixelData(file, h);
    } else if (h.BitCount == 24) {
        header.BitsPerComponent = 8;
        CheckLimits(h, 1);
        CheckPixelData(file, h);
    } else {
        const FieldLayout layout = LayOutFields(h);
        header.BitsPerComponent = static_cast<std::int16_t>(layout.Narrow);
        CheckLimits(h, layout.Widest > 8 ? 2 : 1);
        CheckPixelData(file, h);
    }
    CheckBitmapSize(h.Width, h.Height, 3, SampleType::U8);
    return header;
}

namespace {

DecodedImage ReadUncompressed(const PixelRows& source, const Header& h, std::int16_t minBits) {
    // ReadHeader admits no other depths than those sorted out here; what remains for ReadFields is
    // 16 and 32 bits, with or without masks.
    if (h.BitCount <= 8) {
        return ReadIndexed(source, h, minBits);
    }
    if (h.BitCount == 24) {
        return ReadRgb24(source, h);
    }
    return ReadFields(source, h, minBits);
}

}  // namespace

DecodedImage ReadBmp(std::span<const std::uint8_t> data, std::int16_t minBits) {
    // `data` has to be the whole file, because ReadRle and the rows of the other formats are read
    // straight from it.
    const Bytes file(data);
    const Header h = ReadHeader(file);
    if (h.Compression == kRle8 || h.Compression == kRle4) {
        return ReadRle(file, h);
    }
    return ReadUncompressed(PixelRows{file}, h, minBits);
}

std::optional<DecodedImage> ReadBmpFile(int descriptor, std::uint64_t size, std::int16_t minBits,
                                        std::size_t startBytes) {
    // Enough for the largest header and its masks, so that they are always in memory.
    constexpr std::size_t kLeastStart = 512;
    // The largest header ends at 14 + 124 = 138 bytes, well inside the start. If the file is
    // shorter than the start, all of it is loaded, and the rows then come from memory instead of
    // the descriptor.
    std::vector<std::uint8_t> start(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, std::max(startBytes, kLeastStart))));
    if (!ReadAt(descriptor, start.data(), start.size(), 0)) {
        // No value means that this route can't serve the file, which is different from the
        // exceptions thrown for a bad header.
        return std::nullopt;
    }
    const Bytes file(start, size);
    const Header h = ReadHeader(file);
    // Run-length data has no fixed row positions to read in chunks. The palette ends before the
    // pixel data, so a DataOffset within the loaded start guarantees that all its entries are in
    // memory.
    if (h.Compression == kRle8 || h.Compression == kRle4 || h.DataOffset > file.MemoryBytes()) {
        return std::nullopt;
    }
    return ReadUncompressed(PixelRows{file, descriptor}, h, minBits);
}

}  // namespace levrano::imaging
