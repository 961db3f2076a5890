#include "imaging/huffman_deflate.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace levrano::imaging {
namespace {

constexpr int kLiterals = 257;  // the bytes and the end of the block
constexpr int kEndOfBlock = 256;
constexpr int kMaxLiteralBits = 15;
constexpr int kLengthCodes = 19;
constexpr int kMaxLengthBits = 7;
constexpr std::size_t kMaxStored = 65535;
// The order in which a block's header lists the code lengths of the code-length alphabet.
constexpr std::array<int, kLengthCodes> kLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

/// Huffman code lengths, at most `limit` bits, for the `count` symbols weighed by `weights`
/// (up to kLiterals of them); a symbol of weight 0 gets none. At least two symbols get a length,
/// so that the code is complete even when one symbol alone occurs.
void CodeLengths(const std::uint32_t* weights, int count, int limit, std::uint8_t* lengths) {
    std::fill(lengths, lengths + count, std::uint8_t{0});
    std::array<int, kLiterals> symbols{};
    int used = 0;
    for (int s = 0; s < count; ++s) {
        if (weights[s] != 0) {
            symbols[static_cast<std::size_t>(used++)] = s;
        }
    }
    if (used < 2) {
        const int only = used == 1 ? symbols[0] : 0;
        lengths[only] = 1;
        lengths[only == 0 ? 1 : 0] = 1;
        return;
    }
    std::sort(symbols.begin(), symbols.begin() + used, [&](int a, int b) {
        return weights[a] != weights[b] ? weights[a] < weights[b] : a < b;
    });
    // The two-queue construction: leaves in order of weight, then the joined nodes, which are
    // made in order of weight too. A node's parent always comes after it.
    std::array<std::uint64_t, std::size_t{2} * kLiterals> weight{};
    std::array<int, std::size_t{2} * kLiterals> parent{};
    for (int i = 0; i < used; ++i) {
        weight[static_cast<std::size_t>(i)] = weights[symbols[static_cast<std::size_t>(i)]];
    }
    int leaf = 0;
    int node = used;
    const int nodes = 2 * used - 1;
    for (int next = used; next < nodes; ++next) {
        const auto take = [&] {
            if (leaf < used && (node >= next || weight[static_cast<std::size_t>(leaf)] <=
                                                    weight[static_cast<std::size_t>(node)])) {
                return leaf++;
            }
            return node++;
        };
        const int a = take();
        const int b = take();
        weight[static_cast<std::size_t>(next)] =
            weight[static_cast<std::size_t>(a)] + weight[static_cast<std::size_t>(b)];
        parent[static_cast<std::size_t>(a)] = next;
        parent[static_cast<std::size_t>(b)] = next;
    }
    // Depths, from the root down.
    std::array<int, std::size_t{2} * kLiterals> depth{};
    std::array<int, std::size_t{2} * kLiterals> perLength{};
    int deepest = 0;
    for (int i = nodes - 2; i >= 0; --i) {
        const auto at = static_cast<std::size_t>(i);
        depth[at] = depth[static_cast<std::size_t>(parent[at])] + 1;
        if (i < used) {
            ++perLength[static_cast<std::size_t>(depth[at])];
            deepest = std::max(deepest, depth[at]);
        }
    }
    // Too long: a pair of the deepest codes becomes one a level up and a longer code from a
    // shorter one, which keeps the code complete and costs the least of the usual ways.
    for (int bits = deepest; bits > limit; --bits) {
        while (perLength[static_cast<std::size_t>(bits)] > 0) {
            int shorter = bits - 2;
            while (perLength[static_cast<std::size_t>(shorter)] == 0) {
                --shorter;
            }
            perLength[static_cast<std::size_t>(bits)] -= 2;
            perLength[static_cast<std::size_t>(bits - 1)] += 1;
            perLength[static_cast<std::size_t>(shorter) + 1] += 2;
            perLength[static_cast<std::size_t>(shorter)] -= 1;
        }
    }
    // The shortest codes to the heaviest symbols.
    int next = used - 1;
    for (int bits = 1; bits <= std::min(deepest, limit); ++bits) {
        for (int k = 0; k < perLength[static_cast<std::size_t>(bits)]; ++k) {
            lengths[symbols[static_cast<std::size_t>(next--)]] = static_cast<std::uint8_t>(bits);
        }
    }
}

/// The canonical codes of `lengths`, their bits reversed, since deflate sends a code's first bit
/// first and the bit writer fills from the low end.
void CanonicalCodes(const std::uint8_t* lengths, int count, std::uint16_t* codes) {
    std::array<int, 16> perLength{};
    for (int s = 0; s < count; ++s) {
        ++perLength[lengths[s]];
    }
    perLength[0] = 0;
    std::array<int, 16> next{};
    int code = 0;
    for (std::size_t bits = 1; bits < next.size(); ++bits) {
        code = (code + perLength[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int s = 0; s < count; ++s) {
        const int bits = lengths[s];
        if (bits == 0) {
            codes[s] = 0;
            continue;
        }
        int value = next[static_cast<std::size_t>(bits)]++;
        int reversed = 0;
        for (int b = 0; b < bits; ++b) {
            reversed = (reversed << 1) | (value & 1);
            value >>= 1;
        }
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
}

/// Bits packed from the low end of a 64-bit buffer, written 8 bytes at a time: the output needs 8
/// bytes of room past its end.
class BitWriter {
  public:
    explicit BitWriter(std::uint8_t* out) : out_(out) {}

    /// Up to 32 bits of `value`, which has no bits above them.
    void Put(std::uint64_t value, unsigned count) {
        bits_ |= value << count_;
        count_ += count;
        Drain();
    }

    /// Every code of `table` (code | length << 16) for `bytes`, none longer than `longest` bits.
    void PutCodes(const std::uint8_t* bytes, std::size_t length,
                  const std::array<std::uint32_t, 256>& table, unsigned longest) {
        // As many codes at once as fit on the fewer than 8 bits left over.
        if (longest <= 11) {
            PutCodesBy<5>(bytes, length, table);
        } else if (longest <= 14) {
            PutCodesBy<4>(bytes, length, table);
        } else {
            PutCodesBy<3>(bytes, length, table);
        }
    }

    /// Zero bits to the next byte boundary.
    void Align() {
        count_ = (count_ + 7) & ~7u;
        Drain();
    }

    void PutBytes(const std::uint8_t* bytes, std::size_t length) {
        std::memcpy(out_, bytes, length);
        out_ += length;
    }

    [[nodiscard]] bool Aligned() const { return count_ == 0; }
    [[nodiscard]] std::uint8_t* End() const { return out_; }

  private:
    template <int kAtOnce>
    void PutCodesBy(const std::uint8_t* bytes, std::size_t length,
                    const std::array<std::uint32_t, 256>& table) {
        std::uint64_t bits = bits_;
        unsigned count = count_;
        std::uint8_t* out = out_;
        const std::uint8_t* end = bytes + length;
        for (; end - bytes >= kAtOnce; bytes += kAtOnce) {
            for (int k = 0; k < kAtOnce; ++k) {
                const std::uint32_t code = table[bytes[k]];
                bits |= static_cast<std::uint64_t>(code & 0xffff) << count;
                count += code >> 16;
            }
            std::memcpy(out, &bits, sizeof bits);
            out += count >> 3;
            bits >>= count & ~7u;
            count &= 7;
        }
        bits_ = bits;
        count_ = count;
        out_ = out;
        for (; bytes != end; ++bytes) {
            Put(table[*bytes] & 0xffff, table[*bytes] >> 16);
        }
    }

    void Drain() {
        std::memcpy(out_, &bits_, sizeof bits_);
        out_ += count_ >> 3;
        bits_ >>= count_ & ~7u;
        count_ &= 7;
    }

    std::uint8_t* out_;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;
};

void PutStored(std::span<const std::uint8_t> block, bool last, BitWriter& writer) {
    std::size_t at = 0;
    do {
        const std::size_t part = std::min(block.size() - at, kMaxStored);
        writer.Put(last && at + part == block.size() ? 1 : 0, 3);
        writer.Align();
        writer.Put(part, 16);
        writer.Put(~part & 0xffff, 16);
        writer.PutBytes(block.data() + at, part);
        at += part;
    } while (at < block.size());
}

/// How often each byte occurs, counted in eight tables: a run of one byte then adds to a
/// count no more than once a word, not waiting on each addition before.
std::array<std::uint32_t, kLiterals> CountBytes(std::span<const std::uint8_t> block) {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    const std::uint8_t* p = block.data();
    const std::uint8_t* end = p + block.size();
    for (; end - p >= 8; p += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        for (std::size_t k = 0; k < 8; ++k) {
            ++tables[k][(word >> (8 * k)) & 0xff];
        }
    }
    for (; p != end; ++p) {
        ++tables[0][*p];
    }
    std::array<std::uint32_t, kLiterals> counts{};
    for (std::size_t b = 0; b < 256; ++b) {
        for (const std::array<std::uint32_t, 256>& table : tables) {
            counts[b] += table[b];
        }
    }
    counts[kEndOfBlock] = 1;
    return counts;
}

struct LengthToken {
    std::uint8_t Symbol = 0;
    std::uint8_t Extra = 0;
};

constexpr std::array<unsigned, kLengthCodes> kExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 2, 3, 7};

/// The code lengths as the header sends them: repeats of a length (16) and runs of zeros (17,
/// 18) shortened.
int LengthTokens(const std::uint8_t* lengths, int count, LengthToken* tokens) {
    int made = 0;
    for (int i = 0; i < count;) {
        const std::uint8_t value = lengths[i];
        int run = 1;
        while (i + run < count && lengths[i + run] == value) {
            ++run;
        }
        i += run;
        if (value == 0) {
            for (; run >= 11; run -= std::min(run, 138)) {
                tokens[made++] = {18, static_cast<std::uint8_t>(std::min(run, 138) - 11)};
            }
            if (run >= 3) {
                tokens[made++] = {17, static_cast<std::uint8_t>(run - 3)};
                run = 0;
            }
        } else {
            tokens[made++] = {value, 0};
            --run;
            for (; run >= 3; run -= std::min(run, 6)) {
                tokens[made++] = {16, static_cast<std::uint8_t>(std::min(run, 6) - 3)};
            }
        }
        for (; run > 0; --run) {
            tokens[made++] = {value, 0};
        }
    }
    return made;
}

void PutBlock(std::span<const std::uint8_t> block, bool last, BitWriter& writer) {
    const std::array<std::uint32_t, kLiterals> counts = CountBytes(block);
    // The literals' lengths, then two distance codes of one bit: none is used, but a complete
    // distance code is what every decoder takes.
    constexpr int kAllLengths = kLiterals + 2;
    std::array<std::uint8_t, kAllLengths> lengths{};
    CodeLengths(counts.data(), kLiterals, kMaxLiteralBits, lengths.data());
    lengths[kLiterals] = 1;
    lengths[kLiterals + 1] = 1;
    std::array<LengthToken, kAllLengths> tokens{};
    const int tokenCount = LengthTokens(lengths.data(), kAllLengths, tokens.data());
    std::array<std::uint32_t, kLengthCodes> tokenCounts{};
    for (int t = 0; t < tokenCount; ++t) {
        ++tokenCounts[tokens[static_cast<std::size_t>(t)].Symbol];
    }
    std::array<std::uint8_t, kLengthCodes> tokenLengths{};
    CodeLengths(tokenCounts.data(), kLengthCodes, kMaxLengthBits, tokenLengths.data());
    std::size_t listed = kLengthCodes;
    while (listed > 4 && tokenLengths[static_cast<std::size_t>(kLengthOrder[listed - 1])] == 0) {
        --listed;
    }

    std::uint64_t bits = 3 + 5 + 5 + 4 + 3 * listed;
    for (int t = 0; t < tokenCount; ++t) {
        const LengthToken token = tokens[static_cast<std::size_t>(t)];
        bits += tokenLengths[token.Symbol] + kExtraBits[token.Symbol];
    }
    for (int s = 0; s < kLiterals; ++s) {
        bits += std::uint64_t{counts[static_cast<std::size_t>(s)]} *
                lengths[static_cast<std::size_t>(s)];
    }
    const std::size_t storedParts = (block.size() + kMaxStored - 1) / kMaxStored;
    if (bits >= 8 * (block.size() + 5 * storedParts) + 8) {
        PutStored(block, last, writer);
        return;
    }

    std::array<std::uint16_t, kLengthCodes> tokenCodes{};
    CanonicalCodes(tokenLengths.data(), kLengthCodes, tokenCodes.data());
    std::array<std::uint16_t, kLiterals> codes{};
    CanonicalCodes(lengths.data(), kLiterals, codes.data());

    writer.Put(last ? 1 : 0, 1);
    writer.Put(2, 2);  // dynamic Huffman codes
    writer.Put(kLiterals - 257, 5);
    writer.Put(2 - 1, 5);
    writer.Put(listed - 4, 4);
    for (std::size_t i = 0; i < listed; ++i) {
        writer.Put(tokenLengths[static_cast<std::size_t>(kLengthOrder[i])], 3);
    }
    for (int t = 0; t < tokenCount; ++t) {
        const LengthToken token = tokens[static_cast<std::size_t>(t)];
        writer.Put(tokenCodes[token.Symbol], tokenLengths[token.Symbol]);
        if (kExtraBits[token.Symbol] != 0) {
            writer.Put(token.Extra, kExtraBits[token.Symbol]);
        }
    }
    std::array<std::uint32_t, 256> table{};
    unsigned longest = 0;
    for (std::size_t b = 0; b < table.size(); ++b) {
        table[b] = codes[b] | std::uint32_t{lengths[b]} << 16;
        longest = std::max<unsigned>(longest, lengths[b]);
    }
    writer.PutCodes(block.data(), block.size(), table, longest);
    writer.Put(codes[kEndOfBlock], lengths[kEndOfBlock]);
}

}  // namespace

void DeflateLiterals(std::span<const std::uint8_t> data, bool final, std::vector<std::uint8_t>& out,
                     std::size_t blockBytes) {
    blockBytes = std::max<std::size_t>(blockBytes, 1);
    if (data.empty()) {
        if (final) {
            out.insert(out.end(), {0x03, 0x00});  // a last, empty block of the fixed codes
        }
        return;
    }
    const std::size_t blocks = (data.size() + blockBytes - 1) / blockBytes;
    // No block takes more than it would stored; then the closing block and the writer's room.
    const std::size_t start = out.size();
    out.resize(start + data.size() + 6 * (data.size() / kMaxStored + 2 * blocks) + 32);
    BitWriter writer(out.data() + start);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t at = b * blockBytes;
        PutBlock(data.subspan(at, std::min(blockBytes, data.size() - at)), final && b + 1 == blocks,
                 writer);
    }
    if (!final && !writer.Aligned()) {
        // An empty stored block ends on a byte boundary.
        writer.Put(0, 3);
        writer.Align();
        writer.Put(0xffff0000u, 32);
    }
    writer.Align();
    out.resize(static_cast<std::size_t>(writer.End() - out.data()));
}

}  // namespace levrano::imaging
