// The desktop's colour-scheme preference followed while running, on a private session bus: a stand-in for
// the desktop's settings portal answers the first question and later flips the preference, or XFCE's own
// settings daemon (the real one) has the panel's dark mode switched, and the status glyph is redrawn each
// time.

#include "shell_fixture.h"

#include "platform/ColorScheme.h"
#include "platform/DesktopSession.h"
#include "platform/Paths.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSystemTrayIcon>
#include <QTest>

namespace {

// What the desktop changes reaches the program through the bus: waited for as long as a slow machine takes.
constexpr double eventWait = 60;

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");

// The desktop side of org.freedesktop.portal.Settings for org.freedesktop.appearance color-scheme, on its
// own connection as the real portal is.
class FakeSettingsPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-settings-portal"));
    uint colorScheme = 0;
    int reads = 0;
    // While holding, questions are kept unanswered, as by a portal that is busy or still starting.
    bool holding = false;
    QList<QDBusMessage> held;

    bool start() {
        return bus.registerObject(portalPath, this, QDBusConnection::ExportAllSlots) &&
               bus.registerService(portalService);
    }
    // The user flips the preference in the desktop's settings.
    void flip(uint value) {
        colorScheme = value;
        QDBusMessage signal = QDBusMessage::createSignal(portalPath, settingsInterface, "SettingChanged");
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant(value)));
        QVERIFY(bus.send(signal));
    }
    void answerHeld() {
        holding = false;
        for (const QDBusMessage& question : std::as_const(held))
            bus.send(question.createReply(
                QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(colorScheme)))))));
        held.clear();
    }

public slots:
    // The old call answers the value wrapped once more, as the portal does.
    QDBusVariant Read(const QString& group, const QString& key) {
        ++reads;
        if (holding) {
            setDelayedReply(true);
            held << message();
            return {};
        }
        return QDBusVariant(QVariant::fromValue(ReadOne(group, key)));
    }
    QDBusVariant ReadOne(const QString& group, const QString& key) {
        if (group != "org.freedesktop.appearance" || key != "color-scheme") {
            sendErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found");
            return {};
        }
        return QDBusVariant(QVariant(colorScheme));
    }
};

// XFCE's settings daemon as the session starts it: the program its D-Bus service file names.
QString xfconfDaemon() {
    const auto text = readAll(QStringLiteral("/usr/share/dbus-1/services/org.xfce.Xfconf.service"));
    const auto found = QRegularExpression(QStringLiteral("(?m)^Exec=(\\S+)")).match(QString::fromUtf8(text));
    return found.hasMatch() ? found.captured(1) : QString();
}

// The glyph-redrawn lines of the log.
QStringList redrawLines() {
    QStringList lines;
    for (const QString& line : logText().split(u'\n'))
        if (line.contains(QLatin1String("status item: glyph redrawn")))
            lines << line;
    return lines;
}

} // namespace

