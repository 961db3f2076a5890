/*
 * Turns a path into decoded pixels, a row stream or header facts, choosing the decoder from the
 * file's first bytes and handing failures back as a code with a message. Loading, streaming and
 * probing begin alike: OpenRegular vets and opens the file, then SniffFormat names its format.
 * Loading and probing send camera raw files to LibRaw, while OpenPixelStream gives no stream for
 * them and leaves them to LoadBitmap. Exceptions from the decoders are caught at these entry
 * points, where CodeOf and Fail map them to results. A FileStream keeps no file open between
 * passes; it reopens its path each time.
 */
#include "imaging/image_library.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "imaging/pixel_stream.h"
#include "imaging/readers.h"
#include "util/error.h"
#include "util/file_handle.h"

namespace levrano::imaging {
namespace {

// Files other than TIFF are read whole into memory; nothing a photograph needs is near this.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{2} << 30;

// What a probe reads of a JPEG or BMP file first; enough for the headers of nearly every file
// (a JPEG whose header runs on is probed again from the whole file).
constexpr std::uint64_t kProbeHeadBytes = std::uint64_t{1} << 20;

// A failure found before any decoder ran.
struct Failure {
    // Meaningful only after OpenRegular has returned null; callers start it at Ok with an empty
    // text and hand both fields on to Fail or to an exception.
    LoadCode Code;
    std::string Detail;
};

// Builds the message as the code's own words, a colon and the detail: NotReadable with "it is a
// folder" gives "File not readable: it is a folder". The bitmap is left as default-constructed.
LoadResult Fail(LoadCode code, const std::string& detail, FileFormat format) {
    LoadResult result;
    result.Code = code;
    result.Format = format;
    // The test wants both the words and the ": " after them, so "Image too large: the file has
    // ..." is kept as it is, while a detail that merely starts with similar words still gets its
    // prefix. This also lets a finished message pass through Fail twice without the prefix
    // doubling.
    const std::string_view head = ErrorString(code);
    // Some texts already begin with the code's own words ("Image too large: ...").
    if (detail.size() > head.size() && detail.compare(0, head.size(), head) == 0 &&
        detail.compare(head.size(), 2, ": ") == 0) {
        result.Message = detail;
    } else {
        result.Message = std::string(head) + ": " + detail;
    }
    return result;
}

// Decoders throw an ErrorNumber, callers see a LoadCode. Whatever is not listed counts as Corrupt,
// so a new error number that means something else needs its own case here.
LoadCode CodeOf(ErrorNumber number) {
    switch (number) {
        case ErrorNumber::Unsupported:
            return LoadCode::Unsupported;
        case ErrorNumber::Overflow:
            return LoadCode::TooLarge;
        case ErrorNumber::OutOfMemory:
            return LoadCode::OutOfMemory;
        case ErrorNumber::FileIo:
            return LoadCode::NotReadable;
        default:
            return LoadCode::Corrupt;
    }
}

/// The failure for the exception being handled, in the words of the decoders' failures.
/// Called from a catch block; what is not a std::exception goes on as it came.
LoadResult FailureOfCurrentException(FileFormat format) {
    // Rethrowing inside a try lets several catch (...) blocks share one set of handlers. With no
    // exception in flight, `throw;` would call std::terminate, hence the rule that this is called
    // from a catch block. std::bad_alloc derives from std::exception, so its handler has to come
    // first or running out of memory would be reported as a corrupt file.
    try {
        throw;
    } catch (const LevranoError& error) {
        return Fail(CodeOf(error.Number()), error.what(), format);
    } catch (const std::bad_alloc&) {
        return Fail(LoadCode::OutOfMemory, "not enough memory to load the image", format);
    } catch (const std::exception& error) {
        return Fail(LoadCode::Corrupt, error.what(), format);
    }
}

// Words for a path that stat found not to be a regular file. stat follows symbolic links, so a
// link is described by what it points to.
std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "it is a folder";
    }
    if (S_ISFIFO(mode)) {
        return "it is a pipe";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "it is a device";
    }
    if (S_ISSOCK(mode)) {
        return "it is a socket";
    }
    return "it is not a regular file";
}

using util::FileHandle;

// Opens the file after checking that it is a regular file, so that a fifo or a device never
// blocks or streams forever. Fills `size` from the open file's own status.
FileHandle OpenRegular(const std::string& path, std::uint64_t& size, Failure& failure) {
    // The type is checked before fopen because opening a fifo for reading waits until some writer
    // appears. `size` is set only on success, `failure` only when null is returned.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // errno is copied at once, since later library calls, such as those that build the strings
        // below, may overwrite it.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            failure = {LoadCode::NoSuchFile, path};
        } else {
            failure = {LoadCode::NotReadable, std::strerror(error)};
        }
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        failure = {LoadCode::NotReadable, KindOf(info.st_mode)};
        return nullptr;
    }
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        failure = {LoadCode::NotReadable, std::strerror(errno)};
        return nullptr;
    }
    // The name may have been swapped for something else between the two calls.
    struct stat opened {};
    // fstat asks about the file that is really open, not about the name, so the type and size used
    // from here on belong to the handle the caller gets. On refusal the handle closes itself on
    // return.
    if (::fstat(fileno(file.get()), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        failure = {LoadCode::NotReadable, "it is not a regular file"};
        return nullptr;
    }
    size = static_cast<std::uint64_t>(opened.st_size);
    return file;
}

