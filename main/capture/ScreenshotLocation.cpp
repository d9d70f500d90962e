/*
 * Keeps the raw screenshot-location setting behind one of three stores: a preferences file of the
 * program's own, the desktop screenshot tool's own setting, or a JSON file for the demo and tests.
 * store() picks the store on each call, and resolve() turns a raw value into an existing folder,
 * falling back to desktop(). apply() remembers the original raw value in Store state on the first
 * real change, writes the new value and only then records the choice. It can then move Desktop
 * screenshots into the new folder. restore() writes the remembered value back and forgets it.
 * displayPath() turns folders into the short names the window shows.
 */
#include "capture/ScreenshotLocation.h"

#include "capture/DesktopScreenshotMover.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/RepeatingFailure.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/AtomicFile.h"
#include "platform/FileRead.h"
#include "platform/Paths.h"
#include "platform/PrefsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <pwd.h>

const QString SystemScreenshotPrefs::appID = QStringLiteral("com.apple.screencapture");
const QString SystemScreenshotPrefs::key = QStringLiteral("location");

QString SystemScreenshotPrefs::path() {
    return Paths::configHome() + "/Orvalin/screencapture.json";
}

namespace {
// A fresh reader each time: another process may have changed the file.
FilePrefs screenshotPrefs() {
    return FilePrefs(SystemScreenshotPrefs::path(), [](const QString& line) { log(line); });
}
} // namespace

// The lambda returns whether the file could be read, so RepeatingFailure can report the start and
// end of a run of failures. The location is whatever the reader yields in either case.
std::optional<QString> SystemScreenshotPrefs::readLocation() {
    // Read every minute: a file that cannot be read is told when that starts and when it ends.
    static RepeatingFailure unreadable;
    std::optional<QString> location;
    unreadable.attempt(QStringLiteral("settings: screencapture.json"), [&] {
        const FilePrefs prefs = screenshotPrefs();
        location = prefs.string(key);
        return prefs.isReadable();
    });
    return location;
}

// An absent location removes the key instead of storing an empty text. The result is the reader's
// own report of whether its last write succeeded.
bool SystemScreenshotPrefs::writeLocation(const std::optional<QString>& location) {
    FilePrefs prefs = screenshotPrefs();
    if (location)
        prefs.set(key, *location);
    else
        prefs.removeObject(key);
    return prefs.lastWriteOk();
}

namespace {

const QString locationKey = QStringLiteral("location");

// The file's object of texts; a missing, unreadable or undecodable file is an empty object.
QJsonObject readObject(const QString& path) {
    const auto bytes = FileRead::whole(path);
    if (!bytes)
        return {};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    const QJsonObject object = doc.object();
    // A single non-text value makes the whole object count as empty, so readLocation's toString
    // never meets a number or an array.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return {};
    }
    return object;
}

} // namespace

// A plain path is turned into the tool's raw form by rawFor. A value already starting with "file:"
// in any case, such as a remembered original read back from the tool, goes to writeRaw unchanged,
// and so does none.
bool ToolScreenshotPrefs::writeLocation(const std::optional<QString>& location) {
    if (location && !location->startsWith(QStringLiteral("file:"), Qt::CaseInsensitive))
        return tool.writeRaw(tool.rawFor(*location));
    return tool.writeRaw(location);
}

FileScreenshotPrefs::FileScreenshotPrefs(QString url, bool fake) : url(std::move(url)), fake(fake) {}

// A present key gives its text, which may be empty; an absent key gives none. resolve() treats
// both as the default folder.
std::optional<QString> FileScreenshotPrefs::readLocation() {
    const QJsonObject object = readObject(url);
    if (!object.contains(locationKey))
        return std::nullopt;
    return object.value(locationKey).toString();
}

bool FileScreenshotPrefs::hasKey() const {
    return readObject(url).contains(locationKey);
}

// This reads, changes and writes the object back, so any other keys in the file survive. The
// writes counter goes up before the outcome is known, so failed writes are counted too.
bool FileScreenshotPrefs::writeLocation(const std::optional<QString>& location) {
    QJsonObject object = readObject(url);
    if (location)
        object.insert(locationKey, *location);
    else
        object.remove(locationKey);
    ++writes;
    // The folder is created first so that a write into a data folder that does not exist yet can
    // succeed.
    QDir().mkpath(QFileInfo(url).absolutePath());
    // Compact, slashes escaped as the system's own writer does.
    return writeFileAtomically(url, Json::Encoder{false, false, true}.encode(Json::fromQt(object))).isEmpty();
}

