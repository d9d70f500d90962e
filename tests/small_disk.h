#pragma once
// A small file system of the test's own (tmpfs, mounted where the test may mount: as root), filled up and
// freed on demand, for what the program does on a full disk. Unmounted, with all in it, when it goes.
// Where no tmpfs can be mounted, the folder is a plain one and filling it makes the application's writers
// (the atomic writer and appends) fail below it as on a full disk; `mounted` is true either way once the
// folder exists, and `injected` tells which.

#include "platform/DiskFault.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

struct SmallDisk {
    QTemporaryDir mountPoint;
    bool mounted = false;
    bool injected = false;

    // inject: no tmpfs even where one could be mounted (tests of the fallback itself; also the whole test
    // when ORVALIN_TEST_INJECT_DISK_FAULT is set).
    explicit SmallDisk(int kilobytes = 4096, bool inject = false) {
        inject = inject || qEnvironmentVariableIsSet("ORVALIN_TEST_INJECT_DISK_FAULT");
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0755";
        mounted = !inject && mountPoint.isValid() &&
                  ::mount("tmpfs", QFile::encodeName(mountPoint.path()).constData(), "tmpfs", 0,
                          options.constData()) == 0;
        if (!mounted && mountPoint.isValid()) {
            injected = mounted = true;
            DiskFault::set(mountPoint.path(), -1);
        }
    }
    ~SmallDisk() {
        if (injected)
            DiskFault::clear();
        else if (mounted)
            ::umount2(QFile::encodeName(mountPoint.path()).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    QString path(const QString& name) const { return mountPoint.path() + "/" + name; }

    // Takes every free block into one hidden file; true when the disk is then full.
    bool fill() {
        if (injected) {
            DiskFault::set(mountPoint.path(), 0);
            return true;
        }
        const int fd = ::open(QFile::encodeName(path(QStringLiteral(".filler"))).constData(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray chunk(4096, 'x');
        for (;;) {
            const ssize_t written = ::write(fd, chunk.constData(), size_t(chunk.size()));
            if (written < 0 && errno == EINTR)
                continue;
            if (written > 0)
                continue;
            const bool full = written < 0 && errno == ENOSPC;
            ::close(fd);
            return full;
        }
    }
    // Gives the space back.
    void free() {
        if (injected)
            DiskFault::set(mountPoint.path(), -1);
        else
            QFile::remove(path(QStringLiteral(".filler")));
    }
};