// Fills `bytes` from the file's current position, after the `filled` bytes already there.
bool ReadRest(std::FILE* file, std::vector<std::uint8_t>& bytes, std::size_t filled) {
    // The caller sizes `bytes` to what it expects and `filled` must not exceed that. fread may
    // deliver less than asked, so the loop goes on until the vector is full or nothing more comes;
    // end of file and a read error both end it, and ferror tells them apart. With 1000 bytes
    // expected and 600 present, the vector shrinks to 600 and the result is still true.
    while (filled < bytes.size()) {
        const std::size_t n = std::fread(bytes.data() + filled, 1, bytes.size() - filled, file);
        if (n == 0) {
            break;
        }
        filled += n;
    }
    bytes.resize(filled);  // a file that shrank meanwhile is read as it now is
    return std::ferror(file) == 0;
}

// Gives another result type the same code and wording as a LoadResult by going through Fail.
// `Result` needs the members Code, Message and Format; its other members keep their defaults.
template <class Result>
Result Failed(LoadCode code, const std::string& detail, FileFormat format) {
    const LoadResult load = Fail(code, detail, format);
    Result result;
    result.Code = load.Code;
    result.Message = load.Message;
    result.Format = format;
    return result;
}

// HEIF and AVIF share the ISO box structure; the brands in the leading "ftyp" box tell them
// apart. The major brand decides; the generic image brands defer to the compatible ones.
FileFormat IsoBrandFormat(std::string_view first) {
    using namespace std::string_view_literals;
    // Maps a single brand to a format. The generic brands give Unknown here on purpose: they are
    // weighed separately, once no specific brand has been found.
    auto brandFormat = [](std::string_view brand) {
        if (brand == "avif"sv || brand == "avis"sv) {
            return FileFormat::Avif;
        }
        if (brand == "heic"sv || brand == "heix"sv || brand == "heim"sv || brand == "heis"sv ||
            brand == "hevc"sv || brand == "hevx"sv) {
            return FileFormat::Heif;
        }
        return FileFormat::Unknown;
    };
    const FileFormat major = brandFormat(first.substr(8, 4));
    if (major != FileFormat::Unknown) {
        return major;
    }
    // The first four bytes are the box's length, big-endian. They are widened through unsigned
    // char because plain char may be signed, and a byte of 0x80 or more would then spread its sign
    // over the higher bits.
    const auto boxSize = static_cast<std::size_t>(static_cast<unsigned char>(first[0])) << 24 |
                         static_cast<std::size_t>(static_cast<unsigned char>(first[1])) << 16 |
                         static_cast<std::size_t>(static_cast<unsigned char>(first[2])) << 8 |
                         static_cast<std::size_t>(static_cast<unsigned char>(first[3]));
    // The scan stops at the end of the box or of the bytes at hand, whichever comes first. Without
    // the second bound a large length would run past the sniffed bytes. A length below 20 leaves
    // no compatible brand to look at.
    const std::size_t end = std::min(boxSize, first.size());
    bool generic = first.substr(8, 4) == "mif1"sv || first.substr(8, 4) == "msf1"sv;
    // Compatible brands start at 16, after the length, "ftyp", the major brand and the minor
    // version, four bytes each. A 24-byte box thus holds two, at 16 and 20. With major "mif1" and
    // the compatible brands "mif1" and "avif", the loop passes the first and returns Avif at the
    // second; the first specific brand decides.
    for (std::size_t at = 16; at + 4 <= end; at += 4) {
        const std::string_view brand = first.substr(at, 4);
        if (const FileFormat format = brandFormat(brand); format != FileFormat::Unknown) {
            return format;
        }
        generic = generic || brand == "mif1"sv || brand == "msf1"sv;
    }
    // A generic brand with no specific one beside it is taken as HEIF; a box with neither, such as
    // that of an MP4 video, stays Unknown.
    return generic ? FileFormat::Heif : FileFormat::Unknown;
}

// Tags and IFD offsets of a TIFF header, read straight from the file: reading a few entries is
// all it takes to tell a camera raw from a plain TIFF, so plain TIFFs open as fast as before.
class TiffTagScan {
  public:
    // The file is borrowed, not closed here. Scanning moves its position, so whoever goes on
    // reading from the same handle must seek first; the callers here close it instead.
    explicit TiffTagScan(std::FILE* file) : file_(file) {}

