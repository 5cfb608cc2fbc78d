#pragma once
// The one way to hand work to the main thread (or to the thread of a given
// object) from any thread.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <functional>
#include <utility>

namespace toolkit {

// Queues `task` on `context`'s thread, behind what is already queued for it;
// queued calls to one receiver keep their posting order whatever thread posted
// them. Returns false and drops the task when there is no application object
// or no context: the task never runs on the caller's stack.
inline bool postToMainThread(QObject* context, std::function<void()> task) {
    if (!QCoreApplication::instance() || !context) return false;
    return QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

// Same, on the application's main thread.
inline bool postToMainThread(std::function<void()> task) {
    return postToMainThread(QCoreApplication::instance(), std::move(task));
}

} // namespace toolkit
