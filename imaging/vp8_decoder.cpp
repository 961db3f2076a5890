/*
 * Decodes one VP8 key frame into Y, U and V planes and finds that frame inside a WebP file. The
 * Vp8Decoder constructor reads the header and allocates; Decode then takes each macroblock row
 * through four steps: modes, tokens, reconstruction and loop filter. The steps may run on separate
 * threads, handing rows over through the Parsed slots and the Ring planes, with the Done counters
 * under Mutex deciding who may go on. Finished rows are reported to a callback, which reads them
 * from the ring and calls Release so that their slots can be reused. FindVp8Data checks the
 * container first, and DecodeVp8Planes joins the whole path for callers who want complete planes.
 */
#include "imaging/vp8_decoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imaging/vp8_tables.h"

namespace levrano::imaging {
namespace {

// Reads three bytes, lowest first: 01 02 03 gives 0x030201. The caller must have checked that
// three bytes are there.
std::uint32_t Le24(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}
std::uint32_t Le32(const std::uint8_t* p) {
    return Le24(p) | (std::uint32_t{p[3]} << 24);
}
// Compares exactly four bytes, so a tag's trailing space counts: "VP8 " and "VP8L" differ in the
// last byte alone.
bool IsTag(const std::uint8_t* p, const char* tag) {
    return std::memcmp(p, tag, 4) == 0;
}

// libwebp's bound on a chunk's payload.
constexpr std::uint32_t kMaxChunkPayload = 0xFFFFFFFFU - 8U - 1U;
// Bits of the flags word in a VP8X chunk; FindVp8Data returns an empty result when either is set.
constexpr std::uint32_t kAlphaFlag = 0x10;
constexpr std::uint32_t kAnimationFlag = 0x02;

// The boolean entropy decoder, reading as libwebp's does: a word of 56 bits at a time while 8
// bytes are left, then byte by byte, then zeros once with the end-of-data flag set. A decoder
// that reads past its data has an error, as libwebp decides it.
class BoolReader {
  public:
    // Leaves the reader with its first bits already loaded. An empty range is allowed and sets the
    // end-of-data flag at once.
    void Init(const std::uint8_t* data, std::size_t size) {
        next_ = data;
        end_ = data + size;
        // A word may be read while next_ is below this mark: next_ < end - 7 means that at least 8
        // bytes are left. With 8 bytes of data the mark is data + 1, so exactly one word is read.
        wordEnd_ = size >= 8 ? data + size - 7 : data;
        value_ = 0;
        // The range is stored minus one, so 254 stands for 255.
        range_ = 254;
        bits_ = -8;
        eof_ = false;
        Load();
    }

    // Decodes one bit whose chance of being 0 is about probability / 256. The interval is cut at
    // split: a value above it gives 1 and keeps the upper part, otherwise 0 and the lower part.
    // Starting from range_ 254 with probability 128, split is 127; a 0 leaves a range of 128 and
    // needs no shift, a 1 leaves 127, which is shifted once to 254 and stored as 253.
    int Bit(int probability) {
        std::uint32_t range = range_;
        // Refilling late is enough: one bit consumes at most 7 positions, so bits_ is no lower
        // than -7 here and even a single byte makes it positive again.
        if (bits_ < 0) {
            Load();
        }
        const int position = bits_;
        const std::uint32_t split = (range * static_cast<std::uint32_t>(probability)) >> 8;
        const auto value = static_cast<std::uint32_t>(value_ >> position);
        int bit = 0;
        if (value > split) {
            range -= split;
            value_ -= std::uint64_t{split + 1} << position;
            bit = 1;
        } else {
            range = split + 1;
        }
        // Brings the range back to 128..255 by moving its top bit to bit 7. A range of 3 has 30
        // leading zeros, so it shifts by 6 and becomes 192.
        const int shift = std::countl_zero(range) - 24;
        range <<= shift;
        bits_ -= shift;
        range_ = range - 1;
        return bit;
    }

    // The sign of a coefficient: a bit of probability 1/2, which never renormalises by more
    // than one bit once the first bit is read.
    int Signed(int magnitude) {
        // The shortcut below agrees with Bit(0x80) as long as range_ is at most 253. The starting
        // value 254 cannot come back after the first bit, and ReadTokens has read several bits
        // before it asks for a sign.
        if (bits_ < 0) {
            Load();
        }
        const int position = bits_;
        const std::uint32_t split = range_ >> 1;
        const auto value = static_cast<std::uint32_t>(value_ >> position);
        // All ones when value is above split, because the difference then wraps to a negative
        // number; zero otherwise. The mask replaces a branch that would be hard to predict.
        const std::int32_t mask = static_cast<std::int32_t>(split - value) >> 31;
        const auto umask = static_cast<std::uint32_t>(mask);
        bits_ -= 1;
        // For bit 1 this is (range_ - 1) | 1, for bit 0 range_ | 1: what Bit would store after its
        // one-bit shift. From 253, both outcomes give 253 again.
        range_ = (range_ + umask) | 1U;
        value_ -= std::uint64_t{(split + 1) & umask} << position;
        // Negates the magnitude when the mask is -1 and leaves it alone when the mask is 0.
        return (magnitude ^ mask) - mask;
    }

    // Reads the highest bit first: the bits 1, 0, 1 give 5. The counter has already dropped by one
    // when it is used as the shift.
    std::uint32_t Value(int bits) {
        std::uint32_t value = 0;
        while (bits-- > 0) {
            value |= static_cast<std::uint32_t>(Bit(0x80)) << bits;
        }
        return value;
    }
    // The sign bit follows the magnitude in the stream, so the value must be read before the sign.
    // A set sign on 0 still gives 0.
    int SignedValue(int bits) {
        const auto value = static_cast<int>(Value(bits));
        return Bit(0x80) != 0 ? -value : value;
    }
    bool Flag() { return Bit(0x80) != 0; }

    [[nodiscard]] bool Eof() const { return eof_; }

  private:
    // Called with bits_ negative, when value_ holds fewer than 8 live bits; shifting it up by 56
    // therefore loses nothing.
    void Load() {
        if (next_ < wordEnd_) {
            std::uint64_t word = 0;
            // The copy allows an unaligned address. Eight bytes are read but seven are used, and
            // the eighth is read again by the next load.
            std::memcpy(&word, next_, sizeof word);
            if constexpr (std::endian::native == std::endian::little) {
                // The stream is big-endian: its first byte must end up as the highest of the word.
                word = __builtin_bswap64(word);
            }
            next_ += 7;
            value_ = (word >> 8) | (value_ << 56);
            bits_ += 56;
        } else if (next_ < end_) {
            value_ = *next_++ | (value_ << 8);
            bits_ += 8;
        } else if (!eof_) {
            // The first load past the end supplies eight zero bits and raises the flag that the
            // row parsers and ReadHeader test.
            value_ <<= 8;
            bits_ += 8;
            eof_ = true;
        } else {
            // Further loads just keep the shift count from staying negative, so decoding can run
            // on to the next Eof check without reading outside the data.
            bits_ = 0;
        }
    }

    const std::uint8_t* next_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    const std::uint8_t* wordEnd_ = nullptr;
    // Loaded but undecoded bits; the part compared with split starts at bit position bits_.
    std::uint64_t value_ = 0;
    std::uint32_t range_ = 254;
    // How many loaded bits lie below the 8-bit window. Negative means that Load must run before
    // the next decode.
    int bits_ = -8;
    bool eof_ = false;
};

// The first ten values index kSubblockModeProbabilities, so their order must match that table. The
// three DC edge cases reuse 4 to 6: they come from EdgeMode and go to PredictBlock, while the
// subblock modes go to PredictSubblock, so the two meanings don't meet.
enum : std::uint8_t {
    kDcMode = 0,
    kTrueMotionMode = 1,
    kVerticalMode = 2,
    kHorizontalMode = 3,
    kDownRightMode = 4,
    kVerticalRightMode = 5,
    kDownLeftMode = 6,
    kVerticalLeftMode = 7,
    kHorizontalDownMode = 8,
    kHorizontalUpMode = 9,
    // The DC prediction where the picture's edge takes away samples.
    kDcNoTopMode = 4,
    kDcNoLeftMode = 5,
    kDcNoTopLeftMode = 6,
};

// Loop filter settings, computed in ReadHeader for each segment and prediction kind, then copied
// per macroblock by BuildRow. Limit is at most 2 * 63 + 63 = 189 and so fits a byte.
struct FilterStrength {
    std::uint8_t Limit = 0;  // 0: not filtered
    std::uint8_t Interior = 0;
    // 0, 1 or 2; a step larger than this next to the edge counts as high variance and gets the
    // narrower filter.
    std::uint8_t HevThreshold = 0;
    // Whether the edges of the 4x4 blocks inside the macroblock are filtered as well as its outer
    // ones.
    bool Inner = false;
};

// Filled in two steps: ParseModes sets the modes, segment and skip flag, ParseTokensRow the
// extents and the coefficient range. BuildRow then reads both. Slots are reused by later rows, so
// each step must write what the next one reads.
struct Macroblock {
    std::uint8_t Segment = 0;
    bool Skip = false;
    bool Subblocks = false;  // 4x4 prediction
    std::uint8_t ChromaMode = 0;
    // One mode per 4x4 block in reading order; with 16x16 prediction just the first entry is set.
    std::array<std::uint8_t, 16> Modes{};
    // Two bits per 4x4 block, the first block highest, from where its last token lies: 3 past
    // the third position, 2 at the second or third, 0 at the first or no token at all.
    std::uint32_t LumaExtent = 0;
    std::uint32_t ChromaExtent = 0;  // U in bits 0..7, V in bits 8..15
    bool FullWalshHadamard = false;  // luma DCs beyond the first
    // The macroblock's coefficients in its row's list.
    std::uint32_t First = 0;
    std::uint32_t Count = 0;
};

// A macroblock's coefficients in the order of the transforms: 16 Y, 4 U, 4 V blocks of 16,
// then the 16 luma DCs of a 16x16 prediction.
constexpr int kCoefficients = 400;
// Follows the 24 blocks of 16 coefficients: 24 * 16 = 384.
constexpr int kLumaDcs = 384;

// What the token stage hands reconstruction: a macroblock row's modes and its non-zero
// dequantised coefficients, each as its place in the macroblock (high 16 bits) and value.
// Few are non-zero, so the cores share little memory.
struct ParsedRow {
    // One entry per macroblock column, reused for each row that takes this slot.
    std::vector<Macroblock> Blocks;
    // At most kCoefficients per macroblock; left uninitialised, only what is written is read.
    std::unique_ptr<std::uint32_t[]> Coefficients;
};

// Dequantisation factors of one segment: index 0 for the DC, index 1 for the other coefficients.
struct QuantSteps {
    int Y1[2] = {};
    int Y2[2] = {};
    int Uv[2] = {};
};

// Rows of modes and tokens the token stage may run ahead of reconstruction (room for the
// rows of a wavefront over eight token partitions).
constexpr int kParsedRows = 12;
// Bytes from one row of the work area to the next; the predictors and transforms use this fixed
// stride rather than the picture's.
constexpr std::ptrdiff_t kWorkStride = 32;
// Leaves one row above and eight columns to the left for neighbouring samples. Luma covers columns
// 8 to 23, and the four samples above and to the right reach column 27.
constexpr int kWorkY = kWorkStride + 8;
// Row 18 of the work area: luma takes rows 1 to 16, and row 17 holds the samples above the chroma
// blocks.
constexpr int kWorkU = kWorkY + 17 * kWorkStride;
// V sits beside U in columns 24 to 31. The four columns BuildRow copies to its left, 20 to 23,
// don't touch U's last column, 15.
constexpr int kWorkV = kWorkU + 16;
constexpr int kWorkSize = 26 * kWorkStride;
// Rows kept above the ring's first row: a copy of its last ones, so that the loop filter reaches
// across the wrap with one stride.
constexpr int kGuardRows = 4;

inline std::uint8_t Clip255(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// ---- Transforms -------------------------------------------------------------------------------

inline int Mul1(int a) {
    return ((a * 20091) >> 16) + a;
}
// Multiplies by about 0.54120, the square root of 2 times sin(pi/8): 100 gives 54.
inline int Mul2(int a) {
    return (a * 35468) >> 16;
}

// Keeps the low 16 bits, as a 16-bit vector lane does on overflow; the scalar transform needs this
// to give the same output as the vector one.
inline std::int16_t Wrap16(int value) {
    return static_cast<std::int16_t>(value);
}
// The full inverse DCT, in the 16-bit wrapping arithmetic of libwebp's SSE2 transform, which
// is what it runs on the machines we build for (and equals the plain one on any valid data).
#if defined(__SSE2__)
// The same arithmetic four lanes at a time: one lane a column, then, transposed, a row.
inline void Transpose4x4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
    const __m128i u0 = _mm_unpacklo_epi16(r0, r1);
    const __m128i u1 = _mm_unpacklo_epi16(r2, r3);
    const __m128i v0 = _mm_unpacklo_epi32(u0, u1);
    const __m128i v1 = _mm_unpackhi_epi32(u0, u1);
    r0 = v0;
    r1 = _mm_unpackhi_epi64(v0, v0);
    r2 = v1;
    r3 = _mm_unpackhi_epi64(v1, v1);
}

// One pass of the inverse DCT over four lanes. The rounder goes into the DC term alone, since that
// term flows into all four outputs.
inline void TransformPass(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3, __m128i rounder) {
    const __m128i k1 = _mm_set1_epi16(20091);
    // 35468 doesn't fit a signed 16-bit lane, so 35468 - 65536 is used and the input added back
    // afterwards. For 100 the high product is -46, and 100 - 46 gives 54, as Mul2 does.
    const __m128i k2 = _mm_set1_epi16(-30068);
    const __m128i dc = _mm_add_epi16(r0, rounder);
    const __m128i a = _mm_add_epi16(dc, r2);
    const __m128i b = _mm_sub_epi16(dc, r2);
    const __m128i c = _mm_add_epi16(
        _mm_sub_epi16(r1, r3), _mm_sub_epi16(_mm_mulhi_epi16(r1, k2), _mm_mulhi_epi16(r3, k1)));
    const __m128i d = _mm_add_epi16(
        _mm_add_epi16(r1, r3), _mm_add_epi16(_mm_mulhi_epi16(r1, k1), _mm_mulhi_epi16(r3, k2)));
    r0 = _mm_add_epi16(a, d);
    r1 = _mm_add_epi16(b, c);
    r2 = _mm_sub_epi16(b, c);
    r3 = _mm_sub_epi16(a, d);
}

// Adds four residues to four samples and clips them to 0..255 through the saturating pack. The sum
// must still be in 16-bit lanes at that point, hence the widening.
inline __m128i AddToRow(const std::uint8_t* row, __m128i residue) {
    std::uint32_t pixels = 0;
    std::memcpy(&pixels, row, 4);
    const __m128i wide =
        _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(pixels)), _mm_setzero_si128());
    return _mm_packus_epi16(_mm_add_epi16(wide, residue), residue);
}

