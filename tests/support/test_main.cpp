// Test entry point. The suite's CMake target picks the application type:
// PM_TEST_MAIN_core (QCoreApplication), PM_TEST_MAIN_widgets (QApplication on
// the offscreen platform) or PM_TEST_MAIN_desktop (QApplication on the test
// desktop's X display).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/allocator.h"
#include "platform/shared_teardown.h"
#include "support/desktop_platform.h"
#include "support/test_util.h"
#if defined(PM_TEST_MAIN_desktop)
#include "uikit/test_window_stack.h"
#endif

int main(int argc, char** argv) {
    // As the program does, while this is the only thread.
    pm::tuneAllocatorForMedia();
    // Listing tests needs no application (and no display). Look before
    // InitGoogleMock, which takes the gtest flags out of argv.
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    }
    ::testing::InitGoogleMock(&argc, argv);
    if (listing) return RUN_ALL_TESTS();
    pm::test::isolateEnvironment();
#if defined(PM_TEST_MAIN_widgets)
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
#elif defined(PM_TEST_MAIN_desktop)
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "desktop tests need the test desktop (run scripts/test.sh)\n");
        return 1;
    }
    QApplication app(argc, argv);
    // As the program does: the window system of the test desktop.
    pm::test::desktopPlatform() = pm::chooseDesktopPlatform();
#else
    QCoreApplication app(argc, argv);
#endif
    const int status = RUN_ALL_TESTS();
    // As the program does: shared services end before the application object.
    pm::tearDownSharedServices();
    pm::test::removeSandbox();
    return status;
}
