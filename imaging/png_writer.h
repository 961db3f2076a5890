#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imaging/gif_file.h"
#include "imaging/raster_component.h"

namespace levrano::imaging {

/// A true-colour picture: `Width` colours per row, rows top-down.
struct RgbPicture {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::span<const Colour> Pixels;
    /// The Sub filter alone and every byte a literal of per-block Huffman codes (no matches),
    /// compressed in strips on every core, for pictures of millions of pixels where the time to
    /// write counts more than the bytes.
    bool Quick = false;
};

/// A true-colour picture made row by row as the quick PNG compresses it, so that no copy of the
/// whole picture is held: Fill(y, row) writes the Width colours of row y. Fill is called from
/// several threads at once, for distinct rows, each row once.
struct RgbRowSource {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::function<void(std::int32_t y, Colour* row)> Fill;
    /// When set, taken instead of Fill: rows [begin, end) into `rows`, Width colours each, so
    /// that a source can make a band of rows from what they share. Called as Fill is, for
    /// distinct bands; `scratch` is the source's to use, kept from band to band on one thread.
    std::function<void(std::int32_t begin, std::int32_t end, Colour* rows,
                       std::vector<Colour>& scratch)>
        FillRows{};
};

/// Encodes a PNG of the picture into an open descriptor (the writing of an OutputFile,
/// imaging/output_files.h): an indexed picture as an 8-bit palette image with exactly its
/// palette, a true-colour one as 8-bit RGB, every colour as it is. `path` only names the file in
/// errors: LevranoError(FileIo) "Cannot write PNG file 'path': what". The picture is checked
/// before anything is written. Safe to call from several threads.
void EncodePng(const std::string& path, const IndexedPicture& picture, int descriptor);
void EncodePng(const std::string& path, const RgbPicture& picture, int descriptor);
/// As 8-bit RGB with the quick compression, each strip of rows written as soon as it and those
/// before it are compressed: a failure part way (no memory left) leaves what was written.
void EncodePng(const std::string& path, const RgbRowSource& picture, int descriptor);

/// An indexed PNG made a band of rows at a time, in memory: byte for byte what EncodePng writes
/// of the whole picture, without holding the picture. Failures throw as EncodePng's do.
class IndexedPngRows {
  public:
    IndexedPngRows(const std::string& path, std::int32_t width, std::int32_t height,
                   std::span<const Colour> palette);
    ~IndexedPngRows();
    IndexedPngRows(IndexedPngRows&& other) noexcept;
    IndexedPngRows& operator=(IndexedPngRows&& other) noexcept;

    /// The next whole rows (Width indices each), top-down.
    void Write(std::span<const std::uint8_t> rows);
    /// The file's bytes made so far and not taken before: to write out as they come.
    std::vector<std::uint8_t> TakeBytes();
    /// After the last row: the file's bytes (those not taken).
    std::vector<std::uint8_t> Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The same PNG bytes in memory (for pages that carry their pictures inline); failures throw as
/// above, naming "(memory)".
std::vector<std::uint8_t> EncodePngBytes(const IndexedPicture& picture);
std::vector<std::uint8_t> EncodePngBytes(const RgbPicture& picture);
std::vector<std::uint8_t> EncodePngBytes(const RgbRowSource& picture);

}  // namespace levrano::imaging
