// Verified installation: the archive's digest, its unpacking, the checks of the new app folder, and the
// swap script that replaces the app folder after this process has ended.

#include "update/UpdateInstall.h"

#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/AtomicFile.h"
#include "platform/BundleInfo.h"
#include "platform/ChildProcess.h"
#include "platform/FileTree.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Started detached with target, new folder, pid, log file and probe as $1 to $5. It polls every
// 0.2 s until the pid is gone. It then moves the old app folder to target.old-<script pid> and
// moves the new one in, removing the old copy only after that succeeds. If moving in fails, it
// puts the old copy back. Each outcome is one timestamped line appended to the log. Either way it
// starts the app at target, with --relaunch-probe when a probe path was given.
const char swapScript[] =
    "#!/bin/sh\n"
    "target=\"$1\"; new=\"$2\"; pid=\"$3\"; logfile=\"$4\"; probe=\"$5\"\n"
    "say() { printf '%s swap.sh: %s\\n' \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" \"$1\" >> \"$logfile\"; }\n"
    "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.2; done\n"
    "aside=\"$target.old-$$\"\n"
    "if mv \"$target\" \"$aside\"; then\n"
    "  if mv \"$new\" \"$target\"; then\n"
    "    rm -rf \"$aside\"\n"
    "    xattr -dr com.apple.quarantine \"$target\" 2>/dev/null\n"
    "    say \"replaced the app\"\n"
    "  else\n"
    "    rm -rf \"$target\"\n"
    "    if mv \"$aside\" \"$target\"; then say \"FAILED to move the new app in, put the old one back\"\n"
    "    else say \"FAILED to move the new app in and to put the old one back, it is at $aside\"; fi\n"
    "  fi\n"
    "else\n"
    "  say \"FAILED to move the old app aside, left it in place\"\n"
    "fi\n"
    "if [ -n \"$probe\" ]; then\n"
    "  open -n -g \"$target\" --args --relaunch-probe \"$probe\"\n"
    "else\n"
    "  open \"$target\"\n"
    "fi\n";

