#include "imaging/parallel_inflate.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <zlib.h>

#include "util/parallel.h"

namespace levrano::imaging {
namespace {

constexpr std::size_t kWindow = 32768;
// A worker inflates at most this many pieces past its own before it gives up.
constexpr std::size_t kAhead = 2;
// In the output's High, a byte that copies none of the unknown window.
constexpr std::uint8_t kOwnByte = 0xff;
// Pieces shrink down to this for data that inflates far.
constexpr std::size_t kSmallestPiece = std::size_t{64} << 10;
// Output asked of zlib per call.
constexpr std::size_t kStep = std::size_t{64} << 10;

// ---- Where a deflate block may begin -------------------------------------------------------

/// Bits of a byte range, least significant first, as deflate packs them.
class BitReader {
  public:
    BitReader(std::span<const std::uint8_t> bytes, std::uint64_t bit) : bytes_(bytes), bit_(bit) {}

    /// The next n (at most 24) bits; false past the end.
    bool Take(unsigned n, std::uint32_t& value) {
        if (bit_ + n > std::uint64_t{bytes_.size()} * 8) {
            return false;
        }
        const auto at = static_cast<std::size_t>(bit_ >> 3);
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 4 && at + i < bytes_.size(); ++i) {
            word |= std::uint32_t{bytes_[at + i]} << (8 * i);
        }
        value = (word >> (bit_ & 7)) & ((1u << n) - 1);
        bit_ += n;
        return true;
    }
    [[nodiscard]] std::uint64_t Bit() const { return bit_; }
    void Skip(std::uint64_t n) { bit_ += n; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t bit_;
};

constexpr unsigned kMaxCodeBits = 15;

/// A canonical prefix code: how many codes of each length and the symbols in code order.
struct PrefixCode {
    std::array<std::uint16_t, kMaxCodeBits + 1> Count{};
    std::array<std::uint16_t, 320> Symbol{};

    /// Builds it from code lengths; false where inflate would refuse them: over-subscribed, or
    /// incomplete unless it is one code of one bit (`lonely`).
    bool Build(const std::uint8_t* lengths, std::size_t n, bool lonely) {
        Count.fill(0);
        for (std::size_t i = 0; i < n; ++i) {
            ++Count[lengths[i]];
        }
        unsigned longest = 0;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            if (Count[len] != 0) {
                longest = len;
            }
        }
        if (longest == 0) {
            return lonely;  // no code at all: a block without distances
        }
        int left = 1;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            left = (left << 1) - Count[len];
            if (left < 0) {
                return false;
            }
        }
        if (left > 0 && !(lonely && longest == 1)) {
            return false;
        }
        std::array<std::uint16_t, kMaxCodeBits + 1> next{};
        for (unsigned len = 1; len < kMaxCodeBits; ++len) {
            next[len + 1] = static_cast<std::uint16_t>(next[len] + Count[len]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (lengths[i] != 0) {
                Symbol[next[lengths[i]]++] = static_cast<std::uint16_t>(i);
            }
        }
        return true;
    }

