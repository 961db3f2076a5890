// JPEG, PNG and WebP decoded into a row sink: every row exactly once, the pixels of the whole
// decode, the same errors; pictures decoded whole (turned, interlaced, lossless) are left to the
// whole decode.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/readers.h"
#include "tests/imaging/jpeg_fixture.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/samples.h"
#include "util/error.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

/// Puts the rows it takes together into a picture of `layout`, counting how often each row
/// came since the last Start.
class Assembler final : public RowSink {
  public:
    // Rows are kept tightly packed: 333 RGB pixels of 8 bits take 999 bytes, 173 of 16 bits take
    // 1038. Members are initialised in the order they are declared, so rowBytes_ has to stay
    // declared before pixels_, whose size is worked out from it.
    explicit Assembler(const StreamLayout& layout)
        : rowBytes_(static_cast<std::size_t>(layout.Width) * layout.Channels *
                    (layout.Type == SampleType::U16 ? 2 : 1)),
          pixels_(rowBytes_ * static_cast<std::size_t>(layout.Height)),
          taken_(static_cast<std::size_t>(layout.Height)),
          width_(layout.Width) {}

    // Clears the row counts but leaves the pixels and both error flags as they are. A decoder may
    // therefore start again and hand every row a second time, while a bad band or worker from the
    // first attempt still fails EveryRowOnce.
    void Start(unsigned workers) override {
        const std::lock_guard lock(mutex_);
        workers_ = workers;
        ++starts_;
        std::fill(taken_.begin(), taken_.end(), 0);
    }

    // The lock covers the whole copy, because bands may come from several workers at once and
    // share the counts, the flags and the pixel buffer.
    void Take(const PixelBand& rows, unsigned worker) override {
        const std::lock_guard lock(mutex_);
        // Worker numbers run from 0 to workers_ - 1. Before the first Start workers_ is 0, so a
        // band handed in too early is flagged whatever its worker number.
        badWorker_ |= worker >= workers_;
        // A band has to span the full width and lie inside the picture. The sign of Y is tested
        // before the cast to size_t, which would turn a negative row into a huge one. The flag is
        // sticky, as it is combined with |= and not reset.
        badBand_ |=
            rows.X != 0 || rows.Width != width_ || rows.Plane != -1 || rows.Y < 0 ||
            static_cast<std::size_t>(rows.Y) + static_cast<std::size_t>(rows.Rows) > taken_.size();
        // The copy below would write outside pixels_ for such a band. As the flag stays set, later
        // bands are dropped too and the test fails through EveryRowOnce.
        if (badBand_) {
            return;
        }
        for (std::int32_t r = 0; r < rows.Rows; ++r) {
            const std::size_t y = static_cast<std::size_t>(rows.Y + r);
            ++taken_[y];
            // The source advances by the band's own Stride, which may be larger than a row, while
            // the destination rows follow one another without gaps.
            std::memcpy(pixels_.data() + y * rowBytes_,
                        rows.Data + static_cast<std::size_t>(r) * rows.Stride, rowBytes_);
        }
    }

    /// Every row once since the last Start, from a worker it announced.
    [[nodiscard]] bool EveryRowOnce() const {
        // A count of 0 is a row that did not come, 2 or more a row that came twice. No lock is
        // taken here, so call it after the streaming function has returned.
        return !badWorker_ && !badBand_ &&
               std::all_of(taken_.begin(), taken_.end(), [](int n) { return n == 1; });
    }
    // The row sizes are compared first, so that memcmp sees rows of the same length. The height is
    // not checked here: the bitmap must hold as many rows as the layout, which the tests compare
    // beforehand.
    [[nodiscard]] bool Matches(const DecodedImage& bitmap) const {
        return bitmap.RowBytes() == rowBytes_ &&
               std::memcmp(bitmap.Data.get(), pixels_.data(), pixels_.size()) == 0;
    }
    [[nodiscard]] int Starts() const { return starts_; }
    [[nodiscard]] const std::vector<std::uint8_t>& Pixels() const { return pixels_; }

