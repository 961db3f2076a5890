/*
 * Decodes the first image of a GIF file through giflib, or reads just its size. Both public
 * readers open the file, hand it to a Decoder and step over the records before the first image
 * descriptor; ReadGif then turns palette indices into RGB rows. giflib keeps its place in the
 * stream inside GifFileType, so the calls must follow file order: records, descriptor, then lines.
 * Failures leave as LevranoError through ReadFailed, which puts the path in the message.
 */
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <gif_lib.h>

#include "imaging/gif_file.h"
#include "util/error.h"
#include "util/file_handle.h"

namespace levrano::imaging {
namespace {

[[noreturn]] void ReadFailed(ErrorNumber number, const std::string& path, const std::string& what) {
    throw LevranoError(number, "Cannot read GIF file '" + path + "': " + what);
}

std::string GifText(int error) {
    const char* text = GifErrorString(error);
    return text != nullptr ? text : "giflib error " + std::to_string(error);
}

// Whatever is neither a wrong signature nor a lack of memory counts as damaged data. That includes
// a file that ends early, which giflib reports as a failed read.
ErrorNumber NumberOfGifError(int error) {
    switch (error) {
        case D_GIF_ERR_NOT_GIF_FILE:
            return ErrorNumber::Unsupported;
        case D_GIF_ERR_NOT_ENOUGH_MEM:
            return ErrorNumber::OutOfMemory;
        default:
            return ErrorNumber::Corrupt;
    }
}

// giflib calls this for its input; the FILE comes back through UserData, where DGifOpen put it. A
// count below `length` tells giflib that the data ran out.
int ReadFromFile(GifFileType* gif, GifByteType* bytes, int length) {
    if (length <= 0) {
        return 0;
    }
    auto* file = static_cast<std::FILE*>(gif->UserData);
    return static_cast<int>(std::fread(bytes, 1, static_cast<std::size_t>(length), file));
}

/// Owns the giflib decoder.
class Decoder {
  public:
    // When this throws, the object was never built and its destructor does not run, so
    // DGifCloseFile gets no null pointer. The FILE stays the caller's: it must outlive the
    // Decoder, hence the order of the locals in the readers.
    Decoder(std::FILE* file, const std::string& path) : path_(path) {
        int error = 0;
        gif_ = DGifOpen(file, ReadFromFile, &error);
        if (gif_ == nullptr) {
            ReadFailed(NumberOfGifError(error), path, GifText(error));
        }
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        int error = 0;
        DGifCloseFile(gif_, &error);
    }

    [[nodiscard]] GifFileType* get() const { return gif_; }

    // Takes the reason from the decoder's Error field, so call it straight after the giflib call
    // that failed.
    [[noreturn]] void Failed(const std::string& step) const {
        ReadFailed(NumberOfGifError(gif_->Error), path_, step + ": " + GifText(gif_->Error));
    }

  private:
    std::string path_;
    GifFileType* gif_ = nullptr;
};

// An extension is a chain of data blocks, and giflib sets `block` to null at its terminator. The
// chain must be read to the end, or the next DGifGetRecordType would take extension data for a
// record type.
void SkipExtension(const Decoder& decoder) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(decoder.get(), &code, &block) != GIF_OK) {
        decoder.Failed("bad extension block");
    }
    while (block != nullptr) {
        if (DGifGetExtensionNext(decoder.get(), &block) != GIF_OK) {
            decoder.Failed("bad extension block");
        }
    }
}

// One LZW code takes at least 2 bits and stands for at most 4096 pixels: a file can never hold
// more pixels than this many per byte.
constexpr std::uint64_t kMostPixelsPerByte = 8 * 4096 / 2;