// Adds a block's residue to the prediction already in dst. The first pass runs down the columns
// without rounding; the second runs along the rows, rounds with 4 and divides by 8. Changing the
// order of the passes would change the rounding.
void InverseTransform(const std::int16_t* in, std::uint8_t* dst) {
    __m128i r0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
    __m128i r1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 4));
    __m128i r2 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8));
    __m128i r3 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 12));
    TransformPass(r0, r1, r2, r3, _mm_setzero_si128());
    Transpose4x4(r0, r1, r2, r3);
    TransformPass(r0, r1, r2, r3, _mm_set1_epi16(4));
    r0 = _mm_srai_epi16(r0, 3);
    r1 = _mm_srai_epi16(r1, 3);
    r2 = _mm_srai_epi16(r2, 3);
    r3 = _mm_srai_epi16(r3, 3);
    // After the second pass each register holds one picture column; this turns them back into rows
    // for storing.
    Transpose4x4(r0, r1, r2, r3);
    const __m128i rows[4] = {r0, r1, r2, r3};
    for (int y = 0; y < 4; ++y) {
        std::uint8_t* row = dst + y * kWorkStride;
        const auto pixels = static_cast<std::uint32_t>(_mm_cvtsi128_si32(AddToRow(row, rows[y])));
        std::memcpy(row, &pixels, 4);
    }
}
#else
// The 16-bit products libwebp's vector transform takes: (x * k) >> 16 on 16-bit lanes.
inline std::int16_t MulHigh(std::int16_t x, int k) {
    return static_cast<std::int16_t>((x * k) >> 16);
}

// The scalar twin of the SSE2 version, with each intermediate sum wrapped where the vector code
// wraps it. A change to one must be made in the other, or output would differ between builds.
void InverseTransform(const std::int16_t* in, std::uint8_t* dst) {
    std::int16_t tmp[16];
    for (int i = 0; i < 4; ++i) {
        const std::int16_t i0 = in[i];
        const std::int16_t i1 = in[4 + i];
        const std::int16_t i2 = in[8 + i];
        const std::int16_t i3 = in[12 + i];
        const std::int16_t a = Wrap16(i0 + i2);
        const std::int16_t b = Wrap16(i0 - i2);
        const std::int16_t c =
            Wrap16(Wrap16(i1 - i3) + Wrap16(MulHigh(i1, -30068) - MulHigh(i3, 20091)));
        const std::int16_t d =
            Wrap16(Wrap16(i1 + i3) + Wrap16(MulHigh(i1, 20091) + MulHigh(i3, -30068)));
        // Transposed: column i of the first pass becomes row i.
        tmp[4 * i + 0] = Wrap16(a + d);
        // The four outputs of column i go to four neighbouring places, so the second loop finds
        // the values of one picture row at tmp[i], tmp[4 + i], tmp[8 + i] and tmp[12 + i].
        tmp[4 * i + 1] = Wrap16(b + c);
        tmp[4 * i + 2] = Wrap16(b - c);
        tmp[4 * i + 3] = Wrap16(a - d);
    }
    for (int i = 0; i < 4; ++i) {
        const std::int16_t t0 = tmp[i];
        const std::int16_t t1 = tmp[4 + i];
        const std::int16_t t2 = tmp[8 + i];
        const std::int16_t t3 = tmp[12 + i];
        const std::int16_t dc = Wrap16(t0 + 4);
        const std::int16_t a = Wrap16(dc + t2);
        const std::int16_t b = Wrap16(dc - t2);
        const std::int16_t c =
            Wrap16(Wrap16(t1 - t3) + Wrap16(MulHigh(t1, -30068) - MulHigh(t3, 20091)));
        const std::int16_t d =
            Wrap16(Wrap16(t1 + t3) + Wrap16(MulHigh(t1, 20091) + MulHigh(t3, -30068)));
        const int out[4] = {Wrap16(a + d) >> 3, Wrap16(b + c) >> 3, Wrap16(b - c) >> 3,
                            Wrap16(a - d) >> 3};
        std::uint8_t* row = dst + i * kWorkStride;
        for (int x = 0; x < 4; ++x) {
            row[x] = Clip255(Wrap16(row[x] + out[x]));
        }
    }
}

#endif

// Only coefficients 0, 1 and 4 set: plain integer arithmetic, as libwebp's.
void InverseTransformThree(const std::int16_t* in, std::uint8_t* dst) {
    // Coefficient 4 varies down the rows and coefficient 1 along them, so one value per row plus
    // one per column gives the whole residue. With only in[4] = 100 set, the row sums are 134, 58,
    // -50 and -126, which after the shift add 16, 7, -7 and -16 to the four rows.
    const int a = in[0] + 4;
    const int c4 = Mul2(in[4]);
    const int d4 = Mul1(in[4]);
    const int c1 = Mul2(in[1]);
    const int d1 = Mul1(in[1]);
    const int rows[4] = {a + d4, a + c4, a - c4, a - d4};
    for (int y = 0; y < 4; ++y) {
        std::uint8_t* row = dst + y * kWorkStride;
        row[0] = Clip255(row[0] + ((rows[y] + d1) >> 3));
        row[1] = Clip255(row[1] + ((rows[y] + c1) >> 3));
        row[2] = Clip255(row[2] + ((rows[y] - c1) >> 3));
        row[3] = Clip255(row[3] + ((rows[y] - d1) >> 3));
    }
}

// A lone DC adds the same rounded amount to all 16 samples: 20 gives 3, since (20 + 4) >> 3 is 3.
void InverseTransformDc(const std::int16_t* in, std::uint8_t* dst) {
    const int dc = (in[0] + 4) >> 3;
    for (int y = 0; y < 4; ++y) {
        std::uint8_t* row = dst + y * kWorkStride;
        for (int x = 0; x < 4; ++x) {
            row[x] = Clip255(row[x] + dc);
        }
    }
}

// Also clears the coefficients it used, for the next macroblock parsed into the same place.
void TransformLumaBlock(std::uint32_t code, std::int16_t* in, std::uint8_t* dst) {
    // The code comes from BuildRow: 3 for coefficients beyond the third position, 2 for at most
    // the first three, 1 for a DC alone and 0 for nothing.
    switch (code) {
        case 3:
            InverseTransform(in, dst);
            std::memset(in, 0, 16 * sizeof *in);
            break;
        case 2:
            InverseTransformThree(in, dst);
            // In zigzag order the first three positions are places 0, 1 and 4, so no other entry
            // can be set here. An entry left behind would leak into the next macroblock, as
            // BuildRow writes just the listed coefficients.
            in[0] = in[1] = in[4] = 0;
            break;
        case 1:
            InverseTransformDc(in, dst);
            in[0] = 0;
            break;
        default:
            break;
    }
}

// The four blocks of one chroma plane: all through the full transform where any has more than
// its DC, else the DC ones alone. Clears the coefficients as TransformLumaBlock does.
void TransformChroma(std::uint32_t codes, std::int16_t* in, std::uint8_t* dst) {
    // The low byte holds the four blocks' two-bit codes; the bits of the other plane above it are
    // masked off.
    if ((codes & 0xff) == 0) {
        return;
    }
    const std::ptrdiff_t offsets[4] = {0, 4, 4 * kWorkStride, 4 * kWorkStride + 4};
    // Codes 2 and 3 have their upper bit set, so this mask finds a block that has more than a DC.
    if ((codes & 0xaa) != 0) {
        for (std::ptrdiff_t b = 0; b < 4; ++b) {
            InverseTransform(in + 16 * b, dst + offsets[b]);
        }
        std::memset(in, 0, 64 * sizeof *in);
    } else {
        for (std::ptrdiff_t b = 0; b < 4; ++b) {
            // With DCs alone, a zero DC would add nothing, and there is nothing to clear either.
            if (in[16 * b] != 0) {
                InverseTransformDc(in + 16 * b, dst + offsets[b]);
                in[16 * b] = 0;
            }
        }
    }
}

// The inverse Walsh-Hadamard transform of the luma DCs, into the DC of each block.
void InverseWalshHadamard(const std::int16_t* in, std::int16_t* out) {
    // Columns first, then rows, with the rounding constant 3 in the second pass. A lone first DC
    // of 21 reaches all 16 outputs as (21 + 3) >> 3 = 3, which is what BuildRow's shortcut
    // computes directly.
    int tmp[16];
    for (int i = 0; i < 4; ++i) {
        const int a0 = in[i] + in[12 + i];
        const int a1 = in[4 + i] + in[8 + i];
        const int a2 = in[4 + i] - in[8 + i];
        const int a3 = in[i] - in[12 + i];
        tmp[i] = a0 + a1;
        tmp[8 + i] = a0 - a1;
        tmp[4 + i] = a3 + a2;
        tmp[12 + i] = a3 - a2;
    }
    for (std::ptrdiff_t i = 0; i < 4; ++i) {
        const int dc = tmp[4 * i] + 3;
        const int a0 = dc + tmp[4 * i + 3];
        const int a1 = tmp[4 * i + 1] + tmp[4 * i + 2];
        const int a2 = tmp[4 * i + 1] - tmp[4 * i + 2];
        const int a3 = dc - tmp[4 * i + 3];
        // Outputs lie 16 apart, at the DC of each luma block; stepping by 64 moves on to the next
        // row of four blocks.
        out[0] = Wrap16((a0 + a1) >> 3);
        out[16] = Wrap16((a3 + a2) >> 3);
        out[32] = Wrap16((a0 - a1) >> 3);
        out[48] = Wrap16((a3 - a2) >> 3);
        out += 64;
    }
}

// ---- Predictions ------------------------------------------------------------------------------

inline std::uint8_t Average3(int a, int b, int c) {
    return static_cast<std::uint8_t>((a + 2 * b + c + 2) >> 2);
}
inline std::uint8_t Average2(int a, int b) {
    return static_cast<std::uint8_t>((a + b + 1) >> 1);
}

// Fills a square of the work area with one value.
void Fill(std::uint8_t* dst, int size, int value) {
    for (int y = 0; y < size; ++y) {
        std::memset(dst + y * kWorkStride, value, static_cast<std::size_t>(size));
    }
}

// Predicts each sample as top + left - corner, clipped. With top 200 and corner 50, a left sample
// of 100 gives 250, while 120 gives 270 and is clipped to 255.
void TrueMotion(std::uint8_t* dst, int size) {
    const std::uint8_t* top = dst - kWorkStride;
    // Read before the rows are written, and from the row above, so the block's own new samples
    // don't affect it.
    const int corner = top[-1];
    for (int y = 0; y < size; ++y) {
        std::uint8_t* row = dst + y * kWorkStride;
        const int left = row[-1] - corner;
        for (int x = 0; x < size; ++x) {
            row[x] = Clip255(top[x] + left);
        }
    }
}

