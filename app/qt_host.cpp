#include "app/qt_host.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLocale>

#include "util/error.h"

namespace levrano::app {

QString ToDisplayText(std::string_view text) {
    QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

QtHost::QtHost(const MainControls& controls, AppServices& services, QWidget* window)
    : ui_(controls), services_(services), window_(window) {}

void QtHost::Yield() {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void QtHost::SetAction(std::string_view text) {
    ui_.statusLine->setText(ToDisplayText(text));
    ui_.statusLine->repaint();
    Yield();
}

void QtHost::ShowStats(std::string_view text, bool append) {
    if (append) {
        stats_ += "\r\n";
        stats_ += text;
        ui_.statsPanel->appendPlainText(ToDisplayText(text));
    } else {
        stats_ = text;
        ui_.statsPanel->setPlainText(ToDisplayText(text));
    }
    Yield();
}

void QtHost::ShowMessage(std::string_view text) {
    services_.ShowMessage(window_,
                          QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void QtHost::Beep() {
    services_.Beep();
}

void QtHost::ProcessEvents() {
    Yield();
}

void QtHost::CopyToClipboard(const QImage& picture) {
    if (!services_.CopyToClipboard(picture)) {
        throw LevranoError(ErrorNumber::Unsupported, "No clipboard is available");
    }
}

std::string QtHost::DecimalMark() const {
    return QLocale::system().decimalPoint().toStdString();
}

void QtHost::SetImagePath(std::string_view path) {
    ui_.pathBox->setText(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
    ui_.pathBox->setCursorPosition(0);
}

void QtHost::SetImageCaption(std::string_view text) {
    const QString shown = ToDisplayText(text);
    ui_.imageCaption->setText(shown);
    // A long caption (a region of a large image) gets a smaller face, down to a readable floor;
    // the tooltip holds it whole.
    constexpr int kSmallestPixelSize = 8;
    QFont face = window_->font();
    while (QFontMetrics(face).horizontalAdvance(shown) > ui_.imageCaption->width() &&
           face.pixelSize() > kSmallestPixelSize) {
        face.setPixelSize(face.pixelSize() - 1);
    }
    ui_.imageCaption->setFont(face);
    ui_.imageCaption->setToolTip(shown);
}

void QtHost::SetBurntThresholdText(std::string_view text) {
    ui_.burntThresholdBox->setText(ToDisplayText(text));
}

void QtHost::SetPlotScaleText(std::string_view text) {
    ui_.scaleText->setText(ToDisplayText(text));
}

void QtHost::ShowPlotPicture(const QImage& picture) {
    ui_.plotPane->SetPicture(picture);
}

void QtHost::ShowImagePicture(const QImage& picture) {
    ui_.imagePane->SetPicture(picture);
}

QSize QtHost::ImagePaneSize() const {
    return ui_.imagePane->InnerSize();
}

std::int16_t QtHost::BayerPatternOption() const {
    const int id = ui_.bayerGroup->checkedId();
    return static_cast<std::int16_t>(id < 0 ? 1 : id + 1);
}

analysis::PlotDisplayOptions QtHost::PlotOptions() const {
    analysis::PlotDisplayOptions options;
    options.ShowRed = ui_.channelBoxes[0]->isChecked();
    options.ShowGreen = ui_.channelBoxes[1]->isChecked();
    options.ShowBlue = ui_.channelBoxes[2]->isChecked();
    options.Lines = ui_.linesBox->isChecked();
    options.EmptyLevels = ui_.emptyLevelsBox->isChecked();
    return options;
}

}  // namespace levrano::app
