/*
 * Reads sticky packages through POSIX calls on raw bytes, so names that are not valid UTF-8
 * survive exactly and links can be refused. list opens the folder once, keeps its ".rtfd" entries
 * and takes each one's dates with statx relative to that open folder. read opens a package without
 * following links, reads TXT.rtf (or the plain file itself) through readRegular, hands the bytes
 * to Rtf::read and collects the pictures. Every path goes to the system through entryBytes and
 * every name comes back through entryName, so the two must stay exact inverses. writeFixture
 * builds a package in a staging folder beside the target and renames it into place.
 */
#include "imports/StickiesParse.h"

#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "imports/RtfReader.h"
#include "imports/RtfWriter.h"
#include "platform/FileTree.h"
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

// Every path handed to the system goes through entryBytes, so a name produced by entryName reaches
// the same bytes on disk.
QByteArray path8(const QString& path) {
    return StickiesParse::entryBytes(path);
}

// list reports these two codes as denied rather than failed.
bool isDeniedErrno(int error) {
    return error == EACCES || error == EPERM;
}

// A file descriptor closed when it goes out of scope.
struct Fd {
    // Setting fd to -1 hands the descriptor to another owner, as list does once fdopendir has
    // taken it.
    int fd = -1;
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The whole of a regular file; none when it is not one, is too large or cannot be read (why tells).
std::optional<QByteArray> readRegular(int fd, QString* why = nullptr) {
    const auto fail = [&](const QString& reason) -> std::optional<QByteArray> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // fstat on the open descriptor checks the very file that is then read, not whatever the path
    // names by that time.
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fail(errorText(errno));
    if (S_ISDIR(info.st_mode))
        return fail(QStringLiteral("a folder"));
    if (!S_ISREG(info.st_mode))
        return fail(QStringLiteral("not a regular file"));
    // The size is checked here and again while reading, because the file may grow between the two.
    if (info.st_size > StickiesParse::maxFileBytes)
        return fail(errorText(EFBIG));
    QByteArray bytes;
    // The reserve is bounded by maxFileBytes because the size check came first.
    bytes.reserve(qsizetype(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is repeated rather than failing the file.
            if (errno == EINTR)
                continue;
            return fail(errorText(errno));
        }
        if (n == 0)
            break;
        // A file that grows past the limit while being read fails with the same text as one that
        // was already too large.
        if (bytes.size() + n > StickiesParse::maxFileBytes)
            return fail(errorText(EFBIG));
        bytes.append(buffer, qsizetype(n));
    }
    return bytes;
}

// found tells whether statx succeeded at all; each time is set only when the file system reported
// it in stx_mask.
struct Times {
    bool found = false;
    std::optional<QDateTime> modified;
    std::optional<QDateTime> born;
};

QDateTime fromStatx(const struct statx_timestamp& t) {
    // Seconds plus whole milliseconds of the nanoseconds: 5 s and 999,999,999 ns become 5999 ms.
    return QDateTime::fromMSecsSinceEpoch(qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000, Qt::UTC);
}

// The modification time and, where the file system keeps it, the birth time of an entry of an open folder
// (a link's own, never its target's); nothing when it cannot be read.
Times timesAt(int folder, const char* name) {
    struct statx info {};
    if (::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &info) != 0)
        return {};
    Times times;
    times.found = true;
    if (info.stx_mask & STATX_MTIME)
        times.modified = fromStatx(info.stx_mtime);
    if (info.stx_mask & STATX_BTIME)
        times.born = fromStatx(info.stx_btime);
    return times;
}

} // namespace

// A function-local static: the home folder is read only on the first call.
const QString& StickiesConfig::realFolder() {
    static const QString folder =
        Paths::home() + QStringLiteral("/Library/Containers/com.apple.Stickies/Data/Library/Stickies");
    return folder;
}

QString StickiesConfig::folder() {
    // An override wins even in the demo edition, and it is read anew at each call.
    if (folderOverride)
        return *folderOverride;
    if (isDemo())
        return dataDir() + QStringLiteral("/demo-stickies");
    return realFolder();
}

