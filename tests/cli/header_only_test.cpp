// `info` reads headers only: a file whose header is sound but whose pixel data are damaged is
// still described, and a tiny file that claims a huge picture is described without building
// it. A command that decodes such a file refuses it with exactly one line of its own, whatever
// the decoding library would have printed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

#include "tests/support/bmp_fixture.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/samples.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Offset of the first box or chunk named `type` (its size field), searched from `from`.
std::size_t Find(const std::vector<std::uint8_t>& file, std::string_view type,
                 std::size_t from = 0) {
    const auto at = std::search(file.begin() + static_cast<std::ptrdiff_t>(from), file.end(),
                                type.begin(), type.end());
    EXPECT_NE(at, file.end()) << "no " << type;
    return at == file.end() ? 0 : static_cast<std::size_t>(at - file.begin()) - 4;
}

void Garble(std::vector<std::uint8_t>& file, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && i < file.size(); ++i) {
        file[i] = static_cast<std::uint8_t>(file[i] ^ 0xA5);
    }
}

std::vector<std::uint16_t> Ramp(std::size_t count, int bits) {
    return RampSamples(count, bits, 5);
}

// A PNG whose compressed rows are garbled, the chunk's checksum made to match: only inflating
// finds the damage.
std::vector<std::uint8_t> DamagedPng() {
    PngFixture f;
    f.Width = 48;
    f.Height = 32;
    f.ColourType = 2;
    f.Samples = Ramp(std::size_t{48} * 32 * 3, 8);
    std::vector<std::uint8_t> file = EncodePng(f);
    const std::size_t idat = Find(file, "IDAT");
    const std::uint32_t length = BigEndian32(file.data() + idat);
    Garble(file, idat + 8 + 2, idat + 8 + length);  // the zlib header kept
    const auto crc = static_cast<std::uint32_t>(crc32(0, file.data() + idat + 4, length + 4));
    for (int i = 0; i < 4; ++i) {
        file[idat + 8 + length + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
    return file;
}

std::vector<std::uint8_t> DamagedJxl() {
    JxlFixture f;
    f.Width = 64;
    f.Height = 48;
    f.Samples = Ramp(std::size_t{64} * 48 * 3, 8);
    std::vector<std::uint8_t> file = EncodeJxl(f);
    Garble(file, file.size() / 2, file.size());
    return file;
}

std::vector<std::uint8_t> DamagedWebp() {
    WebpFixture f;
    f.Width = 40;
    f.Height = 24;
    for (const std::uint16_t v : Ramp(std::size_t{40} * 24 * 3, 8)) {
        f.Rgb.push_back(static_cast<std::uint8_t>(v));
    }
    std::vector<std::uint8_t> file = EncodeWebp(f);
    Garble(file, 30, file.size());  // after the lossless header's size fields
    return file;
}

// The offset of the sequence header OBU in an AV1 stream of sized OBUs; 0 when there is none.
std::size_t SequenceHeader(const std::vector<std::uint8_t>& file, std::size_t at) {
    while (at < file.size()) {
        const std::uint8_t header = file[at];
        if (((header >> 3) & 15) == 1) {
            return at;
        }
        std::size_t next = at + 1 + ((header >> 2) & 1);
        std::size_t size = 0;
        for (int shift = 0; next < file.size(); shift += 7) {
            const std::uint8_t byte = file[next++];
            size |= std::size_t{byte & 0x7FU} << shift;
            if (byte < 0x80) {
                break;
            }
        }
        at = next + size;
    }
    return 0;
}

// A HEIF or AVIF whose coded data (in the mdat box) are damaged; empty without an encoder. The
// AVIF's sequence header gets a reserved OBU type, which the AV1 decoder itself trips on; the
// HEIF's NAL units are garbled.
std::vector<std::uint8_t> DamagedHeif(bool avif, std::string& why) {
    HeifFixture f;
    f.Width = 64;
    f.Height = 48;
    f.Avif = avif;
    f.Rgb = Ramp(std::size_t{64} * 48 * 3, 8);
    std::vector<std::uint8_t> file = EncodeHeif(f, why);
    if (file.empty()) {
        return file;
    }
    const std::size_t data = Find(file, "mdat") + 8;
    if (avif) {
        const std::size_t sequence = SequenceHeader(file, data);
        EXPECT_NE(sequence, 0U) << "no sequence header";
        file[sequence] = static_cast<std::uint8_t>((file[sequence] & 0x87U) | (9U << 3));
    } else {
        Garble(file, data + 4, file.size());  // after the first NAL unit's length
    }
    return file;
}

class HeaderOnly : public CliFixture {
  protected:
    void SetUp() override {
        CliFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        folder_ = ScratchFolder("cli_header_only");
    }

    CliRun Cli(const std::vector<std::string>& args) { return RunCli(args, {folder_, {}}); }

    void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        ASSERT_FALSE(bytes.empty()) << name;
        WriteFile((folder_ / name).string(), bytes);
    }

    fs::path folder_;
};

TEST_F(HeaderOnly, InfoDescribesFilesDamagedPastTheirHeaderAndDecodingRefusesThemInOneLine) {
    struct Case {
        std::string Name;
        std::vector<std::uint8_t> Bytes;
        std::string Info;    ///< what info prints after "NAME: "
        std::string Reason;  ///< what the refusal of a decoding command must contain
    };
    std::vector<Case> cases = {
        {"pixels.png", DamagedPng(), "48x32, 8-bit, PNG",
         "Corrupt or truncated file: PNG decoder: IDAT: "},
        {"frame.jxl", DamagedJxl(), "64x48, 8-bit, JXL",
         "Corrupt or truncated file: JPEG XL decoder: the codestream of the first frame is "
         "damaged"},
        {"bits.webp", DamagedWebp(), "40x24, 8-bit, WebP",
         "Corrupt or truncated file: WebP decoder: the data is malformed"},
    };
    std::string why;
    if (std::vector<std::uint8_t> avif = DamagedHeif(true, why); !avif.empty()) {
        cases.push_back({"coded.avif", std::move(avif), "64x48, 8-bit, AVIF",
                         "Corrupt or truncated file: AVIF: damaged AV1 data in the primary image"});
    } else {
        std::cout << "no AVIF encoder here: " << why << '\n';
    }
    if (std::vector<std::uint8_t> heif = DamagedHeif(false, why); !heif.empty()) {
        cases.push_back(
            {"coded.heic", std::move(heif), "64x48, 8-bit, HEIF",
             "Corrupt or truncated file: HEIF: damaged HEVC data in the primary image"});
    } else {
        std::cout << "no HEIF encoder here: " << why << '\n';
    }
    {
        // Its sensor data stop half-way; its directory, before them, is whole.
        const fs::path cut =
            fs::path(LEVRANO_SOURCE_DIR) / "tests" / "data" / "bad" / "raw_dng_truncated.dng";
        std::vector<std::uint8_t> raw(fs::file_size(cut));
        std::FILE* in = std::fopen(cut.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        ASSERT_EQ(std::fread(raw.data(), 1, raw.size(), in), raw.size());
        std::fclose(in);
        cases.push_back({"sensor.dng", std::move(raw), "64x64, 14-bit, DNG",
                         "Corrupt or truncated file: the raw file is truncated"});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Write(c.Name, c.Bytes);
        const CliRun info = Cli({"info", c.Name});
        EXPECT_EQ(info.Status, 0) << info.Err;
        EXPECT_EQ(info.Out, c.Name + ": " + c.Info + "\n");
        EXPECT_EQ(info.Err, "");

        const CliRun report = Cli({"report", c.Name});
        EXPECT_EQ(report.Status, 1) << report.Err;
        // One line, ours: nothing the library printed on its own.
        const std::string prefix = "levrano-cli: " + c.Name + ": ";
        EXPECT_EQ(report.Err.rfind(prefix, 0), 0U) << report.Err;
        EXPECT_EQ(std::count(report.Err.begin(), report.Err.end(), '\n'), 1) << report.Err;
        EXPECT_NE(report.Err.find(c.Reason), std::string::npos) << report.Err;
    }
}

// A 28-byte WebP of 16383 x 16383 and a PNG of a few hundred kilobytes that inflates to 64 MB:
// info gives their sizes in about the memory it needs for a 1 x 1 file of the same format.
TEST_F(HeaderOnly, InfoOfTinyFilesClaimingHugePicturesBuildsNoImage) {
    struct Case {
        std::string Name;
        std::vector<std::uint8_t> Huge;
        std::vector<std::uint8_t> Tiny;
        std::string Info;
    };
    const std::vector<Case> cases = {
        {"huge.webp", WebpWithClaimedSize(16383, 16383), WebpWithClaimedSize(1, 1),
         "16383x16383, 8-bit, WebP"},
        {"huge.png", PngOfZeros(8000, 8000, 0), PngOfZeros(1, 1, 0), "8000x8000, 8-bit, PNG"},
    };
    constexpr long kMarginKiB = 16L * 1024;  // far below the 64 MB the smaller image takes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_LT(c.Huge.size(), 512U * 1024);
        Write(c.Name, c.Huge);
        Write("tiny-" + c.Name, c.Tiny);
        const CliRun tiny = Cli({"info", "tiny-" + c.Name});
        EXPECT_EQ(tiny.Status, 0) << tiny.Err;
        const CliRun huge = Cli({"info", c.Name});
        EXPECT_EQ(huge.Status, 0) << huge.Err;
        EXPECT_EQ(huge.Out, c.Name + ": " + c.Info + "\n");
        EXPECT_LT(huge.PeakKiB, tiny.PeakKiB + kMarginKiB)
            << "peak " << huge.PeakKiB / 1024 << " MiB against " << tiny.PeakKiB / 1024
            << " MiB for a 1x1 file";
    }
}

}  // namespace
}  // namespace levrano::testing
