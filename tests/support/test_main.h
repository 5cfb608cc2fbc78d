#pragma once
// The GoogleTest main shared by the Qt test binaries. Each binary links one
// of three libraries, which fixes the Qt application object it gets:
//   halvix-test-main          QCoreApplication
//   halvix-test-main-gui      QGuiApplication
//   halvix-test-main-widgets  QApplication
// The GUI kinds use the offscreen platform unless QT_QPA_PLATFORM is set.
// One application object lives for the whole run; tests pump its event loop
// themselves (see "await.h").
//
// A binary that needs more registers hooks from any of its sources:
//   const bool kPrepared = halvix::test::afterApp([] { ... });
#include <functional>

namespace halvix::test {

// Each keeps its hook for main() (one of each kind per binary) and returns
// true, so that it can initialise a namespace-scope constant.
bool beforeApp(std::function<void()> hook);   // before the application object exists
bool afterApp(std::function<void()> hook);    // once it exists, before the tests run
bool afterRun(std::function<void(int)> hook); // with the run's exit code; the app still exists

} // namespace halvix::test
