#pragma once

#include <optional>

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QRect>

namespace levrano::app {

/// A picture pane: shows its picture from the top-left corner of its inner area, cut off where
/// the picture exceeds it, and keeps the picture until the next one arrives.
class PicturePane : public QFrame {
    Q_OBJECT
  public:
    explicit PicturePane(QWidget* parent = nullptr);

    void SetPicture(const QImage& picture);
    [[nodiscard]] const QImage& Picture() const { return picture_; }
    /// Inner drawing size in pixels.
    [[nodiscard]] QSize InnerSize() const { return contentsRect().size(); }

    /// Lets a drag with the left button draw a band and report the rectangle it spans.
    void SetSelectable(bool selectable) { selectable_ = selectable; }
    /// A frame over the picture, in pixels of the inner area (corners included); none hides it.
    void SetFrame(const std::optional<QRect>& frame);
    [[nodiscard]] const std::optional<QRect>& Frame() const { return frame_; }
    /// Marks drawn over the picture from the same corner (transparent where unmarked); a null
    /// image hides them. The picture itself stays as it was.
    void SetOverlay(const QImage& overlay);
    [[nodiscard]] const QImage& Overlay() const { return overlay_; }

  signals:
    void DoubleClicked();
    /// The same double click, at its position in pixels of the inner area.
    void DoubleClickedAt(QPoint position);
    /// Pointer position in pixels of the inner area.
    void PointerMoved(int x, int y);
    /// A drag has ended: its first and last pointer positions in pixels of the inner area.
    void Dragged(QPoint from, QPoint to);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    [[nodiscard]] QPoint InnerPosition(const QMouseEvent* event) const;

    QImage picture_;
    QImage overlay_;
    bool selectable_ = false;
    std::optional<QRect> frame_;
    std::optional<QPoint> dragStart_;
    std::optional<QRect> band_;  ///< the rectangle of the drag in progress
};

/// A label that acts as a link: a pointing hand and a click signal.
class LinkLabel : public QLabel {
    Q_OBJECT
  public:
    explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

  signals:
    void Clicked();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

/// A picture that acts as a button (the donation picture).
class ClickablePicture : public QLabel {
    Q_OBJECT
  public:
    explicit ClickablePicture(QWidget* parent = nullptr);

  signals:
    void Clicked();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace levrano::app
