// SPDX-License-Identifier: MIT
// Entry point of the app's test binaries: a QApplication around GoogleTest.
// Unit and gui tests always run offscreen, so they never depend on a display.
#include <QApplication>
#include <cstring>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    bool offscreen
        = std::strcmp(PALLEX_TEST_LABEL, "unit") == 0 || std::strcmp(PALLEX_TEST_LABEL, "gui") == 0;
    // Listing the tests (CTest does this for every binary) needs no display.
    for (int i = 1; i < argc; ++i)
        offscreen = offscreen || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (offscreen)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // In a Wayland session the windows go through XWayland, as Pallex's own do.
    else if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
