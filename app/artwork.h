#pragma once

#include <QIcon>
#include <QPixmap>

#include "analysis/bayer.h"

namespace levrano::app {

/// Pictures the program draws itself.

/// The intro window's artwork: a small three-channel histogram over a zone strip (129x129).
QPixmap IntroArtwork();
/// The donation picture: a heart and the word "Donate" (62x31).
QPixmap DonationPicture();
/// The 2x2 pattern of a Bayer option button.
QPixmap BayerPatternPicture(analysis::Bayer pattern, int size);
/// The windows' icon, the same drawing as the installed SVG icon.
QIcon ProgramIcon();

}  // namespace levrano::app
