#include "platform/FileTree.h"

#include <QDir>
#include <QFile>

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
