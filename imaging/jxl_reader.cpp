#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/readers.h"
#include "util/error.h"
#include "util/parallel.h"
#include "util/quiet_stderr.h"
#include "util/shared_library.h"

namespace levrano::imaging {
namespace {

// libjxl is loaded by the read that needs it (with libhwy, whose initialiser times the clock, it
// is a large part of the program's start-up otherwise); its header types every function.
constexpr const char* kJxlLibrary = LEVRANO_JXL_LIBRARY;

struct Libjxl {
    Libjxl() : Library(kJxlLibrary, "JPEG XL") {}

    util::SharedLibrary Library;
    decltype(&JxlDecoderCreate) DecoderCreate = LEVRANO_LIBRARY_FUNCTION(Library, JxlDecoderCreate);
    decltype(&JxlDecoderDestroy) DecoderDestroy =
        LEVRANO_LIBRARY_FUNCTION(Library, JxlDecoderDestroy);
    decltype(&JxlDecoderSubscribeEvents) SubscribeEvents =
        LEVRANO_LIBRARY_FUNCTION(Library, JxlDecoderSubscribeEvents);
    decltype(&JxlDecoderSetInput) SetInput = LEVRANO_LIBRARY_FUNCTION(Library, JxlDecoderSetInput);
    decltype(&JxlDecoderProcessInput) ProcessInput =
        LEVRANO_LIBRARY_FUNCTION(Library, JxlDecoderProcessInput);
    decltype(&JxlDecoderGetBasicInfo) GetBasicInfo =
        LEVRANO_LIBRARY_FUNCTION(Library, JxlDecoderGetBasicInfo);
    decltype(&JxlDecoderImageOutBufferSize) ImageOutBufferSize =
        LEVRANO_LIBRARY_FUNCTION(Library, JxlDecoderImageOutBufferSize);
    decltype(&JxlDecoderSetImageOutBuffer) SetImageOutBuffer =
        LEVRANO_LIBRARY_FUNCTION(Library, JxlDecoderSetImageOutBuffer);
    decltype(&JxlDecoderSetParallelRunner) SetParallelRunner =
        LEVRANO_LIBRARY_FUNCTION(Library, JxlDecoderSetParallelRunner);
    decltype(&JxlDecoderSetMultithreadedImageOutCallback) SetImageOutCallback =
        LEVRANO_LIBRARY_FUNCTION(Library, JxlDecoderSetMultithreadedImageOutCallback);
};

// libjxl_threads runs the decoder's groups on several threads; loaded with libjxl, and only
// where the file's share of the cores is more than one thread.
constexpr const char* kJxlThreadsLibrary = LEVRANO_JXL_THREADS_LIBRARY;

struct LibjxlThreads {
    LibjxlThreads() : Library(kJxlThreadsLibrary, "JPEG XL") {}

    util::SharedLibrary Library;
    decltype(&JxlThreadParallelRunnerCreate) RunnerCreate =
        LEVRANO_LIBRARY_FUNCTION(Library, JxlThreadParallelRunnerCreate);
    decltype(&JxlThreadParallelRunnerDestroy) RunnerDestroy =
        LEVRANO_LIBRARY_FUNCTION(Library, JxlThreadParallelRunnerDestroy);
    decltype(&JxlThreadParallelRunner) Runner =
        LEVRANO_LIBRARY_FUNCTION(Library, JxlThreadParallelRunner);
};

// The runner's threads, for as long as the decoder that uses them.
class ParallelRunner {
  public:
    ParallelRunner() {
        const unsigned workers = util::WorkerCount();
        if (workers < 2) {
            return;
        }
        try {
            threads_.emplace();
        } catch (const LevranoError&) {
            return;  // without the threads library the decoder works on the calling thread
        }
        runner_ = threads_->RunnerCreate(nullptr, workers);
    }
    ParallelRunner(const ParallelRunner&) = delete;
    ParallelRunner& operator=(const ParallelRunner&) = delete;
    ~ParallelRunner() {
        if (runner_ != nullptr) {
            threads_->RunnerDestroy(runner_);
        }
    }

