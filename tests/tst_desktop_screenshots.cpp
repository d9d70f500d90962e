// The screenshot setting on real desktops: each desktop's own screenshot tool in a fake home (GNOME in Korean
// with the installed gnome-shell catalog and in English, also with the program in another language than the
// session's GNOME Shell, KDE's Spectacle in both settings forms, XFCE's screenshooter, no known tool), each
// choice of the location window, the whole road from a saved screenshot to its memo, and restores that give
// each settings file back byte for byte.

#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotLocationWindow.h"
#include "capture/ScreenshotName.h"
#include "platform/DesktopSession.h"
#include "platform/IniText.h"
#include "platform/MessageCatalog.h"
#include "platform/ScreenshotTool.h"
#include "shell_fixture.h"
#include "test_support.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace {

QByteArray bytesOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void putFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// One desktop as a user has it: which tool, in which language, with which settings file.
struct Desk {
    QString label;
    DesktopKind kind;
    bool korean;
    QString settings;   // below the config folder; empty for none
    QByteArray initial; // the settings file as the user left it ($HOME replaced); empty: no file
    QString key;        // the line the tool reads its folder from
    QString toolFolder; // where the tool saves when nothing was changed, below home
    QString shotName;   // what the tool calls a new screenshot
    QString release;    // the installed Spectacle's version, from its AppStream file; empty: none installed
    QString session;    // the language the session's GNOME Shell runs in, when it differs from the program's
};

QList<Desk> desks() {
    return {
        {"gnome-ko",
         DesktopKind::gnome,
         true,
         {},
         {},
         {},
         "사진/스크린샷",
         "스크린샷 2026-12-14 10-00-00.png"},
        {"gnome-en",
         DesktopKind::gnome,
         false,
         {},
         {},
         {},
         "Pictures/Screenshots",
         "Screenshot From 2026-12-14 10-00-00.png"},
        // The program started in another language than the session's (a launcher's "env LANG=…"): GNOME Shell
        // names its folder and files in its own.
        {"gnome-ko-in-en-session",
         DesktopKind::gnome,
         true,
         {},
         {},
         {},
         "Pictures/Screenshots",
         "Screenshot From 2026-12-14 10-00-00.png",
         {},
         "en_US.UTF-8"},
        {"gnome-en-in-ko-session",
         DesktopKind::gnome,
         false,
         {},
         {},
         {},
         "사진/스크린샷",
         "스크린샷 2026-12-14 10-00-00.png",
         {},
         "ko_KR.UTF-8"},
        {"gnome-en-in-de-session",
         DesktopKind::gnome,
         false,
         {},
         {},
         {},
         "Pictures/Bildschirmfotos",
         "Bildschirmfoto vom 2026-12-14 10-00-00.png",
         {},
         "de_DE.UTF-8"},
        {"spectacle-22.12", DesktopKind::kde, false, "spectaclerc",
         "[General]\nautoSaveImage=true\n\n[Save]\ncompressionQuality=90\n"
         "defaultSaveLocation=file://$HOME/Pictures/Old/\nsaveFilenameFormat=Screenshot_%Y%M%D_%H%m%S\n",
         "defaultSaveLocation", "Pictures/Old", "Screenshot_20261214_100000.png", "22.12.3"},
        {"spectacle-24.02", DesktopKind::kde, false, "spectaclerc",
         "[General]\nlaunchAction=TakeFullscreenScreenshot\n\n[ImageSave]\nimageCompressionQuality=90\n",
         "imageSaveLocation", "Pictures/Screenshots", "Screenshot_20261214_100000.png", "24.02.0"},
        {"xfce", DesktopKind::xfce, false, "xfce4/xfce4-screenshooter",
         "delay=0\nregion=1\naction=1\nshow_mouse=1\nscreenshot_dir=file://$HOME/Pictures\napp=none\n"
         "last_user=\n",
         "screenshot_dir", "Pictures", "Screenshot_2026-12-14_10-00-00.png"},
        {"xfce-ko", DesktopKind::xfce, true, "xfce4/xfce4-screenshooter",
         "delay=0\nregion=1\nscreenshot_dir=file://$HOME/%EC%82%AC%EC%A7%84\napp=none\n", "screenshot_dir",
         "사진", "스크린샷_2026-12-14_10-00-00.png"},
        {"unknown",
         DesktopKind::other,
         false,
         {},
         {},
         {},
         "Desktop",
         "Screenshot 2026-12-14 at 10.00.00.png"},
    };
}

} // namespace

Q_DECLARE_METATYPE(DesktopKind)

class TestDesktopScreenshots : public QObject {
    Q_OBJECT
    std::optional<QTemporaryDir> scratch;
    QString home;
    QHash<QByteArray, QByteArray> savedEnv;
    int number = 0;

    void setEnv(const char* name, const QString& value) {
        if (!savedEnv.contains(name))
            savedEnv.insert(name, qgetenv(name));
        qputenv(name, value.toUtf8());
    }
    QString configHome() const { return scratch->filePath("config"); }
    QString settingsPath(const Desk& desk) const { return configHome() + "/" + desk.settings; }
    QByteArray initialSettings(const Desk& desk) const {
        QByteArray bytes = desk.initial;
        return bytes.replace("$HOME", home.toUtf8());
    }

