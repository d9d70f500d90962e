/*
 * Builds one request to the model service and turns its HTTP reply into answer text. send refuses
 * before any traffic in the demo edition, when the config has no key, when a number in the body is
 * not finite, or when the encoded bytes fail the image guard; each refusal runs the completion
 * before send returns. Otherwise it posts the body with the key header, either through the
 * transport set by setTransport or through the shared HTTP client. Both paths end in read, which
 * masks the key in failure texts, joins the reply's text blocks and logs token usage.
 */
#include "mail/ClaudeAPI.h"

#include "foundation/Config.h"
#include "foundation/Log.h"
#include "mail/Digest.h"
#include "platform/Dispatch.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace ClaudeAPI {

namespace {

// Guards transportOverride. send copies the override under this lock and calls it only after the
// lock is released.
std::mutex transportMutex;
Transport transportOverride;

// The platform serialiser refuses numbers JSON cannot hold; ours would write them as null.
bool encodable(const Json::Value& value) {
    // Only a double can be non-finite. One NaN or infinity anywhere in the nested arrays and
    // objects makes the whole body unencodable; strings, booleans and other variants always pass.
    if (const double* d = std::get_if<double>(&value.v))
        return std::isfinite(*d);
    if (const Json::Array* array = std::get_if<Json::Array>(&value.v)) {
        for (const Json::Value& element : *array)
            if (!encodable(element))
                return false;
    }
    if (const Json::Object* object = std::get_if<Json::Object>(&value.v)) {
        for (const auto& [key, element] : *object)
            if (!encodable(element))
                return false;
    }
    return true;
}

// Used only for the log line. It takes the first "model" key in the ordered body. A non-string
// model is shown as its encoded JSON, and a body without one shows "?".
QString modelOf(const Json::Object& body) {
    for (const auto& [key, value] : body) {
        if (key != QLatin1String("model"))
            continue;
        if (const QString* text = std::get_if<QString>(&value.v))
            return *text;
        return QString::fromUtf8(Json::Encoder{}.encode(value));
    }
    return QStringLiteral("?");
}

// A usage count as it came in the reply, 0 when missing.
QString count(const QJsonValue& value) {
    // Whole numbers below 1e15 print without a decimal point, so 1234.0 becomes "1234". Fractions
    // and larger values go through the double overload, so 12.5 stays "12.5".
    if (value.isDouble()) {
        const double d = value.toDouble();
        return std::floor(d) == d && std::fabs(d) < 1e15 ? QString::number(qint64(d)) : QString::number(d);
    }
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    return QStringLiteral("0");
}

} // namespace

// Only the edition decides here; the key and the body are checked later, in send.
bool allowed(bool demo) {
    return !demo;
}

void setTransport(Transport transport) {
    std::lock_guard lock(transportMutex);
    transportOverride = std::move(transport);
}

void send(const Json::Object& body, const QString& label, Completion completion, bool demo) {
    if (demo) {
        log(label + QStringLiteral(": demo build, no API call"));
        completion(std::nullopt, QStringLiteral("demo"));
        return;
    }
    // The checks run in order: edition, then key, then encodability, then the image guard. A
    // refusal returns before the request is built.
    const Config config = Config::load(demo);
    const QString key = config.anthropicKey().value_or(QString());
    if (key.isEmpty()) {
        completion(std::nullopt, QStringLiteral("no ANTHROPIC key in config.json"));
        return;
    }
    if (!encodable(Json::Value(body))) {
        completion(std::nullopt, QStringLiteral("encode"));
        return;
    }
    // The guard scans these exact bytes, and the same bytes become request.body, so what is
    // checked is what would be sent.
    const QByteArray bytes = Json::Encoder{}.encode(Json::Value(body));
    if (!Digest::bodyHasNoImage(bytes)) {
        log(label + QStringLiteral(": request body contains image data, refusing to send"));
        completion(std::nullopt, QStringLiteral("image guard"));
        return;
    }

    Http::Request request;
    request.method = "POST";
    request.url = QUrl(QStringLiteral("https://") + host + messagesPath);
    request.timeout = timeout;
    request.maxBytes = maxReplyBytes;
    request.headers = {
        {"x-api-key", key.toUtf8()}, {"anthropic-version", apiVersion}, {"content-type", "application/json"}};
    request.body = bytes;
    // The log line carries the label, the model and the body size, never the key or the body
    // itself.
    log(label + QStringLiteral(": calling ") + modelOf(body) + QLatin1Char(' ') +
        QString::number(bytes.size()) + QStringLiteral(" bytes"));

    // Copied so the transport runs outside the lock. std::mutex is not recursive, so a transport
    // or completion that called setTransport while the lock was held would deadlock.
    Transport transport;
    {
        std::lock_guard lock(transportMutex);
        transport = transportOverride;
    }
    // The key is captured so that read can mask it in failure texts. The completion is moved in
    // and runs from the response, not from send.
    auto done = [label, key, completion = std::move(completion)](const Http::Response& response) {
        const Reply reply = read(response, label, key);
        completion(reply.text, reply.reason);
    };
    if (transport)
        transport(request, std::move(done));
    else
        Http::send(std::move(request), std::move(done));
}

// Example of a failure: a 500 reply gives no text and a reason like "http 500 <failure> <first 300
// body bytes>", with the key masked. The same reason goes to the log.
Reply read(const Http::Response& response, const QString& label, const QString& key) {
    // A transfer that broke off has no whole body to read, whatever status came first.
    if (!response.ok() || response.status != 200) {
        // The key never travels into a failure text or a log line, even when a server echoes it back.
        const QString failure = maskedKey(QStringLiteral("http ") + QString::number(response.status) +
                                              QLatin1Char(' ') + response.failure + QLatin1Char(' ') +
                                              QString::fromUtf8(response.body.left(failureBodyBytes)),
                                          key);
        log(label + QStringLiteral(": claude failed ") + failure);
        return {std::nullopt, failure};
    }
    // A body that is not JSON, or not an object, still counts as an answer. The stop reason
    // becomes "?" and the text is empty rather than absent.
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    const QJsonObject object = document.object(); // empty when the reply is no object
    const QJsonValue stop = object.value(QStringLiteral("stop_reason"));
    const QString reason = stop.isString() ? stop.toString() : QStringLiteral("?");
    // The blocks count only as a list of objects; one stray element voids the list.
    QJsonArray blocks = object.value(QStringLiteral("content")).toArray();
    if (std::any_of(blocks.begin(), blocks.end(), [](const QJsonValue& block) { return !block.isObject(); }))
        blocks = {};
    QString text;
    for (const QJsonValue& block : blocks) {
        const QJsonObject b = block.toObject();
        const QJsonValue piece = b.value(QStringLiteral("text"));
        // Only blocks typed "text" whose text is a string are used. Blocks of other types are
        // skipped, and the pieces are joined with no separator.
        if (b.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("text")) && piece.isString())
            text += piece.toString();
    }
    const QJsonObject usage = object.value(QStringLiteral("usage")).toObject();
    log(label + QStringLiteral(": claude ok stop=") + reason + QStringLiteral(" in=") +
        count(usage.value(QStringLiteral("input_tokens"))) + QStringLiteral(" out=") +
        count(usage.value(QStringLiteral("output_tokens"))));
    // On a refusal any text is dropped, so the caller sees no answer and the reason "refusal".
    if (reason == QLatin1String("refusal"))
        return {std::nullopt, reason};
    return {text, reason};
}

} // namespace ClaudeAPI
