/*
 * Pulls the orientation code and the camera fields out of an EXIF payload: a six-byte marker
 * followed by a TIFF structure. Both readers test the marker, the byte-order letters and the
 * number 42 before following the offset at byte 4 to the first IFD. For the camera fields an IFD
 * becomes a list of entries whose values were bounds-checked once, so the lookups by tag read them
 * without checking again. The orientation has its own walk, which builds no list and so cannot
 * throw from its noexcept function. Offsets count from the TIFF header, not from the start of the
 * payload.
 */
#include "imaging/exif.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace levrano::imaging {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::size_t kEntryBytes = 12;

// Reads the TIFF structure inside the APP1 payload in its declared byte order.
class TiffView {
  public:
    TiffView(std::span<const std::uint8_t> bytes, bool bigEndian)
        : bytes_(bytes), bigEndian_(bigEndian) {}

    // Written as a subtraction because offset + count could wrap around; the first test keeps the
    // subtraction from going below zero. With 20 bytes, offset 16 and count 4 fit, count 5 does
    // not.
    [[nodiscard]] bool Has(std::size_t offset, std::size_t count) const {
        return offset <= bytes_.size() && count <= bytes_.size() - offset;
    }
    // Unchecked, like U32: the range must have passed Has or be known to exist. The bytes 01 12
    // give 0x0112 in big-endian order and 0x1201 in little-endian.
    [[nodiscard]] std::uint16_t U16(std::size_t offset) const {
        const unsigned a = bytes_[offset];
        const unsigned b = bytes_[offset + 1];
        return static_cast<std::uint16_t>(bigEndian_ ? (a << 8) | b : (b << 8) | a);
    }
    [[nodiscard]] std::uint32_t U32(std::size_t offset) const {
        // U16 has already ordered the bytes within each half, so only the halves remain to be
        // placed; in little-endian data this first half is the low one.
        const std::uint32_t hi = U16(offset);
        const std::uint32_t lo = U16(offset + 2);
        return bigEndian_ ? (hi << 16) | lo : (lo << 16) | hi;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    bool bigEndian_;
};

constexpr std::size_t kExifHeaderBytes = 6;

constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeRational = 5;

/// One IFD entry: tag, type, count and where its value lies (inline or at an offset).
struct Entry {
    std::uint16_t Tag = 0;
    std::uint16_t Type = 0;
    std::uint32_t Count = 0;
    std::size_t ValueAt = 0;  ///< offset of the value bytes, checked to lie in the payload
};

// 0 marks a type that is not handled here, and ReadIfd skips such entries.
std::size_t TypeBytes(std::uint16_t type) {
    switch (type) {
        case kTypeAscii:
            return 1;
        case kTypeShort:
            return 2;
        case kTypeLong:
            return 4;
        case kTypeRational:
            return 8;
        default:
            return 0;
    }
}

/// The entries of the IFD at `ifd` whose values lie wholly inside the payload.
std::vector<Entry> ReadIfd(const TiffView& view, std::size_t ifd) {
    std::vector<Entry> entries;
    if (!view.Has(ifd, 2)) {
        return entries;
    }
    const std::size_t count = view.U16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
        // The entries follow the two-byte count: in an IFD at 8, entry 2 starts at 8 + 2 + 24 =
        // 34.
        const std::size_t at = ifd + 2 + i * kEntryBytes;
        if (!view.Has(at, kEntryBytes)) {
            // Later entries lie further on still, so none of them can fit; those already read are
            // kept.
            break;
        }
        Entry entry{view.U16(at), view.U16(at + 2), view.U32(at + 4), at + 8};
        const std::size_t size = TypeBytes(entry.Type);
        // The cap on Count limits a value to 8 * 65536 bytes. An entry refused here does not end
        // the walk.
        if (size == 0 || entry.Count == 0 || entry.Count > (1U << 16)) {
            continue;
        }
        const std::size_t bytes = size * entry.Count;
        // A value of up to four bytes sits in the entry itself; a longer one leaves its offset
        // there. Text of 4 bytes is inline, text of 5 is elsewhere.
        if (bytes > 4) {
            entry.ValueAt = view.U32(at + 8);
        }
        if (view.Has(entry.ValueAt, bytes)) {
            entries.push_back(entry);
        }
    }
    return entries;
}

// The first of duplicate tags wins. The result points into `entries`, so the vector must outlive
// it unchanged.
const Entry* Find(const std::vector<Entry>& entries, std::uint16_t tag) {
    for (const Entry& entry : entries) {
        if (entry.Tag == tag) {
            return &entry;
        }
    }
    return nullptr;
}

