// Global hot keys through the desktop's real services, on a private session bus that activates nothing and an
// X server: the portal frontend, KDE's portal backend and KDE's global shortcut daemon as Debian installs
// them, with the whole program started in a Wayland session on that bus.

#include "platform/FolderChooserPortal.h"
#include "platform/GnomeShortcuts.h"
#include "platform/Paths.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

#include <csignal>
#include <sys/types.h>

namespace {

const QString app = QStringLiteral(ORVALIN_APP_DIR) + "/Contents/MacOS/Orvalin";
const QString frontend = QStringLiteral("/usr/libexec/xdg-desktop-portal");
const QString globalAccel = QStringLiteral("/usr/bin/kglobalaccel5");
const QString kdeBackendName = QStringLiteral("org.freedesktop.impl.portal.desktop.kde");

// Debian installs the KDE backend under the machine's multiarch folder.
QString findKdeBackend() {
    QStringList candidates{QStringLiteral("/usr/libexec/xdg-desktop-portal-kde")};
    for (const QString& arch : QDir(QStringLiteral("/usr/lib")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        candidates.append("/usr/lib/" + arch + "/libexec/xdg-desktop-portal-kde");
    for (const QString& path : candidates)
        if (QFileInfo(path).isExecutable())
            return path;
    return QString();
}
const QString kdeBackend = findKdeBackend();
const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");
const QString accelName = QStringLiteral("org.kde.kglobalaccel");

QString orvalinLog() {
    return QString::fromUtf8(readAll(Paths::stateHome() + "/Orvalin.log"));
}

bool waitForLog(const QString& line, int times = 1, int timeoutMs = 30000) {
    return QTest::qWaitFor([&] { return orvalinLog().count(line) >= times; }, timeoutMs);
}

bool onBus(const QString& name) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name);
}

// One running service or program of the test, its output kept for the failure message.
struct Child {
    QString program;
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();

    void start(const QString& path, const QStringList& args, const QProcessEnvironment& environment) {
        program = path;
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(path, args);
    }
    void stop() {
        if (process->state() == QProcess::NotRunning)
            return;
        process->terminate();
        // A program the test froze hears the end only once it runs again.
        ::kill(pid_t(process->processId()), SIGCONT);
        if (!process->waitForFinished(10000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    QString output() const { return program + ":\n" + QString::fromUtf8(process->readAll()).right(2000); }
};

QDBusMessage kglobalaccel(const QString& method, const QVariantList& args = {}) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(accelName, QStringLiteral("/component/orvalin"),
                                       QStringLiteral("org.kde.kglobalaccel.Component"), method);
    call.setArguments(args);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
}

QDBusMessage daemon(const QString& method, const QVariantList& args) {
    QDBusMessage call = QDBusMessage::createMethodCall(accelName, QStringLiteral("/kglobalaccel"),
                                                       QStringLiteral("org.kde.KGlobalAccel"), method);
    call.setArguments(args);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
}

// Another application's action in the daemon, and Ctrl+Alt+H as the daemon codes it.
const QStringList otherAction{"otherapp", "grab", "Other App", "Other action"};
const int ctrlAltH = 201326664;

} // namespace

class TestPortal : public QObject {
    Q_OBJECT
    QTemporaryDir schemas;
    std::vector<std::unique_ptr<Child>> children;
    Child* portal = nullptr;
    Child* backend = nullptr;
    Child* orvalin = nullptr;
    Child* daemonChild = nullptr;

