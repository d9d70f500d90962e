#include "platform/ScreenshotTool.h"

#include "platform/AtomicFile.h"
#include "platform/FileRead.h"
#include "platform/IniText.h"
#include "platform/MessageCatalog.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray readFile(const QString& path) {
    return FileRead::whole(path).value_or(QByteArray());
}

// The major version of the installed Spectacle, from its AppStream file; none when it is not installed.
std::optional<int> spectacleMajor() {
    static const QRegularExpression release(QStringLiteral("<release[^>]*version=\"(\\d+)\\."));
    for (const QString& dir : Paths::dataDirs()) {
        for (const char* name : {"org.kde.spectacle.appdata.xml", "org.kde.spectacle.metainfo.xml"}) {
            const QByteArray text = readFile(dir + "/metainfo/" + name);
            const auto match = release.match(QString::fromUtf8(text));
            if (match.hasMatch())
                return match.captured(1).toInt();
        }
    }
    return std::nullopt;
}

// Spectacle 24.02 and later keep the folder as [ImageSave] imageSaveLocation, earlier ones as
// [Save] defaultSaveLocation.
bool spectacleNewForm(const QByteArray& settings) {
    static const QRegularExpression newGroup(QStringLiteral("^\\s*\\[ImageSave\\]\\s*$"),
                                             QRegularExpression::MultilineOption);
    if (newGroup.match(QString::fromUtf8(settings)).hasMatch())
        return true;
    if (IniText::value(settings, QStringLiteral("Save"), QStringLiteral("defaultSaveLocation")))
        return false;
    // Debian 12 ships 22.12: without a sign of a later one, its form.
    return spectacleMajor().value_or(22) >= 24;
}

// The part of a file-name pattern before its date ("스크린샷 %s" gives "스크린샷").
std::optional<QString> prefixOf(const QString& pattern) {
    const qsizetype at = pattern.indexOf(QStringLiteral("%s"));
    const QString prefix = (at < 0 ? pattern : pattern.left(at)).trimmed();
    if (prefix.isEmpty())
        return std::nullopt;
    return prefix;
}

// A process's environment, from /proc: a list of NUL-ended "NAME=value" entries.
std::optional<QProcessEnvironment> environmentOf(const QString& pid) {
    const auto bytes = FileRead::whole("/proc/" + pid + "/environ", nullptr, 1024 * 1024);
    if (!bytes)
        return std::nullopt;
    QProcessEnvironment environment;
    for (const QByteArray& entry : bytes->split('\0')) {
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0)
            environment.insert(QString::fromLocal8Bit(entry.left(equals)),
                               QString::fromLocal8Bit(entry.mid(equals + 1)));
    }
    return environment;
}

// Whether a shell's environment could be our session's: where both name a session bus (else a runtime
// folder), the same one. Another login of ours, a nested or a test compositor runs on a bus of its own.
bool sameSession(const QProcessEnvironment& shell) {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
        const QString key = QString::fromLatin1(name);
        const QString ours = qEnvironmentVariable(name);
        const QString theirs = shell.value(key);
        if (!ours.isEmpty() && !theirs.isEmpty())
            return ours == theirs;
    }
    return true;
}

} // namespace

std::optional<QProcessEnvironment> ScreenshotTool::gnomeShellEnvironment() {
    // The shell found last is asked first: the whole process table is read only when it went.
    static std::mutex lock;
    static QString lastPid;
    std::lock_guard guard(lock);
    const auto shellAt = [](const QString& pid) -> std::optional<QProcessEnvironment> {
        // Only our own processes: another user's shell (the login screen's) is not this session's.
        struct stat info {};
        if (::stat(QFile::encodeName("/proc/" + pid).constData(), &info) != 0 || info.st_uid != ::getuid())
            return std::nullopt;
        const auto comm = FileRead::whole("/proc/" + pid + "/comm", nullptr, 256);
        if (!comm || comm->trimmed() != "gnome-shell")
            return std::nullopt;
        const auto environment = environmentOf(pid);
        if (!environment || !sameSession(*environment))
            return std::nullopt;
        return environment;
    };
    if (!lastPid.isEmpty())
        if (auto environment = shellAt(lastPid))
            return environment;
    lastPid.clear();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool number = false;
        pid.toUInt(&number);
        if (!number)
            continue;
        if (auto environment = shellAt(pid)) {
            lastPid = pid;
            return environment;
        }
    }
    return std::nullopt;
}

QStringList ScreenshotTool::languages() const {
    if (kind == ScreenshotToolKind::gnomeShell)
        if (const auto shell = gnomeShellEnvironment())
            return MessageCatalog::languagesOf(*shell);
    return MessageCatalog::languages();
}

ScreenshotTool ScreenshotTool::forDesktop(DesktopKind desktop) {
    switch (desktop) {
    case DesktopKind::gnome:
        return {ScreenshotToolKind::gnomeShell};
    case DesktopKind::kde:
        return {ScreenshotToolKind::spectacle};
    case DesktopKind::xfce:
        return {ScreenshotToolKind::xfceScreenshooter};
    case DesktopKind::other:
        break;
    }
    return {};
}

QString ScreenshotTool::name() const {
    switch (kind) {
    case ScreenshotToolKind::gnomeShell:
        return QStringLiteral("gnome-shell");
    case ScreenshotToolKind::spectacle:
        return QStringLiteral("spectacle");
    case ScreenshotToolKind::xfceScreenshooter:
        return QStringLiteral("xfce4-screenshooter");
    case ScreenshotToolKind::none:
        break;
    }
    return QStringLiteral("none");
}

