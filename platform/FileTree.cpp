#include "platform/FileTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

bool removeEntry(int parent, const char* name);

// Empties the open folder; every entry is named relative to it, so a folder swapped for a link midway is
// never walked through.
bool removeInside(int folder) {
    const int listed = ::dup(folder);
    if (listed < 0)
        return false;
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        ::close(listed);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    bool ok = true;
    for (const std::string& name : names)
        ok = removeEntry(folder, name.c_str()) && ok;
    return ok;
}

// A folder opened without following a link; one that shuts its owner out is opened up first.
int openFolder(int parent, const char* name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, flags);
    if (fd < 0 && errno == EACCES) {
        // Through the descriptor of the very folder that was checked, not through its name again.
        const int place = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (place >= 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(place);
            ::chmod(self.c_str(), 0700);
            ::close(place);
            fd = ::openat(parent, name, flags);
        }
    }
    if (fd >= 0) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmod(fd, (info.st_mode & 07777) | S_IRWXU);
    }
    return fd;
}

bool removeEntry(int parent, const char* name) {
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    const int folder = openFolder(parent, name);
    if (folder >= 0) {
        removeInside(folder);
        ::close(folder);
    }
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

} // namespace

bool removeTree(const QString& path) {
    const QString clean = QDir::cleanPath(path);
    if (clean.isEmpty() || clean == u"/" || clean == u"." || clean == u"..")
        return false;
    const qsizetype slash = clean.lastIndexOf(u'/');
    const QString parent = slash < 0    ? QStringLiteral(".")
                           : slash == 0 ? QStringLiteral("/")
                                        : clean.left(slash);
    const QByteArray name = QFile::encodeName(clean.mid(slash + 1));
    if (name == "." || name == "..")
        return false;
    // The folders leading to the tree may be links (a data folder under a linked home); only the tree is
    // never followed.
    const int folder = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return errno == ENOENT;
    const bool removed = removeEntry(folder, name.constData());
    ::close(folder);
    return removed;
}

namespace {

// Past this many links the kernel gives up (ELOOP): nothing is reached.
constexpr int maxLinks = 40;

QString parentOf(const QString& folder) {
    const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : folder.left(slash);
}

QString resolvedFrom(const QString& path, int& links) {
    const QString absolute = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + "/" + path;
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString done = QStringLiteral("/");
    bool existing = true;
    for (const QString& part : parts) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // What is done holds no link: its parent is the one the kernel goes to.
            done = parentOf(done);
            continue;
        }
        const QString next = (done == QLatin1String("/") ? done : done + "/") + part;
        if (!existing) {
            done = next;
            continue;
        }
        struct stat info;
        if (::lstat(QFile::encodeName(next).constData(), &info) != 0) {
            done = next;
            existing = false;
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            if (++links > maxLinks)
                return {};
            // Followed as written (a ".." in it after a link goes where the kernel goes), also when its
            // target is missing: making the path would make that target.
            char target[4096];
            const ssize_t size = ::readlink(QFile::encodeName(next).constData(), target, sizeof target);
            if (size <= 0 || size_t(size) >= sizeof target)
                return {};
            const QString written = QFile::decodeName(QByteArray(target, size));
            done = resolvedFrom(QDir::isAbsolutePath(written) ? written : done + "/" + written, links);
            if (done.isEmpty())
                return {};
            existing = QFileInfo::exists(done);
            continue;
        }
        done = next;
    }
    return done;
}

} // namespace

QString resolvedPath(const QString& path) {
    int links = 0;
    return resolvedFrom(path, links);
}

bool liesInside(const QString& path, const QString& folder) {
    if (path.isEmpty() || folder.isEmpty())
        return false;
    const QString inner = resolvedPath(path), outer = resolvedPath(folder);
    if (inner.isEmpty() || outer.isEmpty())
        return false;
    const QString prefix = outer == QLatin1String("/") ? outer : outer + "/";
    return inner.startsWith(prefix) && inner.size() > prefix.size();
}
