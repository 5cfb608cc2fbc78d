#pragma once
// What the host hands the UI library when it starts it.
//
// The host creates the window, its QML engine, the messenger and the plug-in
// registry, finishes its own set-up (facilities and the mixer engine channel
// are registered), and then calls the UI library's entry once from the event
// loop. So by the time the entry runs, every facility the host offers can be
// looked up in `registry`, and the "halvix/mixer_engine" channel answers.
//
// All pointers are owned by the host and stay valid for the whole run. The
// entry runs on the main thread.
#include <QStringList>

class QQmlEngine;
class QQuickView;

namespace toolkit {

class BinaryMessenger;
class MessengerLink;
class PluginRegistry;
struct DeploymentSettings;

struct UiRuntime {
    QQmlEngine* engine = nullptr;          // the engine of `window`
    QQuickView* window = nullptr;          // load the root QML into this view
    BinaryMessenger* messenger = nullptr;  // the UI end: create MethodChannels on this
    PluginRegistry* registry = nullptr;    // facilities: registry->facility<Preferences>()
    const DeploymentSettings* settings = nullptr; // API base, web base, STUN URL
    QStringList arguments;                 // the process's command line
};

} // namespace toolkit
