/*
 * Draws the program's pictures in code instead of loading them. IntroArtwork and ProgramIcon both
 * paint a pale rounded card and then call the two shared helpers, first the histogram and then the
 * zone strip; the donation and Bayer pictures stand alone. The helpers paint through the caller's
 * QPainter and leave their own pen and brush on it, so a caller sets what it needs again before
 * drawing more. QPixmap needs the application object, so call these functions only once that
 * exists.
 */
#include "app/artwork.h"

#include <array>
#include <cmath>
#include <numbers>

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace levrano::app {

namespace {

// A smooth bump for the drawn histograms: centre and width in 0..1 of the plot width.
double Bump(double x, double centre, double width) {
    // The result is 1 at the centre, about 0.37 one width away and 0.02 two widths away; width
    // must not be zero.
    const double d = (x - centre) / width;
    return std::exp(-d * d);
}

// One channel's outline, closed along the bottom edge of the area: a main bump at centre and a
// lower, narrower one at second.
QPainterPath HistogramPath(const QRectF& area, double centre, double width, double second) {
    QPainterPath path(area.bottomLeft());
    constexpr int kSteps = 48;
    for (int i = 0; i <= kSteps; ++i) {
        const double x = static_cast<double>(i) / kSteps;
        const double h = 0.75 * Bump(x, centre, width) + 0.35 * Bump(x, second, width * 0.7);
        // Qt's y grows downwards, so the height is taken off the bottom. The two weights add up to
        // 1.10, hence the cap that keeps the curve inside the area.
        path.lineTo(area.left() + x * area.width(),
                    area.bottom() - std::min(h, 1.0) * area.height());
    }
    path.lineTo(area.bottomRight());
    path.closeSubpath();
    return path;
}

void DrawHistogramMark(QPainter& painter, const QRectF& area) {
    painter.setPen(Qt::NoPen);
    // Multiply darkens the colours where channels overlap. It is set back at the end because the
    // caller goes on drawing with the same painter.
    painter.setCompositionMode(QPainter::CompositionMode_Multiply);
    painter.setBrush(QColor(235, 90, 90, 190));
    painter.drawPath(HistogramPath(area, 0.55, 0.18, 0.22));
    painter.setBrush(QColor(90, 200, 110, 190));
    painter.drawPath(HistogramPath(area, 0.45, 0.20, 0.80));
    painter.setBrush(QColor(90, 120, 235, 190));
    painter.drawPath(HistogramPath(area, 0.35, 0.16, 0.68));
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// Needs at least two zones, since the grey step divides by zones - 1. With 11 zones the greys run
// 0, 25, 51 and so on up to 255.
void DrawZoneStrip(QPainter& painter, const QRectF& strip, int zones) {
    const double w = strip.width() / zones;
    for (int z = 0; z < zones; ++z) {
        const int grey = 255 * z / (zones - 1);
        // The extra half unit is covered by the next zone, so no seam shows where edges fall
        // between pixels (108 / 11 is about 9.8).
        painter.fillRect(QRectF(strip.left() + z * w, strip.top(), w + 0.5, strip.height()),
                         QColor(grey, grey, grey));
    }
    painter.setPen(QColor(60, 60, 60));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(strip);
}

}  // namespace

QPixmap IntroArtwork() {
    QPixmap pixmap(129, 129);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 129);
    sky.setColorAt(0, QColor(250, 250, 252));
    sky.setColorAt(1, QColor(222, 226, 234));
    painter.setPen(QColor(150, 155, 165));
    painter.setBrush(sky);
    // Half-pixel corners centre the one-pixel border on pixels 0 and 128, which keeps its straight
    // edges sharp and inside the pixmap.
    painter.drawRoundedRect(QRectF(0.5, 0.5, 128, 128), 10, 10);
    DrawHistogramMark(painter, QRectF(10, 18, 109, 78));
    painter.setPen(QColor(110, 110, 120));
    painter.drawLine(QPointF(10, 96.5), QPointF(119, 96.5));
    DrawZoneStrip(painter, QRectF(10.5, 104.5, 108, 14), 11);
    return pixmap;
}

QPixmap DonationPicture() {
    QPixmap pixmap(62, 31);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(170, 120, 40));
    QLinearGradient face(0, 0, 0, 31);
    face.setColorAt(0, QColor(255, 226, 140));
    face.setColorAt(1, QColor(240, 186, 70));
    painter.setBrush(face);
    painter.drawRoundedRect(QRectF(0.5, 0.5, 61, 30), 7, 7);
    // A heart from two arcs and a point.
    QPainterPath heart;
    heart.moveTo(12, 21);
    heart.cubicTo(4, 15, 6, 7, 12, 11);
    heart.cubicTo(18, 7, 20, 15, 12, 21);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(200, 40, 60));
    painter.drawPath(heart);
    // The word keeps clear of the border whatever the desktop's face: the largest size up to
    // 10 pixels at which it fits between the heart and the border.
    const QString word = QStringLiteral("Donate");
    const QRectF room(21, 0, 36, 31);
    QFont font = painter.font();
    font.setBold(true);
    // If even 6 pixels is too wide, the loop runs out and the word is drawn at 6.
    for (int size = 10; size >= 6; --size) {
        font.setPixelSize(size);
        if (QFontMetricsF(font).horizontalAdvance(word) <= room.width()) {
            break;
        }
    }
    painter.setFont(font);
    painter.setPen(QColor(70, 45, 10));
    painter.drawText(room, Qt::AlignCenter, word);
    return pixmap;
}

QPixmap BayerPatternPicture(analysis::Bayer pattern, int size) {
    // Site colours of the top-left, top-right, bottom-left and bottom-right cells.
    const QColor red(220, 50, 50);
    const QColor green(50, 170, 70);
    const QColor blue(50, 90, 220);
    std::array<QColor, 4> cells{red, green, green, blue};
    switch (pattern) {
        case analysis::Bayer::Bggr:
            cells = {blue, green, green, red};
            break;
        case analysis::Bayer::Grbg:
            cells = {green, red, blue, green};
            break;
        case analysis::Bayer::Gbrg:
            cells = {green, blue, red, green};
            break;
        default:
            break;
    }
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    // An odd size rounds down: 17 gives cells of 8, and the last row and column stay transparent.
    const int half = size / 2;
    for (int i = 0; i < 4; ++i) {
        const QRect cell((i % 2) * half, (i / 2) * half, half, half);
        painter.fillRect(cell, cells[static_cast<std::size_t>(i)]);
    }
    painter.setPen(QColor(40, 40, 40));
    // A one-pixel outline reaches one pixel beyond the given width, hence the -1: for size 16 it
    // runs from pixel 0 to 15.
    painter.drawRect(0, 0, 2 * half - 1, 2 * half - 1);
    painter.drawLine(half, 0, half, 2 * half - 1);
    painter.drawLine(0, half, 2 * half - 1, half);
    return pixmap;
}

QIcon ProgramIcon() {
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The coordinates below are in a 64-unit square for every size; at 16 pixels the factor is
        // 0.25.
        painter.scale(size / 64.0, size / 64.0);
        painter.setPen(QColor(60, 66, 80));
        painter.setBrush(QColor(245, 246, 250));
        painter.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);
        DrawHistogramMark(painter, QRectF(8, 12, 48, 34));
        DrawZoneStrip(painter, QRectF(8, 50, 48, 6), 6);
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace levrano::app
