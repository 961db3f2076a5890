/*
 * Writes small raw images as DNG files through libtiff and makes the sample data that fills them.
 * A test describes the image in a fixture, either a colour filter mosaic or linear pixels, builds
 * a sample vector to match and hands both to the writer. The fixture's dimensions tie the two
 * together: a vector of the wrong length is refused. Failures are reported through gtest and end
 * the writing early, but the calling test carries on.
 */
#include "tests/support/dng_fixture.h"

#include <array>
#include <memory>

#include <gtest/gtest.h>
#include <tiffio.h>

namespace levrano::testing {
namespace {

// Lets unique_ptr close the file on each way out of WriteDngFixture, early returns included.
// TIFFClose also writes out what libtiff still holds, such as the tag directory, so the file is
// complete only after the function has returned.
struct TiffClose {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

}  // namespace

void WriteDngFixture(const std::filesystem::path& path, const DngFixture& fixture,
                     const std::vector<std::uint16_t>& samples) {
    // A mosaic has one sample per site, so LinearRawSamples counts only when LinearRaw is set. A
    // 4x4 mosaic needs 16 samples; a 4x4 linear image with three per pixel needs 48.
    const std::uint16_t perPixel = fixture.LinearRaw ? fixture.LinearRawSamples : 1;
    // Width is widened first so that the product is computed in size_t. The check also keeps the
    // row copies below inside the vector.
    if (samples.size() != std::size_t{fixture.Width} * fixture.Height * perPixel) {
        ADD_FAILURE() << "DNG fixture: " << samples.size() << " samples for " << fixture.Width
                      << "x" << fixture.Height;
        return;
    }
    std::unique_ptr<TIFF, TiffClose> tiff(TIFFOpen(path.c_str(), "w"));
    if (!tiff) {
        ADD_FAILURE() << "cannot write " << path;
        return;
    }
    TIFF* t = tiff.get();
    const std::array<std::uint8_t, 4> version{1, 4, 0, 0};
    // Both repeat dimensions are stored as rows, then columns, while the fixture lists width
    // before height.
    const std::array<std::uint16_t, 2> cfaDim{fixture.CfaHeight, fixture.CfaWidth};
    const std::array<std::uint16_t, 2> blackDim{fixture.BlackRepeatHeight,
                                                fixture.BlackRepeatWidth};
    const std::array<float, 9> colorMatrix{1.0F, 0.0F, 0.0F, 0.0F, 1.0F, 0.0F, 0.0F, 0.0F, 1.0F};
    const std::array<float, 3> neutral{1.0F, 1.0F, 1.0F};
    // TIFFSetField is variadic, so the compiler cannot check the arguments against the tag: each
    // must have the type libtiff expects for it. It returns 1 on success, and after the first
    // refusal `ok` skips the remaining calls.
    bool ok = TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_IMAGEWIDTH, fixture.Width) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_IMAGELENGTH, fixture.Height) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, perPixel) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE) == 1;
    // 34892 is the LinearRaw interpretation, 32803 a colour filter array.
    ok = ok && TIFFSetField(t, TIFFTAG_PHOTOMETRIC, fixture.LinearRaw ? 34892 : 32803) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_ROWSPERSTRIP,
                            fixture.RowsPerStrip == 0 ? fixture.Height : fixture.RowsPerStrip) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_MAKE, fixture.Make.c_str()) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_MODEL, fixture.Model.c_str()) == 1;
    if (fixture.Orientation != 0) {
        ok = ok && TIFFSetField(t, TIFFTAG_ORIENTATION, fixture.Orientation) == 1;
    }
    ok = ok && TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL,
                            (fixture.Make + " " + fixture.Model).c_str()) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_DNGVERSION, version.data()) == 1;
    if (!fixture.LinearRaw) {
        ok = ok && TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, cfaDim.data()) == 1;
        ok = ok && TIFFSetField(t, TIFFTAG_CFAPATTERN, static_cast<int>(fixture.CfaPattern.size()),
                                fixture.CfaPattern.data()) == 1;
    }
    ok = ok && TIFFSetField(t, TIFFTAG_BLACKLEVELREPEATDIM, blackDim.data()) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_BLACKLEVEL, static_cast<int>(fixture.BlackLevel.size()),
                            fixture.BlackLevel.data()) == 1;
    std::uint32_t white = fixture.WhiteLevel;
    ok = ok && TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &white) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, colorMatrix.data()) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral.data()) == 1;
    ok = ok && TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21) == 1;
    if (fixture.MarginTop + fixture.MarginLeft + fixture.MarginBottom + fixture.MarginRight != 0) {
        // ActiveArea holds edges, not margins: top, left, then the first row and column past the
        // visible area. For 12x10 with margins of 1 at top and bottom and 2 at left and right, it
        // is {1, 2, 9, 10}.
        const std::array<std::uint32_t, 4> active{fixture.MarginTop, fixture.MarginLeft,
                                                  fixture.Height - fixture.MarginBottom,
                                                  fixture.Width - fixture.MarginRight};
        ok = ok && TIFFSetField(t, TIFFTAG_ACTIVEAREA, active.data()) == 1;
    }
    if (!ok) {
        ADD_FAILURE() << "libtiff refused a DNG tag for " << path;
        return;
    }
    const std::size_t rowSamples = std::size_t{fixture.Width} * perPixel;
    std::vector<std::uint16_t> row(rowSamples);
    for (std::uint32_t y = 0; y < fixture.Height; ++y) {
        // TIFFWriteScanline takes a non-const buffer, so each row goes through a scratch copy and
        // the caller's samples stay untouched.
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(y * rowSamples), rowSamples,
                    row.begin());
        if (TIFFWriteScanline(t, row.data(), y, 0) != 1) {
            ADD_FAILURE() << "libtiff refused row " << y << " of " << path;
            return;
        }
    }
}