    // A stand-in for the session's GNOME Shell: a process of this user named "gnome-shell" (as the kernel
    // tells) with the session's environment, on the test's own session bus unless told otherwise; under
    // setpriv, another user's.
    std::unique_ptr<QProcess> shell;
    bool startShell(const QStringList& environment, bool otherUser = false) {
        shell = std::make_unique<QProcess>();
        QStringList env = environment;
        if (!environment.join('\n').contains("DBUS_SESSION_BUS_ADDRESS="))
            env << "DBUS_SESSION_BUS_ADDRESS=" + qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        env << "PATH=/usr/bin:/bin";
        shell->setEnvironment(env);
        const QStringList script{"/bin/sh", "-c", "printf gnome-shell > /proc/$$/comm && read line"};
        if (otherUser) {
            shell->setProgram("setpriv");
            shell->setArguments(QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + script);
        } else {
            shell->setProgram(script[0]);
            shell->setArguments(script.mid(1));
        }
        shell->start();
        if (!shell->waitForStarted())
            return false;
        const QString comm = "/proc/" + QString::number(shell->processId()) + "/comm";
        return QTest::qWaitFor([&] { return readAll(comm) == "gnome-shell\n"; }, 10000);
    }
    // This test's own session bus, so that a shell started by another test on the machine is not ours.
    void ownBus() { setEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + scratch->filePath("bus")); }

    // A fresh home for the desk: its user folders in its language, its tool's settings file.
    void enter(const Desk& desk) {
        home = scratch->filePath("home");
        setEnv("HOME", home);
        setEnv("XDG_CONFIG_HOME", configHome());
        setEnv("LC_ALL", desk.korean ? "ko_KR.UTF-8" : "en_US.UTF-8");
        setEnv("LANGUAGE", desk.korean ? "ko" : "");
        DesktopSession::desktopOverride = desk.kind;
        setIsKorean(desk.korean);
        ownBus();
        if (!desk.session.isEmpty()) {
            QVERIFY(startShell({"LANG=" + desk.session}));
            // Read once at the program's start, as it reads them.
            ScreenshotName::toolPrefixesOverride = ScreenshotTool::current().namePrefixes();
        }
        const bool koreanFolders = desk.session.isEmpty() ? desk.korean : desk.session.startsWith("ko");
        const QString pictures = koreanFolders ? "사진" : "Pictures";
        const QString desktop = koreanFolders ? "바탕화면" : "Desktop";
        putFile(configHome() + "/user-dirs.dirs",
                ("XDG_DESKTOP_DIR=\"$HOME/" + desktop + "\"\nXDG_PICTURES_DIR=\"$HOME/" + pictures + "\"\n")
                    .toUtf8());
        QDir().mkpath(home + "/" + desktop);
        QDir().mkpath(home + "/" + pictures);
        QDir().mkpath(home + "/Pictures/Old");
        if (!desk.initial.isEmpty())
            putFile(settingsPath(desk), initialSettings(desk));
        const QString share = scratch->filePath("share");
        setEnv("XDG_DATA_DIRS", share + ":/usr/share");
        if (!desk.release.isEmpty())
            putFile(share + "/metainfo/org.kde.spectacle.appdata.xml",
                    "<component><releases><release version=\"" + desk.release.toUtf8() +
                        "\" date=\"2024-02-28\"/></releases></component>\n");
    }

    // The folder the tool's settings file names now, read as the tool reads it.
    QString folderInSettings(const Desk& desk) {
        const QString text = QString::fromUtf8(bytesOf(settingsPath(desk)));
        const QRegularExpression line("^" + desk.key + "=(.*)$", QRegularExpression::MultilineOption);
        const auto match = line.match(text);
        if (!match.hasMatch())
            return home + "/" + desk.toolFolder;
        const QUrl url(match.captured(1));
        return url.isLocalFile() ? QDir::cleanPath(url.toLocalFile()) : QString();
    }

