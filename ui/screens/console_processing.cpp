// The engine's processing as the operator sets it: the master's limiter,
// the microphone's voice chain, and the loudness the operator aims at.
// Every choice is kept in the preferences and sent again at each start.
#include "ui/screens/console_screen.h"

#include "toolkit/platform/facilities.h"

namespace studio {

namespace {

const QString kPrefix = QStringLiteral("studio_desktop.processing.");
const QString kLoudnessTargetKey = QStringLiteral("studio_desktop.loudness_target");

// The keys, with the engine's own defaults: the limiter and the high-pass
// on, the gate and the compressor off.
QVariantMap defaults() {
    return {{QStringLiteral("limiter"), true},       {QStringLiteral("highPass"), true},
            {QStringLiteral("gate"), false},         {QStringLiteral("gateThreshold"), -50.0},
            {QStringLiteral("compressor"), false},   {QStringLiteral("compressorThreshold"), -24.0},
            {QStringLiteral("compressorRatio"), 3.0}};
}

QVariant parsed(const QVariant& like, const QString& text) {
    if (like.typeId() == QMetaType::Bool) return text == QStringLiteral("true");
    bool ok = false;
    const double v = text.toDouble(&ok);
    return ok ? QVariant(v) : like;
}

} // namespace

void ConsoleScreenState::loadProcessing() {
    processing_ = defaults();
    if (!services_.preferences) return;
    for (auto it = processing_.begin(); it != processing_.end(); ++it)
        if (const auto saved = services_.preferences->getString(kPrefix + it.key()))
            it.value() = parsed(it.value(), *saved);
    bool ok = false;
    const double target = services_.preferences->getString(kLoudnessTargetKey).value_or(QString()).toDouble(&ok);
    if (ok && target < 0) loudnessTarget_ = target;
}

void ConsoleScreenState::setProcessing(const QString& key, const QVariant& value) {
    const QVariantMap known = defaults();
    if (!known.contains(key)) return;
    const QVariant v = known[key].typeId() == QMetaType::Bool ? QVariant(value.toBool()) : QVariant(value.toDouble());
    if (processing_.value(key) == v) return;
    processing_[key] = v;
    if (services_.preferences)
        services_.preferences->setString(kPrefix + key, v.typeId() == QMetaType::Bool ? (v.toBool() ? "true" : "false")
                                                                                      : QString::number(v.toDouble()));
    Q_EMIT processingChanged();
    if (mixer_) mixer_->setProcessing({{key, v}});
}

void ConsoleScreenState::sendProcessing() {
    if (mixer_) mixer_->setProcessing(processing_);
}

} // namespace studio