// The 16x16 luma and 8x8 chroma predictions; `mode` has the edge cases of DC folded in.
void PredictBlock(std::uint8_t* dst, int size, int mode) {
    // The DC cases divide by shifting: 16 or 8 samples from one side need this shift, both sides
    // together one more.
    const int log2 = size == 16 ? 4 : 3;
    switch (mode) {
        case kDcMode: {
            // Starting at half of the 2 * size samples rounds the average to nearest; the
            // one-sided cases below start at size / 2 for the same reason.
            int sum = size;
            for (int i = 0; i < size; ++i) {
                sum += dst[i - kWorkStride] + dst[i * kWorkStride - 1];
            }
            Fill(dst, size, sum >> (log2 + 1));
            break;
        }
        case kTrueMotionMode:
            TrueMotion(dst, size);
            break;
        case kVerticalMode:
            for (int y = 0; y < size; ++y) {
                std::memcpy(dst + y * kWorkStride, dst - kWorkStride,
                            static_cast<std::size_t>(size));
            }
            break;
        case kHorizontalMode:
            for (int y = 0; y < size; ++y) {
                std::memset(dst + y * kWorkStride, dst[y * kWorkStride - 1],
                            static_cast<std::size_t>(size));
            }
            break;
        case kDcNoTopMode: {
            int sum = size / 2;
            for (int i = 0; i < size; ++i) {
                sum += dst[i * kWorkStride - 1];
            }
            Fill(dst, size, sum >> log2);
            break;
        }
        case kDcNoLeftMode: {
            int sum = size / 2;
            for (int i = 0; i < size; ++i) {
                sum += dst[i - kWorkStride];
            }
            Fill(dst, size, sum >> log2);
            break;
        }
        // Taken for kDcNoTopLeftMode, the picture's first macroblock, which has no neighbours to
        // average.
        default:
            Fill(dst, size, 0x80);
            break;
    }
}

// Predicts one 4x4 block from 13 neighbours: a to h run along the row above, x0 is the corner and
// i to l run down the left side. The samples e to h lie above the next block to the right, so
// BuildRow must have put them there before this is called. The neighbours are read into locals
// first, because dst is overwritten below.
void PredictSubblock(std::uint8_t* dst, int mode) {
    constexpr std::ptrdiff_t s = kWorkStride;
    const std::uint8_t* top = dst - s;
    // Takes the column first, then the row.
    auto at = [dst](int x, int y) -> std::uint8_t& { return dst[x + y * s]; };
    const int i = dst[-1];
    const int j = dst[-1 + s];
    const int k = dst[-1 + 2 * s];
    const int l = dst[-1 + 3 * s];
    const int x0 = top[-1];
    const int a = top[0];
    const int b = top[1];
    const int c = top[2];
    const int d = top[3];
    const int e = top[4];
    const int f = top[5];
    const int g = top[6];
    const int h = top[7];
    switch (mode) {
        case kDcMode: {
            int sum = 4;
            for (int n = 0; n < 4; ++n) {
                sum += top[n] + dst[-1 + n * s];
            }
            Fill(dst, 4, sum >> 3);
            break;
        }
        case kTrueMotionMode:
            TrueMotion(dst, 4);
            break;
        case kVerticalMode: {
            // Unlike the 16x16 vertical mode, this smooths the row above first, which is why it
            // also needs the corner and e.
            const std::uint8_t values[4] = {Average3(x0, a, b), Average3(a, b, c),
                                            Average3(b, c, d), Average3(c, d, e)};
            for (int y = 0; y < 4; ++y) {
                std::memcpy(dst + y * s, values, 4);
            }
            break;
        }
        case kHorizontalMode: {
            // No sample below l is available, so l is counted twice in the last average.
            const std::uint8_t values[4] = {Average3(x0, i, j), Average3(i, j, k),
                                            Average3(j, k, l), Average3(k, l, l)};
            for (int y = 0; y < 4; ++y) {
                std::memset(dst + y * s, values[y], 4);
            }
            break;
        }
        // Each down-right diagonal gets one value, so samples with the same x - y are equal.
        case kDownRightMode:
            at(0, 3) = Average3(j, k, l);
            at(1, 3) = at(0, 2) = Average3(i, j, k);
            at(2, 3) = at(1, 2) = at(0, 1) = Average3(x0, i, j);
            at(3, 3) = at(2, 2) = at(1, 1) = at(0, 0) = Average3(a, x0, i);
            at(3, 2) = at(2, 1) = at(1, 0) = Average3(b, a, x0);
            at(3, 1) = at(2, 0) = Average3(c, b, a);
            at(3, 0) = Average3(d, c, b);
            break;
        case kVerticalRightMode:
            at(0, 0) = at(1, 2) = Average2(x0, a);
            at(1, 0) = at(2, 2) = Average2(a, b);
            at(2, 0) = at(3, 2) = Average2(b, c);
            at(3, 0) = Average2(c, d);
            at(0, 3) = Average3(k, j, i);
            at(0, 2) = Average3(j, i, x0);
            at(0, 1) = at(1, 3) = Average3(i, x0, a);
            at(1, 1) = at(2, 3) = Average3(x0, a, b);
            at(2, 1) = at(3, 3) = Average3(a, b, c);
            at(3, 1) = Average3(b, c, d);
            break;
        case kDownLeftMode:
            at(0, 0) = Average3(a, b, c);
            at(1, 0) = at(0, 1) = Average3(b, c, d);
            at(2, 0) = at(1, 1) = at(0, 2) = Average3(c, d, e);
            at(3, 0) = at(2, 1) = at(1, 2) = at(0, 3) = Average3(d, e, f);
            at(3, 1) = at(2, 2) = at(1, 3) = Average3(e, f, g);
            at(3, 2) = at(2, 3) = Average3(f, g, h);
            // The diagonal runs past the last known sample h, which is used twice.
            at(3, 3) = Average3(g, h, h);
            break;
        case kVerticalLeftMode:
            at(0, 0) = Average2(a, b);
            at(1, 0) = at(0, 2) = Average2(b, c);
            at(2, 0) = at(1, 2) = Average2(c, d);
            at(3, 0) = at(2, 2) = Average2(d, e);
            at(0, 1) = Average3(a, b, c);
            at(1, 1) = at(0, 3) = Average3(b, c, d);
            at(2, 1) = at(1, 3) = Average3(c, d, e);
            at(3, 1) = at(2, 3) = Average3(d, e, f);
            // The last two samples of the right column break the pattern of the others: the format
            // defines them as three-sample averages further along the row above. Making them
            // regular would change decoded pictures.
            at(3, 2) = Average3(e, f, g);
            at(3, 3) = Average3(f, g, h);
            break;
        case kHorizontalDownMode:
            at(0, 0) = at(2, 1) = Average2(i, x0);
            at(0, 1) = at(2, 2) = Average2(j, i);
            at(0, 2) = at(2, 3) = Average2(k, j);
            at(0, 3) = Average2(l, k);
            at(3, 0) = Average3(a, b, c);
            at(2, 0) = Average3(x0, a, b);
            at(1, 0) = at(3, 1) = Average3(i, x0, a);
            at(1, 1) = at(3, 2) = Average3(j, i, x0);
            at(1, 2) = at(3, 3) = Average3(k, j, i);
            at(1, 3) = Average3(l, k, j);
            break;
        // Takes kHorizontalUpMode, the one subblock mode without a case of its own. Samples past
        // the end of the left column all take its last value l.
        default:  // horizontal up
            at(0, 0) = Average2(i, j);
            at(2, 0) = at(0, 1) = Average2(j, k);
            at(2, 1) = at(0, 2) = Average2(k, l);
            at(1, 0) = Average3(i, j, k);
            at(3, 0) = at(1, 1) = Average3(j, k, l);
            at(3, 1) = at(1, 2) = Average3(k, l, l);
            at(3, 2) = at(2, 2) = at(0, 3) = at(1, 3) = at(2, 3) = at(3, 3) =
                static_cast<std::uint8_t>(l);
            break;
    }
}

// ---- Loop filter ------------------------------------------------------------------------------

inline int SignedClip(int value, int limit) {
    return std::clamp(value, -limit - 1, limit);
}

// Moves p0 and q0 towards each other (the simple filter, and the complex one where the edge
// has high variance).
inline void FilterTwo(std::uint8_t* p, std::ptrdiff_t step) {
    // Here p points at the first sample after the edge: p0 and p1 lie before it, q0 and q1 after
    // it. A step of 1 crosses a vertical edge, a step of one stride a horizontal one.
    const int p1 = p[-2 * step];
    const int p0 = p[-step];
    const int q0 = p[0];
    const int q1 = p[step];
    const int a = 3 * (q0 - p0) + SignedClip(p1 - q1, 127);
    // The two roundings differ by one so that both sides don't overshoot. For samples 100, 100 |
    // 108, 108, a is 24 - 8 = 16 and both shifts give 2, so the edge becomes 102 | 106.
    const int a1 = SignedClip((a + 4) >> 3, 15);
    const int a2 = SignedClip((a + 3) >> 3, 15);
    p[-step] = Clip255(p0 + a2);
    p[0] = Clip255(q0 - a1);
}

// The filter for inner edges with low variance. It ignores p1 - q1 in the base step but also moves
// p1 and q1, by half as much. For 100, 100 | 108, 108 it gives 102, 103 | 105, 106.
inline void FilterFour(std::uint8_t* p, std::ptrdiff_t step) {
    const int p1 = p[-2 * step];
    const int p0 = p[-step];
    const int q0 = p[0];
    const int q1 = p[step];
    const int a = 3 * (q0 - p0);
    const int a1 = SignedClip((a + 4) >> 3, 15);
    const int a2 = SignedClip((a + 3) >> 3, 15);
    const int a3 = (a1 + 1) >> 1;
    p[-2 * step] = Clip255(p1 + a3);
    p[-step] = Clip255(p0 + a2);
    p[0] = Clip255(q0 - a1);
    p[step] = Clip255(q1 - a3);
}

// The filter for macroblock edges with low variance; it moves three samples on each side by about
// 27, 18 and 9 parts in 128. Three samples of 100 against three of 108 give a = 16 and shifts of
// 3, 2 and 1: 101, 102, 103 | 105, 106, 107.
inline void FilterSix(std::uint8_t* p, std::ptrdiff_t step) {
    const int p2 = p[-3 * step];
    const int p1 = p[-2 * step];
    const int p0 = p[-step];
    const int q0 = p[0];
    const int q1 = p[step];
    const int q2 = p[2 * step];
    const int a = SignedClip(3 * (q0 - p0) + SignedClip(p1 - q1, 127), 127);
    const int a1 = (27 * a + 63) >> 7;
    const int a2 = (18 * a + 63) >> 7;
    const int a3 = (9 * a + 63) >> 7;
    p[-3 * step] = Clip255(p2 + a3);
    p[-2 * step] = Clip255(p1 + a2);
    p[-step] = Clip255(p0 + a1);
    p[0] = Clip255(q0 - a1);
    p[step] = Clip255(q1 - a2);
    p[2 * step] = Clip255(q2 - a3);
}

// True when the samples next to the edge already differ on either side. Wide smoothing there would
// blur real detail, so the callers fall back to FilterTwo.
inline bool HighVariance(const std::uint8_t* p, std::ptrdiff_t step, int threshold) {
    return std::abs(p[-2 * step] - p[-step]) > threshold || std::abs(p[step] - p[0]) > threshold;
}

// Large steps are taken for picture content and left alone. The test is 2 * |p0 - q0| + |p1 - q1|
// / 2 <= limit, doubled to keep the half in integers, so doubled must be 2 * limit + 1. For
// differences 3 and 5 with limit 8, 12 + 5 = 17 just passes.
inline bool EdgeNeedsFilter(const std::uint8_t* p, std::ptrdiff_t step, int doubled) {
    return 4 * std::abs(p[-step] - p[0]) + std::abs(p[-2 * step] - p[step]) <= doubled;
}

// Also requires neighbouring samples on each side to differ by no more than interior. It reads
// four samples on both sides of the edge, which is why kGuardRows is 4.
inline bool NeedsFilter(const std::uint8_t* p, std::ptrdiff_t step, int doubled, int interior) {
    if (!EdgeNeedsFilter(p, step, doubled)) {
        return false;
    }
    const int p3 = p[-4 * step];
    const int p2 = p[-3 * step];
    const int p1 = p[-2 * step];
    const int p0 = p[-step];
    const int q0 = p[0];
    const int q1 = p[step];
    const int q2 = p[2 * step];
    const int q3 = p[3 * step];
    return std::abs(p3 - p2) <= interior && std::abs(p2 - p1) <= interior &&
           std::abs(p1 - p0) <= interior && std::abs(q3 - q2) <= interior &&
           std::abs(q2 - q1) <= interior && std::abs(q1 - q0) <= interior;
}