    /// The next symbol, -1 for none.
    int Decode(BitReader& bits) const {
        int code = 0;
        int first = 0;
        int index = 0;
        for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
            std::uint32_t bit = 0;
            if (!bits.Take(1, bit)) {
                return -1;
            }
            code |= static_cast<int>(bit);
            const int count = Count[len];
            if (code - count < first) {
                return Symbol[static_cast<std::size_t>(index) +
                              static_cast<std::size_t>(code - first)];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }
};

/// Whether a dynamic block's header that inflate accepts follows.
bool DynamicHeaderFollows(BitReader& bits) {
    std::uint32_t hlit = 0;
    std::uint32_t hdist = 0;
    std::uint32_t hclen = 0;
    if (!bits.Take(5, hlit) || !bits.Take(5, hdist) || !bits.Take(4, hclen)) {
        return false;
    }
    const std::size_t lit = hlit + 257;
    const std::size_t dist = hdist + 1;
    if (lit > 286 || dist > 30) {
        return false;
    }
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::uint8_t lengths[320] = {};
    for (std::size_t i = 0; i < hclen + 4; ++i) {
        std::uint32_t len = 0;
        if (!bits.Take(3, len)) {
            return false;
        }
        lengths[kOrder[i]] = static_cast<std::uint8_t>(len);
    }
    PrefixCode code;
    if (!code.Build(lengths, 19, false)) {
        return false;
    }
    std::memset(lengths, 0, sizeof lengths);
    const std::size_t n = lit + dist;
    for (std::size_t i = 0; i < n;) {
        const int symbol = code.Decode(bits);
        if (symbol < 0) {
            return false;
        }
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint32_t extra = 0;
        std::uint8_t value = 0;
        std::size_t repeat = 0;
        if (symbol == 16) {
            if (i == 0 || !bits.Take(2, extra)) {
                return false;
            }
            value = lengths[i - 1];
            repeat = 3 + extra;
        } else if (symbol == 17) {
            if (!bits.Take(3, extra)) {
                return false;
            }
            repeat = 3 + extra;
        } else {
            if (!bits.Take(7, extra)) {
                return false;
            }
            repeat = 11 + extra;
        }
        if (i + repeat > n) {
            return false;
        }
        std::fill_n(lengths + i, repeat, value);
        i += repeat;
    }
    PrefixCode codes;
    return lengths[256] != 0 && codes.Build(lengths, lit, true) &&
           codes.Build(lengths + lit, dist, true);
}

/// Whether a stored block's header (zero padding, LEN and its complement) follows.
bool StoredHeaderFollows(BitReader& bits) {
    std::uint32_t pad = 0;
    const auto padBits = static_cast<unsigned>((8 - (bits.Bit() & 7)) & 7);
    std::uint32_t len = 0;
    std::uint32_t nlen = 0;
    return bits.Take(padBits, pad) && pad == 0 && bits.Take(16, len) && bits.Take(16, nlen) &&
           (len ^ nlen) == 0xffffU;
}

/// The first bit at or after `from` where a block that is not the last one, dynamic or stored,
/// could begin; false for none.
bool FindBlockStart(std::span<const std::uint8_t> bytes, std::uint64_t from, std::uint64_t& at) {
    const std::uint64_t end = std::uint64_t{bytes.size()} * 8;
    for (std::uint64_t bit = from; bit + 3 <= end; ++bit) {
        const unsigned head =
            (bytes[bit >> 3] |
             (static_cast<unsigned>((bit >> 3) + 1 < bytes.size() ? bytes[(bit >> 3) + 1] : 0)
              << 8)) >>
            (bit & 7);
        // BFINAL 0 and BTYPE 10 (dynamic) or 00 (stored).
        if ((head & 7) == 4) {
            BitReader bits(bytes, bit + 3);
            if (DynamicHeaderFollows(bits)) {
                at = bit;
                return true;
            }
        } else if ((head & 7) == 0) {
            BitReader bits(bytes, bit + 3);
            if (StoredHeaderFollows(bits)) {
                at = bit;
                return true;
            }
        }
    }
    return false;
}

// ---- Inflating -----------------------------------------------------------------------------

/// The compressed bytes, cut into pieces as they are read.
struct Piece {
    std::uint64_t Begin = 0;  ///< offset of the first byte in the stream
    std::vector<std::uint8_t> Bytes;
    bool Searched = false;  ///< the fields below are known (set once, under the mutex)
    bool HasStart = false;
    std::uint64_t Start = 0;  ///< stream bit of the guessed block start

