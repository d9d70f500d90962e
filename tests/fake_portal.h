#pragma once
// Stand-ins for the desktop side of the shortcut portal and of the file chooser portal on the test's private
// session bus.

#include "shell_fixture.h"

#include "platform/DesktopSession.h"
#include "platform/GlobalShortcutsPortal.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QMap>
#include <QObject>
#include <QTimer>
#include <QUrl>

// The desktop side of the shortcut portal: answers each request with a Response on the request object the
// caller named, keeps what was asked, and gives each shortcut the key listed in `keys` (none when missing).
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")
    Q_PROPERTY(uint version READ version)
public:
    // connection: a name of its own for a second portal (one living on a thread the test can freeze).
    explicit FakePortal(const QString& connection = QStringLiteral("fake-portal"))
        : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection)) {}
    QDBusConnection bus;
    PortalShortcutList asked;
    QMap<QString, QString> keys;
    QString session;
    uint answer = 0;     // the Response code: 2 is a refusal
    bool silent = false; // never answers
    // Holding: each answer is kept until answerHeld(). answerFirst: the Response goes out before the
    // call's own reply, as a portal may send it.
    bool holding = false;
    bool answerFirst = false;
    QString caller; // the program's connection, as it called CreateSession
    struct Held {
        QDBusMessage response;
        QDBusMessage reply; // none where the call was answered at once
    };
    QList<Held> held;

    uint version() const { return 1; }

    bool start() {
        GlobalShortcutsPortal::registerTypes();
        return bus.registerObject(GlobalShortcutsPortal::objectPath, this,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
               bus.registerService(GlobalShortcutsPortal::service);
    }
    void stop() {
        bus.unregisterService(GlobalShortcutsPortal::service);
        bus.unregisterObject(GlobalShortcutsPortal::objectPath);
    }
    // Gone from the bus, and answering at once with success the next time it starts.
    void reset() {
        stop();
        answer = 0;
        silent = false;
        holding = false;
        answerFirst = false;
        caller.clear();
        held.clear();
    }
    void answerHeld() {
        holding = false;
        for (const Held& one : std::as_const(held)) {
            bus.send(one.response);
            if (one.reply.type() != QDBusMessage::InvalidMessage)
                bus.send(one.reply);
        }
        held.clear();
    }
    void press(const QString& id) {
        QDBusMessage signal = QDBusMessage::createSignal(GlobalShortcutsPortal::objectPath,
                                                         GlobalShortcutsPortal::interface, "Activated");
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1) << QVariantMap();
        bus.send(signal);
    }

    // The user changed keys in the desktop's settings.
    void change(const QMap<QString, QString>& now) {
        keys = now;
        PortalShortcutList shortcuts;
        for (auto it = keys.begin(); it != keys.end(); ++it)
            shortcuts.append({it.key(), {{"trigger_description", it.value()}}});
        QDBusMessage signal = QDBusMessage::createSignal(
            GlobalShortcutsPortal::objectPath, GlobalShortcutsPortal::interface, "ShortcutsChanged");
        signal << QVariant::fromValue(QDBusObjectPath(session)) << QVariant::fromValue(shortcuts);
        bus.send(signal);
    }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap& options, const QDBusMessage& message) {
        caller = message.service();
        session = "/org/freedesktop/portal/desktop/session/" + sender(message) + "/" +
                  options.value("session_handle_token").toString();
        return respond(message, options, {{"session_handle", session}});
    }
    QDBusObjectPath BindShortcuts(const QDBusObjectPath&, const PortalShortcutList& shortcuts, const QString&,
                                  const QVariantMap& options, const QDBusMessage& message) {
        asked = shortcuts;
        PortalShortcutList bound;
        for (const PortalShortcut& one : shortcuts)
            if (keys.contains(one.id))
                bound.append({one.id,
                              {{"description", one.properties.value("description")},
                               {"trigger_description", keys.value(one.id)}}});
        return respond(message, options, {{"shortcuts", QVariant::fromValue(bound)}});
    }

