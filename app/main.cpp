/*
 * Starts the program: answers the plain options, checks for a display, then creates the
 * application, the services and both windows and enters the event loop. Without a file the intro
 * window leads to the main window; with one the main window opens directly and loads it. The exit
 * code is 1 without a display and 2 for wrong arguments.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <QApplication>
#include <QFileInfo>
#include <QStringList>

#include "app/app_services.h"
#include "app/artwork.h"
#include "app/intro_window.h"
#include "app/main_window.h"
#include "util/interrupt_cleanup.h"
#include "util/product.h"

namespace {

constexpr const char* kUsage =
    "Usage: levrano [FILE]\n"
    "Shows the tonal analysis of one photograph; FILE is loaded at "
    "start.\n"
    "  --version  print the version and exit\n"
    "  --help     print this help and exit\n";

// A variable that is set but empty counts as not set.
bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Without any display Qt would print its plugin message and abort.
bool DisplayAvailable() {
    // QT_QPA_PLATFORM counts as well, since it can name a platform such as offscreen that needs no
    // display.
    return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before the display check, so --version and --help also work on a machine without one,
    // wherever they stand among the arguments.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--version") {
            std::printf("levrano %.*s\n", static_cast<int>(levrano::kProductVersion.size()),
                        levrano::kProductVersion.data());
            return 0;
        }
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (!DisplayAvailable()) {
        std::fputs(
            "levrano: a graphical display is needed (neither DISPLAY nor WAYLAND_DISPLAY "
            "is set); levrano-cli works without one\n",
            stderr);
        return 1;
    }

    levrano::util::InstallInterruptCleanup();
    levrano::util::IgnoreFailedWriteSignals();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("levrano"));
    QApplication::setApplicationVersion(QString::fromLatin1(
        levrano::kProductVersion.data(), static_cast<qsizetype>(levrano::kProductVersion.size())));
    // The desktop entry this window belongs to, by its id (Wayland matches the two by it).
    QGuiApplication::setDesktopFileName(QStringLiteral(LEVRANO_APP_ID));
    // Has to come after the QApplication, because the icon is painted into pixmaps.
    QApplication::setWindowIcon(levrano::app::ProgramIcon());

    // QApplication has taken its own options out; what is left is at most one file.
    QStringList files = QApplication::arguments().mid(1);
    // Two files or an unknown option end here. A file whose name starts with a dash can be given
    // as ./-name.
    if (files.size() > 1 || (!files.isEmpty() && files.front().startsWith(QLatin1Char('-')))) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // Destroyed in reverse order, so the intro window goes before the main window and services it
    // refers to, and all of them before the application.
    levrano::app::QtAppServices services;
    levrano::app::MainWindow mainWindow(services);
    levrano::app::IntroWindow intro(services, mainWindow);
    // Queued, so that quit runs from the event loop after the code that emitted the signal has
    // returned.
    QObject::connect(&mainWindow, &levrano::app::MainWindow::ExitRequested, &app,
                     &QApplication::quit, Qt::QueuedConnection);
    if (files.isEmpty()) {
        mainWindow.RunStartSequence(intro);
    } else {
        mainWindow.StartWithFile(QFileInfo(files.front()).absoluteFilePath());
    }
    return QApplication::exec();
}
