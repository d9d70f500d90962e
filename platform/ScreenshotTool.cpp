/*
 * Describes each desktop's screenshot tool through a ScreenshotTool value whose kind picks every
 * answer. Reading and writing the save folder start from settingsFile(); groupIn() and keyIn()
 * then work on the bytes just read, so the group and key follow the form that file already uses.
 * IniText does the parsing and editing, and writeFileAtomically the replacement. Default folders
 * and file-name prefixes come from the tools' gettext catalogs, in the languages the tool itself
 * would pick.
 */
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

namespace {

// A missing file and an unreadable one both read as empty bytes, so callers cannot tell them
// apart; writeRaw checks whether the file exists on its own for that reason.
QByteArray readFile(const QString& path) {
    return FileRead::whole(path).value_or(QByteArray());
}

// The major version of the installed Spectacle, from its AppStream file; none when it is not installed.
std::optional<int> spectacleMajor() {
    // Only the first release element's leading number counts: version="24.02.1" gives 24. A
    // version without a dot after its digits does not match.
    static const QRegularExpression release(QStringLiteral("<release[^>]*version=\"(\\d+)\\."));
    // Data folders are tried in order, and within each the appdata name before the metainfo one;
    // the first file with a match wins.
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
    // A group header decides first: a line "[ImageSave]" means the new form even when the old key
    // is also in the file.
    if (newGroup.match(QString::fromUtf8(settings)).hasMatch())
        return true;
    // The old key, without the new group, means the old form.
    if (IniText::value(settings, QStringLiteral("Save"), QStringLiteral("defaultSaveLocation")))
        return false;
    // Debian 12 ships 22.12: without a sign of a later one, its form.
    return spectacleMajor().value_or(22) >= 24;
}

// The part of a file-name pattern before its date ("스크린샷 %s" gives "스크린샷").
std::optional<QString> prefixOf(const QString& pattern) {
    // "Screenshot from %s" gives "Screenshot"; a pattern without %s is taken whole, and one that
    // is blank before %s gives none.
    const qsizetype at = pattern.indexOf(QStringLiteral("%s"));
    const QString prefix = (at < 0 ? pattern : pattern.left(at)).trimmed();
    if (prefix.isEmpty())
        return std::nullopt;
    return prefix;
}

} // namespace

std::optional<QProcessEnvironment> ScreenshotTool::gnomeShellEnvironment() {
    return DesktopSession::shellEnvironment({QStringLiteral("gnome-shell")});
}

QStringList ScreenshotTool::languages() const {
    if (kind == ScreenshotToolKind::gnomeShell)
        if (const auto shell = gnomeShellEnvironment())
            return MessageCatalog::languagesOf(*shell);
    return MessageCatalog::languages();
}

// DesktopKind::other, like any value outside the switch, gives the default tool, whose kind is
// none.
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

// Built from the config home on each call. An empty path for GNOME and none makes canBeTold()
// false, which stops readRaw and writeRaw.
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

// Each of these reads the file again, so group() and key() can disagree when the file changes
// between the two calls; readRaw and writeRaw use the In forms on a single read instead.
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

// The same bytes give the group, the key and the value, so all three agree even when the file
// changes meanwhile.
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
    // Taken before the read, because an absent file and an empty one give the same bytes.
    const bool existed = QFileInfo::exists(path);
    const QByteArray before = readFile(path);
    const QByteArray after = IniText::withValue(before, groupIn(before), keyIn(before), raw);
    // An existing file whose text would not change counts as written and is left untouched; an
    // absent file whose edit is empty is handled just below and answers true.
    if (existed && after == before)
        return true;
    // A file that held nothing but our key goes again, as it was before we wrote it.
    if (after.isEmpty())
        return !existed || QFile::remove(path);
    // Creates the folders the file needs, such as the xfce4 folder under the config home for the
    // screenshooter.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The tool's file is not ours: where the user keeps it as a link (a dotfiles folder), the file it names
    // is the one replaced, and the link stays.
    const QFileInfo info(path);
    // A link to a regular file resolves to that file. A dangling link, or one to something that is
    // not a file, is replaced as a plain path.
    const QString target = info.isSymLink() && info.isFile() ? info.canonicalFilePath() : path;
    // An empty answer from writeFileAtomically means success.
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
        // Uses the same form test as the key, so a file in the new form, or a newer installed
        // version, gives the Screenshots subfolder.
        return spectacleNewForm(readFile(settingsFile())) ? Paths::picturesDir() + "/Screenshots"
                                                          : Paths::picturesDir();
    case ScreenshotToolKind::xfceScreenshooter:
        return Paths::picturesDir();
    case ScreenshotToolKind::none:
        break;
    }
    // Kind none ends here, with the Desktop.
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

// A raw value naming a missing folder falls back to the default, just as an absent one does.
QString ScreenshotTool::folderFor(const std::optional<QString>& raw) const {
    if (raw)
        if (const auto folder = existingFolder(*raw))
            return *folder;
    return defaultFolder();
}

QStringList ScreenshotTool::namePrefixes() const {
    std::optional<QString> pattern;
    // GNOME's pattern is looked up in the shell's own languages, the screenshooter's without a
    // language list; Spectacle and none get no pattern and so no prefix.
    if (kind == ScreenshotToolKind::gnomeShell) {
        const QStringList wanted = languages();
        // Later versions capitalise the English text.
        pattern = MessageCatalog::translate(QStringLiteral("gnome-shell"),
                                            QStringLiteral("Screenshot from %s"), wanted);
        // The lowercase form is tried first, the capitalised one only when the first has no
        // translation.
        if (!pattern)
            pattern = MessageCatalog::translate(QStringLiteral("gnome-shell"),
                                                QStringLiteral("Screenshot From %s"), wanted);
    } else if (kind == ScreenshotToolKind::xfceScreenshooter) {
        pattern =
            MessageCatalog::translate(QStringLiteral("xfce4-screenshooter"), QStringLiteral("Screenshot"));
    }
    // With no translation found the list stays empty.
    if (!pattern)
        return {};
    if (const auto prefix = prefixOf(*pattern))
        return {*prefix};
    return {};
}
