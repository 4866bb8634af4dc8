// SPDX-License-Identifier: MIT
// Entry point of the app's test binaries: a QApplication around GoogleTest.
// Unit and gui tests always run offscreen, so they never depend on a display.
#include <QApplication>
#include <cstring>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    const bool offscreen = std::strcmp(PALLEX_TEST_LABEL, "unit") == 0
                        || std::strcmp(PALLEX_TEST_LABEL, "gui") == 0;
    if (offscreen)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