  private:
    std::mutex mutex_;
    std::size_t rowBytes_;
    std::vector<std::uint8_t> pixels_;
    std::vector<int> taken_;
    std::int32_t width_;
    unsigned workers_ = 0;
    int starts_ = 0;
    bool badWorker_ = false;
    bool badBand_ = false;
};

// A slanting gradient with a little noise, the same on each run. For three components, pixel (10,
// 20), component 1 gives 30 + 100 + 40 plus a grain of 0 to 7, divided by 4: 42 to 44. Larger sums
// wrap at 256, so big pictures also contain hard edges.
std::vector<std::uint8_t> Smooth(int width, int height, int components) {
    std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * height * components);
    std::uint32_t grain = 11;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Unsigned arithmetic wraps by definition, which makes the sequence repeatable on every
        // platform. The sum below takes the top three bits, since the low bits of such a generator
        // repeat after a short period.
        grain = grain * 1103515245u + 12345u;
        const std::size_t pixel = i / static_cast<std::size_t>(components);
        const std::size_t x = pixel % static_cast<std::size_t>(width);
        const std::size_t y = pixel / static_cast<std::size_t>(width);
        samples[i] = static_cast<std::uint8_t>((x * 3 + y * 5 + (i % 3) * 40 + (grain >> 29)) / 4);
    }
    return samples;
}

// The fields after Name are copied one for one into the fixture. LumaH and LumaV are the sampling
// factors of the first component: 2 and 2 give 4:2:0, 2 and 1 give 4:2:2, 1 and 1 leave the chroma
// at full size.
struct JpegCase {
    const char* Name;
    int Components;
    int LumaH;
    int LumaV;
    int RestartRows;
    bool Progressive;
    bool Arithmetic;
};

TEST(StreamedJpeg, EveryRowOnceWithTheWholeDecodesPixelsBandedOrNot) {
    const JpegCase cases[] = {
        {"colour-420", 3, 2, 2, 0, false, false},          {"colour-444", 3, 1, 1, 0, false, false},
        {"colour-422-restarts", 3, 2, 1, 1, false, false}, {"grey", 1, 1, 1, 0, false, false},
        {"grey-restarts", 1, 1, 1, 2, false, false},       {"cmyk", 4, 1, 1, 0, false, false},
        {"progressive", 3, 2, 2, 0, true, false},          {"arithmetic", 3, 2, 2, 0, false, true},
    };
    for (const JpegCase& c : cases) {
        testing::JpegFixture f;
        // Neither side is a multiple of the 16-pixel blocks of 4:2:0: 333 is 20 x 16 + 13 and 421
        // is 26 x 16 + 5. The last block column and row are thus partly padding that must not
        // reach the sink.
        f.Width = 333;
        f.Height = 421;
        f.Components = c.Components;
        f.LumaH = c.LumaH;
        f.LumaV = c.LumaV;
        f.RestartRows = c.RestartRows;
        f.Progressive = c.Progressive;
        f.Arithmetic = c.Arithmetic;
        f.Samples = Smooth(f.Width, f.Height, c.Components);
        const std::vector<std::uint8_t> file = testing::EncodeJpeg(f);
        StreamLayout layout;
        ASSERT_TRUE(ReadJpegStreamHeader(file, layout)) << c.Name;
        const DecodedImage whole = ReadJpeg(file);
        EXPECT_EQ(layout.Width, whole.Width) << c.Name;
        EXPECT_EQ(layout.Height, whole.Height) << c.Name;
        EXPECT_EQ(layout.Channels, whole.Channels) << c.Name;
        // Banded from the first pixel (as a large picture is), and on one decoder.
        for (const std::uint64_t bandedFrom : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
            // A fresh Assembler for each pass keeps the flags and pixels of one from hiding a
            // fault in the other. The second threshold, 2^40, is far above the 140,193 pixels of
            // this picture.
            Assembler rows(layout);
            StreamJpeg(file, rows, bandedFrom);
            EXPECT_TRUE(rows.EveryRowOnce()) << c.Name << " banded from " << bandedFrom;
            EXPECT_TRUE(rows.Matches(whole)) << c.Name << " banded from " << bandedFrom;
        }
    }
}

