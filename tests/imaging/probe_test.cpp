// The header-only probe must tell what the decoder gives (size after orientation, depth,
// format) and refuse from the header what the decoder refuses before decoding.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "imaging/exif.h"
#include "imaging/image_library.h"
#include "tests/imaging/jpeg_fixture.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

// Collects the sample images in a fixed order, or returns an empty list when there is no samples
// folder, which the test below turns into a skip. Extensions are compared as written, so a name
// ending in .TIF is passed over.
std::vector<fs::path> SampleImages() {
    std::vector<fs::path> files;
    const fs::path samples = testing::SamplesFolder();
    if (samples.empty()) {
        return files;
    }
    for (const char* folder : {"tiff", "bmp", "jpeg"}) {
        std::error_code ec;
        // The error_code forms keep the walk from throwing: a subfolder that does not exist sets
        // ec, the loop ends at once and the next subfolder is tried.
        for (fs::recursive_directory_iterator it(samples / folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string ext = it->path().extension().string();
            if (it->is_regular_file() && (ext == ".tif" || ext == ".tiff" || ext == ".bmp" ||
                                          ext == ".jpg" || ext == ".jpeg")) {
                files.push_back(it->path());
            }
        }
    }
    // Directory order is unspecified; sorting gives the same order on each run.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(ProbeBitmapTest, AgreesWithTheDecoderOnEverySampleItDecodes) {
    const std::vector<fs::path> files = SampleImages();
    if (files.empty()) {
        GTEST_SKIP() << "no samples folder";
    }
    int decoded = 0;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        // The decoder's answer is the reference, and the probe is held against it. Files the
        // decoder refuses are not counted as decoded.
        const LoadResult load = LoadBitmap(file.string());
        const ProbeResult probe = ProbeBitmap(file.string());
        if (load.Code != LoadCode::Ok) {
            // The header alone may not show damage in the data; what it refuses, the decoder
            // refuses with the same text.
            if (probe.Code != LoadCode::Ok) {
                EXPECT_EQ(probe.Code, load.Code);
                EXPECT_EQ(probe.Message, load.Message);
            }
            continue;
        }
        ++decoded;
        ASSERT_EQ(probe.Code, LoadCode::Ok) << probe.Message;
        EXPECT_EQ(probe.Format, load.Format);
        EXPECT_EQ(probe.Header.Width, load.Bitmap.Width);
        EXPECT_EQ(probe.Header.Height, load.Bitmap.Height);
        EXPECT_EQ(probe.Header.BitsPerComponent, load.Bitmap.BitsPerComponent);
    }
    // Guards against a pass that proves little: if nearly every sample were refused, the
    // comparisons above would hardly run.
    EXPECT_GT(decoded, 50);
}

