#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace levrano::imaging {

/// The VP8 data of a WebP file, found as libwebp finds it when it decodes the whole file.
struct Vp8Data {
    enum class Kind {
        Other,    ///< lossless, animated, with alpha, or not WebP: not for our decoder
        Refused,  ///< a container or frame header libwebp refuses
        Found,    ///< an opaque lossy picture: Bytes is the frame and all after it
    };
    Kind What = Kind::Other;
    std::span<const std::uint8_t> Bytes;
};

/// Looks for the key frame of an opaque, still, lossy WebP file (a simple file or an extended
/// one without alpha or animation), or a bare VP8 frame.
Vp8Data FindVp8Data(std::span<const std::uint8_t> file);

/// Decodes a VP8 key frame into the planes libwebp's WebPDecodeYUV gives: Y at full size, U and V
/// at half size rounded up. The picture is decoded macroblock row by macroblock row (16 Y rows,
/// 8 chroma rows) into a ring of a few rows, so memory does not grow with the picture's height.
/// Data libwebp refuses (bad headers, data ending before the last macroblock) is refused.
class Vp8Decoder {
  public:
    enum class Outcome { Decoded, Refused, Cancelled };

    /// Reads the frame header; Valid() tells whether libwebp would read it too.
    explicit Vp8Decoder(std::span<const std::uint8_t> frame);
    ~Vp8Decoder();
    Vp8Decoder(const Vp8Decoder&) = delete;
    Vp8Decoder& operator=(const Vp8Decoder&) = delete;

    [[nodiscard]] bool Valid() const;
    [[nodiscard]] std::int32_t Width() const;
    [[nodiscard]] std::int32_t Height() const;
    [[nodiscard]] std::int32_t MacroblockRows() const;
    /// The frame's token partitions (1, 2, 4 or 8): rows of different partitions can have their
    /// tokens read at once.
    [[nodiscard]] int TokenPartitions() const;

    /// Decodes on `threads` threads (the calling one among them), each a stage of a pipeline
    /// over macroblock rows: modes, tokens, prediction and transforms, loop filter (with fewer
    /// than four threads, neighbouring stages share one; from five on, rows of different token
    /// partitions have their tokens read by several threads, each a macroblock behind the row
    /// above, up to 3 + TokenPartitions() threads in all). Calls
    /// final(rows) from the calling thread each time macroblock rows below `rows` are finished;
    /// their samples stay readable until Release. Decoding waits while the ring is full, so a
    /// caller that holds rows must release them from another thread or from within final.
    /// Exceptions thrown by final stop the decoding and are rethrown.
    Outcome Decode(unsigned threads, const std::function<void(std::int32_t rows)>& final);

    /// Rows of finished macroblock rows.
    [[nodiscard]] const std::uint8_t* Y(std::int32_t row) const;
    [[nodiscard]] const std::uint8_t* U(std::int32_t row) const;
    [[nodiscard]] const std::uint8_t* V(std::int32_t row) const;

    /// The caller is done with the macroblock rows below `rows`; thread-safe.
    void Release(std::int32_t rows);
    /// Stops a decoding under way (Decode answers Cancelled); thread-safe.
    void Cancel();

    /// Macroblock rows the ring holds: a reader may hold at most this many less four.
    static constexpr std::int32_t kRingRows = 16;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The planes of a WebP file's opaque lossy picture, as WebPDecodeYUV gives them.
struct Vp8Planes {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::vector<std::uint8_t> Y;  ///< Width x Height
    std::vector<std::uint8_t> U;  ///< (Width + 1) / 2 x (Height + 1) / 2
    std::vector<std::uint8_t> V;
};

/// Decodes a whole picture with our decoder; nullopt where it is not one FindVp8Data finds or the
/// data is refused.
std::optional<Vp8Planes> DecodeVp8Planes(std::span<const std::uint8_t> file, unsigned threads);

}  // namespace levrano::imaging