    QProcessEnvironment environment(const QString& desktop) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CURRENT_DESKTOP", desktop);
        env.insert("QT_QPA_PLATFORM", "xcb");
        return env;
    }
    Child* start(const QString& path, const QStringList& args, const QProcessEnvironment& env) {
        children.push_back(std::make_unique<Child>());
        children.back()->start(path, args, env);
        return children.back().get();
    }
    QString outputs() const {
        QString text = "Orvalin log:\n" + orvalinLog().right(3000);
        for (const auto& child : children)
            text += "\n" + child->output();
        return text;
    }
    // The desktop side: the shortcut daemon (KDE only), the portal backend, then the frontend, each on the
    // bus before the next starts, as the frontend looks its backends up when it starts.
    void startDesktop(const QString& desktop, bool withGlobalAccel, bool withFrontend = true) {
        if (withGlobalAccel) {
            daemonChild = start(globalAccel, {}, environment(desktop));
            QVERIFY2(QTest::qWaitFor([] { return onBus(accelName); }, 20000), qPrintable(outputs()));
        }
        startBackend(desktop);
        if (withFrontend)
            startFrontend(desktop);
    }
    void startBackend(const QString& desktop) {
        backend = start(kdeBackend, {}, environment(desktop));
        QVERIFY2(QTest::qWaitFor([] { return onBus(kdeBackendName); }, 20000), qPrintable(outputs()));
    }
    void startFrontend(const QString& desktop) {
        portal = start(frontend, {"--replace"}, environment(desktop));
        QVERIFY2(QTest::qWaitFor([] { return onBus(portalName); }, 20000), qPrintable(outputs()));
    }
    void startOrvalin(const QString& desktop) {
        QProcessEnvironment env = environment(desktop);
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        orvalin = start(app, {"--no-update"}, env);
    }
    // The keys show as not held once goneLine is logged; after restart they are bound again.
    void keysComeBackAfter(const QString& goneLine, const std::function<void()>& restart) {
        QVERIFY2(waitForLog(goneLine), qPrintable(outputs()));
        QVERIFY2(
            waitForLog("hotkeys changed: open=⌃⌥H UNAVAILABLE text=⌃⌥1 UNAVAILABLE voice=⌃⌥2 UNAVAILABLE"),
            qPrintable(outputs()));
        restart();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(waitForLog("hotkey: shortcut portal back; binding the keys again"), qPrintable(outputs()));
        QVERIFY2(waitForLog("hotkeys changed: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"), qPrintable(outputs()));
    }
    // A real press of the open key, grabbed by the daemon on the X server, reaches the program and starts a
    // memo.
    void pressOpenForReal() {
        QCOMPARE(QProcess::execute("xdotool", {"key", "ctrl+alt+h"}), 0);
        QVERIFY2(waitForLog("hotkey open: new item without photo"), qPrintable(outputs()));
    }

