/*
 * Holds the main window's layout as a compile-time table, one row per control, along with a lookup
 * that finds a row by name. The table is constexpr, so nothing can alter a row at run time, and
 * code that moves controls has to keep its results elsewhere. Walking the table from front to back
 * gives the creation order, while the lookup gives a single row without its position being known,
 * so rows can be reordered without breaking callers that use names. Both paths read the same
 * array, so a changed number or text reaches them together.
 */
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "util/product.h"

namespace levrano::app {

/// One control of the main window at the default size: its object name, its place in client
/// pixels, its caption (or start text) and its tooltip.
struct ControlSpec {
    // The key that MainControl searches for, so it must be unique in the table: with two equal
    // names the later row could never be found by name. Rows fill the fields by position, so the
    // declaration order here has to match the order of values in every row.
    std::string_view Name;
    // X and Y are the left and top edges. For exitButton, 704 + 81 puts the right edge at 785 and
    // 688 + 25 puts the bottom at 713. All four are plain ints, so two values swapped in a row
    // still compile and just misplace the control.
    int X, Y, Width, Height;
    // A view that owns no characters, so whatever a row names here must outlive the table, as
    // string literals do. Empty is a normal value, as for the panes and the Bayer buttons.
    std::string_view Caption;
    // Empty in rows that carry no help text, such as exitButton.
    std::string_view Tooltip;
};

/// The main window's client size, at which every control stands where the table puts it.
inline constexpr int kClientWidth = 801;
// Must stay below the lowest row: the support line and the link end at 704 + 17 = 721, three
// pixels short of this. Across, plotPane reaches furthest, to 16 + 777 = 793 of 801.
inline constexpr int kClientHeight = 724;

// Shared by the rows of gammaCaption and gammaBox so that both show the same text. It has to be
// declared before the table that uses it. Adjacent literals are joined with nothing between them,
// so each piece needs its own trailing space.
inline constexpr std::string_view kGammaTip =
    "Gamma value with which image was encoded (2.2 in Adobe RGB and aprox. 2.2 in sRGB, 1.8 in "
    "ProPhoto RGB)";

/// Every control in the order it is made, which is also the keyboard order. The captions of
/// the support line and the link's tooltip are put together from the product's names when the
/// control is made; the gamma box's text follows the gamma slider.
inline constexpr std::array kMainControls{
    // Image and report area.
    ControlSpec{"imagePane", 16, 16, 369, 249, "",
                "Double click on display area to fit/stretch/release image"},
    ControlSpec{"viewerButton0", 385, 16, 41, 25, "Image", ""},
    ControlSpec{"viewerButton1", 385, 40, 41, 25, "R", ""},
    ControlSpec{"viewerButton2", 385, 64, 41, 25, "G", ""},
    ControlSpec{"viewerButton3", 385, 88, 41, 25, "B", ""},
    ControlSpec{"viewerButton4", 385, 112, 41, 25, "Lum", ""},
    ControlSpec{"fitModeLabel", 387, 251, 25, 17, "FIT", ""},
    ControlSpec{"pathBox", 16, 264, 329, 19, "", "Currently loaded image"},
    ControlSpec{"openButton", 344, 264, 41, 20, "...", "Load image"},
    ControlSpec{"statsCaption", 448, 3, 105, 17, "Stats", ""},
    ControlSpec{"statsPanel", 448, 16, 337, 249, "", ""},
    ControlSpec{"statusLine", 448, 264, 337, 19, "", "Status bar"},
    // Plot area.
    ControlSpec{"scaleText", 16, 296, 273, 17, "", ""},
    ControlSpec{"positionReadout", 304, 296, 81, 17, "", ""},
    ControlSpec{"imageCaption", 448, 296, 177, 17, "", ""},
    ControlSpec{"modeLabel", 656, 296, 129, 17, "RGB LINEAR MODE", ""},
    ControlSpec{"plotPane", 16, 312, 777, 265, "", ""},
    ControlSpec{"sectorScrollBar", 16, 568, 769, 17, "", ""},
    ControlSpec{"sectorText", 16, 587, 273, 19, "", ""},
    ControlSpec{"snapshotButton", 304, 585, 81, 25, "Snapshot", "Copy histogram plot to Clipboard"},
    ControlSpec{"saveGifButton", 400, 585, 81, 25, "Save GIF", "Save histogram plot in GIF format"},
    ControlSpec{"zoomOutXButton", 504, 585, 41, 25, "-", "Zoom X Out"},
    ControlSpec{"zoomXBox", 544, 585, 49, 25, "1/128x", ""},
    ControlSpec{"zoomInXButton", 592, 585, 41, 25, "+", "Zoom X In"},
    ControlSpec{"zoomOutYButton", 656, 585, 41, 25, "-", "Zoom Y Out"},
    ControlSpec{"zoomYBox", 696, 585, 49, 25, "1x", ""},
    ControlSpec{"zoomInYButton", 744, 585, 41, 25, "+", "Zoom Y In"},
    ControlSpec{"zoomXCaption", 504, 609, 129, 17, "Zoom X", ""},
    ControlSpec{"zoomYCaption", 656, 609, 129, 17, "Zoom Y", ""},
    // Control area.
    ControlSpec{"channelBox0", 16, 608, 33, 14, "R", "Show/hide red channel"},
    ControlSpec{"channelBox1", 16, 632, 33, 14, "G", "Show/hide green channel"},
    ControlSpec{"channelBox2", 16, 656, 33, 14, "B", "Show/hide blue channel"},
    ControlSpec{"linesBox", 56, 608, 97, 14, "Lines histogram", "Histogram type"},
    ControlSpec{"emptyLevelsBox", 56, 632, 129, 14, "Highlight empty levels",
                "Highlight completely empty levels on all 3 channels"},
    ControlSpec{"evDivisionsBox", 184, 608, 113, 13, "Plot EV divisions",
                "Plot EV divisions (it will only make sense with proper gamma set)"},
    ControlSpec{"labelsBox", 184, 632, 112, 17, "Plot labels", "Plot labels (levels or EV)"},
    ControlSpec{"gridBox", 184, 656, 112, 17, "Plot grids", "Plot grids"},
    ControlSpec{"clippingBox", 56, 656, 121, 14, "Clipping",
                "Mark the clipped pixels on the image: each set of burnt channels in a colour of "
                "its own (R red, G green, B blue, RG yellow, RB magenta, GB cyan, all three "
                "orange and black stripes), black ones in a blue and white checker"},
    ControlSpec{"rawSwitchButton", 304, 616, 81, 25, "RGB -> RAW",
                "Switch between RGB or RAW histogram (dcraw -D[/-d -r 1 1 1 1] -4 -T -t 0 "
                "required for RAW mode)"},
    ControlSpec{"keepBlackBox", 304, 680, 145, 17, "Keep black level",
                "Camera raw files: analyse the sensor values with their black level kept in "
                "them"},
    ControlSpec{"sampleStatsBox", 504, 680, 145, 17, "Sample statistics",
                "Close the report with the mean, median, noise and EV below saturation of each "
                "channel (always for a selected region)"},
    ControlSpec{"bayerButton0", 384, 616, 25, 25, "", "RGGB Bayer pattern"},
    ControlSpec{"bayerButton1", 408, 616, 25, 25, "", "BGGR Bayer pattern"},
    ControlSpec{"bayerButton2", 432, 616, 25, 25, "", "GRBG Bayer pattern"},
    ControlSpec{"bayerButton3", 456, 616, 25, 25, "", "GBRG Bayer pattern"},
    ControlSpec{"logSwitchButton", 304, 648, 81, 25, "Linear -> Log",
                "Switch between linear or log histogram (log only makes sense with proper gamma "
                "set)"},
    ControlSpec{"zonesButton", 400, 648, 48, 25, "Zones",
                "Generate R, G, B and luminance f-stop distribution images in GIF format (it will "
                "only make sense with proper gamma set)"},
    ControlSpec{"zoneSystemButton", 448, 648, 17, 25, "A",
                "Switch between Ansel Adams (11 zones) or Digital 16-bit (16+2 zones) Zone "
                "System"},
    ControlSpec{"keyBarButton", 464, 648, 17, 25, "Y",
                "Show or not a key bar in the f-stop distribution images"},
    ControlSpec{"gammaCaption", 504, 640, 113, 17, "Image encoded gamma", kGammaTip},
    ControlSpec{"gammaSlider", 504, 654, 97, 19, "", ""},
    ControlSpec{"gammaBox", 600, 654, 33, 19, "", kGammaTip},
    ControlSpec{"thresholdsCaption", 656, 626, 113, 17, "Black/Sat thresholds",
                "Threshold values to consider a pixel black or burnt in 'Stats' and 'Zones'. "
                "Reloading needed"},
    ControlSpec{"blackMinus10Button", 656, 640, 25, 17, "<<", "Black threshold -10"},
    ControlSpec{"blackMinus1Button", 680, 640, 17, 17, "<", "Black threshold -1"},
    ControlSpec{"blackThresholdBox", 696, 640, 49, 16, "0",
                "Threshold value (0..512) to consider a pixel black in 'Stats' and 'Zones'. "
                "Reloading needed"},
    ControlSpec{"blackPlus1Button", 744, 640, 17, 17, ">", "Black threshold +1"},
    ControlSpec{"blackPlus10Button", 760, 640, 25, 17, ">>", "Black threshold +10"},
    ControlSpec{"burntMinus10Button", 656, 656, 25, 17, "<<", "Burnt threshold -10"},
    ControlSpec{"burntMinus1Button", 680, 656, 17, 17, "<", "Burnt threshold -1"},
    ControlSpec{"burntThresholdBox", 696, 656, 49, 16, "65535",
                "Threshold value (65024..65535) to consider a pixel burnt in 'Stats' and "
                "'Zones'. Reloading needed"},
    ControlSpec{"burntPlus1Button", 744, 656, 17, 17, ">", "Burnt threshold +1"},
    ControlSpec{"burntPlus10Button", 760, 656, 25, 17, ">>", "Burnt threshold +10"},
    ControlSpec{"exitButton", 704, 688, 81, 25, "Exit", ""},
    ControlSpec{"supportCaption", 128, 704, 393, 17, "", ""},
    ControlSpec{"linkLabel", 525, 704, 150, 17, kWebAddress, ""},
};

/// The row named `name`; a name not in the table does not compile.
consteval const ControlSpec& MainControl(std::string_view name) {
    // The scan runs in the compiler, so a longer table adds no run-time cost to a lookup. The loop
    // variable must be a reference, since the function returns it and a copy would die with the
    // loop.
    for (const ControlSpec& spec : kMainControls) {
        // Compares whole strings, case included: "viewerButton" does not match "viewerButton0".
        if (spec.Name == name) {
            // The reference points into the inline table, which has static storage, so callers may
            // keep it for the life of the program.
            return spec;
        }
    }
    // Reached only when no row matched. A throw cannot be part of a constant expression, so the
    // call is rejected while compiling and no exception is ever raised at run time.
    throw "no such control";
}

}  // namespace levrano::app
