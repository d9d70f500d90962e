/*
 * Keeps the Ask question history as a JSON array in one file, with no copy held in memory.
 * readFile reads and decodes the file into a Read record that tells a missing file from an
 * unreadable one and a fully decoded one from a partly decoded one. load hands back whatever
 * entries decoded. add re-reads the file and refuses to write over one it cannot read. It moves a
 * partly bad file aside, prepends the new entry, trims the list to maxEntries and writes the
 * result atomically.
 */
#include "ask/AskHistory.h"

#include "ask/Ask.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/AtomicFile.h"
#include "platform/FileRead.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>

namespace AskHistory {

namespace {

// The entry is dropped when the reader reports a failure or "cited" is absent; answer and status
// may be missing.
std::optional<AskEntry> decode(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    Json::Reader reader(value.toObject());
    AskEntry entry;
    entry.question = reader.string(QStringLiteral("question"));
    entry.answer = reader.optString(QStringLiteral("answer"));
    const std::optional<QStringList> cited = reader.optStrings(QStringLiteral("cited"));
    entry.status = reader.optString(QStringLiteral("status"));
    entry.sentCount = reader.integer(QStringLiteral("sentCount"));
    entry.at = reader.string(QStringLiteral("at"));
    if (!reader.ok() || !cited)
        return std::nullopt;
    entry.cited = *cited;
    // An entry stored whole by an older copy would freeze the pane that shows it.
    entry.question = cutToLength(entry.question, Ask::maxReplyChars);
    if (entry.answer)
        entry.answer = cutToLength(*entry.answer, Ask::maxReplyChars);
    return entry;
}

// Optional fields are written only when set, so decode reads them back as absent rather than
// empty.
Json::Value encode(const AskEntry& entry) {
    Json::Object object;
    object.emplace_back(QStringLiteral("question"), entry.question);
    Json::putIf(object, QStringLiteral("answer"), entry.answer);
    object.emplace_back(QStringLiteral("cited"), Json::fromStrings(entry.cited));
    Json::putIf(object, QStringLiteral("status"), entry.status);
    object.emplace_back(QStringLiteral("sentCount"), entry.sentCount);
    object.emplace_back(QStringLiteral("at"), entry.at);
    return object;
}

struct Read {
    QList<AskEntry> entries;
    bool present = false;  // something is at the path
    bool readable = false; // its bytes could be read
    bool whole = false;    // every entry decoded
    QString error;         // why it could not be read
};

Read readFile() {
    Read read;
    const auto bytes = FileRead::whole(url(), &read.error);
    // Present means the read either succeeded or failed for a reason other than the file not
    // existing: a missing file is not present, and add then simply writes a new one.
    read.present = bytes || errno != ENOENT;
    if (!bytes)
        return read;
    read.readable = true;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    // Bytes that are not a JSON array leave whole false, so add sets that file aside before
    // replacing it.
    if (!document.isArray())
        return read;
    read.whole = true;
    for (const QJsonValue& value : document.array()) {
        if (auto entry = decode(value))
            read.entries.append(*entry);
        else
            read.whole = false;
    }
    return read;
}

} // namespace

QString url() {
    return dataDir() + QStringLiteral("/ask-history.json");
}

// Returns the entries that decoded; a missing file gives an empty list with nothing logged.
QList<AskEntry> load() {
    const Read read = readFile();
    if (read.present && !read.readable) {
        // Told once per reason: the pane loads the history each time it is shown.
        static LogOnChange told;
        told("ask: ask-history.json cannot be read (" + read.error + "); no history shown");
    }
    return read.entries;
}

void add(const AskEntry& entry) {
    Read read = readFile();
    if (read.present && !read.readable) {
        // Not ours to replace: it may hold the history once it can be read again.
        log("ask: ask-history.json cannot be read (" + read.error + "); this question is not kept");
        return;
    }
    // Entries that failed to decode would be lost on rewrite, so the file is first kept under
    // another name; if that fails, nothing is written.
    if (read.present && !read.whole) {
        const auto aside = keepFileAside(url());
        if (!aside) {
            log("ask: ask-history.json holds entries that cannot be read and could not be kept aside; this "
                "question is not kept");
            return;
        }
        log("ask: ask-history.json holds entries that cannot be read, kept as " +
            QFileInfo(*aside).fileName());
    }
    QList<AskEntry> entries = read.entries;
    entries.prepend(entry);
    // With 20 entries stored, the new one makes 21 and the oldest is dropped.
    if (entries.size() > maxEntries)
        entries.resize(maxEntries);
    Json::Array array;
    for (const AskEntry& e : entries)
        array.push_back(encode(e));
    // Creates the data folder so the first write has somewhere to go.
    QDir().mkpath(dataDir());
    Store::writeAtomically(url(), Json::Encoder{false, false, true}.encode(Json::Value(std::move(array))));
}

} // namespace AskHistory