namespace ScreenshotLocation {

namespace {

QString standardized(const QString& path) {
    return QDir::cleanPath(path);
}

// Standardised, with the symbolic links of its existing part resolved.
QString resolvedPath(const QString& path) {
    QString head = standardized(path);
    QStringList tail;
    for (;;) {
        const QString canonical = QFileInfo(head).canonicalFilePath();
        if (!canonical.isEmpty())
            return tail.isEmpty() ? canonical
                                  : QDir::cleanPath(canonical + "/" + tail.join(QLatin1Char('/')));
        const qsizetype slash = head.lastIndexOf(QLatin1Char('/'));
        if (slash < 0 || head == QLatin1String("/"))
            return standardized(path);
        tail.prepend(head.mid(slash + 1));
        // A slash at index 0 means the parent is the root, so head becomes "/" rather than an
        // empty text.
        head = slash == 0 ? QStringLiteral("/") : head.left(slash);
    }
}

// A leading tilde against the real user's home, as the shell does; "~name" against that user's.
QString expandTilde(const QString& raw) {
    // "~" and "~/Pics" use QDir::homePath(), giving the home and the home plus "/Pics".
    // "~name/Pics" uses the passwd entry's home. An unknown user is returned as typed.
    if (!raw.startsWith(QLatin1Char('~')))
        return raw;
    const qsizetype slash = raw.indexOf(QLatin1Char('/'));
    const QString user = raw.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : raw.mid(slash);
    if (user.isEmpty())
        return QDir::homePath() + rest;
    const passwd* entry = ::getpwnam(user.toLocal8Bit().constData());
    if (!entry || !entry->pw_dir)
        return raw;
    return QFile::decodeName(entry->pw_dir) + rest;
}

// Under a test's home or in the demo, tool() gives no tool, and home(), desktop() and
// recommended() use fixed folders under home().
bool overridden() {
    return homeOverride.has_value() || isDemo();
}

} // namespace

// An empty ScreenshotTool is returned whenever a substitute store is set or overridden() holds, so
// the real tool's setting is never read there.
ScreenshotTool tool() {
    if (storeOverride || overridden())
        return {};
    return ScreenshotTool::current();
}

// The checks run in order: the substitute store, then the demo file (fake), then a tool that can
// be told where to save, else the program's own preferences file. A new object is made each call,
// so apply() and restore() fetch it once and keep it.
std::shared_ptr<ScreenshotPrefStore> store() {
    if (storeOverride)
        return storeOverride;
    if (isDemo())
        return std::make_shared<FileScreenshotPrefs>(dataDir() + "/demo-screencapture.json", true);
    const ScreenshotTool desktopTool = tool();
    if (desktopTool.canBeTold())
        return std::make_shared<ToolScreenshotPrefs>(desktopTool);
    return std::make_shared<SystemScreenshotPrefs>();
}

QString home() {
    if (homeOverride)
        return *homeOverride;
    if (isDemo())
        return dataDir() + "/demo-home";
    return Paths::home();
}

// A tool that cannot be told (GNOME) always saves to its default folder, so that folder is the
// default.
QString desktop() {
    if (overridden())
        return home() + "/Desktop";
    const ScreenshotTool desktopTool = tool();
    if (!desktopTool.canBeTold())
        return desktopTool.defaultFolder();
    // Once we changed the tool's setting, its own folder is the one it had before.
    const Store::State state = Store::loadState();
    return desktopTool.folderFor(state.previousScreenshotLocationSaved == true
                                     ? state.previousScreenshotLocation
                                     : desktopTool.readRaw());
}

// Under GNOME's shell the tool's own folder is offered, so choosing it needs no watching or
// moving.
QString recommended() {
    if (overridden())
        return home() + "/Pictures/Screenshots";
    const ScreenshotTool desktopTool = tool();
    if (desktopTool.kind == ScreenshotToolKind::gnomeShell)
        return desktopTool.defaultFolder();
    // The name GNOME gives the same folder, so that the folder made is the one the window names.
    return Paths::picturesDir() + (isKorean() ? QStringLiteral("/스크린샷") : QStringLiteral("/Screenshots"));
}

// None comes back both when no tool is known and when the tool can be told where to save.
std::optional<QString> untoldToolFolder() {
    const ScreenshotTool desktopTool = tool();
    if (desktopTool.kind == ScreenshotToolKind::none || desktopTool.canBeTold())
        return std::nullopt;
    return desktopTool.defaultFolder();
}

bool isFake() {
    return store()->isFake();
}

QString currentFolder() {
    return resolve(store()->readLocation());
}

// Unlike resolve(), this does not check that the folder exists. A "file:" address that is not a
// local file gives none, and any other text is only tilde-expanded.
std::optional<QString> chosenFolder() {
    const std::optional<QString> raw = store()->readLocation();
    if (!raw || raw->isEmpty())
        return std::nullopt;
    if (raw->startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)) {
        const QString path = QUrl(*raw).toLocalFile();
        return path.isEmpty() ? std::nullopt : std::optional<QString>(QDir::cleanPath(path));
    }
    return expandTilde(*raw);
}

