#include <cstring>
#include <fstream>

#include <QImage>
#include <QImageReader>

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

// The program's own GIF outputs (plot, zone maps) are pictures to show again; the analysis never
// reads them, so they are decoded here for display only.
GflBitmap LoadGifPicture(const std::string& path) {
    QImageReader reader(QString::fromStdString(path), "gif");
    QImage image = reader.read();
    if (image.isNull()) {
        throw LevranoError(ErrorNumber::Corrupt,
                           "Corrupt file: " + reader.errorString().toStdString());
    }
    image = image.convertToFormat(QImage::Format_RGB888);
    GflBitmap bitmap = AllocateBitmap(image.width(), image.height(), 3, SampleType::U8);
    bitmap.BitsPerComponent = 8;
    bitmap.ValueBits = 8;
    for (std::int32_t y = 0; y < bitmap.Height; ++y) {
        std::memcpy(bitmap.MutableRow8(y).data(), image.constScanLine(y), bitmap.RowBytes());
    }
    return bitmap;
}

}  // namespace

void RasterComponent::LoadFile(const std::string& path) {
    LoadResult result = imaging::LoadBitmap(path);
    if (result.Code == LoadCode::UnknownFormat && IsGif(path)) {
        FromBitmap(LoadGifPicture(path));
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
}

}  // namespace levrano::imaging
