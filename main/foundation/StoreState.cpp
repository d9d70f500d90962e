#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/AtomicFile.h"
#include "platform/FileRead.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace Store {

namespace {

// Lock order: the store lock (Store::lock()) before this one, as trash() takes them. Nothing takes the
// store lock while holding this one, so no change handed to updateState may modify a memo.
std::mutex& stateLock() {
    static std::mutex mutex;
    return mutex;
}

Json::Value strings(const QStringList& list) {
    return Json::fromStrings(list);
}

// What is wrong with the file is told once per content of the file, not at every one of its many loads.
LogOnChange told;

void logDropped(const QString& dropped) {
    told("storage: state.json fields dropped, the rest kept: " + dropped);
}

// Reads "state.json": the record, or why it could not be decoded. A missing file is no error.
struct Loaded {
    State state;
    bool present = false;
    QString error;
    bool passing = false; // the read failed for a reason that says nothing of the file (an I/O error)
};

Loaded readStateFile() {
    Loaded loaded;
    QString why;
    const auto bytes = FileRead::whole(stateURL(), &why);
    if (!bytes && errno == ENOENT)
        return loaded;
    loaded.present = true;
    if (!bytes) {
        loaded.passing = !FileRead::failsForTheFile(errno);
        loaded.error = why;
        told("storage: state.json cannot be read (" + why + "), taken as empty");
        return loaded;
    }
    auto object = Json::parseObject(*bytes, &loaded.error);
    if (!object)
        return loaded;
    QString dropped;
    if (auto state = State::fromJson(*object, &dropped))
        loaded.state = *state;
    if (!dropped.isEmpty())
        logDropped(dropped);
    return loaded;
}

// A file that does not decode is kept under a time-stamped name before anything replaces it, so its
// tombstones and pending mail can still be recovered. False when it could not be kept aside.
bool keepAsideIfDamaged() {
    const Loaded loaded = readStateFile();
    if (!loaded.present || loaded.error.isEmpty())
        return true;
    if (loaded.passing) {
        // Nothing is known of its content: it may hold tombstones and pending mail once it can be read again.
        told("storage: state.json could not be read (" + loaded.error + "); left as it is, not replaced");
        return false;
    }
    const auto aside = keepFileAside(stateURL());
    if (!aside) {
        log("storage: state.json could not be read (" + loaded.error + ") nor kept aside; not replaced");
        return false;
    }
    log("storage: state.json could not be read (" + loaded.error + "), kept as " +
        QFileInfo(*aside).fileName());
    return true;
}

bool saveLocked(const State& state) {
    QDir().mkpath(dataDir());
    if (!keepAsideIfDamaged())
        return false;
    const QString error = writeAtomically(stateURL(), encoder.encode(state.toJson()));
    if (!error.isEmpty()) {
        log("storage: state.json not saved: " + error);
        return false;
    }
    return true;
}

} // namespace

Json::Value State::toJson() const {
    Json::Object o;
    Json::putIf(o, QStringLiteral("lastDigestAt"), lastDigestAt);
    Json::putIf(o, QStringLiteral("mailProvider"), mailProvider);
    if (notesFolderIds)
        o.emplace_back(QStringLiteral("notesFolderIds"), strings(*notesFolderIds));
    if (notesFolderNames)
        o.emplace_back(QStringLiteral("notesFolderNames"), Json::fromStringMap(*notesFolderNames));
    if (notesImportedFolders)
        o.emplace_back(QStringLiteral("notesImportedFolders"), strings(*notesImportedFolders));
    Json::putIf(o, QStringLiteral("notesSync"), notesSync);
    Json::putIf(o, QStringLiteral("notesLastSync"), notesLastSync);
    if (notesRemoved)
        o.emplace_back(QStringLiteral("notesRemoved"), strings(*notesRemoved));
    Json::putIf(o, QStringLiteral("stickiesSync"), stickiesSync);
    Json::putIf(o, QStringLiteral("stickiesLastSync"), stickiesLastSync);
    if (stickiesRemoved)
        o.emplace_back(QStringLiteral("stickiesRemoved"), strings(*stickiesRemoved));
    Json::putIf(o, QStringLiteral("screenshotLocationChosen"), screenshotLocationChosen);
    Json::putIf(o, QStringLiteral("previousScreenshotLocationSaved"), previousScreenshotLocationSaved);
    Json::putIf(o, QStringLiteral("previousScreenshotLocation"), previousScreenshotLocation);
    if (digestPending)
        o.emplace_back(QStringLiteral("digestPending"), digestPending->toJson());
    if (immediatePending) {
        Json::Array list;
        for (const auto& p : *immediatePending)
            list.push_back(p.toJson());
        o.emplace_back(QStringLiteral("immediatePending"), Json::Value(std::move(list)));
    }
    if (requeuedOutboxFiles)
        o.emplace_back(QStringLiteral("requeuedOutboxFiles"), strings(*requeuedOutboxFiles));
    return Json::Value(std::move(o));
}