// None, an empty text, a missing folder and a "file:" address with no existing folder all fall
// back to desktop(). For example, "~/Shots" that does not exist is logged and gives desktop().
QString resolve(const std::optional<QString>& raw) {
    if (!raw || raw->isEmpty())
        return desktop();
    if (raw->startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)) {
        // A screenshot tool's own address for its folder.
        if (const auto folder = ScreenshotTool::existingFolder(*raw))
            return *folder;
    } else if (const QString path = expandTilde(*raw); QFileInfo(path).isDir()) {
        return path;
    }
    log("screencapture location '" + *raw + "' is not a folder, using Desktop");
    return desktop();
}

// Both sides go through resolvedPath, so a symbolic link and its target compare equal, while parts
// that do not exist are compared as cleaned text.
bool same(const QString& a, const QString& b) {
    return resolvedPath(a) == resolvedPath(b);
}

// The first matching check wins. With home "/home/u", "/home/u/Pictures/Screenshots" shows as
// "~/Pictures/Screenshots" in English and as its components joined by " › " in Korean. A folder
// outside home shows as its cleaned full path.
QString displayPath(const QString& folder) {
    // Under a stand-in home (a test's override, the demo's own) the two folders the window offers keep fixed
    // names, whatever the machine's XDG folders are called.
    if (overridden() && same(folder, recommended()))
        return T("사진 › 스크린샷", "~/Pictures/Screenshots");
    if (overridden() && same(folder, home() + "/Desktop"))
        return T("바탕화면", "~/Desktop");
    // Only the Desktop itself is called so: a tool's default folder elsewhere shows as its path.
    if (isKorean() && same(folder, Paths::desktopDir()))
        return QStringLiteral("바탕화면");
    // Elsewhere the folders' own names, as the file manager shows them.
    const QString path = standardized(folder);
    const QString base = standardized(home());
    // The trailing slash keeps a sibling such as "/home/u2" from counting as under "/home/u", and
    // it also excludes the home itself.
    if (!path.startsWith(base + "/"))
        return path;
    const QString rest = path.mid(base.size() + 1);
    if (!isKorean())
        return "~/" + rest;
    return rest.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QStringLiteral(" › "));
}

} // namespace ScreenshotLocation

