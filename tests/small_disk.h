#pragma once
// A small file system of the test's own (tmpfs, mounted where the test may mount: as root), filled up and
// freed on demand, for what the program does on a full disk. Unmounted, with all in it, when it goes.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

struct SmallDisk {
    QTemporaryDir mountPoint;
    bool mounted = false;

    explicit SmallDisk(int kilobytes = 4096) {
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0755";
        mounted = mountPoint.isValid() && ::mount("tmpfs", QFile::encodeName(mountPoint.path()).constData(),
                                                  "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallDisk() {
        if (mounted)
            ::umount2(QFile::encodeName(mountPoint.path()).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    QString path(const QString& name) const { return mountPoint.path() + "/" + name; }

    // Takes every free block into one hidden file; true when the disk is then full.
    bool fill() {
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
    void free() { QFile::remove(path(QStringLiteral(".filler"))); }
};
