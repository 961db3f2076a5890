#pragma once

#include <utility>
#include <vector>

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>

namespace levrano::app {

/// Smallest pixel size the window ever writes a text in.
inline constexpr int kSmallestPixelSize = 6;

/// Width in pixels that one line of text has inside a label, a line edit, a push button or a
/// check box at its current size (frames, margins and the check box's indicator taken off).
[[nodiscard]] int TextRoom(const QWidget* control);

/// Whether `text` drawn in `face` stays inside the control's text room, `margin` pixels clear
/// of it on each side.
[[nodiscard]] bool TextFits(const QWidget* control, const QString& text, const QFont& face,
                            int margin = 0);

/// The texts one control can show.
using CaptionSet = std::pair<const QWidget*, QStringList>;

/// The largest pixel size from `largest` down to kSmallestPixelSize at which every text of
/// every control fits (`margin` pixels clear on each side), in the family of `face`;
/// kSmallestPixelSize when none does.
[[nodiscard]] int LargestFittingPixelSize(const QFont& face, int largest,
                                          const std::vector<CaptionSet>& captions, int margin = 0);

/// Writes a text whose length changes at run time in its window's face, never a smaller one; an
/// ElidedLabel elides what does not fit.
void ShowFitted(QLabel* label, const QString& text);
void ShowFitted(QLineEdit* box, const QString& text);

/// The widest lines the statistics report can hold (decimal mark `mark`): the largest counts
/// an image within the pixel limit gives, with every digit as wide as the widest one.
[[nodiscard]] QStringList WidestReportLines(const QString& mark);

/// The font for the statistics panel: the window's face at the largest size up to `largest`
/// at which every one of `lines` fits one panel line, narrower widths of the family tried at
/// each size before a smaller size.
[[nodiscard]] QFont PanelFontFor(const QTextEdit* panel, const QFont& face, int largest,
                                 const QStringList& lines);

/// The statistics panel's face: the desktop's fixed-pitch face, never condensed, at no less
/// than the desktop's own text size and never below 9 points.
[[nodiscard]] QFont ReportFont();

/// Whether every line of `text` fits the panel's width in its current font.
[[nodiscard]] bool PanelLinesFit(const QTextEdit* panel, const QString& text);

}  // namespace levrano::app