TEST(StreamedJpeg, TurnedPicturesAreLeftToTheWholeDecodeAndErrorsAreTheSame) {
    testing::JpegFixture f;
    f.Width = 40;
    f.Height = 24;
    f.Samples = Smooth(f.Width, f.Height, 3);
    StreamLayout layout;
    // Orientation 1 is the upright one, so it alone may be streamed. The other seven need rows or
    // columns in another order than the file stores them.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        f.App1 = testing::ExifWithOrientation(orientation, orientation % 2 == 0);
        EXPECT_EQ(ReadJpegStreamHeader(testing::EncodeJpeg(f), layout), orientation == 1)
            << orientation;
    }
    // The loop leaves the block for orientation 8 behind. Without clearing it the cut file below
    // would also be a turned picture, and the test would no longer be about missing data alone.
    f.App1.clear();
    std::vector<std::uint8_t> cut = testing::EncodeJpeg(f);
    cut.resize(cut.size() * 2 / 3);
    std::string whole;
    try {
        (void)ReadJpeg(cut, 0);
    } catch (const LevranoError& e) {
        whole = e.what();
    }
    // An empty text would mean that the whole decode accepted the cut file, leaving no error to
    // compare the streamed one with.
    ASSERT_FALSE(whole.empty());
    Assembler rows(layout);
    for (const std::uint64_t bandedFrom : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
        // Both passes share one Assembler, since its pixels are not looked at here. What counts is
        // that StreamJpeg throws with the same text whether it works in bands or on one decoder.
        try {
            StreamJpeg(cut, rows, bandedFrom);
            ADD_FAILURE() << "a cut file streams";
        } catch (const LevranoError& e) {
            EXPECT_EQ(std::string(e.what()), whole);
        }
    }
}

struct PngCase {
    const char* Name;
    int BitDepth;
    int ColourType;
};

// Samples stored for each pixel by PNG colour type: 2 is RGB, 4 grey with alpha, 6 RGB with alpha.
// Grey (0) and palette (3) both store one, the palette's being an index.
int StoredSamples(int colourType) {
    return colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
}

testing::PngFixture PngOf(const PngCase& c, std::uint32_t width, std::uint32_t height) {
    testing::PngFixture f;
    f.Width = width;
    f.Height = height;
    f.BitDepth = c.BitDepth;
    f.ColourType = c.ColourType;
    f.Samples = testing::RampSamples(std::size_t{width} * height * StoredSamples(c.ColourType),
                                     c.BitDepth, 5);
    // The palette gets an entry for every value the bit depth can hold, so no index can point past
    // its end. Entry 10 is (119, 245, 110): 10 x 37 + 5 = 375 wraps to 119. As 37 is odd, the 256
    // reds of an 8-bit palette are all different.
    if (c.ColourType == 3) {
        for (int i = 0; i < (1 << c.BitDepth); ++i) {
            f.Palette.push_back(static_cast<std::uint8_t>(i * 37 + 5));
            f.Palette.push_back(static_cast<std::uint8_t>(255 - i));
            f.Palette.push_back(static_cast<std::uint8_t>(i * 11));
        }
    }
    return f;
}

// unique_ptr does not call its deleter for a null pointer, so a failed fopen does not lead to
// fclose on null.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

