// Streamed analysis against the held picture: the same tables from every TIFF layout and codec,
// every sample JPEG, every PNG, JPEG XL, HEIF and AVIF layout (and their clipping counts), in
// RGB and RAW mode, whole and in a region; the same failure texts; no size wall.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/clipping_marks.h"
#include "analysis/histogram.h"
#include "analysis/histogram_internal.h"
#include "imaging/image_library.h"
#include "imaging/pixel_stream.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/samples.h"
#include "tests/support/sparse_tiff.h"
#include "tests/support/tiff_fixture.h"
#include "util/error.h"

namespace levrano::analysis {
namespace {

namespace fs = std::filesystem;
using internal::AccumulationSettings;

// Reads each picture twice, as a stream of rows and as a whole bitmap, and expects both readings
// to agree. Tests walk the sample folder or write fixtures to a scratch folder, then pass each
// path to CompareStreamed, which runs both analyses in every mode of kModes; Run turns their
// exceptions into text, so an Outcome holds either tables or an error. CompareStreamedClipping
// does the same for clipping counts, filled during the level pass. The last test opens two huge
// sparse files without reading their pixels through the stream.
struct Outcome {
    ChannelTable Histo;
    std::string Error;
};

// A throw leaves Histo at its default, so two failing runs have equal tables and only Error tells
// them apart. Exceptions of other types pass through and fail the test.
template <class Count>
Outcome Run(Count&& count) {
    Outcome outcome;
    try {
        outcome.Histo = count();
    } catch (const LevranoError& e) {
        outcome.Error = e.what();
    } catch (const internal::StreamReadFailure& e) {
        // The prefix keeps a failed read apart from an error of the analysis, so that the
        // comparison of texts does not take one for the other.
        outcome.Error = "read: " + e.Message;
    }
    return outcome;
}

/// The settings of one comparison: RGB or RAW (pattern 1..4), whole image or a region.
struct Mode {
    bool Raw = false;
    // Cast to Bayer in RGB modes as well, which is why they carry a pattern too.
    std::int16_t Pattern = 1;
    bool Region = false;
};

// The raw modes differ in both pattern and extent: pattern 1 over the whole image, pattern 3 from
// the odd corner of a region.
constexpr Mode kModes[] = {{false, 1, false}, {true, 1, false}, {true, 3, true}, {false, 1, true}};

/// A region with an odd corner (so that Bayer sites keep the whole image's phase), inside the
/// image; the whole image when it is too small.
std::optional<ImageRegion> RegionOf(std::int32_t width, std::int32_t height) {
    // From 4x4 up the region fits: 4x4 gives 3x2 at (1, 1), ending at column 3 and row 2. A 61x47
    // picture gives 31x23, which covers columns 1 to 31 and rows 1 to 23.
    if (width < 4 || height < 4) {
        return std::nullopt;
    }
    return ImageRegion{1, 1, std::max(1, width / 2 + 1), std::max(1, height / 2)};
}

/// Compares the streamed tables of `path` with the held picture's in every mode; false when the
/// file does not stream (nothing compared).
bool CompareStreamed(const fs::path& path, const std::string& name) {
    const imaging::StreamResult opened = imaging::OpenPixelStream(path.string());
    const imaging::LoadResult loaded = imaging::LoadBitmap(path.string());
    if (opened.Code != imaging::LoadCode::Ok) {
        // Refused at the header: the same refusal as the whole load.
        EXPECT_EQ(opened.Message, loaded.Message) << name;
        return false;
    }
    // An Ok code without a stream marks a picture that can only be decoded whole. The caller
    // decides whether that was expected.
    if (!opened.Stream) {
        return false;
    }
    const imaging::PixelStream& stream = *opened.Stream;
    if (loaded.Code != imaging::LoadCode::Ok) {
        // Damaged pixel data: the stream fails with the whole load's text.
        struct Nothing final : imaging::RowSink {
            void Start(unsigned /*workers*/) override {}
            void Take(const imaging::PixelBand& /*rows*/, unsigned /*worker*/) override {}
        } nothing;
        const imaging::StreamResult read = imaging::ReadPixelStream(stream, nothing);
        EXPECT_EQ(read.Message, loaded.Message) << name;
        // True here means that the file streams, not that tables were compared, so damaged files
        // count in the callers' tallies too.
        return true;
    }
    const imaging::DecodedImage& bitmap = loaded.Bitmap;
    EXPECT_EQ(stream.Layout().Width, bitmap.Width) << name;
    EXPECT_EQ(stream.Layout().Height, bitmap.Height) << name;
    EXPECT_EQ(stream.Layout().BitsPerComponent, bitmap.BitsPerComponent) << name;
    EXPECT_EQ(stream.Layout().Channels, bitmap.Channels) << name;
    EXPECT_EQ(stream.Layout().Type, bitmap.Type) << name;
    for (const Mode& mode : kModes) {
        AccumulationSettings settings;
        // The clamp comes before LevelScaleOf, so the scale belongs to the depth in use:
        // components of 32 bits are analysed with depth 16 and its scale.
        settings.BitDepth = std::clamp<std::int16_t>(bitmap.BitsPerComponent, 1, 16);
        settings.LevelScale = LevelScaleOf(settings.BitDepth);
        settings.Raw = mode.Raw;
        settings.BayerPattern = static_cast<Bayer>(mode.Pattern);
        // The tables must not depend on how the rows are shared out among workers.
        settings.Workers = 4;
        if (mode.Region) {
            // For a picture under 4 pixels on a side this stays empty, and the mode repeats the
            // whole image.
            settings.Region = RegionOf(bitmap.Width, bitmap.Height);
        }
        // Both runs take the same settings object, so a difference can only come from how the
        // pixels were read or added up.
        const Outcome held = Run([&] { return internal::AccumulateLevels(bitmap, settings); });
        const Outcome streamed =
            Run([&] { return internal::AccumulateStreamLevels(stream, settings); });
        // Checked along with the tables because two failed runs have equal default tables; without
        // this line, different failures would pass as a match.
        EXPECT_EQ(streamed.Error, held.Error) << name << " raw " << mode.Raw;
        EXPECT_TRUE(streamed.Histo == held.Histo)
            << name << " raw " << mode.Raw << " region " << mode.Region;
    }
    return true;
}

/// The clipping counts of the streamed pass against those of the held picture's marks.
void CompareStreamedClipping(const fs::path& path, const std::string& name) {
    // Call this only for files that both stream and load. The ASSERT below guards the
    // dereferences, but it leaves this function alone, and the calling test goes on.
    const imaging::StreamResult opened = imaging::OpenPixelStream(path.string());
    const imaging::LoadResult loaded = imaging::LoadBitmap(path.string());
    ASSERT_TRUE(opened.Stream != nullptr && loaded.Code == imaging::LoadCode::Ok) << name;
    const imaging::DecodedImage& bitmap = loaded.Bitmap;
    for (const bool region : {false, true}) {
        AccumulationSettings settings;
        // Not clamped as in CompareStreamed: the fixtures passed here have at most 16 bits.
        settings.BitDepth = bitmap.BitsPerComponent;
        settings.LevelScale = LevelScaleOf(settings.BitDepth);
        settings.Workers = 4;
        ClippingSettings clipping;
        clipping.LevelScale = settings.LevelScale;
        // Thresholds are on the scale reached after LevelScale, not in file values, so the same
        // numbers serve fixtures of every depth.
        clipping.Black = 3000;
        clipping.Burnt = {60000, 61000, 61000, 62000};
        if (region) {
            // The held mask reads its region from the clipping settings, while the streamed pass
            // takes both settings, so the two regions must agree.
            settings.Region = RegionOf(bitmap.Width, bitmap.Height);
            clipping.Region = settings.Region;
        }
        const ClippingCounts held = CountClipping(ComputeClippingMask(bitmap, clipping));
        // Built anew for each region from the stream's layout, then handed to the level pass, so
        // one read feeds both the tables and the counts. The tables are dropped here.
        ClippingStreamCounter counter(clipping, opened.Stream->Layout());
        // Not wrapped in Run, so a read failure ends the test instead of being compared.
        internal::AccumulateStreamLevels(*opened.Stream, settings, &counter);
        const std::optional<ClippingCounts> streamed = counter.Total();
        // Total() is empty when a pass left a cell without one of its sites, so it is tested
        // before it is dereferenced.
        ASSERT_TRUE(streamed.has_value()) << name;
        EXPECT_EQ(streamed->Units, held.Units) << name << " region " << region;
        EXPECT_EQ(streamed->Highlights, held.Highlights) << name << " region " << region;
        EXPECT_EQ(streamed->Shadows, held.Shadows) << name << " region " << region;
    }
}

TEST(StreamedAnalysis, EverySampleTiffGivesTheHeldPicturesTables) {
    const fs::path samples = testing::SamplesFolder();
    if (samples.empty() || !fs::is_directory(samples / "tiff")) {
        GTEST_SKIP() << "no sample files";
    }
    int streamed = 0;
    int files = 0;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(samples / "tiff")) {
        if (entry.is_regular_file()) {
            paths.push_back(entry.path());
        }
    }
    // Directory iteration has no fixed order; sorting makes failures appear in the same order on
    // each run.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        ++files;
        streamed += CompareStreamed(path, fs::relative(path, samples).string()) ? 1 : 0;
    }
    // Most samples stream: only RGBA-converted YCbCr and turned pictures are decoded whole.
    EXPECT_GT(streamed, files / 2) << streamed << " of " << files;
}

