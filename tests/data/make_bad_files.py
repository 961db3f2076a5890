#!/usr/bin/env python3
"""Writes the hand-made hostile files under tests/data/bad/. Each must be refused with a clear
message: no crash, no hang, no huge allocation. Run from this folder after changing it."""

import struct
import sys
import zlib
from pathlib import Path

OUT = Path(__file__).resolve().parent / "bad"
SEEDS = Path(__file__).resolve().parents[1] / "fuzz" / "corpus"

BYTE, SHORT, LONG = 1, 3, 4


def tiff(entries, data=b"", ifd_offset=None, next_ifd=0, tail=b""):
    """Little-endian classic TIFF: header, pixel data at 8, then one IFD. Entry values that do
    not fit 4 bytes are not needed here."""
    data_offset = 8
    ifd_at = ifd_offset if ifd_offset is not None else data_offset + len(data)
    head = b"II*\x00" + struct.pack("<I", ifd_at)
    body = struct.pack("<H", len(entries))
    for tag, kind, count, value in sorted(entries):
        if isinstance(value, bytes):
            packed = value.ljust(4, b"\0")
        elif kind == SHORT:
            packed = struct.pack("<H", value) + b"\0\0"
        else:
            packed = struct.pack("<I", value)
        body += struct.pack("<HHI", tag, kind, count) + packed
    body += struct.pack("<I", next_ifd)
    return head + data + body + tail


def grey_entries(width, height, offset, byte_count, bits=8, samples=1, photometric=1):
    return [
        (256, LONG, 1, width),
        (257, LONG, 1, height),
        (258, SHORT, 1, bits),
        (259, SHORT, 1, 1),
        (262, SHORT, 1, photometric),
        (273, LONG, 1, offset),
        (277, SHORT, 1, samples),
        (278, LONG, 1, height),
        (279, LONG, 1, byte_count),
    ]


def bmp(width, height, bits, pixels, compression=0, colours=None, offset=None, header_size=40,
        file_size=None):
    table_count = (1 << bits) if bits <= 8 and colours is None else (colours or 0)
    table = b"".join(bytes((i & 0xFF, 255 - (i & 0xFF), 0, 0)) for i in range(min(table_count, 256)))
    info = struct.pack("<IiiHHIIiiII", header_size, width, height, 1, bits, compression,
                       len(pixels), 2835, 2835, table_count, 0)
    off = offset if offset is not None else 14 + len(info) + len(table)
    size = file_size if file_size is not None else 14 + len(info) + len(table) + len(pixels)
    return b"BM" + struct.pack("<IHHI", size, 0, 0, off) + info + table + pixels


def jpeg_sof(width, height):
    """A JPEG whose frame header declares the size and whose scan is a few bytes."""
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, height, width, 1) + b"\x01\x11\x00"
    dqt = b"\xff\xdb" + struct.pack(">HB", 67, 0) + bytes([1] * 64)
    dht = b"\xff\xc4" + struct.pack(">HB", 20, 0x00) + bytes([0, 1] + [0] * 14) + b"\x00"
    dht += b"\xff\xc4" + struct.pack(">HB", 20, 0x10) + bytes([0, 1] + [0] * 14) + b"\x00"
    sos = b"\xff\xda" + struct.pack(">HBBBBBB", 8, 1, 1, 0x00, 0, 63, 0)
    return b"\xff\xd8" + dqt + sof + dht + sos + b"\x00" * 16 + b"\xff\xd9"


def png_claiming(width, height, colour_type):
    """A well-formed PNG whose header declares the size over a few bytes of pixel data."""
    def chunk(kind, data):
        crc = zlib.crc32(kind + data) & 0xFFFFFFFF
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(64)))
            + chunk(b"IEND", b""))


