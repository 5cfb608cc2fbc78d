#pragma once
// The root of the UI: owns the one AuthState and offers it, together with
// what the host handed over (messenger, plug-in registry and its facilities,
// deployment settings) and the timer source, to every screen.
//
// Main.qml gets it as `required property var app`; each screen receives the
// same object (`ConsoleScreen { app: root.app }`). C++ state objects of the
// screens reach the host side through messenger()/registry() and time
// through timers(), which tests replace by a ManualTimerSource.
#include "toolkit/async/timer_source.h"
#include "ui/services/auth_state.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace toolkit {
class BinaryMessenger;
class PluginRegistry;
class SecureTokenStore;
struct UiRuntime;
} // namespace toolkit

namespace studio {

class HalvixStudioApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("HalvixStudioApp is created by the UI entry")
    Q_PROPERTY(studio::AuthState* auth READ auth CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString apiBase READ apiBase CONSTANT)
    Q_PROPERTY(QString webBase READ webBase CONSTANT)
    Q_PROPERTY(QString stunUrl READ stunUrl CONSTANT)
    // Where the sign-in is kept is known once the store answered its first
    // call (off the UI thread); both follow the session's changes.
    Q_PROPERTY(QString tokenStorage READ tokenStorage NOTIFY aboutLineChanged)
    Q_PROPERTY(QString aboutLine READ aboutLine NOTIFY aboutLineChanged)

public:
    struct Setup {
        QString apiBase;
        QString webBase;
        QString stunUrl;
        toolkit::SecureTokenStore* tokenStore = nullptr; // required; outlives the app
        toolkit::TimerSource* timers = nullptr;          // required; outlives the app
        toolkit::UiRuntime* runtime = nullptr;           // null in tests without a host
    };

    explicit HalvixStudioApp(Setup setup, QObject* parent = nullptr);
    ~HalvixStudioApp() override;

    AuthState* auth() const { return auth_; }
    toolkit::TimerSource& timers() const { return *setup_.timers; }
    toolkit::UiRuntime* runtime() const { return setup_.runtime; }
    // Both null when no host runs (unit tests of single screens).
    toolkit::BinaryMessenger* messenger() const;
    toolkit::PluginRegistry* registry() const;

    QString title() const;
    QString apiBase() const { return setup_.apiBase; }
    QString webBase() const { return setup_.webBase; }
    QString stunUrl() const { return setup_.stunUrl; }
    QString tokenStorage() const;
    // "Halvix Live Studio 0.1.0 · <where the sign-in is kept>"
    QString aboutLine() const;

    // Starts restoring the stored session (does not wait for it).
    void start();

Q_SIGNALS:
    void aboutLineChanged();

private:
    Setup setup_;
    AuthState* auth_ = nullptr; // child
};

} // namespace studio
