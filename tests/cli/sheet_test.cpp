// levrano-cli sheet: one HTML page of many files with marked thumbnails, plots and figures.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/image_library.h"
#include "imaging/jpeg_writer.h"
#include "imaging/raster_component.h"
#include "tests/support/cli_run.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::testing {
namespace {

namespace fs = std::filesystem;

/// A 16-bit RGB TIFF of mid grey with the listed pixels set.
struct Spot {
    // Zero-based column and row; both must lie inside the picture, as they are turned straight
    // into a sample index.
    int X;
    int Y;
    std::array<std::uint32_t, 3> Rgb;
};
// Samples are interleaved by pixel, and a later spot on the same pixel replaces an earlier one.
void WriteGreyTiff(const fs::path& path, int width, int height, const std::vector<Spot>& spots,
                   std::uint32_t grey = 30000) {
    const TiffFixture fixture =
        Rgb16Tiff(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    std::vector<std::uint32_t> samples(static_cast<std::size_t>(width) * height * 3, grey);
    for (const Spot& spot : spots) {
        // Widened before multiplying so that the product is not formed in int. The spot at (641,
        // 321) in a picture 1280 wide starts at (321 * 1280 + 641) * 3 = 1234563.
        const auto at = (static_cast<std::size_t>(spot.Y) * width + spot.X) * 3;
        for (std::size_t c = 0; c < 3; ++c) {
            samples[at + c] = spot.Rgb[c];
        }
    }
    WriteTiffFixture(path, fixture, samples);
}

/// The pictures of the page in order: their type and decoded bytes (data: URIs only).
struct InlinePicture {
    std::string Type;
    std::vector<std::uint8_t> Bytes;
};

// Collects six bits a character and emits a byte as soon as eight are waiting. For "TQ==", T is 19
// and Q is 16, so bits is 19 * 64 + 16 = 1232 with count 12; shifted right by 4 that gives 77, and
// the four bits left over are dropped.
std::vector<std::uint8_t> DecodeBase64(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        }
        // Padding and line breaks carry no bits, so they are passed over, as is every other
        // character outside the alphabet.
        if (v < 0) {
            continue;
        }
        // Bytes already emitted are pushed out at the top of the unsigned word. At most six bits
        // are pending before a step, so nothing still needed is lost.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
        }
    }
    return out;
}

/// Every quoted value that follows `prefix` in `page` (up to the next double quote), in order.
std::vector<std::string> ValuesAfter(const std::string& page, const std::string& prefix) {
    std::vector<std::string> values;
    for (std::size_t at = page.find(prefix); at != std::string::npos;
         at = page.find(prefix, at + 1)) {
        const std::size_t begin = at + prefix.size();
        const std::size_t end = page.find('"', begin);
        // Without a closing quote after this point no later match can have one either, so the
        // search ends.
        if (end == std::string::npos) {
            break;
        }
        values.push_back(page.substr(begin, end - begin));
    }
    return values;
}

// The prefix takes in "data:", so a value starts at its type: "image/png;base64,AAAA" splits into
// "image/png" and the decoded bytes. Sources that are not base64 images are left out, and the
// tests' picture counts rest on that.
std::vector<InlinePicture> InlinePictures(const std::string& page) {
    std::vector<InlinePicture> pictures;
    const std::string base64 = ";base64,";
    for (const std::string& uri : ValuesAfter(page, "src=\"data:")) {
        const std::size_t split = uri.find(base64);
        if (split != std::string::npos && uri.starts_with("image/")) {
            pictures.push_back(
                {uri.substr(0, split), DecodeBase64(uri.substr(split + base64.size()))});
        }
    }
    return pictures;
}

/// The picture's bytes decoded by the program's own loader (through a file).
imaging::DecodedImage Decode(const std::vector<std::uint8_t>& bytes, const fs::path& scratch,
                             const std::string& name) {
    const fs::path file = scratch / name;
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file before the loader opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    imaging::LoadResult result = imaging::LoadBitmap(file.string());
    // An ASSERT can't be used in a function that returns a value, so a failed load is recorded and
    // the caller goes on with whatever bitmap the result holds.
    EXPECT_EQ(result.Code, imaging::LoadCode::Ok) << result.Message;
    return std::move(result.Bitmap);
}

