#pragma once
// The voices the recognizer was adapted to, one folder each under a root
// folder: "<root>/<id>/name" (the speaker's name) and "<root>/<id>/model"
// (the adapted acoustic model). The id comes from the name, so a speaker
// enrolled again replaces their own profile; "<root>/selected" names the one
// listening uses.
#include <QList>
#include <QString>

#include "toolkit/speech/speech_recognizer.h"

namespace toolkit::speech {

class VoiceProfiles {
public:
    explicit VoiceProfiles(QString root);
    // HALVIX_VOICE_PROFILES, else the user's data folder.
    static QString defaultRoot();

    QList<VoiceProfile> list() const; // by name
    // The id a speaker's profile has or will have: letters and digits of the
    // name, never a path of its own.
    static QString idFor(const QString& speaker);
    QString modelDir(const QString& id) const;
    QString cacheDir() const;
    bool exists(const QString& id) const;
    void save(const QString& id, const QString& speaker) const;
    QString selected() const; // "" when none is, or it is gone
    void select(const QString& id) const;

private:
    QString root_;
};

} // namespace toolkit::speech
