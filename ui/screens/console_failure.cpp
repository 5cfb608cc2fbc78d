/*
 * Turns a caught exception into the text the operator sees, or into nothing when the wording keeps
 * it off screen. attempt() awaits the caller's steps, holds whatever they throw as an
 * exception_ptr and gives it to operatorText(), where an empty pointer means success.
 * operatorText() picks the wording and leaves the special cases to publishFailureText() and
 * selectMicErrorText(). The functions share no state.
 */
#include "ui/screens/console_failure.h"

#include "ui/services/api_client.h"
#include "ui/services/mixer_bridge.h"

#include <QRegularExpression>

#include <utility>

namespace studio {

bool isServiceFailure(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        // An exception_ptr does not expose the type it holds, so the failure is thrown again and
        // sorted by the catch clauses; the catch-all keeps other types from escaping.
        std::rethrow_exception(failure);
    } catch (const ApiException&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<QString> operatorText(const std::exception_ptr& failure, FailureWording wording) {
    if (!failure) return std::nullopt;
    switch (wording) {
    case FailureWording::TextForm:
        return failureText(failure);
    case FailureWording::Stripped:
        return strippedFailureText(failure);
    case FailureWording::ServiceOrStripped:
        return isServiceFailure(failure) ? failureText(failure) : strippedFailureText(failure);
    case FailureWording::MicSelection:
        return selectMicErrorText(failureText(failure));
    case FailureWording::ServiceOnly:
        if (isServiceFailure(failure)) return failureText(failure);
        return std::nullopt;
    case FailureWording::Hidden:
        return std::nullopt;
    case FailureWording::Publish:
        return publishFailureText(failure);
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return std::nullopt;
}

QString publishFailureText(const std::exception_ptr& failure) {
    try {
        // Rethrowing a null pointer is undefined, so `failure` must be set; operatorText() has
        // returned before this for an empty one.
        std::rethrow_exception(failure);
    } catch (const PlatformException& e) {
        // "PlatformException(goLive, WHIP publish failed (HTTP 403)…, null, null)"
        // reads to an operator as a program fault; the message is what happened.
        if (e.code() == QLatin1String("goLive") && e.message() && !e.message()->isEmpty()) return *e.message();
    } catch (...) {}
    // Both handlers fall through to here, so a goLive error without a message still gets its text
    // form.
    return failureText(failure);
}

QString selectMicErrorText(const QString& textForm) {
    // "PlatformException(input, Exception: No device, null, null)" loses the wrapper, then
    // "Exception: ", then the tail, leaving "No device". A part that is absent is skipped.
    QString text = textForm;
    const QString wrapper = QStringLiteral("PlatformException(input, ");
    if (auto at = text.indexOf(wrapper); at >= 0) text.remove(at, wrapper.size());
    const QString own = QStringLiteral("Exception: ");
    if (auto at = text.indexOf(own); at >= 0) text.remove(at, own.size());
    static const QRegularExpression closing(QStringLiteral(", null, null\\)$"));
    static const QRegularExpression paren(QStringLiteral("\\)$"));
    // The longer ending is tried first; the lone parenthesis is removed only when that one does
    // not match.
    if (auto m = closing.match(text); m.hasMatch()) {
        text.remove(m.capturedStart(), m.capturedLength());
    } else if (auto p = paren.match(text); p.hasMatch()) {
        text.remove(p.capturedStart(), p.capturedLength());
    }
    return text;
}

// `steps` is a parameter of this coroutine, so a capturing lambda stays alive
// in its frame for as long as the coroutine it started runs.
toolkit::Future<std::optional<QString>> attempt(FailureWording wording, std::function<toolkit::Future<void>()> steps) {
    std::exception_ptr failure;
    try {
        co_await steps();
    } catch (...) {
        failure = std::current_exception();
    }
    co_return operatorText(failure, wording);
}

} // namespace studio