TEST(StreamedAnalysis, EverySampleJpegGivesTheHeldPicturesTables) {
    const fs::path samples = testing::SamplesFolder();
    if (samples.empty() || !fs::is_directory(samples / "jpeg")) {
        GTEST_SKIP() << "no sample files";
    }
    std::vector<fs::path> paths;
    // The walk covers the whole sample folder, not just its jpeg part, so JPEG files kept beside
    // other formats are compared too. Endings match in lower case only.
    for (const auto& entry : fs::recursive_directory_iterator(samples)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".jpg" || extension == ".jpeg")) {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    int streamed = 0;
    for (const fs::path& path : paths) {
        const std::string name = fs::relative(path, samples).string();
        const imaging::StreamResult opened = imaging::OpenPixelStream(path.string());
        // Only turned pictures are decoded whole.
        const bool turned = name.find("orientation/") != std::string::npos &&
                            name.find("_1.jpg") == std::string::npos;
        // Works in both directions: an upright file that opens Ok must have a stream, and a turned
        // one must not. So orientation/a_1.jpg has to stream and orientation/a_6.jpg must not; a
        // file refused at its header must have none either.
        EXPECT_EQ(opened.Stream != nullptr, !turned && opened.Code == imaging::LoadCode::Ok)
            << name;
        streamed += CompareStreamed(path, name) ? 1 : 0;
    }
    EXPECT_GT(streamed, 3) << streamed << " of " << paths.size();
}

