#pragma once
// The one way the program talks to the language model: it refuses a call before any traffic when the edition,
// the configuration or the body forbids it, otherwise posts the body to the Messages endpoint and hands the
// caller the answer text, or none and the reason.

#include "foundation/Json.h"
#include "foundation/Settings.h"
#include "platform/Http.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace ClaudeAPI {

// The model service's public address, written once.
inline const QString host = QStringLiteral("api.anthropic.com");
inline const QString messagesPath = QStringLiteral("/v1/messages");
inline double timeout = 120; // seconds; lowered by tests
inline constexpr const char* apiVersion = "2023-06-01";
// How much of a failed reply's body a failure text keeps, in bytes.
inline constexpr int failureBodyBytes = 300;
// Far above any answer the requests ask for: only a reply that never ends reaches it, and fails.
inline constexpr qint64 maxReplyBytes = qint64(16) * 1024 * 1024;

// The answer text (absent on every refusal and failure) and the reason: why it is absent, or the reply's
// stop reason.
using Completion = std::function<void(const std::optional<QString>& text, const QString& reason)>;

// False in the demo edition.
bool allowed(bool demo = isDemo());

// Refusals run the completion before send returns; otherwise one request starts and the completion runs
// later, once, on the GUI thread. The label only prefixes the log lines ("digest", "ask", "selftest").
void send(const Json::Object& body, const QString& label, Completion completion, bool demo = isDemo());

// Replaces the shared HTTPS client for model requests when set (tests and the self-test). It receives the
// finished request and must call the completion once, on the GUI thread.
using Transport = std::function<void(const Http::Request&, Http::Completion)>;
void setTransport(Transport transport);

// The reply as send reads it: the answer or none, and the reason; logs as send does.
struct Reply {
    std::optional<QString> text;
    QString reason;
};
Reply read(const Http::Response& response, const QString& label, const QString& key = {});

} // namespace ClaudeAPI
