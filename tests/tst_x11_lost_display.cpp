// An X server that goes away under a running process: the hot-key listener stops watching the dead
// connection instead of waking the GUI thread without end.

#include "platform/Dispatch.h"
#include "platform/X11Display.h"
#include "platform/X11HotKeys.h"
#include "thread_sanitizer.h"

#include <QProcess>
#include <QSocketNotifier>
#include <QTest>

class TestX11LostDisplay : public QObject {
    Q_OBJECT
private slots:
    void hotKeysStopListeningWhenTheServerGoes() {
        SKIP_UNDER_THREAD_SANITIZER("starts an X server of its own");
        // A server of our own, so it can be ended; it is chosen before the first connection is made.
        QProcess server;
        server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                              QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!server.waitForStarted(5000))
            QSKIP("no Xvfb");
        QByteArray number;
        QVERIFY(Dispatch::runLoopUntil(
            [&] {
                number += server.readAllStandardOutput();
                return number.contains('\n');
            },
            20));
        qputenv("DISPLAY", ":" + number.trimmed());
        QVERIFY2(X11Display::connection(), qPrintable(X11Display::unavailableReason()));

        X11HotKeyGrabber& grabber = X11HotKeyGrabber::shared();
        QVERIFY(grabber.available());
        auto* notifier = grabber.findChild<QSocketNotifier*>();
        QVERIFY(notifier);
        QVERIFY(notifier->isEnabled());

        server.terminate();
        QVERIFY(server.waitForFinished(5000));
        QVERIFY(Dispatch::runLoopUntil([&] { return !notifier->isEnabled(); }, 5));
    }
};

QTEST_GUILESS_MAIN(TestX11LostDisplay)
#include "tst_x11_lost_display.moc"