    // True for CR2 ("CR" after the header), DNG (DNGVersion) and files whose main image or a
    // sub-image holds colour filter data (CFA or linear raw photometric): NEF, ARW, PEF, SRW ...
    bool HoldsCameraRaw() {
        // Eight bytes of TIFF header plus the two where a CR2 has its "CR". A file too short for
        // all ten is not taken for a raw.
        std::uint8_t header[10] = {};
        if (!ReadAt(0, header, sizeof header)) {
            return false;
        }
        // Must be set before the first call of Number, which reads every later field in this byte
        // order. The caller has already matched a TIFF signature, so anything but 'I' means
        // big-endian.
        littleEndian_ = header[0] == 'I';
        if (Number(header + 2, 2) != 42) {
            return false;  // BigTIFF: no camera writes it
        }
        std::uint64_t offset = Number(header + 4, 4);
        if (header[8] == 'C' && header[9] == 'R' && offset == 16) {
            return true;  // CR2: its signature sits between the header and the first IFD
        }
        std::vector<std::uint64_t> subImages;
        // `offset` goes in by value and comes back through the last parameter as the next IFD's
        // offset, or 0 when the IFD could not be read or was the last. The cap on the count also
        // ends a chain that loops back on itself.
        for (int ifd = 0; ifd < kMaxIfds && offset != 0; ++ifd) {
            if (ScanIfd(offset, &subImages, offset)) {
                return true;
            }
        }
        // Sub-images are looked at after the main chain, and one level deep: the null list keeps
        // ScanIfd from collecting further ones, and the next offset it gives is dropped.
        for (std::size_t i = 0; i < subImages.size() && i < kMaxIfds; ++i) {
            std::uint64_t next = 0;
            if (ScanIfd(subImages[i], nullptr, next)) {
                return true;
            }
        }
        return false;
    }

  private:
    // One cap for three things: the IFDs followed in the main chain, the sub-images examined, and
    // the length of a SubIFD list that is accepted. It keeps the scan short on files whose offsets
    // loop or whose counts are huge.
    static constexpr int kMaxIfds = 8;
    static constexpr std::uint16_t kTagPhotometric = 262;
    static constexpr std::uint16_t kTagSubIfds = 330;
    static constexpr std::uint16_t kTagDngVersion = 50706;
    static constexpr std::uint64_t kPhotometricCfa = 32803;
    static constexpr std::uint64_t kPhotometricLinearRaw = 34892;

    // Succeeds only when all `size` bytes were read; after a short read `out` may be partly filled
    // and must not be used. TIFF offsets have 32 bits, which is the range accepted here.
    bool ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        return offset < (std::uint64_t{1} << 32) &&
               std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0 &&
               std::fread(out, 1, size, file_) == size;
    }

    // Builds the value from its most significant byte down, whichever end that is stored at. The
    // bytes 2A 00 in a little-endian file are taken as 00, then 2A, giving 42; a big-endian file
    // stores 00 2A for the same number. It does not check bounds: `p` must have `bytes` bytes.
    std::uint64_t Number(const std::uint8_t* p, int bytes) const {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const std::uint8_t byte = littleEndian_ ? p[bytes - 1 - i] : p[i];
            value = (value << 8) | byte;
        }
        return value;
    }

    // Looks at one IFD; collects SubIFD offsets when asked and gives the next IFD's offset.
    bool ScanIfd(std::uint64_t offset, std::vector<std::uint64_t>* subImages, std::uint64_t& next) {
        // Cleared before anything can fail, so that an unreadable IFD ends the caller's chain
        // instead of leaving it at the same offset.
        next = 0;
        std::uint8_t countBytes[2] = {};
        if (!ReadAt(offset, countBytes, 2)) {
            return false;
        }
        const auto count = static_cast<std::size_t>(Number(countBytes, 2));
        // Twelve bytes for each entry plus the four of the next IFD's offset, read in one go. The
        // count has 16 bits, so the buffer stays below 800 KB even for a damaged count. An IFD
        // that the file does not hold completely is passed over.
        std::vector<std::uint8_t> entries(count * 12 + 4);
        if (count == 0 || !ReadAt(offset + 2, entries.data(), entries.size())) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* entry = entries.data() + i * 12;
            const auto tag = static_cast<std::uint16_t>(Number(entry, 2));
            const auto type = Number(entry + 2, 2);
            const auto values = Number(entry + 4, 4);
            // An entry is tag, type, value count and a four-byte value field. A SHORT (type 3)
            // sits in the first two bytes of that field, so its width matters in big-endian files:
            // 32803 is stored as 80 23 00 00 and would read as 0x80230000 if all four bytes were
            // taken.
            const std::uint64_t value = type == 3 ? Number(entry + 8, 2) : Number(entry + 8, 4);
            if (tag == kTagDngVersion) {
                return true;
            }
            if (tag == kTagPhotometric &&
                (value == kPhotometricCfa || value == kPhotometricLinearRaw)) {
                return true;
            }
            // Sub-image offsets come as LONG (4) or IFD (13). A single offset fits into the entry
            // itself; with two or more, the field holds the position of a list instead. Lists
            // longer than `list` has room for are ignored. Reading the list moves the file
            // position, which does no harm because all entries are already in memory.
            if (tag == kTagSubIfds && subImages != nullptr && (type == 4 || type == 13)) {
                if (values == 1) {
                    subImages->push_back(value);
                } else if (values > 1 && values <= kMaxIfds) {
                    std::uint8_t list[4 * kMaxIfds] = {};
                    if (ReadAt(value, list, static_cast<std::size_t>(values) * 4)) {
                        for (std::uint64_t k = 0; k < values; ++k) {
                            subImages->push_back(Number(list + k * 4, 4));
                        }
                    }
                }
            }
        }
        next = Number(entries.data() + count * 12, 4);
        return false;
    }

    std::FILE* file_;
    bool littleEndian_ = true;
};