    enum class Outcome { Waiting, Done, Failed };
    Outcome Result = Outcome::Waiting;
    std::vector<std::uint8_t> Out;
    /// For the first High.size() output bytes: where one copies window byte p, p >> 8 (and the
    /// output byte is p & 0xff); kOwnByte for the others.
    std::vector<std::uint8_t> High;
    std::size_t End = 0;  ///< the piece at whose guessed start the output ends
    bool EndsStream = false;
    bool Overflowed = false;  ///< given up for its output's size
    std::atomic<bool> Dropped{false};
};

using PieceRef = std::shared_ptr<Piece>;

/// Windows whose bytes tell where in them they are: in the three outputs of one input, a byte
/// that copies window byte p is p & 0xff, 0x80 | p >> 8 and p >> 8; any other byte is the same
/// in all three.
const std::array<std::array<std::uint8_t, kWindow>, 3>& MarkerWindows() {
    static const auto windows = [] {
        std::array<std::array<std::uint8_t, kWindow>, 3> w{};
        for (std::size_t p = 0; p < kWindow; ++p) {
            w[0][p] = static_cast<std::uint8_t>(p & 0xff);
            w[1][p] = static_cast<std::uint8_t>(0x80 | (p >> 8));
            w[2][p] = static_cast<std::uint8_t>(p >> 8);
        }
        return w;
    }();
    return windows;
}

/// One z_stream, or three in lockstep over the same input for an unknown window.
class Inflation {
  public:
    Inflation() = default;
    Inflation(const Inflation&) = delete;
    Inflation& operator=(const Inflation&) = delete;
    ~Inflation() { End(); }

    /// Starts at stream bit `bit` (`first` the byte holding it): the zlib header when `wrapper`,
    /// else a raw block with `window` before it, or an unknown one when `marked`.
    bool Begin(bool wrapper, std::uint64_t bit, std::uint8_t first,
               std::span<const std::uint8_t> window, bool marked) {
        End();
        count_ = marked ? 3 : 1;
        for (int i = 0; i < count_; ++i) {
            streams_[i] = {};
            const int status =
                wrapper ? inflateInit(&streams_[i]) : inflateInit2(&streams_[i], -15);
            if (status != Z_OK) {
                count_ = i;
                return false;
            }
            live_[i] = true;
            if (wrapper) {
                inflateValidate(&streams_[i], 0);
                continue;
            }
            const std::span<const std::uint8_t> dictionary =
                marked ? std::span<const std::uint8_t>(MarkerWindows()[i]) : window;
            if ((!dictionary.empty() &&
                 inflateSetDictionary(&streams_[i], dictionary.data(),
                                      static_cast<uInt>(dictionary.size())) != Z_OK) ||
                ((bit & 7) != 0 && inflatePrime(&streams_[i], static_cast<int>(8 - (bit & 7)),
                                                first >> (bit & 7)) != Z_OK)) {
                return false;
            }
        }
        return true;
    }

    void Give(const std::uint8_t* in, std::size_t n, std::uint64_t endOffset) {
        for (int i = 0; i < count_; ++i) {
            streams_[i].next_in = const_cast<Bytef*>(in);
            streams_[i].avail_in = static_cast<uInt>(n);
        }
        fedEnd_ = endOffset;
    }
    [[nodiscard]] bool Hungry() const { return streams_[0].avail_in == 0; }
    [[nodiscard]] std::uint64_t Bit() const {
        return (fedEnd_ - streams_[0].avail_in) * 8 -
               static_cast<std::uint64_t>(streams_[0].data_type & 7);
    }
    [[nodiscard]] bool AtBoundary() const { return (streams_[0].data_type & 128) != 0; }
    [[nodiscard]] bool Marked() const { return count_ == 3; }

