// How far our display rendering of camera raws lies from LibRaw's own half-size picture: the
// largest and the mean difference per channel, and the share of components that differ.
//
// usage: raw_rendering_difference FILE...
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <libraw/libraw.h>
#include <memory>
#include <string>
#include <string_view>

#include "imaging/image_library.h"
#include "tools/tool_arguments.h"

namespace {

// Pictures from dcraw_make_mem_image must go back to LibRaw through dcraw_clear_mem, not through
// delete.
struct ImageFree {
    void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};

// Prints one file's figures and returns 0, however large the differences are; 1 means that there
// was nothing to compare, because a picture was missing or the two did not match in shape.
int Compare(const std::string& path) {
    const levrano::imaging::LoadResult ours =
        levrano::imaging::LoadPicture(path, levrano::imaging::PictureKind::Display);
    if (ours.Code != levrano::imaging::LoadCode::Ok) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), ours.Message.c_str());
        return 1;
    }
    auto processor = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    processor->imgdata.params.use_camera_wb = 1;
    // With half_size each 2x2 block of sensor cells becomes one pixel, with no interpolation
    // between blocks. Both parameters have to be set before the processing below.
    processor->imgdata.params.half_size = 1;
    int code = processor->open_file(path.c_str());
    // Each step runs only if the one before succeeded, so code keeps the first failure.
    if (code == LIBRAW_SUCCESS) {
        code = processor->unpack();
    }
    if (code == LIBRAW_SUCCESS) {
        code = processor->dcraw_process();
    }
    std::unique_ptr<libraw_processed_image_t, ImageFree> theirs;
    if (code == LIBRAW_SUCCESS) {
        theirs.reset(processor->dcraw_make_mem_image(&code));
    }
    // The loop below compares bytes and takes the channel from the index modulo 3, which holds
    // only for 8-bit pictures of three colours.
    if (!theirs || code != LIBRAW_SUCCESS || theirs->bits != 8 || theirs->colors != 3) {
        std::fprintf(stderr, "%s: LibRaw gives no 8-bit picture\n", path.c_str());
        return 1;
    }
    // This second load only chooses the label printed with the result. If it fails, own is false
    // and the comparison still goes ahead.
    const levrano::imaging::LoadResult sensor = levrano::imaging::LoadBitmap(path);
    const bool own = sensor.Code == levrano::imaging::LoadCode::Ok &&
                     sensor.Bitmap.CameraRaw != nullptr && sensor.Bitmap.CameraRaw->Colour;
    const auto& bitmap = ours.Bitmap;
    // Equal sizes are required because our row length is also used to step through LibRaw's rows.
    if (bitmap.Width != theirs->width || bitmap.Height != theirs->height || bitmap.Channels != 3) {
        std::fprintf(stderr, "%s: %dx%d against LibRaw's %dx%d\n", path.c_str(), bitmap.Width,
                     bitmap.Height, theirs->width, theirs->height);
        return 1;
    }
    std::array<int, 3> largest{};
    // 64 bits are needed: 12 million pixels that each differ by 255 add up to 3.06 billion, too
    // much for a 32-bit int.
    std::array<std::int64_t, 3> sum{};
    std::array<std::int64_t, 3> differing{};
    for (std::int32_t y = 0; y < bitmap.Height; ++y) {
        const auto row = bitmap.Row8(y);
        // LibRaw's picture has no padding between rows, so row y starts y row lengths into the
        // data.
        const std::uint8_t* other = theirs->data + static_cast<std::size_t>(y) * row.size();
        for (std::size_t i = 0; i < row.size(); ++i) {
            const int d = std::abs(int{row[i]} - int{other[i]});
            // Components lie as R, G, B in turn: i = 7 gives 7 % 3 = 1, the green of the third
            // pixel.
            largest[i % 3] = std::max(largest[i % 3], d);
            sum[i % 3] += d;
            differing[i % 3] += d != 0 ? 1 : 0;
        }
    }
    // Converting the width first makes the multiplication run in double, so it cannot overflow an
    // int.
    const double pixels = static_cast<double>(bitmap.Width) * bitmap.Height;
    std::printf("%s (%dx%d, %s)\n", path.c_str(), bitmap.Width, bitmap.Height,
                own ? "our rendering" : "preview or LibRaw's rendering");
    // Mean and share are both taken over all pixels, equal ones included: if 50 of 1000 pixels
    // differ by 2, the mean is 0.1 and the share 5%.
    for (std::size_t c = 0; c < 3; ++c) {
        std::printf("  %c: largest %d, mean %.5f, differing %.4f%%\n", "RGB"[c], largest[c],
                    static_cast<double>(sum[c]) / pixels,
                    100.0 * static_cast<double>(differing[c]) / pixels);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    static constexpr std::string_view kUsage =
        "usage: raw_rendering_difference FILE...\n"
        "Compares our display rendering of camera raws with LibRaw's half-size picture.\n";
    if (const auto exit = levrano::tools::CheckArguments(argc, argv, kUsage)) {
        return *exit;
    }
    if (argc < 2) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        // The maximum keeps an earlier failure: a file that cannot be compared makes the exit
        // status 1, yet the remaining files are still processed.
        status = std::max(status, Compare(argv[i]));
    }
    return status;
}