// The formats whose libraries decode from memory or a stream: the probe reads only their header
// and must still give the decoder's size (turned as the file says) and depth; a file cut short
// in its pixel data is described all the same, and only the decoder refuses it.
TEST(ProbeBitmapTest, PngJxlWebpAndHeifHeadersAgreeWithTheDecoder) {
    const fs::path folder = testing::ScratchFolder("probe_headers");
    struct Row {
        std::string Name;
        std::vector<std::uint8_t> Bytes;
        std::size_t Cut;  ///< bytes cut off the end for the damaged copy; 0: none made
    };
    std::vector<Row> rows;
    // Builds a 30x20 RGB file. The sides differ on purpose: a quarter turn gives 20x30, so a probe
    // that ignored the orientation would report the wrong width.
    auto png = [](int orientation, bool late, int depth) {
        testing::PngFixture f;
        f.Width = 30;
        f.Height = 20;
        f.BitDepth = depth;
        f.ColourType = 2;
        f.Samples = testing::RampSamples(std::size_t{30} * 20 * 3, depth, 3);
        f.ExifOrientation = orientation;
        f.ExifAfterPixels = late;
        return testing::EncodePng(f);
    };
    rows.push_back({"plain.png", png(0, false, 8), 0});  // a cut inside IDAT shows
    rows.push_back({"early6.png", png(6, false, 16), 0});
    rows.push_back({"late8.png", png(8, true, 8), 0});
    // The upright file is also tested cut by 30 bytes; the turned one only has to agree on the
    // swapped sides.
    for (const int orientation : {1, 6}) {
        testing::JxlFixture f;
        f.Width = 30;
        f.Height = 20;
        f.Bits = 12;
        f.Orientation = orientation;
        f.Samples = testing::RampSamples(std::size_t{30} * 20 * 3, 12, 4);
        rows.push_back({"turned" + std::to_string(orientation) + ".jxl", testing::EncodeJxl(f),
                        orientation == 1 ? 30U : 0U});
    }
    // With 0 the picture stays upright and is also tested cut by 20 bytes. Orientation 5 swaps the
    // sides, so the probe has to find it to give the right size.
    for (const int orientation : {0, 5}) {
        testing::WebpFixture f;
        f.Width = 30;
        f.Height = 20;
        f.ExifOrientation = orientation;
        // The WebP fixture takes bytes while the ramp gives 16-bit values; at a depth of 8 the
        // cast loses nothing.
        for (const std::uint16_t v : testing::RampSamples(std::size_t{30} * 20 * 3, 8, 5)) {
            f.Rgb.push_back(static_cast<std::uint8_t>(v));
        }
        rows.push_back({"exif" + std::to_string(orientation) + ".webp", testing::EncodeWebp(f),
                        orientation == 0 ? 20U : 0U});
    }
    for (const bool avif : {false, true}) {
        testing::HeifFixture f;
        f.Width = 30;
        f.Height = 20;
        f.Bits = avif ? 10 : 8;
        f.Avif = avif;
        f.Orientation = 6;
        f.Rgb = testing::RampSamples(std::size_t{30} * 20 * 3, f.Bits, 6);
        std::string why;
        std::vector<std::uint8_t> bytes = testing::EncodeHeif(f, why);
        // Whether these formats can be written depends on the encoders present. Without one the
        // reason is printed and the row left out, so the test still runs for the others.
        if (bytes.empty()) {
            std::cout << "no encoder for " << (avif ? "AVIF" : "HEIF") << ": " << why << '\n';
            continue;
        }
        rows.push_back({avif ? "turned.avif" : "turned.heic", std::move(bytes), 0});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ASSERT_FALSE(row.Bytes.empty());
        const std::string path = (folder / row.Name).string();
        testing::WriteFile(path, row.Bytes);
        const LoadResult load = LoadBitmap(path);
        // The fixture itself must load, otherwise there would be no size or depth to hold the
        // probe against.
        ASSERT_EQ(load.Code, LoadCode::Ok) << load.Message;
        const ProbeResult probe = ProbeBitmap(path);
        ASSERT_EQ(probe.Code, LoadCode::Ok) << probe.Message;
        EXPECT_EQ(probe.Format, load.Format);
        EXPECT_EQ(probe.Header.Width, load.Bitmap.Width);
        EXPECT_EQ(probe.Header.Height, load.Bitmap.Height);
        EXPECT_EQ(probe.Header.BitsPerComponent, load.Bitmap.BitsPerComponent);
        if (row.Cut == 0) {
            continue;
        }
        const std::string cut = (folder / ("cut-" + row.Name)).string();
        testing::WriteFile(
            cut, std::vector<std::uint8_t>(row.Bytes.begin(),
                                           row.Bytes.end() - static_cast<std::ptrdiff_t>(row.Cut)));
        // Shows that the cut really damages the file, so that the probe's success below means it
        // got by with the header.
        EXPECT_NE(LoadBitmap(cut).Code, LoadCode::Ok);
        const ProbeResult cutProbe = ProbeBitmap(cut);
        ASSERT_EQ(cutProbe.Code, LoadCode::Ok) << cutProbe.Message;
        // Compared with the size of the whole file, since the cut one has no decoded bitmap to
        // compare with.
        EXPECT_EQ(cutProbe.Header.Width, load.Bitmap.Width);
        EXPECT_EQ(cutProbe.Header.Height, load.Bitmap.Height);
    }
}

