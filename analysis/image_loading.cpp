#include "analysis/image_loading.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "analysis/histogram.h"
#include "analysis/image_region.h"
#include "analysis/reporting.h"
#include "imaging/image_library.h"
#include "imaging/pixel_stream.h"
#include "imaging/raster_component.h"
#include "util/error.h"

namespace levrano::analysis {
namespace {

/// Takes over a freshly loaded bitmap: the held pixels are released before the new ones are
/// adopted, so at most the new image stays in memory.
void AdoptBitmap(imaging::DecodedImage& loaded, imaging::DecodedImage& held) {
    held.Data.reset();
    held = std::move(loaded);
}

/// Makes the held bitmap the loaded one, with its geometry and depth.
void Adopt(AnalysisState& state, imaging::DecodedImage& loaded) {
    AdoptBitmap(loaded, state.Bitmap);
    state.Stream.reset();
    state.Display.reset();
    state.ImageWidth = state.Bitmap.Width;
    state.ImageHeight = state.Bitmap.Height;
    state.BitDepth = state.Bitmap.BitsPerComponent;
    state.Region.reset();  // a region belongs to the image it was drawn on
    // A camera raw file gets its burnt threshold from its own saturation point.
    state.BurntFromSaturation = state.Bitmap.CameraRaw != nullptr;
}

/// The library load, with the depth the analysis needs checked from the header alone: a
/// failure reports "LoadImage: " + the library's text, a shallower image gets the analysis's
/// own refusal; either gives Failed and leaves `loaded` empty.
Outcome DecodeChecked(Host& host, const std::string& path, imaging::DecodedImage& loaded) {
    Outcome result = Outcome::Failed;
    const Outcome guarded = Guarded(host, kDecodeImageFileContext, [&] {
        imaging::LoadResult decoded =
            imaging::LoadBitmap(path, imaging::LoadOptions{kMinAnalysedBits});
        if (decoded.Code != imaging::LoadCode::Ok) {
            const std::string text = decoded.Message.empty()
                                         ? std::string(imaging::ErrorString(decoded.Code))
                                         : decoded.Message;
            // The library's own failure: number 0 and no description, its text in the context.
            ReportError(host, "LoadImage: " + text);
            return;
        }
        if (decoded.HeaderOnly) {
            host.ShowMessage(RefusedDepthMessage(decoded.Bitmap.BitsPerComponent));
            host.SetAction("");
            return;
        }
        loaded = std::move(decoded.Bitmap);
        result = Outcome::Done;
    });
    return guarded == Outcome::Done ? result : Outcome::Failed;
}

}  // namespace

Outcome LoadImage(AnalysisState& state, Host& host, const std::string& path) {
    Outcome result = Outcome::Failed;
    const Outcome guarded = Guarded(host, kLoadImageContext, [&] {
        host.SetAction("Loading 16-bit data...");
        // Nothing changes until the file has been decoded: a failed or refused load leaves the
        // pane, the path box and the held image those of the image still analysed.
        imaging::DecodedImage loaded;
        if (DecodeChecked(host, path, loaded) == Outcome::Failed) {
            return;
        }
        ShowImage(state, host, path);
        host.SetImagePath(path);
        Adopt(state, loaded);
        result = Outcome::Done;
    });
    return guarded == Outcome::Done ? result : Outcome::Failed;
}

Outcome DecodeImageFile(AnalysisState& state, Host& host, const std::string& path) {
    imaging::DecodedImage loaded;
    if (DecodeChecked(host, path, loaded) == Outcome::Failed) {
        return Outcome::Failed;
    }
    Adopt(state, loaded);
    return Outcome::Done;
}

StreamOpening StreamImageFile(AnalysisState& state, Host& host, const std::string& path) {
    StreamOpening result = StreamOpening::Failed;
    const Outcome guarded = Guarded(host, kDecodeImageFileContext, [&] {
        imaging::StreamResult opened =
            imaging::OpenPixelStream(path, imaging::LoadOptions{kMinAnalysedBits});
        if (opened.Code != imaging::LoadCode::Ok) {
            const std::string text = opened.Message.empty()
                                         ? std::string(imaging::ErrorString(opened.Code))
                                         : opened.Message;
            ReportError(host, "LoadImage: " + text);
            return;
        }
        if (opened.HeaderOnly) {
            host.ShowMessage(RefusedDepthMessage(opened.Header.BitsPerComponent));
            host.SetAction("");
            return;
        }
        if (!opened.Stream) {
            result = StreamOpening::DecodeWhole;
            return;
        }
        state.Bitmap = imaging::DecodedImage{};
        state.Stream = std::move(opened.Stream);
        state.Display.reset();
        state.ImageWidth = opened.Header.Width;
        state.ImageHeight = opened.Header.Height;
        state.BitDepth = opened.Header.BitsPerComponent;
        state.Region.reset();
        state.BurntFromSaturation = false;
        result = StreamOpening::Streamed;
    });
    return guarded == Outcome::Done ? result : StreamOpening::Failed;
}

void ShowImage(AnalysisState& state, Host& host, const std::string& path) {
    Guarded(host, kShowImageContext, [&] {
        host.SetAction("Displaying image...");
        if (!(state.Gamma > 0.0F) || !std::isfinite(state.Gamma)) {
            throw LevranoError(ErrorNumber::OutOfRange,
                               "Invalid gamma " + std::to_string(state.Gamma));
        }
        const std::optional<imaging::PixelSize> pane = host.ImagePaneSize();
        if (!pane) {
            return;
        }
        imaging::RasterComponent picture;
        picture.LoadFile(path);
        if (state.FitMode == PictureFit::Fit ||
            state.FitMode == PictureFit::Stretch) {  // REL keeps the natural size
            const PictureSize size =
                DisplayedPictureSize(state.FitMode, pane->Width, pane->Height,
                                     picture.CanvasWidth(), picture.CanvasHeight());
            picture.ScaleTo(size.Width, size.Height);
        }
        // A camera raw's display rendering is screen-ready; other pictures are brought from
        // their encoding gamma to the screen's.
        picture.ApplyGamma(picture.ShowsRawRendering() ? 1.0
                                                       : 2.2 / static_cast<double>(state.Gamma));
        host.ShowImagePicture(picture.View());
    });
}

}  // namespace levrano::analysis