/// The file streamed into an Assembler and decoded whole, compared; false when it does not
/// stream.
bool StreamsLikeTheWholeDecode(const fs::path& path, const std::string& name,
                               int expectedStarts = 1) {
    const std::uint64_t size = fs::file_size(path);
    File file(std::fopen(path.c_str(), "rb"));
    StreamLayout layout;
    bool headerOnly = false;
    // This is the one way to return false. Differences found further down are recorded as test
    // failures and still return true, so callers can tell a file left to the whole decode from one
    // streamed wrongly.
    if (!ReadPngStreamHeader(file.get(), size, 0, layout, headerOnly)) {
        return false;
    }
    EXPECT_FALSE(headerOnly) << name;
    // The three readers share one FILE, and the header read has moved its position. It goes back
    // to the beginning before each decode.
    std::rewind(file.get());
    const DecodedImage whole = ReadPngFile(file.get(), size);
    EXPECT_EQ(layout.Width, whole.Width) << name;
    EXPECT_EQ(layout.Height, whole.Height) << name;
    EXPECT_EQ(layout.Channels, whole.Channels) << name;
    EXPECT_EQ(layout.Type, whole.Type) << name;
    EXPECT_EQ(layout.ValueBits, whole.ValueBits) << name;
    std::rewind(file.get());
    Assembler rows(layout);
    StreamPngFile(file.get(), size, rows);
    EXPECT_TRUE(rows.EveryRowOnce()) << name;
    EXPECT_TRUE(rows.Matches(whole)) << name;
    // A second Start means that the decoder gave up its first attempt and handed the rows again.
    // Counting the starts shows which path a file took, which the pixels alone would not.
    EXPECT_EQ(rows.Starts(), expectedStarts) << name;
    return true;
}

TEST(StreamedPng, EveryLayoutGivesEveryRowOnceWithTheWholeDecodesPixels) {
    const fs::path folder = testing::ScratchFolder("streamed-png");
    const PngCase cases[] = {
        {"grey1", 1, 0},         {"grey2", 2, 0},    {"grey4", 4, 0},    {"grey8", 8, 0},
        {"grey16", 16, 0},       {"rgb8", 8, 2},     {"rgb16", 16, 2},   {"palette1", 1, 3},
        {"palette2", 2, 3},      {"palette4", 4, 3}, {"palette8", 8, 3}, {"grey-alpha8", 8, 4},
        {"grey-alpha16", 16, 4}, {"rgba8", 8, 6},    {"rgba16", 16, 6},
    };
    for (const PngCase& c : cases) {
        // Taller than a block of the direct path, so that blocks are handed in turn.
        const fs::path path = folder / (std::string(c.Name) + ".png");
        // A width of 173 does not fill whole bytes at 1, 2 or 4 bits per pixel: at 1 bit a row
        // ends 5 bits into its 22nd byte. The unpacking of a partly used last byte is tested as
        // well.
        testing::WriteFile(path.string(), testing::EncodePng(PngOf(c, 173, 611)));
        EXPECT_TRUE(StreamsLikeTheWholeDecode(path, c.Name)) << c.Name;
    }
}

TEST(StreamedPng, AnExifAfterThePixelsStartsAgainAndTurnedOrInterlacedAreDecodedWhole) {
    const fs::path folder = testing::ScratchFolder("streamed-png-whole");
    testing::PngFixture f = PngOf({"rgb16", 16, 2}, 31, 600);
    // The direct path hands every row, then leaves a late eXIf to libpng, which starts again.
    f.ExifOrientation = 1;
    f.ExifAfterPixels = true;
    testing::WriteFile((folder / "late.png").string(), testing::EncodePng(f));
    // Each row arrives twice in all, yet EveryRowOnce holds because the second Start clears the
    // counts.
    EXPECT_TRUE(StreamsLikeTheWholeDecode(folder / "late.png", "late", 2));
    f.ExifOrientation = 6;
    // The header reader has to notice the turn even when the eXIf chunk follows the pixels,
    // because its answer decides between streaming and decoding whole before any row is handed
    // out.
    for (const bool after : {false, true}) {
        f.ExifAfterPixels = after;
        testing::WriteFile((folder / "turned.png").string(), testing::EncodePng(f));
        EXPECT_FALSE(StreamsLikeTheWholeDecode(folder / "turned.png", "turned")) << after;
    }
    // Orientation goes back to 0 so that interlacing alone decides the answer.
    f.ExifOrientation = 0;
    f.Interlaced = true;
    testing::WriteFile((folder / "interlaced.png").string(), testing::EncodePng(f));
    EXPECT_FALSE(StreamsLikeTheWholeDecode(folder / "interlaced.png", "interlaced"));
}

