#include "app/panes.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

namespace levrano::app {

PicturePane::PicturePane(QWidget* parent) : QFrame(parent) {}

void PicturePane::SetPicture(const QImage& picture) {
    picture_ = picture;
    update();
}

void PicturePane::SetFrame(const std::optional<QRect>& frame) {
    frame_ = frame;
    update();
}

namespace {

// A black line under a dashed white one: visible on dark and light pictures alike.
void DrawFrame(QPainter& painter, const QRect& rect) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::black, 1));
    painter.drawRect(rect);
    painter.setPen(QPen(Qt::white, 1, Qt::DashLine));
    painter.drawRect(rect);
}

}  // namespace

void PicturePane::SetOverlay(const QImage& overlay) {
    if (overlay.isNull() && overlay_.isNull()) {
        return;
    }
    overlay_ = overlay;
    update();
}

void PicturePane::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (picture_.isNull()) {
        return;
    }
    QPainter painter(this);
    const QRect inner = contentsRect();
    painter.setClipRect(inner);
    painter.drawImage(inner.topLeft(), picture_);
    if (!overlay_.isNull()) {
        painter.drawImage(inner.topLeft(), overlay_);
    }
    // QRect's width counts the last pixel, drawRect's outline does not.
    for (const auto& rect : {frame_, band_}) {
        if (rect) {
            DrawFrame(painter,
                      QRect(rect->topLeft() + inner.topLeft(), rect->size() - QSize(1, 1)));
        }
    }
}

QPoint PicturePane::InnerPosition(const QMouseEvent* event) const {
    return event->position().toPoint() - contentsRect().topLeft();
}

void PicturePane::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragStart_.reset();
        band_.reset();
        emit DoubleClicked();
        emit DoubleClickedAt(InnerPosition(event));
    }
    event->accept();
}

void PicturePane::mousePressEvent(QMouseEvent* event) {
    if (selectable_ && event->button() == Qt::LeftButton) {
        dragStart_ = InnerPosition(event);
    }
    event->accept();
}

void PicturePane::mouseMoveEvent(QMouseEvent* event) {
    const QPoint inner = InnerPosition(event);
    emit PointerMoved(inner.x(), inner.y());
    if (dragStart_ && (event->buttons() & Qt::LeftButton) != 0 &&
        (band_ || (inner - *dragStart_).manhattanLength() >= QApplication::startDragDistance())) {
        band_ = QRect(*dragStart_, inner).normalized();
        update();
    }
    event->accept();
}

void PicturePane::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && dragStart_) {
        const QPoint from = *dragStart_;
        const bool dragged = band_.has_value();
        dragStart_.reset();
        band_.reset();
        update();
        // A click without a drag is no selection (and the first half of a double click).
        if (dragged) {
            emit Dragged(from, InnerPosition(event));
        }
    }
    event->accept();
}

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setCursor(Qt::PointingHandCursor);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, QColor(0, 0, 192));
    setPalette(colours);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit Clicked();
    }
    event->accept();
}

ClickablePicture::ClickablePicture(QWidget* parent) : QLabel(parent) {
    setCursor(Qt::PointingHandCursor);
}

void ClickablePicture::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit Clicked();
    }
    event->accept();
}

}  // namespace levrano::app
