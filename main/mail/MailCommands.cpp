/*
 * Runs the two command-line mail commands synchronously. Each builds one message, hands it to
 * Mailer::send, then turns the main run loop until the send's completion sets a local flag, so the
 * answer arrives before the function returns. The summary command first asks Digest to group the
 * candidates, and falls back to an ungrouped mail when no grouping comes back. Outcomes reach the
 * user only through the print callback; the exit code says only whether there was anything to
 * send.
 */
#include "mail/MailCommands.h"

#include "foundation/Store.h"
#include "foundation/Text.h"
#include "mail/Digest.h"
#include "mail/MailRender.h"
#include "mail/Mailer.h"
#include "mail/ThumbMaker.h"
#include "platform/Dispatch.h"

#include <memory>

namespace {

// Runs the main loop in short slices until the flag is set; the completions arrive on it.
void waitPumpingMainRunLoop(const bool& done) {
    // The wait has no bound of its own; it ends only when a completion sets the flag.
    while (!done)
        Dispatch::runLoopFor(0.1);
}

// Example: a failed Resend attempt that was parked gives "failed (http 500, parked NAME.html) via
// outbox", because a failed mail's provider is the outbox; a missing failure shows "?" and a
// missing file "-".
QString deliveryLine(const MailResult& result) {
    const QString outcome = result.delivered
                                ? QStringLiteral("sent")
                                : "failed (" + result.failure.value_or(QStringLiteral("?")) + ", parked " +
                                      result.parkedFile.value_or(QStringLiteral("-")) + ")";
    return outcome + " via " + Mailer::toString(result.provider);
}

} // namespace

int MailCommands::runDigestNow(const Print& print) {
    // An imported note goes to the model and into the mail whole, not as its short preview.
    const QList<Item> candidates = Digest::wholeCandidates();
    if (candidates.isEmpty()) {
        print(QStringLiteral("no items to digest"));
        return 1;
    }
    bool done = false;
    // The callbacks capture print, candidates and done by reference. That holds because
    // waitPumpingMainRunLoop keeps this frame alive until the innermost completion sets done.
    Digest::callClaude(candidates, [&](const std::optional<Digest::Result>& grouped, const QString& stop) {
        print(QStringLiteral("claude: ") +
              (grouped ? QStringLiteral("grouped stop=") + stop : "fallback (" + stop + ")"));
        std::optional<Digest::Result> result = grouped;
        // Without a grouping, result stays empty and Digest::html and plainText get none, which is
        // the fallback shape. With one, the model's own groups are printed first, and then
        // Digest::fill completes them from the candidates.
        if (result) {
            for (const QString& name : Digest::groups) {
                QStringList lines;
                for (const Digest::Line& line : result->groups.value(name))
                    lines << line.id + ": " + line.line;
                print(QStringLiteral("  ") + name + " " + quotedList(lines));
            }
            print(QStringLiteral("  사진만 ") + quotedList(result->photoOnly));
            result = Digest::fill(*result, candidates);
        }
        QMap<QString, QString> thumbs;
        // A memo with no photo, or whose thumbnail cannot be made, gets no entry in thumbs and so
        // no image.
        for (const Item& memo : candidates)
            if (const auto uri = ThumbMaker::dataURI(memo.photoURL(), 240, 0.7))
                thumbs.insert(memo.id, *uri);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const EmailMessage message{Digest::subject(now),
                                   Digest::html(result, candidates, now, thumbs),
                                   Digest::plainText(result, candidates),
                                   {}};
        // Nothing is marked or recorded after sending; the result is only printed.
        Mailer::send(message, [&](const MailResult& sent) {
            print(deliveryLine(sent));
            done = true;
        });
    });
    waitPumpingMainRunLoop(done);
    return 0;
}

int MailCommands::sendTestMail(const Print& print) {
    const QList<Item> items = Store::loadAll();
    if (items.isEmpty()) {
        print(QStringLiteral("no items"));
        return 1;
    }
    // A very long own memo is held in the index as its preview: the mail carries the whole text.
    const Item newest = items.last().textIsPreview ? Store::withFullText(items.last()) : items.last();
    const auto thumb = ThumbMaker::dataURI(newest.photoURL());
    // The transcript is taken as arrived and the subject carries a test prefix. Unlike
    // MailRender::immediateMessage, this message attaches no photo file.
    const EmailMessage message{QStringLiteral("[시험] ") + MailRender::immediateSubject(newest, false),
                               MailRender::immediateHTML(newest, thumb, false),
                               MailRender::plainText(newest),
                               {}};
    bool done = false;
    Mailer::send(message, [&](const MailResult& sent) {
        print(deliveryLine(sent));
        done = true;
    });
    waitPumpingMainRunLoop(done);
    return 0;
}
