#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace levrano::imaging {

/// How a ParallelInflater splits its work.
struct InflateOptions {
    std::size_t PieceBytes = std::size_t{2} << 20;      ///< compressed bytes a worker starts on
    std::size_t MaxPieceOutput = std::size_t{4} << 20;  ///< past this a guess is given up
    unsigned Workers = 0;  ///< inflating threads; 0: as many as util::WorkerCount() allows
};

/// Inflates one zlib stream on several threads, giving exactly zlib's own output. The
/// compressed bytes are cut into pieces; each worker guesses where a deflate block begins in
/// its piece and inflates from there without knowing the window before it. The thread that
/// reads the output follows the stream from its start and takes a piece's output only where the
/// stream really has a block boundary at the guessed place; anywhere else it inflates the bytes
/// itself. The Adler-32 is not checked. Memory stays within a few dozen pieces' worth, whatever
/// the ratio of compression.
class ParallelInflater {
  public:
    /// Gives up to `max` more compressed bytes into `out`: their count, 0 once there are no
    /// more (the end of the data or an error in it). Called on the thread that calls Fill.
    using Source = std::function<std::size_t(std::uint8_t* out, std::size_t max)>;

    explicit ParallelInflater(Source source, InflateOptions options = {});
    ParallelInflater(const ParallelInflater&) = delete;
    ParallelInflater& operator=(const ParallelInflater&) = delete;
    ~ParallelInflater();

    /// The next `count` bytes of output; false when the stream is corrupt, its bytes run out or
    /// it ends sooner (and from then on).
    bool Fill(std::uint8_t* out, std::size_t count);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace levrano::imaging