// Reads three neighbouring bytes of an 8-bit row as one pixel; x and y must lie inside the
// picture.
std::array<int, 3> PixelOf(const imaging::DecodedImage& image, int x, int y) {
    const auto row = image.Row8(y);
    const auto at = static_cast<std::size_t>(3 * x);
    return {row[at], row[at + 1], row[at + 2]};
}

// Each channel is held to the tolerance on its own, with the limit included. JPEG is lossy, so
// thumbnail colours can't be compared exactly.
bool Near(const std::array<int, 3>& pixel, const std::array<int, 3>& colour, int tolerance) {
    for (std::size_t c = 0; c < 3; ++c) {
        if (std::abs(pixel[c] - colour[c]) > tolerance) {
            return false;
        }
    }
    return true;
}

/// The data-name attributes of the frames in page order.
std::vector<std::string> FrameNames(const std::string& page) {
    std::vector<std::string> names;
    const std::string frame = "<section class=\"frame\" data-order=\"";
    for (std::size_t at = page.find(frame); at != std::string::npos;
         at = page.find(frame, at + 1)) {
        const std::size_t tag = page.find('>', at);
        // Only the frame's opening tag is searched. Otherwise a frame without a name would borrow
        // the name of the next one, and the order checks would compare the wrong frames.
        const std::vector<std::string> name =
            ValuesAfter(page.substr(at, tag - at), "data-name=\"");
        if (!name.empty()) {
            names.push_back(name.front());
        }
    }
    return names;
}

// Every test starts from the same three inputs: a large picture with one burnt pixel, one smaller
// than a thumbnail, and a text file with a picture's extension that can't be loaded.
class SheetCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = ScratchFolder("cli-sheet");
        // A single red-burnt pixel in a picture four times the thumbnail's size: pooled, it
        // must still show.
        WriteGreyTiff(folder / "speck.tif", 1280, 640, {{641, 321, {65535, 30000, 30000}}});
        WriteGreyTiff(folder / "plain.tif", 8, 4, {});
        std::ofstream(folder / "broken.tif") << "not a picture";
    }

    // Runs the command with the scratch folder as its base, so tests pass bare file names and find
    // the output under the same folder.
    CliRun Sheet(std::vector<std::string> args) {
        args.insert(args.begin(), "sheet");
        CliCall call;
        call.Folder = folder;
        return RunCli(args, call);
    }

    fs::path folder;
};

// With three jobs for files of very different size, the work may finish in any order, while the
// frames still have to follow the arguments.
TEST_F(SheetCommand, FramesInTheGivenOrderWithPicturesFiguresAndTheFailureListed) {
    const CliRun run =
        Sheet({"--jobs", "3", "--output", "sheet.html", "plain.tif", "broken.tif", "speck.tif"});
    EXPECT_EQ(run.Status, 1) << run.Err;  // a file failed
    EXPECT_NE(run.Err.find("broken.tif"), std::string::npos) << run.Err;
    EXPECT_NE(run.Out.find("Contact sheet of 2 files (1 failed) saved in"), std::string::npos)
        << run.Out;
    const std::string page = ReadText(folder / "sheet.html");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(FrameNames(page), (std::vector<std::string>{"plain.tif", "speck.tif"}));
    // Failed files at the end, with the reason the terminal line gives.
    const auto failed = page.find("<section id=\"failed\">");
    ASSERT_NE(failed, std::string::npos);
    EXPECT_NE(page.find("<span class=\"name\">broken.tif</span>: ", failed), std::string::npos);
    // The first mention in the whole page has to be the first one inside the failed section, so
    // the file has left no frame or other trace above it.
    EXPECT_EQ(page.find("broken.tif"), page.find("broken.tif", failed));
    // Figures of the report: size and depth, the burnt red pixel's share.
    EXPECT_NE(page.find("1280&nbsp;×&nbsp;640 (0.82&nbsp;Mpx), 16-bit"), std::string::npos);
    EXPECT_NE(page.find("8&nbsp;×&nbsp;4"), std::string::npos);
    // Self-contained: nothing fetched, no script from elsewhere.
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);
    EXPECT_EQ(page.find("<script src"), std::string::npos);
    EXPECT_EQ(page.find("<link"), std::string::npos);
    // The speck's clipped share sorts it first by clipping; the plain frame has none.
    EXPECT_NE(page.find("data-name=\"plain.tif\" data-clip=\"0\""), std::string::npos);
    const std::vector<std::string> speck =
        ValuesAfter(page, "data-name=\"speck.tif\" data-clip=\"");
    // Checked first because front() on an empty vector is undefined.
    ASSERT_EQ(speck.size(), 1U);
    // One pixel in 819200 is a share of about 0.00012 percent. The attribute needs enough digits
    // for that not to round to 0, or the speck would sort level with the plain frame.
    EXPECT_GT(std::stod(speck.front()), 0.0);
}

