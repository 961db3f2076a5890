// Maps of a picture that is not held (read again from its file, band by band) against the maps
// of the same picture held whole.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis_state.h"
#include "analysis/histogram.h"
#include "analysis/image_loading.h"
#include "imaging/gif_file.h"
#include "tests/imaging/jpeg_fixture.h"
#include "tests/support/bmp_fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/recording_host.h"
#include "tests/support/samples.h"
#include "tests/support/tiff_fixture.h"
#include "zones/zone_maps.h"
#include "zones/zone_names.h"

namespace levrano::zones {
namespace {

namespace fs = std::filesystem;
using testing::RecordingHost;

// Big enough for several groups of bands of the maps, with heights and widths that divide into
// nothing, and every channel varying on its own.
constexpr std::uint32_t kWidth = 1601;
// With these numbers the last piece of each layout comes out short: 1203 rows make 171 strips of 7
// and one of 6, or 18 strips of 64 and one of 51.
constexpr std::uint32_t kHeight = 1203;

// The modulus keeps the value in 0..top, so top must be below the largest 32-bit value or the
// divisor becomes 0. The factors and the shift depend on c, which makes the channels differ: at x
// = 10, y = 20 with top 255 they are 30 + 100 + 12 = 142, then 186, then 233.
std::uint32_t Sample(std::uint32_t x, std::uint32_t y, std::uint32_t c, std::uint32_t top) {
    const std::uint32_t v = (x * (3 + c) + y * (5 + 2 * c) + ((x * y) >> (4 + c))) % (top + 1);
    return v;
}

void WriteTiff(const fs::path& path) {
    testing::TiffFixture fixture = testing::Rgb16Tiff(kWidth, kHeight);
    fixture.RowsPerStrip = 7;
    fixture.Compression = 5;  // LZW: decoded strip by strip
    std::vector<std::uint32_t> samples;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                // 37 is odd, so multiplying modulo 65536 only reorders the 16-bit values and loses
                // none, while neighbours move 37 apart: 2000 becomes 74000 - 65536 = 8464 and 2001
                // becomes 8501. The product stays far below 32 bits.
                samples.push_back(Sample(x, y, c, 65535) * 37 % 65536);
            }
        }
    }
    testing::WriteTiffFixture(path, fixture, samples);
}

void WriteTiledTiff(const fs::path& path) {
    testing::TiffFixture fixture = testing::Rgb16Tiff(kWidth, kHeight);
    // Overrides the depth the fixture came with; the samples below are made with a top of 255 to
    // match, and the two must change together.
    fixture.BitsPerSample = 8;
    // 1601 by 1203 needs 15 tiles across and 13 down. The last column covers just 33 pixels of the
    // picture and the last row 51, so partly filled tiles are read too.
    fixture.TileWidth = 112;
    fixture.TileLength = 96;
    std::vector<std::uint32_t> samples;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                samples.push_back(Sample(x, y, c, 255));
            }
        }
    }
    testing::WriteTiffFixture(path, fixture, samples);
}

void WritePlanarTiff(const fs::path& path) {
    testing::TiffFixture fixture = testing::Rgb16Tiff(kWidth, kHeight);
    // In TIFF the value 2 stores each channel in a plane of its own, so a reader has to gather one
    // row of pixels from three places. The samples are still listed pixel by pixel here, as for
    // the other fixtures.
    fixture.PlanarConfig = 2;
    fixture.RowsPerStrip = 64;
    std::vector<std::uint32_t> samples;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                // Twelve-bit values moved to the top of the 16-bit range: the largest is 4095 * 16
                // = 65520, and each one is a multiple of 16.
                samples.push_back(Sample(x, y, c, 4095) * 16);
            }
        }
    }
    testing::WriteTiffFixture(path, fixture, samples);
}

