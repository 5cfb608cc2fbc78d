// The response rule of every service call, kept apart from the network
// code so that it can be tested and fuzzed on its own.
#include "ui/services/api_client.h"

#include <QStringDecoder>

namespace studio {

using Json = nlohmann::ordered_json;

namespace {

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The first parameter named charset, in any letter case, wins and loses its quotes: text/html;
// Charset="utf-8" yields utf-8, with text/html as the mime type. Empty when there is none.
QByteArray charsetOf(const QByteArray& contentType, QByteArray* mimeType) {
    const QList<QByteArray> parts = contentType.split(';');
    if (mimeType) *mimeType = parts.isEmpty() ? QByteArray() : parts.first().trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray p = parts[i].trimmed();
        const qsizetype eq = p.indexOf('=');
        if (eq < 0) continue;
        if (p.left(eq).trimmed().toLower() != "charset") continue;
        QByteArray v = p.mid(eq + 1).trimmed();
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
        return v;
    }
    return {};
}

// A declared charset wins over the mime type. Without one only application/json itself reads as
// UTF-8; anything else, application/problem+json included, reads as Latin-1.
QString decodeBody(const QByteArray& body, const QByteArray& contentType) {
    QByteArray mime;
    const QByteArray charset = charsetOf(contentType, &mime);
    if (charset.isEmpty()) {
        if (mime == "application/json") return QString::fromUtf8(body);
        return QString::fromLatin1(body);
    }
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid()) return QString::fromLatin1(body); // unknown charset: Latin-1
    return decoder.decode(body);
}

// Null becomes an empty text, which sends decodeResponse to its fallback. The replace handler
// keeps dump() from throwing on bytes that are not UTF-8.
QString textForm(const Json& value) {
    if (value.is_string()) return qs(value.get_ref<const std::string&>());
    if (value.is_null()) return {};
    return qs(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace

// The parameter is moved from first, so what_ is built from message_; message_ must stay declared
// before what_.
ApiException::ApiException(QString message, int statusCode)
    : message_(std::move(message)), statusCode_(statusCode), what_(message_.toStdString()) {}

Json ApiClient::decodeResponse(int status, const QByteArray& body, const QByteArray& contentType,
                               const QString& fallback) {
    const QString text = decodeBody(body, contentType);
    Json decoded; // null = none
    if (!text.isEmpty()) {
        // The parser gets UTF-8 whatever charset the body came in. With exceptions off, a
        // malformed body gives a discarded value instead of a throw.
        const QByteArray utf8 = text.toUtf8();
        Json parsed = Json::parse(utf8.constBegin(), utf8.constEnd(), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) decoded = std::move(parsed);
    }
    // A success never fails over its body: an empty, malformed or non-object one, such as a bare
    // list, is answered as an empty object.
    if (status >= 200 && status <= 299) return decoded.is_object() ? decoded : Json::object();

    QString message;
    if (decoded.is_object()) {
        auto m = decoded.find("message");
        if (m != decoded.end() && m->is_string()) message = qs(m->get_ref<const std::string&>());
        if (message.isEmpty()) {
            auto errors = decoded.find("errors");
            if (errors != decoded.end() && errors->is_object() && !errors->empty()) {
                // ordered_json keeps the body's own order, so this is the first field listed:
                // {"errors":{"email":["Taken"],"name":["Short"]}} gives "Taken".
                const Json& first = errors->begin().value();
                if (first.is_array()) {
                    if (!first.empty()) message = textForm(first.front());
                } else {
                    message = textForm(first);
                }
            }
        }
    }
    if (message.isEmpty()) message = fallback;
    throw ApiException(message, status);
}

} // namespace studio
