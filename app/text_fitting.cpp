/*
 * Measures how much width a control leaves for one line of text, and picks a font size at which
 * given texts stay inside it. The room comes from the control's current size and style, so the
 * layout must have settled before these functions are asked. Both size searches step down one
 * pixel at a time and take the first size that fits; at kSmallestPixelSize they stop without
 * measuring. Texts that change at run time take another path: they get the parent's face and are
 * not measured here.
 */
#include "app/text_fitting.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>

namespace levrano::app {

namespace {

// A line edit keeps two pixels clear on each side of its text and one for the cursor.
constexpr int kLineEditMargin = 2;
constexpr int kCursorWidth = 1;

// Works out the room the way the style draws the box, then takes off the clearances above. A
// contents rectangle 100 pixels wide without text margins leaves 100 - 2 * 2 - 1 = 95.
int LineEditRoom(const QLineEdit* box) {
    QStyleOptionFrame option;
    option.initFrom(box);
    // initFrom fills in only what all widgets share, so the frame width has to be set by hand;
    // otherwise the style would not know whether the box has a frame.
    option.lineWidth =
        box->hasFrame() ? box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, box) : 0;
    const QRect contents = box->style()->subElementRect(QStyle::SE_LineEditContents, &option, box);
    const QMargins margins = box->textMargins();
    return contents.width() - margins.left() - margins.right() - 2 * kLineEditMargin - kCursorWidth;
}

// The text and icon are copied into the option because a style may use them when it lays out the
// contents. Any button that is neither a check box nor a radio button is measured as a push
// button.
int ButtonRoom(const QAbstractButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    QStyle::SubElement element = QStyle::SE_PushButtonContents;
    if (qobject_cast<const QCheckBox*>(button) != nullptr) {
        element = QStyle::SE_CheckBoxContents;
    } else if (qobject_cast<const QRadioButton*>(button) != nullptr) {
        element = QStyle::SE_RadioButtonContents;
    }
    return button->style()->subElementRect(element, &option, button).width();
}

// The digit with the widest advance in `metrics`.
QChar WidestDigit(const QFontMetrics& metrics) {
    QChar widest = QLatin1Char('0');
    for (char c = '1'; c <= '9'; ++c) {
        // The strict comparison keeps the earlier digit on a tie, so a face whose digits are all
        // equally wide gives '0'.
        if (metrics.horizontalAdvance(QLatin1Char(c)) > metrics.horizontalAdvance(widest)) {
            widest = QLatin1Char(c);
        }
    }
    return widest;
}

// Works on its own copy of the text. If 8 is the widest digit, "65536" becomes "88888", so the
// measured width holds for any number with as many digits.
QString WithWidestDigits(QString text, const QFontMetrics& metrics) {
    const QChar widest = WidestDigit(metrics);
    for (QChar& c : text) {
        if (c.isDigit()) {
            c = widest;
        }
    }
    return text;
}

int PanelRoom(const QTextEdit* panel) {
    // The document margin is fractional; rounding it up keeps the room from being overstated. A
    // margin of 4 in a 300 pixel wide panel leaves 300 - 8 - 1 = 291.
    const auto margin = static_cast<int>(std::ceil(panel->document()->documentMargin()));
    return panel->contentsRect().width() - 2 * margin - kCursorWidth;
}

// Texts that change at run time are written in the window's face, never a smaller one: a text
// too long for its control is elided there (an ElidedLabel) or scrolls (a line edit).
template <class Control>
void ShowFittedText(Control* control, const QString& text) {
    // The face comes from the direct parent, not the top-level window; a control without a parent
    // keeps its own font. The font is set only when it differs, which spares a font change on each
    // new text.
    const QWidget* window = control->parentWidget();
    const QFont face = window != nullptr ? window->font() : control->font();
    if (control->font() != face) {
        control->setFont(face);
    }
    control->setText(text);
}

}  // namespace

// `control` must not be null, since the fallback for other widgets reads its contents rectangle
// directly.
int TextRoom(const QWidget* control) {
    if (const auto* box = qobject_cast<const QLineEdit*>(control); box != nullptr) {
        return LineEditRoom(box);
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(control); button != nullptr) {
        return ButtonRoom(button);
    }
    if (const auto* label = qobject_cast<const QLabel*>(control); label != nullptr) {
        // An unset indent is -1; without the clamp to 0 it would add a pixel to the room.
        return label->contentsRect().width() - 2 * label->margin() - std::max(label->indent(), 0);
    }
    return control->contentsRect().width();
}

// A text exactly as wide as the room still fits. The width is measured in `face`, whatever font
// the control has now.
bool TextFits(const QWidget* control, const QString& text, const QFont& face, int margin) {
    return QFontMetrics(face).horizontalAdvance(text) <= TextRoom(control) - 2 * margin;
}