// JPEG is lossy, so the file does not give back exactly these samples. That does no harm, since
// the held and the streamed picture are both decoded from this same file and never compared with
// the samples.
void WriteJpeg(const fs::path& path) {
    testing::JpegFixture fixture;
    fixture.Width = static_cast<int>(kWidth);
    fixture.Height = static_cast<int>(kHeight);
    fixture.RestartRows = 3;  // decoded in bands at once
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                fixture.Samples.push_back(static_cast<std::uint8_t>(Sample(x, y, c, 255)));
            }
        }
    }
    testing::WriteFile(path.string(), testing::EncodeJpeg(fixture));
}

void WritePng(const fs::path& path) {
    testing::PngFixture fixture;
    fixture.Width = kWidth;
    fixture.Height = kHeight;
    fixture.BitDepth = 16;
    // PNG colour type 2 is RGB without alpha or palette, hence three samples for each pixel.
    fixture.ColourType = 2;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                fixture.Samples.push_back(static_cast<std::uint16_t>(Sample(x, y, c, 65535)));
            }
        }
    }
    testing::WriteFile(path.string(), testing::EncodePng(fixture));
}

// The file analysed as the command line does it, the picture held or not.
void Analyse(const fs::path& file, bool streamed,
             const std::optional<analysis::ImageRegion>& region, analysis::AnalysisState& state) {
    // The ASSERT macros return from this function only, which is why it is void and hands its
    // result back through state. Callers must check HasFatalFailure before they use the state.
    RecordingHost host;
    if (streamed) {
        ASSERT_EQ(analysis::StreamImageFile(state, host, file.string()),
                  analysis::StreamOpening::Streamed);
        ASSERT_NE(state.Stream, nullptr) << "the picture was not streamed";
        // With no pixels held, the maps made later from this state cannot come from memory by
        // mistake, which would make the comparison meaningless.
        ASSERT_TRUE(state.Bitmap.Empty());
    } else {
        ASSERT_EQ(analysis::DecodeImageFile(state, host, file.string()), analysis::Outcome::Done);
        ASSERT_FALSE(state.Bitmap.Empty());
    }
    // Set after the file is opened and before the analysis, so that the thresholds and the maps
    // rest on the same part of the picture.
    state.Region = region;
    ASSERT_EQ(analysis::ProcessLoadedImage(state, host), analysis::Outcome::Done);
}

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened gives an
// empty string, so two missing files would compare equal; the tests therefore also expect the
// contents not to be empty.
std::string FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One run of the map making, in a form that can be compared. Files follows the order of
// kMapLetters, so Files[i] is the map of kMapLetters[i]; Record holds the calls the host received,
// with messages shortened.
struct Made {
    std::vector<std::string> Files;
    std::vector<RecordingHost::Call> Record;
    ZoneShares Shares;
};

Made MakeMaps(const analysis::AnalysisState& state, const fs::path& image, const fs::path& folder,
              ZoneMapFormat format) {
    Made made;
    fs::create_directories(folder);
    RecordingHost host;
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. After
    // a failure the function goes on, and a map that was not written shows up as an empty entry in
    // Files.
    EXPECT_EQ(CalculateEVZones(state, host, image.string(), true, true, folder.string(), format,
                               &made.Shares),
              analysis::Outcome::Done)
        << "the maps were not made";
    for (const char letter : kMapLetters) {
        made.Files.push_back(FileBytes(ZoneMapName(image.string(), letter, folder.string(), nullptr,
                                                   ZoneMapExtension(format))));
    }
    made.Record = host.calls;
    for (auto& entry : made.Record) {
        // The closing message names the folder.
        if (entry.Kind == "message") {
            // Keeps the text before the first colon, since the held and the streamed maps go to
            // different folders. Without a colon, find returns npos and the whole text stays.
            entry.Text = entry.Text.substr(0, entry.Text.find(':'));
        }
    }
    return made;
}

// One kind of file to test. Name becomes part of the test's name and of its scratch folder, so it
// must be unique and made of letters, digits or underscores; Extension includes the dot.
struct StreamedCase {
    const char* Name;
    const char* Extension;
    std::function<void(const fs::path&)> Write;
};