DngFixture SensorDng(std::uint32_t width, std::uint32_t height, float black, std::uint32_t white) {
    DngFixture dng;
    dng.Width = width;
    dng.Height = height;
    // The single level fits the default 1x1 black repeat; a larger repeat needs one level per
    // position.
    dng.BlackLevel = {black};
    dng.WhiteLevel = white;
    return dng;
}

std::vector<std::uint16_t> SiteSamples(
    const DngFixture& dng,
    const std::function<std::uint16_t(std::uint32_t x, std::uint32_t y, int site)>& value) {
    std::vector<std::uint16_t> samples;
    samples.reserve(std::size_t{dng.Width} * dng.Height);
    for (std::uint32_t y = 0; y < dng.Height; ++y) {
        for (std::uint32_t x = 0; x < dng.Width; ++x) {
            // The low bits of y and x pick the place in the cell: x = 3, y = 2 gives 0 * 2 + 1 =
            // site 1. Margins do not shift this, as x and y count from the corner of the full
            // image.
            samples.push_back(value(x, y, static_cast<int>((y & 1) * 2 + (x & 1))));
        }
    }
    return samples;
}

std::vector<std::uint16_t> BoxedSiteSamples(const DngFixture& dng,
                                            const std::array<std::uint16_t, 4>& base,
                                            const std::vector<SiteBox>& boxes) {
    return SiteSamples(dng, [&](std::uint32_t x, std::uint32_t y, int site) {
        std::uint16_t value = base[static_cast<std::size_t>(site)];
        // The loop does not stop at the first hit, which is what lets a later box override an
        // earlier one. A box whose Left equals its Right covers nothing.
        for (const SiteBox& box : boxes) {
            if (x >= box.Left && x < box.Right && y >= box.Top && y < box.Bottom) {
                value = box.Values[static_cast<std::size_t>(site)];
            }
        }
        return value;
    });
}

// LinearRawSamples keeps its default of 3, so the samples PixelSamples makes fit this fixture; the
// black level stays 0.
DngFixture LinearDng(std::uint32_t width, std::uint32_t height) {
    DngFixture dng;
    dng.Width = width;
    dng.Height = height;
    dng.LinearRaw = true;
    dng.WhiteLevel = 65535;
    return dng;
}

std::vector<std::uint16_t> PixelSamples(
    const DngFixture& dng, const std::function<std::array<std::uint16_t, 3>(std::uint32_t)>& rgb) {
    std::vector<std::uint16_t> samples;
    samples.reserve(std::size_t{dng.Width} * dng.Height * 3);
    // In an image 4 wide, i = 6 is the pixel at x = 2, y = 1. Three values are added per pixel
    // whatever LinearRawSamples says, so WriteDngFixture would refuse the result for a one-sample
    // fixture.
    for (std::uint32_t i = 0; i < dng.Width * dng.Height; ++i) {
        const std::array<std::uint16_t, 3> pixel = rgb(i);
        samples.insert(samples.end(), pixel.begin(), pixel.end());
    }
    return samples;
}

}  // namespace levrano::testing
