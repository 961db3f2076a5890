// The newer input formats reach the same analysis as TIFF, and the plot and the zone maps can be
// written as PNG with exactly the colours of their GIF.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_library.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/cli_fixture.h"
#include "tests/support/cli_run.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/gif_decode.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

// Every picture built from these has 40 * 24 * 3 = 2880 interleaved RGB samples. WriteTiff takes
// its size from here and not from the vector it is given, so callers must pass exactly that many
// values.
constexpr std::uint32_t kWidth = 40;
constexpr std::uint32_t kHeight = 24;

class FormatsCommand : public CliFixture {
  protected:
    void SetUp() override {
        CliFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the rest
        // of this body would still run for a skipped test.
        if (IsSkipped()) {
            return;
        }
        folder_ = ScratchFolder("cli_formats");
    }

    // The same RGB pixels as a TIFF at `bits`.
    fs::path WriteTiff(const std::string& name, int bits, const std::vector<std::uint16_t>& rgb) {
        TiffFixture fixture;
        fixture.Width = kWidth;
        fixture.Height = kHeight;
        fixture.BitsPerSample = static_cast<std::uint16_t>(bits);
        fixture.SamplesPerPixel = 3;
        // 2 is the TIFF code for RGB, which goes with the three samples per pixel above.
        fixture.Photometric = 2;
        const fs::path path = folder_ / name;
        // The fixture writer takes 32-bit samples, so each 16-bit value is widened with its value
        // unchanged.
        WriteTiffFixture(path, fixture, std::vector<std::uint32_t>(rgb.begin(), rgb.end()));
        return path;
    }

    // The name may hold a subfolder, which must exist by then. The returned full path is what
    // tests hand to the program.
    fs::path Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const fs::path path = folder_ / name;
        WriteFile(path.string(), bytes);
        return path;
    }

    fs::path folder_;
};