TEST(StreamedPng, ADamagedFileFailsWithTheWholeDecodesText) {
    const fs::path folder = testing::ScratchFolder("streamed-png-damaged");
    const std::vector<std::uint8_t> good = testing::EncodePng(PngOf({"rgb8", 8, 2}, 64, 500));
    std::vector<std::uint8_t> cut = good;
    cut.resize(good.size() * 3 / 4);
    // The last image data chunk's CRC, read only after the last row.
    std::vector<std::uint8_t> lastCrc = good;
    // The closing IEND chunk takes 12 bytes: length, type and CRC of 4 each, with no data. The
    // byte just before it is the last byte of the preceding chunk's CRC.
    lastCrc[good.size() - 12 - 1] ^= 0x01;
    const struct {
        const char* Name;
        const std::vector<std::uint8_t>& Bytes;
    } cases[] = {{"cut", cut}, {"last-crc", lastCrc}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path path = folder / (std::string(c.Name) + ".png");
        testing::WriteFile(path.string(), c.Bytes);
        File file(std::fopen(path.c_str(), "rb"));
        std::string whole;
        try {
            (void)ReadPngFile(file.get(), c.Bytes.size());
        } catch (const LevranoError& e) {
            whole = e.what();
        }
        ASSERT_FALSE(whole.empty());
        std::rewind(file.get());
        // The layout is filled in by hand from the 64 x 500 RGB fixture, so the damaged file goes
        // straight to StreamPngFile without a header read that might refuse it first.
        StreamLayout layout;
        layout.Width = 64;
        layout.Height = 500;
        layout.Channels = 3;
        Assembler rows(layout);
        try {
            StreamPngFile(file.get(), c.Bytes.size(), rows);
            ADD_FAILURE() << "a damaged file streams";
        } catch (const LevranoError& e) {
            EXPECT_EQ(std::string(e.what()), whole);
        }
    }
}

}  // namespace
}  // namespace levrano::imaging

namespace levrano::imaging {
namespace {

TEST(StreamedJpeg, AHeaderBeyondTheHeldLimitIsDescribedUpToThePixelLimit) {
    testing::JpegFixture f;
    f.Width = 16;
    f.Height = 16;
    f.Samples = Smooth(f.Width, f.Height, 3);
    std::vector<std::uint8_t> file = testing::EncodeJpeg(f);
    // The search begins after the two bytes of the start marker and looks for FF C0, the baseline
    // frame header. The loop bound keeps the size fields, up to frame + 8, inside the file.
    std::size_t frame = 2;
    while (frame + 9 < file.size() && !(file[frame] == 0xFF && file[frame + 1] == 0xC0)) {
        ++frame;
    }
    ASSERT_LT(frame + 9, file.size());
    // After the marker come two bytes of length and one of precision, then height before width,
    // each with the high byte first. 40000 is 0x9C40 and is written as 9C 40. Nothing else in the
    // file changes.
    const auto claim = [&](std::uint16_t width, std::uint16_t height) {
        file[frame + 5] = static_cast<std::uint8_t>(height >> 8);
        file[frame + 6] = static_cast<std::uint8_t>(height & 0xFF);
        file[frame + 7] = static_cast<std::uint8_t>(width >> 8);
        file[frame + 8] = static_cast<std::uint8_t>(width & 0xFF);
    };
    // 40000x40000 RGB would take 4.8 GB held; the file is said to be large enough for it.
    claim(40000, 40000);
    const ImageHeader header = ProbeJpeg(file, std::uint64_t{1} << 36);
    // 40000 x 40000 is 1,600,000,000 pixels, still below 2^31 - 1 = 2,147,483,647.
    EXPECT_EQ(header.Width, 40000);
    EXPECT_EQ(header.Height, 40000);
    // Beyond 2^31 - 1 pixels nothing is described.
    claim(65000, 65000);
    // 65000 fits the 16-bit size fields, but 65000 x 65000 is 4,225,000,000 pixels, so the refusal
    // has to come from the product and not from either side.
    EXPECT_THROW((void)ProbeJpeg(file, std::uint64_t{1} << 36), LevranoError);
}

}  // namespace
}  // namespace levrano::imaging