bool TiffHoldsCameraRaw(std::FILE* file) {
    return TiffTagScan(file).HoldsCameraRaw();
}

// What a file that LibRaw did not take gives: `expectRaw` (the file's tags or signature say it
// is a raw) reports LibRaw's refusal; otherwise the file stays an unknown format.
LoadResult LoadCameraRawRefusal(bool expectRaw) {
    if (expectRaw) {
        return Fail(LoadCode::Unsupported,
                    "camera raw file that LibRaw cannot read (unsupported camera or format)",
                    FileFormat::CameraRaw);
    }
    return Fail(LoadCode::UnknownFormat,
                "not a TIFF, JPEG, BMP, PNG, HEIF, AVIF, JPEG XL or WebP file",
                FileFormat::Unknown);
}

LoadResult LoadCameraRaw(const std::string& path, PictureKind kind, bool expectRaw) {
    // An empty optional means that LibRaw did not take the file, which is not an error by itself:
    // `expectRaw` decides how it is reported. Trouble in a file it did take arrives as an
    // exception and is handled by the caller.
    std::optional<DecodedImage> bitmap;
    if (kind == PictureKind::Analysis) {
        bitmap = ReadCameraRaw(path, expectRaw);
    } else {
        bitmap = RenderCameraRaw(
            path, kind == PictureKind::Display ? RawRendering::Display : RawRendering::Linear16,
            expectRaw);
    }
    if (!bitmap) {
        return LoadCameraRawRefusal(expectRaw);
    }
    LoadResult result;
    result.Format = FileFormat::CameraRaw;
    result.Bitmap = std::move(*bitmap);
    return result;
}

}  // namespace

// Fail puts these words in front of details and also compares against them, so a text here and the
// messages that begin with it must change together. The "Image too large: " thrown in
// FileStream::Read, for example, would otherwise get a second prefix. The return after the switch
// covers values outside the enumeration.
std::string_view ErrorString(LoadCode code) {
    switch (code) {
        case LoadCode::Ok:
            return "No error";
        case LoadCode::NoSuchFile:
            return "No such file";
        case LoadCode::NotReadable:
            return "File not readable";
        case LoadCode::UnknownFormat:
            return "Unknown file format";
        case LoadCode::Unsupported:
            return "Unsupported file variant";
        case LoadCode::Corrupt:
            return "Corrupt or truncated file";
        case LoadCode::TooLarge:
            return "Image too large";
        case LoadCode::OutOfMemory:
            return "Out of memory";
    }
    return "Unknown error";
}

// These names are more than display text: for HEIF and AVIF they are also passed to the readers as
// the format's name.
std::string_view FormatName(FileFormat format) {
    switch (format) {
        case FileFormat::Tiff:
            return "TIFF";
        case FileFormat::Jpeg:
            return "JPEG";
        case FileFormat::Bmp:
            return "BMP";
        case FileFormat::Png:
            return "PNG";
        case FileFormat::Heif:
            return "HEIF";
        case FileFormat::Avif:
            return "AVIF";
        case FileFormat::Jxl:
            return "JXL";
        case FileFormat::Webp:
            return "WebP";
        case FileFormat::CameraRaw:
            return "camera raw";
        case FileFormat::Unknown:
            break;
    }
    return "unknown";
}

// Looks at the given bytes alone, so it can be called on any prefix of a file; too few bytes for a
// signature simply fail to match it, and empty input gives Unknown.
FileFormat SniffFormat(std::string_view first) {
    // The signatures are string_view literals because several contain zero bytes. Made from a
    // plain C string, a view would end at the first zero: "II*\0" would lose its last byte, and
    // the JPEG XL container signature would be empty and match every file.
    auto starts = [first](std::string_view signature) {
        return first.size() >= signature.size() && first.substr(0, signature.size()) == signature;
    };
    using namespace std::string_view_literals;
    // Classic TIFF (42) and BigTIFF (43) in both byte orders.
    if (starts("II*\0"sv) || starts("MM\0*"sv) || starts("II+\0"sv) || starts("MM\0+"sv)) {
        return FileFormat::Tiff;
    }
    if (starts("\xFF\xD8\xFF"sv)) {
        return FileFormat::Jpeg;
    }
    if (starts("BM"sv)) {
        return FileFormat::Bmp;
    }
    if (starts("\x89PNG\r\n\x1A\n"sv)) {
        return FileFormat::Png;
    }
    if (starts("\xFF\x0A"sv) || starts("\0\0\0\x0CJXL \r\n\x87\n"sv)) {
        return FileFormat::Jxl;
    }
    // RIFF is a container for other data too, such as WAV sound, so the form type at offset 8 has
    // to say WEBP.
    if (starts("RIFF"sv) && first.size() >= 12 && first.substr(8, 4) == "WEBP"sv) {
        return FileFormat::Webp;
    }
    // IsoBrandFormat reads up to offset 16 without checking, so the length test here is its
    // precondition.
    if (first.size() >= 16 && first.substr(4, 4) == "ftyp"sv) {
        return IsoBrandFormat(first);
    }
    return FileFormat::Unknown;
}

