/*
 * Keeps voice profiles as folders and one-line text files, with nothing held in memory, so each
 * call reads the disk again. A folder counts as a profile only when its name is its own id and its
 * model holds a "means" file; list(), selected() and select() all apply that test. A name saved
 * ahead of its model therefore stays unlisted until the model is there.
 */
#include "toolkit/speech/voice_profiles.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>

namespace toolkit::speech {
namespace {

// A file that cannot be opened and a blank first line both give an empty string, so callers handle
// them alike.
QString readLine(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readLine()).trimmed();
}

void writeLine(const QString& path, const QString& text) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text.toUtf8() + "\n");
}

} // namespace

VoiceProfiles::VoiceProfiles(QString root) : root_(std::move(root)) {}

QString VoiceProfiles::defaultRoot() {
    const QByteArray env = qgetenv("HALVIX_VOICE_PROFILES");
    if (!env.isEmpty()) return QString::fromLocal8Bit(env);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/halvix-live-studio/voices");
}

// Each run of other characters becomes one dash, with none at either end: "Zoë B." gives "zo-b".
// Feeding an id back in returns it unchanged, which exists() relies on.
QString VoiceProfiles::idFor(const QString& speaker) {
    QString id;
    for (const QChar c : speaker.toLower()) {
        if (c.isLetterOrNumber() && c.unicode() < 128) id += c;
        else if (!id.isEmpty() && !id.endsWith(QLatin1Char('-'))) id += QLatin1Char('-');
        if (id.size() >= 40) break;
    }
    while (id.endsWith(QLatin1Char('-'))) id.chop(1);
    return id.isEmpty() ? QStringLiteral("voice") : id;
}

QList<VoiceProfile> VoiceProfiles::list() const {
    QList<VoiceProfile> out;
    const QDir dir(root_);
    for (const QString& id : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (id.startsWith(QLatin1Char('.')) || !exists(id)) continue;
        const QString name = readLine(dir.filePath(id + QStringLiteral("/name")));
        out.push_back({id, name.isEmpty() ? id : name});
    }
    std::sort(out.begin(), out.end(), [](const VoiceProfile& a, const VoiceProfile& b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    return out;
}

QString VoiceProfiles::modelDir(const QString& id) const {
    return root_ + QLatin1Char('/') + id + QStringLiteral("/model");
}
QString VoiceProfiles::cacheDir() const { return root_ + QStringLiteral("/.cache"); }

// Comparing with idFor() keeps separators and dots out of the path: "../x" would become "x" and is
// refused.
bool VoiceProfiles::exists(const QString& id) const {
    return !id.isEmpty() && idFor(id) == id && QFile::exists(modelDir(id) + QStringLiteral("/means"));
}

void VoiceProfiles::save(const QString& id, const QString& speaker) const {
    QDir().mkpath(root_ + QLatin1Char('/') + id);
    writeLine(root_ + QLatin1Char('/') + id + QStringLiteral("/name"), speaker.trimmed());
}

QString VoiceProfiles::selected() const {
    const QString id = readLine(root_ + QStringLiteral("/selected"));
    return exists(id) ? id : QString();
}

void VoiceProfiles::select(const QString& id) const {
    QDir().mkpath(root_);
    // An unknown id writes a blank line, which clears the selection.
    writeLine(root_ + QStringLiteral("/selected"), exists(id) ? id : QString());
}

} // namespace toolkit::speech
