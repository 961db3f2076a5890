#include <algorithm>
#include <cstring>
#include <fstream>

#include "imaging/gif_file.h"
#include "imaging/image_library.h"
#include "imaging/raster_component.h"
#include "util/error.h"

// Kept apart from the canvas code so that programs that only draw link without the readers.
namespace levrano::imaging {
namespace {

ErrorNumber NumberOf(LoadCode code) {
    switch (code) {
        case LoadCode::NoSuchFile:
        case LoadCode::NotReadable:
            return ErrorNumber::FileIo;
        case LoadCode::UnknownFormat:
        case LoadCode::Unsupported:
            return ErrorNumber::Unsupported;
        case LoadCode::Corrupt:
            return ErrorNumber::Corrupt;
        case LoadCode::TooLarge:
        case LoadCode::OutOfMemory:
            return ErrorNumber::OutOfMemory;
        case LoadCode::Ok:
            break;
    }
    return ErrorNumber::None;
}

bool IsGif(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char magic[4] = {};
    return file.read(magic, 4) && std::memcmp(magic, "GIF8", 4) == 0;
}

}  // namespace

void RasterComponent::LoadFile(const std::string& path, std::int32_t longSide) {
    LoadOptions options;
    options.DisplayLongSide = std::max<std::int32_t>(0, longSide);
    LoadResult result = imaging::LoadPicture(path, PictureKind::Display, options);
    if (result.Code == LoadCode::UnknownFormat && IsGif(path)) {
        // The program's own plots and zone maps, shown again; the analysis never reads GIF files.
        FromBitmap(ReadGif(path));
        return;
    }
    if (result.Code != LoadCode::Ok) {
        std::string text = result.Message;
        if (text.empty()) {
            text = std::string(ErrorString(result.Code));
        }
        throw LevranoError(NumberOf(result.Code), text);
    }
    FromBitmap(result.Bitmap);
    rawRendering_ = result.Format == FileFormat::CameraRaw;
}

}  // namespace levrano::imaging
