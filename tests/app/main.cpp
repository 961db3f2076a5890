// The window tests run on the offscreen platform unless a display platform is asked for. Its
// one screen is as large as the Xvfb screen the tests also run on (Qt's own default, 800x600,
// is smaller than the window).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <gtest/gtest.h>

#include "tests/app/window_fixture.h"

int main(int argc, char** argv) {
    std::string platform;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        platform = levrano::testing::OffscreenPlatform(1280, 1024);
        setenv("QT_QPA_PLATFORM", platform.c_str(), 0);
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
