#include "app/panes.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>
#include <QToolTip>

namespace levrano::app {

PicturePane::PicturePane(QWidget* parent) : QFrame(parent) {}

void PicturePane::SetPicture(const QImage& picture) {
    picture_ = picture;
    update();
}

void PicturePane::SetScale(int factor) {
    factor = std::max(1, factor);
    if (factor != scale_) {
        scale_ = factor;
        update();
    }
}

QRect PicturePane::PictureRect() const {
    return {Origin(), picture_.size() * scale_};
}

void PicturePane::SetCentred(bool centred) {
    if (centred != centred_) {
        centred_ = centred;
        update();
    }
}

QPoint PicturePane::Origin() const {
    const QRect inner = contentsRect();
    if (!centred_) {
        return inner.topLeft();
    }
    const QSize spare = inner.size() - picture_.size() * scale_;
    return inner.topLeft() +
           QPoint(std::max(0, spare.width() / 2), std::max(0, spare.height() / 2));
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
    const QPoint origin = Origin();
    painter.setClipRect(inner);
    if (scale_ == 1) {
        painter.drawImage(origin, picture_);
        if (!overlay_.isNull()) {
            painter.drawImage(origin, overlay_);
        }
    } else {
        // Without smoothing a whole factor copies each pixel into a square block; only the
        // part in view is scaled, so a repaint costs what it shows.
        const QRect shown = event->rect().intersected(PictureRect());
        const QRect source =
            QRect((shown.left() - origin.x()) / scale_, (shown.top() - origin.y()) / scale_,
                  shown.width() / scale_ + 2, shown.height() / scale_ + 2)
                .intersected(picture_.rect());
        const QRect target(origin + source.topLeft() * scale_, source.size() * scale_);
        painter.drawImage(target, picture_, source);
        if (!overlay_.isNull()) {
            painter.drawImage(target, overlay_, source);
        }
    }
    // QRect's width counts the last pixel, drawRect's outline does not.
    for (const auto& rect : {frame_, band_}) {
        if (rect) {
            DrawFrame(painter, QRect(rect->topLeft() * scale_ + origin,
                                     rect->size() * scale_ - QSize(1, 1)));
        }
    }
}

QPoint PicturePane::InnerPosition(const QMouseEvent* event) const {
    const QPoint inner = event->position().toPoint() - Origin();
    // Floor division: the block a position falls in, also left of or above the picture.
    const auto down = [this](int v) { return v >= 0 ? v / scale_ : -((-v + scale_ - 1) / scale_); };
    return {down(inner.x()), down(inner.y())};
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

ReportPanel::ReportPanel(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Text wraps; only a grid wider than the panel (a very large desktop face) scrolls sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

qreal ReportPanel::HangingIndent() const {
    return 4.0 * QFontMetricsF(font()).horizontalAdvance(QLatin1Char('0'));
}

void ReportPanel::SetReport(const QString& text) {
    setPlainText(text);
    Present(0);
}

void ReportPanel::AppendReport(const QString& text) {
    const int from = document()->blockCount();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock();
    cursor.insertText(text);
    Present(from);
    // The panel follows the report's tail as it is written.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QTextTable* ReportPanel::ZoneGrid() const {
    QTextTable* last = nullptr;
    for (QTextFrame* frame : document()->rootFrame()->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(frame); table != nullptr) {
            last = table;
        }
    }
    return last;
}

void ReportPanel::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        Present(0);
    }
}