std::optional<std::string> Text(std::span<const std::uint8_t> tiff, const Entry* entry) {
    if (entry == nullptr || entry->Type != kTypeAscii) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(tiff.data() + entry->ValueAt), entry->Count);
    // Without a NUL, find gives npos and the whole text stays. "AB \0x" becomes "AB" once the
    // trailing space is dropped too.
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<double> Rational(const TiffView& view, const Entry* entry) {
    if (entry == nullptr || entry->Type != kTypeRational) {
        return std::nullopt;
    }
    // ReadIfd admits only counts of 1 or more, so a rational entry has at least these eight bytes
    // in range.
    const std::uint32_t numerator = view.U32(entry->ValueAt);
    const std::uint32_t denominator = view.U32(entry->ValueAt + 4);
    if (denominator == 0) {
        return std::nullopt;
    }
    return static_cast<double>(numerator) / denominator;
}

}  // namespace

bool IsExifPayload(std::span<const std::uint8_t> app1) noexcept {
    constexpr std::uint8_t kHeader[kExifHeaderBytes] = {'E', 'x', 'i', 'f', 0, 0};
    // The 8 extra bytes are the TIFF header, which lets callers read the byte order, the 42 and
    // the IFD offset without further checks.
    if (app1.size() < kExifHeaderBytes + 8) {
        return false;
    }
    for (std::size_t i = 0; i < kExifHeaderBytes; ++i) {
        if (app1[i] != kHeader[i]) {
            return false;
        }
    }
    return true;
}

CameraFields ExifCameraFields(std::span<const std::uint8_t> app1) {
    CameraFields camera;
    if (!IsExifPayload(app1)) {
        return camera;
    }
    const auto tiff = app1.subspan(kExifHeaderBytes);
    if (!((tiff[0] == 'M' && tiff[1] == 'M') || (tiff[0] == 'I' && tiff[1] == 'I'))) {
        return camera;
    }
    const TiffView view(tiff, tiff[0] == 'M');
    if (view.U16(2) != 42) {
        return camera;
    }
    const std::vector<Entry> first = ReadIfd(view, view.U32(4));
    camera.Make = Text(tiff, Find(first, 0x010F));
    camera.Model = Text(tiff, Find(first, 0x0110));
    camera.DateTime = Text(tiff, Find(first, 0x0132));
    const Entry* pointer = Find(first, 0x8769);
    if (pointer == nullptr || pointer->Type != kTypeLong) {
        return camera;
    }
    const std::vector<Entry> exif = ReadIfd(view, view.U32(pointer->ValueAt));
    camera.ExposureSeconds = Rational(view, Find(exif, 0x829A));
    camera.FNumber = Rational(view, Find(exif, 0x829D));
    camera.FocalLengthMm = Rational(view, Find(exif, 0x920A));
    // The date from the EXIF IFD replaces the one from the first IFD, which stays when this one is
    // absent or blank.
    if (const auto taken = Text(tiff, Find(exif, 0x9003))) {
        camera.DateTime = taken;
    }
    if (const Entry* iso = Find(exif, 0x8827); iso != nullptr && iso->Type == kTypeShort) {
        camera.Iso = view.U16(iso->ValueAt);
    }
    return camera;
}

int ExifOrientation(std::span<const std::uint8_t> app1) noexcept {
    if (!IsExifPayload(app1)) {
        return 1;
    }
    const auto tiff = app1.subspan(kExifHeaderBytes);
    bool bigEndian = false;
    if (tiff[0] == 'M' && tiff[1] == 'M') {
        bigEndian = true;
    } else if (!(tiff[0] == 'I' && tiff[1] == 'I')) {
        return 1;
    }
    const TiffView view(tiff, bigEndian);
    if (view.U16(2) != 42) {
        return 1;
    }
    const std::size_t ifd = view.U32(4);
    if (!view.Has(ifd, 2)) {
        return 1;
    }
    const std::size_t entries = view.U16(ifd);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = ifd + 2 + i * kEntryBytes;
        if (!view.Has(entry, kEntryBytes)) {
            return 1;
        }
        if (view.U16(entry) != kOrientationTag) {
            continue;
        }
        // The first orientation entry decides: if it is malformed, the result is 1 and no later
        // duplicate is tried.
        if (view.U16(entry + 2) != kTypeShort || view.U32(entry + 4) < 1) {
            return 1;
        }
        // A single SHORT fills the first two bytes of the value field in either byte order; read
        // as four bytes, a big-endian 6 would come out as 6 << 16.
        const int value = view.U16(entry + 8);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

}  // namespace levrano::imaging
