// The desktop's colour-scheme preference followed while running, on a private session bus: a stand-in for
// the desktop's settings portal answers the first question and later flips the preference, and the status
// glyph is redrawn each time.

#include "shell_fixture.h"

#include "platform/ColorScheme.h"
#include "platform/DesktopSession.h"
#include "platform/Paths.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSystemTrayIcon>
#include <QTest>

namespace {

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

public slots:
    // The old call answers the value wrapped once more, as the portal does.
    QDBusVariant Read(const QString& group, const QString& key) {
        ++reads;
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

} // namespace

class TestDBusColorScheme : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        qunsetenv("DISPLAY");
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no private session bus");
    }

    // An XFCE session whose portal states no preference: the glyph starts in the form that stands out on
    // light and dark, and follows each flip of the preference.
    void aFlippedPreferenceRedrawsTheGlyph() {
        FakeSettingsPortal portal;
        QVERIFY(portal.start());
        DesktopSession::desktopOverride = DesktopKind::xfce;
        ShellApp app(1);
        app->firstRunLocationDelay = 3600;
        app->applicationDidFinishLaunching();
        QVERIFY(app->panelScheme);
        QVERIFY(Dispatch::runLoopUntil([&] { return app->panelScheme->panel.preference.has_value(); }, 5));
        QCOMPARE(portal.reads, 1);
        QVERIFY(app->panelScheme->look().outline.has_value());
        const auto dotColour = [&] { return app->item->icon().pixmap(36, 36).toImage().pixelColor(18, 16); };
        QCOMPARE(dotColour().rgb(), QColor(Qt::white).rgb());

        portal.flip(2);
        QVERIFY2(
            Dispatch::runLoopUntil(
                [] { return logText().contains("status item: glyph redrawn for a light panel (#000000)"); },
                5),
            qPrintable(logText()));
        QCOMPARE(dotColour().rgb(), QColor(Qt::black).rgb());

        portal.flip(1);
        QVERIFY(Dispatch::runLoopUntil(
            [] { return logText().contains("status item: glyph redrawn for a dark panel (#ffffff)"); }, 5));
        QCOMPARE(dotColour().rgb(), QColor(Qt::white).rgb());
        QVERIFY(!app->panelScheme->look().outline);
        DesktopSession::desktopOverride.reset();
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
        QVERIFY(Dispatch::runLoopUntil([&] { return app->panelScheme->panel.preference.has_value(); }, 5));
        const auto dotColour = [&] { return app->item->icon().pixmap(36, 36).toImage().pixelColor(18, 16); };
        QCOMPARE(dotColour().rgb(), QColor(Qt::black).rgb());

        QVERIFY(writeBytes(kdeglobals, "[General]\nColorScheme=BreezeDark\n"));
        portal.flip(1);
        QVERIFY(Dispatch::runLoopUntil(
            [] { return logText().contains("status item: glyph redrawn for a dark panel (#ffffff)"); }, 5));
        QCOMPARE(dotColour().rgb(), QColor(Qt::white).rgb());
        DesktopSession::desktopOverride.reset();
    }
};

QTEST_MAIN(TestDBusColorScheme)
#include "tst_dbus_colorscheme.moc"