void ReportPanel::Present(int fromBlock) {
    const qreal indent = HangingIndent();
    QTextBlockFormat hanging;
    hanging.setLeftMargin(indent);
    hanging.setTextIndent(-indent);
    QTextCursor edit(document());
    edit.beginEditBlock();
    // Lines with tabs are the rows of a zone-share table: "  Zone<TAB>R<TAB>..." and rows of
    // "<zone><TAB>13.2% 9431<TAB>...". Each run of them becomes a grid: the zone, then per map
    // its share and its level count, numbers right-aligned under right-aligned headings.
    std::vector<std::pair<int, QStringList>> runs;
    for (QTextBlock block = document()->findBlockByNumber(std::max(0, fromBlock)); block.isValid();
         block = block.next()) {
        if (QTextCursor(block).currentTable() != nullptr) {
            continue;
        }
        if (block.text().contains(QLatin1Char('\t'))) {
            if (runs.empty() ||
                runs.back().first + runs.back().second.size() != block.blockNumber()) {
                runs.emplace_back(block.blockNumber(), QStringList{});
            }
            runs.back().second << block.text();
            continue;
        }
        QTextCursor(block).setBlockFormat(hanging);
    }
    const qreal digit = QFontMetricsF(font()).horizontalAdvance(QLatin1Char('0'));
    QTextBlockFormat right;
    right.setAlignment(Qt::AlignRight);
    // From the last run back, so the block numbers of the earlier ones still hold.
    for (std::size_t k = runs.size(); k-- > 0;) {
        const auto& [first, rows] = runs[k];
        QTextCursor cut(document()->findBlockByNumber(first));
        const QTextBlock last =
            document()->findBlockByNumber(first + static_cast<int>(rows.size()) - 1);
        cut.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
        int maps = 0;
        for (const QString& row : rows) {
            maps = std::max(maps, static_cast<int>(row.count(QLatin1Char('\t'))));
        }
        // Four maps of a share and a level count each are wider than the panel at a readable
        // size, so the grid holds the shares first and the level counts under them, each
        // part headed: one column per map, "48.2%" and "65536" both right-aligned in it.
        QStringList headings;
        std::vector<QStringList> shares;
        std::vector<QStringList> levels;
        for (const QString& row : rows) {
            const QStringList cells = row.split(QLatin1Char('\t'));
            if (!cells.value(1).contains(QLatin1Char(' '))) {
                headings = cells;
                continue;
            }
            QStringList share{cells[0].trimmed()};
            QStringList level{cells[0].trimmed()};
            for (int c = 1; c < static_cast<int>(cells.size()) && c <= maps; ++c) {
                const qsizetype space = cells[c].indexOf(QLatin1Char(' '));
                share << cells[c].left(space);
                level << cells[c].mid(space + 1);
            }
            shares.push_back(share);
            levels.push_back(level);
        }
        QTextTableFormat grid;
        grid.setBorder(0);
        grid.setCellPadding(0);
        grid.setCellSpacing(0);
        grid.setLeftMargin(2 * digit);
        // Room for "48.2%" or a five-digit count, two digits apart.
        QList<QTextLength> widths{QTextLength(QTextLength::FixedLength, 6 * digit)};
        for (int m = 0; m < maps; ++m) {
            widths << QTextLength(QTextLength::FixedLength, 7 * digit);
        }
        grid.setColumnWidthConstraints(widths);
        const bool headed = !headings.isEmpty();
        const int parts = shares.empty() ? 0 : 2;
        const int total = (headed ? 1 : 0) + parts * (1 + static_cast<int>(shares.size()));
        if (total == 0) {
            continue;
        }
        QTextTable* table = cut.insertTable(total, 1 + maps, grid);
        int r = 0;
        const auto put = [&](const QStringList& cells) {
            for (int c = 0; c < static_cast<int>(cells.size()) && c <= maps; ++c) {
                QTextCursor at = table->cellAt(r, c).firstCursorPosition();
                if (c > 0) {
                    at.setBlockFormat(right);
                }
                at.insertText(c == 0 ? cells[c].trimmed() : cells[c]);
            }
            ++r;
        };
        if (headed) {
            put(headings);
        }
        for (const auto* part : {&shares, &levels}) {
            if (part->empty()) {
                continue;
            }
            table->mergeCells(r, 0, 1, 1 + maps);
            table->cellAt(r, 0).firstCursorPosition().insertText(part == &shares ? tr("% of pixels")
                                                                                 : tr("levels"));
            ++r;
            for (const QStringList& cells : *part) {
                put(cells);
            }
        }
    }
    edit.endEditBlock();
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {}

QString ElidedLabel::ShownText() const {
    const int room = contentsRect().width() - 2 * margin() - std::max(indent(), 0);
    return fontMetrics().elidedText(text(), Qt::ElideRight, room);
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
    const QString shown = ShownText();
    if (shown == text()) {
        QLabel::paintEvent(event);
        return;
    }
    // The frame alone: QLabel's own painting would draw the whole text over the elided one.
    QFrame::paintEvent(event);  // NOLINT(bugprone-parent-virtual-call)
    QPainter painter(this);
    const QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(),
                          shown, foregroundRole());
}

bool ElidedLabel::event(QEvent* event) {
    // The whole text on hovering, where it is drawn elided and no other tooltip was given.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty() && ShownText() != text()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        return true;
    }
    return QLabel::event(event);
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