TEST(StreamedAnalysis, EveryPngLayoutGivesTheHeldPicturesTables) {
    struct PngCase {
        const char* Name;
        int BitDepth;
        int ColourType;
        bool Interlaced;
        // The result expected from CompareStreamed. Interlaced rows are complete only after the
        // last pass over the picture, so that case has no stream.
        bool Streams;
    };
    const PngCase cases[] = {
        {"grey8", 8, 0, false, true},
        {"grey16", 16, 0, false, true},
        {"rgb8", 8, 2, false, true},
        {"rgb16", 16, 2, false, true},
        {"palette8", 8, 3, false, true},
        {"grey-alpha16", 16, 4, false, true},
        {"rgba8", 8, 6, false, true},
        {"rgba16", 16, 6, false, true},
        {"interlaced-rgb16", 16, 2, true, false},
    };
    const fs::path folder = testing::ScratchFolder("streamed-png");
    for (const PngCase& c : cases) {
        testing::PngFixture f;
        f.Width = 67;
        f.Height = 1201;
        f.BitDepth = c.BitDepth;
        f.ColourType = c.ColourType;
        f.Interlaced = c.Interlaced;
        // Samples stored per pixel, by PNG colour type: 3 for RGB, 2 for grey with alpha, 4 for
        // RGBA, and 1 for grey or a palette index.
        const std::size_t stored = c.ColourType == 2   ? 3
                                   : c.ColourType == 4 ? 2
                                   : c.ColourType == 6 ? 4
                                                       : 1;
        // For rgb8 this makes 67 * 1201 * 3 = 241401 samples. The count must follow the colour
        // type, or the picture and its samples disagree.
        f.Samples = testing::RampSamples(std::size_t{f.Width} * f.Height * stored, c.BitDepth, 3);
        if (c.ColourType == 3) {
            for (int i = 0; i < 256; ++i) {
                // The casts wrap modulo 256: entry 7 has red 264 - 256 = 8, green 248 and blue 77.
                f.Palette.push_back(static_cast<std::uint8_t>(i * 37 + 5));
                f.Palette.push_back(static_cast<std::uint8_t>(255 - i));
                f.Palette.push_back(static_cast<std::uint8_t>(i * 11));
            }
        }
        const fs::path path = folder / (std::string(c.Name) + ".png");
        testing::WriteFile(path.string(), testing::EncodePng(f));
        EXPECT_EQ(CompareStreamed(path, c.Name), c.Streams) << c.Name;
        if (c.Streams) {
            // Blocks of many rows, which go to the clipping counter a few rows at a time.
            CompareStreamedClipping(path, c.Name);
        }
    }
}

