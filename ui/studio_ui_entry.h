#pragma once
// The one entry the host calls to start the UI library inside its window.
#include <QtGlobal>

namespace toolkit {
struct UiRuntime;
}

extern "C" Q_DECL_EXPORT void halvix_studio_ui_main(toolkit::UiRuntime* runtime);
