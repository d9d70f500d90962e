#include "imports/StickiesParse.h"

#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "imports/RtfReader.h"
#include "imports/RtfWriter.h"
#include "platform/Paths.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray path8(const QString& path) {
    return QFile::encodeName(path);
}

bool isDeniedErrno(int error) {
    return error == EACCES || error == EPERM;
}

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The whole of a regular file; none when it is not one, is too large or cannot be read (errno tells why).
std::optional<QByteArray> readRegular(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    if (!S_ISREG(info.st_mode)) {
        errno = EISDIR;
        return std::nullopt;
    }
    if (info.st_size > StickiesParse::maxFileBytes) {
        errno = EFBIG;
        return std::nullopt;
    }
    QByteArray bytes;
    bytes.reserve(qsizetype(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        if (bytes.size() + n > StickiesParse::maxFileBytes) {
            errno = EFBIG;
            return std::nullopt;
        }
        bytes.append(buffer, qsizetype(n));
    }
    return bytes;
}

struct Times {
    std::optional<QDateTime> modified;
    std::optional<QDateTime> born;
};

QDateTime fromStatx(const struct statx_timestamp& t) {
    return QDateTime::fromMSecsSinceEpoch(qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000, Qt::UTC);
}

// The modification time and, where the file system keeps it, the birth time; nothing when unreadable.
Times timesOf(const QString& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path8(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &info) !=
        0)
        return {};
    Times times;
    if (info.stx_mask & STATX_MTIME)
        times.modified = fromStatx(info.stx_mtime);
    if (info.stx_mask & STATX_BTIME)
        times.born = fromStatx(info.stx_btime);
    return times;
}

bool existsNoFollow(const QString& path) {
    struct stat info {};
    return ::lstat(path8(path).constData(), &info) == 0;
}

// Removes whatever is at the path; a link is removed itself, never what it points to.
void removeEntry(const QString& path) {
    struct stat info {};
    if (::lstat(path8(path).constData(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode))
        QDir(path).removeRecursively();
    else
        ::unlink(path8(path).constData());
}

} // namespace

const QString& StickiesConfig::realFolder() {
    static const QString folder =
        Paths::home() + QStringLiteral("/Library/Containers/com.apple.Stickies/Data/Library/Stickies");
    return folder;
}

QString StickiesConfig::folder() {
    if (folderOverride)
        return *folderOverride;
    if (isDemo())
        return dataDir() + QStringLiteral("/demo-stickies");
    return realFolder();
}

QString StickiesError::description() const {
    switch (kind) {
    case Kind::denied:
        return QStringLiteral("denied");
    case Kind::missing:
        return QStringLiteral("missing");
    case Kind::failed:
        break;
    }
    return message;
}

bool StickiesParse::isSafeEntryName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) && path8(name).size() <= 255;
}

QString StickiesParse::pictureExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return QStringLiteral("png");
    const QString extension = name.mid(dot + 1).toLower();
    if (extension.isEmpty() || extension.size() > 8)
        return QStringLiteral("png");
    for (const QChar c : extension)
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
              (c >= QLatin1Char('0') && c <= QLatin1Char('9'))))
            return QStringLiteral("png");
    return extension;
}

StickiesOutcome<QList<StickyFile>> StickiesParse::list(const QString& folder) {
    struct stat info {};
    if (::stat(path8(folder).constData(), &info) != 0)
        return isDeniedErrno(errno) ? StickiesError::denied() : StickiesError::missing();
    if (!S_ISDIR(info.st_mode))
        return StickiesError::missing();
    DIR* dir = ::opendir(path8(folder).constData());
    if (!dir) {
        const int error = errno;
        if (isDeniedErrno(error))
            return StickiesError::denied();
        return StickiesError::failed(folder + ": " + errorText(error));
    }
    QStringList names;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        if (name.toLower().endsWith(QLatin1String(".rtfd")))
            names.append(name);
    }
    ::closedir(dir);

    QList<StickyFile> files;
    const QString base = folder.endsWith(QLatin1Char('/')) ? folder : folder + "/";
    for (const QString& name : names) {
        StickyFile file;
        file.name = name;
        file.url = base + name;
        QString textFile = file.url;
        for (const char* candidate : {"/TXT.rtf", "/TXT.rtfd"})
            if (existsNoFollow(file.url + QLatin1String(candidate))) {
                textFile = file.url + QLatin1String(candidate);
                break;
            }
        const Times text = timesOf(textFile);
        const Times package = textFile == file.url ? text : timesOf(file.url);
        file.modified = text.modified      ? *text.modified
                        : package.modified ? *package.modified
                                           : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        // A package copied in is born at the copy while its dates came along: it cannot be younger than
        // its last change.
        file.created = package.born && *package.born < file.modified ? *package.born : file.modified;
        files.append(file);
    }
    return files;
}