def jpeg_tiff_shared_blocks(width, height, block_width, block_height, jpeg_bytes):
    """A JPEG-compressed grey TIFF whose strips (block_width 0) or tiles all point at the same
    JPEG stream of one block: the file is small, the image it claims is not."""
    across = 1 if block_width == 0 else -(-width // block_width)
    down = -(-height // block_height)
    blocks = across * down
    block = jpeg_sof(block_width or width, block_height)
    block = block[:-2] + bytes(max(0, jpeg_bytes - len(block))) + block[-2:]
    offsets_at = 8 + len(block)
    counts_at = offsets_at + 4 * blocks
    data = block + struct.pack("<%dI" % blocks, *([8] * blocks))
    data += struct.pack("<%dI" % blocks, *([len(block)] * blocks))
    entries = [
        (256, LONG, 1, width),
        (257, LONG, 1, height),
        (258, SHORT, 1, 8),
        (259, SHORT, 1, 7),
        (262, SHORT, 1, 1),
        (277, SHORT, 1, 1),
    ]
    if block_width == 0:
        entries += [(273, LONG, blocks, offsets_at), (278, LONG, 1, block_height),
                    (279, LONG, blocks, counts_at)]
    else:
        entries += [(322, LONG, 1, block_width), (323, LONG, 1, block_height),
                    (324, LONG, blocks, offsets_at), (325, LONG, blocks, counts_at)]
    return tiff(entries, data)


def main():
    OUT.mkdir(exist_ok=True)
    files = {}

    # TIFF: directory cycle (the first directory links to itself and lacks its height).
    loop = [e for e in grey_entries(4, 4, 8, 16) if e[0] != 257]
    files["tiff_ifd_loop.tif"] = tiff(loop, bytes(16), next_ifd=24)
    # TIFF: the header's directory offset points past the end of the file.
    files["tiff_bogus_ifd_offset.tif"] = tiff(grey_entries(4, 4, 8, 16), bytes(16),
                                             ifd_offset=0x7FFFFFF0)
    # TIFF: strip offset far past the end of the file.
    files["tiff_bogus_strip_offset.tif"] = tiff(grey_entries(4, 4, 0xFFFFFF00, 16), bytes(16))
    # TIFF: 100000 x 100000 pixels declared, 16 bytes present.
    files["tiff_huge_size.tif"] = tiff(grey_entries(100000, 100000, 8, 16), bytes(16))
    # TIFF: 30000 x 30000 RGB (within the size limit) whose strip claims 2.7 GB in a tiny file.
    files["tiff_lying_strip.tif"] = tiff(
        grey_entries(30000, 30000, 8, 2700000000, samples=3, photometric=2), bytes(16))
    # TIFF: 16 x 16 grey, pixel data cut after 100 of 256 bytes.
    files["tiff_truncated.tif"] = tiff(grey_entries(16, 16, 8, 256), bytes(range(100)),
                                       ifd_offset=108)
    # TIFF: zero width.
    files["tiff_zero_width.tif"] = tiff(grey_entries(0, 4, 8, 16), bytes(16))
    # JPEG-compressed TIFFs of 20000 x 20000 (400 MB decoded) whose 1250 strips, or 6241
    # tiles, all point at the same 16 or 8 KB: the file is larger than 1/32768 of the image,
    # but the distinct bytes are far too few for JPEG.
    files["tiff_jpeg_shared_strips.tif"] = jpeg_tiff_shared_blocks(20000, 20000, 0, 16, 16384)
    files["tiff_jpeg_shared_tiles.tif"] = jpeg_tiff_shared_blocks(20000, 20000, 256, 256, 8192)
    # TIFF: the header alone.
    files["tiff_header_only.tif"] = b"II*\x00"

    # BMP: 100000 x 100000 at 24 bits, a few bytes present.
    files["bmp_huge_size.bmp"] = bmp(100000, 100000, 24, bytes(12))
    # BMP: 30000 x 30000 at 24 bits (2.7 GB, within the size limit) from a 66-byte file.
    files["bmp_lying_size.bmp"] = bmp(30000, 30000, 24, bytes(12))
    # BMP: 16 x 16 at 24 bits, pixel data cut after 200 of 768 bytes.
    files["bmp_truncated.bmp"] = bmp(16, 16, 24, bytes(range(200)), file_size=54 + 768)
    # BMP: pixel data offset past the end of the file.
    files["bmp_bogus_offset.bmp"] = bmp(4, 4, 24, bytes(48), offset=0x7FFFFFF0)
    # BMP: a palette of 2^31 - 1 colours declared.
    files["bmp_huge_palette.bmp"] = bmp(4, 4, 8, bytes(16), colours=0x7FFFFFFF)
    # BMP: 7 bits per pixel.
    files["bmp_bad_bits.bmp"] = bmp(4, 4, 7, bytes(16), colours=0)
    # BMP: zero height.
    files["bmp_zero_height.bmp"] = bmp(4, 0, 24, b"")
    # BMP: an info header size beyond the file.
    files["bmp_bogus_header_size.bmp"] = bmp(4, 4, 24, bytes(48), header_size=0x7FFFFFF0)
    # BMP RLE8 on a 4 x 2 image: a run of 255 pixels, a delta far past the image, then the data
    # ends without an end-of-bitmap code.
    files["bmp_rle8_overrun.bmp"] = bmp(4, 2, 8, bytes([255, 7, 0, 2, 200, 200, 3, 9]),
                                        compression=1)
    # BMP RLE4 on a 4 x 2 image: an absolute run of 200 pixels with 3 bytes of data.
    files["bmp_rle4_overrun.bmp"] = bmp(4, 2, 4, bytes([0, 200, 0x12, 0x34, 0x56]),
                                        compression=2)
    # BMP RLE8 declaring 127 x 9240640 (3.5 GB decoded) whose stream is broken at once: the
    # stream must be found corrupt before the canvas is allocated and cleared.
    files["finding_bmp_rle8_huge_canvas.bmp"] = bmp(127, 9240640, 8, bytes([0, 2, 255, 255, 255, 1]),
                                            compression=1, colours=2)
    # BMP: just the signature.
    files["bmp_signature_only.bmp"] = b"BM"

    # JPEG: a colour picture cut in the middle of its scan.
    colour = (SEEDS / "fuzz_jpeg" / "colour.jpg").read_bytes()
    files["jpeg_truncated.jpg"] = colour[: len(colour) * 2 // 3]
    # Arithmetic-coded 64 x 200 JPEG: the scan cut to a third and closed by an end marker; the
    # arithmetic decoder meets the marker without a warning and would invent the rest.
    tall = (SEEDS / "fuzz_jpeg" / "arithmetic_tall.jpg").read_bytes()
    scan = tall.index(b"\xff\xda")
    scan += 2 + int.from_bytes(tall[scan + 2 : scan + 4], "big")
    files["finding_jpeg_arith_cut.jpg"] = tall[: scan + (len(tall) - scan) // 3] + b"\xff\xd9"
    arith = (SEEDS / "fuzz_jpeg" / "arithmetic.jpg").read_bytes()
    # The same picture's frame claiming 16000 x 16000 pixels (768 MB) from 421 bytes.
    frame = arith.index(b"\xff\xc9")
    huge = bytearray(arith)
    huge[frame + 5 : frame + 9] = struct.pack(">HH", 16000, 16000)
    files["finding_jpeg_arith_huge_frame.jpg"] = bytes(huge)
    # JPEG: a 65500 x 65500 frame with a few bytes of scan.
    files["jpeg_huge_size.jpg"] = jpeg_sof(65500, 65500)
    # JPEG: a frame of height 0.
    files["jpeg_zero_height.jpg"] = jpeg_sof(16, 0)
    # JPEG: start and end markers only.
    files["jpeg_no_frame.jpg"] = b"\xff\xd8\xff\xd9"

    # PNG: a colour picture cut in the middle of its pixel data.
    rgb = (SEEDS / "fuzz_png" / "rgb8.png").read_bytes()
    idat = rgb.index(b"IDAT")
    files["png_truncated.png"] = rgb[: idat + 4 + int.from_bytes(rgb[idat - 4 : idat], "big") // 2]
    # PNG: the header chunk's CRC broken.
    bad_crc = bytearray(rgb)
    bad_crc[29] ^= 0xFF
    files["png_bad_crc.png"] = bytes(bad_crc)
    # PNG: 100000 x 100000 RGB declared (beyond the size limit), a few bytes of pixel data.
    files["png_huge_size.png"] = png_claiming(100000, 100000, 2)
    # PNG: 20000 x 20000 grey (400 MB, within the limit) from a file of about 80 bytes.
    files["png_lying_size.png"] = png_claiming(20000, 20000, 0)
    # PNG: zero width.
    files["png_zero_width.png"] = png_claiming(0, 4, 0)
    # PNG: the signature alone.
    files["png_signature_only.png"] = rgb[:8]

    # HEIF and AVIF: cut in the coded image at the end of the file, and after the file type box.
    heic = (SEEDS / "fuzz_heif" / "rgb10.heic").read_bytes()
    files["heif_truncated.heic"] = heic[:-40]
    files["heif_ftyp_only.heic"] = heic[: int.from_bytes(heic[:4], "big")]
    avif = (SEEDS / "fuzz_heif" / "rgb8.avif").read_bytes()
    files["avif_truncated.avif"] = avif[:-40]
    # HEIF: the image spatial extents claiming 100000 x 100000 pixels.
    ispe = heic.index(b"ispe")
    huge_heic = bytearray(heic)
    huge_heic[ispe + 8 : ispe + 16] = struct.pack(">II", 100000, 100000)
    files["heif_huge_size.heic"] = bytes(huge_heic)

    # JPEG XL: a lossless picture cut short; the codestream signature alone.
    jxl = (SEEDS / "fuzz_jxl" / "rgb16_lossless.jxl").read_bytes()
    files["jxl_truncated.jxl"] = jxl[: len(jxl) // 2]
    files["jxl_signature_only.jxl"] = b"\xff\x0a"

    # WebP: a lossy picture cut short, and a RIFF header alone.
    webp = (SEEDS / "fuzz_webp" / "lossy.webp").read_bytes()
    files["webp_truncated.webp"] = webp[: len(webp) * 2 // 3]
    files["webp_header_only.webp"] = webp[:12]

    # Camera raw files (DNG: CFA photometric, DNG version, a 2x2 RGGB pattern, 16 bits).
    def dng(width, height, data, byte_count):
        entries = grey_entries(width, height, 8, byte_count, bits=16, photometric=32803)
        entries += [
            (33421, SHORT, 2, struct.pack("<HH", 2, 2)),  # CFARepeatPatternDim
            (33422, BYTE, 4, bytes((0, 1, 1, 2))),  # CFAPattern
            (50706, BYTE, 4, bytes((1, 4, 0, 0))),  # DNGVersion
            (50717, LONG, 1, 16383),  # WhiteLevel
        ]
        return tiff(entries, data)

    # A 20000 x 20000 sensor (800 MB) claimed by a file of a few hundred bytes.
    files["raw_dng_lying_size.dng"] = dng(20000, 20000, bytes(256), 800000000)
    # A 64 x 64 sensor whose strip is cut to a tenth.
    files["raw_dng_truncated.dng"] = dng(64, 64, bytes(range(256)) * 3, 8192)
    # A DNG of 8 x 8 sites: too small for a camera.
    files["raw_dng_too_small.dng"] = dng(8, 8, bytes(128), 128)
    # The CR2 signature after a TIFF header, and nothing else of a raw.
    files["raw_cr2_signature_only.cr2"] = b"II*\x00\x10\x00\x00\x00CR\x02\x00\x00\x00\x00\x00"
    # A RAF header cut after its first bytes.
    files["raw_raf_truncated.raf"] = b"FUJIFILMCCD-RAW 0201FF383501" + bytes(20)

    # Neither format: an empty file and a GIF.
    files["empty.tif"] = b""
    files["not_an_image.bmp"] = b"GIF89a\x01\x00\x01\x00\x00\x00\x00;"

    for name, content in files.items():
        (OUT / name).write_bytes(content)


if __name__ == "__main__":
    # It takes no arguments; a mistyped option is refused rather than ignored.
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print("usage: make_bad_files.py\n" + __doc__)
        sys.exit(0)
    if sys.argv[1:]:
        sys.exit(f"usage: make_bad_files.py (no arguments; unknown: {sys.argv[1]})")
    main()