    // KDE's shortcut daemon on the private bus; with otherHoldsOpen another application holds Ctrl+Alt+H in
    // it before the program starts, set without asking (flag 2).
    void startShortcutDaemon(bool otherHoldsOpen) {
        daemonChild = start(globalAccel, {}, environment("KDE"));
        QVERIFY2(QTest::qWaitFor([] { return onBus(accelName); }, 20000), qPrintable(outputs()));
        if (!otherHoldsOpen)
            return;
        QCOMPARE(daemon("doRegister", {otherAction}).type(), QDBusMessage::ReplyMessage);
        QCOMPARE(daemon("setShortcut", {otherAction, QVariant::fromValue(QList<int>{ctrlAltH}), 2u}).type(),
                 QDBusMessage::ReplyMessage);
    }

private slots:
    void initTestCase() {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "no private session bus");
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "no X server");
        // The bus activates nothing: the portal is there only once the test starts it.
        QVERIFY(!onBus(portalName));
        for (const QString& path : {frontend, kdeBackend, globalAccel})
            if (path.isEmpty() || !QFileInfo(path).isExecutable())
                QSKIP(
                    qPrintable("needs Debian's xdg-desktop-portal, xdg-desktop-portal-kde and kglobalaccel5 "
                               "(scripts/deps installs them); missing: " +
                               (path.isEmpty() ? QStringLiteral("xdg-desktop-portal-kde") : path)));
        QVERIFY(useKeyfileGnomeShortcuts(schemas.path()));
    }
    void cleanup() {
        if (QTest::currentTestFailed())
            fputs(qPrintable(outputs()), stderr);
        // Orvalin first, so it does not watch the portal go.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            (*it)->stop();
        children.clear();
        QVERIFY(QTest::qWaitFor(
            [] { return !onBus(portalName) && !onBus(accelName) && !onBus(kdeBackendName); }, 10000));
        QFile::remove(Paths::stateHome() + "/Orvalin.log");
        // Each test starts the daemon with no key given yet, to this program or another.
        QFile::remove(Paths::configHome() + "/kglobalshortcutsrc");
    }

    void kdeBindsPressesAndRebinds() {
        SKIP_UNDER_THREAD_SANITIZER("starts the desktop portal's programs and the program");
        startDesktop("KDE", true);
        if (QTest::currentTestFailed())
            return;
        startOrvalin("KDE");
        QVERIFY2(waitForLog("hotkeys: open="), qPrintable(outputs()));
        const QString log = orvalinLog();
        QVERIFY2(log.contains("hotkey path: portal (Wayland session, org.freedesktop.portal.GlobalShortcuts "
                              "version 1)") &&
                     log.contains("hotkeys: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"),
                 qPrintable(outputs()));
        // The daemon holds the three keys under the session's component.
        const QDBusMessage names = kglobalaccel("shortcutNames");
        QVERIFY2(names.type() == QDBusMessage::ReplyMessage, qPrintable(names.errorMessage()));
        QStringList held = names.arguments().value(0).toStringList();
        held.sort();
        QCOMPARE(held, (QStringList{"open", "text", "voice"}));

        // A real key press reaches the program and starts a memo; a shortcut the daemon fires reaches the
        // card.
        pressOpenForReal();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(waitForLog("card: shown at"), qPrintable(outputs()));
        kglobalaccel("invokeShortcut", {"text"});
        QVERIFY2(waitForLog("card: text editor opened"), qPrintable(outputs()));

        // The portal restarts: the keys show as not held while it is gone, and are bound again after.
        portal->stop();
        keysComeBackAfter("hotkey: shortcut portal gone; keys not held until it is back",
                          [this] { startFrontend("KDE"); });
        if (QTest::currentTestFailed())
            return;
        kglobalaccel("invokeShortcut", {"open"});
        QVERIFY2(waitForLog("hotkey open: ", 2), qPrintable(outputs()));
    }

    // A frontend that answers only after more than five seconds (frozen at the start), and one that is
    // started some seconds after the program, each end with the three keys bound and a real press working.
    void slowOrLateFrontendStillBinds_data() {
        QTest::addColumn<bool>("late");
        QTest::newRow("frozen at the start") << false;
        QTest::newRow("started later") << true;
    }
    void slowOrLateFrontendStillBinds() {
        SKIP_UNDER_THREAD_SANITIZER("starts the desktop portal's programs and the program");
        QFETCH(bool, late);
        startDesktop("KDE", true, !late);
        if (QTest::currentTestFailed())
            return;
        if (!late)
            QCOMPARE(::kill(pid_t(portal->process->processId()), SIGSTOP), 0);
        startOrvalin("KDE");
        QVERIFY2(waitForLog("launch Orvalin"), qPrintable(outputs()));
        // The time the frontend stays frozen or away: longer than any short limit on its first answer.
        QTest::qWait(6000);
        if (late)
            startFrontend("KDE");
        else
            QCOMPARE(::kill(pid_t(portal->process->processId()), SIGCONT), 0);
        // A late portal takes over from our grabs, which logged their own line at the start.
        QVERIFY2(waitForLog(QString(late ? "hotkeys changed: " : "hotkeys: ") +
                            "open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"),
                 qPrintable(outputs()));
        const QString log = orvalinLog();
        const QString portalPath =
            "hotkey path: portal (Wayland session, org.freedesktop.portal.GlobalShortcuts version 1";
        QVERIFY2(log.contains(portalPath + (late ? "; it came after the start)" : ")")),
                 qPrintable(outputs()));
        if (!late)
            QCOMPARE(log.count("hotkey path: "), 1);
        QVERIFY2(
            QTest::qWaitFor(
                [] { return kglobalaccel("shortcutNames").arguments().value(0).toStringList().size() == 3; },
                10000),
            qPrintable(outputs()));
        pressOpenForReal();
    }

    // KDE's backend killed and started again under a running frontend: the keys show as unavailable, then a
    // new session binds them and a real press works again.
    void restartedBackendIsBoundAgain() {
        SKIP_UNDER_THREAD_SANITIZER("starts the desktop portal's programs and the program");
        startDesktop("KDE", true);
        if (QTest::currentTestFailed())
            return;
        startOrvalin("KDE");
        QVERIFY2(waitForLog("hotkeys: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"), qPrintable(outputs()));
        backend->process->kill();
        QVERIFY(backend->process->waitForFinished(10000));
        keysComeBackAfter("hotkey: shortcut portal backend " + kdeBackendName +
                              " gone; keys not held until it is back",
                          [this] { startBackend("KDE"); });
        if (QTest::currentTestFailed())
            return;
        pressOpenForReal();
    }

    // KDE's shortcut daemon killed while the program runs: the keys show as unavailable while it is gone,
    // then as the daemon has them once it is back, where a real press works again; a key changed in the
    // daemon's settings while it was away shows as the key it grabs now.
    void killedShortcutDaemonLeavesKeysUnavailable_data() {
        QTest::addColumn<bool>("changedMeanwhile");
        QTest::newRow("back as it was") << false;
        QTest::newRow("open changed while it was away") << true;
    }
    void killedShortcutDaemonLeavesKeysUnavailable() {
        SKIP_UNDER_THREAD_SANITIZER("starts the desktop portal's programs and the program");
        QFETCH(bool, changedMeanwhile);
        startDesktop("KDE", true);
        if (QTest::currentTestFailed())
            return;
        startOrvalin("KDE");
        QVERIFY2(waitForLog("hotkeys: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"), qPrintable(outputs()));
        const QString settings = Paths::configHome() + "/kglobalshortcutsrc";
        const QString openLine = "\nopen=Ctrl+Alt+H,";
        // The daemon writes its settings a moment after a change.
        if (changedMeanwhile)
            QVERIFY2(QTest::qWaitFor([&] { return QString::fromUtf8(readAll(settings)).contains(openLine); },
                                     10000),
                     qPrintable(QString::fromUtf8(readAll(settings))));
        daemonChild->process->kill();
        QVERIFY(daemonChild->process->waitForFinished(10000));
        QVERIFY2(waitForLog("hotkey: shortcut daemon " + accelName + " gone; keys not held until it is back"),
                 qPrintable(outputs()));
        QVERIFY2(
            waitForLog("hotkeys changed: open=⌃⌥H UNAVAILABLE text=⌃⌥1 UNAVAILABLE voice=⌃⌥2 UNAVAILABLE"),
            qPrintable(outputs()));

        if (changedMeanwhile) {
            // As the user's edit of the daemon's settings file: open on Ctrl+Alt+J from now on.
            QString text = QString::fromUtf8(readAll(settings));
            text.replace(openLine, "\nopen=Ctrl+Alt+J,");
            QVERIFY(writeBytes(settings, text.toUtf8()));
        }
        startShortcutDaemon(false);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(waitForLog("hotkey: shortcut daemon back; reading the keys again"), qPrintable(outputs()));
        QVERIFY2(waitForLog(QString("hotkeys changed: open=") + (changedMeanwhile ? "⌃⌥J" : "⌃⌥H") +
                            " ok text=⌃⌥1 ok voice=⌃⌥2 ok"),
                 qPrintable(outputs()));
        // The portal's backend gives the daemon back the keys of the session it kept.
        QVERIFY2(
            QTest::qWaitFor([] { return kglobalaccel("isActive").arguments().value(0).toBool(); }, 10000),
            qPrintable(outputs()));
        if (changedMeanwhile) {
            // The key shown is the one that works.
            QCOMPARE(QProcess::execute("xdotool", {"key", "ctrl+alt+j"}), 0);
            QVERIFY2(waitForLog("hotkey open: new item without photo"), qPrintable(outputs()));
        } else {
            pressOpenForReal();
        }
        QVERIFY2(!orvalinLog().contains("binding the keys again"), qPrintable(outputs()));
    }

    // What the desktop did before or beside the program, on KDE: a key another application already holds
    // in the shortcut daemon is shown as held, though the portal reports it as asked; a portal backend that
    // does not serve the shortcuts coming and going touches no key, and a real press still reaches the
    // program.
    void kdeKeysAsTheDaemonHasThem_data() {
        QTest::addColumn<bool>("heldBefore");
        QTest::addColumn<QString>("keys");
        QTest::newRow("another app holds open") << true << "open=⌃⌥H CONFLICT text=⌃⌥1 ok voice=⌃⌥2 ok";
        QTest::newRow("another backend comes and goes") << false << "open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok";
    }
    void kdeKeysAsTheDaemonHasThem() {
        QFETCH(bool, heldBefore);
        QFETCH(QString, keys);
        startShortcutDaemon(heldBefore);
        if (QTest::currentTestFailed())
            return;
        startDesktop("KDE", false);
        if (QTest::currentTestFailed())
            return;
        startOrvalin("KDE");
        // Its launch under ThreadSanitizer on a busy machine takes a while (each wait ends at its line).
        QVERIFY2(waitForLog("hotkeys: " + keys, 1, 180000), qPrintable(outputs()));
        if (heldBefore) {
            QVERIFY2(
                orvalinLog().contains("hotkey: portal open has no key (the desktop's shortcut daemon gave "
                                      "it to another app)"),
                qPrintable(outputs()));
            return;
        }
        const QString otherName = QStringLiteral("org.freedesktop.impl.portal.desktop.gtk");
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "other-backend");
        QVERIFY(other.registerService(otherName));
        QVERIFY(other.unregisterService(otherName));
        QDBusConnection::disconnectFromBus("other-backend");
        pressOpenForReal();
        QVERIFY2(!orvalinLog().contains("UNAVAILABLE") && !orvalinLog().contains(otherName),
                 qPrintable(outputs()));
    }

    // What the daemon keeps decides at every start: a key the user cleared in the desktop's settings, and one
    // another application held at the first start and has let go since, are off after a restart, not held by
    // another app.
    void kdeKeysAfterARestart_data() {
        QTest::addColumn<bool>("heldBefore");
        QTest::addColumn<QString>("first");
        QTest::newRow("cleared by the user") << false << "open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok";
        QTest::newRow("let go by another app") << true << "open=⌃⌥H CONFLICT text=⌃⌥1 ok voice=⌃⌥2 ok";
    }
    void kdeKeysAfterARestart() {
        SKIP_UNDER_THREAD_SANITIZER("starts the desktop portal's programs and the program");
        QFETCH(bool, heldBefore);
        QFETCH(QString, first);
        startShortcutDaemon(heldBefore);
        if (QTest::currentTestFailed())
            return;
        startDesktop("KDE", false);
        if (QTest::currentTestFailed())
            return;
        startOrvalin("KDE");
        QVERIFY2(waitForLog("hotkeys: " + first), qPrintable(outputs()));
        if (heldBefore) {
            // The other application lets go of the key while the program runs (flags 6: set it, not the one
            // kept from before).
            const QDBusMessage letGo =
                daemon("setShortcut", {otherAction, QVariant::fromValue(QList<int>{}), 6u});
            QCOMPARE(letGo.type(), QDBusMessage::ReplyMessage);
            QCOMPARE(qdbus_cast<QList<int>>(letGo.arguments().value(0)), QList<int>());
        } else {
            // As the desktop's shortcut settings clear a key: no key for the program's action.
            QCOMPARE(daemon("setForeignShortcut", {QStringList{"orvalin", "open", "orvalin", "Orvalin: open"},
                                                   QVariant::fromValue(QList<int>{})})
                         .type(),
                     QDBusMessage::ReplyMessage);
            QVERIFY2(waitForLog("hotkeys changed: open=⌃⌥H OFF text=⌃⌥1 ok voice=⌃⌥2 ok"),
                     qPrintable(outputs()));
        }
        orvalin->stop();
        QFile::remove(Paths::stateHome() + "/Orvalin.log");
        startOrvalin("KDE");
        QVERIFY2(waitForLog("hotkeys: open=⌃⌥H OFF text=⌃⌥1 ok voice=⌃⌥2 ok"), qPrintable(outputs()));
        QVERIFY2(
            orvalinLog().contains("hotkey: portal open has no key (none in the desktop's settings; no other "
                                  "app holds it)"),
            qPrintable(outputs()));
    }

    void gnomeRefusalFallsBackToCustomShortcuts() {
        SKIP_UNDER_THREAD_SANITIZER("starts the desktop portal's programs and the program");
        // A GNOME session that has KDE's backend installed: the frontend falls back to it, and it refuses.
        startDesktop("GNOME", false);
        if (QTest::currentTestFailed())
            return;
        startOrvalin("GNOME");
        QVERIFY2(waitForLog("hotkeys: open="), qPrintable(outputs()));
        const QString log = orvalinLog();
        QVERIFY2(
            log.contains("hotkey: shortcut portal: CreateSession: the desktop refused") &&
                log.count("hotkey path: ") == 1 &&
                log.contains("hotkey path: desktop shortcuts (Wayland session, GNOME; the shortcut portal "
                             "failed: CreateSession: the desktop refused)") &&
                log.contains("hotkeys: open=⌃⌥H ok text=⌃⌥1 ok voice=⌃⌥2 ok"),
            qPrintable(outputs()));
        QProcess gsettings;
        gsettings.start("gsettings", {"get", GnomeShortcuts::listSchema, GnomeShortcuts::listKey});
        QVERIFY(gsettings.waitForFinished(10000));
        const QString folder = GnomeShortcuts::entryFolder;
        QCOMPARE(QString::fromUtf8(gsettings.readAllStandardOutput()).trimmed(),
                 "['" + folder + "orvalin-open/', '" + folder + "orvalin-text/', '" + folder +
                     "orvalin-voice/']");
    }

    // Debian's real frontend with no backend running that could show a chooser (the bus starts none): it
    // takes the call and ends the request (code 2), which sends the location window to its own dialog.
    void folderChooserWithoutABackend() {
        SKIP_UNDER_THREAD_SANITIZER("starts the desktop portal's programs");
        startFrontend("GNOME");
        FolderChooserPortal chooser;
        std::optional<FolderChooserPortal::Outcome> outcome;
        chooser.choose({}, "Choose", "Choose", QDir::homePath(),
                       [&](const FolderChooserPortal::Outcome& answer) { outcome = answer; });
        QVERIFY2(QTest::qWaitFor([&] { return outcome.has_value(); }, 20000), qPrintable(outputs()));
        QVERIFY2(outcome->kind == FolderChooserPortal::Outcome::Kind::unavailable,
                 qPrintable(outcome->folder));
        QVERIFY2(!outcome->reason.isEmpty() && outcome->reason != "no session bus",
                 qPrintable(outcome->reason));
        QVERIFY(!chooser.busy());
    }
};

QTEST_GUILESS_MAIN(TestPortal)
#include "tst_dbus_x11_portal.moc"