TEST(StreamedAnalysis, EveryJxlLayoutGivesTheHeldPicturesTablesAndClippingCounts) {
    struct JxlCase {
        const char* Name;
        std::uint32_t Bits;
        std::uint32_t Channels;
        bool Alpha;
        int Orientation;
    };
    const JxlCase cases[] = {
        {"rgb8", 8, 3, false, 1},
        {"rgb16", 16, 3, false, 1},
        {"grey8", 8, 1, false, 1},
        {"grey16", 16, 1, false, 1},
        {"rgb10", 10, 3, false, 1},
        {"grey-alpha12", 12, 1, true, 1},
        {"rgba6", 6, 3, true, 1},
        {"turned-rgb8", 8, 3, false, 6},
        {"mirrored-grey16", 16, 1, false, 2},
    };
    const fs::path folder = testing::ScratchFolder("streamed-jxl");
    for (const JxlCase& c : cases) {
        testing::JxlFixture f;
        // Wider and taller than libjxl's groups, so that rows come in pieces from its threads.
        f.Width = 613;
        f.Height = 301;
        f.Bits = c.Bits;
        f.Channels = c.Channels;
        f.Alpha = c.Alpha;
        f.Orientation = c.Orientation;
        // Alpha is not part of Channels, so it is added here: grey-alpha12 needs 613 * 301 * 2 =
        // 369026 samples.
        f.Samples =
            testing::RampSamples(std::size_t{f.Width} * f.Height * (c.Channels + (c.Alpha ? 1 : 0)),
                                 static_cast<int>(c.Bits), 5);
        const std::vector<std::uint8_t> file = testing::EncodeJxl(f);
        // An encoder failure stops the whole test here, unlike the HEIF test, which passes over
        // such a case.
        ASSERT_FALSE(file.empty()) << c.Name;
        const fs::path path = folder / (std::string(c.Name) + ".jxl");
        testing::WriteFile(path.string(), file);
        // Turned pictures too: libjxl turns them as it gives out the pixels.
        EXPECT_TRUE(CompareStreamed(path, c.Name)) << c.Name;
        CompareStreamedClipping(path, c.Name);
        // Made a std::string because == on two char pointers would compare addresses, not text.
        if (std::string(c.Name) == "rgb16") {
            // Cut inside the pixels: the header streams, the pass fails as the whole load does.
            const fs::path cut = folder / "cut-rgb16.jxl";
            testing::WriteFile(cut.string(), std::vector<std::uint8_t>(
                                                 file.begin(), file.begin() + file.size() / 2));
            EXPECT_TRUE(CompareStreamed(cut, "cut-rgb16"));
            // Proves that the cut file really fails to load. If it still loaded, the line above
            // would have compared tables and never reached the failure path.
            EXPECT_NE(imaging::LoadBitmap(cut.string()).Code, imaging::LoadCode::Ok);
        }
    }
}