namespace {

// Reads one field on its own: a value of the wrong type drops that field alone, its key and why noted.
template <typename T>
std::optional<T> field(const QJsonObject& object, const QString& key,
                       std::optional<T> (Json::Reader::*read)(const QString&), QStringList& dropped) {
    Json::Reader reader(object);
    std::optional<T> value = (reader.*read)(key);
    if (!reader.ok()) {
        dropped << reader.error();
        return std::nullopt;
    }
    return value;
}

// A list of texts read element by element: an element that is not a text is dropped alone (noted), so one
// bad entry among the tombstones does not bring back every sticky the user deleted.
std::optional<QStringList> textList(const QJsonObject& object, const QString& key, QStringList& dropped) {
    const auto array = field(object, key, &Json::Reader::optArray, dropped);
    if (!array)
        return std::nullopt;
    QStringList list;
    list.reserve(array->size());
    for (qsizetype i = 0; i < array->size(); ++i) {
        const QJsonValue element = array->at(i);
        if (element.isString())
            list.append(element.toString());
        else
            dropped << QStringLiteral("\"%1\" element %2 is not a text").arg(key).arg(i + 1);
    }
    return list;
}

// The same for a map of texts, entry by entry.
std::optional<QMap<QString, QString>> textMap(const QJsonObject& object, const QString& key,
                                              QStringList& dropped) {
    const auto members = field(object, key, &Json::Reader::optObject, dropped);
    if (!members)
        return std::nullopt;
    QMap<QString, QString> map;
    for (auto it = members->begin(); it != members->end(); ++it) {
        if (it->isString())
            map.insert(it.key(), it->toString());
        else
            dropped << QStringLiteral("\"%1\" entry \"%2\" is not a text").arg(key, it.key());
    }
    return map;
}

} // namespace

std::optional<State> State::fromJson(const QJsonObject& object, QString* error) {
    QStringList dropped;
    const auto text = [&](const char* key) {
        return field(object, QLatin1String(key), &Json::Reader::optString, dropped);
    };
    const auto flag = [&](const char* key) {
        return field(object, QLatin1String(key), &Json::Reader::optBool, dropped);
    };
    const auto texts = [&](const char* key) { return textList(object, QLatin1String(key), dropped); };
    State s;
    s.lastDigestAt = text("lastDigestAt");
    s.mailProvider = text("mailProvider");
    s.notesFolderIds = texts("notesFolderIds");
    s.notesFolderNames = textMap(object, QStringLiteral("notesFolderNames"), dropped);
    s.notesImportedFolders = texts("notesImportedFolders");
    s.notesSync = flag("notesSync");
    s.notesLastSync = text("notesLastSync");
    s.notesRemoved = texts("notesRemoved");
    s.stickiesSync = flag("stickiesSync");
    s.stickiesLastSync = text("stickiesLastSync");
    s.stickiesRemoved = texts("stickiesRemoved");
    s.screenshotLocationChosen = flag("screenshotLocationChosen");
    s.previousScreenshotLocationSaved = flag("previousScreenshotLocationSaved");
    s.previousScreenshotLocation = text("previousScreenshotLocation");
    if (auto digest = field(object, QStringLiteral("digestPending"), &Json::Reader::optObject, dropped)) {
        s.digestPending = MailPending::fromJson(*digest);
        if (!s.digestPending)
            dropped << QStringLiteral("\"digestPending\" cannot be read");
    }
    if (auto list = field(object, QStringLiteral("immediatePending"), &Json::Reader::optArray, dropped)) {
        // One record that cannot be read is dropped; the other mails still wait for their retry.
        QList<ImmediatePending> pending;
        bool whole = true;
        for (const auto& element : *list) {
            std::optional<ImmediatePending> one;
            if (element.isObject())
                one = ImmediatePending::fromJson(element.toObject());
            if (one)
                pending.append(*one);
            else
                whole = false;
        }
        if (!whole)
            dropped << QStringLiteral("\"immediatePending\" holds a record that cannot be read");
        s.immediatePending = pending;
    }
    s.requeuedOutboxFiles = texts("requeuedOutboxFiles");
    if (error)
        *error = dropped.join(QStringLiteral("; "));
    return s;
}

State loadState() {
    return readStateFile().state;
}

std::optional<State> loadStateIfReadable() {
    Loaded loaded = readStateFile();
    if (loaded.passing)
        return std::nullopt;
    return std::move(loaded.state);
}

bool saveState(const State& state) {
    std::lock_guard guard(stateLock());
    return saveLocked(state);
}

State updateState(const std::function<void(State&)>& change) {
    std::lock_guard guard(stateLock());
    const Loaded loaded = readStateFile();
    State state = loaded.state;
    change(state);
    // Not saved over a file read as empty because it could not be read, even when it can be by now: the
    // change would replace what it holds.
    if (loaded.passing)
        told("storage: state.json could not be read (" + loaded.error + "); left as it is, not replaced");
    else
        saveLocked(state);
    return state;
}

} // namespace Store