    /// Inflates up to n bytes into out (the other two outputs into scratch); zlib's status,
    /// or Z_DATA_ERROR where the three streams part.
    int Step(std::uint8_t* out, std::size_t n, std::size_t& produced) {
        int status = Z_OK;
        for (int i = 0; i < count_; ++i) {
            if (i > 0) {
                scratch_[i - 1].resize(n);
            }
            streams_[i].next_out = i == 0 ? out : scratch_[i - 1].data();
            streams_[i].avail_out = static_cast<uInt>(n);
            const int s = inflate(&streams_[i], Z_BLOCK);
            if (i == 0) {
                status = s;
            } else if (s != status || streams_[i].avail_out != streams_[0].avail_out ||
                       streams_[i].avail_in != streams_[0].avail_in) {
                return Z_DATA_ERROR;
            }
        }
        produced = n - streams_[0].avail_out;
        return status;
    }
    [[nodiscard]] const std::uint8_t* Scratch(int i) const { return scratch_[i].data(); }

    /// Goes on with the first stream alone.
    void Unmark() {
        for (int i = 1; i < count_; ++i) {
            inflateEnd(&streams_[i]);
            live_[i] = false;
        }
        count_ = 1;
        scratch_[0] = {};
        scratch_[1] = {};
    }
    void End() {
        for (int i = 0; i < 3; ++i) {
            if (live_[i]) {
                inflateEnd(&streams_[i]);
                live_[i] = false;
            }
        }
        count_ = 0;
    }

  private:
    std::array<z_stream, 3> streams_{};
    std::array<bool, 3> live_{};
    std::array<std::vector<std::uint8_t>, 2> scratch_;
    int count_ = 0;
    std::uint64_t fedEnd_ = 0;
};

/// Where input position `byte` of the stream lies: the piece and the offset in it.
std::pair<std::size_t, std::size_t> Locate(const std::vector<PieceRef>& pieces,
                                           std::uint64_t byte) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = *pieces[i];
        if (byte >= p.Begin && byte < p.Begin + p.Bytes.size()) {
            return {i, static_cast<std::size_t>(byte - p.Begin)};
        }
    }
    return {pieces.size(), 0};
}

}  // namespace

struct ParallelInflater::State {
    Source Read;
    InflateOptions Options;
    std::size_t InFlight = 0;  // pieces read ahead of the one being followed

    std::mutex Mutex;
    std::condition_variable Changed;
    std::deque<PieceRef> Pieces;  // from piece `Base` on
    std::size_t Base = 0;
    std::size_t ReadCount = 0;  // pieces read so far
    std::uint64_t NextBegin = 0;
    std::size_t ReadSize = 0;  // of the next piece: smaller where pieces inflate too far
    std::size_t Handed = 0;    // pieces queued for the workers
    std::deque<std::size_t> Queue;
    bool InputEnd = false;
    bool Stop = false;
    std::vector<std::thread> Workers;
    // Output buffers given back, for the next pieces: the same memory serves piece after piece.
    std::vector<std::vector<std::uint8_t>> Spare;

    std::vector<std::uint8_t> Borrow() {
        const std::lock_guard lock(Mutex);
        if (Spare.empty()) {
            return {};
        }
        std::vector<std::uint8_t> buffer = std::move(Spare.back());
        Spare.pop_back();
        buffer.clear();
        return buffer;
    }
    void GiveBack(std::vector<std::uint8_t>& buffer) {
        if (buffer.capacity() > 0) {
            const std::lock_guard lock(Mutex);
            if (Spare.size() < 2 * InFlight) {
                Spare.push_back(std::move(buffer));
            }
        }
        buffer = {};
    }

    // The reading side (the thread that calls Fill).
    enum class Mode { Next, Copy, Live };
    Mode Now = Mode::Next;
    std::size_t Current = 0;  // the piece being copied, or next to be taken
    PieceRef Copying;
    std::size_t CopyAt = 0;
    Inflation Stream;                   // inflating here
    PieceRef Feeding;                   // the piece its input lies in
    std::size_t LiveNext = 0;           // the piece to give it next
    std::size_t Target = 0;             // the next piece whose guessed start it may meet
    std::vector<std::uint8_t> History;  // the latest output, at least the window's worth
    bool Ended = false;
    bool Failed = false;