    /// Lets `decoder` use the threads; nothing where there are none.
    void Attach(const Libjxl& jxl, JxlDecoder* decoder) const;

  private:
    std::optional<LibjxlThreads> threads_;
    void* runner_ = nullptr;
};

[[noreturn]] void Malformed(const std::string& what) {
    throw LevranoError(ErrorNumber::Corrupt, "JPEG XL decoder: " + what);
}

// libjxl gives its samples on the full range of the output type; a file of another depth gets
// its own values back (exact: the steps of the wider type are far above the rounding error).
template <class Sample>
void ToOwnDepth(std::span<Sample> samples, std::uint32_t bits) {
    constexpr std::uint32_t kFull = sizeof(Sample) == 2 ? 65535U : 255U;
    const std::uint32_t top = (1U << bits) - 1U;
    if (top == kFull) {
        return;
    }
    for (Sample& v : samples) {
        v = static_cast<Sample>((static_cast<std::uint32_t>(v) * top + kFull / 2) / kFull);
    }
}

// Checks the basic info as the reader does before it decodes anything.
void CheckBasicInfo(const JxlBasicInfo& info) {
    if (info.exponent_bits_per_sample != 0) {
        throw LevranoError(ErrorNumber::Unsupported, "JPEG XL with floating-point samples");
    }
    if (info.bits_per_sample < 1 || info.bits_per_sample > 16) {
        throw LevranoError(
            ErrorNumber::Unsupported,
            "JPEG XL with " + std::to_string(info.bits_per_sample) + " bits per sample");
    }
    if (info.xsize > 0x7fffffffU || info.ysize > 0x7fffffffU) {
        throw LevranoError(ErrorNumber::Overflow, "Image too large: " + std::to_string(info.xsize) +
                                                      "x" + std::to_string(info.ysize) +
                                                      " is beyond the program's limits");
    }
}

// What libjxl had got to when it gave up, in words: it says only that it failed.
enum class Stage : std::uint8_t { Header, Frame, Pixels };

[[noreturn]] void Damaged(Stage stage) {
    switch (stage) {
        case Stage::Header:
            Malformed("the image header is damaged");
        case Stage::Frame:
            Malformed("the colour profile or the frame header is damaged");
        case Stage::Pixels:
            break;
    }
    Malformed("the codestream of the first frame is damaged");
}

void ParallelRunner::Attach(const Libjxl& jxl, JxlDecoder* decoder) const {
    if (runner_ != nullptr &&
        jxl.SetParallelRunner(decoder, threads_->Runner, runner_) != JXL_DEC_SUCCESS) {
        Malformed("cannot start the decoder's threads");
    }
}

using DecoderHandle = std::unique_ptr<JxlDecoder, decltype(&JxlDecoderDestroy)>;

DecoderHandle StartDecoder(const Libjxl& jxl, std::span<const std::uint8_t> file, int events) {
    DecoderHandle decoder(jxl.DecoderCreate(nullptr), jxl.DecoderDestroy);
    if (!decoder) {
        throw LevranoError(ErrorNumber::OutOfMemory, "JPEG XL decoder: out of memory");
    }
    if (jxl.SubscribeEvents(decoder.get(), events) != JXL_DEC_SUCCESS ||
        jxl.SetInput(decoder.get(), file.data(), file.size()) != JXL_DEC_SUCCESS) {
        Malformed("cannot start decoding");
    }
    // The input stays open: a decoder still asking for more once it has the whole file means
    // the file is cut short.
    return decoder;
}

// Runs the decoder over the first frame of `file`: `onInfo` gets the checked basic info (false
// stops before any pixel, and so does this), `onOutput` sets where the pixels go,
// `afterStep` runs after every step of the decoder (and may throw what went wrong meanwhile).
template <class OnInfo, class OnOutput, class AfterStep>
bool DecodeFirstFrame(const Libjxl& jxl, std::span<const std::uint8_t> file, OnInfo&& onInfo,
                      OnOutput&& onOutput, AfterStep&& afterStep) {
    // The runner outlives the decoder that uses it.
    const ParallelRunner runner;
    const DecoderHandle decoder = StartDecoder(jxl, file, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
    JxlDecoder* d = decoder.get();
    runner.Attach(jxl, d);
    const util::QuietStderr quiet;

    JxlBasicInfo info{};
    Stage stage = Stage::Header;
    for (;;) {
        const JxlDecoderStatus status = jxl.ProcessInput(d);
        afterStep();
        switch (status) {
            case JXL_DEC_ERROR:
                Damaged(stage);
            case JXL_DEC_NEED_MORE_INPUT:
                throw LevranoError(ErrorNumber::Corrupt,
                                   "truncated JPEG XL: the file ends before the image is complete");
            case JXL_DEC_BASIC_INFO: {
                if (jxl.GetBasicInfo(d, &info) != JXL_DEC_SUCCESS) {
                    Malformed("cannot read the image header");
                }
                CheckBasicInfo(info);
                if (!onInfo(info)) {
                    return false;
                }
                stage = Stage::Frame;
                break;
            }
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                if (stage == Stage::Header) {
                    Malformed("pixels before the image header");
                }
                onOutput(d, info);
                stage = Stage::Pixels;
                break;
            }
            case JXL_DEC_FULL_IMAGE:
            case JXL_DEC_SUCCESS:
                if (status == JXL_DEC_SUCCESS || stage != Stage::Pixels) {
                    Malformed("the file holds no image");
                }
                // The first frame is the picture; an animation's later frames are not read.
                return true;
            default:
                Malformed("unexpected decoder state " + std::to_string(static_cast<int>(status)));
        }
    }
}

JxlPixelFormat OutputFormat(std::int32_t channels, SampleType type) {
    return {static_cast<std::uint32_t>(channels),
            type == SampleType::U16 ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
}

// Where libjxl's threads hand their pieces of rows: on to the sink, each thread as its own
// worker, first brought to the file's depth in the thread's own samples. Nothing may be thrown
// through libjxl: the first failure is kept, later pieces dropped, and it is thrown afterwards.
class RowTarget {
  public:
    RowTarget(RowSink& sink, const StreamLayout& layout)
        : sink_(sink),
          channels_(static_cast<std::size_t>(layout.Channels)),
          wide_(layout.Type == SampleType::U16),
          bits_(static_cast<std::uint32_t>(layout.BitsPerComponent)),
          rescaled_(bits_ != (wide_ ? 16U : 8U)) {}

    static void* Init(void* opaque, std::size_t threads, std::size_t pixelsPerThread) noexcept {
        auto* self = static_cast<RowTarget*>(opaque);
        try {
            self->sink_.Start(static_cast<unsigned>(threads));
            self->samplesPerThread_ = pixelsPerThread * self->channels_;
            if (self->rescaled_) {
                self->own_.assign(threads * self->samplesPerThread_, 0);
            }
            return self;
        } catch (...) {
            self->Keep();
            return nullptr;
        }
    }

    static void Run(void* opaque, std::size_t thread, std::size_t x, std::size_t y,
                    std::size_t pixels, const void* data) noexcept {
        auto* self = static_cast<RowTarget*>(opaque);
        if (self->failed_) {
            return;
        }
        try {
            const std::size_t samples = pixels * self->channels_;
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            if (self->rescaled_) {
                std::uint16_t* own = self->own_.data() + thread * self->samplesPerThread_;
                if (self->wide_) {
                    std::memcpy(own, data, samples * 2);
                    ToOwnDepth(std::span(own, samples), self->bits_);
                } else {
                    auto* narrow = reinterpret_cast<std::uint8_t*>(own);
                    std::memcpy(narrow, data, samples);
                    ToOwnDepth(std::span(narrow, samples), self->bits_);
                }
                bytes = reinterpret_cast<const std::uint8_t*>(own);
            }
            PixelBand band;
            band.X = static_cast<std::int32_t>(x);
            band.Y = static_cast<std::int32_t>(y);
            band.Width = static_cast<std::int32_t>(pixels);
            band.Rows = 1;
            band.Data = bytes;
            band.Stride = samples * (self->wide_ ? 2 : 1);
            self->sink_.Take(band, static_cast<unsigned>(thread));
        } catch (...) {
            self->Keep();
        }
    }

    // libjxl 0.7 wants one, though there is nothing to clean up.
    static void Destroy(void* /*opaque*/) noexcept {}

    /// Throws the first failure of a callback, if any.
    void Rethrow() const {
        if (failed_) {
            const std::lock_guard lock(mutex_);
            std::rethrow_exception(error_);
        }
    }

  private:
    void Keep() noexcept {
        const std::lock_guard lock(mutex_);
        if (!error_) {
            error_ = std::current_exception();
        }
        failed_ = true;
    }

    RowSink& sink_;
    std::size_t channels_;
    bool wide_;
    std::uint32_t bits_;
    bool rescaled_;
    std::size_t samplesPerThread_ = 0;
    std::vector<std::uint16_t> own_;  // 8-bit samples too, two to an element
    mutable std::mutex mutex_;
    std::exception_ptr error_;
    std::atomic<bool> failed_ = false;
};

}  // namespace

ImageHeader ProbeJxl(std::span<const std::uint8_t> file) {
    const Libjxl jxl;
    const DecoderHandle decoder = StartDecoder(jxl, file, JXL_DEC_BASIC_INFO);
    const util::QuietStderr quiet;
    switch (jxl.ProcessInput(decoder.get())) {
        case JXL_DEC_BASIC_INFO:
            break;
        case JXL_DEC_NEED_MORE_INPUT:
            throw LevranoError(ErrorNumber::Corrupt,
                               "truncated JPEG XL: the file ends before the image is complete");
        default:
            Damaged(Stage::Header);
    }
    JxlBasicInfo info{};
    if (jxl.GetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS) {
        Malformed("cannot read the image header");
    }
    CheckBasicInfo(info);
    const std::int32_t channels = info.num_color_channels == 1 ? 1 : 3;
    CheckBitmapSize(static_cast<std::int32_t>(info.xsize), static_cast<std::int32_t>(info.ysize),
                    channels, info.bits_per_sample > 8 ? SampleType::U16 : SampleType::U8);
    ImageHeader header;
    header.Width = static_cast<std::int32_t>(info.xsize);
    header.Height = static_cast<std::int32_t>(info.ysize);
    header.BitsPerComponent = static_cast<std::int16_t>(info.bits_per_sample);
    return header;
}

bool ReadJxlStreamHeader(std::span<const std::uint8_t> head, std::int16_t minBits,
                         StreamLayout& header) {
    const Libjxl jxl;
    const DecoderHandle decoder = StartDecoder(jxl, head, JXL_DEC_BASIC_INFO);
    const util::QuietStderr quiet;
    JxlBasicInfo info{};
    if (jxl.ProcessInput(decoder.get()) != JXL_DEC_BASIC_INFO ||
        jxl.GetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS) {
        return false;
    }
    CheckBasicInfo(info);
    const std::uint64_t pixels = std::uint64_t{info.xsize} * info.ysize;
    // libjxl turns the picture by its orientation as it gives out the pixels, in either way of
    // taking them, and gives the basic info as turned.
    if (static_cast<std::int32_t>(info.bits_per_sample) < minBits ||
        pixels > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
    }
    header.Width = static_cast<std::int32_t>(info.xsize);
    header.Height = static_cast<std::int32_t>(info.ysize);
    header.BitsPerComponent = static_cast<std::int16_t>(info.bits_per_sample);
    header.ValueBits = header.BitsPerComponent;
    header.Channels = info.num_color_channels == 1 ? 1 : 3;
    header.Type = info.bits_per_sample > 8 ? SampleType::U16 : SampleType::U8;
    return true;
}

void StreamJxl(std::span<const std::uint8_t> file, const StreamLayout& layout, RowSink& sink) {
    const Libjxl jxl;
    RowTarget target(sink, layout);
    const auto sameHeader = [&](const JxlBasicInfo& info) {
        if (info.xsize != static_cast<std::uint32_t>(layout.Width) ||
            info.ysize != static_cast<std::uint32_t>(layout.Height) ||
            info.bits_per_sample != static_cast<std::uint32_t>(layout.BitsPerComponent) ||
            (info.num_color_channels == 1 ? 1 : 3) != layout.Channels) {
            Malformed("the file changed while it was read");
        }
        return true;
    };
    const auto toRows = [&](JxlDecoder* d, const JxlBasicInfo& /*info*/) {
        const JxlPixelFormat format = OutputFormat(layout.Channels, layout.Type);
        if (jxl.SetImageOutCallback(d, &format, &RowTarget::Init, &RowTarget::Run,
                                    &RowTarget::Destroy, &target) != JXL_DEC_SUCCESS) {
            Malformed("cannot take the decoded pixels");
        }
    };
    DecodeFirstFrame(jxl, file, sameHeader, toRows, [&] { target.Rethrow(); });
}

DecodedImage ReadJxl(std::span<const std::uint8_t> file, std::int16_t minBits) {
    const Libjxl jxl;
    DecodedImage bitmap;
    const auto wanted = [&](const JxlBasicInfo& info) {
        if (static_cast<std::int32_t>(info.bits_per_sample) < minBits) {
            bitmap = HeaderOnly(static_cast<std::int32_t>(info.xsize),
                                static_cast<std::int32_t>(info.ysize),
                                static_cast<std::int16_t>(info.bits_per_sample));
            return false;
        }
        return true;
    };
    const auto toBitmap = [&](JxlDecoder* d, const JxlBasicInfo& info) {
        // Allocated once the frame header is read: most files whose header claims far more
        // than they hold fail before this.
        const std::int32_t channels = info.num_color_channels == 1 ? 1 : 3;
        const SampleType type = info.bits_per_sample > 8 ? SampleType::U16 : SampleType::U8;
        bitmap = AllocateBitmap(static_cast<std::int32_t>(info.xsize),
                                static_cast<std::int32_t>(info.ysize), channels, type);
        bitmap.BitsPerComponent = static_cast<std::int16_t>(info.bits_per_sample);
        bitmap.ValueBits = bitmap.BitsPerComponent;
        const JxlPixelFormat format = OutputFormat(channels, type);
        std::size_t needed = 0;
        if (jxl.ImageOutBufferSize(d, &format, &needed) != JXL_DEC_SUCCESS ||
            needed != bitmap.DataBytes()) {
            Malformed("the decoded image does not match the header");
        }
        if (jxl.SetImageOutBuffer(d, &format, bitmap.Data.get(), needed) != JXL_DEC_SUCCESS) {
            Malformed("cannot take the decoded pixels");
        }
    };
    if (!DecodeFirstFrame(jxl, file, wanted, toBitmap, [] {})) {
        return bitmap;
    }
    const auto bits = static_cast<std::uint32_t>(bitmap.BitsPerComponent);
    for (std::int32_t y = 0; y < bitmap.Height; ++y) {
        if (bitmap.Type == SampleType::U16) {
            ToOwnDepth(bitmap.MutableRow16(y), bits);
        } else {
            ToOwnDepth(bitmap.MutableRow8(y), bits);
        }
    }
    return bitmap;
}

}  // namespace levrano::imaging