TEST_F(SheetCommand, ThumbnailsAreMarkedAtTheLongSideAndPlotsArePngs) {
    const CliRun run = Sheet({"--output", "sheet.html", "speck.tif", "plain.tif"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::vector<InlinePicture> pictures = InlinePictures(ReadText(folder / "sheet.html"));
    // Two pictures a frame, thumbnail before plot, in argument order: 0 and 1 belong to speck.tif,
    // 2 and 3 to plain.tif.
    ASSERT_EQ(pictures.size(), 4U);
    EXPECT_EQ(pictures[0].Type, "image/jpeg");
    EXPECT_EQ(pictures[1].Type, "image/png");

    const imaging::DecodedImage thumb = Decode(pictures[0].Bytes, folder, "thumb.jpg");
    // The long side is brought to 320, a quarter of 1280, and the short side follows from 640 to
    // 160.
    EXPECT_EQ(thumb.Width, 320);
    EXPECT_EQ(thumb.Height, 160);
    // The one red-burnt pixel of 1280x640 lies under thumbnail pixel (160, 80): marked red
    // there, grey around it.
    EXPECT_TRUE(Near(PixelOf(thumb, 160, 80), {255, 0, 0}, 60))
        << PixelOf(thumb, 160, 80)[0] << ',' << PixelOf(thumb, 160, 80)[1];
    // Two far corners are compared with each other, so the test doesn't depend on which 8-bit grey
    // the 16-bit level becomes.
    EXPECT_TRUE(Near(PixelOf(thumb, 20, 20), PixelOf(thumb, 300, 140), 4));
    // Rules out a thumbnail that is red all over, which would pass the check of the marked pixel.
    EXPECT_FALSE(Near(PixelOf(thumb, 20, 20), {255, 0, 0}, 60));

    const imaging::DecodedImage plot = Decode(pictures[1].Bytes, folder, "plot.png");
    EXPECT_EQ(plot.Width, 512);
    EXPECT_EQ(plot.Height, 256);
    // A small image is never enlarged.
    const imaging::DecodedImage small = Decode(pictures[2].Bytes, folder, "small.jpg");
    EXPECT_EQ(small.Width, 8);
    EXPECT_EQ(small.Height, 4);
}

TEST_F(SheetCommand, LargeJpegThumbnailsKeepTheirPictureAndExactMarks) {
    // Large enough for the reduced decode (1/8 leaves 320 px): blue on the left, amber on the
    // right, one white (burnt) 32-pixel block in the blue half.
    constexpr std::int32_t kWidth = 2560;
    constexpr std::int32_t kHeight = 1280;
    std::vector<imaging::Colour> pixels(static_cast<std::size_t>(kWidth) * kHeight);
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            // The block starts and ends on multiples of 16, so it fills whole JPEG coding blocks
            // and the compression hardly spreads its white into the blue. At 1/8 scale, 640 to 671
            // becomes 80 to 83 on both axes.
            const bool burnt = x >= 640 && x < 672 && y >= 640 && y < 672;
            pixels[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)] =
                burnt            ? imaging::Rgb(255, 255, 255)
                : x < kWidth / 2 ? imaging::Rgb(60, 90, 200)
                                 : imaging::Rgb(200, 160, 60);
        }
    }
    const std::vector<std::uint8_t> jpeg =
        imaging::EncodeJpegBytes({kWidth, kHeight, pixels, false}, 95);
    // Closed at the end of the statement, before the command is started on the file.
    std::ofstream(folder / "large.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
    const CliRun run = Sheet({"--output", "sheet.html", "large.jpg"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::vector<InlinePicture> pictures = InlinePictures(ReadText(folder / "sheet.html"));
    ASSERT_EQ(pictures.size(), 2U);
    const imaging::DecodedImage thumb = Decode(pictures[0].Bytes, folder, "thumb.jpg");
    ASSERT_EQ(thumb.Width, 320);
    ASSERT_EQ(thumb.Height, 160);
    // The picture under the marks, the right way round.
    EXPECT_TRUE(Near(PixelOf(thumb, 20, 20), {60, 90, 200}, 12));
    EXPECT_TRUE(Near(PixelOf(thumb, 300, 140), {200, 160, 60}, 12));
    // The burnt block covers thumbnail pixels 80..83: orange and black stripes, no blue left.
    const std::array<int, 3> mark = PixelOf(thumb, 81, 81);
    // Red has to lead blue by more than 60. Unmarked white has the two equal and the blue ground
    // has blue well ahead, so neither could pass for a mark.
    EXPECT_GT(mark[0], mark[2] + 60) << mark[0] << ',' << mark[1] << ',' << mark[2];
    // Same row, seven pixels right of the block's last column: a mark that spread too far would
    // reach it.
    const std::array<int, 3> beside = PixelOf(thumb, 90, 81);
    EXPECT_TRUE(Near(beside, {60, 90, 200}, 16))
        << beside[0] << ',' << beside[1] << ',' << beside[2];
}

TEST_F(SheetCommand, LogAxisDrawsTheEvPlot) {
    // The two runs write to separate pages so that both can be read and compared afterwards.
    ASSERT_EQ(Sheet({"--output", "linear.html", "speck.tif"}).Status, 0);
    ASSERT_EQ(Sheet({"--log", "--output", "log.html", "speck.tif"}).Status, 0);
    const std::string linear = ReadText(folder / "linear.html");
    const std::string log = ReadText(folder / "log.html");
    EXPECT_NE(log.find("histograms on the EV axis"), std::string::npos);
    EXPECT_NE(linear.find("histograms on the linear axis"), std::string::npos);
    const auto linearPictures = InlinePictures(linear);
    const auto logPictures = InlinePictures(log);
    ASSERT_EQ(linearPictures.size(), 2U);
    ASSERT_EQ(logPictures.size(), 2U);
    EXPECT_EQ(linearPictures[0].Bytes, logPictures[0].Bytes);  // the same thumbnail
    // The axis changes the plot alone. With the equal thumbnails above, this shows that --log
    // leaves the clipping marks as they were.
    EXPECT_NE(linearPictures[1].Bytes, logPictures[1].Bytes);
}

TEST_F(SheetCommand, NamesAndReasonsAreEscaped) {
    // Holds each character with a meaning in HTML text or attributes, plus a control character.
    // The dot ends the hex escape, which would otherwise take in any hex digits that followed.
    const std::string odd = "a<b>&\"c'\x01.tif";
    // A readable picture under the odd name tests the escaping in a frame's attribute; the
    // unreadable one below tests it in the list of failed files.
    fs::copy_file(folder / "plain.tif", folder / odd);
    std::ofstream(folder / "<i>bad&.tif") << "not a picture";
    const CliRun run = Sheet({"--output", "sheet.html", odd, "<i>bad&.tif"});
    EXPECT_EQ(run.Status, 1);
    const std::string page = ReadText(folder / "sheet.html");
    // The control character is shown as the four visible characters \x01, and the ampersand of
    // each entity is not escaped a second time.
    EXPECT_EQ(FrameNames(page), (std::vector<std::string>{"a&lt;b&gt;&amp;&quot;c&#39;\\x01.tif"}));
    EXPECT_NE(page.find("<span class=\"name\">&lt;i&gt;bad&amp;.tif</span>"), std::string::npos);
    // The page's own markup must not use these two tags, or the check would fail without any name
    // having slipped through.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_EQ(page.find('\x01'), std::string::npos);
}

TEST_F(SheetCommand, AssetsGoIntoTheFolderAndThePageRefersToThem) {
    // Only the page's folder is made here; the pictures folder inside it is left to the command.
    fs::create_directory(folder / "out");
    const CliRun run =
        Sheet({"--assets", "out/pictures", "--output", "out/sheet.html", "plain.tif", "speck.tif"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::string page = ReadText(folder / "out" / "sheet.html");
    EXPECT_EQ(page.find("src=\"data:"), std::string::npos);
    // Files are numbered from 0001 in argument order, each with a JPEG and a PNG. The --assets
    // path is given from the working folder, but the page names the pictures relative to itself,
    // so "out/" is gone from the links.
    for (const char* name : {"0001.jpg", "0001_HIS.png", "0002.jpg", "0002_HIS.png"}) {
        EXPECT_NE(page.find(std::string("src=\"pictures/") + name + "\""), std::string::npos)
            << name;
        // Loading each file shows that the link leads to a whole picture, not just to a name.
        const imaging::LoadResult picture =
            imaging::LoadBitmap((folder / "out" / "pictures" / name).string());
        EXPECT_EQ(picture.Code, imaging::LoadCode::Ok) << name << ": " << picture.Message;
    }
}

TEST_F(SheetCommand, RefusesToReplaceAnInputAndTakesUsageErrors) {
    const std::string before = ReadText(folder / "plain.tif");
    // The output is the second input, so the check has to look at every input and not just the
    // first.
    const CliRun same = Sheet({"--output", "plain.tif", "speck.tif", "plain.tif"});
    // A refusal at run time ends with status 1, as a failed file does; the command line errors
    // below end with 2.
    EXPECT_EQ(same.Status, 1);
    EXPECT_NE(same.Err.find("is the input"), std::string::npos) << same.Err;
    // The bytes are compared as well, since an error message alone would not show that the input
    // was left untouched.
    EXPECT_EQ(ReadText(folder / "plain.tif"), before);

    struct Case {
        std::vector<std::string> Args;
        std::string Message;
    };
    const std::vector<Case> cases{
        {{"plain.tif"}, "--output SHEET.html is needed"},
        {{"--output", "s.html"}, "no FILE given"},
        {{"--output", "-", "plain.tif"}, "not sent to standard output"},
        {{"--output", "s.html", "--jobs", "0", "plain.tif"}, "--jobs"},
        {{"--output", "s.html", "--format", "json", "plain.tif"}, "unknown option"},
    };
    for (const Case& c : cases) {
        const CliRun run = Sheet(c.Args);
        EXPECT_EQ(run.Status, 2) << c.Message;
        EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
    }
    // One check after the loop is enough, because every case that names an output file names this
    // one.
    EXPECT_FALSE(fs::exists(folder / "s.html"));
}

TEST(SheetCameraRaw, SensorFiguresExposureAndHeadroom) {
    const fs::path samples = SamplesFolder();
    // The empty path is tested first, so the file is looked for only under a folder that is known.
    if (samples.empty() || !fs::exists(samples / "raw" / "sample3.dng")) {
        GTEST_SKIP() << "the sample files are missing";
    }
    const fs::path folder = ScratchFolder("cli-sheet-raw");
    // No working folder is set for this run, so every path is spelled out from its folder.
    const CliRun run = RunCli({"sheet", "--output", (folder / "raw.html").string(),
                               (samples / "raw" / "sample2.dng").string(),
                               (samples / "raw" / "sample3.dng").string()});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::string page = ReadText(folder / "raw.html");
    EXPECT_NE(page.find("<table class=\"sensor\">"), std::string::npos);
    EXPECT_NE(page.find("1/40&nbsp;s · f/6.3 · ISO&nbsp;200"), std::string::npos);
    // sample2 keeps headroom, sample3 has none; both are camera raws, so both carry one.
    std::vector<double> values;
    for (const std::string& value : ValuesAfter(page, "data-headroom=\"")) {
        values.push_back(std::stod(value));
    }
    // Both values are needed before indexing. They follow the arguments: index 0 is sample2, index
    // 1 is sample3.
    ASSERT_EQ(values.size(), 2U);
    EXPECT_GT(values[0], 1.0);
    // Exact comparison is fine here, as a written zero parses to exactly 0.0.
    EXPECT_EQ(values[1], 0.0);
}

}  // namespace
}  // namespace levrano::testing
