#pragma once
// Delivery of one mail by one of three routes: the Resend service over HTTPS, the Mail application driven by
// AppleScript, or an HTML file parked in the data folder's "outbox". The route is chosen from the
// configuration and the run mode at every send; a failed Resend or Mail attempt is parked too and its result
// says so. Retrying belongs to the pending-mail records.

#include "foundation/Config.h"
#include "foundation/Settings.h"
#include "mail/EmailMessage.h"
#include "mail/MailResult.h"
#include "platform/Http.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace Mailer {

// ---- Settings the self-test and the tests replace; all empty in normal use.

// Forces a route. A forced Resend route without a transport parks instead, so it never reaches the service.
inline std::optional<Provider> providerOverride;
// Used instead of "config.json" by send and by the outbox file's header.
inline std::optional<Config> configOverride;
// The route chosen by the last send, set before the attempt.
inline Provider lastProvider = Provider::outbox;
// The Mail application's account count, asked at most once per process.
inline std::optional<int> mailAppAccounts;

// The Resend service.
inline QString resendHost = QStringLiteral("api.resend.com");
// Seconds without progress that end a Resend request.
inline double resendTimeout = 30;
// The service answers with a few bytes of JSON; a reply that never ends is cut off here and fails.
inline constexpr qint64 maxResendReplyBytes = qint64(1024) * 1024;

// ---- Route choice.

Provider provider(const Config& config, bool demo = isDemo());
// The Mail application's accounts; 0 when it was never set up or cannot be asked.
int countMailAccounts();

// ---- Outbox.

// The subject with every character that is not a letter, mark or digit replaced by "-", cut to 40 characters.
QString slug(const QString& subject);
// "yyyyMMdd-HHmmss-<slug>.html" in the machine's time zone.
QString outboxName(const QString& subject, const QDateTime& at);
// The parked file: the subject as title and heading, and a leading comment naming recipient, reason and kind.
QByteArray outboxContent(const QString& subject, const QString& html, const QString& to,
                         const QString& reason, const QString& kind);
// Parks a mail in the outbox; the file's name, or none when it could not be written. Never replaces another
// mail's file: a name already taken gets a number before ".html". With `reuse` naming a file that is still
// in the outbox, that file is written again instead (a retry of the same mail).
std::optional<QString> writeOutbox(const QString& subject, const QString& html, const QString& reason,
                                   const QString& kind = QStringLiteral("mail"),
                                   const std::optional<QString>& reuse = std::nullopt);

// While one of these lives, a failed send parks its mail into the given outbox file rather than a new one,
// so that a retry that fails again keeps one copy. Taken by send when it is called.
class ParkInto {
public:
    explicit ParkInto(std::optional<QString> file);
    ~ParkInto();
    ParkInto(const ParkInto&) = delete;
    ParkInto& operator=(const ParkInto&) = delete;
    static std::optional<QString> current();

private:
    std::optional<QString> previous;
};

// ---- The Mail application.

// The text as an AppleScript string literal.
QString appleScriptQuoted(const QString& text);
QString mailAppScript(const QString& subject, const QString& text, const QString& to,
                      const QStringList& attachments);

// ---- Resend.

QByteArray resendBody(const QString& from, const QString& to, const QString& subject, const QString& html,
                      const QString& text);
// Why an attempt was not accepted: none for a 2xx status without a transport failure.
std::optional<QString> resendFailure(int status, const QString& transportFailure);

// ---- Delivery.

// Replaces the HTTPS exchange of the Resend route when set: it receives the finished request and calls the
// completion once, on any thread.
using Transport = std::function<void(const Http::Request&, Http::Completion)>;
inline Transport resendTransport;

using Completion = std::function<void(const MailResult&)>;
// Delivers by the route of the moment; the completion runs once, on the main thread (on the outbox route
// before send returns).
void send(const EmailMessage& message, const QString& kind, Completion completion);
void send(const EmailMessage& message, Completion completion);
// Completion: accepted (sent), and why not. Both wait for their route's answer through a quit, a bounded
// time; a quit that stops waiting first gives "outcome unknown".
void sendResend(const EmailMessage& message, const Config& config,
                std::function<void(bool accepted, const std::optional<QString>& failure)> completion);
void sendMailApp(const EmailMessage& message, const Config& config,
                 std::function<void(bool sent, const std::optional<QString>& failure)> completion);
std::optional<QString> writeOutbox(const EmailMessage& message, const QString& reason,
                                   const QString& kind = QStringLiteral("mail"),
                                   const std::optional<QString>& reuse = std::nullopt);

// ---- Notification.

// Shows one desktop notification; nothing outside an application folder or without a notification service.
void notify(const QString& title, const QString& body);

} // namespace Mailer