// `across` steps over the edge, `along` along it.
void SimpleEdge(std::uint8_t* p, std::ptrdiff_t across, std::ptrdiff_t along, int limit) {
    // The simple filter works on luma alone, so the edge length is fixed at 16.
    const int doubled = 2 * limit + 1;
    for (int n = 0; n < 16; ++n, p += along) {
        if (EdgeNeedsFilter(p, across, doubled)) {
            FilterTwo(p, across);
        }
    }
}

// Filters the edge between two macroblocks. Samples are tested one position at a time, so
// neighbouring positions on the same edge may take different filters.
void MacroblockEdge(std::uint8_t* p, std::ptrdiff_t across, std::ptrdiff_t along, int size,
                    int limit, int interior, int hev) {
    const int doubled = 2 * limit + 1;
    for (int n = 0; n < size; ++n, p += along) {
        if (NeedsFilter(p, across, doubled, interior)) {
            if (HighVariance(p, across, hev)) {
                FilterTwo(p, across);
            } else {
                FilterSix(p, across);
            }
        }
    }
}

// The same tests as MacroblockEdge, but with the four-sample filter where variance is low. Inner
// edges are four samples apart, and FilterFour changes two on each side, so what one edge changes
// doesn't overlap the next.
void InnerEdge(std::uint8_t* p, std::ptrdiff_t across, std::ptrdiff_t along, int size, int limit,
               int interior, int hev) {
    const int doubled = 2 * limit + 1;
    for (int n = 0; n < size; ++n, p += along) {
        if (NeedsFilter(p, across, doubled, interior)) {
            if (HighVariance(p, across, hev)) {
                FilterTwo(p, across);
            } else {
                FilterFour(p, across);
            }
        }
    }
}

}  // namespace

// ---- The decoder ------------------------------------------------------------------------------

// Members stay grouped by pipeline stage; there is one per decoder, so padding is no concern.
struct Vp8Decoder::State {  // NOLINT(clang-analyzer-optin.performance.Padding)
    // Frame header.
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    // Size in whole macroblocks, rounded up; the ring planes are this wide, not Width wide.
    std::int32_t MbWidth = 0;
    std::int32_t MbHeight = 0;
    bool Valid = false;
    bool UseSegments = false;
    bool UpdateSegmentMap = false;
    // True when the segment values replace the frame's quantiser and filter level, false when they
    // are added to them.
    bool AbsoluteDeltas = true;
    int SegmentQuantizer[4] = {};
    int SegmentFilterLevel[4] = {};
    std::uint8_t SegmentProbabilities[3] = {255, 255, 255};
    int FilterType = 0;  // 0 none, 1 simple, 2 complex
    bool SimpleFilter = false;
    int FilterLevel = 0;
    int Sharpness = 0;
    bool UseFilterDeltas = false;
    int ReferenceDeltas[4] = {};
    int ModeDeltas[4] = {};
    // The number of token partitions less one. As that number is a power of two, a row's partition
    // is row & PartitionMask.
    int PartitionMask = 0;
    QuantSteps Quant[4];
    std::uint8_t TokenProbabilities[vp8::kBlockTypes][vp8::kBands][vp8::kContexts]
                                   [vp8::kTokenProbabilities] = {};
    // The probabilities by token position rather than band, so that the token loop finds them
    // by arithmetic alone (position 16 stands for the end of a block).
    std::uint8_t PositionProbabilities[vp8::kBlockTypes][17][vp8::kContexts]
                                      [vp8::kTokenProbabilities] = {};
    bool UseSkipProbability = false;
    int SkipProbability = 0;
    // Indexed by segment, then by whether the macroblock uses 4x4 prediction.
    FilterStrength Strengths[4][2];

    // Stage 1.
    BoolReader Modes;
    // Rows that share a partition must be read in order, because each BoolReader carries its state
    // from one row to the next.
    std::array<BoolReader, 8> Partitions;
    // Four modes per macroblock column: those of the bottom 4x4 blocks of the row above, which
    // serve as context in ParseModes.
    std::vector<std::uint8_t> TopModes;
    std::uint8_t LeftModes[4] = {};
    // Which neighbouring blocks had coefficients. Flags has luma in bits 0 to 3, U in bits 4 and 5
    // and V in bits 6 and 7. Dc is apart because a macroblock with 4x4 prediction has no luma DC
    // block and must leave the earlier flag standing.
    struct NonZero {
        std::uint8_t Flags = 0;
        std::uint8_t Dc = 0;
    };
    std::vector<NonZero> TopNonZero;
    // Per parsed row, the macroblocks whose tokens are read, as row * MbWidth + columns: rows
    // in different partitions are read at once, each a macroblock behind the row above, whose
    // non-zero flags it takes. Only ever grows, so a slot taken over by a later row still tells
    // a waiting row below the earlier one that it may go on.
    std::array<std::atomic<std::int64_t>, kParsedRows> TokenProgress{};
    // Set by Halt after Failed or Stopped. It is atomic so that the token readers' waiting loop
    // can test it without taking Mutex.
    std::atomic<bool> Halted{false};
    // Row y uses slot y % kParsedRows; MayStart keeps a new row out until the old one has been
    // rebuilt.
    std::array<ParsedRow, kParsedRows> Parsed;

    // Stage 2: the unfiltered bottom samples of the row above, and the work area of a macroblock.
    struct TopSamples {
        std::uint8_t Y[16];
        std::uint8_t U[8];
        std::uint8_t V[8];
    };
    // Prediction must use samples from before the loop filter. They are kept here because the
    // filter may already have changed the ring.
    std::vector<TopSamples> Top;
    alignas(16) std::uint8_t Work[kWorkSize] = {};
    // A macroblock's coefficients; zero between macroblocks, the transforms clearing theirs.
    alignas(16) std::int16_t Dense[kCoefficients] = {};

    // The ring of macroblock rows, and each row's filter strengths.
    std::size_t LumaStride = 0;
    // Strides are whole macroblocks, so the ring has no padding between rows.
    std::size_t ChromaStride = 0;
    // Left uninitialised: reconstruction writes each row before anything reads it.
    std::unique_ptr<std::uint8_t[]> RingY;
    std::unique_ptr<std::uint8_t[]> RingU;
    std::unique_ptr<std::uint8_t[]> RingV;
    std::vector<std::vector<FilterStrength>> RowFilters;

    // The steps each row goes through, in order: modes, tokens, reconstruction, loop filter.
    // Done[step] counts the rows that step has finished; a thread runs a run of consecutive
    // steps and waits on the condition of the first. All guarded by Mutex.
    static constexpr int kSteps = 4;
    std::mutex Mutex;
    // One condition per step, for threads that wait to enter it. Release wakes step 2, Finished
    // wakes the steps that follow.
    std::condition_variable StepReady[kSteps];
    std::int32_t Done[kSteps] = {};
    // How many rows from the top the reader has finished with. Reconstruction overwrites their
    // ring slots.
    std::int32_t ReleasedCount = 0;
    // Bad data, reported as Refused; Stopped covers cancelling and exceptions.
    bool Failed = false;
    bool Stopped = false;
    // Rows whose tokens are read, each by the row it holds plus one; Done[1] counts those in a
    // row from the top.
    std::int32_t TokensRead[kParsedRows] = {};

    bool ReadHeader(std::span<const std::uint8_t> frame);
    void Allocate();
    void ParseModes(std::int32_t mbX, Macroblock& block);
    void ParseResiduals(std::int32_t mbX, Macroblock& block, std::uint32_t*& out,
                        BoolReader& reader, NonZero& left);
    bool ParseModesRow(ParsedRow& row);
    bool ParseTokensRow(std::int32_t mbY, ParsedRow& row, bool wavefront);
    void BuildRow(std::int32_t mbY, ParsedRow& row);
    void FilterRow(std::int32_t mbY);

    // The argument is a sample row within the ring, not a macroblock row. It may go down to
    // -kGuardRows, which is the start of the allocation.
    [[nodiscard]] std::uint8_t* LumaRow(std::int32_t ringRow) {
        return RingY.get() + static_cast<std::size_t>(ringRow + kGuardRows) * LumaStride;
    }
    [[nodiscard]] std::uint8_t* ChromaRow(const std::unique_ptr<std::uint8_t[]>& plane,
                                          std::int32_t ringRow) const {
        return plane.get() + static_cast<std::size_t>(ringRow + kGuardRows) * ChromaStride;
    }

    // Whether row y may enter `step`: its slot of parsed rows free again, its modes, its
    // tokens, the ring's slot released by the reader, its samples.
    [[nodiscard]] bool MayStart(int step, std::int32_t y) const {
        switch (step) {
            case 0:
                // Row 12 shares its slot with row 0, so it must wait until Done[2] is at least 1.
                // The first 12 rows pass at once.
                return Done[2] > y - kParsedRows;
            case 1:
                return Done[0] > y;
            case 2:
                // Two conditions: the row's tokens are complete and the row that used the same
                // ring slot has been released.
                return Done[1] > y && ReleasedCount > y - Vp8Decoder::kRingRows;
            default:
                return Done[2] > y;
        }
    }
    // Waits until row y may enter `step`; false once the decoding stopped.
    bool WaitFor(int step, std::int32_t y) {
        std::unique_lock lock(Mutex);
        // The halt flags belong to the condition; without them a thread would sleep on after
        // another one had failed.
        StepReady[step].wait(lock, [&] { return Failed || Stopped || MayStart(step, y); });
        return !Failed && !Stopped;
    }
    // Row y has been through `step`; wakes the steps that wait for it.
    void Finished(int step, std::int32_t y) {
        {
            const std::lock_guard lock(Mutex);
            if (step == 1) {
                // Token rows may finish out of order, so each marks its slot first and the count
                // moves over the unbroken run. If rows 1 and 2 finish before row 0, Done[1] stays
                // 0; when row 0 is marked, it goes straight to 3. Storing y + 1 keeps an old mark
                // in a reused slot from being taken for the new row.
                TokensRead[y % kParsedRows] = y + 1;
                while (TokensRead[Done[1] % kParsedRows] == Done[1] + 1) {
                    ++Done[1];
                }
            } else {
                Done[step] = y + 1;
            }
        }
        // Rebuilding a row frees its parsed slot for the modes step and gives the loop filter its
        // samples. One thread at most waits on each of these, so notify_one is enough.
        if (step == 2) {
            StepReady[0].notify_one();
            StepReady[3].notify_one();
        } else if (step < 2) {
            StepReady[step + 1].notify_all();  // several token readers may wait
        }
    }
    // The flag is set under the mutex so that a thread between its test and its sleep cannot miss
    // it. Halted then ends the waiting loops in ParseTokensRow, and the notifications end the
    // sleeps in WaitFor.
    void Halt(bool failed) {
        {
            const std::lock_guard lock(Mutex);
            (failed ? Failed : Stopped) = true;
        }
        Halted = true;
        for (std::condition_variable& ready : StepReady) {
            ready.notify_all();
        }
    }
    void Stop() { Halt(false); }
};

namespace {
constexpr std::int32_t kRing = Vp8Decoder::kRingRows;
}

