/*
 * Holds ParallelInflater to the behaviour of zlib on the same streams. MakeContent produces
 * repeatable data, Deflate compresses it with a chosen level, strategy and flush distance, and
 * SourceOf hands the stream to the inflater in uneven parts. The output is then drawn through Fill
 * and compared with what zlib makes of that stream, for good and for damaged input. The cases vary
 * data, block types, piece size and worker count, so that pieces begin at many different places in
 * a stream.
 */
#include "imaging/parallel_inflate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

namespace levrano::imaging {
namespace {

// The numeric value also enters the seed in MakeContent, so reordering these changes the generated
// data.
enum class Content { Random, Photo, Flat };

std::vector<std::uint8_t> MakeContent(Content kind, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // Seeded from size and kind, so a case gets the same bytes on each run and a failure can be
    // repeated.
    std::mt19937 random(static_cast<unsigned>(size) * 7 + static_cast<unsigned>(kind));
    for (std::size_t i = 0; i < size; ++i) {
        switch (kind) {
            case Content::Random:
                bytes[i] = static_cast<std::uint8_t>(random());
                break;
            case Content::Photo: {
                // 16-bit samples of a smooth field with grain, little-endian.
                const double x = static_cast<double>(i / 2 % 6000);
                // One row is 6000 samples of two bytes, or 12000 bytes. Byte 12003 is thus x = 1,
                // y = 1, and being odd it takes the high half of the value.
                const double y = static_cast<double>(i / 12000);
                // The result lies between about 10000 and 50063, so it is never negative and fits
                // into 16 bits.
                const int value =
                    static_cast<int>(30000 + 20000 * std::sin(x / 300) * std::cos(y / 200)) +
                    static_cast<int>(random() % 64);
                bytes[i] = static_cast<std::uint8_t>(i % 2 == 0 ? value & 0xff : value >> 8);
                break;
            }
            // The base value steps by 37 every 100000 bytes and wraps at 256: from byte 700000 on
            // it is 7 * 37 = 259, stored as 3. About one byte in 5000 is one higher, which breaks
            // up the runs.
            case Content::Flat:
                // Long runs with a rare change.
                bytes[i] = static_cast<std::uint8_t>((i / 100000) * 37 + (random() % 5000 == 0));
                break;
        }
    }
    return bytes;
}

/// zlib's deflate at a level and strategy, with a full flush every `flushEvery` bytes (0: none).
std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data, int level, int strategy,
                                  std::size_t flushEvery) {
    z_stream stream{};
    // Window bits of 15 give the zlib format, with its header and Adler-32 trailer, and the
    // largest window.
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    // deflateBound is meant for a single finishing call, so each full flush gets 16 bytes more.
    // With 2 MiB and a flush every 50000 bytes that is 41 * 16 = 656 extra, besides the fixed 64.
    std::vector<std::uint8_t> out(deflateBound(&stream, data.size()) + 64 +
                                  (flushEvery > 0 ? data.size() / flushEvery * 16 : 0));
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    std::size_t at = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        const std::size_t n =
            flushEvery > 0 ? std::min(flushEvery, data.size() - at) : data.size() - at;
        // zlib's next_in is not a pointer to const by default; deflate only reads through it.
        stream.next_in = const_cast<Bytef*>(data.data() + at);
        stream.avail_in = static_cast<uInt>(n);
        at += n;
        // The part that reaches the end is finished, the earlier ones are fully flushed. A full
        // flush aligns the stream to a byte and forgets the history, so later data refers to
        // nothing before it. For 2 MiB at 50000 this makes 41 flushes and a last part of 47152
        // bytes.
        status = deflate(&stream, at == data.size() ? Z_FINISH : Z_FULL_FLUSH);
        EXPECT_TRUE(status == Z_OK || status == Z_STREAM_END);
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

/// Feeds the stream in uneven parts, as chunks of a file would come.
ParallelInflater::Source SourceOf(const std::vector<std::uint8_t>& stream) {
    // The position is shared, as std::function copies its callable and every copy must go on from
    // the same place. The stream itself is held by reference and must outlive the inflater.
    auto at = std::make_shared<std::size_t>(0);
    return [&stream, at](std::uint8_t* out, std::size_t max) {
        // Hands out at most 70001 bytes a call, a size that lines up with no piece size used here.
        // At the end of the stream this gives 0.
        const std::size_t n = std::min({max, stream.size() - *at, std::size_t{70001}});
        std::memcpy(out, stream.data() + *at, n);
        *at += n;
        return n;
    };
}

/// Whether zlib, its Adler-32 unchecked, inflates `size` bytes from the stream (into `out`).
bool ZlibInflates(const std::vector<std::uint8_t>& stream, std::size_t size,
                  std::vector<std::uint8_t>& out) {
    z_stream z{};
    inflateInit(&z);
    // Damage that still decodes would otherwise be refused at the trailer for its checksum alone.
    // The comparison is about the deflate data, so the check is switched off.
    inflateValidate(&z, 0);
    out.assign(size, 0);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int status = Z_OK;
    // Stops when the output is full, the stream ends or zlib reports an error. A stream cut short
    // ends it too, since inflate returns Z_BUF_ERROR once it can make no progress.
    while (status == Z_OK && z.avail_out > 0) {
        status = inflate(&z, Z_NO_FLUSH);
    }
    inflateEnd(&z);
    // Success means that all of the requested bytes came out; a stream that ends cleanly but too
    // early counts as a failure.
    return z.avail_out == 0 && (status == Z_OK || status == Z_STREAM_END);
}

// Size, Level, Strategy and FlushEvery shape the stream; PieceBytes and Workers shape how it is
// inflated.
struct InflateCase {
    std::string Name;
    Content Kind;
    std::size_t Size;
    int Level;
    int Strategy;
    std::size_t FlushEvery;
    std::size_t PieceBytes;
    unsigned Workers;
};

void PrintTo(const InflateCase& c, std::ostream* out) {
    *out << c.Name;
}

class ParallelInflateTest : public testing::TestWithParam<InflateCase> {};

// The output is zlib's own, byte for byte, and the stream ends where zlib's does.
TEST_P(ParallelInflateTest, GivesZlibsOutput) {
    const InflateCase& c = GetParam();
    const std::vector<std::uint8_t> data = MakeContent(c.Kind, c.Size);
    const std::vector<std::uint8_t> stream = Deflate(data, c.Level, c.Strategy, c.FlushEvery);
    std::vector<std::uint8_t> expected(data.size());
    uLongf length = static_cast<uLongf>(expected.size());
    // zlib with its checksum on must accept the stream first, so that a fault in Deflate is not
    // taken for one in the inflater.
    ASSERT_EQ(uncompress(expected.data(), &length, stream.data(), stream.size()), Z_OK);
    ASSERT_EQ(length, data.size());

    InflateOptions options;
    options.PieceBytes = c.PieceBytes;
    options.Workers = c.Workers;
    // Flat data shrinks far more than eightfold, so its pieces would unpack to more than this
    // limit, while random data stays well below it.
    options.MaxPieceOutput = c.PieceBytes * 8;
    ParallelInflater inflater(SourceOf(stream), options);
    std::vector<std::uint8_t> out(expected.size());
    // In uneven parts, as rows of blocks are asked for.
    std::size_t at = 0;
    // Parts grow as 1, 4, 13, 40, 121 and so on, the last one clipped to what remains. Small and
    // large requests thus begin and end at odd places within the inflater's pieces.
    for (std::size_t part = 1; at < out.size(); part = part * 3 + 1) {
        const std::size_t n = std::min(part, out.size() - at);
        ASSERT_TRUE(inflater.Fill(out.data() + at, n)) << "at " << at;
        at += n;
    }
    EXPECT_TRUE(out == expected);
    std::uint8_t more = 0;
    // With the whole output taken, even one more byte must be refused, which shows that the
    // inflater found the end of the stream.
    EXPECT_FALSE(inflater.Fill(&more, 1));
}

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// FewBytes fits into one piece. Level 0 gives stored blocks, Z_FIXED fixed codes, Z_HUFFMAN_ONLY
// no matches and Z_RLE only matches at distance one, so the ways a deflate block can be coded all
// occur. PhotoOneThread runs the same path with a single worker.
INSTANTIATE_TEST_SUITE_P(
    Streams, ParallelInflateTest,
    testing::Values(
        InflateCase{"FewBytes", Content::Random, 10, 6, Z_DEFAULT_STRATEGY, 0, 1024, 4},
        InflateCase{"RandomLevel1", Content::Random, 3 * kMiB, 1, Z_DEFAULT_STRATEGY, 0, 64 * kKiB,
                    4},
        InflateCase{"PhotoLevel6", Content::Photo, 6 * kMiB, 6, Z_DEFAULT_STRATEGY, 0, 32 * kKiB,
                    6},
        InflateCase{"PhotoLevel9", Content::Photo, 2 * kMiB, 9, Z_DEFAULT_STRATEGY, 0, 8 * kKiB, 3},
        InflateCase{"PhotoRle", Content::Photo, 2 * kMiB, 6, Z_RLE, 0, 16 * kKiB, 4},
        InflateCase{"PhotoHuffmanOnly", Content::Photo, 2 * kMiB, 6, Z_HUFFMAN_ONLY, 0, 16 * kKiB,
                    4},
        InflateCase{"PhotoFixed", Content::Photo, 1 * kMiB, 6, Z_FIXED, 0, 16 * kKiB, 4},
        InflateCase{"RandomStored", Content::Random, 1 * kMiB, 0, Z_DEFAULT_STRATEGY, 0, 4 * kKiB,
                    4},
        InflateCase{"PhotoFullFlushes", Content::Photo, 2 * kMiB, 6, Z_DEFAULT_STRATEGY, 50000,
                    16 * kKiB, 4},
        InflateCase{"FlatLevel6", Content::Flat, 8 * kMiB, 6, Z_DEFAULT_STRATEGY, 0, 4 * kKiB, 4},
        InflateCase{"FlatFullFlushes", Content::Flat, 4 * kMiB, 9, Z_DEFAULT_STRATEGY, 300000, 1024,
                    4},
        InflateCase{"PhotoOneThread", Content::Photo, 1 * kMiB, 6, Z_DEFAULT_STRATEGY, 0, 16 * kKiB,
                    1},
        InflateCase{"PhotoLarge", Content::Photo, 24 * kMiB, 6, Z_DEFAULT_STRATEGY, 0, 256 * kKiB,
                    8}),
    [](const testing::TestParamInfo<InflateCase>& c) { return c.param.Name; });

// A damaged stream gets zlib's verdict (and where zlib takes it, zlib's bytes), wherever the
// damage lies; none crashes or hangs.
TEST(ParallelInflate, RefusesCorruptStreams) {
    const std::vector<std::uint8_t> data = MakeContent(Content::Photo, 2 * kMiB);
    const std::vector<std::uint8_t> good = Deflate(data, 6, Z_DEFAULT_STRATEGY, 0);
    // Overwrites Count bytes from At with Value; the spans reach from near the start of the stream
    // to its last few hundred bytes.
    struct Damage {
        std::size_t At;
        std::size_t Count;
        std::uint8_t Value;
    };
    int refused = 0;
    for (const Damage& d : {Damage{good.size() / 2, 64, 0xff}, Damage{good.size() / 5, 4096, 0x00},
                            Damage{10, 16, 0xff}, Damage{good.size() - 300, 40, 0xff},
                            Damage{good.size() / 3, 1, 0x5a}, Damage{good.size() / 4, 300, 0x21}}) {
        std::vector<std::uint8_t> stream = good;
        std::fill_n(stream.begin() + static_cast<std::ptrdiff_t>(d.At), d.Count, d.Value);
        std::vector<std::uint8_t> reference;
        // Whether a damaged stream still decodes is not known beforehand, so zlib's answer is the
        // expected one for each case.
        const bool whole = ZlibInflates(stream, data.size(), reference);

        InflateOptions options;
        options.PieceBytes = 16 * kKiB;
        options.Workers = 4;
        ParallelInflater inflater(SourceOf(stream), options);
        std::vector<std::uint8_t> out(data.size());
        EXPECT_EQ(inflater.Fill(out.data(), out.size()), whole) << "damage at " << d.At;
        // The bytes are compared only when zlib accepts the stream; after a refusal the content of
        // the output buffer is left open.
        if (whole) {
            EXPECT_TRUE(out == reference) << "damage at " << d.At;
        } else {
            ++refused;
        }
    }
    // Guards the test itself: were most of the six streams still accepted, the refusals would
    // hardly be exercised.
    EXPECT_GE(refused, 3);  // the damage mostly breaks the stream
    // Cut short.
    const std::vector<std::uint8_t> half(
        good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    InflateOptions options;
    options.PieceBytes = 16 * kKiB;
    options.Workers = 4;
    ParallelInflater inflater(SourceOf(half), options);
    std::vector<std::uint8_t> out(data.size());
    // The source runs dry halfway and returns 0 from then on. Fill must report failure instead of
    // waiting for more, and no zlib run is needed to know that.
    EXPECT_FALSE(inflater.Fill(out.data(), out.size()));
}

}  // namespace
}  // namespace levrano::imaging