private slots:
    void initTestCase() {
        qunsetenv("DISPLAY");
        setIsKorean(true);
        QVERIFY2(QFileInfo::exists("/usr/share/locale/ko/LC_MESSAGES/gnome-shell.mo"),
                 "gnome-shell-common is installed by scripts/deps");
    }
    void init() { QVERIFY(scratch.emplace().isValid()); }
    void cleanup() {
        if (shell) {
            shell->kill();
            shell->waitForFinished();
            shell.reset();
        }
        ScreenshotName::toolPrefixesOverride.reset();
        DesktopSession::desktopOverride.reset();
        setIsKorean(true);
        for (auto it = savedEnv.cbegin(); it != savedEnv.cend(); ++it)
            qputenv(it.key().constData(), it.value());
        savedEnv.clear();
        scratch.reset();
    }

    void catalogLanguages_data() {
        QTest::addColumn<QString>("lcAll");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("C: programs speak English") << "C.UTF-8"
                                                   << "ko" << QStringList{};
        QTest::newRow("locale and shorter forms") << "ko_KR.UTF-8"
                                                  << "" << QStringList{"ko_KR.UTF-8", "ko_KR", "ko"};
        QTest::newRow("LANGUAGE first") << "de_DE.UTF-8"
                                        << "fr:ko" << QStringList{"fr", "ko", "de_DE.UTF-8", "de_DE", "de"};
    }
    void catalogLanguages() {
        QFETCH(QString, lcAll);
        QFETCH(QString, language);
        QFETCH(QStringList, expected);
        setEnv("LC_ALL", lcAll);
        setEnv("LANGUAGE", language);
        QCOMPARE(MessageCatalog::languages(), expected);
    }

    // gnome-shell's own words, from its installed catalog; a missing text or catalog is none.
    void catalogTranslations() {
        setEnv("LC_ALL", "ko_KR.UTF-8");
        setEnv("LANGUAGE", "");
        QCOMPARE(MessageCatalog::translate("gnome-shell", "Screenshots"), QStringLiteral("스크린샷"));
        QCOMPARE(MessageCatalog::translate("gnome-shell", "Screenshot from %s"),
                 QStringLiteral("스크린샷 %s"));
        QCOMPARE(MessageCatalog::translate("gnome-shell", "no such text in the catalog"), std::nullopt);
        QCOMPARE(MessageCatalog::translate("no-such-domain", "Screenshots"), std::nullopt);
        QCOMPARE(MessageCatalog::lookup("not a catalog", "Screenshots"), std::nullopt);
        QCOMPARE(ScreenshotTool{ScreenshotToolKind::gnomeShell}.namePrefixes(), QStringList{"스크린샷"});
        setEnv("LC_ALL", "de_DE.UTF-8");
        QCOMPARE(ScreenshotTool{ScreenshotToolKind::gnomeShell}.namePrefixes(),
                 QStringList{"Bildschirmfoto vom"});
    }

    // The tool's own name in the user's language counts as a screenshot name, as the built-in ones do.
    void namesInTheToolsLanguage() {
        ScreenshotName::toolPrefixesOverride = QStringList{"Bildschirmfoto vom"};
        QVERIFY(ScreenshotName::matches("Bildschirmfoto vom 2026-12-14 10-00-00.png"));
        QVERIFY(!ScreenshotName::matches("Bildschirmfoto vom 2026-12-14 10-00-00.txt"));
        QVERIFY(!ScreenshotName::matches("Bildschirmfotos.png"));
        QVERIFY(ScreenshotName::matches("스크린샷 2026-12-14 10-00-00.png"));
        ScreenshotName::toolPrefixesOverride.reset();
    }

    void gnomeInTheSessionsLanguage_data() {
        QTest::addColumn<QString>("program");     // this process's LC_ALL
        QTest::addColumn<QStringList>("session"); // the shell's environment; empty: no shell runs
        QTest::addColumn<QString>("owner");       // "ours", "another user's", "another bus"
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("prefixes");
        const QStringList korean{"스크린샷"}, german{"Bildschirmfoto vom"};
        QTest::newRow("ko program, en session") << "ko_KR.UTF-8" << QStringList{"LANG=en_US.UTF-8"} << "ours"
                                                << "Screenshots" << QStringList{};
        QTest::newRow("en program, ko session") << "en_US.UTF-8" << QStringList{"LANG=ko_KR.UTF-8"} << "ours"
                                                << "스크린샷" << korean;
        QTest::newRow("en program, de session") << "en_US.UTF-8" << QStringList{"LANG=de_DE.UTF-8"} << "ours"
                                                << "Bildschirmfotos" << german;
        QTest::newRow("ko program, session's LANGUAGE first")
            << "ko_KR.UTF-8" << QStringList{"LANG=en_US.UTF-8", "LANGUAGE=de:en"} << "ours"
            << "Bildschirmfotos" << german;
        QTest::newRow("session's LC_MESSAGES over its LANG")
            << "de_DE.UTF-8" << QStringList{"LANG=de_DE.UTF-8", "LC_MESSAGES=ko_KR.UTF-8"} << "ours"
            << "스크린샷" << korean;
        QTest::newRow("session's LC_ALL over all")
            << "ko_KR.UTF-8"
            << QStringList{"LC_ALL=de_DE.UTF-8", "LC_MESSAGES=ko_KR.UTF-8", "LANG=ko_KR.UTF-8"} << "ours"
            << "Bildschirmfotos" << german;
        QTest::newRow("session in C: its LANGUAGE does not count")
            << "ko_KR.UTF-8" << QStringList{"LANG=C.UTF-8", "LANGUAGE=ko"} << "ours"
            << "Screenshots" << QStringList{};
        QTest::newRow("no shell: the program's own") << "ko_KR.UTF-8" << QStringList{} << "ours"
                                                     << "스크린샷" << korean;
        QTest::newRow("another user's shell is not the session's")
            << "ko_KR.UTF-8" << QStringList{"LANG=en_US.UTF-8"} << "another user's"
            << "스크린샷" << korean;
        QTest::newRow("a shell on another bus is not the session's")
            << "ko_KR.UTF-8" << QStringList{"LANG=en_US.UTF-8", "DBUS_SESSION_BUS_ADDRESS=unix:path=/other"}
            << "ours"
            << "스크린샷" << korean;
        QTest::newRow("a shell that tells no session is not the session's")
            << "ko_KR.UTF-8" << QStringList{"LANG=en_US.UTF-8", "DBUS_SESSION_BUS_ADDRESS="} << "ours"
            << "스크린샷" << korean;
    }
    // GNOME Shell names its folder and its files in the session's language, which a launcher's "env LANG=…"
    // does not change: the folder watched and offered, and the names taken for screenshots, are the shell's.
    void gnomeInTheSessionsLanguage() {
        QFETCH(QString, program);
        QFETCH(QStringList, session);
        QFETCH(QString, owner);
        QFETCH(QString, folder);
        QFETCH(QStringList, prefixes);
        home = scratch->filePath("home");
        QVERIFY(QDir().mkpath(home + "/Pictures"));
        setEnv("HOME", home);
        setEnv("XDG_CONFIG_HOME", configHome());
        putFile(configHome() + "/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n");
        setEnv("LC_ALL", program);
        setEnv("LANGUAGE", "");
        DesktopSession::desktopOverride = DesktopKind::gnome;
        ownBus();
        if (!session.isEmpty()) {
            SKIP_UNDER_THREAD_SANITIZER("starts a stand-in shell");
            if (owner == "another user's" && ::geteuid() != 0)
                QSKIP("needs root to start another user's process");
            QVERIFY(startShell(session, owner == "another user's"));
        }
        const QString expected = home + "/Pictures/" + folder;
        const ScreenshotTool gnome{ScreenshotToolKind::gnomeShell};
        QCOMPARE(gnome.defaultFolder(), expected);
        QCOMPARE(ScreenshotLocation::desktop(), expected);
        QCOMPARE(ScreenshotLocation::recommended(), expected);
        QVERIFY(ScreenshotLocation::untoldToolFolder() == std::optional<QString>(expected));
        QCOMPARE(gnome.namePrefixes(), prefixes);
    }

    // A process of this user named gnome-shell may carry an environment of any size: only the keys that
    // tell its session and its language are kept, and no more languages than a desktop lists.
    void shellEnvironmentIsBounded() {
        SKIP_UNDER_THREAD_SANITIZER("starts a stand-in shell");
        home = scratch->filePath("home");
        QVERIFY(QDir().mkpath(home + "/Pictures"));
        setEnv("HOME", home);
        setEnv("XDG_CONFIG_HOME", configHome());
        putFile(configHome() + "/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n");
        setEnv("LC_ALL", "en_US.UTF-8");
        setEnv("LANGUAGE", "");
        DesktopSession::desktopOverride = DesktopKind::gnome;
        ownBus();
        QString languages = "ko";
        for (int i = 0; i < 12000; ++i)
            languages += QString(":x%1_YY").arg(i);
        QStringList session{"LANG=de_DE.UTF-8", "LANGUAGE=" + languages};
        for (int i = 0; i < 400; ++i)
            session << QString("FILLER%1=").arg(i) + QString(1000, 'f');
        QVERIFY(startShell(session));
        const auto shell = DesktopSession::shellEnvironment({"gnome-shell"});
        QVERIFY(shell);
        QVERIFY2(shell->keys().size() <= 6, qPrintable(QString::number(shell->keys().size()) + " keys kept"));
        QStringList catalogLanguages = MessageCatalog::languagesOf(*shell);
        QVERIFY(catalogLanguages.size() <= MessageCatalog::maxLanguages);
        QCOMPARE(catalogLanguages.first(), "ko");
        QCOMPARE(catalogLanguages.removeDuplicates(), 0);
        const QStringList glib = DesktopSession::glibLanguages(*shell);
        QVERIFY(glib.size() <= DesktopSession::maxLanguages + 1);
        QCOMPARE(glib.first(), "ko");
        QCOMPARE(glib.last(), "C");
        QCOMPARE(ScreenshotTool{ScreenshotToolKind::gnomeShell}.defaultFolder(), home + "/Pictures/스크린샷");
    }

    // The process table is searched once for the shell: again only once the shell found has ended, and at
    // most once a minute while none runs, however many screenshots come meanwhile.
    void shellIsLookedForOnce() {
        SKIP_UNDER_THREAD_SANITIZER("starts a stand-in shell");
        setEnv("LC_ALL", "en_US.UTF-8");
        setEnv("LANGUAGE", "");
        DesktopSession::desktopOverride = DesktopKind::gnome;
        ownBus();
        const ScreenshotTool gnome{ScreenshotToolKind::gnomeShell};
        const auto searchesFor = [&](int times) {
            const int before = DesktopSession::shellSearches();
            for (int i = 0; i < times; ++i) {
                gnome.defaultFolder();
                gnome.namePrefixes();
            }
            return DesktopSession::shellSearches() - before;
        };
        QCOMPARE(searchesFor(100), 1);
        QVERIFY(!ScreenshotTool::gnomeShellEnvironment());
        QVERIFY(startShell({"LANG=ko_KR.UTF-8"}));
        DesktopSession::forgetShell();
        QCOMPARE(searchesFor(100), 1);
        QCOMPARE(ScreenshotTool::gnomeShellEnvironment()->value("LANG"), "ko_KR.UTF-8");
        shell->kill();
        QVERIFY(shell->waitForFinished());
        QCOMPARE(searchesFor(100), 1);
        QVERIFY(!ScreenshotTool::gnomeShellEnvironment());
    }

    void iniText_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("key replaced in its group, the rest kept")
            << QByteArray("# mine\n[A]\nk=old\nx=1\n") << "A" << QByteArray("# mine\n[A]\nk=new\nx=1\n");
        QTest::newRow("added after the group's last entry")
            << QByteArray("[A]\nx=1\n\n[B]\ny=2\n") << "A" << QByteArray("[A]\nx=1\nk=new\n\n[B]\ny=2\n");
        QTest::newRow("a missing group at the end")
            << QByteArray("[B]\ny=2") << "A" << QByteArray("[B]\ny=2\n\n[A]\nk=new\n");
        QTest::newRow("entries before any group")
            << QByteArray("x=1\n[G]\nk=other\n") << "" << QByteArray("x=1\nk=new\n[G]\nk=other\n");
        QTest::newRow("no file yet") << QByteArray() << "Save" << QByteArray("[Save]\nk=new\n");
    }
    // Setting a key changes one line, and removing it again gives the text back when the key was not there.
    void iniText() {
        QFETCH(QByteArray, before);
        QFETCH(QString, group);
        QFETCH(QByteArray, after);
        const QByteArray written = IniText::withValue(before, group, "k", QStringLiteral("new"));
        QCOMPARE(written, after);
        QCOMPARE(IniText::value(written, group, "k"), QStringLiteral("new"));
        if (!IniText::value(before, group, "k")) {
            QByteArray expected = before;
            if (!expected.isEmpty() && !expected.endsWith('\n'))
                expected += '\n';
            QCOMPARE(IniText::withValue(written, group, "k", std::nullopt), expected);
        }
    }

    // GNOME Shell saves where GLib's pictures folder says, and into home when GLib names none (no
    // user-dirs.dirs, or no pictures line in it): the folder watched and offered is that one.
    void gnomeFolderByGLibsRule_data() {
        QTest::addColumn<QByteArray>("userDirs"); // empty: no file
        QTest::addColumn<bool>("korean");
        QTest::addColumn<QString>("folder"); // below home
        QTest::newRow("no user-dirs.dirs") << QByteArray() << false << "Screenshots";
        QTest::newRow("no user-dirs.dirs, Korean") << QByteArray() << true << "스크린샷";
        QTest::newRow("no pictures line")
            << QByteArray("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n") << false << "Screenshots";
        QTest::newRow("pictures is home")
            << QByteArray("XDG_PICTURES_DIR=\"$HOME/\"\n") << false << "Screenshots";
        QTest::newRow("the last line counts")
            << QByteArray("XDG_PICTURES_DIR=\"$HOME/Old\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n") << false
            << "Bilder/Screenshots";
        QTest::newRow("blanks around the sign")
            << QByteArray("  XDG_PICTURES_DIR = \"$HOME/Fotos\"\n") << false << "Fotos/Screenshots";
    }
    void gnomeFolderByGLibsRule() {
        QFETCH(QByteArray, userDirs);
        QFETCH(bool, korean);
        QFETCH(QString, folder);
        home = scratch->filePath("home");
        QVERIFY(QDir().mkpath(home));
        setEnv("HOME", home);
        setEnv("XDG_CONFIG_HOME", configHome());
        setEnv("LC_ALL", korean ? "ko_KR.UTF-8" : "en_US.UTF-8");
        setEnv("LANGUAGE", korean ? "ko" : "");
        DesktopSession::desktopOverride = DesktopKind::gnome;
        setIsKorean(korean);
        if (!userDirs.isEmpty())
            putFile(configHome() + "/user-dirs.dirs", userDirs);
        const QString expected = home + "/" + folder;
        QCOMPARE(ScreenshotTool{ScreenshotToolKind::gnomeShell}.defaultFolder(), expected);
        QCOMPARE(ScreenshotLocation::desktop(), expected);
        QCOMPARE(ScreenshotLocation::recommended(), expected);
        QVERIFY(ScreenshotLocation::untoldToolFolder() == std::optional<QString>(expected));
    }

    void screenshotBecomesOneMemo_data() {
        QTest::addColumn<int>("desk");
        QTest::addColumn<QString>("choice");
        for (int i = 0; i < desks().size(); ++i)
            for (const char* choice : {"recommended", "other", "desktop", "none"})
                QTest::newRow(qPrintable(desks()[i].label + " " + choice)) << i << QString(choice);
    }
    // The whole road: the choice as the location window applies it, a screenshot saved where the desktop's
    // tool saves, exactly one memo, and the file in the folder the user chose (the tool's own for the
    // Desktop choice and for none).
    void screenshotBecomesOneMemo() {
        QFETCH(int, desk);
        QFETCH(QString, choice);
        const Desk d = desks()[desk];
        if (!d.session.isEmpty())
            SKIP_UNDER_THREAD_SANITIZER("starts a stand-in shell");
        enter(d);
        ShellApp app(++number);
        app->firstRunLocationDelay = 3600;
        app->applicationDidFinishLaunching();
        QVERIFY(app->hasLaunched());

        const QString toolFolder = home + "/" + d.toolFolder;
        QString chosen = toolFolder;
        if (choice == "recommended") {
            chosen = ScreenshotLocation::recommended();
            // GNOME cannot be told: its own folder is offered, so nothing has to move.
            if (d.kind == DesktopKind::gnome)
                QCOMPARE(chosen, toolFolder);
            // Elsewhere the folder has the name the window shows: GNOME's name for it in Korean.
            if (d.kind == DesktopKind::xfce || d.kind == DesktopKind::kde) {
                QCOMPARE(chosen, home + (d.korean ? "/사진/스크린샷" : "/Pictures/Screenshots"));
                QCOMPARE(ScreenshotLocation::displayPath(chosen),
                         d.korean ? QStringLiteral("사진 › 스크린샷")
                                  : QStringLiteral("~/Pictures/Screenshots"));
            }
            ScreenshotLocation::apply(ScreenshotLocation::Choice::collect(chosen), false);
            QVERIFY(QFileInfo(chosen).isDir());
        } else if (choice == "other") {
            chosen = home + "/Documents/Shots";
            ScreenshotLocation::apply(ScreenshotLocation::Choice::collect(chosen), false);
        } else if (choice == "desktop") {
            const ScreenshotLocation::ApplyResult result =
                ScreenshotLocation::apply(ScreenshotLocation::Choice::desktop(), false);
            QVERIFY(ScreenshotLocation::same(result.folder, toolFolder));
        }
        app->screenshotWatch->refresh("location changed");
        QVERIFY(ScreenshotLocation::same(ScreenshotLocation::desktop(), toolFolder));
        if (choice == "desktop" || choice == "none") {
            // The tool's own default is kept: its settings file stays byte for byte as it was.
            if (!d.settings.isEmpty())
                QCOMPARE(bytesOf(settingsPath(d)), initialSettings(d));
            QVERIFY(!QFileInfo::exists(SystemScreenshotPrefs::path()) || d.settings.isEmpty());
        }

        // Where the tool saves now: GNOME its own folder always, KDE and XFCE what their file says, an
        // unknown tool where the user pointed it (the chosen folder).
        QString saveIn = toolFolder;
        if (!d.settings.isEmpty())
            saveIn = folderInSettings(d);
        else if (d.kind == DesktopKind::other)
            saveIn = chosen;
        if (!d.settings.isEmpty() && choice != "desktop" && choice != "none")
            QVERIFY2(ScreenshotLocation::same(saveIn, chosen), qPrintable(saveIn + " vs " + chosen));
        QDir().mkpath(saveIn);
        QVERIFY(writePNG(saveIn + "/" + d.shotName));

        QVERIFY(Dispatch::runLoopUntil([&] { return app->pendingItem.has_value(); }, 15));
        Dispatch::runLoopFor(1.5); // room for a second hand-off, which must not come
        QCOMPARE(Store::loadAll(true, true).size(), 1);
        // GNOME's folder is the only one made beside it: none named in the program's language.
        if (d.kind == DesktopKind::gnome) {
            QStringList made = QFileInfo(toolFolder).dir().entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            made.removeAll("Old");
            QCOMPARE(made, QStringList{QFileInfo(toolFolder).fileName()});
        }
        const QString original = app->pendingItem->photoOriginalPath.value_or(QString());
        QVERIFY2(ScreenshotLocation::same(QFileInfo(original).absolutePath(), chosen),
                 qPrintable(original + " not in " + chosen));
        QVERIFY(QFileInfo::exists(original));
        QCOMPARE(QFileInfo(original).fileName(), d.shotName);
        app->card->escape();
        QCOMPARE(journal().size(), 1);
    }

    // GNOME's folder a link the user made before the start (screenshots kept on another disk): a screenshot
    // GNOME saves through it becomes a memo, moved into a chosen folder or where it lies.
    void aGnomeFolderLinkedBeforeTheStartIsWatchedThrough_data() {
        QTest::addColumn<bool>("other");
        QTest::addColumn<bool>("pictures");
        for (const bool other : {false, true})
            for (const bool pictures : {false, true})
                QTest::newRow(qPrintable(QStringLiteral("%1, linked to %2")
                                             .arg(other ? "another folder chosen" : "GNOME's folder kept",
                                                  pictures ? "the pictures folder itself" : "another disk")))
                    << other << pictures;
    }
    void aGnomeFolderLinkedBeforeTheStartIsWatchedThrough() {
        QFETCH(bool, other);
        QFETCH(bool, pictures);
        const Desk d = desks()[1];
        enter(d);
        QTemporaryDir shm(QStringLiteral("/dev/shm/orvalin-link-XXXXXX"));
        const QString toolFolder = home + "/" + d.toolFolder;
        const QString disk = pictures ? QFileInfo(toolFolder).absolutePath() : shm.path() + "/Shots";
        QVERIFY(QDir().mkpath(disk) && QFile::link(disk, toolFolder));
        // One from before, which the start does not take for new.
        const QString before = disk + "/Screenshot from 2026-12-14 09-00-00.png";
        QVERIFY(writePNG(before));
        QFile file(before);
        QVERIFY(
            file.open(QIODevice::ReadWrite) &&
            file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        file.close();
        const QString chosen = other ? home + "/Documents/Shots" : toolFolder;
        if (other)
            ScreenshotLocation::apply(ScreenshotLocation::Choice::collect(chosen), false);
        ShellApp app(++number);
        app->firstRunLocationDelay = 3600;
        app->applicationDidFinishLaunching();
        QVERIFY(app->hasLaunched());
        // The second start, with the first one's record.
        app->applicationWillTerminate();
        app.renew();
        app->firstRunLocationDelay = 3600;
        app->applicationDidFinishLaunching();
        QVERIFY(writePNG(toolFolder + "/" + d.shotName));
        const auto memo = [&]() -> std::optional<QString> {
            for (const Item& item : Store::loadAll(true, true))
                if (item.photoOriginalPath && QFileInfo(*item.photoOriginalPath).fileName() == d.shotName)
                    return item.photoOriginalPath;
            return std::nullopt;
        };
        const bool made = Dispatch::runLoopUntil([&] { return memo().has_value(); }, 15);
        drainLog();
        QVERIFY2(made, qPrintable(logText()));
        const QString original = memo().value_or(QString());
        QVERIFY2(ScreenshotLocation::same(QFileInfo(original).absolutePath(), chosen), qPrintable(original));
        QVERIFY(QFileInfo(toolFolder).isSymLink());
        app->card->escape();
    }

    // GNOME Shell saves where the pictures folder was when it started, until the login ends: after the
    // pictures folder is renamed and user-dirs.dirs names the new one (as the desktop's "update names" does),
    // a screenshot the shell saves in the folder it makes again at the old place becomes a memo in the chosen
    // folder, also after a restart of Orvalin. The login is the running shell: under a new one (a new login)
    // the old folder is left alone.
    void theLoginsFolderIsTheRunningShells() {
        SKIP_UNDER_THREAD_SANITIZER("starts a stand-in shell");
        enter(desks()[1]);
        QVERIFY(startShell({"LANG=en_US.UTF-8"}));
        DesktopSession::forgetShell();
        const QString atLogin = home + "/Pictures/Screenshots", chosen = home + "/Documents/Shots";
        ScreenshotLocation::apply(ScreenshotLocation::Choice::collect(chosen), false);
        ShellApp app(++number);
        const auto launch = [&] {
            app->firstRunLocationDelay = 3600;
            app->applicationDidFinishLaunching();
        };
        const auto memoIn = [&](const QString& folder, const QString& name, double seconds = 15) {
            const auto made = [&] {
                for (const Item& item : Store::loadAll(true, true))
                    if (item.photoOriginalPath == std::optional<QString>(folder + "/" + name))
                        return true;
                return false;
            };
            return Dispatch::runLoopUntil(made, seconds) || made();
        };
        launch();
        QVERIFY(QDir().rename(home + "/Pictures", home + "/Bilder"));
        putFile(configHome() + "/user-dirs.dirs",
                "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
        app->screenshotWatch->refresh("location changed outside Orvalin");
        QCOMPARE(app->screenshotWatch->toolFolder.value_or(QString()), home + "/Bilder/Screenshots");
        // The shell makes its folder again with its next screenshot.
        QVERIFY(QDir().mkpath(atLogin));
        QVERIFY(writePNG(atLogin + "/Screenshot from 2026-12-14 10-00-00.png"));
        QVERIFY(memoIn(chosen, "Screenshot from 2026-12-14 10-00-00.png"));

        app->applicationWillTerminate();
        app.renew();
        launch();
        QVERIFY(writePNG(atLogin + "/Screenshot from 2026-12-14 10-00-01.png"));
        QVERIFY(memoIn(chosen, "Screenshot from 2026-12-14 10-00-01.png"));

        app->applicationWillTerminate();
        shell->kill();
        QVERIFY(shell->waitForFinished());
        QVERIFY(startShell({"LANG=en_US.UTF-8"}));
        app.renew();
        launch();
        QVERIFY(writePNG(atLogin + "/Screenshot from 2026-12-14 10-00-02.png"));
        QVERIFY(writePNG(home + "/Bilder/Screenshots/Screenshot from 2026-12-14 10-00-03.png"));
        QVERIFY(memoIn(chosen, "Screenshot from 2026-12-14 10-00-03.png"));
        QVERIFY(!memoIn(chosen, "Screenshot from 2026-12-14 10-00-02.png", 2) &&
                !memoIn(atLogin, "Screenshot from 2026-12-14 10-00-02.png", 0));
        QVERIFY(QFileInfo::exists(atLogin + "/Screenshot from 2026-12-14 10-00-02.png"));
        app->applicationWillTerminate();
    }

    void locationWindow_data() {
        QTest::addColumn<int>("desk");
        QTest::addColumn<QString>("choice");
        for (int i = 0; i < desks().size(); ++i)
            for (const char* choice : {"recommended", "other", "desktop", "none"})
                QTest::newRow(qPrintable(desks()[i].label + " " + choice)) << i << QString(choice);
    }
    // The location window with two screenshots where the desktop's tool saves: what its rows and its move box
    // offer at the first run, and, reopened from the menu after each choice, the choice made. The move box
    // offers only files that would move; on GNOME, whose tool always saves into a folder of its own that is
    // also the recommended one, that folder has one row, and a second row, naming it (never the Desktop),
    // only while the first names another folder.
    void locationWindow() {
        QFETCH(int, desk);
        QFETCH(QString, choice);
        const Desk d = desks()[desk];
        if (!d.session.isEmpty())
            SKIP_UNDER_THREAD_SANITIZER("starts a stand-in shell");
        enter(d);
        ScratchStore store;
        const bool gnome = d.kind == DesktopKind::gnome;
        const QString toolFolder = home + "/" + d.toolFolder;
        // The folder's own names, in the window's language's form.
        const QString gnomeName = d.korean ? QString(d.toolFolder).replace("/", " › ") : "~/" + d.toolFolder;
        if (d.label == "gnome-ko")
            QCOMPARE(gnomeName, QStringLiteral("사진 › 스크린샷"));
        QVERIFY(ScreenshotLocation::same(ScreenshotLocation::desktop(), toolFolder));
        QDir().mkpath(toolFolder);
        QVERIFY(writePNG(toolFolder + "/" + d.shotName));
        QVERIFY(writePNG(toolFolder + "/" + QString(d.shotName).replace("14", "13")));
        const QString recommended = ScreenshotLocation::recommended();
        const bool oneFolder = ScreenshotLocation::same(toolFolder, recommended);
        QCOMPARE(oneFolder, gnome || d.label == "spectacle-24.02");
        const auto moveTitle = [&](const QString& n) {
            if (gnome)
                return d.korean ? gnomeName + "에 있는 스크린샷 " + n + "개도 옮기기"
                                : "Also move the " + n + " screenshots in " + gnomeName;
            return d.korean ? "바탕화면에 있는 스크린샷 " + n + "개도 옮기기"
                            : "Also move the " + n + " screenshots on the Desktop";
        };
        const QString desktopRow = gnome
                                       ? (d.korean ? gnomeName + " 그대로 두기" : "Keep them in " + gnomeName)
                                       : (d.korean ? QStringLiteral("바탕화면 그대로 두기")
                                                   : QStringLiteral("Keep them on the Desktop"));

        ScreenshotLocationWindow first;
        first.prepare(ScreenshotLocationWindow::Mode::firstRun);
        render(first.window, "location-" + d.label + "-first-run", QColor(236, 236, 236));
        QVERIFY(first.collectRadio->isChecked());
        QCOMPARE(first.pathLabel->text(), ScreenshotLocation::displayPath(recommended));
        if (gnome)
            QCOMPARE(first.pathLabel->text(), gnomeName);
        QCOMPARE(first.desktopRadio->text(), desktopRow);
        // GNOME's own folder is the recommended one: one row for it, which is the choice.
        QCOMPARE(first.desktopRadio->isHidden(), gnome);
        QCOMPARE(first.desktopCount, 2);
        // Nothing would move into the folder the files already lie in.
        QCOMPARE(first.moveBox->isHidden(), oneFolder);
        QCOMPARE(first.moveBox->text(), moveTitle("2"));

        const QString other = home + "/Documents/Shots";
        if (choice == "recommended") {
            first.primaryClicked();
        } else if (choice == "other") {
            QDir().mkpath(other);
            first.chosenFolder = other;
            first.refresh();
            QVERIFY(!first.moveBox->isHidden()); // into another folder they would move, from the tool's
            first.moveBox->setChecked(true);
            first.primaryClicked();
            QVERIFY(first.lastResult && first.lastResult->moved == 2);
        } else if (choice == "desktop") {
            if (gnome) {
                // Its row comes back while the other row names another folder.
                QDir().mkpath(other);
                first.chosenFolder = other;
                first.refresh();
                QVERIFY(!first.desktopRadio->isHidden());
            }
            first.radioChanged(first.desktopRadio);
            first.primaryClicked();
            const QString stay =
                gnome ? (d.korean ? gnomeName + " 그대로 둘게요." : "Screenshots stay in " + gnomeName + ".")
                      : (d.korean ? QStringLiteral("바탕화면 그대로 둘게요.")
                                  : QStringLiteral("Screenshots stay on the Desktop."));
            QCOMPARE(first.status->text(), stay);
        } else {
            first.window->show();
            first.window->close();
        }
        QVERIFY(ScreenshotLocation::isChosen());

        ScreenshotLocationWindow menu;
        menu.prepare(ScreenshotLocationWindow::Mode::menu);
        render(menu.window, "location-" + d.label + "-menu-after-" + choice, QColor(236, 236, 236));
        QCOMPARE(menu.desktopRadio->text(), desktopRow);
        // The row chosen is the row shown; a first-run window closed without a choice shows where screenshots
        // go: the recommended folder where the tool saves there, else the tool's own (the "desktop" row).
        const bool desktopShown = (choice == "desktop" && !gnome) || (choice == "none" && !oneFolder);
        QCOMPARE(menu.desktopRadio->isChecked(), desktopShown);
        QCOMPARE(menu.desktopRadio->isHidden(), gnome && choice != "other");
        QCOMPARE(menu.collectRadio->isChecked(), !desktopShown);
        QCOMPARE(menu.chosenFolder, choice == "other" ? other : recommended);
        const int left = choice == "other" ? 0 : 2;
        QCOMPARE(menu.desktopCount, left);
        // Offered only while there are files that the collect choice would move.
        QCOMPARE(menu.moveBox->isHidden(), left == 0 || oneFolder);
        if (left)
            QCOMPARE(menu.moveBox->text(), moveTitle("2"));
        // The choice stays shown across the next start too: a new window reads it from the setting.
        ScreenshotLocationWindow again;
        again.prepare(ScreenshotLocationWindow::Mode::menu);
        QCOMPARE(again.desktopRadio->isChecked(), desktopShown);

        // Restoring the original puts the tool's own folder back: its row is shown, now and next time.
        if (choice == "other") {
            menu.restoreClicked();
            QCOMPARE(menu.desktopRadio->isChecked(), !gnome);
            QCOMPARE(menu.collectRadio->isChecked(), gnome);
            QCOMPARE(menu.desktopRadio->isHidden(), gnome);
            ScreenshotLocationWindow restored;
            restored.prepare(ScreenshotLocationWindow::Mode::menu);
            QCOMPARE(restored.desktopRadio->isChecked(), !gnome);
            QCOMPARE(restored.desktopRadio->isHidden(), gnome);
        }
    }

    void restoreGivesTheFileBack_data() {
        QTest::addColumn<int>("desk");
        QTest::addColumn<bool>("withFile");
        for (int i = 0; i < desks().size(); ++i) {
            if (desks()[i].settings.isEmpty())
                continue;
            QTest::newRow(qPrintable(desks()[i].label)) << i << true;
            QTest::newRow(qPrintable(desks()[i].label + " without a file")) << i << false;
        }
    }
    // The tool's file after a choice differs in the one line only; restoring, or choosing the Desktop again,
    // gives the file back byte for byte (a file we created goes again).
    void restoreGivesTheFileBack() {
        QFETCH(int, desk);
        QFETCH(bool, withFile);
        Desk d = desks()[desk];
        if (!withFile)
            d.initial.clear();
        enter(d);
        ScratchStore store;
        const QByteArray before = initialSettings(d);
        const QString chosen = home + "/Documents/Shots";

        for (const bool viaRestore : {true, false}) {
            const ScreenshotLocation::ApplyResult result =
                ScreenshotLocation::apply(ScreenshotLocation::Choice::collect(chosen), false);
            QVERIFY(result.wrote);
            const QByteArray written = bytesOf(settingsPath(d));
            const QList<QByteArray> oldLines = before.split('\n');
            const QList<QByteArray> newLines = written.split('\n');
            int changed = 0;
            for (const QByteArray& line : newLines)
                changed += oldLines.contains(line) ? 0 : 1;
            // The key's line; in a new file, Spectacle's also needs its group's header.
            QCOMPARE(changed, withFile || d.kind == DesktopKind::xfce ? 1 : 2);
            QCOMPARE(ScreenshotTool::current().key(), d.key);
            QVERIFY(ScreenshotLocation::same(folderInSettings(d), chosen));
            QVERIFY(ScreenshotLocation::same(ScreenshotLocation::currentFolder(), chosen));
            if (viaRestore)
                QVERIFY(ScreenshotLocation::restore());
            else
                ScreenshotLocation::apply(ScreenshotLocation::Choice::desktop(), false);
            QCOMPARE(QFileInfo::exists(settingsPath(d)), withFile);
            QCOMPARE(bytesOf(settingsPath(d)), before);
            QVERIFY(!ScreenshotLocation::changedBefore());
        }
    }
};

QTEST_MAIN(TestDesktopScreenshots)
#include "tst_desktop_screenshots.moc"