namespace levrano::imaging {
namespace {

enum class Look : std::uint8_t { Smooth, Noisy, Saturated };

// Builds the lossy source picture. Alpha stays empty unless asked for, and tests that need a
// lossless or turned file change the returned fixture.
testing::WebpFixture LossyWebp(int width, int height, Look look, bool alpha) {
    testing::WebpFixture f;
    f.Width = width;
    f.Height = height;
    f.Lossless = false;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (look == Look::Smooth) {
        f.Rgb = Smooth(width, height, 3);
    } else {
        f.Rgb.resize(pixels * 3);
        std::uint32_t seed = 5;
        for (std::size_t i = 0; i < pixels; ++i) {
            seed = seed * 1664525U + 1013904223U;
            // Noisy takes three separate bytes of one seed as R, G and B. Saturated numbers
            // patches 3 wide and 2 high and uses the number's low three bits as the channels: at
            // (7, 5) that is 7 / 3 + 5 / 2 = 4, so the pixel is pure blue.
            for (std::size_t c = 0; c < 3; ++c) {
                // Saturated: pure primaries and their mixtures in small patches, where the
                // conversion clamps most.
                f.Rgb[3 * i + c] =
                    look == Look::Noisy ? static_cast<std::uint8_t>(seed >> (8 * c + 8))
                    : ((((i % static_cast<std::size_t>(width)) / 3 + i / width / 2) >> c) & 1) != 0
                        ? std::uint8_t{255}
                        : std::uint8_t{0};
            }
        }
    }
    if (alpha) {
        f.Alpha.resize(pixels);
        for (std::size_t i = 0; i < pixels; ++i) {
            // Alpha climbs by 7 and wraps, as 37 x 7 = 259 becomes 3, so transparent, partly
            // transparent and nearly opaque pixels lie side by side.
            f.Alpha[i] = static_cast<std::uint8_t>(i * 7);
        }
    }
    return f;
}

struct WebpCase {
    int Width;
    int Height;
    Look Picture;
    bool Alpha;
};

// The RGB made from libwebp's planes is libwebp's own RGB to the bit, odd sizes and edges
// included, on many workers (the larger files in several steps of data) and on one.
TEST(StreamedWebp, EveryRowOnceWithLibwebpsOwnRgb) {
    // Lossy WebP stores chroma at half size in both directions, so an odd side ends in a chroma
    // sample that covers a single column or row: 17 luma columns have 9 chroma ones. The 1 x 1
    // picture is all edge.
    static constexpr WebpCase kCases[] = {
        {1, 1, Look::Smooth, false},      {2, 3, Look::Noisy, false},
        {17, 9, Look::Saturated, false},  {17, 9, Look::Noisy, true},
        {1000, 3, Look::Smooth, false},   {3, 1000, Look::Saturated, true},
        {258, 131, Look::Noisy, false},   {1601, 1203, Look::Noisy, false},
        {2048, 1536, Look::Smooth, true}, {1203, 801, Look::Saturated, false},
    };
    for (const WebpCase& c : kCases) {
        SCOPED_TRACE(std::to_string(c.Width) + "x" + std::to_string(c.Height) + " look " +
                     std::to_string(static_cast<int>(c.Picture)) + (c.Alpha ? " alpha" : ""));
        const std::vector<std::uint8_t> file =
            testing::EncodeWebp(LossyWebp(c.Width, c.Height, c.Picture, c.Alpha));
        ASSERT_FALSE(file.empty());
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> reference;
        ASSERT_TRUE(testing::DecodeWebpReference(file, width, height, reference));
        StreamLayout layout;
        ASSERT_TRUE(ReadWebpStreamHeader(file, layout));
        ASSERT_EQ(layout.Width, width);
        ASSERT_EQ(layout.Height, height);
        ASSERT_EQ(layout.Channels, 3);
        ASSERT_EQ(layout.BitsPerComponent, 8);
        for (const unsigned workers : {0U, 1U}) {
            SCOPED_TRACE(workers == 0 ? "all workers" : "one worker");
            // The share is a named local that lives until the end of the pass, so StreamWebp and
            // its checks run within its lifetime.
            const util::WorkerShare share(workers == 0 ? util::MachineWorkers() : 1U);
            Assembler rows(layout);
            StreamWebp(file, layout, rows);
            EXPECT_TRUE(rows.EveryRowOnce());
            // Vector equality compares the length as well as the bytes, 5,778,009 of them for the
            // 1601 x 1203 case.
            EXPECT_TRUE(rows.Pixels() == reference);
        }
    }
}

TEST(StreamedWebp, LosslessOrTurnedFilesAreDecodedWholeAndErrorsAreTheWholeDecodes) {
    testing::WebpFixture lossless = LossyWebp(24, 10, Look::Smooth, false);
    lossless.Lossless = true;
    testing::WebpFixture turned = LossyWebp(24, 10, Look::Smooth, false);
    turned.ExifOrientation = 6;
    // The upright copy differs from the turned one in the orientation value alone, which shows
    // that carrying EXIF data does not by itself rule out streaming.
    testing::WebpFixture upright = turned;
    upright.ExifOrientation = 1;
    StreamLayout layout;
    EXPECT_FALSE(ReadWebpStreamHeader(testing::EncodeWebp(lossless), layout));
    EXPECT_FALSE(ReadWebpStreamHeader(testing::EncodeWebp(turned), layout));
    EXPECT_TRUE(ReadWebpStreamHeader(testing::EncodeWebp(upright), layout));

    const std::vector<std::uint8_t> good =
        testing::EncodeWebp(LossyWebp(700, 900, Look::Noisy, false));
    ASSERT_TRUE(ReadWebpStreamHeader(good, layout));
    std::vector<std::uint8_t> flipped = good;
    // Two neighbouring bytes in the middle of the file are changed while its length stays the
    // same, unlike the two shortened copies.
    flipped[flipped.size() / 2] ^= 0xFF;
    flipped[flipped.size() / 2 + 1] ^= 0x5A;
    const std::vector<std::vector<std::uint8_t>> broken = {
        std::vector<std::uint8_t>(good.begin(), good.end() - 20),
        std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 3),
        flipped,
    };
    for (const std::vector<std::uint8_t>& file : broken) {
        // Changed bytes inside compressed data need not make a decoder fail, so an empty text is a
        // valid result here. Streaming must then succeed too, and otherwise it must throw with the
        // same text.
        std::string whole;
        try {
            (void)ReadWebp(file);
        } catch (const LevranoError& e) {
            whole = e.what();
        }
        Assembler rows(layout);
        try {
            StreamWebp(file, layout, rows);
            EXPECT_TRUE(whole.empty()) << "streamed where the whole decode failed: " << whole;
        } catch (const LevranoError& e) {
            EXPECT_EQ(std::string(e.what()), whole);
        }
    }
}

}  // namespace
}  // namespace levrano::imaging