QString ScreenshotTool::settingsFile() const {
    switch (kind) {
    case ScreenshotToolKind::spectacle:
        return Paths::configHome() + "/spectaclerc";
    case ScreenshotToolKind::xfceScreenshooter:
        return Paths::configHome() + "/xfce4/xfce4-screenshooter";
    case ScreenshotToolKind::gnomeShell:
    case ScreenshotToolKind::none:
        break;
    }
    return {};
}

QString ScreenshotTool::group() const {
    return groupIn(readFile(settingsFile()));
}

QString ScreenshotTool::key() const {
    return keyIn(readFile(settingsFile()));
}

QString ScreenshotTool::groupIn(const QByteArray& settings) const {
    if (kind == ScreenshotToolKind::spectacle)
        return spectacleNewForm(settings) ? QStringLiteral("ImageSave") : QStringLiteral("Save");
    // The screenshooter writes its entries before any group.
    return {};
}

QString ScreenshotTool::keyIn(const QByteArray& settings) const {
    switch (kind) {
    case ScreenshotToolKind::spectacle:
        return spectacleNewForm(settings) ? QStringLiteral("imageSaveLocation")
                                          : QStringLiteral("defaultSaveLocation");
    case ScreenshotToolKind::xfceScreenshooter:
        return QStringLiteral("screenshot_dir");
    case ScreenshotToolKind::gnomeShell:
    case ScreenshotToolKind::none:
        break;
    }
    return {};
}

std::optional<QString> ScreenshotTool::readRaw() const {
    if (!canBeTold())
        return std::nullopt;
    const QByteArray settings = readFile(settingsFile());
    return IniText::value(settings, groupIn(settings), keyIn(settings));
}

bool ScreenshotTool::writeRaw(const std::optional<QString>& raw) const {
    if (!canBeTold())
        return false;
    const QString path = settingsFile();
    const bool existed = QFileInfo::exists(path);
    const QByteArray before = readFile(path);
    const QByteArray after = IniText::withValue(before, groupIn(before), keyIn(before), raw);
    if (existed && after == before)
        return true;
    // A file that held nothing but our key goes again, as it was before we wrote it.
    if (after.isEmpty())
        return !existed || QFile::remove(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The tool's file is not ours: where the user keeps it as a link (a dotfiles folder), the file it names
    // is the one replaced, and the link stays.
    const QFileInfo info(path);
    const QString target = info.isSymLink() && info.isFile() ? info.canonicalFilePath() : path;
    return writeFileAtomically(target, after).isEmpty();
}

QString ScreenshotTool::rawFor(const QString& folder) const {
    const QUrl url = QUrl::fromLocalFile(QDir::cleanPath(folder));
    // GIO reads an encoded address; KDE writes its addresses readable.
    return kind == ScreenshotToolKind::xfceScreenshooter ? url.toString(QUrl::FullyEncoded) : url.toString();
}

QString ScreenshotTool::defaultFolder() const {
    switch (kind) {
    case ScreenshotToolKind::gnomeShell:
        // GNOME Shell asks GLib for the pictures folder and takes home when GLib names none.
        return Paths::glibUserDir(QStringLiteral("PICTURES"), QStringLiteral("Pictures"))
                   .value_or(Paths::home()) +
               "/" +
               MessageCatalog::translate(QStringLiteral("gnome-shell"), QStringLiteral("Screenshots"),
                                         languages())
                   .value_or(QStringLiteral("Screenshots"));
    case ScreenshotToolKind::spectacle:
        return spectacleNewForm(readFile(settingsFile())) ? Paths::picturesDir() + "/Screenshots"
                                                          : Paths::picturesDir();
    case ScreenshotToolKind::xfceScreenshooter:
        return Paths::picturesDir();
    case ScreenshotToolKind::none:
        break;
    }
    return Paths::desktopDir();
}

std::optional<QString> ScreenshotTool::existingFolder(const QString& raw) {
    const QString text = raw.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    QString path = text;
    if (text.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)) {
        const QUrl url(text);
        if (!url.isValid() || !url.isLocalFile())
            return std::nullopt;
        path = url.toLocalFile();
    }
    if (!QDir::isAbsolutePath(path) || !QFileInfo(path).isDir())
        return std::nullopt;
    return QDir::cleanPath(path);
}

QString ScreenshotTool::folderFor(const std::optional<QString>& raw) const {
    if (raw)
        if (const auto folder = existingFolder(*raw))
            return *folder;
    return defaultFolder();
}

QStringList ScreenshotTool::namePrefixes() const {
    std::optional<QString> pattern;
    if (kind == ScreenshotToolKind::gnomeShell) {
        const QStringList wanted = languages();
        // Later versions capitalise the English text.
        pattern = MessageCatalog::translate(QStringLiteral("gnome-shell"),
                                            QStringLiteral("Screenshot from %s"), wanted);
        if (!pattern)
            pattern = MessageCatalog::translate(QStringLiteral("gnome-shell"),
                                                QStringLiteral("Screenshot From %s"), wanted);
    } else if (kind == ScreenshotToolKind::xfceScreenshooter) {
        pattern =
            MessageCatalog::translate(QStringLiteral("xfce4-screenshooter"), QStringLiteral("Screenshot"));
    }
    if (!pattern)
        return {};
    if (const auto prefix = prefixOf(*pattern))
        return {*prefix};
    return {};
}
