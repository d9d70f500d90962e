#pragma once
// Small helpers shared by the tests: reading and writing whole files and reading the log back.

#include "foundation/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes the whole file, creating its folder first.
inline bool writeBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Everything logged so far, once the log queue has written it.
inline QString logText() {
    drainLog();
    return QString::fromUtf8(readAll(logURL()));
}
