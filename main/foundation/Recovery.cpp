/*
 * Keeps the texts and screenshots that wait for recovery in a JSON file that may stand in either
 * of two places. On load every place is read into one Contents, dropping duplicates and bad
 * entries. Files that cannot be read are moved aside or listed in unread, and save never writes
 * over or removes an unread file. Save writes to the first place that accepts the file and removes
 * the others. Keeper runs saves on its own serial queue: keepSoon queues a private copy, keepNow
 * saves after everything queued before it, and settle waits for the queue.
 */
#include "foundation/Recovery.h"

#include "foundation/Dates.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/AtomicFile.h"
#include "platform/Dispatch.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSet>

#include <cerrno>
#include <mutex>
#include <utility>

namespace Recovery {

namespace {

Json::Value encode(const Text& text) {
    Json::Object o;
    o.emplace_back(QStringLiteral("memo"), text.memo.toJson());
    o.emplace_back(QStringLiteral("field"), text.field);
    o.emplace_back(QStringLiteral("text"), text.text);
    o.emplace_back(QStringLiteral("wasSaved"), text.wasSaved);
    return o;
}

Json::Value encode(const Screenshot& shot) {
    Json::Object o;
    o.emplace_back(QStringLiteral("file"), shot.file);
    o.emplace_back(QStringLiteral("seen"), isoString(shot.seen));
    o.emplace_back(QStringLiteral("at"), isoString(shot.at));
    o.emplace_back(QStringLiteral("context"), shot.context.toJson());
    return o;
}

// An absent or null wasSaved reads as false; the memo is decoded only after the Reader accepted
// every key.
std::optional<Text> decodeText(const QJsonObject& object) {
    Json::Reader r(object);
    Text text;
    const QJsonObject memo = r.object(QStringLiteral("memo"));
    text.field = r.string(QStringLiteral("field"));
    text.text = r.string(QStringLiteral("text"));
    text.wasSaved = r.optBool(QStringLiteral("wasSaved")).value_or(false);
    if (!r.ok())
        return std::nullopt;
    const auto item = Item::fromJson(memo);
    if (!item)
        return std::nullopt;
    text.memo = *item;
    return text;
}

// The entry is rejected when any key has the wrong type, when either time is not valid ISO, when
// the context fails to decode, or when file is empty, since file is what screenshots are
// deduplicated by.
std::optional<Screenshot> decodeScreenshot(const QJsonObject& object) {
    Json::Reader r(object);
    Screenshot shot;
    shot.file = r.string(QStringLiteral("file"));
    const auto seen = parseISO(r.string(QStringLiteral("seen")));
    const auto at = parseISO(r.string(QStringLiteral("at")));
    const auto context = SourceContext::fromJson(r.object(QStringLiteral("context")));
    if (!r.ok() || !seen || !at || !context || shot.file.isEmpty())
        return std::nullopt;
    shot.seen = *seen;
    shot.at = *at;
    shot.context = *context;
    return shot;
}

// What makes two texts the same (Text's equality) as one value.
QString textKey(const Text& text) {
    // Two texts with the same memo id, field and text get the same key whatever their wasSaved
    // flags.
    return text.memo.id + QLatin1Char('\n') + text.field + QLatin1Char('\n') + text.text;
}

void readInto(const QString& path, Contents& contents) {
    QString why;
    const auto bytes = FileRead::whole(path, &why);
    if (!bytes) {
        // errno is taken right after the failed read, before logging or any other call can change
        // it.
        const int error = errno;
        // A missing file only means that nothing waits in this place.
        if (error == ENOENT)
            return;
        if (FileRead::failsForTheFile(error)) {
            // Never read as nothing-waits and written over (a file left by a run under another user): what
            // it holds may still be taken in by hand.
            QString moveError;
            // Once moved aside the file no longer blocks its place, so it is not marked unread and
            // save may write there.
            if (const auto aside = keepFileAside(path, &moveError)) {
                log(QStringLiteral("recovery: ") + path + " cannot be read (" + why + "); kept aside as " +
                    *aside);
                return;
            }
            log(QStringLiteral("recovery: ") + path + " cannot be read (" + why + ") nor kept aside (" +
                moveError + "); left as it is");
            // Listed as unread, this path is left out of every place save writes to or removes.
            contents.unread << path;
            return;
        }
        // Says nothing of the file: what it holds is read at a later try, never written over meanwhile.
        log(QStringLiteral("recovery: ") + path + " cannot be read now (" + why +
            "); left as it is and read again later");
        contents.unread << path;
        return;
    }
    const auto object = Json::parseObject(*bytes);
    if (!object) {
        // Damaged content is moved aside and none of it is taken. The path is not marked unread,
        // so a later save may write over it when the move failed.
        const auto aside = keepFileAside(path);
        log(QStringLiteral("recovery: ") + path + " is damaged; kept aside as " +
            aside.value_or(QStringLiteral("(could not be moved)")));
        return;
    }
    int skipped = 0;
    // Each entry once, also across places, looked up rather than compared with every one before it.
    QSet<QString> texts;
    // Seeded with what earlier places gave, so an entry found in both places is kept once, as the
    // first place holds it.
    for (const Text& text : std::as_const(contents.texts))
        texts.insert(textKey(text));
    for (const QJsonValue& value : object->value(QStringLiteral("texts")).toArray()) {
        const auto text = decodeText(value.toObject());
        skipped += text ? 0 : 1;
        if (text && !texts.contains(textKey(*text))) {
            texts.insert(textKey(*text));
            contents.texts.append(*text);
        }
    }
    QSet<QString> files;
    // Screenshots are deduplicated by file alone: the first entry seen for a file wins.
    for (const Screenshot& kept : std::as_const(contents.screenshots))
        files.insert(kept.file);
    for (const QJsonValue& value : object->value(QStringLiteral("screenshots")).toArray()) {
        const auto shot = decodeScreenshot(value.toObject());
        skipped += shot ? 0 : 1;
        if (!shot || files.contains(shot->file))
            continue;
        files.insert(shot->file);
        contents.screenshots.append(*shot);
    }
    if (skipped)
        log(QStringLiteral("recovery: ") + QString::number(skipped) + " unreadable entries in " + path +
            " left out");
}

} // namespace

QStringList places() {
    if (placesOverride)
        return *placesOverride;
    const QString name = appFolderName() + QStringLiteral(".recovery.json");
    // The order counts: load merges the state folder first and save tries it first.
    return {Paths::stateHome() + "/" + name, Paths::runtimeDir() + "/" + name};
}

Contents load(const std::optional<QStringList>& only) {
    Contents contents;
    for (const QString& path : places())
        if (!only || only->contains(path))
            readInto(path, contents);
    return contents;
}

QString save(const Contents& contents) {
    QStringList where = places();
    // A place whose file was not read is never written or removed, so what it holds survives.
    for (const QString& unread : contents.unread)
        where.removeAll(unread);
    // Nothing to keep with nowhere to write is no error; something to keep with no place left is.
    if (where.isEmpty())
        return contents.isEmpty() ? QString() : QStringLiteral("every place holds a file not read yet");
    // Empty contents remove the files instead of writing an empty one. A failed remove counts only
    // when a file still stands there, and only the last such failure is told.
    if (contents.isEmpty()) {
        QString why;
        for (const QString& path : where)
            if (!QFile::remove(path) && QFileInfo(path).isFile())
                why = path + " could not be removed";
        return why;
    }
    Json::Array texts;
    for (const Text& text : contents.texts)
        texts.push_back(encode(text));
    Json::Array screenshots;
    for (const Screenshot& shot : contents.screenshots)
        screenshots.push_back(encode(shot));
    Json::Object o;
    o.emplace_back(QStringLiteral("screenshots"), std::move(screenshots));
    o.emplace_back(QStringLiteral("texts"), std::move(texts));
    // Pretty and with sorted keys, so the order in which members were added above does not show in
    // the file.
    const QByteArray bytes = Json::Encoder{true, true}.encode(Json::Value(std::move(o)));
    QStringList failures;
    for (int i = 0; i < where.size(); ++i) {
        QDir().mkpath(QFileInfo(where[i]).absolutePath());
        // The file is written readable and writable by its owner only.
        const QString why = writeFileAtomically(where[i], bytes, mode_t(0600));
        if (!why.isEmpty()) {
            failures << where[i] + ": " + why;
            continue;
        }
        // One place holds the truth; an older copy elsewhere would bring back what is done.
        for (int j = 0; j < where.size(); ++j)
            if (j != i)
                QFile::remove(where[j]);
        return {};
    }
    // Reached only when every place failed; all their reasons are joined.
    return failures.join(QStringLiteral("; "));
}

struct Keeper::Shared {
    SerialQueue queue{QStringLiteral("recovery")};
};

namespace {

// A copy that shares no list with the caller's: the caller goes on changing its own in place while the copy
// is written on the queue's thread.
Contents ownCopy(const Contents& contents) {
    // Building each list from an iterator range allocates new storage instead of sharing the
    // caller's implicitly shared data.
    return Contents{QList<Text>(contents.texts.cbegin(), contents.texts.cend()),
                    QList<Screenshot>(contents.screenshots.cbegin(), contents.screenshots.cend()),
                    QStringList(contents.unread.cbegin(), contents.unread.cend())};
}

} // namespace

Keeper::Keeper() : shared(std::make_shared<Shared>()) {}

Keeper::~Keeper() {
    // Destruction waits until every queued save has finished.
    settle();
}

void Keeper::keepSoon(const Contents& contents) {
    // Runs on the queue's thread and nobody waits for it, so a failure can only be logged.
    shared->queue.asyncLatest([contents = ownCopy(contents)] {
        const QString why = save(contents);
        if (!why.isEmpty())
            log(QStringLiteral("recovery: what waits for room could not be kept: ") + why);
    });
}

QString Keeper::keepNow(const Contents& contents) {
    // After what was queued before: the latest contents are the last written.
    QString why;
    // The lambda runs before sync returns, so why holds save's answer.
    shared->queue.sync([&] { why = save(contents); });
    return why;
}

void Keeper::settle() {
    // An empty task queued after everything else returns once every earlier save is done.
    shared->queue.sync([] {});
}

} // namespace Recovery
