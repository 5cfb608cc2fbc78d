#pragma once
// What the mixing desk shows, decided in C++ so the QML stays declarative:
// the microphone source menu, the source button's text, the queue footer,
// the headphone list's hint and when the "Allow mic" controls appear.
//
// Devices come in the shape the bridge hands QML: a list of maps with
// "deviceId" and "label". A selected id is a QVariant: null/invalid means
// nothing is selected.
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace studio::chassis {

inline const QString kNoInput = QStringLiteral("none");
inline const QString kDefault = QStringLiteral("default");
inline const QString kReloadValue = QStringLiteral("__reload__");
inline const QString kArmValue = QStringLiteral("__arm__");

struct Device {
    QString deviceId;
    QString label;
};

struct MenuEntry {
    enum class Kind { Heading, Device, Divider, Action };
    Kind kind = Kind::Device;
    QString text;
    QString value;
    bool checked = false;
    bool enabled = true;
};

std::vector<Device> devicesFrom(const QVariantList& list);
std::optional<QString> selectedFrom(const QVariant& selected);

// Built-in microphones and anything that calls itself a microphone (but not
// a wireless-display "AirBeam" capture) are offered first.
bool isQuickStart(const Device& device);

std::vector<MenuEntry> micMenu(const std::vector<Device>& inputs, const std::optional<QString>& selected,
                               bool showAllowMic, bool busy);
QString sourceButtonText(const std::vector<Device>& inputs, const std::optional<QString>& selected);
bool sourceHighlighted(const std::optional<QString>& selected);
QString queueText(int trackCount);
bool showAllowMic(const QString& micPermission, bool armed);
int outputIndex(const std::vector<Device>& outputs, const std::optional<QString>& selected);
QString outputHint(bool armed);
bool outputEnabled(bool armed, int outputCount);

} // namespace studio::chassis

namespace studio {

// QML's view of the rules above (a singleton in the Halvix.Studio module).
class ChassisLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit ChassisLogic(QObject* parent = nullptr) : QObject(parent) {}

    // Entries: {kind: "heading"|"device"|"divider"|"action", text, value, checked, enabled}.
    Q_INVOKABLE QVariantList micMenu(const QVariantList& inputs, const QVariant& selected, bool showAllowMic,
                                     bool busy) const;
    Q_INVOKABLE QString sourceButtonText(const QVariantList& inputs, const QVariant& selected) const;
    Q_INVOKABLE bool sourceHighlighted(const QVariant& selected) const;
    Q_INVOKABLE QString queueText(int trackCount) const { return chassis::queueText(trackCount); }
    Q_INVOKABLE bool showAllowMic(const QString& micPermission, bool armed) const {
        return chassis::showAllowMic(micPermission, armed);
    }
    Q_INVOKABLE int outputIndex(const QVariantList& outputs, const QVariant& selected) const;
    Q_INVOKABLE QString outputHint(bool armed) const { return chassis::outputHint(armed); }
    Q_INVOKABLE bool outputEnabled(bool armed, int outputCount) const {
        return chassis::outputEnabled(armed, outputCount);
    }
};

} // namespace studio
