#pragma once
// The four service calls the scripture panel makes, as an interface so the
// panel can be driven by the real client or by a scripted one in tests.
// Failures: studio::ApiException for answers of the service, anything else
// for transport or decoding faults.
#include <QString>

#include <optional>
#include <vector>

#include "toolkit/async/future.h"
#include "ui/models/records.h"

namespace studio {

class ApiClient;

class ScriptureService {
public:
    virtual ~ScriptureService() = default;
    virtual toolkit::Future<std::optional<ScriptureCue>> scriptureShow(const QString& streamUuid) = 0;
    virtual toolkit::Future<ScriptureCue> scriptureStore(const QString& streamUuid, const QString& ref) = 0;
    virtual toolkit::Future<void> scriptureClear(const QString& streamUuid) = 0;
    virtual toolkit::Future<std::vector<ScriptureSuggestion>> scriptureSuggest(const QString& streamUuid,
                                                                             const QString& query) = 0;
};

// The session's ApiClient behind that interface. Does not own the client.
class ApiScriptureService final : public ScriptureService {
public:
    explicit ApiScriptureService(ApiClient& api) : api_(api) {}
    toolkit::Future<std::optional<ScriptureCue>> scriptureShow(const QString& streamUuid) override;
    toolkit::Future<ScriptureCue> scriptureStore(const QString& streamUuid, const QString& ref) override;
    toolkit::Future<void> scriptureClear(const QString& streamUuid) override;
    toolkit::Future<std::vector<ScriptureSuggestion>> scriptureSuggest(const QString& streamUuid,
                                                                     const QString& query) override;

private:
    ApiClient& api_;
};

} // namespace studio