// Fields are read strictly in stream order: each read moves the decoder on, so calls cannot be
// reordered or dropped, even where the value isn't used. Returns false for a frame that is not a
// shown key frame, is cut short or has no size. Modes is left where the first macroblock's modes
// begin.
bool Vp8Decoder::State::ReadHeader(std::span<const std::uint8_t> frame) {
    // Three bytes of frame tag, three of start code and four of dimensions.
    if (frame.size() < 10) {
        return false;
    }
    const std::uint8_t* data = frame.data();
    // Bit 0 is clear for a key frame, bits 1 to 3 are the profile, bit 4 says that the frame is
    // shown, and the remaining 19 bits give the first partition's size.
    const std::uint32_t bits = Le24(data);
    const bool keyFrame = (bits & 1) == 0;
    const std::uint32_t profile = (bits >> 1) & 7;
    const bool show = ((bits >> 4) & 1) != 0;
    const std::uint32_t firstPartition = bits >> 5;
    if (!keyFrame || profile > 3 || !show) {
        return false;
    }
    data += 3;
    std::size_t size = frame.size() - 3;
    if (data[0] != 0x9d || data[1] != 0x01 || data[2] != 0x2a) {
        return false;
    }
    // Just 14 bits are the size; the two above them are a scaling hint and are dropped. The bytes
    // 80 02 give 640.
    Width = static_cast<std::int32_t>(((data[4] << 8) | data[3]) & 0x3fff);
    Height = static_cast<std::int32_t>(((data[6] << 8) | data[5]) & 0x3fff);
    if (Width == 0 || Height == 0) {
        return false;
    }
    // Rounds up: a width of 17 gives (17 + 15) >> 4 = 2 macroblocks.
    MbWidth = (Width + 15) >> 4;
    MbHeight = (Height + 15) >> 4;
    data += 7;
    size -= 7;
    if (firstPartition > size) {
        return false;
    }
    BoolReader& br = Modes;
    br.Init(data, firstPartition);
    data += firstPartition;
    size -= firstPartition;
    (void)br.Flag();  // colour space
    (void)br.Flag();  // clamping type

    UseSegments = br.Flag();
    if (UseSegments) {
        UpdateSegmentMap = br.Flag();
        if (br.Flag()) {
            AbsoluteDeltas = br.Flag();
            for (int& quantizer : SegmentQuantizer) {
                // Seven bits and a sign; a segment without its own value gets 0.
                quantizer = br.Flag() ? br.SignedValue(7) : 0;
            }
            for (int& level : SegmentFilterLevel) {
                level = br.Flag() ? br.SignedValue(6) : 0;
            }
        }
        if (UpdateSegmentMap) {
            for (std::uint8_t& probability : SegmentProbabilities) {
                // A probability that isn't sent is 255, which makes the 0 branch of the segment
                // tree almost certain.
                probability = br.Flag() ? static_cast<std::uint8_t>(br.Value(8)) : 255;
            }
        }
    }
    // A reader past its end supplies made-up zeros, so the fields so far are checked before more
    // are built on them.
    if (br.Eof()) {
        return false;
    }

    SimpleFilter = br.Flag();
    FilterLevel = static_cast<int>(br.Value(6));
    Sharpness = static_cast<int>(br.Value(3));
    UseFilterDeltas = br.Flag();
    if (UseFilterDeltas && br.Flag()) {
        for (int& delta : ReferenceDeltas) {
            // A delta that isn't sent keeps its value, 0 in a first and only frame.
            if (br.Flag()) {
                delta = br.SignedValue(6);
            }
        }
        for (int& delta : ModeDeltas) {
            if (br.Flag()) {
                delta = br.SignedValue(6);
            }
        }
    }
    // A frame level of 0 turns filtering off entirely, even if segments carry levels of their own.
    FilterType = FilterLevel == 0 ? 0 : SimpleFilter ? 1 : 2;
    if (br.Eof()) {
        return false;
    }

    // The token partitions: sizes of all but the last in 3 bytes each, clipped to the data.
    const int partitions = 1 << br.Value(2);
    // One, two, four or eight partitions, so the mask is 0, 1, 3 or 7.
    PartitionMask = partitions - 1;
    const auto last = static_cast<std::size_t>(partitions - 1);
    // The size table must be complete: eight partitions need 7 * 3 = 21 bytes.
    if (size < 3 * last) {
        return false;
    }
    const std::uint8_t* sizes = data;
    const std::uint8_t* start = data + 3 * last;
    const std::uint8_t* const end = data + size;
    std::size_t left = size - 3 * last;
    for (std::size_t p = 0; p < last; ++p) {
        // A size beyond the data is cut to what is left, leaving later partitions empty. Their
        // readers then report the end of data when their rows are parsed.
        const std::size_t partSize = std::min<std::size_t>(Le24(sizes + 3 * p), left);
        Partitions[p].Init(start, partSize);
        start += partSize;
        left -= partSize;
    }
    // The last partition has no size of its own and takes the rest. If nothing is left for it, the
    // frame is refused.
    Partitions[last].Init(start, left);
    if (start >= end) {
        return false;
    }

    const int base = static_cast<int>(br.Value(7));
    // The five changes follow one another in the stream, so they must be read by separate
    // statements in this order.
    auto delta = [&br] { return br.Flag() ? br.SignedValue(4) : 0; };
    const int y1Dc = delta();
    const int y2Dc = delta();
    const int y2Ac = delta();
    const int uvDc = delta();
    const int uvAc = delta();
    for (int s = 0; s < 4; ++s) {
        int q = base;
        if (UseSegments) {
            // Segment values either replace the base index or shift it; the sum may leave the
            // table and is clamped in the step below.
            q = SegmentQuantizer[s] + (AbsoluteDeltas ? 0 : base);
        }
        // Turns an index and its change into a step, clamped to 0..top so that the table lookup
        // stays in range.
        auto step = [q](const auto& table, int change, int top) {
            return static_cast<int>(table[std::clamp(q + change, 0, top)]);
        };
        QuantSteps& steps = Quant[s];
        steps.Y1[0] = step(vp8::kDcSteps, y1Dc, 127);
        steps.Y1[1] = step(vp8::kAcSteps, 0, 127);
        steps.Y2[0] = step(vp8::kDcSteps, y2Dc, 127) * 2;
        // 101581 / 65536 is about 1.55. A table step of 4 would give 6, which is raised to the
        // minimum of 8.
        steps.Y2[1] = std::max((step(vp8::kAcSteps, y2Ac, 127) * 101581) >> 16, 8);
        // The chroma DC index stops at 117 rather than 127, which caps its step earlier than the
        // others.
        steps.Uv[0] = step(vp8::kDcSteps, uvDc, 117);
        steps.Uv[1] = step(vp8::kAcSteps, uvAc, 127);
    }

    (void)br.Flag();  // refresh of the entropy probabilities: meaningless in a still picture
    for (int t = 0; t < vp8::kBlockTypes; ++t) {
        for (int b = 0; b < vp8::kBands; ++b) {
            for (int c = 0; c < vp8::kContexts; ++c) {
                for (int p = 0; p < vp8::kTokenProbabilities; ++p) {
                    // For each probability one bit says whether a new 8-bit value follows; if not,
                    // the default applies. A key frame has no earlier values to keep.
                    TokenProbabilities[t][b][c][p] =
                        br.Bit(vp8::kTokenUpdateProbabilities[t][b][c][p]) != 0
                            ? static_cast<std::uint8_t>(br.Value(8))
                            : vp8::kDefaultTokenProbabilities[t][b][c][p];
                }
            }
        }
        // Seventeen positions, because ReadTokens fetches the entry after the last coefficient
        // before it notices that the block is full.
        for (int n = 0; n < 17; ++n) {
            std::memcpy(PositionProbabilities[t][n], TokenProbabilities[t][vp8::kBandOfToken[n]],
                        sizeof PositionProbabilities[t][n]);
        }
    }
    UseSkipProbability = br.Flag();
    if (UseSkipProbability) {
        SkipProbability = static_cast<int>(br.Value(8));
    }

    if (FilterType > 0) {
        for (int s = 0; s < 4; ++s) {
            // Worked out once here for the eight combinations of segment and prediction kind, so
            // that BuildRow just copies one.
            int baseLevel = FilterLevel;
            if (UseSegments) {
                baseLevel = SegmentFilterLevel[s] + (AbsoluteDeltas ? 0 : FilterLevel);
            }
            for (int subblocks = 0; subblocks <= 1; ++subblocks) {
                FilterStrength& strength = Strengths[s][subblocks];
                int level = baseLevel;
                if (UseFilterDeltas) {
                    // A key frame has intra macroblocks alone, so the first reference delta
                    // applies to all of them and the first mode delta to those with 4x4
                    // prediction.
                    level += ReferenceDeltas[0] + (subblocks != 0 ? ModeDeltas[0] : 0);
                }
                level = std::clamp(level, 0, 63);
                if (level > 0) {
                    int interior = level;
                    // Sharpness narrows the interior limit. For level 40 and sharpness 5, 40 >> 2
                    // is 10, capped at 9 - 5 = 4; Limit becomes 2 * 40 + 4 = 84 and the variance
                    // threshold 2.
                    if (Sharpness > 0) {
                        interior >>= Sharpness > 4 ? 2 : 1;
                        interior = std::min(interior, 9 - Sharpness);
                    }
                    interior = std::max(interior, 1);
                    strength.Interior = static_cast<std::uint8_t>(interior);
                    strength.Limit = static_cast<std::uint8_t>(2 * level + interior);
                    strength.HevThreshold = level >= 40 ? 2 : level >= 15 ? 1 : 0;
                } else {
                    // A zero limit makes FilterRow pass over the macroblock.
                    strength.Limit = 0;
                }
                // Macroblocks with 4x4 prediction have their inner edges filtered even without
                // coefficients.
                strength.Inner = subblocks != 0;
            }
        }
    }
    return true;
}

// Needs the macroblock dimensions from ReadHeader and runs once, before any step.
void Vp8Decoder::State::Allocate() {
    const auto mbWidth = static_cast<std::size_t>(MbWidth);
    // Blocks outside the picture count as DC-predicted when they serve as context.
    TopModes.assign(4 * mbWidth, kDcMode);
    TopNonZero.assign(mbWidth, NonZero{});
    for (ParsedRow& row : Parsed) {
        row.Blocks.resize(mbWidth);
        row.Coefficients = std::make_unique_for_overwrite<std::uint32_t[]>(kCoefficients * mbWidth);
    }
    Top.resize(mbWidth);
    LumaStride = 16 * mbWidth;
    ChromaStride = 8 * mbWidth;
    // The guard rows come first in each plane; LumaRow and ChromaRow add them back in.
    RingY = std::make_unique_for_overwrite<std::uint8_t[]>(LumaStride * (16 * kRing + kGuardRows));
    RingU = std::make_unique_for_overwrite<std::uint8_t[]>(ChromaStride * (8 * kRing + kGuardRows));
    RingV = std::make_unique_for_overwrite<std::uint8_t[]>(ChromaStride * (8 * kRing + kGuardRows));
    RowFilters.assign(kRing, std::vector<FilterStrength>(mbWidth));
}

// Reads one macroblock's modes. TopModes and LeftModes carry the neighbours' modes and are updated
// on the way, so macroblocks must be read left to right and top to bottom, on one thread at a
// time.
void Vp8Decoder::State::ParseModes(std::int32_t mbX, Macroblock& block) {
    BoolReader& br = Modes;
    std::uint8_t* top = TopModes.data() + 4 * std::ptrdiff_t{mbX};
    std::uint8_t* left = LeftModes;
    if (UpdateSegmentMap) {
        // A two-level tree: the first bit picks segments 0 and 1 or 2 and 3, and the second, with
        // its own probability, picks one of the pair.
        block.Segment = br.Bit(SegmentProbabilities[0]) == 0
                            ? static_cast<std::uint8_t>(br.Bit(SegmentProbabilities[1]))
                            : static_cast<std::uint8_t>(2 + br.Bit(SegmentProbabilities[2]));
    } else {
        block.Segment = 0;
    }
    // The bit is in the stream only when the frame uses skip probabilities; the order of the &&
    // keeps it from being read otherwise.
    block.Skip = UseSkipProbability && br.Bit(SkipProbability) != 0;
    block.Subblocks = br.Bit(145) == 0;
    if (!block.Subblocks) {
        const std::uint8_t mode = br.Bit(156) != 0
                                      ? (br.Bit(128) != 0 ? kTrueMotionMode : kHorizontalMode)
                                      : (br.Bit(163) != 0 ? kVerticalMode : kDcMode);
        block.Modes[0] = mode;
        // A 16x16 mode stands for all four blocks on each side, so that a neighbour with 4x4
        // prediction finds a context.
        std::memset(top, mode, 4);
        std::memset(left, mode, 4);
    } else {
        std::uint8_t* modes = block.Modes.data();
        for (int y = 0; y < 4; ++y) {
            int mode = left[y];
            for (int x = 0; x < 4; ++x) {
                // The probabilities depend on the block above and the block to the left; mode
                // still holds the left one's mode at this point.
                const std::uint8_t* p = vp8::kSubblockModeProbabilities[top[x]][mode];
                if (br.Bit(p[0]) == 0) {
                    mode = kDcMode;
                } else if (br.Bit(p[1]) == 0) {
                    mode = kTrueMotionMode;
                } else if (br.Bit(p[2]) == 0) {
                    mode = kVerticalMode;
                } else if (br.Bit(p[3]) == 0) {
                    mode = br.Bit(p[4]) == 0   ? kHorizontalMode
                           : br.Bit(p[5]) == 0 ? kDownRightMode
                                               : kVerticalRightMode;
                } else {
                    mode = br.Bit(p[6]) == 0   ? kDownLeftMode
                           : br.Bit(p[7]) == 0 ? kVerticalLeftMode
                           : br.Bit(p[8]) == 0 ? kHorizontalDownMode
                                               : kHorizontalUpMode;
                }
                // Replaces the context from above at once, so the next row of blocks sees this
                // row's modes.
                top[x] = static_cast<std::uint8_t>(mode);
            }
            std::memcpy(modes, top, 4);
            modes += 4;
            // The last mode of the row is the left context for the macroblock to the right.
            left[y] = static_cast<std::uint8_t>(mode);
        }
    }
    block.ChromaMode = br.Bit(142) == 0   ? kDcMode
                       : br.Bit(114) == 0 ? kVerticalMode
                       : br.Bit(183) != 0 ? kTrueMotionMode
                                          : kHorizontalMode;
}

