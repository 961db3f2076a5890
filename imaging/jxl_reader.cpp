#include <cstddef>
#include <cstdint>
#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>
#include <memory>
#include <optional>
#include <span>
#include <string>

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

DecodedImage ReadJxl(std::span<const std::uint8_t> file, std::int16_t minBits) {
    const Libjxl jxl;
    // The runner outlives the decoder that uses it.
    const ParallelRunner runner;
    const DecoderHandle decoder = StartDecoder(jxl, file, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
    JxlDecoder* d = decoder.get();
    runner.Attach(jxl, d);
    const util::QuietStderr quiet;

    DecodedImage bitmap;
    JxlBasicInfo info{};
    Stage stage = Stage::Header;
    JxlPixelFormat format{};
    for (;;) {
        const JxlDecoderStatus status = jxl.ProcessInput(d);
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
                if (static_cast<std::int32_t>(info.bits_per_sample) < minBits) {
                    return HeaderOnly(static_cast<std::int32_t>(info.xsize),
                                      static_cast<std::int32_t>(info.ysize),
                                      static_cast<std::int16_t>(info.bits_per_sample));
                }
                stage = Stage::Frame;
                break;
            }
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                if (stage == Stage::Header) {
                    Malformed("pixels before the image header");
                }
                // Allocated once the frame header is read: most files whose header claims far
                // more than they hold fail before this.
                const std::int32_t channels = info.num_color_channels == 1 ? 1 : 3;
                const SampleType type = info.bits_per_sample > 8 ? SampleType::U16 : SampleType::U8;
                bitmap = AllocateBitmap(static_cast<std::int32_t>(info.xsize),
                                        static_cast<std::int32_t>(info.ysize), channels, type);
                bitmap.BitsPerComponent = static_cast<std::int16_t>(info.bits_per_sample);
                bitmap.ValueBits = bitmap.BitsPerComponent;
                format = {static_cast<std::uint32_t>(channels),
                          type == SampleType::U16 ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                          JXL_NATIVE_ENDIAN, 0};
                std::size_t needed = 0;
                if (jxl.ImageOutBufferSize(d, &format, &needed) != JXL_DEC_SUCCESS ||
                    needed != bitmap.DataBytes()) {
                    Malformed("the decoded image does not match the header");
                }
                if (jxl.SetImageOutBuffer(d, &format, bitmap.Data.get(), needed) !=
                    JXL_DEC_SUCCESS) {
                    Malformed("cannot take the decoded pixels");
                }
                stage = Stage::Pixels;
                break;
            }
            case JXL_DEC_FULL_IMAGE:
            case JXL_DEC_SUCCESS: {
                if (status == JXL_DEC_SUCCESS || bitmap.Empty()) {
                    Malformed("the file holds no image");
                }
                // The first frame is the picture; an animation's later frames are not read.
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
            default:
                Malformed("unexpected decoder state " + std::to_string(static_cast<int>(status)));
        }
    }
}

}  // namespace levrano::imaging