    // ---- Reading ahead ----
    [[nodiscard]] bool Speculating() const { return !Workers.empty(); }

    /// Reads pieces up to InFlight past the one followed; hands to the workers those whose
    /// following pieces are read.
    void Pump(std::size_t followed) {
        for (;;) {
            {
                const std::lock_guard lock(Mutex);
                if (InputEnd || ReadCount >= followed + InFlight) {
                    break;
                }
            }
            std::size_t size = 0;
            {
                const std::lock_guard lock(Mutex);
                size = ReadSize;
            }
            auto piece = std::make_shared<Piece>();
            piece->Bytes.resize(size);
            std::size_t got = 0;
            while (got < piece->Bytes.size()) {
                const std::size_t n = Read(piece->Bytes.data() + got, piece->Bytes.size() - got);
                if (n == 0) {
                    break;
                }
                got += n;
            }
            piece->Bytes.resize(got);
            const std::lock_guard lock(Mutex);
            if (got < size) {
                InputEnd = true;
            }
            if (got > 0) {
                piece->Begin = NextBegin;
                NextBegin += got;
                Pieces.push_back(std::move(piece));
                ++ReadCount;
            }
        }
        const std::lock_guard lock(Mutex);
        if (!Speculating()) {
            return;
        }
        bool handed = false;
        while (Handed < ReadCount && (InputEnd || Handed + kAhead < ReadCount)) {
            if (Handed >= Base) {
                Queue.push_back(Handed);
                handed = true;
            }
            ++Handed;
        }
        if (handed) {
            Changed.notify_all();
        }
    }

    PieceRef PieceAt(std::size_t index) {
        return index >= Base && index - Base < Pieces.size() ? Pieces[index - Base] : nullptr;
    }

    /// The guessed block start of a piece (looked for once, by whoever asks first).
    bool StartOf(Piece& piece, std::uint64_t& at) {
        {
            const std::lock_guard lock(Mutex);
            if (piece.Searched) {
                at = piece.Start;
                return piece.HasStart;
            }
        }
        std::uint64_t found = 0;
        const bool has = FindBlockStart(piece.Bytes, 0, found);
        const std::lock_guard lock(Mutex);
        piece.Searched = true;
        piece.HasStart = has;
        piece.Start = piece.Begin * 8 + found;
        at = piece.Start;
        return has;
    }

    // ---- The workers ----
    void Work() {
        for (;;) {
            std::size_t index = 0;
            std::vector<PieceRef> pieces;
            {
                std::unique_lock lock(Mutex);
                Changed.wait(lock, [&] { return Stop || !Queue.empty(); });
                if (Stop) {
                    return;
                }
                index = Queue.front();
                Queue.pop_front();
                // Its own piece first (none where it was dropped meanwhile), then those after it.
                for (std::size_t i = index; i <= index + kAhead; ++i) {
                    PieceRef p = PieceAt(i);
                    if (!p) {
                        break;
                    }
                    pieces.push_back(std::move(p));
                }
            }
            if (pieces.empty()) {
                continue;  // dropped meanwhile
            }
            const bool done = Guess(index, pieces);
            Piece& piece = *pieces[0];
            if (!done) {
                GiveBack(piece.Out);
                GiveBack(piece.High);
            }
            {
                const std::lock_guard lock(Mutex);
                piece.Result = done ? Piece::Outcome::Done : Piece::Outcome::Failed;
                // Well compressed data gets smaller pieces, so that each one's output fits.
                const std::size_t smallest = std::min(Options.PieceBytes, kSmallestPiece);
                if (piece.Overflowed) {
                    ReadSize = std::max(ReadSize / 4, smallest);
                } else if (done && piece.Out.size() > Options.MaxPieceOutput / 2) {
                    ReadSize = std::max(ReadSize / 2, smallest);
                } else if (done && piece.Out.size() < Options.MaxPieceOutput / 4) {
                    ReadSize = std::min(ReadSize * 2, Options.PieceBytes);
                }
            }
            Changed.notify_all();
        }
    }