TEST(StreamedAnalysis, HeifAndAvifGiveTheHeldPicturesTablesAndClippingCounts) {
    struct HeifCase {
        const char* Name;
        int Bits;
        bool Avif;
        int Orientation;
    };
    const HeifCase cases[] = {
        {"heif8", 8, false, 1}, {"heif10", 10, false, 1}, {"turned-heif10", 10, false, 6},
        {"avif8", 8, true, 1},  {"avif12", 12, true, 1},
    };
    const fs::path folder = testing::ScratchFolder("streamed-heif");
    int compared = 0;
    for (const HeifCase& c : cases) {
        testing::HeifFixture f;
        f.Width = 150;
        f.Height = 101;
        f.Bits = c.Bits;
        f.Avif = c.Avif;
        f.Orientation = c.Orientation;
        f.Rgb = testing::RampSamples(std::size_t{150} * 101 * 3, c.Bits, 9);
        std::string why;
        const std::vector<std::uint8_t> file = testing::EncodeHeif(f, why);
        if (file.empty()) {
            // Passed over without a failure; the test is skipped at the end only if no case at all
            // could be encoded.
            continue;  // no encoder for this one here
        }
        const fs::path path = folder / (std::string(c.Name) + (c.Avif ? ".avif" : ".heic"));
        testing::WriteFile(path.string(), file);
        EXPECT_TRUE(CompareStreamed(path, c.Name)) << c.Name;
        CompareStreamedClipping(path, c.Name);
        ++compared;
        // Cut short: refused at the header or failing in the pass, with the whole load's text.
        const fs::path cut = folder / ("cut-" + path.filename().string());
        testing::WriteFile(cut.string(), std::vector<std::uint8_t>(
                                             file.begin(), file.begin() + file.size() * 2 / 3));
        // The result is left unchecked because both outcomes are allowed: false for a refusal at
        // the header, true for a pass that fails. The texts are compared inside either way.
        CompareStreamed(cut, std::string("cut ") + c.Name);
        EXPECT_NE(imaging::LoadBitmap(cut.string()).Code, imaging::LoadCode::Ok) << c.Name;
    }
    if (compared == 0) {
        GTEST_SKIP() << "no HEIF or AVIF encoder";
    }
}

struct FixtureCase {
    const char* Name;
    testing::TiffFixture Fixture;
};

// Makes a slanting ramp with a little noise, the same on each run because the seed is fixed.
// Samples are interleaved by pixel; those of one pixel share the ramp value and differ only by
// noise. For palette fixtures the values serve as indices.
std::vector<std::uint32_t> SmoothSamples(const testing::TiffFixture& f) {
    const std::size_t count = std::size_t{f.Width} * f.Height * f.SamplesPerPixel;
    std::vector<std::uint32_t> samples(count);
    // 255 for 8 bits, 4095 for 12. The shift needs fewer than 32 bits per sample.
    const std::uint32_t top = (1u << f.BitsPerSample) - 1u;
    std::uint32_t grain = 7;
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform.
        // Only the top four bits are used, as noise from 0 to 15.
        grain = grain * 1103515245u + 12345u;
        const std::size_t pixel = i / f.SamplesPerPixel;
        const std::uint32_t x = static_cast<std::uint32_t>(pixel % f.Width);
        const std::uint32_t y = static_cast<std::uint32_t>(pixel / f.Width);
        // The divisor exceeds the largest sum, so values stay below top. At 61x47 and 16 bits it
        // is 427 + 141 + 16 = 584, and the largest sum is 420 + 138 + 15 = 573, which gives at
        // most 64300.
        const std::uint64_t v = (std::uint64_t{x} * 7 + y * 3 + (grain >> 28)) * top /
                                (std::uint64_t{f.Width} * 7 + f.Height * 3 + 16);
        samples[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(v, top));
    }
    return samples;
}