class StreamedZoneMaps : public ::testing::TestWithParam<StreamedCase> {};

TEST_P(StreamedZoneMaps, AreTheHeldPicturesMapsWithAndWithoutRegion) {
    const StreamedCase& c = GetParam();
    const fs::path folder = testing::ScratchFolder("streamed-maps-" + std::string(c.Name));
    const fs::path image = folder / ("picture" + std::string(c.Extension));
    c.Write(image);
    // The region starts at 37, 23, which is inside a tile of 112 by 96 and inside a strip of 7
    // rows (23 = 3 * 7 + 2), so decoded pieces have to be cut at its edges.
    const std::optional<analysis::ImageRegion> regions[] = {
        std::nullopt, analysis::ImageRegion{37, 23, 1501, 1111}};
    for (const auto& region : regions) {
        SCOPED_TRACE(region ? "region" : "whole image");
        // New states for each region, so that thresholds found for the whole image cannot carry
        // over into the run with a region.
        analysis::AnalysisState held;
        analysis::AnalysisState streamed;
        Analyse(image, false, region, held);
        Analyse(image, true, region, streamed);
        // A failed ASSERT in Analyse ended only that call; without this check the maps would be
        // made from a state that was never analysed.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        for (const ZoneMapFormat format : {ZoneMapFormat::Gif, ZoneMapFormat::Png}) {
            SCOPED_TRACE(format == ZoneMapFormat::Gif ? "GIF" : "PNG");
            const Made fromHeld = MakeMaps(held, image, folder / "held", format);
            const Made fromStream = MakeMaps(streamed, image, folder / "streamed", format);
            for (std::size_t i = 0; i < kMapCount; ++i) {
                EXPECT_FALSE(fromHeld.Files[i].empty());
                // Compared inside EXPECT_TRUE so that a difference prints the map's letter and not
                // the bytes of two image files.
                EXPECT_TRUE(fromHeld.Files[i] == fromStream.Files[i])
                    << "map " << kMapLetters[i] << " differs";
            }
            EXPECT_EQ(fromHeld.Shares.PixelsPerMap, fromStream.Shares.PixelsPerMap);
            // The sizes must agree before the loop, which uses one index for both lists; ASSERT
            // stops the test before it could read past the shorter one.
            ASSERT_EQ(fromHeld.Shares.Rows.size(), fromStream.Shares.Rows.size());
            for (std::size_t r = 0; r < fromHeld.Shares.Rows.size(); ++r) {
                EXPECT_EQ(fromHeld.Shares.Rows[r].Pixels, fromStream.Shares.Rows[r].Pixels);
                EXPECT_EQ(fromHeld.Shares.Rows[r].Levels, fromStream.Shares.Rows[r].Levels);
            }
            ASSERT_EQ(fromHeld.Record.size(), fromStream.Record.size());
            for (std::size_t k = 0; k < fromHeld.Record.size(); ++k) {
                EXPECT_EQ(fromHeld.Record[k].Kind, fromStream.Record[k].Kind);
                EXPECT_EQ(fromHeld.Record[k].Text, fromStream.Record[k].Text);
            }
        }
    }
    // Reached only when no ASSERT has ended the test, so such a failure leaves the picture and the
    // maps on disk.
    fs::remove_all(folder);
}

// What happens to the state between the making of the in-pass maps and the analysis.
struct PassCase {
    const char* Name;
    std::function<void(analysis::AnalysisState&)> Change;  ///< none: the state as assumed
    bool Analysed = true;                                  ///< the analysis runs and succeeds
    bool Kept = true;                                      ///< the maps of the pass are kept
};