private:
    static QString sender(const QDBusMessage& message) { return message.service().mid(1).replace('.', '_'); }
    QDBusObjectPath respond(const QDBusMessage& message, const QVariantMap& options,
                            const QVariantMap& results) {
        const QString path = "/org/freedesktop/portal/desktop/request/" + sender(message) + "/" +
                             options.value("handle_token").toString();
        if (silent)
            return QDBusObjectPath(path);
        QDBusMessage signal = QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
        signal << answer << (answer == 0 ? results : QVariantMap());
        QDBusMessage reply;
        if (answerFirst) {
            message.setDelayedReply(true);
            reply = message.createReply(QVariant::fromValue(QDBusObjectPath(path)));
        }
        if (holding) {
            held.append({signal, reply});
        } else if (answerFirst) {
            bus.send(signal);
            bus.send(reply);
        } else {
            // After the method's own reply, as a portal does once the user has answered.
            QTimer::singleShot(10, this, [this, signal] { bus.send(signal); });
        }
        return QDBusObjectPath(path);
    }
};

// Starts the portal after the program's start and answers whether it took the keys over, bound as keys
// (e.g. "open=⌃⌥H ok text=⌃⌥J ok voice=⌃⌥2 ok").
inline bool latePortalTookOver(FakePortal& portal, const QString& keys) {
    return portal.start() && logShows("hotkeys changed: " + keys) &&
           logText().contains("hotkey path: portal (Wayland session, org.freedesktop.portal.GlobalShortcuts "
                              "version 1; it came after the start)");
}

// A full-edition launch in a Wayland session on the given desktop, up to the hot-key log line.
inline void launchInWayland(ShellApp& shell, DesktopKind desktop, const QString& executable) {
    DesktopSession::waylandOverride = true;
    DesktopSession::desktopOverride = desktop;
    shell->loginExecutable = [executable] { return executable; };
    shell.launch();
    QVERIFY2(QTest::qWaitFor([] { return logText().contains("hotkeys: open="); }, 20000),
             qPrintable(logText()));
}

// The desktop side of the file chooser portal: takes each OpenFile call, keeps what was asked and answers
// with a Response on the request object the caller named: the folder in `folder` with code 0, else the code
// in `answer`. `silent` never takes the call; `holding` takes it and answers only when told.
class FakeFileChooser : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
    Q_PROPERTY(uint version READ version)
public:
    explicit FakeFileChooser(const QString& connection = QStringLiteral("fake-file-chooser"))
        : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection)) {}
    QDBusConnection bus;
    uint interfaceVersion = 3;
    uint answer = 0;
    QString folder;
    bool silent = false;
    bool holding = false;
    int calls = 0;
    QString parentWindow, title;
    QVariantMap options;
    QString request; // the request object of the last call

    uint version() const { return interfaceVersion; }
    bool start() {
        return bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                  QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
               bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    void respond(uint code, const QVariantMap& results) {
        QDBusMessage signal =
            QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
        signal << code << results;
        bus.send(signal);
    }
    QVariantMap chosen() const { return {{"uris", QStringList{QUrl::fromLocalFile(folder).toString()}}}; }

public slots:
    QDBusObjectPath OpenFile(const QString& parent, const QString& heading, const QVariantMap& asked,
                             const QDBusMessage& message) {
        ++calls;
        parentWindow = parent;
        title = heading;
        options = asked;
        request = "/org/freedesktop/portal/desktop/request/" + message.service().mid(1).replace('.', '_') +
                  "/" + asked.value("handle_token").toString();
        if (silent) {
            message.setDelayedReply(true);
            return {};
        }
        if (!holding)
            // After the method's own reply, as a portal does once the user has answered.
            QTimer::singleShot(10, this, [this] { respond(answer, answer == 0 ? chosen() : QVariantMap()); });
        return QDBusObjectPath(request);
    }
};
