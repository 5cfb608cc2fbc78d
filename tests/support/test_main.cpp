/*
 * Runs the GoogleTest suite with a Qt application object whose class is fixed at compile time.
 * Hooks stored during static initialisation are called by main() around the creation of that
 * object and the test run.
 */
#include "tests/support/test_main.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#if HALVIX_TEST_QT_APP == 2
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#elif HALVIX_TEST_QT_APP == 3
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

namespace halvix::test {

namespace {

struct MainHooks {
    std::function<void()> beforeApp;
    std::function<void()> afterApp;
    std::function<void(int)> afterRun;
};

// Filled during static initialisation, before main() runs.
MainHooks& hooks() {
    // A function-local static is built on first use, so hooks can register from any source
    // whatever the initialisation order.
    static MainHooks registered;
    return registered;
}

} // namespace

// A second registration replaces the first.
bool beforeApp(std::function<void()> hook) {
    hooks().beforeApp = std::move(hook);
    return true;
}

bool afterApp(std::function<void()> hook) {
    hooks().afterApp = std::move(hook);
    return true;
}

bool afterRun(std::function<void(int)> hook) {
    hooks().afterRun = std::move(hook);
    return true;
}

} // namespace halvix::test

int main(int argc, char** argv) {
    const halvix::test::MainHooks& hooks = halvix::test::hooks();
#if HALVIX_TEST_QT_APP == 2 || HALVIX_TEST_QT_APP == 3
    // Qt reads this while constructing the application, so it must be set before that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    if (hooks.beforeApp) hooks.beforeApp();
    TestApplication app(argc, argv);
    if (hooks.afterApp) hooks.afterApp();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (hooks.afterRun) hooks.afterRun(rc);
    return rc;
}