QString StickiesError::description() const {
    // failed leaves the switch to return its message; denied and missing carry no message, so
    // fixed words are returned for them.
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

QString StickiesParse::entryName(const QByteArray& bytes) {
    // Strict UTF-8: overlong forms, encoded surrogates and values past U+10FFFF are not valid either, so a
    // name's decoded form never looks like another name's escaped bytes.
    QString name;
    name.reserve(bytes.size());
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const unsigned char lead = b[i];
        int length = 0;
        char32_t c = 0, min = 0;
        if (lead < 0x80) {
            name += QChar(lead);
            ++i;
            continue;
        }
        // For the bytes C3 A9 the lead gives length 2 and c = 3; the continuation byte adds 0x29,
        // so c = 0xE9, which is at least min 0x80.
        if ((lead & 0xE0) == 0xC0)
            length = 2, c = lead & 0x1F, min = 0x80;
        else if ((lead & 0xF0) == 0xE0)
            length = 3, c = lead & 0x0F, min = 0x800;
        else if ((lead & 0xF8) == 0xF0)
            length = 4, c = lead & 0x07, min = 0x10000;
        // A sequence cut off by the end of the name, or a lead byte from 0x80 to 0xBF or from 0xF8
        // up, leaves valid false.
        bool valid = length > 0 && i + length <= n;
        for (int k = 1; valid && k < length; ++k) {
            valid = (b[i + k] & 0xC0) == 0x80;
            c = (c << 6) | (b[i + k] & 0x3F);
        }
        // C0 80 decodes to c = 0, below min 0x80, so it is rejected and each of its bytes is
        // escaped alone.
        valid = valid && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (valid) {
            // A value above U+FFFF becomes a surrogate pair here.
            name += QString::fromUcs4(&c, 1);
            i += length;
        } else {
            // An invalid byte becomes U+DC00 plus its value, so 0xFF becomes U+DCFF. Only this
            // byte is consumed and the next is judged afresh; bytes below 0x80 never get here,
            // which keeps every escape within U+DC80–U+DCFF.
            name += QChar(char16_t(0xDC00 + lead));
            ++i;
        }
    }
    return name;
}

QByteArray StickiesParse::entryBytes(const QString& name) {
    QByteArray bytes;
    bytes.reserve(name.size());
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        // A low surrogate right after a high one is half of a real character above U+FFFF and
        // stays in its run.
        const bool paired = i > 0 && QChar::isHighSurrogate(name[i - 1].unicode());
        // Text between escapes is encoded as UTF-8 in runs; each escape becomes its single byte,
        // so U+DCFF gives 0xFF.
        if (u >= 0xDC80 && u <= 0xDCFF && !paired) {
            bytes += name.mid(runStart, i - runStart).toUtf8();
            bytes += char(u - 0xDC00);
            runStart = i + 1;
        }
    }
    // The rest after the last escape; for a name without escapes this is its whole UTF-8.
    bytes += name.mid(runStart).toUtf8();
    return bytes;
}

bool StickiesParse::isPackageName(const QByteArray& name) {
    // Case is ignored, so "Note.RTFD" counts as a package.
    return name.toLower().endsWith(".rtfd");
}

bool StickiesParse::isSafeEntryName(const QString& name) {
    // The 255-byte limit is counted on the name's bytes on disk: an escaped byte counts one, é
    // counts two.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0)) && path8(name).size() <= 255;
}

