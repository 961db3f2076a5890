#include <QApplication>

#include "app/app_services.h"
#include "app/artwork.h"
#include "app/intro_window.h"
#include "app/main_window.h"
#include "util/interrupt_cleanup.h"

int main(int argc, char** argv) {
    levrano::util::InstallInterruptCleanup();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("levrano"));
    QGuiApplication::setDesktopFileName(QStringLiteral("levrano"));
    QApplication::setWindowIcon(levrano::app::ProgramIcon());

    levrano::app::QtAppServices services;
    levrano::app::MainWindow mainWindow(services);
    levrano::app::IntroWindow intro(services, mainWindow);
    QObject::connect(&mainWindow, &levrano::app::MainWindow::ExitRequested, &app,
                     &QApplication::quit, Qt::QueuedConnection);
    mainWindow.RunStartSequence(intro);
    return QApplication::exec();
}
