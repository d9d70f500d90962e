/*
 * Sends one mail by one of three routes: the Resend HTTP service, the platform's Mail app driven
 * by AppleScript, or an HTML file parked in the outbox folder. The outcome goes to the caller's
 * completion as a MailResult. send picks the route from the configuration, the test overrides and
 * demo or dry-run mode. A Resend or Mail failure parks a copy and is reported as not delivered.
 * ParkInto names, for a scope, an earlier parked file that such a failure overwrites instead of
 * adding another. Each network or script send is registered with Dispatch so a quit can wait for
 * it, and an Out record lets only the first of the answer and the quit's give-up reach the
 * completion.
 */
#include "mail/Mailer.h"

#include "foundation/Dates.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/BundleInfo.h"
#include "platform/DesktopNotifications.h"
#include "platform/Dispatch.h"
#include "platform/ScriptRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Shared by ParkInto, which sets and restores it, and by send, which reads it when a mail is
// handed over.
std::optional<QString>& parkInto() {
    static std::optional<QString> file;
    return file;
}

// slug keeps letters, marks and numbers. Marks are included so combining accents stay with their
// letters.
bool alphanumeric(char32_t scalar) {
    switch (QChar::category(scalar)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

// A name from the state file may only ever point at a parked mail inside the outbox.
bool isOutboxName(const QString& name) {
    // No slash and no leading dot, so the joined path stays directly inside the outbox and ".." is
    // refused.
    return !name.isEmpty() && !name.contains('/') && !name.startsWith('.') && name.endsWith(".html");
}

// Creates the file only when the name is free, so two mails never share one; why not, when it could not.
std::optional<QString> reserve(const QString& path) {
    // On success the file is created empty and closed when file goes out of scope; writeOutbox
    // then fills it through writeAtomically.
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return std::nullopt;
    return file.errorString();
}

// A mail handed to its route, waiting for the route's answer. A quit waits a bounded time for that answer;
// the outcome is taken once, the answer's or, when the quit stops waiting first, "not sent" for want of
// knowing: a retry may then send it twice, but it is never lost.
struct Out {
    // Set from Dispatch::awaitAnswer before the send starts, so the answer path can always report
    // it through Dispatch::answered.
    quint64 id = 0;
    bool settled = false; // on the GUI thread only
};

QString outName(const EmailMessage& message, const QString& route) {
    return QStringLiteral("the mail \"") + message.subject + "\" via " + route;
}

} // namespace

// In order: demo or dry run, then a blank recipient, send the mail to the outbox. Next a Resend
// key wins over Mail, and Mail needs at least one account.
Mailer::Provider Mailer::provider(const Config& config, bool demo) {
    if (isDryRun() || demo)
        return Provider::outbox;
    if (trimmed(config.to()).isEmpty())
        return Provider::outbox;
    if (config.resendKey())
        return Provider::resend;
    // The account count is asked for once and kept in mailAppAccounts for later calls.
    if (!mailAppAccounts)
        mailAppAccounts = countMailAccounts();
    return *mailAppAccounts >= 1 ? Provider::mailApp : Provider::outbox;
}

int Mailer::countMailAccounts() {
    const QString prefs =
        QDir::homePath() + "/Library/Containers/com.apple.mail/Data/Library/Preferences/com.apple.mail.plist";
    // Without Mail's preferences file, no script is run and the count is 0.
    if (!QFileInfo::exists(prefs)) {
        log(QStringLiteral("mail.app: never set up, skipping"));
        return 0;
    }
    const ScriptResult result =
        ScriptRunner::run(QStringLiteral("tell application \"Mail\" to count accounts"));
    if (result.failed) {
        log(QStringLiteral("mail.app: count accounts failed ") +
            (result.errorNumber ? QString::number(result.errorNumber) : QString()));
        return 0;
    }
    // Missing or non-numeric output counts as 0 accounts, which makes the outbox the route.
    const int count = result.text ? result.text->trimmed().toInt() : 0;
    log(QStringLiteral("mail.app: ") + QString::number(count) + " accounts");
    return count;
}

QString Mailer::slug(const QString& subject) {
    QString out;
    // Example: "Hi, you!" becomes "Hi--you-" before the 40-character cut.
    for (char32_t scalar : subject.toUcs4()) {
        if (alphanumeric(scalar))
            out += QString::fromUcs4(&scalar, 1);
        else
            out += '-';
    }
    return prefixChars(out, 40);
}

QString Mailer::outboxName(const QString& subject, const QDateTime& at) {
    const DateFormatter& stamp =
        cachedFormatter(QStringLiteral("yyyyMMdd-HHmmss"), QStringLiteral("en_US_POSIX"), localZoneID());
    // The 15-character local-time stamp comes first; MailRepair parses it back from the start of
    // the name.
    return stamp.format(at) + "-" + slug(subject) + ".html";
}

QByteArray Mailer::outboxContent(const QString& subject, const QString& html, const QString& to,
                                 const QString& reason, const QString& kind) {
    // The recipient is written as configured, except that it can never close the comment early.
    QString recipient = to.isEmpty() ? QStringLiteral("-") : to;
    // Replacing ">" with &gt; means "-->" cannot appear inside the comment. The reason and kind
    // follow as given, and the kind tag is what MailRepair uses to tell this format from older
    // files.
    recipient.replace('>', QStringLiteral("&gt;"));
    // Escaped once and used for both the title element and the visible heading.
    const QString title = htmlEscaped(subject);
    return (QStringLiteral("<!doctype html><meta charset=\"utf-8\"><title>") + title +
            "</title>\n<!-- to: " + recipient + " · reason: " + reason + " · kind: " + kind +
            " -->\n<h3 style=\"font-family:-apple-system,sans-serif;color:#888;font-weight:normal\">" +
            title + "</h3>\n" + html)
        .toUtf8();
}

std::optional<QString> Mailer::writeOutbox(const QString& subject, const QString& html, const QString& reason,
                                           const QString& kind, const std::optional<QString>& reuse) {
    const QString folder = Store::outboxDir();
    QDir().mkpath(folder);
    QString name;
    bool reserved = false;
    // A reused name must still pass isOutboxName and point to an existing file. It is then
    // overwritten, and it is not removed if the write fails.
    if (reuse && isOutboxName(*reuse) && QFileInfo(folder + "/" + *reuse).isFile()) {
        name = *reuse;
    } else {
        // Example: if NAME.html is taken, NAME-2.html is tried, then NAME-3.html, up to
        // NAME-999.html.
        name = outboxName(subject, QDateTime::currentDateTimeUtc());
        const QString stem = name.chopped(5);
        std::optional<QString> refused = reserve(folder + "/" + name);
        // Only a name that is taken is worth another try; a folder that cannot be written is not.
        for (int n = 2; refused && QFileInfo::exists(folder + "/" + name) && n < 1000; ++n) {
            name = stem + "-" + QString::number(n) + ".html";
            refused = reserve(folder + "/" + name);
        }
        if (refused) {
            log(QStringLiteral("outbox write failed: ") + *refused);
            return std::nullopt;
        }
        reserved = true;
    }
    // The recipient written into the file comes from the test override when one is set, else from
    // the saved configuration.
    const Config config = configOverride ? *configOverride : Config::load();
    const QString error =
        Store::writeAtomically(folder + "/" + name, outboxContent(subject, html, config.to(), reason, kind));
    if (!error.isEmpty()) {
        // Only a file this call reserved is deleted, so no empty placeholder is left behind.
        if (reserved)
            QFile::remove(folder + "/" + name);
        log(QStringLiteral("outbox write failed: ") + error);
        return std::nullopt;
    }
    log(QStringLiteral("mail outbox wrote ") + name + " (" + reason + ")");
    return name;
}

// Construction saves the current value and sets the new one, and destruction restores the saved
// one, so nested scopes unwind in order.
Mailer::ParkInto::ParkInto(std::optional<QString> file) : previous(parkInto()) {
    parkInto() = std::move(file);
}

Mailer::ParkInto::~ParkInto() {
    parkInto() = previous;
}

std::optional<QString> Mailer::ParkInto::current() {
    return parkInto();
}

QString Mailer::appleScriptQuoted(const QString& text) {
    QString out = text;
    out.replace('\\', QStringLiteral("\\\\"));
    out.replace('"', QStringLiteral("\\\""));
    return '"' + out + '"';
}

QString Mailer::mailAppScript(const QString& subject, const QString& text, const QString& to,
                              const QStringList& attachments) {
    // The content is the plain-text fallback with a trailing line break; this route does not use
    // the HTML.
    QString script = QStringLiteral("tell application \"Mail\"\n  set msg to make new outgoing message with "
                                    "properties {subject:") +
                     appleScriptQuoted(subject) + ", content:" + appleScriptQuoted(text + "\n") +
                     ", visible:false}\n  tell msg\n    make new to recipient at end of to recipients with "
                     "properties {address:" +
                     appleScriptQuoted(to) + "}";
    // Each attachment is given as a POSIX path and placed after the content.
    for (const QString& path : attachments)
        script += "\n    make new attachment with properties {file name:(POSIX file " +
                  appleScriptQuoted(path) + ")} at after the last paragraph";
    script += QStringLiteral("\n  end tell\n  send msg\nend tell");
    return script;
}

QByteArray Mailer::resendBody(const QString& from, const QString& to, const QString& subject,
                              const QString& html, const QString& text) {
    Json::Object body;
    body.emplace_back(QStringLiteral("from"), from);
    body.emplace_back(QStringLiteral("to"), Json::Array{Json::Value(to)});
    body.emplace_back(QStringLiteral("subject"), subject);
    body.emplace_back(QStringLiteral("html"), html);
    body.emplace_back(QStringLiteral("text"), text);
    return Json::Encoder{false, true, false}.encode(Json::Value(std::move(body)));
}

std::optional<QString> Mailer::resendFailure(int status, const QString& transportFailure) {
    // A transport failure wins over any status; otherwise any 2xx status is success. Example: 503
    // gives "http 503", and a status of 0 with no transport text gives "http 0".
    if (!transportFailure.isEmpty())
        return transportFailure;
    if (status >= 200 && status <= 299)
        return std::nullopt;
    return QStringLiteral("http ") + QString::number(status);
}

void Mailer::notify(const QString& title, const QString& body) {
    const BundleInfo& bundle = BundleInfo::main();
    // Without a bundle identifier nothing is posted. The app name comes from CFBundleName, with a
    // fixed fallback.
    if (!bundle.identifier())
        return;
    const QString app = bundle.value(QStringLiteral("CFBundleName")).value_or(QStringLiteral("Orvalin"));
    DesktopNotifications::post(app, title, body, [](bool shown, const QString& why) {
        if (!shown)
            log(QStringLiteral("notification not shown: ") + why);
    });
}

std::optional<QString> Mailer::writeOutbox(const EmailMessage& message, const QString& reason,
                                           const QString& kind, const std::optional<QString>& reuse) {
    return writeOutbox(message.subject, message.html, reason, kind, reuse);
}

void Mailer::send(const EmailMessage& message, Completion completion) {
    send(message, QStringLiteral("mail"), std::move(completion));
}

void Mailer::send(const EmailMessage& message, const QString& kind, Completion completion) {
    const Config config = configOverride ? *configOverride : Config::load();
    Provider route = provider(config, isDemo());
    // A forced Resend route without a test transport falls back to the outbox.
    if (providerOverride)
        route = (*providerOverride == Provider::resend && !resendTransport) ? Provider::outbox
                                                                            : *providerOverride;
    // Records the route that was tried, not the outcome: a failed Resend still leaves resend here.
    lastProvider = route;
    // Read now and captured, so a ParkInto scope that ends before the answer still decides which
    // file a failure overwrites.
    const std::optional<QString> reuse = ParkInto::current();
    switch (route) {
    case Provider::resend:
        sendResend(message, config,
                   [message, kind, reuse, completion](bool accepted, const std::optional<QString>& failure) {
                       if (accepted) {
                           completion(MailResult{true, Provider::resend, std::nullopt, std::nullopt});
                           return;
                       }
                       // This reason text is one of the two that MailRepair looks for in older
                       // files.
                       const auto file = writeOutbox(message, QStringLiteral("resend failed"), kind, reuse);
                       completion(MailResult{false, Provider::outbox, file, failure});
                   });
        return;
    case Provider::mailApp:
        sendMailApp(message, config,
                    [message, kind, reuse, completion](bool sent, const std::optional<QString>& failure) {
                        if (sent) {
                            completion(MailResult{true, Provider::mailApp, std::nullopt, std::nullopt});
                            return;
                        }
                        const auto file =
                            writeOutbox(message, QStringLiteral("mail.app failed"), kind, reuse);
                        completion(MailResult{false, Provider::outbox, file, failure});
                    });
        return;
    case Provider::outbox:
        break;
    }
    // Here the outbox is the route itself. A written file counts as delivered, and the completion
    // runs before send returns. No reused file is passed, so a new file is always made.
    const QString reason = isDemo()     ? QStringLiteral("demo")
                           : isDryRun() ? QStringLiteral("dry-run")
                                        : QStringLiteral("no provider");
    const auto file = writeOutbox(message, reason, kind);
    // No notification is posted in demo or dry-run mode.
    if (!isDemo() && !isDryRun())
        notify(QStringLiteral("Orvalin"),
               TODO_COPY(QStringLiteral("메일을 보낼 길이 없어 outbox 폴더에 두었어요")));
    if (file)
        completion(MailResult{true, Provider::outbox, std::nullopt, std::nullopt});
    else
        completion(MailResult{false, Provider::outbox, std::nullopt, QStringLiteral("outbox write failed")});
}

void Mailer::sendResend(const EmailMessage& message, const Config& config,
                        std::function<void(bool, const std::optional<QString>&)> completion) {
    Http::Request request;
    request.method = "POST";
    request.url = QUrl(QStringLiteral("https://") + resendHost + "/emails");
    const std::optional<QString> usable = config.resendKey();
    // The failure is answered later through Dispatch::onMain rather than at once, so the caller
    // gets a later completion on the main thread, as with a real request.
    if (!usable) {
        // Only a forced route gets here: a key that is missing or could add headers is never sent.
        Dispatch::onMain([completion] { completion(false, QStringLiteral("no resend key")); });
        return;
    }
    const QString key = *usable;
    request.headers = {{"Authorization", "Bearer " + key.toUtf8()}, {"Content-Type", "application/json"}};
    request.body =
        resendBody(config.from(), config.to(), message.subject, message.html, message.textFallback);
    // The service's own limit is one of inactivity; the overall bound only keeps a trickle from hanging on.
    request.idleTimeout = resendTimeout;
    // Example: an idle limit of T seconds allows at most 4T seconds in all.
    request.timeout = resendTimeout * 4;
    request.maxBytes = maxResendReplyBytes;
    const auto out = std::make_shared<Out>();
    // The key is captured only so it can be masked in the log line.
    auto reply = [completion, key, out](const Http::Response& response) {
        // A stand-in transport may give only the error code; it reads like the client's own failure.
        const QString transport = response.failure.isEmpty() && response.errorCode
                                      ? Http::failureText(response.errorCode, QString())
                                      : response.failure;
        const auto failure = resendFailure(response.status, transport);
        // The key never reaches the log, even when the service echoes it back.
        log(maskedKey(QStringLiteral("mail resend status=") + QString::number(response.status) + " " +
                          (failure ? QStringLiteral("fail") : QStringLiteral("ok")) + " " + transport + " " +
                          QString::fromUtf8(response.body.left(200)),
                      key));
        // Also during a quit: a mail the service took is recorded as sent, or it would be sent again.
        Dispatch::deliverOnMain([completion, failure, out] {
            // std::exchange sets settled and returns the old value. Whichever comes first, this
            // answer or the quit's give-up, reaches the completion; the second does nothing.
            if (std::exchange(out->settled, true))
                return;
            completion(!failure, failure);
            // Only the answer path reports to Dispatch that the answer arrived.
            Dispatch::answered(out->id);
        });
    };
    request.answerThroughQuit = true;
    // Registered before the request is sent, so out->id is already set when any reply runs.
    out->id = Dispatch::awaitAnswer(outName(message, toString(Provider::resend)), [completion, out] {
        if (!std::exchange(out->settled, true))
            completion(false, QStringLiteral("outcome unknown"));
    });
    if (resendTransport)
        resendTransport(request, reply);
    else
        Http::send(request, reply);
}

void Mailer::sendMailApp(const EmailMessage& message, const Config& config,
                         std::function<void(bool, const std::optional<QString>&)> completion) {
    const QString script =
        mailAppScript(message.subject, message.textFallback, config.to(), message.attachments);
    const auto out = std::make_shared<Out>();
    out->id = Dispatch::awaitAnswer(outName(message, toString(Provider::mailApp)), [completion, out] {
        if (!std::exchange(out->settled, true))
            completion(false, QStringLiteral("outcome unknown"));
    });
    // Not on the AppleScript queue: a slow send must not hold up Notes and the browsers.
    Dispatch::inBackground([script, completion, out] {
        // The script runs off the main thread; only its outcome comes back to the main thread,
        // where Out settles it.
        const ScriptResult result = ScriptRunner::run(script);
        if (result.failed)
            log(QStringLiteral("mail.app send failed: ") + result.errorMessage);
        Dispatch::deliverOnMain([completion, out, sent = !result.failed] {
            if (std::exchange(out->settled, true))
                return;
            // The caller gets only a fixed failure text; the script's own message goes to the log.
            completion(sent, sent ? std::nullopt : std::optional<QString>(QStringLiteral("mail.app failed")));
            Dispatch::answered(out->id);
        });
    });
}
