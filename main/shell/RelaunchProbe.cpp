/*
 * Builds one line describing the running copy (UTC time, bundle id, version, build or "?", bundle
 * path, process id) and writes it to a file, appending when the file exists and opens, else
 * writing it atomically.
 */
#include "shell/RelaunchProbe.h"

#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/AtomicFile.h"
#include "platform/BundleInfo.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <unistd.h>

namespace RelaunchProbe {

QString line() {
    const BundleInfo& bundle = BundleInfo::main();
    return msFormat(QDateTime::currentDateTimeUtc()) + " relaunched " + bundleID() + " " + appVersion() +
           " build " + bundle.value(QStringLiteral("CFBundleVersion")).value_or(QStringLiteral("?")) +
           " at " + bundle.bundlePath + " pid " + QString::number(::getpid()) + "\n";
}

void write(const QString& path) {
    const QByteArray bytes = line().toUtf8();
    QFile file(path);
    // A missing file, or one that will not open for appending, falls through to the atomic write
    // of this line alone.
    if (QFile::exists(path) && file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.write(bytes);
        file.close();
        return;
    }
    writeFileAtomically(path, bytes); // a failure is ignored: the probe line is best effort
}

} // namespace RelaunchProbe