// One size is found for all the controls together, so the tightest caption decides. With `largest`
// 9 the sizes 9, 8 and 7 are measured and 6 is the answer if they fail. Without captions the first
// size tried is returned, and a `largest` of 6 or less gives 6.
int LargestFittingPixelSize(const QFont& face, int largest, const std::vector<CaptionSet>& captions,
                            int margin) {
    QFont trial = face;
    for (int size = largest; size > kSmallestPixelSize; --size) {
        trial.setPixelSize(size);
        const bool allFit = std::all_of(captions.begin(), captions.end(), [&](const auto& set) {
            return std::all_of(set.second.begin(), set.second.end(), [&](const QString& text) {
                return TextFits(set.first, text, trial, margin);
            });
        });
        if (allFit) {
            return size;
        }
    }
    return kSmallestPixelSize;
}

void ShowFitted(QLabel* label, const QString& text) {
    ShowFittedText(label, text);
}

void ShowFitted(QLineEdit* box, const QString& text) {
    ShowFittedText(box, text);
}

// The digits stand for their number of places: PanelFontFor replaces each with the widest one
// before measuring. With "." as the mark, a share reads "99.9%".
QStringList WidestReportLines(const QString& mark) {
    // Every count is at most the pixel limit (ten digits); a one-decimal percentage of a share
    // is at most "99.9"; the tonal-quality spreads stay below 10000 % (gaps) and 100000 %
    // (amplitudes) for 65536 levels.
    const QString share = QStringLiteral("99") + mark + QStringLiteral("9%");
    const QString counts = QStringLiteral("{2147483647;2147483647;2147483647} -> {") + share +
                           QLatin1Char(';') + share + QLatin1Char(';') + share + QLatin1Char('}');
    return {
        QStringLiteral("Total pixels: 2147483647 (2147483647x1 image)"),
        QStringLiteral("Black levels: ") + counts,
        QStringLiteral("Burnt levels: ") + counts,
        QStringLiteral("Histogram maximum: 2147483647 pixels in level G=65535"),
        QStringLiteral("Filled levels (15-bit range reference):"),
        QStringLiteral("Dynamic range (15-bit range reference):"),
        QStringLiteral("Tonal quality (15-bit range reference):"),
        QStringLiteral("  R: 65536 (") + share + QStringLiteral(" of available)"),
        QStringLiteral("  RGB: 65536 (100% of available), range [65535..65535]"),
        QStringLiteral("  R: ") + share + QStringLiteral(" levels, 9999") + mark +
            QStringLiteral("9% gap std dev, 99999") + mark + QStringLiteral("9% ampl std dev"),
    };
}

// With `largest` 8 the order is 8 pixels unstretched, semi-condensed and condensed, then the same
// three at 7, and finally 6 condensed, which is returned unmeasured.
QFont PanelFontFor(const QTextEdit* panel, const QFont& face, int largest,
                   const QStringList& lines) {
    QFont trial = face;
    const int room = PanelRoom(panel);
    for (int size = largest; size > kSmallestPixelSize; --size) {
        trial.setPixelSize(size);
        for (const int stretch : {QFont::Unstretched, QFont::SemiCondensed, QFont::Condensed}) {
            trial.setStretch(stretch);
            const QFontMetrics metrics(trial);
            const bool allFit = std::all_of(lines.begin(), lines.end(), [&](const QString& line) {
                // The widest digit can differ between sizes and stretches, so it is looked up in
                // the trial font's own metrics.
                return metrics.horizontalAdvance(WithWidestDigits(line, metrics)) <= room;
            });
            if (allFit) {
                return trial;
            }
        }
    }
    trial.setPixelSize(kSmallestPixelSize);
    trial.setStretch(QFont::Condensed);
    return trial;
}

QFont ReportFont() {
    constexpr qreal kLeastPoints = 9.0;
    QFont face = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont general = QGuiApplication::font();
    // pointSizeF is -1 for a font sized in pixels, and the maximum then falls back to 9 points.
    qreal points = std::max(kLeastPoints, face.pointSizeF());
    if (general.pointSizeF() > 0) {
        points = std::max(points, general.pointSizeF());
    } else if (general.pixelSize() > 0) {
        // An application font sized in pixels has no point size to compare with, so both sizes are
        // compared in pixels; QFontInfo gives the fixed face's resolved pixel size even when it
        // was set in points.
        face.setPixelSize(std::max(general.pixelSize(), QFontInfo(face).pixelSize()));
        face.setStretch(QFont::Unstretched);
        return face;
    }
    face.setPointSizeF(points);
    face.setStretch(QFont::Unstretched);
    face.setStyleHint(QFont::Monospace);
    return face;
}

// Unlike PanelFontFor, this measures the real text with its own digits. An empty text counts as
// one line of width 0.
bool PanelLinesFit(const QTextEdit* panel, const QString& text) {
    const QFontMetrics metrics(panel->font());
    const int room = PanelRoom(panel);
    const QStringList lines = text.split(QLatin1Char('\n'));
    return std::all_of(lines.begin(), lines.end(), [&](const QString& line) {
        return metrics.horizontalAdvance(line) <= room;
    });
}

}  // namespace levrano::app