// Each case opens the file, starts the maps from the state as it is before the analysis, feeds
// them through the sink during the analysis and then asks Finish whether they hold. Kept maps must
// equal those made by a second reading of the file from the analysed state; otherwise nothing may
// be written or reported.
TEST_P(StreamedZoneMaps, MadeInTheAnalysisPassAreTheMapsMadeAfterItOrNone) {
    const StreamedCase& c = GetParam();
    const fs::path folder = testing::ScratchFolder("pass-maps-" + std::string(c.Name));
    const fs::path image = folder / ("picture" + std::string(c.Extension));
    c.Write(image);
    const PassCase cases[] = {
        {"as assumed", {}, true, true},
        // The user's threshold stands when the top level is the one analysed before.
        {"threshold kept",
         [](analysis::AnalysisState& s) {
             s.MaxLevelPrevious = analysis::MaxLevelOf(s.BitDepth);
             s.BurntThreshold = 65100;
         },
         true, true},
        // Stand-ins for an analysis that ends with other thresholds than assumed.
        {"black changed", [](analysis::AnalysisState& s) { s.BlackThreshold = 300; }, true, false},
        {"gamma changed", [](analysis::AnalysisState& s) { s.Gamma = 1.5F; }, true, false},
        {"not analysed", {}, false, false},
    };
    for (const PassCase& pass : cases) {
        for (const ZoneMapFormat format : {ZoneMapFormat::Gif, ZoneMapFormat::Png}) {
            SCOPED_TRACE(std::string(pass.Name) + (format == ZoneMapFormat::Gif ? " GIF" : " PNG"));
            const fs::path out = folder / "pass";
            // The folder is shared by the cases, so maps of an earlier one have to go; otherwise
            // the check for an empty folder further down would fail on them.
            fs::remove_all(out);
            fs::create_directories(out);
            analysis::AnalysisState state;
            RecordingHost host;
            ASSERT_EQ(analysis::StreamImageFile(state, host, image.string()),
                      analysis::StreamOpening::Streamed);
            state.Region = analysis::ImageRegion{37, 23, 1501, 1111};
            // The moment of the change decides what is tested. Made here, before the in-pass maps
            // are set up, it is part of what they assume; made after that, it contradicts them,
            // and Finish has to refuse.
            if (pass.Change && pass.Kept) {
                pass.Change(state);
            }
            // Held in an optional so that it can be destroyed by hand before the output folder is
            // looked at.
            std::optional<ZoneMapsInPass> inPass(std::in_place, state, host, image.string(), true,
                                                 true, out.string(), format, true);
            ASSERT_NE(inPass->Sink(), nullptr);
            if (pass.Change && !pass.Kept) {
                pass.Change(state);
            }
            if (pass.Analysed) {
                ASSERT_EQ(analysis::ProcessLoadedImage(state, host, inPass->Sink(), false),
                          analysis::Outcome::Done);
            }
            // A second host, so that the calls made by Finish are not mixed with those from
            // opening and analysing the picture.
            RecordingHost told;
            ZoneShares shares;
            const std::optional<analysis::Outcome> made =
                inPass->Finish(state, told, pass.Analysed, &shares);
            // Destroyed first, so that the checks of the folder see the final state, including
            // whatever the destructor does.
            inPass.reset();
            if (!pass.Kept) {
                EXPECT_FALSE(made.has_value());
                EXPECT_TRUE(told.calls.empty());
                EXPECT_TRUE(fs::is_empty(out)) << "maps written that the analysis did not agree to";
                continue;
            }
            // An empty optional equals no outcome, so this also fails when Finish gave the maps
            // up.
            ASSERT_EQ(made, analysis::Outcome::Done);
            const Made after = MakeMaps(state, image, folder / "after", format);
            for (std::size_t i = 0; i < kMapCount; ++i) {
                EXPECT_FALSE(after.Files[i].empty());
                EXPECT_TRUE(after.Files[i] ==
                            FileBytes(ZoneMapName(image.string(), kMapLetters[i], out.string(),
                                                  nullptr, ZoneMapExtension(format))))
                    << "map " << kMapLetters[i] << " differs";
            }
            ASSERT_EQ(after.Shares.Rows.size(), shares.Rows.size());
            for (std::size_t r = 0; r < shares.Rows.size(); ++r) {
                EXPECT_EQ(after.Shares.Rows[r].Pixels, shares.Rows[r].Pixels);
                EXPECT_EQ(after.Shares.Rows[r].Levels, shares.Rows[r].Levels);
            }
            ASSERT_EQ(after.Record.size(), told.calls.size());
            for (std::size_t k = 0; k < told.calls.size(); ++k) {
                EXPECT_EQ(after.Record[k].Kind, told.calls[k].Kind);
                if (told.calls[k].Kind != "message") {  // the closing one names the folder
                    EXPECT_EQ(after.Record[k].Text, told.calls[k].Text);
                }
            }
        }
    }
    fs::remove_all(folder);
}

