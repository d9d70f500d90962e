#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Store {

namespace {

std::mutex& stateLock() {
    static std::mutex mutex;
    return mutex;
}

Json::Value strings(const QStringList& list) {
    return Json::fromStrings(list);
}

// Reads "state.json": the record, or why it could not be decoded. A missing file is no error.
struct Loaded {
    State state;
    bool present = false;
    QString error;
};

Loaded readStateFile() {
    Loaded loaded;
    QFile file(stateURL());
    if (!file.exists())
        return loaded;
    loaded.present = true;
    if (!file.open(QIODevice::ReadOnly)) {
        loaded.error = file.errorString();
        return loaded;
    }
    auto object = Json::parseObject(file.readAll(), &loaded.error);
    if (!object)
        return loaded;
    if (auto state = State::fromJson(*object, &loaded.error))
        loaded.state = *state;
    return loaded;
}

// A file that does not decode is kept under a time-stamped name before anything replaces it, so its
// tombstones and pending mail can still be recovered. False when it could not be kept aside.
bool keepAsideIfDamaged() {
    const Loaded loaded = readStateFile();
    if (!loaded.present || loaded.error.isEmpty())
        return true;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = stateURL() + "." + stamp;
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = stateURL() + "." + stamp + "-" + QString::number(n);
    if (!QFile::rename(stateURL(), aside)) {
        log("storage: state.json could not be read (" + loaded.error + ") nor kept aside; not replaced");
        return false;
    }
    log("storage: state.json could not be read (" + loaded.error + "), kept as " +
        QFileInfo(aside).fileName());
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

std::optional<State> State::fromJson(const QJsonObject& object, QString* error) {
    Json::Reader r(object);
    State s;
    s.lastDigestAt = r.optString(QStringLiteral("lastDigestAt"));
    s.mailProvider = r.optString(QStringLiteral("mailProvider"));
    s.notesFolderIds = r.optStrings(QStringLiteral("notesFolderIds"));
    s.notesFolderNames = r.optStringMap(QStringLiteral("notesFolderNames"));
    s.notesImportedFolders = r.optStrings(QStringLiteral("notesImportedFolders"));
    s.notesSync = r.optBool(QStringLiteral("notesSync"));
    s.notesLastSync = r.optString(QStringLiteral("notesLastSync"));
    s.notesRemoved = r.optStrings(QStringLiteral("notesRemoved"));
    s.stickiesSync = r.optBool(QStringLiteral("stickiesSync"));
    s.stickiesLastSync = r.optString(QStringLiteral("stickiesLastSync"));
    s.stickiesRemoved = r.optStrings(QStringLiteral("stickiesRemoved"));
    s.screenshotLocationChosen = r.optBool(QStringLiteral("screenshotLocationChosen"));
    s.previousScreenshotLocationSaved = r.optBool(QStringLiteral("previousScreenshotLocationSaved"));
    s.previousScreenshotLocation = r.optString(QStringLiteral("previousScreenshotLocation"));
    if (auto digest = r.optObject(QStringLiteral("digestPending"))) {
        s.digestPending = MailPending::fromJson(*digest);
        if (!s.digestPending)
            r.fail(QStringLiteral("\"digestPending\" cannot be read"));
    }
    if (auto list = r.optArray(QStringLiteral("immediatePending"))) {
        QList<ImmediatePending> pending;
        for (const auto& element : *list) {
            std::optional<ImmediatePending> one;
            if (element.isObject())
                one = ImmediatePending::fromJson(element.toObject());
            if (!one) {
                r.fail(QStringLiteral("\"immediatePending\" holds a record that cannot be read"));
                break;
            }
            pending.append(*one);
        }
        s.immediatePending = pending;
    }
    s.requeuedOutboxFiles = r.optStrings(QStringLiteral("requeuedOutboxFiles"));
    if (!r.ok()) {
        if (error)
            *error = r.error();
        return std::nullopt;
    }
    return s;
}

State loadState() {
    return readStateFile().state;
}

bool saveState(const State& state) {
    std::lock_guard guard(stateLock());
    return saveLocked(state);
}

State updateState(const std::function<void(State&)>& change) {
    std::lock_guard guard(stateLock());
    State state = readStateFile().state;
    change(state);
    saveLocked(state);
    return state;
}

} // namespace Store