LoadResult LoadBitmap(const std::string& path, const LoadOptions& options) {
    return LoadPicture(path, PictureKind::Analysis, options);
}

LoadResult LoadPicture(const std::string& path, PictureKind kind, const LoadOptions& options) {
    // Declared outside the try and updated as more is learnt, so that the catch block can report
    // the format known when the exception was thrown.
    FileFormat format = FileFormat::Unknown;
    try {
        if (path.empty()) {
            return Fail(LoadCode::NoSuchFile, "no file name given", format);
        }
        std::uint64_t size = 0;
        Failure failure{LoadCode::Ok, {}};
        FileHandle file = OpenRegular(path, size, failure);
        if (!file) {
            return Fail(failure.Code, failure.Detail, format);
        }
        char head[kSniffBytes] = {};
        const std::size_t got = std::fread(head, 1, sizeof head, file.get());
        if (got == 0 && std::ferror(file.get()) != 0) {
            return Fail(LoadCode::NotReadable, "read error", format);
        }
        if (got == 0) {
            return Fail(LoadCode::UnknownFormat, "the file is empty", format);
        }
        format = SniffFormat(std::string_view(head, got));
        const std::string_view first(head, got);
        // HasRawSignature is asked only about bytes that match no known format, and the tag scan
        // runs only on TIFF files, so a JPEG or PNG pays for neither.
        const bool expectRaw = (format == FileFormat::Tiff && TiffHoldsCameraRaw(file.get())) ||
                               (format == FileFormat::Unknown && HasRawSignature(first));
        if (format == FileFormat::Unknown || expectRaw) {
            // Raw files are recognised by LibRaw itself; other unknown files stay unknown.
            file.reset();
            format = FileFormat::CameraRaw;
            return LoadCameraRaw(path, kind, expectRaw);
        }

        LoadResult result;
        result.Format = format;
        if (format == FileFormat::Tiff) {
            file.reset();
            result.Bitmap = ReadTiff(path, options.MinBitsPerComponent);
            // An empty bitmap that came back without an exception is marked as header only instead
            // of as a failure; the branches below follow the same rule.
            result.HeaderOnly = result.Bitmap.Empty();
            return result;
        }
        if (size > kMaxFileBytes) {
            return Fail(LoadCode::TooLarge,
                        "the file has " + std::to_string(size) + " bytes, more than the " +
                            std::to_string(kMaxFileBytes >> 20) + " MiB limit",
                        format);
        }
        // A larger BMP is tried straight from the descriptor first, without loading the file
        // whole. If that gives nothing, control falls through to the in-memory path, which goes on
        // reading after `head`; the descriptor's offset must therefore still be where the stream
        // left it.
        if (format == FileFormat::Bmp && size > kBmpStartBytes) {
            std::optional<DecodedImage> bitmap =
                ReadBmpFile(::fileno(file.get()), size, options.MinBitsPerComponent);
            if (bitmap) {
                result.Bitmap = std::move(*bitmap);
                result.HeaderOnly = result.Bitmap.Empty();
                return result;
            }
        }
        if (format == FileFormat::Png) {
            // The sniffed bytes have already been consumed, and the PNG reader needs the file from
            // its signature on.
            if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
                return Fail(LoadCode::NotReadable, "cannot seek in the file", format);
            }
            result.Bitmap = ReadPngFile(file.get(), size, options.MinBitsPerComponent);
            result.HeaderOnly = result.Bitmap.Empty();
            return result;
        }
        // The sniffed bytes are reused instead of seeking back. The two min calls matter when the
        // file grew after its size was taken: with a size of 10 and 16 bytes sniffed, only 10 are
        // copied, which keeps the copy inside the vector.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        std::memcpy(bytes.data(), head, std::min<std::size_t>(got, bytes.size()));
        std::size_t filled = std::min<std::size_t>(got, bytes.size());
        while (filled < bytes.size()) {
            const std::size_t n =
                std::fread(bytes.data() + filled, 1, bytes.size() - filled, file.get());
            if (n == 0) {
                break;
            }
            filled += n;
        }
        if (std::ferror(file.get()) != 0) {
            return Fail(LoadCode::NotReadable, "read error", format);
        }
        bytes.resize(filled);  // a file that shrank meanwhile is decoded as it now is
        file.reset();
        const std::span<const std::uint8_t> data(bytes);
        switch (format) {
            case FileFormat::Jpeg:
                // The reduced size applies to JPEG files loaded for display; the other decoders in
                // this switch are not given DisplayLongSide.
                result.Bitmap = kind == PictureKind::Display && options.DisplayLongSide > 0
                                    ? ReadJpegReduced(data, options.DisplayLongSide)
                                    : ReadJpeg(data);
                break;
            case FileFormat::Bmp:
                result.Bitmap = ReadBmp(data, options.MinBitsPerComponent);
                break;
            case FileFormat::Png:
                result.Bitmap = ReadPng(data, options.MinBitsPerComponent);
                break;
            case FileFormat::Heif:
            case FileFormat::Avif:
                result.Bitmap =
                    ReadHeif(data, std::string(FormatName(format)), options.MinBitsPerComponent);
                break;
            case FileFormat::Jxl:
                result.Bitmap = ReadJxl(data, options.MinBitsPerComponent);
                break;
            case FileFormat::Webp:
                result.Bitmap = ReadWebp(data);
                break;
            case FileFormat::Tiff:
            case FileFormat::CameraRaw:
            case FileFormat::Unknown:
                break;
        }
        result.HeaderOnly = result.Bitmap.Empty();
        return result;
    } catch (...) {
        return FailureOfCurrentException(format);
    }
}