// A narrow, tall grey picture of more groups than the decoders may paint ahead of the first one
// not yet compressed, even where that limit is doubled, read by several decoders at once: the
// canvases are handed out, taken back and freed at the end as the groups come, and the maps are
// still the held picture's.
TEST(StreamedZoneMaps, OfMoreGroupsThanPaintedAtOnceAreTheHeldPicturesMaps) {
    const fs::path folder = testing::ScratchFolder("streamed-maps-many-groups");
    const fs::path image = folder / "tall.tif";
    constexpr std::uint32_t kNarrow = 300;
    constexpr std::uint32_t kTall = 60000;
    testing::TiffFixture fixture;
    fixture.Width = kNarrow;
    fixture.Height = kTall;
    fixture.RowsPerStrip = 61;
    std::vector<std::uint32_t> samples;
    samples.reserve(std::size_t{kNarrow} * kTall);
    for (std::uint32_t y = 0; y < kTall; ++y) {
        // The unsigned products wrap, and the shift and mask pick bits 13 to 20 of the mix, giving
        // 0..255. Pixel (0, 0) gives 0, (1, 0) gives 187 and (0, 1) gives 4, so neighbours are far
        // apart.
        for (std::uint32_t x = 0; x < kNarrow; ++x) {
            // Noise: every pixel may change zone, so that compressing lags behind the reading.
            samples.push_back((x * 2654435761u ^ y * 40503u ^ (x * y) * 97u) >> 13 & 255u);
        }
    }
    // Bands of about 2 MB of canvases for the four maps: the decoders hold 16 of them ahead at
    // most, 32 while few are held.
    ASSERT_GT(imaging::GifBandedFile::BandsOf(kNarrow, kTall), 32u);
    testing::WriteTiffFixture(image, fixture, samples);
    samples = {};
    analysis::AnalysisState held;
    analysis::AnalysisState streamed;
    Analyse(image, false, std::nullopt, held);
    Analyse(image, true, std::nullopt, streamed);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    // Index 0 is the held picture, index 1 the streamed one.
    std::vector<std::string> maps[2];
    for (int i = 0; i < 2; ++i) {
        const fs::path out = folder / (i == 0 ? "held" : "streamed");
        fs::create_directories(out);
        RecordingHost host;
        // The format is left to the function's default, while the maps are read back below under
        // the GIF extension; the two have to agree.
        ASSERT_EQ(CalculateEVZones(i == 0 ? held : streamed, host, image.string(), false, false,
                                   out.string()),
                  analysis::Outcome::Done);
        for (const char letter : kMapLetters) {
            maps[i].push_back(FileBytes(ZoneMapName(image.string(), letter, out.string(), nullptr,
                                                    ZoneMapExtension(ZoneMapFormat::Gif))));
        }
    }
    for (std::size_t i = 0; i < kMapCount; ++i) {
        EXPECT_FALSE(maps[0][i].empty());
        EXPECT_TRUE(maps[0][i] == maps[1][i]) << "map " << kMapLetters[i] << " differs";
    }
    fs::remove_all(folder);
}