namespace {

using PositionTable = const std::uint8_t (*)[vp8::kContexts][vp8::kTokenProbabilities];

// Reads a magnitude of 2 or more, walking down the token tree from p[3]. Small values come
// straight from the tree; larger ones are a base plus extra bits.
[[gnu::always_inline]] inline int LargeValue(BoolReader& br, const std::uint8_t* p) {
    if (br.Bit(p[3]) == 0) {
        return br.Bit(p[4]) == 0 ? 2 : 3 + br.Bit(p[5]);
    }
    if (br.Bit(p[6]) == 0) {
        if (br.Bit(p[7]) == 0) {
            return 5 + br.Bit(159);
        }
        // Two statements, because C++ leaves the order of two reads within one sum open, and the
        // higher bit comes first in the stream. The result is 7 to 10.
        int v = 7 + 2 * br.Bit(165);
        return v + br.Bit(145);
    }
    static constexpr const std::uint8_t* kCategories[4] = {vp8::kCategory3, vp8::kCategory4,
                                                           vp8::kCategory5, vp8::kCategory6};
    const int high = br.Bit(p[8]);
    const int low = br.Bit(p[9 + high]);
    const int category = 2 * high + low;
    int v = 0;
    // The tables end with a zero. Bits arrive highest first, each doubling what has been read.
    for (const std::uint8_t* bit = kCategories[category]; *bit != 0; ++bit) {
        v += v + br.Bit(*bit);
    }
    // The bases are 3 + 8, 3 + 16, 3 + 32 and 3 + 64, that is 11, 19, 35 and 67, so the ranges
    // join up after 10.
    return v + 3 + (8 << category);
}

// Reads one block's tokens from position n and appends its non-zero coefficients, dequantised, to
// out. Returns the position after the last coefficient, the starting n if the block ends at once,
// or 16 when it runs to the end. Callers compare the result with their start to see whether the
// block had anything.
[[gnu::always_inline]] inline int ReadTokens(BoolReader& br, PositionTable bands, int context,
                                             const int* steps, int n, std::uint32_t base,
                                             std::uint32_t*& out) {
    const std::uint8_t* p = bands[n][context];
    for (; n < 16; ++n) {
        if (br.Bit(p[0]) == 0) {
            return n;
        }
        // An end-of-block token can't follow a zero, so after a zero the test of p[0] is skipped
        // and reading goes on here, with context 0.
        while (br.Bit(p[1]) == 0) {
            p = bands[++n][0];
            if (n == 16) {
                return 16;
            }
        }
        // The context for the next position is 1 after a magnitude of 1 and 2 after a larger one.
        const auto& next = bands[n + 1];
        int v = 1;
        if (br.Bit(p[2]) == 0) {
            p = next[1];
        } else {
            v = LargeValue(br, p);
            p = next[2];
        }
        // Position 0 takes the DC step, the others the second one. The product is cut to 16 bits
        // to fit the list entry: -10 at place 17 is stored as 0x0011FFF6.
        const auto value = static_cast<std::uint16_t>(br.Signed(v) * steps[n > 0 ? 1 : 0]);
        *out++ = ((base + vp8::kZigzag[n]) << 16) | value;
    }
    return 16;
}

// Appends a two-bit extent. Four blocks ending at 5, 2, 1 and 0 give 3, 2, 0 and 0, which together
// make 0xE0.
std::uint32_t AddExtent(std::uint32_t extents, int last) {
    return (extents << 2) | (last > 3 ? 3U : last > 1 ? 2U : 0U);
}

}  // namespace

void Vp8Decoder::State::ParseResiduals(std::int32_t mbX, Macroblock& block, std::uint32_t*& out,
                                       BoolReader& reader, NonZero& left) {
    // The reader works on a copy for the macroblock, which stays in registers.
    BoolReader tokens = reader;
    // Context from the macroblock above; it is overwritten below with this one's flags for the row
    // that follows.
    NonZero& top = TopNonZero[static_cast<std::size_t>(mbX)];
    const QuantSteps& q = Quant[block.Segment];
    int first = 0;
    PositionTable ac = PositionProbabilities[3];
    if (!block.Subblocks) {
        // Contexts are the number of neighbours with coefficients, 0 to 2.
        const int context = top.Dc + left.Dc;
        const int last =
            ReadTokens(tokens, PositionProbabilities[1], context, q.Y2, 0, kLumaDcs, out);
        top.Dc = left.Dc = last > 0 ? 1 : 0;
        // A lone first DC spreads evenly, so BuildRow can do without the full transform.
        block.FullWalshHadamard = last > 1;
        // The luma blocks' own DCs come from the block just read, so their tokens start at
        // position 1 and use another set of probabilities.
        first = 1;
        ac = PositionProbabilities[0];
    }

    // The flags work as shift registers: the context comes out at bit 0 while the new flag goes in
    // at bit 7. After four blocks the new flags are in bits 4 to 7 and are moved down for the next
    // row.
    std::uint32_t topFlags = top.Flags & 0x0fU;
    std::uint32_t leftFlags = left.Flags & 0x0fU;
    std::uint32_t lumaExtent = 0;
    std::uint32_t base = 0;
    for (int y = 0; y < 4; ++y) {
        std::uint32_t l = leftFlags & 1U;
        std::uint32_t extents = 0;
        for (int x = 0; x < 4; ++x, base += 16) {
            const auto context = static_cast<int>(l + (topFlags & 1U));
            const int last = ReadTokens(tokens, ac, context, q.Y1, first, base, out);
            // Compared with first, not 0: an empty block that starts at position 1 returns 1.
            l = last > first ? 1U : 0U;
            topFlags = (topFlags >> 1) | (l << 7);
            extents = AddExtent(extents, last);
        }
        topFlags >>= 4;
        leftFlags = (leftFlags >> 1) | (l << 7);
        // Eight bits per row of blocks, so the first block ends up in bits 30 and 31, where
        // BuildRow looks for it.
        lumaExtent = (lumaExtent << 8) | extents;
    }
    std::uint32_t outTop = topFlags;
    std::uint32_t outLeft = leftFlags >> 4;

    std::uint32_t chromaExtent = 0;
    // U, then V. The offset of 2 is where V's flags lie above U's in Flags; 4 * ch places V's
    // extents in the second byte.
    for (int ch = 0; ch < 4; ch += 2) {
        std::uint32_t extents = 0;
        topFlags = (top.Flags >> (4 + ch)) & 0xffU;
        leftFlags = (left.Flags >> (4 + ch)) & 0xffU;
        for (int y = 0; y < 2; ++y) {
            std::uint32_t l = leftFlags & 1U;
            for (int x = 0; x < 2; ++x, base += 16) {
                const auto context = static_cast<int>(l + (topFlags & 1U));
                const int last =
                    ReadTokens(tokens, PositionProbabilities[2], context, q.Uv, 0, base, out);
                l = last > 0 ? 1U : 0U;
                // The same shifting as for luma, with two blocks a side: new flags go in at bit 3
                // and arrive at bits 0 and 1 after the row's final shift.
                topFlags = (topFlags >> 1) | (l << 3);
                extents = AddExtent(extents, last);
            }
            topFlags >>= 2;
            leftFlags = (leftFlags >> 1) | (l << 5);
        }
        chromaExtent |= extents << (4 * ch);
        outTop |= (topFlags << 4) << ch;
        // The left flags go in at bit 5 and end in bits 4 and 5, already in U's place, so V needs
        // just the shift by ch.
        outLeft |= (leftFlags & 0xf0U) << ch;
    }
    top.Flags = static_cast<std::uint8_t>(outTop);
    left.Flags = static_cast<std::uint8_t>(outLeft);
    block.LumaExtent = lumaExtent;
    block.ChromaExtent = chromaExtent;
    // Without writing the copy back, the next macroblock would read the same tokens again.
    reader = tokens;
}

bool Vp8Decoder::State::ParseModesRow(ParsedRow& row) {
    for (std::int32_t x = 0; x < MbWidth; ++x) {
        ParseModes(x, row.Blocks[static_cast<std::size_t>(x)]);
    }
    // Outside the left edge the modes count as DC; this prepares the next row, and the initial
    // zeros serve the first.
    std::memset(LeftModes, kDcMode, sizeof LeftModes);
    // Running past the data is checked once per row; the modes read until then are harmless zeros
    // from the reader.
    return !Modes.Eof();
}

// Reads one row's tokens into its slot; false means that the partition ended early. With wavefront
// set, rows of other partitions are being read at the same time, and the row above must stay ahead
// of this one.
bool Vp8Decoder::State::ParseTokensRow(std::int32_t mbY, ParsedRow& row, bool wavefront) {
    BoolReader& tokens = Partitions[static_cast<std::size_t>(mbY & PartitionMask)];
    std::uint32_t* const start = row.Coefficients.get();
    std::uint32_t* out = start;
    // Nothing lies to the left of the first macroblock, so each row starts with empty flags.
    NonZero left;
    const std::int64_t rowStart = std::int64_t{mbY} * MbWidth;
    std::atomic<std::int64_t>& progress =
        TokenProgress[static_cast<std::size_t>(mbY % kParsedRows)];
    const std::atomic<std::int64_t>& above =
        TokenProgress[static_cast<std::size_t>((mbY + kParsedRows - 1) % kParsedRows)];
    for (std::int32_t x = 0; x < MbWidth; ++x) {
        if (wavefront && mbY > 0) {
            // The macroblock above must have set its non-zero flags.
            while (above.load(std::memory_order_acquire) < rowStart - MbWidth + x + 1) {
                // The row above may stop for good after a halt. Returning true doesn't report a
                // failure of this row; Decode tests Halted before it marks the row as finished.
                if (Halted.load(std::memory_order_relaxed)) {
                    return true;
                }
                std::this_thread::yield();
            }
        }
        Macroblock& block = row.Blocks[static_cast<std::size_t>(x)];
        block.First = static_cast<std::uint32_t>(out - start);
        block.FullWalshHadamard = false;
        block.LumaExtent = 0;
        block.ChromaExtent = 0;
        if (!block.Skip) {
            ParseResiduals(x, block, out, tokens, left);
        } else {
            // A skipped macroblock has no tokens and counts as empty for its neighbours. Its DC
            // flag is cleared just when it has a luma DC block at all.
            left.Flags = 0;
            TopNonZero[static_cast<std::size_t>(x)].Flags = 0;
            if (!block.Subblocks) {
                left.Dc = 0;
                TopNonZero[static_cast<std::size_t>(x)].Dc = 0;
            }
        }
        block.Count = static_cast<std::uint32_t>(out - start) - block.First;
        if (wavefront) {
            // The release pairs with the acquire in the row below, which makes the TopNonZero
            // entry visible there before the count is. With 10 macroblocks a row, row 3 at column
            // 4 waits until row 2 has stored at least 25.
            progress.store(rowStart + x + 1, std::memory_order_release);
        }
    }
    return !tokens.Eof();
}

namespace {
// Only DC leaves out missing sides. The other modes read the 127 and 129 borders that BuildRow
// puts around the picture.
int EdgeMode(std::int32_t mbX, std::int32_t mbY, int mode) {
    if (mode != kDcMode) {
        return mode;
    }
    if (mbX == 0) {
        return mbY == 0 ? kDcNoTopLeftMode : kDcNoLeftMode;
    }
    return mbY == 0 ? kDcNoTopMode : kDcMode;
}
}  // namespace