namespace {

/// A JPEG, PNG, JPEG XL, HEIF, AVIF or WebP file read again, from its start, for every pass.
class FileStream final : public PixelStream {
  public:
    // The layout is the one found when the stream was opened. Read does not compare it with the
    // file again, so the file should stay unchanged between passes.
    FileStream(std::string path, FileFormat format, const StreamLayout& layout)
        : path_(std::move(path)), format_(format), layout_(layout) {}

    [[nodiscard]] const StreamLayout& Layout() const override { return layout_; }
    [[nodiscard]] FileFormat Format() const override { return format_; }

    // Each call opens, checks and reads the file afresh, so passes are independent of one another.
    // Failures are thrown; ReadPixelStream turns them into a result. A file deleted since opening
    // is thrown as FileIo and so ends up as NotReadable, not NoSuchFile.
    void Read(RowSink& sink) const override {
        std::uint64_t size = 0;
        Failure failure{LoadCode::Ok, {}};
        FileHandle file = OpenRegular(path_, size, failure);
        if (!file) {
            throw LevranoError(ErrorNumber::FileIo, "Cannot read the file: " + failure.Detail);
        }
        if (format_ == FileFormat::Png) {
            StreamPngFile(file.get(), size, sink);
            return;
        }
        // libjpeg, libjxl, libheif and libwebp decode from memory (the JPEG bands read the
        // compressed data side by side).
        if (size > kMaxFileBytes) {
            // Overflow becomes TooLarge in CodeOf, and as the text already begins with that code's
            // words, Fail leaves it as it is.
            throw LevranoError(ErrorNumber::Overflow,
                               "Image too large: the file has " + std::to_string(size) +
                                   " bytes, more than the " + std::to_string(kMaxFileBytes >> 20) +
                                   " MiB limit");
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        if (!ReadRest(file.get(), bytes, 0)) {
            throw LevranoError(ErrorNumber::FileIo, "read error");
        }
        file.reset();
        if (format_ == FileFormat::Jxl) {
            StreamJxl(bytes, layout_, sink);
        } else if (format_ == FileFormat::Webp) {
            StreamWebp(bytes, layout_, sink);
        } else if (format_ == FileFormat::Heif || format_ == FileFormat::Avif) {
            StreamHeif(bytes, std::string(FormatName(format_)), layout_, sink);
        } else {
            // JPEG is what remains: PNG has returned above, and OpenPixelStream makes a FileStream
            // for no format beyond the six handled here.
            StreamJpeg(bytes, sink);
        }
    }

  private:
    std::string path_;
    FileFormat format_;
    StreamLayout layout_;
};

/// The JPEG, PNG, JPEG XL, HEIF, AVIF or WebP `file` (of `size` bytes, positioned after its first
/// bytes) as a stream; null, to be read by LoadBitmap, when it is decoded whole or its header is
/// refused (LoadBitmap gives the text).
std::shared_ptr<const PixelStream> OpenFileStream(const std::string& path, FileFormat format,
                                                  std::FILE* file, std::uint64_t size,
                                                  const LoadOptions& options,
                                                  StreamResult& result) {
    try {
        StreamLayout layout;
        if (format == FileFormat::Png) {
            if (std::fseek(file, 0, SEEK_SET) != 0) {
                return nullptr;
            }
            bool headerOnly = false;
            const bool streams =
                ReadPngStreamHeader(file, size, options.MinBitsPerComponent, layout, headerOnly);
            // Set even when the PNG is not streamed, so that the caller gets the layout of a file
            // of which only the header is usable, together with a null stream.
            if (headerOnly) {
                result.HeaderOnly = true;
                result.Header = layout;
            }
            if (!streams) {
                return nullptr;
            }
        } else if (format == FileFormat::Jxl) {
            // The basic info comes first; a header beyond the first bytes is left to LoadBitmap.
            std::vector<std::uint8_t> head(
                static_cast<std::size_t>(std::min(size, kProbeHeadBytes)));
            if (size > kMaxFileBytes || std::fseek(file, 0, SEEK_SET) != 0 ||
                !ReadRest(file, head, 0) ||
                !ReadJxlStreamHeader(head, options.MinBitsPerComponent, layout)) {
                return nullptr;
            }
        } else {
            // Null instead of an error: LoadBitmap makes the same size check and reports it with
            // the full text.
            if (size > kMaxFileBytes) {
                return nullptr;
            }
            // The whole file is read just to examine its header and is released on return; every
            // later pass reads it again.
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
            if (std::fseek(file, 0, SEEK_SET) != 0 || !ReadRest(file, bytes, 0)) {
                return nullptr;
            }
            bool streams = false;
            if (format == FileFormat::Jpeg) {
                streams = ReadJpegStreamHeader(bytes, layout);
            } else if (format == FileFormat::Webp) {
                streams = ReadWebpStreamHeader(bytes, layout);
            } else {
                streams = ReadHeifStreamHeader(bytes, std::string(FormatName(format)),
                                               options.MinBitsPerComponent, layout);
            }
            if (!streams) {
                return nullptr;
            }
        }
        result.Header = layout;
        return std::make_shared<FileStream>(path, format, layout);
    } catch (const LevranoError&) {
        // A refused header or a lack of memory here only means "no stream". Other exceptions go on
        // to the catch block in OpenPixelStream.
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

StreamResult StreamFailed(const LoadResult& failed) {
    StreamResult result;
    result.Code = failed.Code;
    result.Message = failed.Message;
    result.Format = failed.Format;
    return result;
}

}  // namespace

// Callers have to tell three outcomes apart: a stream, a failure code, or neither, which means
// that LoadBitmap should be tried. An empty file is of the last kind, since zero bytes sniff as
// Unknown.
StreamResult OpenPixelStream(const std::string& path, const LoadOptions& options) {
    FileFormat format = FileFormat::Unknown;
    try {
        if (path.empty()) {
            return StreamFailed(Fail(LoadCode::NoSuchFile, "no file name given", format));
        }
        std::uint64_t size = 0;
        Failure failure{LoadCode::Ok, {}};
        FileHandle file = OpenRegular(path, size, failure);
        if (!file) {
            return StreamFailed(Fail(failure.Code, failure.Detail, format));
        }
        char head[kSniffBytes] = {};
        const std::size_t got = std::fread(head, 1, sizeof head, file.get());
        StreamResult result;
        format = SniffFormat(std::string_view(head, got));
        result.Format = format;
        if (format == FileFormat::Jpeg || format == FileFormat::Png || format == FileFormat::Jxl ||
            format == FileFormat::Heif || format == FileFormat::Avif ||
            format == FileFormat::Webp) {
            // OpenFileStream fills the header fields of `result` through the reference while its
            // return value becomes the stream.
            result.Stream = OpenFileStream(path, format, file.get(), size, options, result);
            return result;
        }
        // Everything else, failures included, is LoadBitmap's to read and to report.
        if (format != FileFormat::Tiff || TiffHoldsCameraRaw(file.get())) {
            return result;
        }
        file.reset();
        result.Stream =
            OpenTiffStream(path, options.MinBitsPerComponent, result.Header, result.HeaderOnly);
        return result;
    } catch (...) {
        return StreamFailed(FailureOfCurrentException(format));
    }
}

// Runs one pass. Rows the sink received before a failure are not taken back, so after an error
// code the caller must treat what the sink has gathered as incomplete.
StreamResult ReadPixelStream(const PixelStream& stream, RowSink& sink) {
    const FileFormat format = stream.Format();
    try {
        stream.Read(sink);
        StreamResult result;
        result.Format = format;
        result.Header = stream.Layout();
        return result;
    } catch (...) {
        return StreamFailed(FailureOfCurrentException(format));
    }
}

namespace {

ProbeResult ProbeHeader(const std::string& path) {
    FileFormat format = FileFormat::Unknown;
    try {
        if (path.empty()) {
            return Failed<ProbeResult>(LoadCode::NoSuchFile, "no file name given", format);
        }
        std::uint64_t size = 0;
        Failure failure{LoadCode::Ok, {}};
        FileHandle file = OpenRegular(path, size, failure);
        if (!file) {
            return Failed<ProbeResult>(failure.Code, failure.Detail, format);
        }
        std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min(size, kProbeHeadBytes)));
        if (!ReadRest(file.get(), head, 0)) {
            return Failed<ProbeResult>(LoadCode::NotReadable, "read error", format);
        }
        if (head.empty()) {
            return Failed<ProbeResult>(LoadCode::UnknownFormat, "the file is empty", format);
        }
        // The head can be up to 1 MiB long, but the format is judged from the same first
        // kSniffBytes as in LoadPicture, so that both see the same evidence.
        const std::string_view first(reinterpret_cast<const char*>(head.data()),
                                     std::min<std::size_t>(head.size(), kSniffBytes));
        format = SniffFormat(first);
        const bool expectRaw = (format == FileFormat::Tiff && TiffHoldsCameraRaw(file.get())) ||
                               (format == FileFormat::Unknown && HasRawSignature(first));
        if (format == FileFormat::Unknown || expectRaw) {
            // Raw files are recognised by LibRaw itself; other unknown files stay unknown.
            file.reset();
            format = FileFormat::CameraRaw;
            std::optional<ImageHeader> header = ProbeCameraRaw(path, expectRaw);
            if (!header) {
                const LoadResult refused = LoadCameraRawRefusal(expectRaw);
                // The refusal's message already begins with its code's words, so Fail passes it
                // through unchanged.
                return Failed<ProbeResult>(refused.Code, refused.Message, refused.Format);
            }
            ProbeResult result;
            result.Format = format;
            result.Header = std::move(*header);
            return result;
        }
        ProbeResult result;
        result.Format = format;
        if (format == FileFormat::Tiff) {
            file.reset();
            result.Header = ProbeTiff(path);
            return result;
        }
        if (size > kMaxFileBytes) {
            return Failed<ProbeResult>(LoadCode::TooLarge,
                                       "the file has " + std::to_string(size) +
                                           " bytes, more than the " +
                                           std::to_string(kMaxFileBytes >> 20) + " MiB limit",
                                       format);
        }
        if (format == FileFormat::Png) {
            if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
                return Failed<ProbeResult>(LoadCode::NotReadable, "cannot seek in the file",
                                           format);
            }
            result.Header = ProbePng(file.get(), size);
            return result;
        }
        if (format == FileFormat::Heif || format == FileFormat::Avif || format == FileFormat::Jxl ||
            format == FileFormat::Webp) {
            // Their libraries read from memory; the pixels are never decoded.
            const std::size_t got = head.size();
            // The stream still stands right after the head, so only the remainder is read. The
            // size limit was checked above, before this allocation.
            head.resize(static_cast<std::size_t>(size));
            if (!ReadRest(file.get(), head, got)) {
                return Failed<ProbeResult>(LoadCode::NotReadable, "read error", format);
            }
            file.reset();
            if (format == FileFormat::Jxl) {
                result.Header = ProbeJxl(head);
            } else if (format == FileFormat::Webp) {
                result.Header = ProbeWebp(head);
            } else {
                result.Header = ProbeHeif(head, std::string(FormatName(format)));
            }
            return result;
        }
        if (format == FileFormat::Bmp) {
            result.Header = ProbeBmp(head, size);
            return result;
        }
        // If the first attempt already saw the whole file, its error is final. Otherwise the
        // header may just run past the head: for a 5 MiB file the other 4 MiB are appended and the
        // probe is repeated. The second call is given head.size() instead of `size`, because
        // ReadRest shortens the vector if the file has shrunk. An error from it reaches the outer
        // handlers.
        try {
            result.Header = ProbeJpeg(head, size);
        } catch (const LevranoError&) {
            if (head.size() >= size) {
                throw;
            }
            const std::size_t got = head.size();
            head.resize(static_cast<std::size_t>(size));
            if (!ReadRest(file.get(), head, got)) {
                return Failed<ProbeResult>(LoadCode::NotReadable, "read error", format);
            }
            result.Header = ProbeJpeg(head, head.size());
        }
        return result;
    } catch (const LevranoError& error) {
        return Failed<ProbeResult>(CodeOf(error.Number()), error.what(), format);
    } catch (const std::bad_alloc&) {
        return Failed<ProbeResult>(LoadCode::OutOfMemory, "not enough memory to read the header",
                                   format);
    } catch (const std::exception& error) {
        return Failed<ProbeResult>(LoadCode::Corrupt, error.what(), format);
    }
}

}  // namespace

// Usually costs no more than reading the header. For files marked CheckByDecoding the picture is
// decoded and thrown away, which takes the time and memory of a full load.
ProbeResult ProbeBitmap(const std::string& path) {
    ProbeResult result = ProbeHeader(path);
    if (result.Code == LoadCode::Ok && result.Header.CheckByDecoding) {
        LoadResult decoded = LoadBitmap(path);
        if (decoded.Code != LoadCode::Ok) {
            result.Code = decoded.Code;
            result.Message = std::move(decoded.Message);
            // The header is cleared so that no dimensions are given for a file that will not load;
            // Format keeps what the probe found.
            result.Header = ImageHeader{};
        }
    }
    return result;
}

}  // namespace levrano::imaging