QString StickiesParse::pictureExtension(const QString& name) {
    // dot <= 0 covers a name with no dot and one that only starts with a dot: ".png" gives "png"
    // by the fallback, "Photo.JPG" gives "jpg", and "a.tar-gz" falls back to "png" for its hyphen.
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
    // stat follows links, so a folder reached through a link is accepted; a refused stat reports
    // denied, any other error missing.
    if (::stat(path8(folder).constData(), &info) != 0)
        return isDeniedErrno(errno) ? StickiesError::denied() : StickiesError::missing();
    if (!S_ISDIR(info.st_mode))
        return StickiesError::missing();
    // Entries are later examined relative to this descriptor, so the dates come from the same
    // folder that was listed.
    Fd folderFd(::open(path8(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = folderFd.fd >= 0 ? ::fdopendir(folderFd.fd) : nullptr;
    if (!dir) {
        const int error = errno;
        if (isDeniedErrno(error))
            return StickiesError::denied();
        return StickiesError::failed(folder + ": " + errorText(error));
    }
    // closedir below closes the descriptor; leaving fd set would close it a second time.
    folderFd.fd = -1; // the listing owns it now
    QList<QByteArray> names;
    // Entries of any type whose name ends in ".rtfd" are kept; read later reads or rejects each
    // one.
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (isPackageName(name))
            names.append(name);
    }

    QList<StickyFile> files;
    const QString base = folder.endsWith(QLatin1Char('/')) ? folder : folder + "/";
    for (const QByteArray& name : names) {
        StickyFile file;
        // The name passes through entryName, so the url turns back into the exact bytes through
        // entryBytes.
        file.name = entryName(name);
        file.url = base + file.name;
        // Dates come from the package itself and the text file inside it, never from where a link points.
        const Times package = timesAt(::dirfd(dir), name.constData());
        Times text = package;
        // A link or a plain file is not opened here, and its dates then come from the package
        // entry itself.
        Fd packageFd(::openat(::dirfd(dir), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (packageFd.fd >= 0)
            for (const char* candidate : {"TXT.rtf", "TXT.rtfd"})
                if (const Times inside = timesAt(packageFd.fd, candidate); inside.found) {
                    text = inside;
                    break;
                }
        // Order of choice: the text file's modification time, then the package's, then the epoch
        // when neither could be read.
        file.modified = text.modified      ? *text.modified
                        : package.modified ? *package.modified
                                           : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
        // A package copied in is born at the copy while its dates came along: it cannot be younger than
        // its last change.
        file.created = package.born && *package.born < file.modified ? *package.born : file.modified;
        files.append(file);
    }
    ::closedir(dir);
    return files;
}

StickiesOutcome<StickyContent> StickiesParse::read(const QString& package) {
    // Only a refused listing of the whole folder means the program lacks access; a package that cannot be
    // read is that package failing, whatever the reason.
    const auto failure = [&](const QString& reason) -> StickiesError {
        return StickiesError::failed(package + ": " + reason);
    };
    // Links are never followed, neither the package nor its text file: what they point to lies outside.
    struct stat info {};
    if (::lstat(path8(package).constData(), &info) != 0)
        return failure(errorText(errno));
    if (S_ISLNK(info.st_mode))
        return failure(QStringLiteral("a symbolic link"));
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
        return failure(QStringLiteral("neither a folder nor a file"));
    // dir stays -1 for a package that is a plain file, which makes every file attachment below be
    // skipped.
    Fd dir(-1);
    std::optional<QByteArray> rtf;
    if (S_ISDIR(info.st_mode)) {
        dir.fd = ::open(path8(package).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir.fd < 0)
            return failure(errorText(errno));
        // O_NONBLOCK keeps the open from waiting on a FIFO named TXT.rtf; readRegular then rejects
        // it as not a regular file.
        Fd file(::openat(dir.fd, "TXT.rtf", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (file.fd < 0)
            return failure(errno == ELOOP ? QStringLiteral("TXT.rtf is a symbolic link")
                                          : "TXT.rtf: " + errorText(errno));
        QString why;
        rtf = readRegular(file.fd, &why);
        if (!rtf)
            return failure("TXT.rtf: " + why);
    } else {
        // A package that is a plain file is its own text.
        Fd file(::open(path8(package).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (file.fd < 0)
            return failure(errorText(errno));
        QString why;
        rtf = readRegular(file.fd, &why);
        if (!rtf)
            return failure(why);
    }
    const std::optional<Rtf::Document> document =
        Rtf::read(std::string_view(rtf->constData(), size_t(rtf->size())));
    if (!document)
        return failure(QStringLiteral("not a rich text document"));

    StickyContent content;
    for (const Rtf::Attachment& attachment : document->attachments) {
        // k counts the pictures kept so far, so a skipped attachment leaves no gap: the second
        // picture kept is "image-2.png".
        const QString k = QString::number(content.images.size() + 1);
        if (attachment.kind == Rtf::Attachment::Kind::file) {
            const QString name = QString::fromUtf8(attachment.name);
            // A file attachment needs the package folder and a name that is one plain entry;
            // otherwise it is dropped without error, as are files that cannot be opened or read,
            // empty ones and oversized ones.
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
            // An embedded picture is decoded as PNG when its name says so and as JPEG otherwise;
            // one that does not decode is dropped.
            const bool png = attachment.name == "png";
            const QImage image = QImage::fromData(data, png ? "PNG" : "JPEG");
            if (image.isNull())
                continue;
            // PNG data is kept byte for byte; anything else is re-encoded to PNG to match the
            // ".png" name.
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
    // U+FFFC marks where an attachment sat; removing the marks before trimming leaves none at the
    // edges.
    text.remove(QChar(0xFFFC));
    content.text = trimmed(text);
    return content;
}

bool StickiesParse::writeFixture(const QString& package, const QString& text,
                                 const std::optional<QImage>& image) {
    std::optional<QByteArray> png;
    std::optional<Rtf::PictureRef> picture;
    // A null image, or one whose PNG encoding fails, gives a package with the text alone and no
    // picture reference.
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
        removeTree(staging);
        return false;
    }
    // rename only replaces an empty folder, so the old package is removed first.
    removeTree(package);
    if (::rename(path8(staging).constData(), path8(package).constData()) != 0) {
        removeTree(staging);
        return false;
    }
    return true;
}
