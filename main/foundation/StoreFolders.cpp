#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "foundation/Store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Store {

QString resolveDir(const QString& dir, const std::optional<QString>& id) {
    if (dir.isEmpty() || exists(dir))
        return dir;
    QString current = dir;
    for (int step = 0; step < 8; ++step) {
        auto target = StorageMoves::shared().target(current);
        if (!target)
            target = StorageMoves::shared().target(QDir::cleanPath(current));
        if (!target)
            break;
        if (exists(*target))
            return *target;
        current = *target;
    }
    std::optional<QString> found;
    if (id && !id->isEmpty()) {
        found = index().dirIfBuilt(*id, std::nullopt);
    } else {
        const ItemNames::IdHint hint = ItemNames::idHint(QFileInfo(dir).fileName());
        found = index().dirIfBuilt(hint.full, hint.shortID);
    }
    if (found && exists(*found))
        return *found;
    return dir;
}

QString moveFolder(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from), target = QFile::encodeName(to);
    // A plain rename would silently replace an empty folder at the target.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return QString::fromLocal8Bit(std::strerror(errno));
    // A file system without the flag: check first, then rename.
    if (exists(to))
        return QString::fromLocal8Bit(std::strerror(EEXIST));
    if (::rename(source.constData(), target.constData()) == 0)
        return {};
    return QString::fromLocal8Bit(std::strerror(errno));
}

Item tidyFolder(const Item& item) {
    const QString current = item.dir;
    if (!isInNewLayout(current))
        return item;
    const QString wanted = ItemNames::folder(item, false);
    if (wanted == current || !exists(current))
        return item;
    const QString target = freeFolder(item);
    if (target == current)
        return item;
    const QFileInfo from(current), to(target);
    const auto failed = [&](const QString& error) {
        log("storage: rename failed " + from.fileName() + " → " + to.fileName() + ": " + error);
        return item;
    };
    if (!QDir().mkpath(to.absolutePath()))
        return failed(QStringLiteral("could not create the folder ") + to.absolutePath());
    if (const QString error = moveFolder(current, target); !error.isEmpty())
        return failed(error);
    StorageMoves::shared().add(current, target);
    StorageMoves::shared().saveAfterMove();
    index().remove(current);
    removeIfEmpty(from.absolutePath());
    log("storage: renamed " + from.fileName() + " → " + QFileInfo(to.absolutePath()).fileName() + "/" +
        to.fileName());
    return item.with(target);
}

void removeIfEmpty(const QString& dir) {
    const QString path = QDir::cleanPath(dir);
    QStringList kept = newRoots();
    kept << QDir::cleanPath(dataDir()) << QDir::cleanPath(itemsRoot());
    for (const QString& root : kept)
        if (path == QDir::cleanPath(root))
            return;
    const QStringList entries =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries)
        if (entry != QLatin1String(".DS_Store"))
            return;
    QFile::remove(path + "/.DS_Store");
    ::rmdir(QFile::encodeName(path).constData());
}

} // namespace Store
