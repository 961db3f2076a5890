#include "app/app_services.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QUrl>

#include "util/product.h"

namespace levrano::app {

void QtAppServices::ShowMessage(QWidget* parent, const QString& text) {
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kProductName), shown, QMessageBox::Ok,
                    parent);
    // File names come from outside: never let one be read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString QtAppServices::ChooseImageFile(QWidget* parent, const QString& title, const QString& folder,
                                       const QString& filter) {
    // Qt's own dialog matches the patterns in any letter case; a GTK dialog would match them
    // exactly, and would miss "IMG_0001.JPG" behind "*.jpg".
    return QFileDialog::getOpenFileName(parent, title, folder, filter, nullptr,
                                        QFileDialog::DontUseNativeDialog);
}

void QtAppServices::Beep() {
    QApplication::beep();
}

bool QtAppServices::CopyToClipboard(const QImage& picture) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
        return false;
    }
    clipboard->setImage(picture);
    return true;
}

void QtAppServices::OpenAddress(const QString& address) {
    // The result is of no use to the user: a desktop without a browser simply shows nothing.
    QDesktopServices::openUrl(QUrl::fromUserInput(address));
}

}  // namespace levrano::app
