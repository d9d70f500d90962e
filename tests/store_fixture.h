#pragma once
// A scratch data folder for store tests: dataDir points into a temporary folder, and the index and the move
// map start empty; everything is put back afterwards.

#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "foundation/Store.h"
#include "test_support.h"

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

struct ScratchStore {
    QTemporaryDir tmp;
    QString previous = dataDir();

    ScratchStore() {
        setDataDir(tmp.path() + "/data");
        Store::index().invalidate();
        StorageMoves::shared().reset();
    }
    ~ScratchStore() {
        setDataDir(previous);
        Store::index().invalidate();
        StorageMoves::shared().reset();
    }
    QString path(const QString& name) const { return tmp.path() + "/" + name; }
};

inline nlink_t linkCount(const QString& path) {
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_nlink : 0;
}

inline QDateTime utc(int y, int mo, int d, int h, int mi, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}