    /// Inflates piece `index` (pieces[0]) from its guessed start until the stream meets the
    /// guessed start of a later one of `pieces`, or ends.
    bool Guess(std::size_t index, const std::vector<PieceRef>& pieces) {
        Piece& piece = *pieces[0];
        std::uint64_t bit = 0;
        if (index > 0 && !StartOf(piece, bit)) {
            return false;
        }
        const auto [first, offset] = Locate(pieces, bit >> 3);
        if (first >= pieces.size()) {
            return false;
        }
        piece.Out = Borrow();
        piece.Out.reserve(Options.MaxPieceOutput + kStep);
        if (index > 0) {
            piece.High = Borrow();
        }
        Inflation stream;
        if (!stream.Begin(index == 0, bit, pieces[first]->Bytes[offset], {}, index > 0)) {
            return false;
        }
        std::size_t next = first;
        std::size_t skip = offset + ((bit & 7) != 0 ? 1 : 0);
        std::size_t target = 1;  // in pieces
        std::size_t lastMark = 0;
        bool anyMark = false;
        std::size_t size = 0;
        for (;;) {
            if (piece.Dropped.load(std::memory_order_relaxed)) {
                return false;
            }
            while (stream.Hungry()) {
                if (next >= pieces.size()) {
                    return false;  // ran past the pieces it may use
                }
                const Piece& p = *pieces[next++];
                if (skip < p.Bytes.size()) {
                    stream.Give(p.Bytes.data() + skip, p.Bytes.size() - skip,
                                p.Begin + p.Bytes.size());
                }
                skip = 0;
            }
            // Bounded memory: a guess that inflates too far, or copies too much of the unknown
            // window, is left to the thread that follows the stream.
            if (size > Options.MaxPieceOutput) {
                piece.Overflowed = true;
                return false;
            }
            piece.Out.resize(size + kStep);
            std::size_t produced = 0;
            const int status = stream.Step(piece.Out.data() + size, kStep, produced);
            if (stream.Marked()) {
                const std::uint8_t* b = stream.Scratch(0);
                const std::uint8_t* c = stream.Scratch(1);
                piece.High.resize(size + produced);
                std::uint8_t* high = piece.High.data() + size;
                for (std::size_t i = 0; i < produced; ++i) {
                    high[i] = b[i] != c[i] ? c[i] : kOwnByte;
                }
                for (std::size_t i = produced; i > 0; --i) {
                    if (high[i - 1] != kOwnByte) {
                        lastMark = size + i - 1;
                        anyMark = true;
                        break;
                    }
                }
                // Distances reach back one window at most: past a window of output that copies
                // none of it, nothing can.
                if (size + produced >= (anyMark ? lastMark + 1 : 0) + kWindow) {
                    stream.Unmark();
                    piece.High.resize(anyMark ? lastMark + 1 : 0);
                }
            }
            size += produced;
            piece.Out.resize(size);
            if (status == Z_STREAM_END) {
                piece.EndsStream = true;
                return true;
            }
            if (status != Z_OK && status != Z_BUF_ERROR) {
                return false;
            }
            if (stream.AtBoundary()) {
                const std::uint64_t at = stream.Bit();
                while (target < pieces.size()) {
                    std::uint64_t start = 0;
                    if (!StartOf(*pieces[target], start) || start < at) {
                        ++target;
                        continue;
                    }
                    if (start == at) {
                        piece.End = index + target;
                        return true;
                    }
                    break;
                }
            }
        }
    }

    // ---- The reading side ----
    void Remember(const std::uint8_t* data, std::size_t n) {
        if (n >= kWindow) {
            History.assign(data + n - kWindow, data + n);
            return;
        }
        History.insert(History.end(), data, data + n);
        if (History.size() >= 2 * kWindow) {
            History.erase(History.begin(), History.end() - kWindow);
        }
    }

