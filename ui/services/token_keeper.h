#pragma once
// Runs the token store's calls on a worker thread of their own.
//
// A keyring call goes over D-Bus and waits while the desktop shows its unlock
// prompt; on the UI thread that would freeze the window for as long. The
// keeper sends each call to its worker, one at a time and in order, and
// completes the returned future on the thread that owns the keeper.
#include "toolkit/async/future.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

namespace toolkit {
class SecureTokenStore;
}

namespace studio {

class TokenKeeper : public QObject {
public:
    // `store` must outlive the keeper.
    explicit TokenKeeper(toolkit::SecureTokenStore& store, QObject* parent = nullptr);
    // Waits for the call in progress (if any) to return.
    ~TokenKeeper() override;

    toolkit::Future<std::optional<QString>> read(QString key);
    // False when the store refused the write.
    toolkit::Future<bool> write(QString key, QString value);
    toolkit::Future<void> remove(QString key);

private:
    template <typename T>
    toolkit::Future<T> run(std::function<T()> work);

    toolkit::SecureTokenStore& store_;
    QThread thread_;
    QObject* worker_ = nullptr; // lives on thread_
};

} // namespace studio