namespace UpdateInstall {

namespace {

// A name inside the archive that stays inside the folder: relative, no ".." piece.
bool staysInside(const std::string& name) {
    // Empty and absolute names are refused at once; the loop then checks each slash-separated
    // piece.
    if (name.empty() || name.front() == '/')
        return false;
    size_t start = 0;
    // Using <= means the piece after the last slash is checked too: "a/../b" gives "a", "..", "b"
    // and is refused, while "a/b/" ends in an empty piece and "..x" is an ordinary name.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

bool writeExecutable(const QString& path, const QByteArray& bytes) {
    // writeFileAtomically reports failure as a non-empty string; the mode is set after the write,
    // so 0755 applies to the file in its final place.
    if (!writeFileAtomically(path, bytes).isEmpty())
        return false;
    return ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

// 64 lower-case hexadecimal digits, read from the file in pieces; none when it cannot be read.
std::optional<QString> fileSha256Hex(const QString& path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Either failure gives none, which installArchive reports as a failed download.
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

// Everything in folder except the entry named keep.
void removeAllBut(const QString& folder, const QString& keep) {
    // Hidden and system entries are listed too, so nothing but keep survives; "." and ".." are
    // left out, so the folder itself stays.
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names)
        if (name != keep)
            removeTree(folder + "/" + name);
}

QString shellQuoted(const QString& text) {
    QString quoted = text;
    // Each quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s', one shell
    // word whatever the text holds.
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

} // namespace

bool unpack(const QString& zipPath, const QString& folder) {
    // An empty canonical path means the folder does not exist; every entry is written under this
    // resolved path.
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty())
        return false;
    // Names in the archive are UTF-8 and so is the file system; this thread reads them as such whatever the
    // process locale, or a name outside ASCII would refuse the whole archive.
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    // uselocale changes only this thread; previous is restored at the end, and without a C.UTF-8
    // locale the thread's locale is left as it was.
    const locale_t previous = utf8 ? uselocale(utf8) : locale_t(0);
    archive* in = archive_read_new();
    archive_read_support_format_zip(in);
    archive* out = archive_write_disk_new();
    // Names are checked below before the folder is put in front of them, so absolute-path refusal would
    // refuse everything; the other two guards work on the final path.
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // 65536 is the read block size; a failed open skips the loop, and both handles are still
    // closed and freed before false is returned.
    bool ok = archive_read_open_filename(in, QFile::encodeName(zipPath).constData(), 65536) == ARCHIVE_OK;
    qint64 files = 0;
    qint64 bytes = 0;
    const std::string prefix = QFile::encodeName(root).toStdString() + "/";
    archive_entry* entry = nullptr;
    while (ok) {
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF)
            break;
        // A warning (such as a name the locale cannot spell) is no refusal; the checks below decide.
        if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) || ++files > maxUnpackedFiles) {
            ok = false;
            break;
        }
        // Only regular files, directories and symbolic links pass; any other entry type refuses
        // the whole archive.
        const mode_t type = archive_entry_filetype(entry);
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        if ((type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) || !staysInside(name)) {
            ok = false;
            break;
        }
        // Each name gets the canonical folder in front, so it is written under that folder. A hard
        // link's target gets the same check and the same prefix.
        archive_entry_copy_pathname(entry, (prefix + name).c_str());
        if (const char* link = archive_entry_hardlink(entry)) {
            const std::string target = link;
            if (!staysInside(target)) {
                ok = false;
                break;
            }
            archive_entry_copy_hardlink(entry, (prefix + target).c_str());
        }
        if (const int w = archive_write_header(out, entry); w != ARCHIVE_OK && w != ARCHIVE_WARN) {
            ok = false;
            break;
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int d;
        // Each block is counted before it is written. Because bytes sums over all entries,
        // maxUnpackedBytes limits the whole archive, not one file. An entry ends normally with
        // ARCHIVE_EOF; forcing ARCHIVE_FATAL makes the check after the loop fail.
        while ((d = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
            bytes += qint64(size);
            if (bytes > maxUnpackedBytes ||
                archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
                d = ARCHIVE_FATAL;
                break;
            }
        }
        if (d != ARCHIVE_EOF || archive_write_finish_entry(out) != ARCHIVE_OK)
            ok = false;
    }
    // Close runs even after a failure so the writer finishes its pending work, and a failure here
    // still refuses the archive.
    if (archive_write_close(out) != ARCHIVE_OK)
        ok = false;
    archive_write_free(out);
    archive_read_free(in);
    if (utf8) {
        uselocale(previous);
        freelocale(utf8);
    }
    return ok;
}

// Called before the download starts, so the background install works from this snapshot of the
// running app, including the probe path of a headless run.
Target running() {
    const BundleInfo& bundle = BundleInfo::main();
    Target target;
    target.bundlePath = bundle.bundlePath;
    target.inAppFolder = bundle.inAppFolder;
    target.bundleId = bundleID();
    target.version = appVersion();
    target.pid = QCoreApplication::applicationPid();
    target.logPath = logURL();
    target.probe = Updater::relaunchProbeLog;
    return target;
}

QString newAttemptFolder() {
    // The random UUID makes each name new. downloadPath and installArchive each call this, so the
    // download and the unpacking folder get different names.
    return QDir::tempPath() + "/Orvalin-update-" +
           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QByteArray openHelper(const QString& executableName) {
    // Written into the attempt folder as "open", which the swap script finds first on its PATH. %1
    // becomes the shell-quoted executable name, so the program path stays one word even with
    // spaces.
    return QStringLiteral(
               "#!/bin/sh\n"
               "# open [-n] [-g] APP [--args ARGUMENTS...]: starts the app folder's program detached.\n"
               "while [ $# -gt 0 ]; do\n"
               "  case \"$1\" in\n"
               "    -n|-g) shift ;;\n"
               "    *) break ;;\n"
               "  esac\n"
               "done\n"
               "[ $# -gt 0 ] || exit 1\n"
               "app=\"$1\"; shift\n"
               "if [ \"$1\" = \"--args\" ]; then shift; fi\n"
               "program=\"$app/Contents/MacOS/\"%1\n"
               "# A session of its own: closing the terminal of a headless run leaves it running.\n"
               "if command -v setsid >/dev/null 2>&1; then\n"
               "  setsid \"$program\" \"$@\" </dev/null >/dev/null 2>&1 &\n"
               "else\n"
               "  \"$program\" \"$@\" </dev/null >/dev/null 2>&1 &\n"
               "fi\n")
        .arg(shellQuoted(executableName))
        .toUtf8();
}

QByteArray xattrHelper() {
    // Written as "xattr" beside the swap script, so the script's quarantine call runs this and
    // succeeds without doing anything.
    return "#!/bin/sh\n# Extended attributes play no part here.\nexit 0\n";
}

QString downloadPath() {
    // Private to this user; an error shows when the download is written.
    ::mkdir(QFile::encodeName(QDir::tempPath()).constData(), 0700);
    return newAttemptFolder() + ".zip";
}

std::optional<QString> installArchive(const Updater::Entry& entry, const QString& archive,
                                      const Target& target, QString* folderOut) {
    // The checks run in this order: digest, move into a fresh private folder, unpack, the new app
    // folder, the running app folder, helper scripts, launch. A returned text is the failure
    // reason; none means the swap script was started.
    const std::optional<QString> digest = fileSha256Hex(archive);
    if (!digest) {
        QFile::remove(archive);
        return QStringLiteral("download");
    }
    // The digest is lower-case hex, so the feed's value is lowered before comparing; a mismatch
    // reports the digest that was found.
    if (*digest != entry.sha256.toLower()) {
        QFile::remove(archive);
        return QStringLiteral("sha256 mismatch ") + *digest;
    }

    const QString folder = newAttemptFolder();
    if (folderOut)
        *folderOut = folder;
    // Private to this user; an error shows in the next step.
    ::mkdir(QFile::encodeName(QDir::tempPath()).constData(), 0700);
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    const QString zipPath = folder + "/update.zip";
    // Both paths come from newAttemptFolder under the temporary folder; if the move fails, the
    // download is removed.
    if (!QFile::rename(archive, zipPath)) {
        QFile::remove(archive);
        return QStringLiteral("write");
    }

    const bool unpacked = unpack(zipPath, folder);
    const QString newBundle = folder + "/" + Updater::appName(target.bundleId);
    const QFileInfo newInfo(newBundle);
    // BundleInfo is read from a path inside the new folder's Contents/MacOS, as forExecutable
    // takes an executable's path.
    const BundleInfo fresh = BundleInfo::forExecutable(newBundle + "/Contents/MacOS/x");
    const QString executable = fresh.value(QStringLiteral("CFBundleExecutable")).value_or(QString());
    // Only letters, digits, dot, underscore, space and hyphen are allowed, so no slash can lead
    // out of Contents/MacOS. "." and ".." match the pattern and are refused separately.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9._ -]+$"));
    const bool executableOk = plainName.match(executable).hasMatch() && executable != u"." &&
                              executable != u".." &&
                              QFileInfo(newBundle + "/Contents/MacOS/" + executable).isFile();
    // The new app folder must be a real directory, not a link, with an Info.plist, the running
    // app's identifier, exactly the feed's version and an existing executable file.
    if (!unpacked || !newInfo.isDir() || newInfo.isSymLink() ||
        !QFileInfo(newBundle + "/Contents/Info.plist").isFile() || fresh.identifier() != target.bundleId ||
        fresh.value(QStringLiteral("CFBundleShortVersionString")) != entry.version || !executableOk) {
        // A refused archive may have unpacked gigabytes; only the archive itself stays.
        removeAllBut(folder, QStringLiteral("update.zip"));
        return QStringLiteral("unzip/version");
    }

    // Only a real app folder is replaced, never whatever folder a loose program sits in.
    if (!target.inAppFolder || !QFileInfo(target.bundlePath + "/Contents/Info.plist").isFile())
        return QStringLiteral("not an app folder ") + target.bundlePath;
    const QString parent = QFileInfo(target.bundlePath).absolutePath();
    // Both mv steps of the swap script create and remove entries in the parent folder, so it must
    // be writable here.
    if (::access(QFile::encodeName(parent).constData(), W_OK) != 0)
        return QStringLiteral("not writable ") + target.bundlePath;

    const QString scriptPath = folder + "/swap.sh";
    if (!writeFileAtomically(scriptPath, QByteArray(swapScript)).isEmpty() ||
        !writeExecutable(folder + "/open", openHelper(executable)) ||
        !writeExecutable(folder + "/xattr", xattrHelper()))
        return QStringLiteral("script");

    // The script's "open" and "xattr" are the helpers beside it. Detached: it waits for this program to end.
    const QString path = qEnvironmentVariable("PATH", QStringLiteral("/usr/bin:/bin"));
    // The arguments are in the order of the swap script's $1 to $5; an empty probe makes it use
    // plain open. The attempt folder comes first on PATH, so open and xattr resolve to the
    // helpers.
    if (ChildProcess::startDetached(QStringLiteral("/bin/sh"),
                                    {scriptPath, target.bundlePath, newBundle, QString::number(target.pid),
                                     target.logPath, target.probe.value_or(QString())},
                                    {{QStringLiteral("PATH"), folder + ":" + path}}))
        return QStringLiteral("launch script");
    log(QStringLiteral("update ") + target.version + " -> " + entry.version + " swapping");
    return std::nullopt;
}

} // namespace UpdateInstall