    /// Drops the pieces before `index`, and stops the workers on them.
    void Forget(std::size_t index) {
        const std::lock_guard lock(Mutex);
        while (Base < index && !Pieces.empty()) {
            Pieces.front()->Dropped = true;
            Pieces.pop_front();
            ++Base;
        }
    }

    /// Waits for a worker's verdict on piece `index`; null where the piece was never read.
    PieceRef Await(std::size_t index) {
        for (;;) {
            Pump(index);
            std::unique_lock lock(Mutex);
            PieceRef piece = PieceAt(index);
            if (!piece) {
                return nullptr;
            }
            if (piece->Result != Piece::Outcome::Waiting) {
                return piece;
            }
            Changed.wait(lock, [&] { return piece->Result != Piece::Outcome::Waiting; });
            return piece;
        }
    }

    /// Takes piece `index`'s output when its worker's guess holds and the window it copies is
    /// known; false where the bytes must be inflated here.
    bool Take(const PieceRef& piece) {
        if (!piece || piece->Result != Piece::Outcome::Done) {
            return false;
        }
        const std::size_t known = std::min(History.size(), kWindow);
        const std::uint8_t* window = History.data() + History.size() - known;
        const std::size_t unknown = kWindow - known;
        std::uint8_t* out = piece->Out.data();
        const std::uint8_t* high = piece->High.data();
        if (unknown == 0) {
            // Each byte needs only the window: well compressed data, much of which copies it,
            // is looked up on a few threads.
            util::ParallelChunks(piece->High.size(), kStep, std::min(util::WorkerCount(), 4u),
                                 [&](std::size_t begin, std::size_t end, unsigned /*chunk*/) {
                                     for (std::size_t i = begin; i < end; ++i) {
                                         const std::size_t p =
                                             (std::size_t{high[i]} << 8 | out[i]) & (kWindow - 1);
                                         out[i] = high[i] != kOwnByte ? window[p] : out[i];
                                     }
                                 });
            GiveBack(piece->High);
            Copying = piece;
            CopyAt = 0;
            return true;
        }
        for (std::size_t i = 0; i < piece->High.size(); ++i) {
            if (piece->High[i] != kOwnByte) {
                const std::size_t p = std::size_t{piece->High[i]} << 8 | out[i];
                if (p < unknown) {
                    return false;  // before the stream's start: inflating shows the error
                }
                out[i] = window[p - unknown];
            }
        }
        GiveBack(piece->High);
        Copying = piece;
        CopyAt = 0;
        return true;
    }

    /// Starts inflating here at piece `index`'s start.
    bool StartLive(std::size_t index) {
        Pump(index);
        std::uint64_t bit = 0;
        PieceRef piece;
        {
            const std::lock_guard lock(Mutex);
            piece = PieceAt(index);
        }
        if (!piece || (index > 0 && !StartOf(*piece, bit))) {
            return false;
        }
        Feeding = piece;
        const auto offset = static_cast<std::size_t>((bit >> 3) - piece->Begin);
        const std::size_t known = std::min(History.size(), kWindow);
        if (!Stream.Begin(
                index == 0, bit, piece->Bytes[offset],
                std::span<const std::uint8_t>(History.data() + History.size() - known, known),
                false)) {
            return false;
        }
        const std::size_t skip = offset + ((bit & 7) != 0 ? 1 : 0);
        Stream.Give(piece->Bytes.data() + skip, piece->Bytes.size() - skip,
                    piece->Begin + piece->Bytes.size());
        LiveNext = index + 1;
        Target = index + 1;
        Current = index;
        return true;
    }