// Rebuilds one row, a macroblock at a time, in the small Work area, then copies it to the ring.
// Samples from the left stay in Work and those from above come from Top, so prediction doesn't
// read the ring, which the filter may be changing.
void Vp8Decoder::State::BuildRow(std::int32_t mbY, ParsedRow& row) {
    std::uint8_t* const y = Work + kWorkY;
    std::uint8_t* const u = Work + kWorkU;
    std::uint8_t* const v = Work + kWorkV;
    constexpr std::ptrdiff_t s = kWorkStride;
    for (int j = 0; j < 16; ++j) {
        // Samples left of the picture count as 129 and those above it as 127, as the format
        // demands.
        y[j * s - 1] = 129;
    }
    for (int j = 0; j < 8; ++j) {
        u[j * s - 1] = 129;
        v[j * s - 1] = 129;
    }
    if (mbY > 0) {
        // The corner belongs to the left border below the first row, but to the top border in the
        // first row.
        y[-1 - s] = u[-1 - s] = v[-1 - s] = 129;
    } else {
        // One corner, 16 samples above and 4 above to the right, which 4x4 prediction reads.
        std::memset(y - s - 1, 127, 16 + 4 + 1);
        std::memset(u - s - 1, 127, 8 + 1);
        std::memset(v - s - 1, 127, 8 + 1);
    }
    const std::int32_t ringRow = mbY % kRing;
    std::vector<FilterStrength>& filters = RowFilters[static_cast<std::size_t>(ringRow)];
    for (std::int32_t mbX = 0; mbX < MbWidth; ++mbX) {
        const auto x = static_cast<std::size_t>(mbX);
        const Macroblock& block = row.Blocks[x];
        if (mbX > 0) {
            // Moves the previous macroblock's right columns to the left border. Starting at row -1
            // brings the corner along, so this must come before the new samples from above are
            // copied in.
            for (int j = -1; j < 16; ++j) {
                std::memcpy(y + j * s - 4, y + j * s + 12, 4);
            }
            for (int j = -1; j < 8; ++j) {
                std::memcpy(u + j * s - 4, u + j * s + 4, 4);
                std::memcpy(v + j * s - 4, v + j * s + 4, 4);
            }
        }
        TopSamples& top = Top[x];
        std::int16_t* coefficients = Dense;
        const std::uint32_t* list = row.Coefficients.get() + block.First;
        for (std::uint32_t k = 0; k < block.Count; ++k) {
            // Dense is zero at this point, so just the listed places need writing.
            coefficients[list[k] >> 16] = static_cast<std::int16_t>(list[k] & 0xffffU);
        }
        if (!block.Subblocks && !block.Skip) {
            std::int16_t* dcs = coefficients + kLumaDcs;
            if (block.FullWalshHadamard) {
                InverseWalshHadamard(dcs, coefficients);
            } else {
                // The full transform's result for a lone first DC, computed once and given to all
                // 16 blocks.
                const auto dc0 = static_cast<std::int16_t>((dcs[0] + 3) >> 3);
                for (int i = 0; i < 256; i += 16) {
                    coefficients[i] = dc0;
                }
            }
            // TransformLumaBlock and TransformChroma clear just the 24 blocks, so the DCs are
            // cleared here.
            std::memset(dcs, 0, 16 * sizeof *dcs);
        }
        // Each block's transform from where its tokens end and whether its DC is zero.
        std::uint32_t lumaCodes = 0;
        // Must follow the Walsh-Hadamard step, as that may set the DC of a block without tokens.
        // Such a block has extent 0 and gets code 1.
        for (std::ptrdiff_t n = 0; n < 16; ++n) {
            const std::uint32_t extent = (block.LumaExtent >> (30 - 2 * n)) & 3U;
            lumaCodes = (lumaCodes << 2) | (extent != 0                 ? extent
                                            : coefficients[16 * n] != 0 ? 1U
                                                                        : 0U);
        }
        std::uint32_t chromaCodes = 0;
        for (int n = 0; n < 8; ++n) {
            // The first block of a plane sits highest in its byte: block 0 at bit 6, block 4, the
            // first of V, at bit 14.
            const int shift = 8 * (n / 4) + 6 - 2 * (n % 4);
            const std::uint32_t extent = (block.ChromaExtent >> shift) & 3U;
            chromaCodes |= (extent != 0                       ? extent
                            : coefficients[256 + 16 * n] != 0 ? 1U
                                                              : 0U)
                           << shift;
        }
        if (mbY > 0) {
            std::memcpy(y - s, top.Y, 16);
            std::memcpy(u - s, top.U, 8);
            std::memcpy(v - s, top.V, 8);
        }
        std::uint32_t codes = lumaCodes;
        if (block.Subblocks) {
            std::uint8_t* topRight = y - s + 16;
            if (mbY > 0) {
                // The last column has no neighbour above to the right, so the last sample above is
                // repeated.
                if (mbX >= MbWidth - 1) {
                    std::memset(topRight, top.Y[15], 4);
                } else {
                    // The next column's entry still holds the row above, as it is replaced only
                    // when that column is rebuilt.
                    std::memcpy(topRight, Top[x + 1].Y, 4);
                }
            }
            // The blocks at the right edge below the first row see the same samples.
            for (std::ptrdiff_t r = 1; r <= 3; ++r) {
                // Places the samples at rows 3, 7 and 11, where the right column's lower blocks
                // look for those above to the right.
                std::memcpy(topRight + 4 * r * s, topRight, 4);
            }
            for (std::ptrdiff_t n = 0; n < 16; ++n, codes <<= 2) {
                std::uint8_t* dst = y + (n & 3) * 4 + (n >> 2) * 4 * s;
                // The residue must be added before the next block is predicted, because that block
                // reads these samples.
                PredictSubblock(dst, block.Modes[static_cast<std::size_t>(n)]);
                TransformLumaBlock(codes >> 30, coefficients + 16 * n, dst);
            }
        } else {
            // With 16x16 prediction the whole block is predicted first and the residues are added
            // afterwards.
            PredictBlock(y, 16, EdgeMode(mbX, mbY, block.Modes[0]));
            if (codes != 0) {
                for (std::ptrdiff_t n = 0; n < 16; ++n, codes <<= 2) {
                    TransformLumaBlock(codes >> 30, coefficients + 16 * n,
                                       y + (n & 3) * 4 + (n >> 2) * 4 * s);
                }
            }
        }
        const int chromaMode = EdgeMode(mbX, mbY, block.ChromaMode);
        PredictBlock(u, 8, chromaMode);
        PredictBlock(v, 8, chromaMode);
        TransformChroma(chromaCodes, coefficients + 256, u);
        TransformChroma(chromaCodes >> 8, coefficients + 320, v);

        // Saves the unfiltered bottom samples for the row below; the last row has none.
        if (mbY < MbHeight - 1) {
            std::memcpy(top.Y, y + 15 * s, 16);
            std::memcpy(top.U, u + 7 * s, 8);
            std::memcpy(top.V, v + 7 * s, 8);
        }
        for (int j = 0; j < 16; ++j) {
            std::memcpy(LumaRow(16 * ringRow + j) + 16 * x, y + j * s, 16);
        }
        for (int j = 0; j < 8; ++j) {
            std::memcpy(ChromaRow(RingU, 8 * ringRow + j) + 8 * x, u + j * s, 8);
            std::memcpy(ChromaRow(RingV, 8 * ringRow + j) + 8 * x, v + j * s, 8);
        }
        if (FilterType > 0) {
            FilterStrength filter = Strengths[block.Segment][block.Subblocks ? 1 : 0];
            // Inner edges are also filtered where a residue was added, since the transforms may
            // leave steps between 4x4 blocks.
            filter.Inner = filter.Inner || ((lumaCodes | chromaCodes) != 0 && !block.Skip);
            filters[x] = filter;
        }
    }
}

// Filters one row in place. Its top edge also changes up to three sample rows of the row above, so
// a row is final only after the next one has been filtered.
void Vp8Decoder::State::FilterRow(std::int32_t mbY) {
    if (FilterType == 0) {
        return;
    }
    const std::int32_t ringRow = mbY % kRing;
    const std::vector<FilterStrength>& filters = RowFilters[static_cast<std::size_t>(ringRow)];
    // In slot 0 the row above is in the last slot, out of reach with a plain negative stride. The
    // first row has none above it.
    const bool wraps = ringRow == 0 && mbY > 0;
    // The row above lies at the ring's end: filter its copy in the guard rows.
    if (wraps) {
        std::memcpy(LumaRow(-kGuardRows), LumaRow(16 * kRing - kGuardRows),
                    kGuardRows * LumaStride);
        std::memcpy(ChromaRow(RingU, -kGuardRows), ChromaRow(RingU, 8 * kRing - kGuardRows),
                    kGuardRows * ChromaStride);
        std::memcpy(ChromaRow(RingV, -kGuardRows), ChromaRow(RingV, 8 * kRing - kGuardRows),
                    kGuardRows * ChromaStride);
    }
    const auto ys = static_cast<std::ptrdiff_t>(LumaStride);
    const auto cs = static_cast<std::ptrdiff_t>(ChromaStride);
    for (std::int32_t mbX = 0; mbX < MbWidth; ++mbX) {
        const FilterStrength& f = filters[static_cast<std::size_t>(mbX)];
        const int limit = f.Limit;
        if (limit == 0) {
            // Strength 0 comes from the level; neighbours still filter their own edges with this
            // macroblock.
            continue;
        }
        std::uint8_t* y = LumaRow(16 * ringRow) + 16 * std::ptrdiff_t{mbX};
        if (FilterType == 1) {
            // The order matters, as each edge works on what the earlier ones left: left edge,
            // inner vertical edges, top edge, inner horizontal ones. Macroblock edges get a limit
            // 4 higher than inner ones.
            if (mbX > 0) {
                SimpleEdge(y, 1, ys, limit + 4);
            }
            if (f.Inner) {
                for (int i = 4; i < 16; i += 4) {
                    SimpleEdge(y + i, 1, ys, limit);
                }
            }
            if (mbY > 0) {
                SimpleEdge(y, ys, 1, limit + 4);
            }
            if (f.Inner) {
                for (int i = 4; i < 16; i += 4) {
                    SimpleEdge(y + i * ys, ys, 1, limit);
                }
            }
            // The simple filter leaves chroma untouched.
            continue;
        }
        std::uint8_t* u = ChromaRow(RingU, 8 * ringRow) + 8 * std::ptrdiff_t{mbX};
        std::uint8_t* v = ChromaRow(RingV, 8 * ringRow) + 8 * std::ptrdiff_t{mbX};
        const int interior = f.Interior;
        const int hev = f.HevThreshold;
        if (mbX > 0) {
            MacroblockEdge(y, 1, ys, 16, limit + 4, interior, hev);
            MacroblockEdge(u, 1, cs, 8, limit + 4, interior, hev);
            MacroblockEdge(v, 1, cs, 8, limit + 4, interior, hev);
        }
        if (f.Inner) {
            for (int i = 4; i < 16; i += 4) {
                InnerEdge(y + i, 1, ys, 16, limit, interior, hev);
            }
            // Chroma blocks are 8 wide, so they have a single inner edge, at 4.
            InnerEdge(u + 4, 1, cs, 8, limit, interior, hev);
            InnerEdge(v + 4, 1, cs, 8, limit, interior, hev);
        }
        if (mbY > 0) {
            MacroblockEdge(y, ys, 1, 16, limit + 4, interior, hev);
            MacroblockEdge(u, cs, 1, 8, limit + 4, interior, hev);
            MacroblockEdge(v, cs, 1, 8, limit + 4, interior, hev);
        }
        if (f.Inner) {
            for (int i = 4; i < 16; i += 4) {
                InnerEdge(y + i * ys, ys, 1, 16, limit, interior, hev);
            }
            InnerEdge(u + 4 * cs, cs, 1, 8, limit, interior, hev);
            InnerEdge(v + 4 * cs, cs, 1, 8, limit, interior, hev);
        }
    }
    // Takes the changed samples back to the ring's end, where the reader looks for them.
    if (wraps) {
        std::memcpy(LumaRow(16 * kRing - kGuardRows), LumaRow(-kGuardRows),
                    kGuardRows * LumaStride);
        std::memcpy(ChromaRow(RingU, 8 * kRing - kGuardRows), ChromaRow(RingU, -kGuardRows),
                    kGuardRows * ChromaStride);
        std::memcpy(ChromaRow(RingV, 8 * kRing - kGuardRows), ChromaRow(RingV, -kGuardRows),
                    kGuardRows * ChromaStride);
    }
}

// A refused header leaves the planes unallocated, so Valid must be asked before the sample rows
// are.
Vp8Decoder::Vp8Decoder(std::span<const std::uint8_t> frame) : state_(std::make_unique<State>()) {
    state_->Valid = state_->ReadHeader(frame);
    if (state_->Valid) {
        state_->Allocate();
    }
}

Vp8Decoder::~Vp8Decoder() = default;

bool Vp8Decoder::Valid() const {
    return state_->Valid;
}
std::int32_t Vp8Decoder::Width() const {
    return state_->Width;
}
std::int32_t Vp8Decoder::Height() const {
    return state_->Height;
}
std::int32_t Vp8Decoder::MacroblockRows() const {
    return state_->MbHeight;
}
int Vp8Decoder::TokenPartitions() const {
    return state_->PartitionMask + 1;
}

// Takes a picture row and maps it into the ring. The pointer holds that row from the time Decode
// reports it until it is released and overwritten.
const std::uint8_t* Vp8Decoder::Y(std::int32_t row) const {
    return state_->LumaRow(row % (16 * kRing));
}
const std::uint8_t* Vp8Decoder::U(std::int32_t row) const {
    return state_->ChromaRow(state_->RingU, row % (8 * kRing));
}
const std::uint8_t* Vp8Decoder::V(std::int32_t row) const {
    return state_->ChromaRow(state_->RingV, row % (8 * kRing));
}

// Takes a count from the top, not a number of further rows. With Done[3] at 5, rows 0 to 4 are
// filtered but the last may still change, so at most 4 can be released. A smaller count than
// before has no effect.
void Vp8Decoder::Release(std::int32_t rows) {
    State& s = *state_;
    {
        const std::lock_guard lock(s.Mutex);
        // Rows not finished yet stay the decoder's.
        s.ReleasedCount = std::max(s.ReleasedCount, std::min(rows, s.Done[3] - 1));
    }
    // One thread rebuilds rows, so one waiter at most is woken.
    s.StepReady[2].notify_one();
}