namespace ScreenshotLocation {

namespace {

// Used only in log lines, so an absent key is spelled out there.
QString rawText(const std::optional<QString>& raw) {
    return raw ? *raw : QStringLiteral("(no key = Desktop)");
}

QString fakeNote(const ScreenshotPrefStore& prefs) {
    return prefs.isFake() ? QStringLiteral(" [demo/fake store, system untouched]") : QString();
}

} // namespace

// An unreadable state and a missing field both count as not chosen here. Only chosen() keeps the
// unreadable case apart.
bool isChosen() {
    return Store::loadState().screenshotLocationChosen.value_or(false);
}

std::optional<bool> chosen() {
    const std::optional<Store::State> state = Store::loadStateIfReadable();
    if (!state)
        return std::nullopt;
    return state->screenshotLocationChosen.value_or(false);
}

bool changedBefore() {
    return Store::loadState().previousScreenshotLocationSaved.value_or(false);
}

namespace {
const QString toolFolderKeptKey = QStringLiteral("toolFolderKept");
} // namespace

// The flag lives in the same screencapture.json file as SystemScreenshotPrefs' location.
bool toolFolderKept() {
    return screenshotPrefs().boolean(toolFolderKeptKey).value_or(false);
}

void setToolFolderKept(bool kept) {
    // Written only where it changes: elsewhere the file stays as the setting left it (or absent).
    if (toolFolderKept() == kept)
        return;
    FilePrefs prefs = screenshotPrefs();
    // False is stored as an absent key, so the file only gains the key while it is true.
    if (kept)
        prefs.set(toolFolderKeptKey, true);
    else
        prefs.removeObject(toolFolderKeptKey);
}

// The order matters. The current state and raw value are read first, the setting is written, and
// Store state is updated only after a successful write, so a failure leaves both as they were.
ApplyResult apply(const Choice& choice, bool moveDesktopScreenshots) {
    const std::shared_ptr<ScreenshotPrefStore> prefs = store();
    const Store::State loaded = Store::loadState();
    const std::optional<QString> raw = prefs->readLocation();

    const bool collect = choice.kind == Choice::Kind::Collect;
    const QString target = collect ? choice.folder : desktop();
    // The collect folder is created before the comparison, so that resolvedPath can canonicalise
    // it like the folder in force.
    if (collect)
        QDir().mkpath(target);
    // Unchanged means the folder in force already resolves to the target. Nothing is written then,
    // but the choice is still recorded below.
    const bool unchanged = same(resolve(raw), target);

    ApplyResult result;
    result.folder = target;
    std::optional<bool> saved = loaded.previousScreenshotLocationSaved;
    std::optional<QString> previous = loaded.previousScreenshotLocation;
    if (unchanged) {
        log("screenshot location: unchanged (" + target + ")");
    } else {
        // Only the first change remembers the raw value. Later changes keep the original, so
        // restore() always returns to the value from before any change.
        if (saved != true) {
            previous = raw;
            saved = true;
            log("screenshot location: remembered original " + rawText(raw));
        }
        bool ok = false;
        // For example, if the original was no key, collecting into "/x" writes "/x" and remembers
        // none. Choosing the Desktop later writes none, removing the key, and forgets the
        // original.
        if (!collect && same(resolve(previous), desktop())) {
            // Back to the Desktop exactly as it was: the remembered value itself, no key when there was none.
            ok = prefs->writeLocation(previous);
            previous.reset();
            saved.reset();
        } else {
            ok = prefs->writeLocation(target);
        }
        if (!ok) {
            // Nothing changed: the remembered original and the user's decision stay as they were.
            log("screenshot location: could not write " + target + fakeNote(*prefs));
            result.writeFailed = true;
            return result;
        }
        log("screenshot location: " + rawText(raw) + " → " + target + fakeNote(*prefs));
        result.wrote = true;
    }

    // The choice is marked as made even when nothing was written, so the first-run window is not
    // offered again.
    Store::updateState([&](Store::State& state) {
        state.screenshotLocationChosen = true;
        state.previousScreenshotLocationSaved = saved;
        state.previousScreenshotLocation = previous;
    });

    // Moving happens only when collecting into a folder other than the default, so files are never
    // moved onto themselves.
    if (moveDesktopScreenshots && collect && !same(target, desktop())) {
        const DesktopScreenshotMover::Result moved = DesktopScreenshotMover::move(desktop(), target);
        result.moved = int(moved.moved.size());
        result.moveFailed = moved.failed;
        result.memosUpdated = moved.memosUpdated;
    }
    return result;
}

// Gives none when no original is remembered or the write fails. On success the memory is cleared
// and the restored raw value is resolved to a folder.
std::optional<QString> restore() {
    const Store::State loaded = Store::loadState();
    if (loaded.previousScreenshotLocationSaved != true)
        return std::nullopt;
    const std::shared_ptr<ScreenshotPrefStore> prefs = store();
    const std::optional<QString> previous = loaded.previousScreenshotLocation;
    if (!prefs->writeLocation(previous)) {
        // The original stays remembered, so that restoring can be tried again.
        log("screenshot location: could not restore " + rawText(previous) + fakeNote(*prefs));
        return std::nullopt;
    }
    log("screenshot location: restored → " +
        (previous ? *previous : QStringLiteral("(key removed = Desktop)")) + fakeNote(*prefs));
    Store::updateState([](Store::State& state) {
        state.screenshotLocationChosen = true;
        state.previousScreenshotLocationSaved.reset();
        state.previousScreenshotLocation.reset();
    });
    return resolve(previous);
}

} // namespace ScreenshotLocation