testing::TiffFixture Rgb(std::uint32_t w, std::uint32_t h, std::uint16_t bits) {
    testing::TiffFixture f;
    f.Width = w;
    f.Height = h;
    f.BitsPerSample = bits;
    f.SamplesPerPixel = 3;
    f.Photometric = 2;
    return f;
}

// One fixture variable is changed step by step, and its settings carry over until it is assigned
// anew: bigtiff-lzw keeps Big and strips of 5 rows, tiled-planes keeps the tiles and Deflate. Mind
// this when inserting a case between two others.
std::vector<FixtureCase> FixtureCases() {
    std::vector<FixtureCase> cases;
    // Takes the fixture by value, so later changes to the variable do not reach cases already
    // stored.
    const auto add = [&](const char* name, testing::TiffFixture f) { cases.push_back({name, f}); };
    auto f = Rgb(61, 47, 16);
    f.Big = true;
    f.RowsPerStrip = 5;
    add("bigtiff-uncompressed", f);
    f.Compression = 5;  // LZW
    f.Predictor = 2;
    add("bigtiff-lzw", f);
    f = Rgb(61, 47, 16);
    f.BigEndian = true;
    // 47 rows make six strips of 7 and a last one of 5, so the short final strip is tested too.
    f.RowsPerStrip = 7;
    add("big-endian-16", f);
    f = Rgb(61, 47, 16);
    // Tiles overhang the picture: four across cover 64 columns for 61, two down cover 64 rows for
    // 47. The padding must not reach the tables.
    f.TileWidth = 16;
    f.TileLength = 32;
    f.Compression = 8;  // Deflate
    add("tiled-deflate", f);
    // Each channel now lies in blocks of its own, so a pixel's three values come from three
    // different tiles.
    f.PlanarConfig = 2;
    add("tiled-planes", f);
    f = Rgb(61, 47, 16);
    f.PlanarConfig = 2;
    f.RowsPerStrip = 4;
    add("strip-planes", f);
    // A row takes 61 * 3 * 12 = 2196 bits, or 274.5 bytes. TIFF rows start on a byte boundary, so
    // half a byte of padding ends each row.
    f = Rgb(61, 47, 12);
    f.RowsPerStrip = 3;
    add("packed-12", f);
    f = Rgb(2000, 400, 16);
    f.Compression = 5;
    add("lzw-one-large-strip", f);
    add("uncompressed-one-large-strip", Rgb(2000, 400, 16));
    f = Rgb(61, 47, 8);
    f.Compression = 32773;  // PackBits
    f.RowsPerStrip = 2;
    add("packbits-8", f);
    f = Rgb(64, 48, 8);
    f.Photometric = 6;
    f.Compression = 7;
    f.JpegQuality = 90;
    // The 48 rows make three strips of 16, a multiple of the 8-row JPEG block.
    f.RowsPerStrip = 16;
    add("jpeg-ycbcr", f);
    f = Rgb(62, 46, 8);
    f.Photometric = 6;
    f.YCbCrSubsampling = 2;
    // An even number of rows keeps subsampled chroma rows from being split between strips.
    f.RowsPerStrip = 8;
    add("ycbcr-subsampled", f);
    testing::TiffFixture grey;
    grey.Width = 61;
    grey.Height = 47;
    grey.BitsPerSample = 16;
    grey.Photometric = 0;  // min-is-white
    grey.RowsPerStrip = 6;
    add("min-is-white-16", grey);
    grey.Compression = 50000;  // Zstandard
    add("min-is-white-zstd", grey);
    grey.Photometric = 1;
    // Back to no compression; otherwise this case would inherit Zstandard from the one before.
    grey.Compression = 1;
    grey.BitsPerSample = 8;
    grey.ExtraSamples = {2};
    // The count includes the alpha sample declared in ExtraSamples.
    grey.SamplesPerPixel = 2;
    add("grey-alpha-8", grey);
    testing::TiffFixture palette;
    palette.Width = 61;
    palette.Height = 47;
    palette.BitsPerSample = 8;
    palette.Photometric = 3;
    palette.RowsPerStrip = 9;
    // TIFF colour maps hold all reds, then all greens, then all blues, so the channel is the outer
    // loop. Multiplying by 257 spreads 0..255 over 0..65535: for green entry 200, 400 % 256 = 144
    // gives 37008.
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i) {
            palette.ColorMap.push_back(static_cast<std::uint16_t>((i * (c + 1) % 256) * 257));
        }
    }
    add("palette-8", palette);
    // Indices with an alpha plane beside them: one plane gives all three channels.
    palette.SamplesPerPixel = 2;
    palette.ExtraSamples = {2};
    palette.PlanarConfig = 2;
    add("palette-alpha-planes", palette);
    f = Rgb(61, 47, 16);
    f.Compression = 5;
    f.RowsPerStrip = 8;
    // No outcome is fixed for this case: if the whole load gives a picture, the tables must match,
    // and if it fails, the stream must fail with the same text.
    f.FirstBlockOnly = true;
    add("lzw-missing-strips", f);
    return cases;
}

