#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "imaging/decoded_image.h"
#include "imaging/median_cut.h"
#include "imaging/picture_view.h"
#include "imaging/raster_component.h"

namespace levrano::imaging {

/// Largest width and height a GIF holds.
inline constexpr std::int32_t kMaxGifSide = 65535;

/// Writes a GIF89a file (one image, global palette padded to a power of two) through
/// WriteAllOrNothing (imaging/output_files.h): an existing file is replaced whole or not at all,
/// and on any failure nothing is left behind; LevranoError(FileIo) names the path and what
/// failed (Unsupported for a picture beyond kMaxGifSide). Safe to call from several threads.
void WriteGif(const std::string& path, const IndexedPicture& picture);

/// Encodes the GIF WriteGif writes into an open descriptor; `path` only names it in errors.
/// The picture is checked before anything is written.
void EncodeGif(const std::string& path, const IndexedPicture& picture, int descriptor);

/// GIF files compressed ahead of writing. The code streams of all the pictures are made at
/// once, on threads of the object's own, in bands shared out over every core, so that several
/// large files take the time of their pixels rather than one after another; the pictures come
/// out in order, so the first can be written while the others are still being compressed. The
/// pictures' pixels must stay unchanged while the object lives.
class GifEncoding {
  public:
    /// Starts compressing picture i for the file named paths[i] (the name only appears in
    /// messages). A picture the format cannot hold is not an exception here: WriteTo reports it.
    GifEncoding(std::span<const std::string> paths, std::span<const IndexedPicture> pictures);
    GifEncoding(const GifEncoding&) = delete;
    GifEncoding& operator=(const GifEncoding&) = delete;
    /// Stops compressing what nobody will write and waits for its threads.
    ~GifEncoding();

    /// Waits for picture i, then writes its file, as EncodeGif would, into an open descriptor;
    /// throws what EncodeGif throws. Each file is written once (its compressed data is let go as
    /// it goes out); several files may be written at once from several threads.
    void WriteTo(std::size_t index, int descriptor);

  private:
    struct Stream;
    struct Job;
    void RunJobs();

    std::vector<Stream> streams_;
    std::vector<Job> jobs_;
    std::atomic<std::size_t> nextJob_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable ready_;
    std::vector<std::thread> runners_;
};

/// Tables GifBandedFile::CompressPair works in, kept by a thread from one call to the next:
/// fresh ones would be faulted in again, page by page, for every band. One call at a time.
class GifScratch {
  private:
    friend class GifBandedFile;
    std::array<std::vector<std::uint16_t>, 2> tables_;  ///< all zeros between calls
};

/// A GIF whose pixels come band by band, each band compressed as it comes, so that the picture
/// is never held whole; the file is byte for byte the one EncodeGif writes of the whole picture.
/// The bands (BandRows) are those GifEncoding cuts the picture into. Distinct bands may be
/// compressed at once from several threads.
class GifBandedFile {
  public:
    /// Checks what EncodeGif checks before it looks at the pixels, and throws as it does; `path`
    /// only names the file in messages. The palette is copied.
    GifBandedFile(const std::string& path, std::int32_t width, std::int32_t height,
                  std::span<const Colour> palette);
    ~GifBandedFile();
    GifBandedFile(GifBandedFile&& other) noexcept;
    GifBandedFile& operator=(GifBandedFile&& other) noexcept;

    /// Bands of a picture of that size: the same for every palette and machine.
    [[nodiscard]] static std::size_t BandsOf(std::int32_t width, std::int32_t height);
    /// Rows of every band of a picture of that size but the last, which takes the rest (at
    /// least as many, fewer than twice): band b starts at row b * BandHeight.
    [[nodiscard]] static std::int32_t BandHeight(std::int32_t width, std::int32_t height);
    [[nodiscard]] std::size_t BandCount() const;
    /// First row and end row of a band.
    [[nodiscard]] std::pair<std::int32_t, std::int32_t> BandRows(std::size_t band) const;
    /// Compresses band bandA of `a` from its rows (Width indices a row, top-down) and, when `b`
    /// is given, band bandB of *b at the same time on this thread (faster than one by one), in
    /// the tables of `scratch` when given.
    static void CompressPair(GifBandedFile& a, std::size_t bandA,
                             std::span<const std::uint8_t> pixelsA, GifBandedFile* b = nullptr,
                             std::size_t bandB = 0, std::span<const std::uint8_t> pixelsB = {},
                             GifScratch* scratch = nullptr);
    /// Writes the file, once every band is compressed, into an open descriptor; throws what
    /// EncodeGif throws (a pixel beyond the palette among them), naming `path` when given.
    void WriteTo(int descriptor, const std::string& path = {});

    /// Instead of WriteTo: called before the first band is compressed, writes the head, then
    /// each band as soon as it and the ones before it are compressed, so that no band waits
    /// longer than that; FinishWriting, once all are, writes the end and throws what WriteTo
    /// throws. Room of the bands written out serves the bands compressed later.
    void WriteAs(int descriptor);
    void FinishWriting(const std::string& path = {});

  private:
    struct State;
    static State& TakePathAndCheckPalette(State& s, const std::string& path);
    std::unique_ptr<State> state_;
};

/// Reads the first image of a GIF file (its own rectangle, without the logical screen around it)
/// as an 8-bit RGB bitmap, each pixel its palette colour; interlaced images come out in display
/// order. The size is checked before anything is allocated. Throws LevranoError: FileIo when the
/// file cannot be opened, Unsupported when it is no GIF, Corrupt for truncated or malformed data
/// (including a pixel that names an entry beyond the palette), Overflow for sizes beyond
/// kMaxImageBytes.
DecodedImage ReadGif(const std::string& path);

/// The size of the first image ReadGif would read, from its descriptor alone (no pixel
/// decoded); throws as ReadGif does for a file it cannot open or whose records are bad.
PixelSize ReadGifSize(const std::string& path);

}  // namespace levrano::imaging
