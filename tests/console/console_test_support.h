#pragma once
// Shared pieces of the console tests: a token store, a file picker and a
// scripted host end of the mixer engine channel (waiting: tests/support/await.h).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/mixer_channel.h"
#include "tests/support/await.h"
#include "toolkit/async/future.h"
#include "toolkit/messenger.h"
#include "toolkit/method_channel.h"
#include "toolkit/platform/facilities.h"

namespace console_test {

namespace method = halvix::protocol::method;
namespace key = halvix::protocol::key;

// A token store that keeps the sign-in in memory.
class MemoryTokenStore : public toolkit::SecureTokenStore {
public:
    std::optional<QString> read(const QString& key) override {
        auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    bool write(const QString& key, const QString& value) override {
        if (refuseWrites) return false;
        values[key] = value;
        return true;
    }
    void remove(const QString& key) override { values.erase(key); }
    QString describe() const override { return "Sign-in is kept in memory."; }
    std::map<QString, QString> values;
    std::atomic<bool> refuseWrites{false}; // a keyring that says no
};

// The operator's file choices, scripted.
class PickerStub : public toolkit::FilePicker {
public:
    void pickFile(const Request& request, std::function<void(std::optional<QString>)> done) override {
        ++asked;
        lastExtensions = request.extensions;
        done(next);
    }
    std::optional<QString> next;
    QStringList lastExtensions;
    int asked = 0;
};

using halvix::test::await;
using halvix::test::failureOf;
using halvix::test::pumpFor;
using halvix::test::runQueued;
using halvix::test::settle;
using halvix::test::waitUntil;

// The host end of the channel, answering from a script: a method without a
// script entry answers null. Every call is recorded.
class ScriptedHost {
public:
    using Step = std::function<void(const toolkit::MethodCall&, toolkit::MethodResultPtr)>;

    explicit ScriptedHost(toolkit::BinaryMessenger& hostEnd) : channel_(halvix::protocol::kChannelName, hostEnd) {
        channel_.setMethodCallHandler([this](const toolkit::MethodCall& c, toolkit::MethodResultPtr r) {
            calls.push_back(c);
            auto it = script.find(c.method);
            if (it != script.end()) {
                it->second(c, r);
            } else {
                r->success();
            }
        });
    }
    ~ScriptedHost() { channel_.setMethodCallHandler({}); }

    void answer(const std::string& method, toolkit::Value value) {
        script[method] = [value](const toolkit::MethodCall&, toolkit::MethodResultPtr r) { r->success(value); };
    }
    void fail(const std::string& method, const std::string& code, const std::string& message) {
        script[method] = [code, message](const toolkit::MethodCall&, toolkit::MethodResultPtr r) {
            r->error(code, message);
        };
    }
    // Keeps the answer back; the test answers through held().
    void hold(const std::string& method) {
        script[method] = [this](const toolkit::MethodCall&, toolkit::MethodResultPtr r) { held_.push_back(r); };
    }
    std::vector<toolkit::MethodResultPtr>& held() { return held_; }

    void post(const std::string& json) { channel_.invokeMethod(method::hostMessage, toolkit::Value(json)); }

    int count(const std::string& method) const {
        int n = 0;
        for (const auto& c : calls) n += c.method == method;
        return n;
    }
    const toolkit::MethodCall* last(const std::string& method) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->method == method) return &*it;
        return nullptr;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.method);
        return out;
    }

    std::vector<toolkit::MethodCall> calls;
    std::map<std::string, Step> script;

private:
    toolkit::MethodChannel channel_;
    std::vector<toolkit::MethodResultPtr> held_;
};

} // namespace console_test
