#pragma once
// Small helpers shared by the tests: reading and writing whole files and reading the log back.

#include "foundation/Log.h"
#include "thread_sanitizer.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <sys/stat.h>
#include <unistd.h>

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

// One line of the process's memory account ("VmHWM:", "VmRSS:"), in kilobytes.
inline qint64 statusKB(const QByteArray& field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Everything logged so far, once the log queue has written it.
inline QString logText() {
    drainLog();
    return QString::fromUtf8(readAll(logURL()));
}

// The folder a running program watches, from its log's launch line; empty when it has not said.
inline QString watchedFolderIn(const QString& log) {
    static const QRegularExpression launch(QStringLiteral("screenshot watch \\(launch\\): ([^\n]+)\n"));
    return launch.match(log).captured(1);
}

// A screenshot written beside the folder and moved in whole, as screenshot tools do.
inline bool dropScreenshot(const QString& folder, const QString& name) {
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString staged = QFileInfo(folder).absolutePath() + "/.staged-" + name;
    return picture.save(staged, "PNG") && QFile::rename(staged, folder + "/" + name);
}

// A picture of a photo's size and detail (1200 × 800 unless said, smooth colour with grain), so that reading
// and shrinking it costs what a real one costs; a flat fill would not.
inline bool writePhoto(const QString& path, int width = 1200, int height = 800) {
    QImage image(width, height, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = int(seed >> 28);
            line[x] = qRgb((x * 255 / width + grain) & 255, (y * 255 / height + grain) & 255,
                           ((x + y) * 255 / (width + height) + grain) & 255);
        }
    }
    return image.save(path, "PNG");
}

// Whether the log shows the line within the time.
inline bool logShows(const QString& line, int timeoutMs = 10000) {
    return QTest::qWaitFor([&line] { return logText().contains(line); }, timeoutMs);
}

// Puts something that is no regular file at path, its folder made first: "fifo", "zero" (a link to
// /dev/zero), "folder", or "link" (a link to linkTarget). Answers whether it stands there.
inline bool plantNonFile(const QString& path, const QString& kind, const QString& linkTarget = {}) {
    const QByteArray file = QFile::encodeName(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (kind == "fifo")
        return ::mkfifo(file.constData(), 0600) == 0;
    if (kind == "zero")
        return ::symlink("/dev/zero", file.constData()) == 0;
    if (kind == "folder")
        return QDir().mkpath(path);
    if (kind == "link")
        return !linkTarget.isEmpty() && QFile::link(linkTarget, path);
    return false;
}

// A folder of the user's, holding one file, and a symbolic link to it planted where a clean-up removes
// things: what the clean-up must never reach through.
struct LinkedFolder {
    QString folder;
    QString link;
    LinkedFolder(const QString& folder, const QString& link) : folder(folder), link(link) {
        writeBytes(folder + "/keep.txt", "the user's own");
        QDir().mkpath(folder + "/inner");
        writeBytes(folder + "/inner/keep.txt", "the user's own too");
        plantNonFile(link, "link", folder);
    }
    bool planted() const { return QFileInfo(link).isSymLink(); }
    // The folder named by the link holds exactly what it held.
    bool untouched() const {
        return readAll(folder + "/keep.txt") == "the user's own" &&
               readAll(folder + "/inner/keep.txt") == "the user's own too" &&
               QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot) == QStringList({"inner", "keep.txt"});
    }
    bool linkGone() const {
        struct stat info {};
        return ::lstat(QFile::encodeName(link).constData(), &info) != 0;
    }
};

// GNOME's custom shortcuts in a key-file settings backend, for this process and the programs it starts: the
// settings daemon's schemas are not installed here, so a compiled copy of the part we use goes into folder.
inline bool useKeyfileGnomeShortcuts(const QString& folder) {
    const QString schema = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.gschema.xml");
    if (!QFile::copy(QStringLiteral(ORVALIN_TEST_DATA) + "/gsettings/" + schema, folder + "/" + schema) ||
        QProcess::execute(QStringLiteral("glib-compile-schemas"), {folder}) != 0)
        return false;
    qputenv("GSETTINGS_SCHEMA_DIR", QFile::encodeName(folder));
    qputenv("GSETTINGS_BACKEND", "keyfile");
    return true;
}