TEST_F(FormatsCommand, ReportsMatchTheTiffOfTheSamePixelsAtEachDepth) {
    struct Row {
        std::string Name;
        int Bits;
        // A plain function pointer, so the lambdas below may not capture anything; they reach the
        // picture size through the namespace constants.
        std::vector<std::uint8_t> (*Encode)(const std::vector<std::uint16_t>& rgb, int bits);
    };
    const std::vector<Row> rows = {
        {"photo16.png", 16,
         [](const std::vector<std::uint16_t>& rgb, int bits) {
             PngFixture f;
             f.Width = kWidth;
             f.Height = kHeight;
             f.BitDepth = bits;
             // PNG colour type 2 is truecolour: three samples per pixel and no palette.
             f.ColourType = 2;
             f.Samples = rgb;
             return EncodePng(f);
         }},
        {"photo12.jxl", 12,
         [](const std::vector<std::uint16_t>& rgb, int bits) {
             JxlFixture f;
             f.Width = kWidth;
             f.Height = kHeight;
             f.Bits = static_cast<std::uint32_t>(bits);
             f.Samples = rgb;
             return EncodeJxl(f);
         }},
        {"photo8.webp", 8,
         [](const std::vector<std::uint16_t>& rgb, int /*bits*/) {
             WebpFixture f;
             f.Width = static_cast<int>(kWidth);
             f.Height = static_cast<int>(kHeight);
             // Each 16-bit value is narrowed to a byte here, so the samples must not exceed 255.
             // The encoding must also be lossless, or the report could not equal that of the TIFF.
             f.Rgb.assign(rgb.begin(), rgb.end());
             return EncodeWebp(f);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // Both files of a row are encoded from this one vector, at the depth of the row, so a
        // difference between the reports comes from the format and not from the picture.
        const std::vector<std::uint16_t> rgb =
            RampSamples(std::size_t{kWidth} * kHeight * 3, row.Bits, 11);
        // The suffix is appended, not swapped: photo16.png gets photo16.png.tif as its partner.
        const fs::path tiff = WriteTiff(row.Name + ".tif", row.Bits, rgb);
        const fs::path other = Write(row.Name, row.Encode(rgb, row.Bits));
        const CliRun fromTiff = RunCli({"report", tiff.string()});
        const CliRun fromOther = RunCli({"report", other.string()});
        ASSERT_EQ(fromTiff.Status, 0) << fromTiff.Err;
        ASSERT_EQ(fromOther.Status, 0) << fromOther.Err;
        // Equal reports alone would not show that the depth survived, since both could be wrong in
        // the same way. This pins it, for example to "12-bit image" for the JPEG XL file.
        EXPECT_NE(fromOther.Out.find(std::to_string(row.Bits) + "-bit image"), std::string::npos)
            << fromOther.Out;
        // The two paths differ, so equality also requires that the report on a single file does
        // not contain its name.
        EXPECT_EQ(fromOther.Out, fromTiff.Out);
    }
}

TEST_F(FormatsCommand, InfoNamesEveryFormat) {
    PngFixture png;
    png.Width = 3;
    png.Height = 2;
    png.BitDepth = 16;
    // Six samples for 3 x 2 pixels are one per pixel, unlike the RGB fixtures; 65535 is the
    // largest 16-bit value.
    png.Samples = {0, 1, 2, 3, 4, 65535};
    JxlFixture jxl;
    jxl.Bits = 10;
    // Three samples make one RGB pixel, matching the 1x1 expected below; 1023 is 2^10 - 1, the
    // largest value at 10 bits.
    jxl.Samples = {1, 2, 1023};
    WebpFixture webp;
    webp.Rgb = {1, 2, 3};
    HeifFixture heif;
    heif.Width = 16;
    heif.Height = 8;
    heif.Bits = 10;
    heif.Rgb = RampSamples(16 * 8 * 3, 10, 1);
    std::vector<std::pair<fs::path, std::string>> rows = {
        {Write("a.png", EncodePng(png)), "3x2, 16-bit, PNG"},
        {Write("b.jxl", EncodeJxl(jxl)), "1x1, 10-bit, JXL"},
        {Write("c.webp", EncodeWebp(webp)), "1x1, 8-bit, WebP"},
    };
    std::string why;
    // An empty result means that this machine has no encoder for the format. The row is then left
    // out and the test goes on with the others.
    if (const auto file = EncodeHeif(heif, why); !file.empty()) {
        rows.emplace_back(Write("d.heic", file), "16x8, 10-bit, HEIF");
    }
    // The same fixture is used again, so depth and samples have to change together: the ramp made
    // for 10 bits is replaced by one for 12.
    heif.Bits = 12;
    heif.Avif = true;
    heif.Rgb = RampSamples(16 * 8 * 3, 12, 1);
    if (const auto file = EncodeHeif(heif, why); !file.empty()) {
        rows.emplace_back(Write("e.avif", file), "16x8, 12-bit, AVIF");
    }
    for (const auto& [path, text] : rows) {
        const CliRun run = RunCli({"info", path.string()});
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(run.Out, path.string() + ": " + text + "\n");
    }
}

TEST_F(FormatsCommand, FilesWhoseLibraryCannotBeLoadedFailNamingIt) {
    // Empty files under the libraries' names come first on the search path.
    const fs::path libraries = folder_ / "libraries";
    // The folder has to exist before Write puts files into it.
    fs::create_directories(libraries);
    // The library name is joined to the folder by literal concatenation, so the macro must expand
    // to a string literal.
    Write("libraries/" LEVRANO_HEIF_LIBRARY, {});
    Write("libraries/" LEVRANO_JXL_LIBRARY, {});
    // The dynamic loader looks in LD_LIBRARY_PATH before the system's default folders, so it meets
    // the empty files even where the real libraries are installed. Only the runs given this call
    // are affected.
    const CliCall call{{}, {"LD_LIBRARY_PATH=" + libraries.string()}};

    JxlFixture jxl;
    jxl.Samples = {1, 2, 3};
    HeifFixture heif;
    heif.Width = 16;
    heif.Height = 8;
    heif.Rgb = RampSamples(16 * 8 * 3, 8, 1);
    // The JPEG XL row is added unconditionally and stays first; the batch at the end relies on
    // that when it takes rows.front().
    std::vector<std::pair<fs::path, std::string>> rows = {
        {Write("a.jxl", EncodeJxl(jxl)), "JPEG XL support needs " LEVRANO_JXL_LIBRARY},
    };
    std::string why;
    if (const auto file = EncodeHeif(heif, why); !file.empty()) {
        rows.emplace_back(Write("b.heic", file), "HEIF support needs " LEVRANO_HEIF_LIBRARY);
    }
    heif.Avif = true;
    if (const auto file = EncodeHeif(heif, why); !file.empty()) {
        rows.emplace_back(Write("c.avif", file), "AVIF support needs " LEVRANO_HEIF_LIBRARY);
    }
    for (const auto& [path, text] : rows) {
        SCOPED_TRACE(path.string());
        // Even info, which only describes a file, has to fail here, with the same message as
        // report.
        for (const char* command : {"info", "report"}) {
            const CliRun run = RunCli({command, path.string()}, call);
            EXPECT_TRUE(run.Exited);
            EXPECT_EQ(run.Status, 1);
            EXPECT_EQ(run.Out, "");
            EXPECT_NE(run.Err.find(path.string() + ": Unsupported file variant: " + text +
                                   ", which cannot be loaded: "),
                      std::string::npos)
                << run.Err;
            // This is the loader's own text for an empty library file. It shows that the planted
            // file was found and rejected, where a library that is merely absent would give
            // another reason.
            EXPECT_NE(run.Err.find("file too short"), std::string::npos) << run.Err;
        }
    }
    // Other formats are read as ever, beside them in the same batch.
    const fs::path tiff =
        WriteTiff("d.tif", 8, RampSamples(std::size_t{kWidth} * kHeight * 3, 8, 1));
    // The unreadable JPEG XL file comes first, so the TIFF's report shows that the batch went on
    // after the failure. The status is still 1, because one file failed.
    const CliRun batch = RunCli({"report", rows.front().first.string(), tiff.string()}, call);
    EXPECT_EQ(batch.Status, 1);
    EXPECT_NE(batch.Out.find("==> " + tiff.string() + " <=="), std::string::npos) << batch.Out;
    EXPECT_NE(batch.Out.find("8-bit image"), std::string::npos) << batch.Out;
}

// The colours of a decoded PNG, for comparison with a GIF.
DecodedGif ColoursOfPng(const fs::path& path) {
    const imaging::LoadResult result = imaging::LoadBitmap(path.string());
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_EQ(result.Code, imaging::LoadCode::Ok) << result.Message;
    EXPECT_EQ(result.Format, imaging::FileFormat::Png);
    DecodedGif colours;
    colours.Width = result.Bitmap.Width;
    colours.Height = result.Bitmap.Height;
    // Pixels are stored row by row from y = 0, so (x, y) lands at y * Width + x: in a picture 512
    // wide, (3, 2) is entry 1027. The comparison needs the GIF's pixels in the same order.
    for (int y = 0; y < colours.Height; ++y) {
        for (int x = 0; x < colours.Width; ++x) {
            imaging::PixelColor c;
            imaging::ColorAt(result.Bitmap, x, y, c);
            colours.Pixels.push_back(imaging::Rgb(c.Red, c.Green, c.Blue));
        }
    }
    return colours;
}

void ExpectSameColours(const DecodedGif& png, const DecodedGif& gif) {
    // The sizes are settled before any pixel is compared, since the loop indexes both vectors by
    // the length of the first. A fatal failure leaves this helper only; the calling test
    // continues.
    ASSERT_EQ(png.Width, gif.Width);
    ASSERT_EQ(png.Height, gif.Height);
    // Two empty pictures would otherwise pass as equal.
    ASSERT_GT(png.Width, 0);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < png.Pixels.size(); ++i) {
        // Differences are counted so that a mismatch yields one failure with a total, not one for
        // each pixel.
        differing += png.Pixels[i] != gif.Pixels[i] ? 1 : 0;
    }
    EXPECT_EQ(differing, 0U);
}

TEST_F(FormatsCommand, PlotOutputEndingInPngWritesAPngOfTheGifsColours) {
    const std::vector<std::uint16_t> rgb = RampSamples(std::size_t{kWidth} * kHeight * 3, 16, 2);
    const fs::path image = WriteTiff("img.tif", 16, rgb);
    for (const std::vector<std::string>& view :
         {std::vector<std::string>{}, std::vector<std::string>{"--log", "--lines"}}) {
        const fs::path gif = folder_ / "plot.gif";
        // The capital extension checks that the choice of format ignores case.
        const fs::path png = folder_ / "plot.PNG";
        std::vector<std::string> gifArgs{"plot", "--output", gif.string(), image.string()};
        std::vector<std::string> pngArgs{"plot", "--output", png.string(), image.string()};
        // The view options go right after the command name, giving for example: plot --log --lines
        // --output FILE IMAGE.
        gifArgs.insert(gifArgs.begin() + 1, view.begin(), view.end());
        pngArgs.insert(pngArgs.begin() + 1, view.begin(), view.end());
        const CliRun asGif = RunCli(gifArgs);
        const CliRun asPng = RunCli(pngArgs);
        ASSERT_EQ(asGif.Status, 0) << asGif.Err;
        ASSERT_EQ(asPng.Status, 0) << asPng.Err;
        EXPECT_NE(asPng.Out.find(png.string()), std::string::npos) << asPng.Out;
        ExpectSameColours(ColoursOfPng(png), DecodeGif(gif.string()));
    }
    // Without --output the plot stays a GIF beside the image.
    ASSERT_EQ(RunCli({"plot", image.string()}).Status, 0);
    // The default name is the image's stem with _HIS added, in the image's own folder: img.tif
    // gives img_HIS.gif.
    EXPECT_EQ(DecodeGif((folder_ / "img_HIS.gif").string()).Width, 512);
    EXPECT_FALSE(fs::exists(folder_ / "img_HIS.png"));
}

TEST_F(FormatsCommand, ZonesFormatPngWritesTheFourMapsAsPng) {
    const std::vector<std::uint16_t> rgb = RampSamples(std::size_t{kWidth} * kHeight * 3, 16, 4);
    const fs::path image = WriteTiff("img.tif", 16, rgb);
    const fs::path gifs = folder_ / "gif";
    const fs::path pngs = folder_ / "png";
    fs::create_directories(gifs);
    fs::create_directories(pngs);
    for (const std::string system : {"A", "D"}) {
        SCOPED_TRACE(system);
        // No --format is given here, so this run also checks that GIF is the default.
        const CliRun asGif = RunCli({"zones", "--system", system, "--gamma", "1", "--output-dir",
                                     gifs.string(), image.string()});
        const CliRun asPng = RunCli({"zones", "--system", system, "--gamma", "1", "--format", "png",
                                     "--output-dir", pngs.string(), image.string()});
        ASSERT_EQ(asGif.Status, 0) << asGif.Err;
        ASSERT_EQ(asPng.Status, 0) << asPng.Err;
        std::string names;
        for (const char letter : {'R', 'G', 'B', 'L'}) {
            const std::string stem = std::string("img_ZON_") + letter;
            // The program must list the paths one per line in the order R, G, B, L, because the
            // joined string is compared with its whole output.
            names += (pngs / (stem + ".png")).string() + "\n";
            ExpectSameColours(ColoursOfPng(pngs / (stem + ".png")),
                              DecodeGif((gifs / (stem + ".gif")).string()));
        }
        EXPECT_EQ(asPng.Out, names);
    }
    const CliRun bad = RunCli({"zones", "--format", "bmp", image.string()});
    // Status 2 marks a usage error, as against 1 for a file that could not be processed.
    EXPECT_EQ(bad.Status, 2);
    EXPECT_NE(bad.Err.find("--format must be gif or png (got 'bmp')"), std::string::npos)
        << bad.Err;
}

}  // namespace
}  // namespace levrano::testing