// A tall JPEG without restart markers, read by decoders that each skip to a band of rows of
// their own, far more groups than the head's window apart: the GIFs' groups are compressed as
// their decoders complete them, out of order, and the maps are still the held picture's.
TEST(StreamedZoneMaps, OfAJpegDecodedInFarBandsAreTheHeldPicturesMaps) {
    const fs::path folder = testing::ScratchFolder("streamed-maps-far-bands");
    const fs::path image = folder / "tall.jpg";
    testing::JpegFixture fixture;
    fixture.Width = 320;
    // JPEG stores its height in 16 bits, so 65535 is the limit for making this picture taller.
    fixture.Height = 64000;
    fixture.Quality = 90;
    fixture.Samples.reserve(std::size_t{320} * 64000 * 3);
    for (std::uint32_t y = 0; y < 64000; ++y) {
        for (std::uint32_t x = 0; x < 320; ++x) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                // Slopes under noise: zones change often, and compressing lags behind.
                const std::uint32_t noise = (x * 2654435761u ^ y * 40503u ^ c * 97u) >> 27;
                // The noise is the top five bits of the mix, 0..31, and the mask wraps the sum
                // into a byte. At x = 100, y = 970, c = 2 the slope is 50 + 10 + 80 = 140, so the
                // sample lies in 140..171.
                fixture.Samples.push_back(
                    static_cast<std::uint8_t>((x / 2 + y / 97 + c * 40 + noise) & 255u));
            }
        }
    }
    // Guards the premise of the test: should the bands grow taller or the picture shorter, it
    // fails here instead of passing without the many groups it is about.
    ASSERT_GT(imaging::GifBandedFile::BandsOf(320, 64000), 32u);
    testing::WriteFile(image.string(), testing::EncodeJpeg(fixture));
    // The picture is now in the file, so its 61,440,000 samples are let go before the same picture
    // is decoded and held.
    fixture = {};
    analysis::AnalysisState held;
    analysis::AnalysisState streamed;
    Analyse(image, false, std::nullopt, held);
    Analyse(image, true, std::nullopt, streamed);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    const Made fromHeld = MakeMaps(held, image, folder / "held", ZoneMapFormat::Gif);
    const Made fromStream = MakeMaps(streamed, image, folder / "streamed", ZoneMapFormat::Gif);
    for (std::size_t i = 0; i < kMapCount; ++i) {
        EXPECT_FALSE(fromHeld.Files[i].empty());
        EXPECT_TRUE(fromHeld.Files[i] == fromStream.Files[i])
            << "map " << kMapLetters[i] << " differs";
    }
    // The same progress, in the same order.
    EXPECT_EQ(fromHeld.Record.size(), fromStream.Record.size());
    // The count above is only an EXPECT, so the loop stops at the shorter list; when the counts
    // differ, the entries both have are still compared.
    for (std::size_t k = 0; k < std::min(fromHeld.Record.size(), fromStream.Record.size()); ++k) {
        EXPECT_EQ(fromHeld.Record[k].Text, fromStream.Record[k].Text);
    }
    ASSERT_EQ(fromHeld.Shares.Rows.size(), fromStream.Shares.Rows.size());
    for (std::size_t r = 0; r < fromHeld.Shares.Rows.size(); ++r) {
        EXPECT_EQ(fromHeld.Shares.Rows[r].Pixels, fromStream.Shares.Rows[r].Pixels);
    }
    fs::remove_all(folder);
}

// Runs both TEST_P bodies once for each file kind, ten tests in all; the two plain TESTs write
// their own pictures and take no part. Another kind of file needs only a writer and an entry here.
INSTANTIATE_TEST_SUITE_P(Files, StreamedZoneMaps,
                         ::testing::Values(StreamedCase{"LzwStrips16", ".tif", WriteTiff},
                                           StreamedCase{"Tiles8", ".tif", WriteTiledTiff},
                                           StreamedCase{"Planes16", ".tif", WritePlanarTiff},
                                           StreamedCase{"JpegBands", ".jpg", WriteJpeg},
                                           StreamedCase{"Png16", ".png", WritePng}),
                         [](const ::testing::TestParamInfo<StreamedCase>& p) {
                             return p.param.Name;
                         });

}  // namespace
}  // namespace levrano::zones