// Runs one test function of this program again in a child process, started through prefix (a command and its
// arguments before the program, e.g. setpriv) with the environment changed as given; answers whether it
// passed. Its output goes into output when asked for, else to ours.
inline bool passesInChild(const QString& function, const QMap<QString, QString>& extra,
                          QByteArray* output = nullptr, const QStringList& prefix = {}) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = extra.begin(); it != extra.end(); ++it)
        environment.insert(it.key(), it.value());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(output ? QProcess::MergedChannels : QProcess::ForwardedChannels);
    QStringList command = prefix;
    command << QCoreApplication::applicationFilePath() << function;
    child.start(command.takeFirst(), command);
    const bool finished = child.waitForFinished(240000);
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    if (output)
        *output = child.readAll();
    return finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

// The edition is fixed for the life of a process: runs the named test function again in a child process
// that is the demo edition, and answers whether it passed; its output goes into output.
inline bool passesAsDemo(const char* function, QByteArray* output = nullptr) {
    return passesInChild(QString::fromLatin1(function),
                         {{"ORVALIN_DEMO", "1"}, {"QT_QPA_PLATFORM", "offscreen"}}, output);
}

// Copies a folder tree (files and folders, hidden ones too).
inline void copyTree(const QString& from, const QString& to) {
    QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(path);
        if (it.fileInfo().isDir())
            QDir().mkpath(target);
        else
            QFile::copy(path, target);
    }
}

// With ORVALIN_RENDER_DIR set, draws the widget at twice its size into <dir>/<name>.png for a look.
inline void render(QWidget* w, const QString& name, const QColor& background = QColor(120, 120, 120)) {
    const QString dir = qEnvironmentVariable("ORVALIN_RENDER_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QImage image(w->size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(background);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    QVERIFY(image.save(dir + "/" + name + ".png"));
}

// One run of the built program from its application folder: exit status and standard output.
struct Run {
    int status = -1;
    QString out;
};

// Runs appDir's executable with the arguments, the environment changed as given; a run that does not end
// within a minute is killed and reported with status -1.
inline Run runOrvalin(const QString& appDir, const QStringList& args,
                      const QMap<QString, QString>& extraEnv = {}, const QStringList& removeEnv = {}) {
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : removeEnv)
        environment.remove(name);
    for (auto it = extraEnv.begin(); it != extraEnv.end(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    process.start(appDir + "/Contents/MacOS/Orvalin", args);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
}

// Permissions do not hold for root. Run as root, a test of them runs again in this same test program as the
// unprivileged user "nobody", with a home, XDG and temporary folders of its own; answers whether it passed,
// with what it printed.
inline bool passesUnprivileged(const QString& testFunction, QString* output) {
    constexpr uid_t nobody = 65534;
    const QString root = QDir::tempPath() + "/orvalin-nobody-" +
                         QString::number(QCoreApplication::applicationPid()) + "-" +
                         QString::number(qHash(testFunction));
    QDir(root).removeRecursively();
    const QStringList folders = {"", "/home", "/data", "/config", "/state", "/cache", "/runtime", "/tmp"};
    for (const QString& folder : folders) {
        if (!QDir().mkpath(root + folder) ||
            ::chown(QFile::encodeName(root + folder).constData(), nobody, nobody) != 0) {
            *output = "could not prepare " + root + folder;
            return false;
        }
    }
    ::chmod(QFile::encodeName(root + "/runtime").constData(), 0700);
    QByteArray printed;
    const bool passed =
        passesInChild(testFunction,
                      {{"HOME", root + "/home"},
                       {"XDG_DATA_HOME", root + "/data"},
                       {"XDG_CONFIG_HOME", root + "/config"},
                       {"XDG_STATE_HOME", root + "/state"},
                       {"XDG_CACHE_HOME", root + "/cache"},
                       {"XDG_RUNTIME_DIR", root + "/runtime"},
                       {"TMPDIR", root + "/tmp"}},
                      &printed, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    *output = QString::fromUtf8(printed);
    QDir(root).removeRecursively();
    // A run that skipped its test proves nothing.
    return passed && output->contains("PASS   : ") && !output->contains("SKIP   : ");
}

// Opens a test of permissions: as root it runs the test again unprivileged and ends here with its verdict.
#define RUN_UNPRIVILEGED_WHEN_ROOT()                                                                         \
    if (::geteuid() == 0) {                                                                                  \
        SKIP_UNDER_THREAD_SANITIZER("runs itself again as an unprivileged user in a child process");         \
        QString output;                                                                                      \
        const char* tag = QTest::currentDataTag();                                                           \
        const QString which = QString::fromUtf8(QTest::currentTestFunction()) +                              \
                              (tag ? QStringLiteral(":") + QString::fromUtf8(tag) : QString());              \
        const bool passed = passesUnprivileged(which, &output);                                              \
        QVERIFY2(passed, qPrintable(output));                                                                \
        return;                                                                                              \
    }
