/*
 * Passes the core's texts and pictures on to the main window's widgets and reads the user's
 * options back from them. Texts arrive as UTF-8 and pictures as views, which ToQImage turns into
 * images before a pane or the clipboard gets them. Status and statistics updates end in Yield, so
 * they show while a command is still running; the other setters leave their repaint to the next
 * yield or to the event loop.
 */
#include "app/qt_host.h"

#include <QCoreApplication>
#include <QLocale>

#include "app/qt_picture.h"
#include "app/text_fitting.h"
#include "util/error.h"

namespace levrano::app {

// Only the pair CR LF is replaced, so "a\r\nb" becomes "a\nb"; a CR or LF standing alone stays as
// it is.
QString ToDisplayText(std::string_view text) {
    QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

QString PathBoxTip(const QString& path) {
    // Rich text on one line, so that a path is never wrapped nor read as markup.
    return QStringLiteral("<p style='white-space:pre'>Currently loaded image<br>") +
           path.toHtmlEscaped() + QStringLiteral("</p>");
}

QtHost::QtHost(const MainControls& controls, AppServices& services, QWidget* window)
    : ui_(controls), services_(services), window_(window) {}

void QtHost::Yield() {
    // Clicks and keys stay queued rather than being dropped, so none of them can start a second
    // command inside the running one.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void QtHost::SetAction(std::string_view text) {
    ui_.statusLine->setText(ToDisplayText(text));
    // setText only schedules a paint; this one happens at once, before other events get their
    // turn.
    ui_.statusLine->repaint();
    Yield();
}

void QtHost::ShowStats(std::string_view text, bool append) {
    if (append) {
        // The panel's text has LF line ends, so the report is kept here as well with its CR LF.
        // The separator matches the new block AppendReport inserts: "A" and then "B" give
        // "A\r\nB".
        stats_ += "\r\n";
        stats_ += text;
        ui_.statsPanel->AppendReport(ToDisplayText(text));
    } else {
        stats_ = text;
        ui_.statsPanel->SetReport(ToDisplayText(text));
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

void QtHost::CopyToClipboard(const imaging::PictureView& picture) {
    // The service reports failure by its return value, the core's caller learns of it by an
    // exception.
    if (!services_.CopyToClipboard(ToQImage(picture))) {
        throw LevranoError(ErrorNumber::Unsupported, "No clipboard is available");
    }
}

std::string QtHost::DecimalMark() const {
    return QLocale::system().decimalPoint().toStdString();
}

void QtHost::SetImagePath(std::string_view path) {
    const QString shown = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
    ui_.pathBox->setText(shown);
    // A long folder would hide the file name: show the end, and the whole path on hovering.
    ui_.pathBox->setCursorPosition(static_cast<int>(shown.size()));
    ui_.pathBox->setToolTip(PathBoxTip(shown));
}

void QtHost::SetImageCaption(std::string_view text) {
    ShowFitted(ui_.imageCaption, ToDisplayText(text));
}

void QtHost::SetBurntThresholdText(std::string_view text) {
    ui_.burntThresholdBox->setText(ToDisplayText(text));
}

void QtHost::SetPlotScaleText(std::string_view text) {
    ShowFitted(ui_.scaleText, ToDisplayText(text));
}

void QtHost::ShowPlotPicture(const imaging::PictureView& picture) {
    ui_.plotPane->SetPicture(ToQImage(picture));
}

void QtHost::ShowImagePicture(const imaging::PictureView& picture) {
    ui_.imagePane->SetPicture(ToQImage(picture));
}

std::optional<imaging::PixelSize> QtHost::ImagePaneSize() const {
    return ToPixelSize(ui_.imagePane->InnerSize());
}

analysis::Bayer QtHost::BayerPatternOption() const {
    const int id = ui_.bayerGroup->checkedId();
    // Button ids count from 0 and the patterns from 1, so id 2 gives pattern 3. With no button
    // checked checkedId() is -1, which counts as the first pattern.
    return static_cast<analysis::Bayer>(id < 0 ? 1 : id + 1);
}

bool QtHost::SampleStatisticsWanted(bool regionSet) const {
    return regionSet || ui_.sampleStatsBox->isChecked();
}

analysis::PlotDisplayOptions QtHost::PlotOptions() const {
    analysis::PlotDisplayOptions options;
    // The boxes are taken by index, so their order must stay red, green, blue.
    options.ShowRed = ui_.channelBoxes[0]->isChecked();
    options.ShowGreen = ui_.channelBoxes[1]->isChecked();
    options.ShowBlue = ui_.channelBoxes[2]->isChecked();
    options.Lines = ui_.linesBox->isChecked();
    options.EmptyLevels = ui_.emptyLevelsBox->isChecked();
    return options;
}

}  // namespace levrano::app
