/*
 * Checks the GIF writer, which cuts a large picture into bands of rows that are compressed
 * separately and joined in one file. Pictures with repeatable content are encoded through
 * WriteGif, GifEncoding or GifBandedFile, and then read back by giflib, Qt and, where present,
 * PIL. Files too small to be split are compared byte for byte with the output of giflib's own
 * encoder. Other tests show that the bytes do not depend on the thread share, on encoding pictures
 * together or on reusing the tables. The layout of the bands is tested by itself, without pixels.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include <QImage>
#include <gif_lib.h>
#include <gtest/gtest.h>

#include "imaging/gif_file.h"
#include "imaging/raster_component.h"
#include "tests/support/samples.h"
#include "util/error.h"
#include "util/parallel.h"

namespace levrano::imaging {
namespace {

namespace fs = std::filesystem;

/// An indexed picture with its own storage.
struct Picture {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    // One byte a pixel, row after row from the top, Width * Height in all.
    std::vector<std::uint8_t> Indices;
    // At most 256 entries, since an index is one byte.
    std::vector<Colour> Palette;

    [[nodiscard]] IndexedPicture View() const { return {Width, Height, Indices, Palette}; }
};

enum class Pattern { Noise, Stripes, Smooth, Solid };

// The same arguments give the same picture each time. The number of colours must be from 1 to 256:
// zero would divide by zero, and more would not fit the one-byte index.
Picture MakePicture(std::int32_t width, std::int32_t height, int colours, Pattern pattern) {
    Picture p{width, height, {}, {}};
    for (int i = 0; i < colours; ++i) {
        const auto c = static_cast<std::uint32_t>(i);
        // Entry 1 is (37, 254, 11) and entry 2 is (74, 253, 22). Green alone differs for each
        // entry, so a swapped index changes the colour for the readers that only see colours.
        p.Palette.push_back(Rgb((c * 37) & 255, 255 - c, (c * 11) & 255));
    }
    p.Indices.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // The generator's output is fixed by the C++ standard, and the remainder is used below instead
    // of a library distribution, whose results may differ between libraries. The seed leaves out
    // the height and the pattern.
    std::mt19937 random(static_cast<unsigned>(width * 31 + colours));
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            int v = 0;
            switch (pattern) {
                case Pattern::Noise:
                    v = static_cast<int>(random() % static_cast<unsigned>(colours));
                    break;
                case Pattern::Stripes:
                    // Blocks 7 wide and 3 high whose index steps by one to the right and
                    // downwards. With 3 colours, x = 20, y = 4 gives 2+1 = 3, which wraps to 0.
                    v = ((x / 7) + (y / 3)) % colours;
                    break;
                // The random 0 to 2 moves each band's edge by up to two pixels: at y = 0, x = 89
                // falls in band 0 with a 0 and in band 1 with a 1 or 2.
                case Pattern::Smooth:
                    // Zone-map-like: wide bands of one index with a ragged edge.
                    v = ((x + y / 2 + static_cast<int>(random() % 3)) / 90) % colours;
                    break;
                case Pattern::Solid:
                    v = colours - 1;
                    break;
            }
            p.Indices[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(v);
        }
    }
    return p;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<char> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Output callback for giflib. UserData is the vector passed to EGifOpen, and the returned count
// tells giflib that all bytes were taken; a smaller one counts as a write error.
int AppendBytes(GifFileType* gif, const GifByteType* bytes, int length) {
    auto* out = static_cast<std::vector<char>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + length);
    return length;
}

/// The picture as giflib's own encoder writes it, one code stream from start to end.
std::vector<char> GiflibEncoding(const Picture& p) {
    // giflib writes into this vector through a pointer until the file is closed, so it has to
    // outlive gif.
    std::vector<char> bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, AppendBytes, &error);
    EXPECT_NE(gif, nullptr);
    // Selects the GIF89a signature. It has to come before the screen descriptor, since the
    // signature is written together with it.
    EGifSetGifVersion(gif, true);
    // The smallest power of two that holds the palette, with at least one bit: 1 colour gives 1, 5
    // give 3 and 256 give 8.
    int bits = 1;
    while ((std::size_t{1} << bits) < p.Palette.size()) {
        ++bits;
    }
    // GIF colour tables have a power of two entries, so the places after the palette are filled
    // with black: 5 colours take 8 entries.
    std::vector<GifColorType> colours(std::size_t{1} << bits, GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < p.Palette.size(); ++i) {
        colours[i] = {static_cast<GifByteType>(RedOf(p.Palette[i])),
                      static_cast<GifByteType>(GreenOf(p.Palette[i])),
                      static_cast<GifByteType>(BlueOf(p.Palette[i]))};
    }
    ColorMapObject* map = GifMakeMapObject(1 << bits, colours.data());
    EXPECT_EQ(EGifPutScreenDesc(gif, p.Width, p.Height, 8, 0, map), GIF_OK);
    EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, p.Width, p.Height, false, nullptr), GIF_OK);
    // EGifPutLine takes a pointer to non-const pixels, so each line is copied first and the
    // picture stays as it is.
    std::vector<GifPixelType> row(static_cast<std::size_t>(p.Width));
    for (std::int32_t y = 0; y < p.Height; ++y) {
        std::copy_n(p.Indices.data() + static_cast<std::size_t>(y) * row.size(), row.size(),
                    row.data());
        EXPECT_EQ(EGifPutLine(gif, row.data(), p.Width), GIF_OK);
    }
    // Closing writes the end of the file, so the bytes are complete only after this call. The map
    // is still ours and is freed separately.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return bytes;
}

/// Palette indices and palette as giflib decodes the file.
void ExpectGiflibReads(const Picture& p, const std::string& path) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    ASSERT_NE(gif, nullptr);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
    // The bands must form a single GIF image. One image per band could look the same on screen but
    // would fail here.
    ASSERT_EQ(gif->ImageCount, 1);
    const SavedImage& image = gif->SavedImages[0];
    EXPECT_EQ(image.ImageDesc.Width, p.Width);
    EXPECT_EQ(image.ImageDesc.Height, p.Height);
    EXPECT_TRUE(std::equal(p.Indices.begin(), p.Indices.end(), image.RasterBits));
    ASSERT_NE(gif->SColorMap, nullptr);
    // Only the picture's own entries are compared, as the table in the file can be longer because
    // of its filling up to a power of two.
    for (std::size_t i = 0; i < p.Palette.size(); ++i) {
        const GifColorType c = gif->SColorMap->Colors[i];
        EXPECT_EQ(Rgb(c.Red, c.Green, c.Blue), p.Palette[i]) << "entry " << i;
    }
    DGifCloseFile(gif, &error);
}

/// Qt turns GIFs into true colour: every pixel must be its palette colour.
void ExpectQtReads(const Picture& p, const std::string& path) {
    const QImage image(QString::fromStdString(path), "GIF");
    ASSERT_FALSE(image.isNull()) << "Qt cannot read " << path;
    ASSERT_EQ(image.width(), p.Width);
    ASSERT_EQ(image.height(), p.Height);
    // Only the first three differences are reported. One broken band could otherwise print
    // hundreds of thousands of lines.
    int mismatches = 0;
    for (std::int32_t y = 0; y < p.Height; ++y) {
        for (std::int32_t x = 0; x < p.Width; ++x) {
            const QRgb c = image.pixel(x, y);
            const Colour want = p.Palette[p.Indices[static_cast<std::size_t>(y) *
                                                        static_cast<std::size_t>(p.Width) +
                                                    static_cast<std::size_t>(x)]];
            const Colour got =
                Rgb(static_cast<std::uint32_t>(qRed(c)), static_cast<std::uint32_t>(qGreen(c)),
                    static_cast<std::uint32_t>(qBlue(c)));
            if (got != want && ++mismatches <= 3) {
                ADD_FAILURE() << "Qt decodes (" << x << ", " << y << ") as " << std::hex << got
                              << " instead of " << want;
            }
        }
    }
}

/// A python3 with PIL, if the machine has one.
std::string PythonWithPil() {
    // Tries the system's Python before the one on the PATH and takes the first that can import
    // PIL. Looking for Python alone would not do, because the module may be missing.
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        const std::string probe = std::string(python) + " -c 'import PIL' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) {
            return python;
        }
    }
    return "";
}

// PIL runs in a separate process, which writes the decoded indices and the palette to two files
// beside the GIF, where they are read back. Unlike the Qt check this compares indices, so two
// palette entries with the same colour could not hide a mix-up.
void ExpectPilReads(const std::string& python, const Picture& p, const std::string& path) {
    const std::string indices = path + ".indices";
    const std::string palette = path + ".palette";
    // Mode P means that PIL kept the palette indices. In any other mode tobytes would not give one
    // index a pixel, so the script stops and its exit code fails the check below.
    const std::string command =
        python +
        " -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "im.load(); assert im.mode == \"P\", im.mode; "
        "open(sys.argv[2], \"wb\").write(im.tobytes()); "
        "open(sys.argv[3], \"wb\").write(bytes(im.getpalette()))' '" +
        path + "' '" + indices + "' '" + palette + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<char> gotIndices = FileBytes(indices);
    ASSERT_EQ(gotIndices.size(), p.Indices.size());
    // The bytes were read as char, which may be signed: index 200 would then be -56 and never
    // equal without the cast.
    EXPECT_TRUE(
        std::equal(p.Indices.begin(), p.Indices.end(), gotIndices.begin(),
                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    const std::vector<char> gotPalette = FileBytes(palette);
    // PIL may return more entries than the picture has, at three bytes each, so a longer palette
    // is accepted.
    ASSERT_GE(gotPalette.size(), 3 * p.Palette.size());
    for (std::size_t i = 0; i < p.Palette.size(); ++i) {
        const auto c = [&](std::size_t k) {
            return static_cast<std::uint32_t>(static_cast<std::uint8_t>(gotPalette[3 * i + k]));
        };
        EXPECT_EQ(Rgb(c(0), c(1), c(2)), p.Palette[i]) << "entry " << i;
    }
}

struct EncoderCase {
    // Used both in the failure trace and as the name of the file written.
    const char* Name;
    std::int32_t Width;
    std::int32_t Height;
    int Colours;
    Pattern Kind;
};

// Small pictures are one code stream; these are large enough to be split into bands, with
// bands ending at every code width and in the middle of a table reset.
constexpr EncoderCase kBandedCases[] = {
    {"noise16", 1201, 900, 16, Pattern::Noise},   {"noise256", 1024, 700, 256, Pattern::Noise},
    {"noise2", 1500, 601, 2, Pattern::Noise},     {"stripes3", 997, 1100, 3, Pattern::Stripes},
    {"smooth13", 2000, 600, 13, Pattern::Smooth}, {"solid1", 3000, 400, 1, Pattern::Solid},
    {"tall", 17, 65535, 5, Pattern::Noise},
};

// Three independent decoders read each file, as one decoder alone might accept a stream that
// others reject, above all where one band ends and the next begins.
TEST(GifEncoder, BandedFilesDecodeToTheSamePixelsAndPaletteEverywhere) {
    const fs::path folder = testing::ScratchFolder("gif_banded");
    const std::string python = PythonWithPil();
    for (const EncoderCase& c : kBandedCases) {
        SCOPED_TRACE(c.Name);
        const Picture p = MakePicture(c.Width, c.Height, c.Colours, c.Kind);
        const std::string path = (folder / (std::string(c.Name) + ".gif")).string();
        WriteGif(path, p.View());
        ExpectGiflibReads(p, path);
        ExpectQtReads(p, path);
        if (!python.empty()) {
            ExpectPilReads(python, p, path);
        }
        // Each band starts with an empty table: a few per cent, or a couple of KiB where the
        // whole picture compresses to almost nothing.
        const auto ours = static_cast<double>(fs::file_size(path));
        const auto single = static_cast<double>(GiflibEncoding(p).size());
        // With a giflib size of 100000 bytes the limit is 103000 + 2048 = 105048. The fixed part
        // counts for the solid picture, where 3 per cent of a tiny file is almost nothing.
        EXPECT_LE(ours, single * 1.03 + 2048) << "giflib: " << single << " bytes";
    }
    // Comes last on purpose: the giflib and Qt checks have already run for each case, and the skip
    // only makes the missing PIL check visible.
    if (python.empty()) {
        GTEST_SKIP() << "no python3 with PIL: checked with giflib and Qt only";
    }
}

// A file's share of the cores (several files written at once) changes how many threads
// compress it, never its bytes.
TEST(GifEncoder, AFilesBytesDoNotDependOnItsShareOfTheCores) {
    const fs::path folder = testing::ScratchFolder("gif_share");
    const Picture p = MakePicture(1500, 900, 16, Pattern::Smooth);
    const std::string all = (folder / "all.gif").string();
    const std::string one = (folder / "one.gif").string();
    WriteGif(all, p.View());
    {
        // The share is held by a scoped object, so the second write has to stay inside this block.
        const util::WorkerShare oneThread(1);
        WriteGif(one, p.View());
    }
    auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    };
    const std::vector<char> a = bytes(all);
    // Two unreadable files would both give empty vectors and compare as equal.
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == bytes(one));
}

TEST(GifEncoder, PicturesEncodedTogetherAreTheFilesEachGivesAlone) {
    const fs::path folder = testing::ScratchFolder("gif_together");
    // Banded and single-band pictures of unequal sizes, so that bands of different lengths are
    // compressed in pairs, and one picture the format cannot hold among them.
    std::vector<Picture> pictures = {
        MakePicture(1201, 900, 16, Pattern::Noise), MakePicture(300, 200, 5, Pattern::Noise),
        MakePicture(2000, 600, 13, Pattern::Smooth), MakePicture(1500, 700, 5, Pattern::Stripes),
        MakePicture(17, 65535, 3, Pattern::Noise)};
    // Palette entries 0..4 in use; one pixel deep inside a middle band names entry 9.
    Picture& bad = pictures[3];
    // Pixel 525003 of 1500x700 is row 350, x = 3. It is changed before the views are made, so the
    // encoding and the single write below get the same broken picture.
    bad.Indices[bad.Indices.size() / 2 + 3] = 9;
    std::vector<std::string> names;
    std::vector<IndexedPicture> views;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        names.push_back((folder / ("together" + std::to_string(i) + ".gif")).string());
        views.push_back(pictures[i].View());
    }
    // One encoding takes all five pictures, and WriteTo then writes the one with the given
    // position. The broken picture must not spoil its neighbours.
    GifEncoding encoding(names, views);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(names[i]);
        if (i == 3) {
            try {
                // The descriptor -1 is not an open file. The expected message is about the
                // palette, so the bad pixel has to be reported before anything is written.
                encoding.WriteTo(i, -1);
                ADD_FAILURE() << "a pixel beyond the palette was written";
            } catch (const LevranoError& e) {
                EXPECT_NE(std::string(e.what()).find("Cannot write GIF file '" + names[i] +
                                                     "': a pixel uses palette entry 9 of 5"),
                          std::string::npos)
                    << e.what();
            }
            EXPECT_THROW(WriteGif(names[i] + ".alone", views[i]), LevranoError);
            // A picture that is refused must not leave an empty or half-written file behind.
            EXPECT_FALSE(fs::exists(names[i] + ".alone"));
            continue;
        }
        // WriteTo gets an open descriptor, and opening and closing it stays with the caller.
        // O_TRUNC removes what an earlier run left, which would otherwise remain after the end of
        // a shorter file.
        const int fd = ::open(names[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        encoding.WriteTo(i, fd);
        ::close(fd);
        const std::string alone = names[i] + ".alone.gif";
        WriteGif(alone, views[i]);
        EXPECT_EQ(FileBytes(names[i]), FileBytes(alone));
        // Equal bytes only show that both ways agree, so giflib also confirms that the file holds
        // the right picture.
        ExpectGiflibReads(pictures[i], names[i]);
    }
}

// The bands follow the picture's size alone: a file's bytes are the same on every machine, and
// a band of a huge picture is as small as one of a photo, so that memory stays flat.
TEST(GifBandedFile, BandsHoldAtMostAMegapixelWhateverThePictureSize) {
    struct Size {
        std::int32_t Width;
        std::int32_t Height;
    };
    const std::vector<Colour> palette = {Rgb(0, 0, 0), Rgb(255, 255, 255)};
    // 700x700 is 490000 pixels, just below the half megapixel from which a picture may be split;
    // 65535x9 is 589815, just above it. 65535 is the longest side a GIF can have. Only sizes are
    // passed and no pixels, so even the largest case needs no picture in memory.
    for (const Size size : {Size{700, 700}, Size{1500, 1000}, Size{6000, 4000}, Size{24000, 16000},
                            Size{65535, 9}, Size{17, 65535}, Size{65535, 65535}}) {
        SCOPED_TRACE(std::to_string(size.Width) + "x" + std::to_string(size.Height));
        const GifBandedFile file("bands", size.Width, size.Height, palette);
        ASSERT_EQ(file.BandCount(), GifBandedFile::BandsOf(size.Width, size.Height));
        // Widened before multiplying, because 65535 * 65535 is about 4.29 billion and does not fit
        // 32 bits.
        const auto pixels = static_cast<std::int64_t>(size.Width) * size.Height;
        if (pixels < (std::int64_t{1} << 19)) {
            EXPECT_EQ(file.BandCount(), 1u);  // one code stream, as giflib writes it
        }
        // The row where the next band has to begin. Each band must start where the last one ended
        // and hold at least one row, and the final value must be the height, so no row is missing
        // or coded twice.
        std::int32_t row = 0;
        for (std::size_t band = 0; band < file.BandCount(); ++band) {
            const auto [first, end] = file.BandRows(band);
            ASSERT_EQ(first, row) << "band " << band;
            ASSERT_GT(end, first) << "band " << band;
            if (file.BandCount() > 1) {
                // The limit is 1048576 pixels. At a width of 6000 that allows 174 rows, and at
                // 65535 it allows 16.
                EXPECT_LE(static_cast<std::int64_t>(end - first) * size.Width,
                          std::int64_t{1} << 20)
                    << "band " << band;
            }
            // Only the last band may differ from BandHeight, as it takes the rows that are left.
            if (band + 1 < file.BandCount()) {
                EXPECT_EQ(end - first, GifBandedFile::BandHeight(size.Width, size.Height));
            }
            row = end;
        }
        EXPECT_EQ(row, size.Height);
    }
}

TEST(GifEncoder, BandsCompressedInOneScratchGiveTheFilesOfFreshTables) {
    const fs::path folder = testing::ScratchFolder("gif_scratch");
    // Noise fills and resets the tables; the code sizes differ from picture to picture, so the
    // same tables are resized and used again, and pictures of equal code size go in pairs.
    const std::vector<Picture> pictures = {
        MakePicture(1201, 900, 16, Pattern::Noise), MakePicture(1201, 900, 3, Pattern::Noise),
        MakePicture(1500, 700, 5, Pattern::Stripes), MakePicture(1201, 900, 16, Pattern::Smooth),
        MakePicture(1201, 900, 16, Pattern::Noise)};
    std::vector<GifBandedFile> files;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        files.emplace_back("scratch" + std::to_string(i), pictures[i].Width, pictures[i].Height,
                           pictures[i].Palette);
        // A picture with a single band would not show whether tables are reused properly between
        // bands.
        ASSERT_GT(files.back().BandCount(), 1u);
    }
    // The pixels of one band as a view into the picture's indices: first * width is the offset of
    // its first row, and end is one past its last row.
    const auto bandPixels = [&](std::size_t i, std::size_t band) {
        const auto [first, end] = files[i].BandRows(band);
        const auto width = static_cast<std::size_t>(pictures[i].Width);
        return std::span<const std::uint8_t>(pictures[i].Indices)
            .subspan(static_cast<std::size_t>(first) * width,
                     static_cast<std::size_t>(end - first) * width);
    };
    // Shared by all calls below, so anything a band leaves in the tables would show up in the
    // bytes of a later one.
    GifScratch scratch;
    // Bands are the outer loop, so the tables go from one picture to the next after each call.
    // Pictures 0 and 1 go together with 16 and 3 colours, then 2 and 3 with 5 and 16, and picture
    // 4 goes alone.
    for (std::size_t band = 0; band < files.front().BandCount(); ++band) {
        for (std::size_t i = 0; i + 1 < files.size(); i += 2) {
            // A pair is compressed only where both files have the band. The check of equal band
            // counts further down makes sure that nothing was left out this way.
            if (band < files[i].BandCount() && band < files[i + 1].BandCount()) {
                GifBandedFile::CompressPair(files[i], band, bandPixels(i, band), &files[i + 1],
                                            band, bandPixels(i + 1, band), &scratch);
            }
        }
        // The null pointer says that there is no second picture; its band number and empty pixels
        // are then only fillers.
        GifBandedFile::CompressPair(files.back(), band, bandPixels(files.size() - 1, band), nullptr,
                                    0, {}, &scratch);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(files[i].BandCount(), files.front().BandCount());
        const std::string banded = (folder / ("banded" + std::to_string(i) + ".gif")).string();
        const std::string whole = (folder / ("whole" + std::to_string(i) + ".gif")).string();
        const int fd = ::open(banded.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Needs all bands of the file to be compressed already, which the loops above have done.
        files[i].WriteTo(fd, banded);
        ::close(fd);
        WriteGif(whole, pictures[i].View());
        // Pictures 0 and 4 are identical, since size, colours and pattern match. One is the first
        // to use the scratch and the other comes after all the rest, and both must give the same
        // file.
        EXPECT_EQ(FileBytes(banded), FileBytes(whole));
    }
}

TEST(GifEncoder, AnEncodingNobodyWritesStopsCleanly) {
    // A write that fails before the files are written drops the encoding mid-way.
    const Picture p = MakePicture(3000, 2000, 16, Pattern::Noise);
    // The names only label the pictures here; the test itself opens no file called unwritten.gif.
    const std::vector<std::string> names(3, "unwritten.gif");
    const std::vector<IndexedPicture> views(3, p.View());
    for (int i = 0; i < 3; ++i) {
        // Destroyed at the end of each pass without a call to WriteTo, with three pictures of 6
        // million pixels each still waiting to be written.
        const GifEncoding encoding(names, views);
    }
    GifEncoding encoding(names, views);
    const fs::path path = testing::ScratchFolder("gif_unwritten") / "last.gif";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Writes the third picture without asking for the first two, so pictures need not be taken in
    // order or completely. The encoding is then dropped with two of them unwritten.
    encoding.WriteTo(2, fd);
    ::close(fd);
    ExpectGiflibReads(p, path.string());
}

// The largest case has 250000 pixels, below the 524288 under which a picture is one band, so there
// is a single code stream to compare. Equal bytes mean that the headers, the colour table and each
// code match giflib's choices, not just that the picture decodes alike.
TEST(GifEncoder, SmallPicturesAreByteForByteWhatGiflibWrites) {
    const fs::path folder = testing::ScratchFolder("gif_single_stream");
    // Noise fills the table quickly (resets at every code width), a solid picture makes the
    // longest strings, one pixel the shortest stream.
    constexpr EncoderCase kCases[] = {
        {"noise2", 300, 200, 2, Pattern::Noise},     {"noise5", 301, 199, 5, Pattern::Noise},
        {"noise256", 320, 240, 256, Pattern::Noise}, {"stripes", 255, 255, 18, Pattern::Stripes},
        {"smooth", 480, 300, 11, Pattern::Smooth},   {"solid", 500, 500, 4, Pattern::Solid},
        {"pixel", 1, 1, 1, Pattern::Solid},          {"column", 1, 3000, 3, Pattern::Noise},
    };
    for (const EncoderCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        const Picture p = MakePicture(c.Width, c.Height, c.Colours, c.Kind);
        const std::string path = (folder / (std::string(c.Name) + ".gif")).string();
        WriteGif(path, p.View());
        EXPECT_EQ(FileBytes(path), GiflibEncoding(p));
    }
}

}  // namespace
}  // namespace levrano::imaging