TEST(ProbeBitmapTest, RefusesWhatTheHeaderShowsWithTheDecodersText) {
    const fs::path folder = testing::ScratchFolder("probe_refusals");
    struct Row {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
    };
    testing::BmpFixture bmp;
    bmp.Width = 3;
    bmp.Height = 2;
    bmp.Pixels = {1, 2, 3, 4, 5, 6};
    std::vector<std::uint8_t> cut = testing::WriteBmp(bmp);
    // Four bytes go from the end of the written file, while the header still describes the full
    // 3x2 picture.
    cut.resize(cut.size() - 4);
    // Starts as a copy of the small fixture, so whatever is not set again below is shared with it.
    testing::BmpFixture wide = bmp;
    wide.Width = 100000;
    wide.Height = 100000;
    wide.BitCount = 8;
    wide.Compression = 1;  // RLE8: the header claims the size, two bytes end the stream
    wide.Palette = {0, 0xFFFFFF};
    wide.Pixels.clear();
    wide.Rle = {0, 1};
    // Nothing at all, bytes that match no format, missing pixel data and a size too large to
    // accept: four refusals that the probe must word exactly as the decoder does.
    const std::vector<Row> rows = {
        {"empty.bmp", {}},
        {"text.tif", {'h', 'e', 'l', 'l', 'o'}},
        {"cut.bmp", cut},
        {"huge.bmp", testing::WriteBmp(wide)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string path = (folder / row.Name).string();
        testing::WriteFile(path, row.Bytes);
        const LoadResult load = LoadBitmap(path);
        const ProbeResult probe = ProbeBitmap(path);
        // The decoder has to refuse the row first; otherwise equal codes could simply mean that
        // both accepted it.
        ASSERT_NE(load.Code, LoadCode::Ok);
        EXPECT_EQ(probe.Code, load.Code);
        EXPECT_EQ(probe.Message, load.Message);
    }
    // Here the file does not exist at all, which must stay distinct from the empty file in the
    // table.
    const ProbeResult missing = ProbeBitmap((folder / "missing.tif").string());
    EXPECT_EQ(missing.Code, LoadCode::NoSuchFile);
}

TEST(ProbeBitmapTest, TiffLayoutAndOrientationFromTheDirectory) {
    const fs::path folder = testing::ScratchFolder("probe_tiff");
    testing::TiffFixture fixture;
    fixture.Width = 5;
    fixture.Height = 3;
    fixture.BitsPerSample = 16;
    fixture.SamplesPerPixel = 3;
    fixture.Photometric = 2;
    // 2 means that each colour has its own plane, which the probe reports as SeparatePlanes.
    fixture.PlanarConfig = 2;
    fixture.Orientation = 6;
    fixture.Compression = 5;  // LZW
    const fs::path path = folder / "planar.tif";
    // 5 * 3 pixels with 3 samples each make 45 values. They are all equal because only the
    // directory matters here.
    testing::WriteTiffFixture(path, fixture, std::vector<std::uint32_t>(5 * 3 * 3, 1000));
    const ProbeResult probe = ProbeBitmap(path.string());
    ASSERT_EQ(probe.Code, LoadCode::Ok) << probe.Message;
    EXPECT_EQ(probe.Format, FileFormat::Tiff);
    EXPECT_EQ(probe.Header.Width, 3);  // orientation 6 turns the picture
    EXPECT_EQ(probe.Header.Height, 5);
    EXPECT_EQ(probe.Header.BitsPerComponent, 16);
    EXPECT_EQ(probe.Header.Compression, "LZW");
    EXPECT_EQ(probe.Header.SeparatePlanes, true);
    EXPECT_EQ(probe.Header.Tiled, false);
    // The stored orientation is still reported although Width and Height above are already turned;
    // a caller that applied it again would swap the sides twice.
    EXPECT_EQ(probe.Header.Orientation, 6);
}

// Writes a small TIFF with libtiff whose camera data is split: maker and model in the main
// directory, exposure data in a separate EXIF directory that the main one points to. The probe
// must follow that pointer.
TEST(ProbeBitmapTest, TiffCameraFieldsFromItsExifDirectory) {
    const fs::path path = testing::ScratchFolder("probe_tiff_exif") / "camera.tif";
    {
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
        TIFFSetField(tif, TIFFTAG_MAKE, "Maker");
        TIFFSetField(tif, TIFFTAG_MODEL, "M10");
        // A placeholder: the offset of the EXIF directory is known only once that directory has
        // been written, and it is filled in further down.
        TIFFSetField(tif, TIFFTAG_EXIFIFD, std::uint64_t{0});
        // One row of 4 pixels with 3 bytes each, written for both lines of the image.
        std::uint8_t row[12] = {};
        TIFFWriteScanline(tif, row, 0, 0);
        TIFFWriteScanline(tif, row, 1, 0);
        // The main directory must be on disk before the EXIF one becomes current, because
        // TIFFCreateEXIFDirectory replaces the directory held in memory.
        TIFFWriteDirectory(tif);
        // The EXIF directory, then the main one pointed at it.
        TIFFCreateEXIFDirectory(tif);
        TIFFSetField(tif, EXIFTAG_EXPOSURETIME, 0.004);
        TIFFSetField(tif, EXIFTAG_FNUMBER, 5.6);
        TIFFSetField(tif, EXIFTAG_FOCALLENGTH, 35.0);
        const std::uint16_t iso = 400;
        // This tag holds an array, so libtiff wants a count and a pointer instead of a plain
        // value.
        TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, 1, &iso);
        TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, "2026:12:22 08:00:00");
        std::uint64_t exifOffset = 0;
        // Writes the EXIF directory without linking it into the chain of images, and returns its
        // position in exifOffset.
        TIFFWriteCustomDirectory(tif, &exifOffset);
        // Makes the main directory current again. Without this step the pointer would be set on
        // the EXIF directory, and the rewrite would not reach the main one.
        TIFFSetDirectory(tif, 0);
        TIFFSetField(tif, TIFFTAG_EXIFIFD, exifOffset);
        TIFFRewriteDirectory(tif);
        // Closing writes out what is pending and frees the handle, so it has to come before the
        // probe opens the file.
        TIFFClose(tif);
    }
    const ProbeResult probe = ProbeBitmap(path.string());
    ASSERT_EQ(probe.Code, LoadCode::Ok) << probe.Message;
    EXPECT_EQ(probe.Header.Width, 4);
    EXPECT_EQ(probe.Header.Camera.Make, "Maker");
    EXPECT_EQ(probe.Header.Camera.Model, "M10");
    EXPECT_EQ(probe.Header.Camera.ExposureSeconds, 0.004);
    EXPECT_EQ(probe.Header.Camera.FNumber, 5.6);
    EXPECT_EQ(probe.Header.Camera.FocalLengthMm, 35.0);
    EXPECT_EQ(probe.Header.Camera.Iso, 400);
    EXPECT_EQ(probe.Header.Camera.DateTime, "2026:12:22 08:00:00");
    // The image itself still decodes as before.
    EXPECT_EQ(LoadBitmap(path.string()).Code, LoadCode::Ok);
}