class TestDBusColorScheme : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        qunsetenv("DISPLAY");
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no private session bus");
    }

    // An XFCE session whose portal states no preference and whose panel's dark mode was never switched: the
    // glyph starts in the form that stands out on light and dark, and follows each flip, of the portal's
    // preference or of the panel's own switch (xfconf-query -c xfce4-panel -p /panels/dark-mode -s true).
    void aFlippedPreferenceRedrawsTheGlyph_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QStringList>("flips");
        QTest::addColumn<QStringList>("looks"); // the panel each flip redraws the glyph for
        QTest::newRow("settings portal")
            << "portal" << QStringList{"2", "1", "0"} << QStringList{"light", "dark", "unknown"};
        QTest::newRow("xfce panel's dark mode") << "xfconf" << QStringList{"true", "false", "true", "removed"}
                                                << QStringList{"dark", "unknown", "dark", "unknown"};
    }
    void aFlippedPreferenceRedrawsTheGlyph() {
        QFETCH(QString, source);
        QFETCH(QStringList, flips);
        QFETCH(QStringList, looks);
        if (source == "xfconf")
            SKIP_UNDER_THREAD_SANITIZER("starts xfconfd and xfconf-query");
        FakeSettingsPortal portal;
        QVERIFY(portal.start());
        QProcess xfconfd;
        const auto stop = qScopeGuard([&] {
            xfconfd.terminate();
            if (!xfconfd.waitForFinished(5000))
                xfconfd.kill();
            xfconfd.waitForFinished(5000);
        });
        if (source == "xfconf") {
            const QString daemon = xfconfDaemon();
            if (daemon.isEmpty())
                QSKIP("XFCE's settings daemon (package xfconf) is not installed");
            xfconfd.start(daemon, {});
            QVERIFY(xfconfd.waitForStarted(5000));
            QVERIFY(Dispatch::runLoopUntil(
                [] {
                    return QDBusConnection::sessionBus()
                        .interface()
                        ->isServiceRegistered("org.xfce.Xfconf")
                        .value();
                },
                10));
        }
        DesktopSession::desktopOverride = DesktopKind::xfce;
        const auto reset = qScopeGuard([] { DesktopSession::desktopOverride.reset(); });
        ShellApp app(1);
        app->firstRunLocationDelay = 3600;
        app->applicationDidFinishLaunching();
        QVERIFY(app->panelScheme);
        const ColorScheme::Panel& panel = app->panelScheme->panel;
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return panel.preference && (source != "xfconf" || panel.xfceDarkMode); }, eventWait));
        // Asked at the start (again when a busy machine kept the answer past the first wait), then followed.
        const int readsAtStart = portal.reads;
        QVERIFY(readsAtStart >= 1);
        QVERIFY(app->panelScheme->look().outline.has_value());
        const auto dotColour = [&] { return app->item->icon().pixmap(36, 36).toImage().pixelColor(18, 16); };
        QCOMPARE(dotColour().rgb(), QColor(Qt::white).rgb());

        for (qsizetype i = 0; i < flips.size(); ++i) {
            if (source == "portal") {
                portal.flip(flips[i].toUInt());
            } else {
                const QStringList property{"-c", "xfce4-panel", "-p", "/panels/dark-mode"};
                QCOMPARE(QProcess::execute("xfconf-query",
                                           property + (flips[i] == "removed" ? QStringList{"-r"}
                                                                             : QStringList{"-n", "-t", "bool",
                                                                                           "-s", flips[i]})),
                         0);
            }
            QVERIFY2(Dispatch::runLoopUntil([&] { return redrawLines().size() == i + 1; }, eventWait),
                     qPrintable(logText()));
            const QString line = redrawLines().constLast();
            if (looks[i] == "unknown") {
                QVERIFY2(line.endsWith("with an edge, for a panel of unknown colour (#ffffff)"),
                         qPrintable(line));
                QVERIFY(app->panelScheme->look().outline);
            } else {
                const QColor glyph = looks[i] == "dark" ? QColor(Qt::white) : QColor(Qt::black);
                QVERIFY2(line.endsWith("for a " + looks[i] + " panel (" + glyph.name() + ")"),
                         qPrintable(line));
                QCOMPARE(dotColour().rgb(), glyph.rgb());
                QVERIFY(!app->panelScheme->look().outline);
            }
        }
        QCOMPARE(portal.reads, readsAtStart);
    }

    // A portal that answers only after the first wait, as on a busy machine or while it starts: the
    // preference is asked again and taken from the answer, not left unknown.
    void aPortalSlowToAnswerIsAskedAgain() {
        FakeSettingsPortal portal;
        portal.colorScheme = 1;
        QVERIFY(portal.start());
        portal.holding = true;
        ShellApp app(3);
        app->firstRunLocationDelay = 3600;
        app->applicationDidFinishLaunching();
        QVERIFY(Dispatch::runLoopUntil([&] { return portal.reads == 2; }, eventWait));
        QVERIFY(!app->panelScheme->panel.preference);
        portal.answerHeld();
        QVERIFY(Dispatch::runLoopUntil([&] { return app->panelScheme->panel.preference.has_value(); },
                                       eventWait));
        QCOMPARE(*app->panelScheme->panel.preference, ColorScheme::Preference::dark);
        QCOMPARE(portal.reads, 2);
    }

    // Any client on the bus can send the portal's and xfconf's signals. Sent from another connection, one of
    // each kind, they change nothing; the portal's own and xfconf's own still do.
    void signalsFromAnotherConnectionChangeNothing() {
        SKIP_UNDER_THREAD_SANITIZER("starts xfconfd and xfconf-query");
        const QString daemon = xfconfDaemon();
        if (daemon.isEmpty())
            QSKIP("XFCE's settings daemon (package xfconf) is not installed");
        FakeSettingsPortal portal;
        QVERIFY(portal.start());
        QProcess xfconfd;
        const auto stop = qScopeGuard([&] {
            xfconfd.terminate();
            if (!xfconfd.waitForFinished(5000))
                xfconfd.kill();
            xfconfd.waitForFinished(5000);
        });
        xfconfd.start(daemon, {});
        QVERIFY(xfconfd.waitForStarted(5000));
        QVERIFY(Dispatch::runLoopUntil(
            [] {
                return QDBusConnection::sessionBus()
                    .interface()
                    ->isServiceRegistered("org.xfce.Xfconf")
                    .value();
            },
            10));
        DesktopSession::desktopOverride = DesktopKind::xfce;
        const auto reset = qScopeGuard([] { DesktopSession::desktopOverride.reset(); });
        ShellApp app(4);
        app->firstRunLocationDelay = 3600;
        app->applicationDidFinishLaunching();
        const ColorScheme::Panel& panel = app->panelScheme->panel;
        QVERIFY(Dispatch::runLoopUntil([&] { return panel.preference && panel.xfceDarkMode; }, eventWait));

        QDBusConnection forger =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("forger"));
        const auto leave = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("forger")); });
        QDBusMessage setting = QDBusMessage::createSignal(portalPath, settingsInterface, "SettingChanged");
        setting << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
                << QVariant::fromValue(QDBusVariant(QVariant(uint(1))));
        QDBusMessage property =
            QDBusMessage::createSignal("/org/xfce/Xfconf", "org.xfce.Xfconf", "PropertyChanged");
        property << QStringLiteral("xfce4-panel") << QStringLiteral("/panels/dark-mode")
                 << QVariant::fromValue(QDBusVariant(QVariant(true)));
        QDBusMessage removal =
            QDBusMessage::createSignal("/org/xfce/Xfconf", "org.xfce.Xfconf", "PropertyRemoved");
        removal << QStringLiteral("xfce4-panel") << QStringLiteral("/panels/dark-mode");
        for (const QDBusMessage& forged : {setting, property, removal})
            QVERIFY(forger.send(forged));
        // They have reached the program once a call sent after them is answered there.
        const QDBusMessage pong =
            forger.call(QDBusMessage::createMethodCall(QDBusConnection::sessionBus().baseService(), "/",
                                                       "org.freedesktop.DBus.Peer", "Ping"),
                        QDBus::Block, 10000);
        QCOMPARE(pong.type(), QDBusMessage::ReplyMessage);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(*panel.preference, ColorScheme::Preference::none);
        QCOMPARE(*panel.xfceDarkMode, false);

        portal.flip(2);
        QVERIFY2(Dispatch::runLoopUntil([&] { return !redrawLines().isEmpty(); }, eventWait),
                 qPrintable(logText()));
        QVERIFY2(redrawLines().constLast().endsWith("for a light panel (#000000)"),
                 qPrintable(redrawLines().join('\n')));
        QCOMPARE(QProcess::execute("xfconf-query", {"-c", "xfce4-panel", "-p", "/panels/dark-mode", "-n",
                                                    "-t", "bool", "-s", "true"}),
                 0);
        QVERIFY2(Dispatch::runLoopUntil([&] { return redrawLines().size() == 2; }, eventWait),
                 qPrintable(logText()));
        QVERIFY2(redrawLines().constLast().endsWith("for a dark panel (#ffffff)"),
                 qPrintable(redrawLines().join('\n')));
    }

    // A flood of changes the portal itself sends, flipping the preference each time: the glyph is drawn a few
    // times, not once per change, and ends in the look of the last.
    void aFloodOfChangesRedrawsTheGlyphAFewTimes() {
        FakeSettingsPortal portal;
        QVERIFY(portal.start());
        DesktopSession::desktopOverride = DesktopKind::other;
        const auto reset = qScopeGuard([] { DesktopSession::desktopOverride.reset(); });
        ShellApp app(5);
        app->firstRunLocationDelay = 3600;
        app->applicationDidFinishLaunching();
        QVERIFY(Dispatch::runLoopUntil([&] { return app->panelScheme->panel.preference.has_value(); },
                                       eventWait));
        int changes = 0;
        connect(app->panelScheme, &ColorScheme::Watch::changed, this, [&] { ++changes; });
        QElapsedTimer clock;
        clock.start();
        constexpr int flood = 10000;
        for (int i = 0; i < flood; ++i)
            portal.flip(i % 2 ? 1 : 2);
        QVERIFY2(Dispatch::runLoopUntil(
                     [&] {
                         return changes == flood && !redrawLines().isEmpty() &&
                                redrawLines().constLast().endsWith("for a dark panel (#ffffff)");
                     },
                     eventWait),
                 qPrintable(QString::number(changes) + " changes; " + redrawLines().join('\n').right(500)));
        // Each redraw takes in the changes of its first tenth of a second, at least.
        const qint64 tenths = clock.elapsed() / AppDelegate::glyphRedrawMilliseconds;
        QVERIFY2(redrawLines().size() <= tenths + 2,
                 qPrintable(QString::number(redrawLines().size()) + " redraws in " +
                            QString::number(clock.elapsed()) + " ms"));
    }

    // Plasma without colours in kdeglobals has a light panel; switching to Breeze Dark (which KDE's portal
    // tells as a changed preference) turns the glyph light.
    void plasmaFollowsItsColourScheme() {
        FakeSettingsPortal portal;
        portal.colorScheme = 2;
        QVERIFY(portal.start());
        DesktopSession::desktopOverride = DesktopKind::kde;
        const QString kdeglobals = Paths::configHome() + "/kdeglobals";
        QFile::remove(kdeglobals);
        ShellApp app(2);
        app->firstRunLocationDelay = 3600;
        app->applicationDidFinishLaunching();
        QVERIFY(Dispatch::runLoopUntil([&] { return app->panelScheme->panel.preference.has_value(); },
                                       eventWait));
        const auto dotColour = [&] { return app->item->icon().pixmap(36, 36).toImage().pixelColor(18, 16); };
        QCOMPARE(dotColour().rgb(), QColor(Qt::black).rgb());

        QVERIFY(writeBytes(kdeglobals, "[General]\nColorScheme=BreezeDark\n"));
        portal.flip(1);
        QVERIFY(Dispatch::runLoopUntil(
            [] { return logText().contains("status item: glyph redrawn for a dark panel (#ffffff)"); },
            eventWait));
        QCOMPARE(dotColour().rgb(), QColor(Qt::white).rgb());
        DesktopSession::desktopOverride.reset();
    }
};

QTEST_MAIN(TestDBusColorScheme)
#include "tst_dbus_colorscheme.moc"
