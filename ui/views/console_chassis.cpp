/*
 * Decides what the mixing desk's menus, buttons and footer show, from the arguments alone and
 * without keeping state. The functions in studio::chassis work on typed devices and an optional
 * selected id. The ChassisLogic methods below turn QML's lists and variants into those types with
 * devicesFrom and selectedFrom, call the function of the same name, and turn menu entries back
 * into maps. No call depends on an earlier one.
 */
#include "ui/views/console_chassis.h"

#include "protocol/mixer_channel.h"

#include <QVariantMap>

namespace studio::chassis {

// A map without an id or label still yields a Device with empty strings, so positions here match
// the incoming list, which outputIndex relies on.
std::vector<Device> devicesFrom(const QVariantList& list) {
    std::vector<Device> out;
    out.reserve(static_cast<size_t>(list.size()));
    for (const auto& v : list) {
        const auto m = v.toMap();
        out.push_back({m.value(QStringLiteral("deviceId")).toString(), m.value(QStringLiteral("label")).toString()});
    }
    return out;
}

std::optional<QString> selectedFrom(const QVariant& selected) {
    if (!selected.isValid() || selected.isNull()) return std::nullopt;
    // Only a real string counts as an id; a number, for instance, reads as nothing selected and
    // isn't converted.
    if (selected.typeId() != QMetaType::QString) return std::nullopt;
    return selected.toString();
}

// The order of the tests matters: a "macbook" or "built-in" label is accepted before the AirBeam
// exclusion is looked at. "USB Microphone" qualifies, "AirBeam Microphone" doesn't, and the two
// reserved ids are refused whatever their label.
bool isQuickStart(const Device& device) {
    if (device.deviceId == kDefault || device.deviceId == kNoInput) return false;
    const QString label = device.label.toLower();
    if (label.contains(QStringLiteral("macbook")) || label.contains(QStringLiteral("built-in"))) return true;
    return label.contains(QStringLiteral("microphone")) && !label.contains(QStringLiteral("airbeam"));
}

namespace {
MenuEntry heading(const QString& text) {
    return {MenuEntry::Kind::Heading, text, QString(), false, false};
}
MenuEntry divider() { return {MenuEntry::Kind::Divider, QString(), QString(), false, false}; }
MenuEntry deviceEntry(const Device& d, const std::optional<QString>& selected) {
    return {MenuEntry::Kind::Device, d.label, d.deviceId, selected && *selected == d.deviceId, true};
}
} // namespace

std::vector<MenuEntry> micMenu(const std::vector<Device>& inputs, const std::optional<QString>& selected,
                               bool showAllow, bool busy) {
    std::vector<MenuEntry> menu;
    std::vector<Device> candidates;
    for (const auto& d : inputs) {
        if (d.deviceId != kDefault) candidates.push_back(d);
    }
    std::vector<Device> quick;
    for (const auto& d : candidates) {
        if (isQuickStart(d)) quick.push_back(d);
    }
    if (!quick.empty()) {
        menu.push_back(heading(QStringLiteral("Quick start")));
        for (const auto& d : quick) menu.push_back(deviceEntry(d, selected));
        menu.push_back(divider());
    }
    menu.push_back(heading(QStringLiteral("All devices")));
    // Quick-start devices are listed again here, so a selected one is checked in both places. When
    // the default entry is the only input, candidates is empty and the full list keeps it
    // selectable.
    for (const auto& d : candidates.empty() ? inputs : candidates) menu.push_back(deviceEntry(d, selected));
    menu.push_back(divider());
    // Checked for an unset selection as well as for kNoInput, the same two cases in which
    // sourceButtonText shows "No Input".
    menu.push_back({MenuEntry::Kind::Device, QStringLiteral("No Input"), kNoInput,
                    !selected || *selected == kNoInput, true});
    menu.push_back(divider());
    // The value is a marker, not a device id, so the receiver has to tell Action entries from
    // devices before using it.
    menu.push_back({MenuEntry::Kind::Action, QStringLiteral("Reload devices"), kReloadValue, false, true});
    if (showAllow) {
        // Stays selectable while busy: choosing it again restarts arming.
        menu.push_back({MenuEntry::Kind::Action,
                        busy ? QStringLiteral("Arming…") : QStringLiteral("Allow microphone"), kArmValue, false,
                        true});
    }
    return menu;
}

QString sourceButtonText(const std::vector<Device>& inputs, const std::optional<QString>& selected) {
    if (!selected || *selected == kNoInput) return QStringLiteral("No Input");
    for (const auto& d : inputs) {
        if (d.deviceId == *selected) return d.label;
    }
    // The selected id isn't among the inputs, as can happen when a device has been unplugged.
    return QStringLiteral("Select source");
}

bool sourceHighlighted(const std::optional<QString>& selected) { return selected && *selected != kNoInput; }

QString queueText(int trackCount) {
    if (trackCount == 0) return QStringLiteral("Empty");
    return QString::number(trackCount) + (trackCount == 1 ? QStringLiteral(" track") : QStringLiteral(" tracks"));
}

// An undecided permission shows the control even when armed, a denied one only while the mic is
// unarmed. Other values hide it.
bool showAllowMic(const QString& micPermission, bool armed) {
    namespace permission = halvix::protocol::micPermission;
    return micPermission == QLatin1String(permission::notDetermined) ||
           (micPermission == QLatin1String(permission::denied) && !armed);
}

int outputIndex(const std::vector<Device>& outputs, const std::optional<QString>& selected) {
    if (!selected) return -1;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].deviceId == *selected) return static_cast<int>(i);
    }
    return -1;
}

QString outputHint(bool armed) { return armed ? QStringLiteral("Output") : QStringLiteral("Arm mic first"); }

bool outputEnabled(bool armed, int outputCount) { return armed && outputCount > 0; }

} // namespace studio::chassis

namespace studio {

// The chassis:: qualifier is required, because a bare micMenu would find this member. A new Kind
// needs its own case below, or it reaches QML with an empty kind string.
QVariantList ChassisLogic::micMenu(const QVariantList& inputs, const QVariant& selected, bool showAllowMic,
                                   bool busy) const {
    QVariantList out;
    for (const auto& e : chassis::micMenu(chassis::devicesFrom(inputs), chassis::selectedFrom(selected),
                                          showAllowMic, busy)) {
        QString kind;
        switch (e.kind) {
        case chassis::MenuEntry::Kind::Heading: kind = QStringLiteral("heading"); break;
        case chassis::MenuEntry::Kind::Device: kind = QStringLiteral("device"); break;
        case chassis::MenuEntry::Kind::Divider: kind = QStringLiteral("divider"); break;
        case chassis::MenuEntry::Kind::Action: kind = QStringLiteral("action"); break;
        }
        out.append(QVariantMap{{QStringLiteral("kind"), kind},
                               {QStringLiteral("text"), e.text},
                               {QStringLiteral("value"), e.value},
                               {QStringLiteral("checked"), e.checked},
                               {QStringLiteral("enabled"), e.enabled}});
    }
    return out;
}

QString ChassisLogic::sourceButtonText(const QVariantList& inputs, const QVariant& selected) const {
    return chassis::sourceButtonText(chassis::devicesFrom(inputs), chassis::selectedFrom(selected));
}

bool ChassisLogic::sourceHighlighted(const QVariant& selected) const {
    return chassis::sourceHighlighted(chassis::selectedFrom(selected));
}

int ChassisLogic::outputIndex(const QVariantList& outputs, const QVariant& selected) const {
    return chassis::outputIndex(chassis::devicesFrom(outputs), chassis::selectedFrom(selected));
}

} // namespace studio