/// An APP1 payload "Exif\0\0" + a big-endian TIFF structure with the first IFD's Make, Model
/// and EXIF pointer, and an EXIF IFD with exposure time, f-number, ISO and focal length.
std::vector<std::uint8_t> ExifPayload() {
    // The 6-byte prefix, then the TIFF header: MM for big-endian, the number 42 and the offset 8
    // of the first directory, which follows directly.
    std::vector<std::uint8_t> b = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
    auto u16 = [&](std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    };
    // The high half goes first, and u16 puts the high byte first, so the whole value is
    // big-endian.
    auto u32 = [&](std::uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    };
    // Offsets are from the TIFF header (byte 6 of the payload).
    // IFD0 at 8: 3 entries (2 + 36 bytes) + next offset (4) = ends at 50.
    u16(3);
    // An entry is 12 bytes: tag, type, count and a 4-byte value field. Text counts its closing
    // zero, so "Maker" needs 6 bytes, does not fit the field and is stored elsewhere, with its
    // offset here.
    u16(0x010F), u16(2), u32(6), u32(50);  // Make "Maker\0" at 50
    // With its closing zero "M10" is exactly 4 bytes and stands in the field itself. The field is
    // written as zero and the letters are put in below.
    u16(0x0110), u16(2), u32(4), u32(0);   // Model "M10\0" inline
    u16(0x8769), u16(4), u32(1), u32(56);  // EXIF IFD at 56
    u32(0);
    // Skips the prefix (6), the TIFF header (8), the entry count (2), the first entry (12) and the
    // second entry's tag, type and count (8), which gives byte 36. The fourth byte of the field
    // stays 0 and ends the text.
    b[6 + 8 + 2 + 12 + 8] = 'M';
    b[6 + 8 + 2 + 12 + 9] = '1';
    b[6 + 8 + 2 + 12 + 10] = '0';
    for (const char c : std::string("Maker")) {
        b.push_back(static_cast<std::uint8_t>(c));
    }
    // Ends the name and brings the data to offset 50 + 6 = 56, where the pointer above says the
    // EXIF directory starts.
    b.push_back(0);
    // EXIF IFD at 56: 4 entries (2 + 48) + next (4) = ends at 110; rationals at 110, 118, 126.
    u16(4);
    // Type 5 is a fraction of two 32-bit numbers. Its 8 bytes never fit the value field, so the
    // three fractions are given by offset, 8 bytes apart.
    u16(0x829A), u16(5), u32(1), u32(110);  // 1/250 s
    u16(0x829D), u16(5), u32(1), u32(118);  // f/5.6
    // A 16-bit value sits at the start of the 4-byte field. In big-endian order that is the upper
    // half, so 400 is shifted and gives the bytes 01 90 00 00.
    u16(0x8827), u16(3), u32(1), u32(400u << 16);
    u16(0x920A), u16(5), u32(1), u32(126);  // 35 mm
    u32(0);
    // The fractions must follow in the order of their offsets: exposure at 110, f-number at 118,
    // focal length at 126. The payload then ends at 134, or 140 bytes with the prefix.
    u32(1), u32(250);
    u32(56), u32(10);
    u32(35), u32(1);
    return b;
}