StickiesOutcome<StickyContent> StickiesParse::read(const QString& package) {
    const auto failure = [&](int error) -> StickiesError {
        if (isDeniedErrno(error))
            return StickiesError::denied();
        return StickiesError::failed(package + ": " + errorText(error));
    };
    Fd dir(::open(path8(package).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<QByteArray> rtf;
    if (dir.fd < 0) {
        if (errno != ENOTDIR)
            return failure(errno);
        // A package that is a plain file is its own text.
        Fd file(::open(path8(package).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (file.fd < 0)
            return failure(errno);
        rtf = readRegular(file.fd);
    } else {
        Fd file(::openat(dir.fd, "TXT.rtf", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (file.fd < 0)
            return failure(errno);
        rtf = readRegular(file.fd);
    }
    if (!rtf)
        return failure(errno);
    const std::optional<Rtf::Document> document =
        Rtf::read(std::string_view(rtf->constData(), size_t(rtf->size())));
    if (!document)
        return StickiesError::failed(package + ": " + QStringLiteral("not a rich text document"));

    StickyContent content;
    for (const Rtf::Attachment& attachment : document->attachments) {
        const QString k = QString::number(content.images.size() + 1);
        if (attachment.kind == Rtf::Attachment::Kind::file) {
            const QString name = QString::fromUtf8(attachment.name);
            if (dir.fd < 0 || !isSafeEntryName(name))
                continue;
            // O_NOFOLLOW: a link, wherever it points, is not a picture of this package.
            Fd file(
                ::openat(dir.fd, path8(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            if (file.fd < 0)
                continue;
            const std::optional<QByteArray> bytes = readRegular(file.fd);
            if (!bytes || bytes->isEmpty())
                continue;
            content.images.append({name, *bytes});
        } else {
            const QByteArray data = QByteArray::fromStdString(attachment.data);
            const bool png = attachment.name == "png";
            const QImage image = QImage::fromData(data, png ? "PNG" : "JPEG");
            if (image.isNull())
                continue;
            QByteArray pngBytes = data;
            if (!png) {
                pngBytes.clear();
                QBuffer buffer(&pngBytes);
                if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
                    continue;
            }
            content.images.append({QStringLiteral("image-") + k + ".png", pngBytes});
        }
    }
    QString text = QString::fromUtf8(document->text);
    text.remove(QChar(0xFFFC));
    content.text = trimmed(text);
    return content;
}

bool StickiesParse::writeFixture(const QString& package, const QString& text,
                                 const std::optional<QImage>& image) {
    std::optional<QByteArray> png;
    std::optional<Rtf::PictureRef> picture;
    if (image && !image->isNull()) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        if (buffer.open(QIODevice::WriteOnly) && image->save(&buffer, "PNG")) {
            png = bytes;
            picture = Rtf::PictureRef{"picture.png", image->width(), image->height()};
        }
    }
    const std::string rtf = Rtf::write(text.toStdString(), picture);

    // Written beside the package, then put in its place whole.
    const QString staging = package + QStringLiteral(".tmp-") + QUuid::createUuid().toString(QUuid::Id128);
    if (!QDir().mkpath(staging))
        return false;
    const auto writeFile = [&](const QString& name, const QByteArray& bytes) {
        QFile file(staging + "/" + name);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
    };
    if (!writeFile(QStringLiteral("TXT.rtf"), QByteArray::fromStdString(rtf)) ||
        (png && !writeFile(QStringLiteral("picture.png"), *png))) {
        QDir(staging).removeRecursively();
        return false;
    }
    removeEntry(package);
    if (::rename(path8(staging).constData(), path8(package).constData()) != 0) {
        QDir(staging).removeRecursively();
        return false;
    }
    return true;
}
