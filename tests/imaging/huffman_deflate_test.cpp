#include "imaging/huffman_deflate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

namespace levrano::imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// Inflates `stream` (raw deflate, or with the zlib wrapper and its checksum checked); what was
/// made, or a note of what went wrong.
std::string Inflate(const Bytes& stream, bool wrapped, std::size_t expected, Bytes& made) {
    z_stream z{};
    if (inflateInit2(&z, wrapped ? 15 : -15) != Z_OK) {
        return "inflateInit2 failed";
    }
    made.assign(expected + 16, 0);
    Bytes input = stream;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = made.data();
    z.avail_out = static_cast<uInt>(made.size());
    const int result = inflate(&z, Z_FINISH);
    std::string problem;
    if (result != Z_STREAM_END) {
        problem = "inflate returned " + std::to_string(result) +
                  (z.msg != nullptr ? std::string(": ") + z.msg : std::string());
    } else if (z.avail_in != 0) {
        problem = std::to_string(z.avail_in) + " bytes left after the stream's end";
    }
    made.resize(z.total_out);
    inflateEnd(&z);
    return problem;
}

Bytes SubFilteredPhoto(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    Bytes rows(size);
    constexpr std::size_t kRow = 1 + 3 * 401;
    std::uint8_t left[3] = {};
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t x = i % kRow;
        if (x == 0) {
            rows[i] = 1;
            left[0] = left[1] = left[2] = 0;
            continue;
        }
        const std::size_t c = (x - 1) % 3;
        const double smooth =
            128.0 + 90.0 * std::sin(static_cast<double>(i) * 1e-4 + static_cast<double>(c));
        const auto value =
            static_cast<std::uint8_t>(std::clamp(smooth + noise(random), 0.0, 255.0));
        rows[i] = static_cast<std::uint8_t>(value - left[c]);
        left[c] = value;
    }
    return rows;
}

struct Case {
    std::string Name;
    Bytes Data;
    std::size_t BlockBytes = kLiteralBlockBytes;
    double MaxRatio = 1.01;  ///< largest output allowed, as a part of the input
};

std::vector<Case> Cases() {
    std::mt19937 random(7);
    const auto randomBytes = [&](std::size_t size) {
        Bytes bytes(size);
        for (std::uint8_t& b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        return bytes;
    };
    // Byte b occurring as often as the b-th Fibonacci number gives Huffman codes of up to 25
    // bits, past the 15 that deflate allows.
    Bytes skewed;
    std::uint32_t a = 1;
    std::uint32_t b = 1;
    for (int value = 0; value < 26; ++value) {
        skewed.insert(skewed.end(), a, static_cast<std::uint8_t>(value * 7));
        const std::uint32_t next = a + b;
        a = b;
        b = next;
    }
    std::shuffle(skewed.begin(), skewed.end(), random);
    Bytes twoValues(50001);
    for (std::uint8_t& v : twoValues) {
        v = (random() & 3) == 0 ? 0xff : 0x00;
    }
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x5a}, kLiteralBlockBytes, 16.0},
        {"all one value", Bytes(100000, 0x42), kLiteralBlockBytes, 0.13},
        {"two values", twoValues, kLiteralBlockBytes, 0.16},
        {"random", randomBytes(300000)},
        {"random, stored in parts of a block", randomBytes(140000), 70000},
        {"skewed, codes limited", skewed, kLiteralBlockBytes, 0.5},
        {"photo-like rows", SubFilteredPhoto(400000, 3), kLiteralBlockBytes, 0.6},
        {"over a MiB", SubFilteredPhoto((std::size_t{1} << 20) + 12345, 4), kLiteralBlockBytes,
         0.6},
        {"small blocks", SubFilteredPhoto(20000, 5), 1000, 0.8},
    };
    for (const std::size_t size : {kLiteralBlockBytes - 1, kLiteralBlockBytes,
                                   kLiteralBlockBytes + 1, 2 * kLiteralBlockBytes + 1}) {
        cases.push_back({"block limit " + std::to_string(size), SubFilteredPhoto(size, 6),
                         kLiteralBlockBytes, 0.6});
    }
    return cases;
}

// Strips deflated apart and joined as the quick PNG joins them (the last one closing the
// stream, an empty one among them) must inflate to exactly the input, raw and in the zlib
// wrapper with its checksum, and compress what is compressible.
TEST(DeflateLiterals, JoinedStripsInflateToTheirInput) {
    for (const Case& test : Cases()) {
        SCOPED_TRACE(test.Name);
        const std::span<const std::uint8_t> data(test.Data);
        const std::size_t cut = data.size() / 3;
        Bytes stream{0x78, 0x01};
        DeflateLiterals(data.first(cut), false, stream, test.BlockBytes);
        DeflateLiterals({}, false, stream, test.BlockBytes);
        DeflateLiterals(data.subspan(cut), true, stream, test.BlockBytes);
        const auto adler = static_cast<std::uint32_t>(
            adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
        for (int shift = 24; shift >= 0; shift -= 8) {
            stream.push_back(static_cast<std::uint8_t>(adler >> shift));
        }

        Bytes made;
        EXPECT_EQ(Inflate(stream, true, data.size(), made), "");
        EXPECT_TRUE(made == test.Data) << made.size() << " bytes made of " << data.size();

        const Bytes raw(stream.begin() + 2, stream.end() - 4);
        EXPECT_EQ(Inflate(raw, false, data.size(), made), "");
        EXPECT_TRUE(made == test.Data) << made.size() << " bytes made of " << data.size();
        EXPECT_LE(static_cast<double>(raw.size()),
                  test.MaxRatio * static_cast<double>(data.size()) + 16.0);
    }
}

// One piece alone, not the last: it ends on a byte boundary with no block marked last, so that a
// decoder wants more after it.
TEST(DeflateLiterals, APieceNotLastLeavesTheStreamOpen) {
    for (const Case& test : Cases()) {
        if (test.Data.empty()) {
            continue;
        }
        SCOPED_TRACE(test.Name);
        Bytes raw;
        DeflateLiterals(test.Data, false, raw, test.BlockBytes);
        Bytes made;
        EXPECT_NE(Inflate(raw, false, test.Data.size(), made), "");
        EXPECT_TRUE(made == test.Data) << made.size() << " bytes made of " << test.Data.size();
    }
}

}  // namespace
}  // namespace levrano::imaging
