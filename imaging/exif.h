#pragma once

#include <cstdint>
#include <span>

#include "imaging/image_header.h"

namespace levrano::imaging {

/// The orientation code 1..8 (tag 0x0112 of the first IFD) from the payload of a JPEG APP1
/// segment that starts with "Exif\0\0". Gives 1 for anything else: no EXIF header, a malformed
/// or truncated structure, a missing tag or a value outside 1..8. Every offset is checked
/// against the payload; nothing is read outside it.
int ExifOrientation(std::span<const std::uint8_t> app1) noexcept;

/// True when the APP1 payload starts with "Exif\0\0".
bool IsExifPayload(std::span<const std::uint8_t> app1) noexcept;

/// Make, model, date and the exposure fields (first IFD and its EXIF IFD) of the same payload;
/// what is missing, malformed or out of the payload stays absent.
CameraFields ExifCameraFields(std::span<const std::uint8_t> app1);

}  // namespace levrano::imaging