TEST(StreamedAnalysis, EveryLayoutAndCodecGivesTheHeldPicturesTables) {
    const fs::path folder = testing::ScratchFolder("streamed-layouts");
    for (const FixtureCase& c : FixtureCases()) {
        const fs::path path = folder / (std::string(c.Name) + ".tif");
        testing::WriteTiffFixture(path, c.Fixture, SmoothSamples(c.Fixture));
        const imaging::StreamResult opened = imaging::OpenPixelStream(path.string());
        // Every one of these layouts streams (or is refused at its header as a whole load is).
        EXPECT_TRUE(opened.Stream != nullptr || opened.Code != imaging::LoadCode::Ok) << c.Name;
        // A false result is excused only by a refusal at the header. A layout that opens Ok but
        // has no stream fails here.
        EXPECT_TRUE(CompareStreamed(path, c.Name) || opened.Code != imaging::LoadCode::Ok)
            << c.Name;
    }
}

TEST(StreamedAnalysis, OnlyThePixelCountLimitsAStreamedPicture) {
    const fs::path folder = testing::ScratchFolder("streamed-size");
    // 4.8 GB of 16-bit RGB, declared and sparse: too large to hold, not to stream.
    const fs::path huge = folder / "huge.tif";
    // 800 million pixels, below the limit of 2147483647, so the size in bytes is the only obstacle
    // to holding it.
    ASSERT_TRUE(testing::WriteSparseBigTiff(huge, 40000, 20000, 1000));
    const imaging::StreamResult opened = imaging::OpenPixelStream(huge.string());
    ASSERT_EQ(opened.Code, imaging::LoadCode::Ok) << opened.Message;
    ASSERT_NE(opened.Stream, nullptr);
    EXPECT_EQ(opened.Stream->Layout().Width, 40000);
    EXPECT_EQ(opened.Stream->Layout().Height, 20000);
    const imaging::LoadResult loaded = imaging::LoadBitmap(huge.string());
    EXPECT_EQ(loaded.Code, imaging::LoadCode::TooLarge);
    // Above 2^31 - 1 pixels nothing opens.
    const fs::path many = folder / "many.tif";
    // 50000 * 50000 is 2.5 billion pixels, past the largest signed 32-bit value.
    ASSERT_TRUE(testing::WriteSparseBigTiff(many, 50000, 50000, 100));
    const imaging::StreamResult refused = imaging::OpenPixelStream(many.string());
    EXPECT_EQ(refused.Code, imaging::LoadCode::TooLarge);
    EXPECT_NE(refused.Message.find("more than 2147483647 pixels"), std::string::npos)
        << refused.Message;
    // Reached only if no ASSERT above has left the test early.
    fs::remove(huge);
    fs::remove(many);
}

}  // namespace
}  // namespace levrano::analysis
