#pragma once
// How the console words a failed operation for the operator.
//
// Each operation runs its steps through attempt(), which catches what they
// throw and hands back the text to show, worded as that operation wants it:
//
//   const auto failure = co_await attempt(FailureWording::Stripped, [&]() -> Future<void> {
//       co_await mixer_->reloadDevices();
//   });
//   if (!open(self)) co_return;
//   if (failure) error_ = *failure;
//
// A step that ends early (the screen went away) is not a failure; the caller
// checks that the screen is still open, as after any other wait.
#include "toolkit/async/future.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace studio {

enum class FailureWording {
    // The text form: a service message, "Exception: …", "PlatformException(…)".
    TextForm,
    // The text form without its first "Exception: ".
    Stripped,
    // A service message as it is; anything else stripped as above.
    ServiceOrStripped,
    // A microphone selection: the host's message without the channel error's wrapper.
    MicSelection,
    // Only a service refusal is shown; other failures stay off screen.
    ServiceOnly,
    // Nothing is shown: the flow goes on whatever happened.
    Hidden,
    // Going live: the publisher's own words for a refused or failed publish
    // (the host's message without the channel error's wrapper); a service
    // refusal as its message; anything else as its text form.
    Publish,
};

// Whether the failure is the service's own refusal (or no answer from it).
bool isServiceFailure(const std::exception_ptr& failure);

// The operator-facing text of `failure`; nothing when there is no failure or
// the wording keeps it off screen.
std::optional<QString> operatorText(const std::exception_ptr& failure, FailureWording wording);

// The text a failed go-live shows (see FailureWording::Publish).
QString publishFailureText(const std::exception_ptr& failure);

// The text `selectMic` shows for a failed selection: the host's message
// without the channel error's wrapper.
QString selectMicErrorText(const QString& textForm);

// Runs `steps` and gives the operator-facing text of what they threw, or
// nothing when they finished (or the wording hides the failure).
toolkit::Future<std::optional<QString>> attempt(FailureWording wording, std::function<toolkit::Future<void>()> steps);

} // namespace studio
