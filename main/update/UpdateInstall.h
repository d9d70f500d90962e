#pragma once
// The installation steps after the download: digest, unpacking, checks of the new app folder, the swap
// script and its start. They run off the GUI thread.

#include "update/Updater.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The script that swaps the app folders once the running process has ended, and opens the result.
extern const char swapScript[];

namespace UpdateInstall {

// Bounds on what one archive may unpack to.
inline qint64 maxUnpackedBytes = qint64(2) * 1024 * 1024 * 1024;
inline qint64 maxUnpackedFiles = 200000;

// Unpacks a zip archive into folder: no absolute paths, no "..", nothing written through a symbolic link,
// at most the bounds above. False when anything was refused or failed.
bool unpack(const QString& zipPath, const QString& folder);

// The running application as the swap sees it.
struct Target {
    QString bundlePath;
    bool inAppFolder = false;
    QString bundleId;
    QString version;
    qint64 pid = 0;
    QString logPath;
    std::optional<QString> probe;
};
Target running();

// A fresh private folder for one attempt: the temporary folder + "Orvalin-update-" + an upper-case UUID.
QString newAttemptFolder();

// A fresh file in the temporary folder (made when missing) for one archive download.
QString downloadPath();

// Steps from the downloaded archive to the started swap script. The archive is hashed where it lies, then
// moved into the attempt's folder as "update.zip"; a failure before that move removes it. An archive refused
// on unpacking leaves only "update.zip" behind. Answers the failure reason, or none when the script runs;
// folder receives the attempt's folder once it was chosen.
std::optional<QString> installArchive(const Updater::Entry& entry, const QString& archive,
                                      const Target& target, QString* folder = nullptr);

// The two stand-ins the swap script calls by name: "open" starts an app folder's executable detached with
// the arguments after "--args"; "xattr" does nothing.
QByteArray openHelper(const QString& executableName);
QByteArray xattrHelper();

} // namespace UpdateInstall
