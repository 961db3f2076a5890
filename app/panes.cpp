#include "app/panes.h"

#include <QMouseEvent>
#include <QPainter>

namespace levrano::app {

PicturePane::PicturePane(QWidget* parent) : QFrame(parent) {}

void PicturePane::SetPicture(const QImage& picture) {
    picture_ = picture;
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
}

void PicturePane::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit DoubleClicked();
    }
    event->accept();
}

void PicturePane::mouseMoveEvent(QMouseEvent* event) {
    const QPoint inner = event->position().toPoint() - contentsRect().topLeft();
    emit PointerMoved(inner.x(), inner.y());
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
