#include "imaging/exif.h"

#include <cstddef>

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

    [[nodiscard]] bool Has(std::size_t offset, std::size_t count) const {
        return offset <= bytes_.size() && count <= bytes_.size() - offset;
    }
    [[nodiscard]] std::uint16_t U16(std::size_t offset) const {
        const unsigned a = bytes_[offset];
        const unsigned b = bytes_[offset + 1];
        return static_cast<std::uint16_t>(bigEndian_ ? (a << 8) | b : (b << 8) | a);
    }
    [[nodiscard]] std::uint32_t U32(std::size_t offset) const {
        const std::uint32_t hi = U16(offset);
        const std::uint32_t lo = U16(offset + 2);
        return bigEndian_ ? (hi << 16) | lo : (lo << 16) | hi;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    bool bigEndian_;
};

}  // namespace

int ExifOrientation(std::span<const std::uint8_t> app1) noexcept {
    constexpr std::uint8_t kHeader[] = {'E', 'x', 'i', 'f', 0, 0};
    if (app1.size() < sizeof kHeader + 8) {
        return 1;
    }
    for (std::size_t i = 0; i < sizeof kHeader; ++i) {
        if (app1[i] != kHeader[i]) {
            return 1;
        }
    }
    const auto tiff = app1.subspan(sizeof kHeader);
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
        if (view.U16(entry + 2) != kTypeShort || view.U32(entry + 4) < 1) {
            return 1;
        }
        const int value = view.U16(entry + 8);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

}  // namespace levrano::imaging
