/*
 * Builds a local file name from a track id and a URL. Unsafe id bytes are percent-encoded, and an
 * overlong result is cut and given a digest; the extension is taken from the URL path and replaced
 * unless it is short and alphanumeric. At its longest the name is 9 + 161 + 1 + 10 = 181 bytes.
 */
#include "host/engine/rules/track_files.h"

#include <QCryptographicHash>
#include <QUrl>

namespace halvix::engine {
namespace {

bool safeChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

std::string encodeId(const std::string& id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 127 give a valid index into hex: 0xC3 becomes %C3.
    for (unsigned char c : id) {
        if (safeChar(c)) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // File names are limited to 255 bytes; keep a readable head and make the
    // rest unique with a digest of the whole id.
    constexpr std::size_t kMax = 160;
    if (out.size() > kMax) {
        const QByteArray digest =
            QCryptographicHash::hash(QByteArray::fromStdString(id), QCryptographicHash::Sha256).toHex();
        // The encoding above never emits '~', so a shortened name cannot equal an unshortened one.
        out = out.substr(0, 96) + "~" + digest.toStdString();
    }
    return out;
}

std::string urlExtension(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url));
    // The path leaves out query and fragment: /a.b/song.mp3?v=1.2 gives mp3.
    const QString path = parsed.path(QUrl::FullyDecoded);
    const QString last = path.section(QLatin1Char('/'), -1);
    const int dot = last.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return {};
    return last.mid(dot + 1).toStdString();
}

} // namespace

bool isRemoteTrackUrl(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

std::string trackTempFileName(const std::string& trackId, const std::string& url) {
    std::string ext = urlExtension(url);
    bool extOk = !ext.empty() && ext.size() <= 10;
    for (unsigned char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) extOk = false;
    if (!extOk) ext = "m4a";
    return "hx-track-" + encodeId(trackId) + "." + ext;
}

} // namespace halvix::engine
