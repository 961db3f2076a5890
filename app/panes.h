#pragma once

#include <optional>

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QRect>
#include <QTextEdit>

namespace levrano::app {

/// A picture pane: shows its picture from the top-left corner of its inner area (or centred in
/// it), cut off where the picture exceeds it, and keeps the picture until the next one arrives.
class PicturePane : public QFrame {
    Q_OBJECT
  public:
    explicit PicturePane(QWidget* parent = nullptr);

    void SetPicture(const QImage& picture);
    [[nodiscard]] const QImage& Picture() const { return picture_; }
    /// Inner drawing size in pixels.
    [[nodiscard]] QSize InnerSize() const { return contentsRect().size(); }

    /// Shows every picture pixel as a `factor` x `factor` block; pointer positions, drags and
    /// double clicks are still reported in picture pixels.
    void SetScale(int factor);
    [[nodiscard]] int Scale() const { return scale_; }
    /// The picture's rectangle as drawn, in the pane's coordinates.
    [[nodiscard]] QRect PictureRect() const;
    /// Centres a picture smaller than the inner area in it; positions, drags, double clicks,
    /// the frame and the overlay are all taken from the picture's corner.
    void SetCentred(bool centred);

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
    /// Where the picture's top-left pixel is drawn, in the pane's coordinates.
    [[nodiscard]] QPoint Origin() const;

    QImage picture_;
    bool centred_ = false;
    QImage overlay_;
    int scale_ = 1;
    bool selectable_ = false;
    std::optional<QRect> frame_;
    std::optional<QPoint> dragStart_;
    std::optional<QRect> band_;  ///< the rectangle of the drag in progress
};

/// The statistics panel: the report's text, read-only, in a fixed-pitch face; a line too long
/// for the panel wraps with its continuation indented under the line's start. The zone-share
/// table, tab separated in the text, is shown as a grid.
class ReportPanel : public QTextEdit {
    Q_OBJECT
  public:
    explicit ReportPanel(QWidget* parent = nullptr);

    /// The report's text (LF line ends) in place of the panel's.
    void SetReport(const QString& text);
    /// A further line (or lines) under the panel's text.
    void AppendReport(const QString& text);
    /// The continuation indent of wrapped lines, in pixels.
    [[nodiscard]] qreal HangingIndent() const;
    /// The grid the last zone-share table is shown in; null when the panel holds none.
    [[nodiscard]] QTextTable* ZoneGrid() const;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    /// Gives every block the hanging indent and turns tab-separated lines into the grid.
    void Present(int fromBlock);
};

/// A one-line label whose text, when wider than the label, is drawn elided at the label's
/// size (never shrunk), the whole text in its tooltip; text() is always the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT
  public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    /// The text as drawn now: the whole text, or its elided start.
    [[nodiscard]] QString ShownText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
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