TEST(ExifCameraFieldsTest, ReadsMakeModelAndExposure) {
    const std::vector<std::uint8_t> payload = ExifPayload();
    const CameraFields camera = ExifCameraFields(payload);
    EXPECT_EQ(camera.Make, "Maker");
    EXPECT_EQ(camera.Model, "M10");
    // Exact comparison works here: 1/250 is the same division as in the payload, and 56/10 in
    // double gives the value nearest to 5.6, which is also what the literal stands for.
    EXPECT_EQ(camera.ExposureSeconds, 1.0 / 250);
    EXPECT_EQ(camera.FNumber, 5.6);
    EXPECT_EQ(camera.Iso, 400);
    EXPECT_EQ(camera.FocalLengthMm, 35.0);
    // The payload has no date entry, so the field must stay unset and not turn into an empty text.
    EXPECT_FALSE(camera.DateTime.has_value());
}

TEST(ProbeBitmapTest, JpegCameraFieldsFromItsExifSegment) {
    const fs::path folder = testing::ScratchFolder("probe_jpeg");
    testing::JpegFixture fixture;
    fixture.Width = 16;
    fixture.Height = 8;
    // 16 * 8 pixels with 3 samples each, all mid-grey: the pixels do not matter, but the encoder
    // needs a full picture.
    fixture.Samples.assign(16 * 8 * 3, 128);
    // The same payload as in the direct test above, so a failure here alone points to how the
    // segment is found in the JPEG.
    fixture.App1 = ExifPayload();
    const std::string path = (folder / "camera.jpg").string();
    testing::WriteFile(path, testing::EncodeJpeg(fixture));
    const ProbeResult probe = ProbeBitmap(path);
    ASSERT_EQ(probe.Code, LoadCode::Ok) << probe.Message;
    EXPECT_EQ(probe.Header.Width, 16);
    EXPECT_EQ(probe.Header.Height, 8);
    EXPECT_EQ(probe.Header.Camera.Model, "M10");
    EXPECT_EQ(probe.Header.Camera.Iso, 400);
    EXPECT_EQ(probe.Header.Progressive, false);
}

TEST(ExifCameraFieldsTest, CutPayloadsReadNothingOutside) {
    // Every cut of the payload reads only what lies inside it: fields beyond the cut vanish.
    const std::vector<std::uint8_t> payload = ExifPayload();
    // Runs from no bytes at all to one less than the whole payload; the uncut one has its own
    // test.
    for (std::size_t size = 0; size < payload.size(); ++size) {
        SCOPED_TRACE(size);
        // A copy that ends exactly at the cut, so the removed bytes do not lie behind it in the
        // same buffer.
        const std::vector<std::uint8_t> cut(payload.begin(),
                                            payload.begin() + static_cast<std::ptrdiff_t>(size));
        const CameraFields camera = ExifCameraFields(cut);
        // 6 + 126 + 8 = 140 is the full length of the payload, since the focal length's fraction
        // comes last. Each size in this loop is below that, so the field is missing every time.
        if (size < 6 + 126 + 8) {
            EXPECT_FALSE(camera.FocalLengthMm.has_value());
        }
        // Offset 56 ends the maker's text and starts the EXIF directory. Below 62 bytes the text
        // is incomplete and the directory with the ISO value is not there at all.
        if (size < 6 + 56) {
            EXPECT_FALSE(camera.Make.has_value());
            EXPECT_FALSE(camera.Iso.has_value());
        }
    }
}

}  // namespace
}  // namespace levrano::imaging
