/*
 * Scans the outbox for parked summaries in the older format that failed on their route. For each
 * one, it clears digestedAt on the memos that were marked within a few seconds of the file's time.
 * Handled file names are kept in the store's state, so each file is processed once across
 * launches. The list is written back only when something new was handled, merged with any names
 * saved meanwhile.
 */
#include "mail/MailRepair.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Text.h"

#include <QDir>
#include <QSet>

#include <optional>

namespace {

// A "· kind:" tag marks the newer format that Mailer::outboxContent writes. Only untagged files
// whose reason is one of the two failed routes written by Mailer::send qualify.
bool qualifies(const QString& name, const QString& head) {
    if (head.contains(QStringLiteral("· kind:")))
        return false;
    if (!head.contains(QStringLiteral("reason: resend failed")) &&
        !head.contains(QStringLiteral("reason: mail.app failed")))
        return false;
    // The file system may hand the name back decomposed.
    return nfc(name).contains(QStringLiteral("정리본"));
}

} // namespace

QList<MailRepair::Requeued> MailRepair::requeueFailedDigests(const QString& outbox) {
    const Store::State state = Store::loadState();
    QSet<QString> handled;
    for (const QString& name : state.requeuedOutboxFiles.value_or(QStringList()))
        handled.insert(name);

    QStringList names;
    // Sorted names are processed in time order, since each name begins with the local-time stamp
    // from Mailer::outboxName.
    for (const QString& name : QDir(outbox).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (name.endsWith(QStringLiteral(".html")))
            names << name;
    std::sort(names.begin(), names.end());

    const DateFormatter& reader =
        cachedFormatter(QStringLiteral("yyyyMMdd-HHmmss"), QStringLiteral("en_US_POSIX"), localZoneID());
    QList<Requeued> result;
    std::optional<QList<Item>> memos;
    for (const QString& name : names) {
        if (handled.contains(name))
            continue;
        const auto text = readTextFile(outbox + "/" + name);
        if (!text)
            continue;
        // Only the first 600 characters are searched; outboxContent places the comment right after
        // the title.
        if (!qualifies(name, text->left(600)))
            continue;
        // The first 15 characters are the yyyyMMdd-HHmmss stamp, read in the local zone. A name
        // that does not parse is skipped and stays unhandled.
        const auto time = reader.parse(name.left(15));
        if (!time)
            continue;
        // Memos are loaded once, and only when some file qualifies.
        if (!memos)
            memos = Store::loadAll(false, true);
        Requeued requeued{name, {}};
        for (const Item& memo : *memos) {
            if (!memo.digestedAt)
                continue;
            const auto marked = parseISO(*memo.digestedAt);
            if (!marked)
                continue;
            // Seconds from the file's time to the memo's mark. Example: a file stamped 12:00:00
            // and a memo marked 12:00:03 give 3, inside -1…5, so the memo is re-queued. A memo
            // marked 11:59:58 gives -2 and keeps its mark.
            const double offset = double(time->msecsTo(*marked)) / 1000.0;
            if (offset < windowFrom || offset > windowTo)
                continue;
            requeued.itemIds << memo.id;
            Store::modify(memo, [](Item& stored) {
                stored.digestedAt.reset();
                return true;
            });
        }
        // A qualifying file is remembered even when no memo matched, so it is not scanned again.
        handled.insert(name);
        result << requeued;
        log(QStringLiteral("mail repair: ") + name + " was a FAILED summary marked as sent — re-queued " +
            QString::number(requeued.itemIds.size()) + " memo(s) for the next summary " +
            quotedList(requeued.itemIds));
    }
    if (!result.isEmpty()) {
        QStringList all(handled.begin(), handled.end());
        std::sort(all.begin(), all.end());
        Store::updateState([&](Store::State& s) {
            // Names remembered by another writer meanwhile are kept too.
            for (const QString& name : s.requeuedOutboxFiles.value_or(QStringList()))
                if (!all.contains(name))
                    all << name;
            std::sort(all.begin(), all.end());
            s.requeuedOutboxFiles = all;
        });
    }
    return result;
}
