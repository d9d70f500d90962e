// The whole application as a new user starts it on an X display with a system tray: the status item comes
// up, a screenshot saved into the watched folder brings up the card within about a second (over the status
// glyph, which keeps its look) and becomes a photo-only memo when the card runs out, a second copy quits, and
// SIGTERM ends it cleanly.

#include "platform/Paths.h"
#include "platform/X11Display.h"
#include "thread_sanitizer.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

QString logText() {
    QFile file(Paths::stateHome() + "/Orvalin.log");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QTest::qWait(50);
    }
    return true;
}

bool trayOwned() {
    xcb_connection_t* c = X11Display::connection();
    if (!c)
        return false;
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        c, xcb_get_selection_owner(c, X11Display::atom("_NET_SYSTEM_TRAY_S0")), nullptr);
    const bool owned = reply && reply->owner != 0;
    std::free(reply);
    return owned;
}

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";

} // namespace

class TestX11Shell : public QObject {
    Q_OBJECT
    QProcess tray;
    QProcess orvalin;

private slots:
    void initTestCase() {
        SKIP_UNDER_THREAD_SANITIZER("every case runs the program beside a tray it starts");
        QVERIFY2(X11Display::connection(), "no X display");
        // A plain light tray along the bottom right, where the card comes up over the status glyph.
        tray.start(QStringLiteral("trayer"), {"--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                              "--width", "120", "--height", "24"});
        QVERIFY2(tray.waitForStarted(5000), "trayer is not installed");
        QVERIFY(waitFor(trayOwned, 10000));
    }
    void cleanupTestCase() {
        if (orvalin.state() != QProcess::NotRunning) {
            orvalin.kill();
            orvalin.waitForFinished();
        }
        tray.terminate();
        tray.waitForFinished(5000);
    }

    void runsAsANewUserWould() {
        const QString desktop = Paths::home() + "/Desktop";
        QVERIFY(QDir().mkpath(desktop));
        orvalin.setProcessChannelMode(QProcess::ForwardedChannels);
        // The automatic update check (10 seconds after launch) must not leave the machine.
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVALIN_UPDATE_URL", "http://127.0.0.1:9/version.json");
        orvalin.setProcessEnvironment(environment);
        orvalin.start(app, {});
        QVERIFY(orvalin.waitForStarted(10000));
        QVERIFY2(waitFor([] { return logText().contains("hotkeys: open="); }, 20000), qPrintable(logText()));
        QVERIFY(!logText().contains("status item: no system tray yet"));
        QVERIFY(logText().contains("screenshot watch (launch): " + desktop));

        // The screenshot is written beside the folder and moved in whole, as screenshot tools do.
        QImage picture(320, 200, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        const QString staged = Paths::home() + "/staged.png";
        QVERIFY(picture.save(staged));
        const QString name = QStringLiteral("Screenshot 2026-12-14 at 10.00.00.png");
        QElapsedTimer clock;
        clock.start();
        QVERIFY(QFile::rename(staged, desktop + "/" + name));
        QVERIFY2(waitFor([] { return logText().contains("card: shown"); }, 5000), qPrintable(logText()));
        const qint64 toCard = clock.elapsed();
        QVERIFY2(toCard < 2500, qPrintable(QString::number(toCard)));

        // Eight seconds later the card has run out and the memo is saved photo-only.
        QVERIFY2(
            waitFor([] { return logText().contains("saved kind=photo-only link=strong photo=true"); }, 20000),
            qPrintable(logText()));
        QVERIFY(clock.elapsed() >= 8000);
        // The card lay over the glyph and is gone: the glyph is the plain black one of the light tray, never
        // drawn for the card's tones meanwhile.
        const auto redrawn = [] { return logText().split('\n').filter("status item: glyph redrawn"); };
        QVERIFY2(waitFor(
                     [&] {
                         return !redrawn().isEmpty() &&
                                redrawn().constLast().endsWith("for a light panel (#000000)");
                     },
                     10000),
                 qPrintable(redrawn().join('\n')));
        QVERIFY2(!logText().contains("for a panel of mixed tones"), qPrintable(redrawn().join('\n')));
        QStringList metas;
        QDirIterator it(Paths::dataHome() + "/Orvalin", {"meta.json"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            metas << it.next();
        QCOMPARE(metas.size(), 1);
        const QDir folder = QFileInfo(metas[0]).dir();
        QVERIFY2(folder.exists(QStringLiteral("사진.png")), qPrintable(folder.entryList().join(", ")));
        QFile journal(Paths::dataHome() + "/Orvalin/items/items.jsonl");
        QVERIFY(journal.open(QIODevice::ReadOnly));
        QCOMPARE(journal.readAll().count('\n'), 1);

        // A second copy quits at once with its log line.
        QProcess second;
        second.start(app, {});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(logText().contains("already running, quitting this copy"));
        QCOMPARE(orvalin.state(), QProcess::Running);

        // SIGTERM ends it through the usual termination.
        orvalin.terminate();
        QVERIFY(orvalin.waitForFinished(10000));
        QCOMPARE(orvalin.exitStatus(), QProcess::NormalExit);
        QCOMPARE(orvalin.exitCode(), 0);
        QVERIFY(logText().contains("signal 15: quitting"));
        // Quitting is not the user closing the first-run location window: it asks again next time.
        QVERIFY(logText().contains("screenshot location window: first run"));
        QVERIFY(!logText().contains("first-run window closed without changes"));
        QFile state(Paths::dataHome() + "/Orvalin/state.json");
        QVERIFY(state.open(QIODevice::ReadOnly));
        QVERIFY(!state.readAll().contains("screenshotLocationChosen"));
    }
};

QTEST_GUILESS_MAIN(TestX11Shell)
#include "tst_x11_shell.moc"