    /// Inflates here into out; the bytes given, or false on an error or the data's end.
    bool Live(std::uint8_t* out, std::size_t count, std::size_t& given) {
        given = 0;
        while (Stream.Hungry()) {
            Forget(LiveNext - 1);
            Pump(LiveNext);
            PieceRef p;
            {
                const std::lock_guard lock(Mutex);
                p = PieceAt(LiveNext);
            }
            if (!p) {
                return false;
            }
            Current = LiveNext++;
            Feeding = p;
            Stream.Give(p->Bytes.data(), p->Bytes.size(), p->Begin + p->Bytes.size());
        }
        const int status = Stream.Step(out, std::min(count, kStep), given);
        Remember(out, given);
        if (status == Z_STREAM_END) {
            Ended = true;
            Stream.End();
            return true;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) {
            return false;
        }
        if (Speculating() && Stream.AtBoundary()) {
            const std::uint64_t at = Stream.Bit();
            for (;;) {
                PieceRef p;
                {
                    const std::lock_guard lock(Mutex);
                    Target = std::max(Target, Base);
                    p = PieceAt(Target);
                }
                std::uint64_t start = 0;
                if (!p || Target > LiveNext) {
                    break;
                }
                if (!StartOf(*p, start) || start < at) {
                    p->Dropped = true;
                    ++Target;
                    continue;
                }
                if (start == at) {
                    // The stream has a block here: the worker's output from here on holds.
                    Forget(Target);
                    if (Take(Await(Target))) {
                        Stream.End();
                        Current = Target;
                        Now = Mode::Copy;
                    } else {
                        ++Target;
                    }
                }
                break;
            }
        }
        return true;
    }

    bool Fill(std::uint8_t* out, std::size_t count) {
        while (count > 0 && !Failed) {
            if (Now == Mode::Copy) {
                const std::size_t n = std::min(count, Copying->Out.size() - CopyAt);
                std::memcpy(out, Copying->Out.data() + CopyAt, n);
                Remember(out, n);
                CopyAt += n;
                out += n;
                count -= n;
                if (CopyAt == Copying->Out.size()) {
                    Ended = Copying->EndsStream;
                    Current = Copying->End;
                    GiveBack(Copying->Out);
                    Copying = nullptr;
                    Now = Mode::Next;
                }
                continue;
            }
            if (Ended) {
                Failed = true;
                break;
            }
            if (Now == Mode::Next) {
                Forget(Current);
                PieceRef piece = Speculating() ? Await(Current) : nullptr;
                if (piece && Take(piece)) {
                    Now = Mode::Copy;
                } else if (StartLive(Current)) {
                    Now = Mode::Live;
                } else {
                    Failed = true;
                }
                continue;
            }
            std::size_t given = 0;
            if (!Live(out, count, given)) {
                Failed = true;
                break;
            }
            out += given;
            count -= given;
        }
        return !Failed;
    }
};

ParallelInflater::ParallelInflater(Source source, InflateOptions options)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.Read = std::move(source);
    s.Options = options;
    s.Options.PieceBytes = std::max<std::size_t>(s.Options.PieceBytes, 1024);
    // The first pieces are smaller, until their outputs show how far the data inflates.
    s.ReadSize = std::max<std::size_t>(s.Options.PieceBytes / 4, 1024);
    const unsigned workers =
        options.Workers != 0 ? options.Workers : std::min(util::WorkerCount(), 8u);
    s.InFlight = workers + kAhead + 2;
    if (workers < 2) {
        return;  // inflating here does it all
    }
    try {
        for (unsigned i = 0; i < workers; ++i) {
            s.Workers.emplace_back([&s] { s.Work(); });
        }
    } catch (const std::system_error&) {
        // With the threads there are.
    }
}

ParallelInflater::~ParallelInflater() {
    {
        const std::lock_guard lock(state_->Mutex);
        state_->Stop = true;
        for (const PieceRef& piece : state_->Pieces) {
            piece->Dropped = true;
        }
    }
    state_->Changed.notify_all();
    for (std::thread& t : state_->Workers) {
        t.join();
    }
}

bool ParallelInflater::Fill(std::uint8_t* out, std::size_t count) {
    return state_->Fill(out, count);
}

}  // namespace levrano::imaging