// Threads finish or leave the step they are in; Decode then returns Cancelled unless the data had
// already failed.
void Vp8Decoder::Cancel() {
    state_->Stop();
}

// Runs the pipeline and returns when all its threads have ended. The callback runs on the calling
// thread and gets the number of rows that are final. Rows must be released, there or from another
// thread, or a picture taller than the ring would leave reconstruction waiting.
Vp8Decoder::Outcome Vp8Decoder::Decode(unsigned threads,
                                       const std::function<void(std::int32_t rows)>& final) {
    State& s = *state_;
    if (!s.Valid) {
        return Outcome::Refused;
    }
    const std::int32_t rows = s.MbHeight;
    // With several token partitions and threads to spare, rows of different partitions have
    // their tokens read at once, a power of two of threads each taking every so many rows.
    unsigned readers = 1;
    // Three threads are set aside for modes, reconstruction and filtering. With 8 partitions and 8
    // threads, 2 readers need 5 threads and 4 need 7, but 8 would need 11, so 4 are used.
    while (s.PartitionMask > 0 && readers * 2 <= std::min(s.PartitionMask + 1U, threads) &&
           threads >= 3 + readers * 2) {
        readers *= 2;
    }
    const bool wavefront = readers > 1;
    // Runs steps [first, last) for every `step`-th row from `from`; stops when the decoding
    // stopped.
    auto run = [&s, rows, &final, wavefront](int first, int last, std::int32_t from,
                                             std::int32_t stride) {
        for (std::int32_t y = from; y < rows; y += stride) {
            for (int step = first; step < last; ++step) {
                if (!s.WaitFor(step, y)) {
                    return;
                }
                ParsedRow& parsed = s.Parsed[static_cast<std::size_t>(y % kParsedRows)];
                bool ok = true;
                switch (step) {
                    case 0:
                        ok = s.ParseModesRow(parsed);
                        break;
                    case 1:
                        ok = s.ParseTokensRow(y, parsed, wavefront);
                        break;
                    case 2:
                        s.BuildRow(y, parsed);
                        break;
                    default:
                        s.FilterRow(y);
                        break;
                }
                if (!ok) {
                    // The end of the data came too early: the other threads are stopped and the
                    // outcome is Refused.
                    s.Halt(true);
                    return;
                }
                // A halted token step may have returned halfway through the row, so the row must
                // not be marked as finished.
                if (s.Halted) {
                    return;
                }
                s.Finished(step, y);
                // Filtering row y finishes the row above it.
                if (step == 3) {
                    // The count excludes row y itself, so the first call reports 0 rows.
                    final(y);
                }
            }
        }
        if (last == State::kSteps) {
            {
                const std::lock_guard lock(s.Mutex);
                // No row follows the last one, so it is final too. One more than the true count
                // lets Release accept all rows.
                s.Done[3] = rows + 1;
            }
            final(rows);
        }
    };
    std::exception_ptr error;
    {
        // The threads join when this scope ends, so the checks below it see the final state.
        std::vector<std::jthread> stages;
        auto guarded = [&s](auto stage) {
            return [&s, stage] {
                try {
                    stage();
                } catch (...) {
                    // An exception leaving a thread would end the program. It stops the decoding
                    // instead, and the outcome is Cancelled.
                    s.Stop();
                }
            };
        };
        try {
            // The steps of each thread: the loop filter always on the calling one.
            static constexpr int kSplits[4][5] = {{0, 4}, {0, 2, 4}, {0, 2, 3, 4}, {0, 1, 2, 3, 4}};
            if (wavefront) {
                stages.emplace_back(guarded([&run] { run(0, 1, 0, 1); }));
                // Reader r takes rows r, r + readers and so on. The number of partitions is a
                // multiple of readers, so rows of one partition fall to one reader: with 4
                // partitions and 2 readers, partition 2 has rows 2, 6 and 10, all for reader 0. No
                // BoolReader is shared.
                for (unsigned r = 0; r < readers; ++r) {
                    const auto from = static_cast<std::int32_t>(r);
                    const auto stride = static_cast<std::int32_t>(readers);
                    stages.emplace_back(guarded([&run, from, stride] { run(1, 2, from, stride); }));
                }
                stages.emplace_back(guarded([&run] { run(2, 3, 0, 1); }));
                run(3, 4, 0, 1);
            } else {
                // Four steps can use at most four threads. With three, one thread reads modes and
                // tokens, one rebuilds, and the caller filters.
                const unsigned count = std::clamp(threads, 1U, 4U);
                const int* splits = kSplits[count - 1];
                for (unsigned t = 0; t + 1 < count; ++t) {
                    const int first = splits[t];
                    const int last = splits[t + 1];
                    stages.emplace_back(guarded([&run, first, last] { run(first, last, 0, 1); }));
                }
                run(splits[count - 1], splits[count], 0, 1);
            }
        } catch (...) {
            // Covers the callback and failed thread starts. Stop must come before the scope ends,
            // or the joins would wait for threads that are still asleep.
            error = std::current_exception();
            s.Stop();
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
    const std::lock_guard lock(s.Mutex);
    // Failed comes first: bad data is reported even if the decoding was cancelled as well.
    return s.Failed ? Outcome::Refused : s.Stopped ? Outcome::Cancelled : Outcome::Decoded;
}

// Walks the container's headers and returns the bytes from the frame's start. Damaged input gives
// Refused; files with alpha, animation or lossless data give an empty Vp8Data instead. A file may
// also begin directly with a chunk or a bare frame.
Vp8Data FindVp8Data(std::span<const std::uint8_t> file) {
    Vp8Data refused{Vp8Data::Kind::Refused, {}};
    const std::uint8_t* data = file.data();
    std::size_t size = file.size();
    if (size < 12) {
        return refused;
    }
    std::uint32_t riffSize = 0;
    // Without a RIFF header riffSize stays 0, which later checks take to mean that there is no
    // outer size to keep to.
    if (IsTag(data, "RIFF")) {
        if (!IsTag(data + 8, "WEBP")) {
            return refused;
        }
        riffSize = Le32(data + 4);
        // The size counts from after its own field, so 8 bytes lie outside it. It must hold at
        // least "WEBP" and one chunk header, and the file must not be shorter than it says; extra
        // bytes at the end are accepted.
        if (riffSize < 12 || riffSize > kMaxChunkPayload || riffSize > size - 8) {
            return refused;
        }
        data += 12;
        size -= 12;
    }
    if (size < 8) {
        return refused;
    }
    bool extended = false;
    std::uint32_t canvasWidth = 0;
    std::uint32_t canvasHeight = 0;
    if (IsTag(data, "VP8X")) {
        // A VP8X chunk has a payload of 10 bytes, 18 with its header.
        if (Le32(data + 4) != 10 || size < 18) {
            return refused;
        }
        const std::uint32_t flags = Le32(data + 8);
        // The canvas size is stored less one.
        canvasWidth = 1 + Le24(data + 12);
        canvasHeight = 1 + Le24(data + 15);
        // Widened to 64 bits first, as the product could overflow 32.
        if (std::uint64_t{canvasWidth} * canvasHeight >= (std::uint64_t{1} << 32)) {
            return refused;
        }
        if (riffSize == 0) {
            return refused;
        }
        if ((flags & (kAlphaFlag | kAnimationFlag)) != 0) {
            return {};
        }
        extended = true;
        data += 18;
        size -= 18;
    }
    if (size < 4) {
        return refused;
    }
    if (extended || (riffSize == 0 && IsTag(data, "ALPH"))) {
        // Counts what has been passed of the RIFF payload: "WEBP", a chunk header and the VP8X
        // payload.
        std::uint32_t total = 4 + 8 + 10;
        for (;;) {
            if (size < 8) {
                return refused;
            }
            const std::uint32_t chunkSize = Le32(data + 4);
            if (chunkSize > kMaxChunkPayload) {
                return refused;
            }
            // Chunks are padded to an even length: payloads of 5 and 6 both take 14 bytes. The
            // limit checked above keeps this sum within 32 bits.
            const std::uint32_t onDisk = (8 + chunkSize + 1) & ~1U;
            total += onDisk;
            if (riffSize > 0 && total > riffSize) {
                return refused;
            }
            // The image chunk stops the walk before the size test, since its own size is checked
            // further down.
            if (IsTag(data, "VP8 ") || IsTag(data, "VP8L")) {
                break;
            }
            if (size < onDisk) {
                return refused;
            }
            if (IsTag(data, "ALPH")) {
                return {};
            }
            data += onDisk;
            size -= onDisk;
        }
    }
    if (size < 8) {
        return refused;
    }
    // For a bare frame the rest of the file counts as the compressed data.
    std::size_t compressedSize = size;
    if (IsTag(data, "VP8L")) {
        return {};
    }
    if (IsTag(data, "VP8 ")) {
        const std::uint32_t chunkSize = Le32(data + 4);
        // The chunk must fit in the RIFF payload after "WEBP" and its own 8-byte header.
        if (riffSize >= 12 && chunkSize > riffSize - 12) {
            return refused;
        }
        if (chunkSize > size - 8) {
            return refused;
        }
        compressedSize = chunkSize;
        data += 8;
        size -= 8;
    } else if (size >= 5 && data[0] == 0x2f && (data[4] >> 5) == 0) {
        return {};  // a bare lossless stream
    }
    if (compressedSize > kMaxChunkPayload) {
        return refused;
    }
    if (size < 10) {
        return refused;
    }
    // The checks of libwebp's first look at the frame.
    const std::uint32_t bits = Le24(data);
    // Bytes 6 and 7 hold the width; the third byte read falls outside the mask.
    const std::uint32_t width = Le24(data + 6) & 0x3fff;
    const std::uint32_t height = ((data[9] << 8) | data[8]) & 0x3fff;
    if (data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a || (bits & 1) != 0 ||
        ((bits >> 1) & 7) > 3 || ((bits >> 4) & 1) == 0 || (bits >> 5) >= compressedSize ||
        width == 0 || height == 0) {
        return refused;
    }
    // An extended file with a still picture must have a canvas of exactly the frame's size.
    if (extended && (canvasWidth != width || canvasHeight != height)) {
        return refused;
    }
    // The span runs on to the end of the file, so it may be longer than the chunk.
    return {Vp8Data::Kind::Found, {data, size}};
}

// Decodes a whole file into tightly packed planes. No value comes back if there is no lossy frame
// to decode, its header is refused or the decoding doesn't complete.
std::optional<Vp8Planes> DecodeVp8Planes(std::span<const std::uint8_t> file, unsigned threads) {
    const Vp8Data data = FindVp8Data(file);
    if (data.What != Vp8Data::Kind::Found) {
        return std::nullopt;
    }
    Vp8Decoder decoder(data.Bytes);
    if (!decoder.Valid()) {
        return std::nullopt;
    }
    Vp8Planes planes;
    planes.Width = decoder.Width();
    planes.Height = decoder.Height();
    const auto width = static_cast<std::size_t>(planes.Width);
    // Chroma has half the resolution, rounded up: a width of 5 gives 3.
    const auto chromaWidth = (width + 1) / 2;
    const std::int32_t chromaHeight = (planes.Height + 1) / 2;
    planes.Y.resize(width * static_cast<std::size_t>(planes.Height));
    planes.U.resize(chromaWidth * static_cast<std::size_t>(chromaHeight));
    planes.V.resize(planes.U.size());
    // Macroblock rows copied so far. The callback runs on this thread alone, so no lock is needed.
    std::int32_t copied = 0;
    const auto outcome = decoder.Decode(threads, [&](std::int32_t rows) {
        for (; copied < rows; ++copied) {
            // The last macroblock row may reach below the picture: with a height of 20, the second
            // one copies rows 16 to 19 only.
            for (std::int32_t r = 16 * copied; r < std::min(planes.Height, 16 * copied + 16); ++r) {
                std::memcpy(planes.Y.data() + static_cast<std::size_t>(r) * width, decoder.Y(r),
                            width);
            }
            for (std::int32_t r = 8 * copied; r < std::min(chromaHeight, 8 * copied + 8); ++r) {
                const auto offset = static_cast<std::size_t>(r) * chromaWidth;
                std::memcpy(planes.U.data() + offset, decoder.U(r), chromaWidth);
                std::memcpy(planes.V.data() + offset, decoder.V(r), chromaWidth);
            }
        }
        // Must follow the copying, because reconstruction may overwrite released rows at once.
        decoder.Release(rows);
    });
    if (outcome != Vp8Decoder::Outcome::Decoded) {
        return std::nullopt;
    }
    return planes;
}

}  // namespace levrano::imaging
