#pragma once

#include <QFrame>
#include <QImage>
#include <QLabel>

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

  signals:
    void DoubleClicked();
    /// Pointer position in pixels of the inner area.
    void PointerMoved(int x, int y);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    QImage picture_;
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
