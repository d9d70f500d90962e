/*
 * Builds test inputs for the updater in memory or on disk. png renders a single-colour image to
 * PNG bytes, and zip streams a list of ZipItem entries through libarchive into a QByteArray by way
 * of the appendTo callback. appItems describes a fixed app folder layout, while treeItems
 * describes one copied from an existing folder on disk, and both feed zip. plist produces the
 * Info.plist text that both appItems and makeAppFolder write. No state is shared between calls.
 */
#pragma once
// Small builders for the updater's tests: pictures, zip archives and app folders.

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QList>
#include <QString>

#include <archive.h>
#include <archive_entry.h>

namespace UpdateFixture {

// Every pixel gets the one colour, so the output depends only on size and colour.
inline QByteArray png(const QSize& size, const QColor& color = QColor(40, 120, 200)) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// data holds file contents for a file and the link target for a symlink; it is ignored for a
// folder.
struct ZipItem {
    enum Kind { file, dir, symlink };
    QString name;
    QByteArray data;
    Kind kind = file;
    int mode = 0644; // a folder is 0755 unless another mode than this is given
};

// libarchive write callback: target is the QByteArray handed to archive_write_open. It always
// reports the full length as written.
inline la_ssize_t appendTo(archive*, void* target, const void* buffer, size_t length) {
    static_cast<QByteArray*>(target)->append(static_cast<const char*>(buffer), qsizetype(length));
    return la_ssize_t(length);
}

// A zip archive of the items, names taken as written (so they may try to leave the folder).
inline QByteArray zip(const QList<ZipItem>& items) {
    QByteArray bytes;
    archive* out = archive_write_new();
    archive_write_set_format_zip(out);
    archive_write_set_options(out, "zip:compression=store"); // large programs zip quickly
    // The open and close callbacks are null, so only appendTo receives output.
    archive_write_open(out, &bytes, nullptr, appendTo, nullptr);
    for (const ZipItem& item : items) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.toUtf8().constData());
        if (item.kind == ZipItem::dir) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            // A folder left at the default 0644 becomes 0755, and one given 0700 keeps 0700. As a
            // result, a folder can never be stored as 0644.
            archive_entry_set_perm(entry, item.mode == 0644 ? 0755 : item.mode); // a folder's mode when given
        } else if (item.kind == ZipItem::symlink) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0755);
            // The link target is read from data as a null-terminated string; no size is set, so
            // the entry carries no body.
            archive_entry_set_symlink(entry, item.data.constData());
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, item.mode);
            // The size must be set before the header is written, so the entry records the file's
            // length.
            archive_entry_set_size(entry, item.data.size());
        }
        archive_write_header(out, entry);
        // Only regular files get a body; folders and links are header only.
        if (item.kind == ZipItem::file)
            archive_write_data(out, item.data.constData(), size_t(item.data.size()));
        archive_entry_free(entry);
    }
    // Closing writes the zip's central directory through appendTo, so bytes is complete only after
    // this call.
    archive_write_close(out);
    archive_write_free(out);
    return bytes;
}

// The three-argument arg fills %1..%3 in one pass, so a '%' inside identifier or version is not
// substituted again.
inline QByteArray plist(const QString& identifier, const QString& version,
                        const QString& executable = "Orvalin") {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                          "\t<key>CFBundleExecutable</key>\n\t<string>%3</string>\n"
                          "\t<key>CFBundleIdentifier</key>\n\t<string>%1</string>\n"
                          "\t<key>CFBundleShortVersionString</key>\n\t<string>%2</string>\n"
                          "</dict>\n</plist>\n")
        .arg(identifier, version, executable)
        .toUtf8();
}

// The entries of an app folder: its Info.plist and an executable that is a small shell script.
inline QList<ZipItem> appItems(const QString& bundleName, const QString& identifier, const QString& version,
                               const QByteArray& program) {
    // Parent folders come before their children, and only the executable is marked 0755. plist's
    // default executable name matches the file name listed here.
    return {{bundleName + "/", {}, ZipItem::dir},
            {bundleName + "/Contents/", {}, ZipItem::dir},
            {bundleName + "/Contents/Info.plist", plist(identifier, version)},
            {bundleName + "/Contents/MacOS/", {}, ZipItem::dir},
            {bundleName + "/Contents/MacOS/Orvalin", program, ZipItem::file, 0755}};
}

// Every file, folder and link under root, named bundleName/relative path, modes kept.
inline QList<ZipItem> treeItems(const QString& root, const QString& bundleName) {
    QList<ZipItem> items{{bundleName + "/", {}, ZipItem::dir}};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // For root "/tmp/a", path "/tmp/a/Contents/Info.plist" and bundleName "X.app", name
        // becomes "X.app/Contents/Info.plist".
        const QString name = bundleName + "/" + QDir(root).relativeFilePath(path);
        // Links are tested first because isDir follows a link, so a link to a folder would
        // otherwise be stored as a folder.
        if (info.isSymLink()) {
            items.append({name, info.symLinkTarget().toUtf8(), ZipItem::symlink});
        } else if (info.isDir()) {
            items.append({name + "/", {}, ZipItem::dir});
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            // Only the owner execute bit is checked, so every file collapses to 0755 or 0644.
            const bool exec = info.permissions() & QFileDevice::ExeOwner;
            items.append({name, file.readAll(), ZipItem::file, exec ? 0755 : 0644});
        }
    }
    return items;
}

// Writes an app folder on disk.
inline bool makeAppFolder(const QString& path, const QString& identifier, const QString& version,
                          const QByteArray& program) {
    // mkpath also creates path and path/Contents when they are missing.
    if (!QDir().mkpath(path + "/Contents/MacOS"))
        return false;
    QFile info(path + "/Contents/Info.plist");
    QFile exe(path + "/Contents/MacOS/Orvalin");
    // Each step runs only if the one before it succeeded, and the files are closed when the QFile
    // objects go out of scope.
    if (!info.open(QIODevice::WriteOnly) || info.write(plist(identifier, version)) < 0 ||
        !exe.open(QIODevice::WriteOnly) || exe.write(program) < 0)
        return false;
    // Only the executable's permissions change, to owner read, write and execute; Info.plist keeps
    // the permissions it was created with.
    return exe.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace UpdateFixture