DecodedImage DecodeImage(const Decoder& decoder, const std::string& path, std::uint64_t fileBytes) {
    GifFileType* gif = decoder.get();
    if (DGifGetImageDesc(gif) != GIF_OK) {
        decoder.Failed("bad image descriptor");
    }
    const GifImageDesc& desc = gif->Image;
    if (desc.Width < 1 || desc.Height < 1) {
        ReadFailed(ErrorNumber::Corrupt, path,
                   "the image is " + std::to_string(desc.Width) + "x" +
                       std::to_string(desc.Height) + " pixels");
    }
    // The image's own palette goes before the global one.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr || map->ColorCount < 1) {
        ReadFailed(ErrorNumber::Corrupt, path, "the image has no palette");
    }
    // A tiny file must not make us allocate a huge picture it cannot fill.
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(desc.Width) * static_cast<std::uint64_t>(desc.Height);
    // A picture beyond kMaxImageBytes is left for AllocateBitmap to refuse, so that it is reported
    // as too large and not as damaged. Below that, a file of 100 bytes may claim 100 * 16384 =
    // 1,638,400 pixels: 1000x1000 passes, 2000x1000 does not.
    if (pixels * 3 <= kMaxImageBytes && pixels > fileBytes * kMostPixelsPerByte) {
        ReadFailed(ErrorNumber::Corrupt, path,
                   "a file of " + std::to_string(fileBytes) + " bytes cannot hold a " +
                       std::to_string(desc.Width) + "x" + std::to_string(desc.Height) + " image");
    }
    DecodedImage bitmap;
    try {
        bitmap = AllocateBitmap(desc.Width, desc.Height, 3, SampleType::U8);
    } catch (const LevranoError& e) {
        // Thrown again under the same number, so that the message names the file.
        ReadFailed(e.Number(), path, e.what());
    }
    bitmap.BitsPerComponent = 8;
    bitmap.ValueBits = 8;

    // Interlaced images store every 8th row from 0, every 8th from 4, every 4th from 2, then
    // every 2nd from 1; plain images are one pass over every row.
    struct Pass {
        std::int32_t first;
        std::int32_t step;
    };
    // With a height of 10 the passes visit rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and
    // 9: each row once. A pass that starts beyond a low image does nothing.
    constexpr std::array<Pass, 4> kInterlaced{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
    constexpr std::array<Pass, 1> kPlain{{{0, 1}}};
    const std::span<const Pass> passes =
        desc.Interlace ? std::span<const Pass>(kInterlaced) : std::span<const Pass>(kPlain);

    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    for (const Pass& pass : passes) {
        for (std::int32_t y = pass.first; y < desc.Height; y += pass.step) {
            // Lines come in the order they are stored; `y` is the row where this one is displayed.
            if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK) {
                decoder.Failed("image data ends early or is damaged at row " + std::to_string(y));
            }
            std::span<std::uint8_t> row = bitmap.MutableRow8(y);
            for (std::size_t x = 0; x < line.size(); ++x) {
                const int index = line[x];
                // The compressed data can name indices beyond a short palette, so this check has
                // to come before Colors is read.
                if (index >= map->ColorCount) {
                    ReadFailed(ErrorNumber::Corrupt, path,
                               "a pixel uses palette entry " + std::to_string(index) + " of " +
                                   std::to_string(map->ColorCount));
                }
                const GifColorType& colour = map->Colors[index];
                row[3 * x] = colour.Red;
                row[3 * x + 1] = colour.Green;
                row[3 * x + 2] = colour.Blue;
            }
        }
    }
    return bitmap;
}

// Goes through the records up to the first image's; returns with the decoder before its
// descriptor.
void SkipToImage(const Decoder& decoder, const std::string& path) {
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(decoder.get(), &record) != GIF_OK) {
            decoder.Failed("bad record");
        }
        switch (record) {
            case EXTENSION_RECORD_TYPE:
                SkipExtension(decoder);
                break;
            case IMAGE_DESC_RECORD_TYPE:
                return;
            case TERMINATE_RECORD_TYPE:
                ReadFailed(ErrorNumber::Corrupt, path, "the file holds no image");
            default:
                ReadFailed(ErrorNumber::Corrupt, path, "unexpected record");
        }
    }
}

}  // namespace

PixelSize ReadGifSize(const std::string& path) {
    const util::FileHandle file(std::fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        ReadFailed(ErrorNumber::FileIo, path, std::strerror(errno));
    }
    const Decoder decoder(file.get(), path);
    SkipToImage(decoder, path);
    if (DGifGetImageDesc(decoder.get()) != GIF_OK) {
        decoder.Failed("bad image descriptor");
    }
    return {decoder.get()->Image.Width, decoder.get()->Image.Height};
}

DecodedImage ReadGif(const std::string& path) {
    const util::FileHandle file(std::fopen(path.c_str(), "rb"));
    if (file == nullptr) {
        ReadFailed(ErrorNumber::FileIo, path, std::strerror(errno));
    }
    struct stat info {};
    const std::uint64_t fileBytes = ::fstat(::fileno(file.get()), &info) == 0 && info.st_size > 0
                                        ? static_cast<std::uint64_t>(info.st_size)
                                        : 0;
    const Decoder decoder(file.get(), path);
    SkipToImage(decoder, path);
    return DecodeImage(decoder, path, fileBytes);
}

}  // namespace levrano::imaging
