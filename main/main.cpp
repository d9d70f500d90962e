// Process entry: the command-line switch table, then the menu-bar application.

#include "capture/HotKeys.h"
#include "capture/TranscribeCommand.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "mail/MailCommands.h"
#include "platform/AppStyle.h"
#include "platform/DesktopSession.h"
#include "platform/Dispatch.h"
#include "platform/LinkOpener.h"
#include "platform/Memory.h"
#include "platform/Paths.h"
#include "platform/QtCatalog.h"
#include "platform/ScreenPoints.h"
#include "platform/SessionBus.h"
#include "platform/X11Display.h"
#include "selftest/SelfTest.h"
#include "shell/AppDelegate.h"
#include "shell/CommandLine.h"
#include "shell/HotKeyRelay.h"
#include "shell/MenuBarGlyph.h"
#include "shell/RelaunchProbe.h"
#include "shell/TerminationSignals.h"
#include "shell/VerifyUI.h"
#include "tooling/ArchiveRender.h"
#include "tooling/AskTest.h"
#include "tooling/Bench.h"
#include "tooling/CardRender.h"
#include "tooling/DemoData.h"
#include "tooling/DemoWiring.h"
#include "tooling/DigestRender.h"
#include "tooling/Fixtures.h"
#include "tooling/Probe.h"
#include "tooling/ProbeIme.h"
#include "tooling/ProbeWalks.h"
#include "tooling/StorageTree.h"
#include "tooling/UpdateRender.h"
#include "update/Updater.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QLocale>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using CommandLine::Form;
using CommandLine::Policy;
using CommandLine::Row;

namespace {

void printLine(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool hasDisplay() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// Rows in the order they are tested; the first that matches wins.
std::vector<Row> switchTable() {
    std::vector<Row> table;
    table.push_back({{"--selftest"}, Form::presence, {}, Policy::untouched, [](const QString&) {
                         return selftest();
                     }, true});
    table.push_back({{"--render-update"}, Form::withValue, {}, Policy::prohibited, [](const QString& path) {
                         printLine(UpdateRender::renderUpdate(path, false));
                         return 0;
                     }});
    table.push_back({{"--render-update-plain"}, Form::withValue, {}, Policy::prohibited, [](const QString& path) {
                         printLine(UpdateRender::renderUpdate(path, true));
                         return 0;
                     }});
    table.push_back({{"--render-notice"}, Form::withValue, {}, Policy::prohibited, [](const QString& path) {
                         printLine(UpdateRender::renderNotice(path));
                         return 0;
                     }});
    table.push_back({{"--relaunch-probe"}, Form::withValue, {}, Policy::untouched, [](const QString& path) {
                         RelaunchProbe::write(path);
                         return 0;
                     }});
    table.push_back(
        {{"--update-now", "--update-check"}, Form::presence, {}, Policy::prohibited, [](const QString&) {
             const QStringList& args = processArgs();
             const qsizetype at = args.indexOf(QStringLiteral("--relaunch-probe-log"), 1);
             std::optional<QString> probe;
             if (at > 0 && at + 1 < args.size())
                 probe = args[at + 1];
             Updater::runHeadless(args.contains(QStringLiteral("--update-now")), probe);
             return 0;
         }});
    table.push_back({{"--render-card"}, Form::withValue, {}, Policy::accessory, [](const QString& path) {
                         printLine(CardRender::render(path));
                         return 0;
                     }});
    table.push_back({{"--render-digest"}, Form::withValue, {}, Policy::accessory, [](const QString& path) {
                         printLine(DigestRender::render(path));
                         return 0;
                     }});
    table.push_back({{"--render-icon"}, Form::withValue, {}, Policy::accessory, [](const QString& path) {
                         printLine(IconRender::renderIcon(path));
                         return 0;
                     }});
    table.push_back({{"--transcribe"}, Form::withValue, {}, Policy::untouched, [](const QString& path) {
                         return runTranscribe(path, printLine);
                     }});
    table.push_back({{"--probe-ime"}, Form::presence, {}, Policy::accessory, [](const QString&) {
                         Probe probe;
                         installHotKeyHandler();
                         return runProbe([&probe] { probe.applicationDidFinishLaunching(); });
                     }});
    table.push_back({{"--render-archive"}, Form::withValue, {}, Policy::accessory, [](const QString& path) {
                         printLine(ArchiveRender::renderArchive(path));
                         return 0;
                     }});
    table.push_back({{"--render-detail"}, Form::withValue, {}, Policy::accessory, [](const QString& path) {
                         printLine(ArchiveRender::renderDetail(path));
                         return 0;
                     }});
    table.push_back({{"--bench"}, Form::presence, {}, Policy::accessory, [](const QString&) {
                         Fixtures::withTempStore<int>(QStringLiteral("bench"), [](const QString&) {
                             Bench::runBench(printLine);
                             return 0;
                         });
                         return 0;
                     }});
    table.push_back({{"--render-sample-shot"}, Form::withValue, {}, Policy::accessory, [](const QString& path) {
                         Fixtures::writePNG(DemoData::sampleImage(), path);
                         return 0;
                     }});
    table.push_back({{"--verify-ui"},
                     Form::presence,
                     QStringLiteral("set ORVALIN_DATA_DIR to a scratch copy"),
                     Policy::prohibited,
                     [](const QString&) { return VerifyUI::verifyUI(printLine); }});
    table.push_back({{"--migrate-storage", "--storage-tree"},
                     Form::presence,
                     QStringLiteral("set ORVALIN_DATA_DIR to a scratch copy"),
                     Policy::untouched,
                     [](const QString&) {
                         return StorageTree::printStorageTree(
                             processArgs().contains(QStringLiteral("--migrate-storage")));
                     }});
    table.push_back({{"--render-screenshot-location"}, Form::withValue, {}, Policy::accessory,
                     [](const QString& path) {
                         printLine(ArchiveRender::renderScreenshotLocation(path));
                         return 0;
                     }});
    table.push_back({{"--render-import"}, Form::withValue, {}, Policy::accessory, [](const QString& path) {
                         printLine(ArchiveRender::renderImport(path));
                         return 0;
                     }});
    table.push_back({{"--render-ask"}, Form::withValue, {}, Policy::accessory, [](const QString& path) {
                         printLine(ArchiveRender::renderAsk(path));
                         return 0;
                     }});
    table.push_back({{"--ask-test"}, Form::withValue, {}, Policy::untouched, [](const QString& question) {
                         printLine(Fixtures::withTempStore<QString>(QStringLiteral("ask-test"),
                                                                    [&question](const QString& folder) {
                                                                        return runAskTest(folder, question,
                                                                                          printLine);
                                                                    }));
                         return 0;
                     }});
    table.push_back({{"--probe-menu"}, Form::presence, Probe::scratchGuard, Policy::accessory,
                     [](const QString&) {
                         MenuProbe probe;
                         installHotKeyHandler();
                         return runProbe([&probe] { probe.applicationDidFinishLaunching(); });
                     }});
    table.push_back({{"--probe-round"}, Form::presence, Probe::scratchGuard, Policy::accessory,
                     [](const QString&) {
                         RoundProbe probe;
                         return runProbe([&probe] { probe.applicationDidFinishLaunching(); });
                     }});
    table.push_back({{"--probe-notes"}, Form::presence, Probe::scratchGuard, Policy::accessory,
                     [](const QString&) {
                         NotesProbe probe;
                         return runProbe([&probe] { probe.applicationDidFinishLaunching(); });
                     }});
    table.push_back({{"--probe-ime-detail"}, Form::presence, Probe::scratchGuard, Policy::accessory,
                     [](const QString&) {
                         IMEDetailProbe probe;
                         return runProbe([&probe] { probe.applicationDidFinishLaunching(); });
                     }});
    table.push_back({{"--probe-demo"}, Form::presence, Probe::scratchGuard, Policy::accessory,
                     [](const QString&) {
                         DemoProbe probe;
                         return runProbe([&probe] { probe.applicationDidFinishLaunching(); });
                     }});
    table.push_back({{"--probe-ime-old"}, Form::presence, {}, Policy::accessory, [](const QString&) {
                         OldProbe probe;
                         return runProbe([&probe] { probe.applicationDidFinishLaunching(); });
                     }});
    table.push_back({{"--digest-now"}, Form::presence, {}, Policy::untouched, [](const QString&) {
                         return MailCommands::runDigestNow(printLine);
                     }});
    table.push_back({{"--send-test"}, Form::withValue, {}, Policy::untouched, [](const QString&) {
                         return MailCommands::sendTestMail(printLine);
                     }});
    table.push_back({{"--hot-key"}, Form::withValue, {}, Policy::untouched, [](const QString& name) {
                         return HotKeyRelay::runCommand(name, printLine);
                     }});
    return table;
}

// Asks Qt for X11 where the session runs Wayland and an X server and the user chose no platform (the card
// needs a place of its own and no focus); the programs we start keep the user's environment.
class PlatformChoice {
public:
    PlatformChoice() : chosen(DesktopSession::preferredQtPlatform(QProcessEnvironment::systemEnvironment())) {
        if (chosen)
            qputenv("QT_QPA_PLATFORM", chosen->toUtf8());
    }
    // Once the application object has read it.
    void settled() {
        if (chosen)
            qunsetenv("QT_QPA_PLATFORM");
    }
    std::optional<QString> chosen;
};

// The platforms Qt tries, in its order, and the X display its X11 plugin would open: those named on the
// command line or in QT_QPA_PLATFORM ("xcb;wayland": the next is tried when one cannot start), else
// Wayland's first where the session names Wayland, then X11, as Qt 6 chooses.
struct PlatformsToTry {
    QList<QByteArray> platforms;
    QByteArray display;
};

PlatformsToTry platformsToTry(int argc, char** argv) {
    QByteArray platforms = qgetenv("QT_QPA_PLATFORM");
    PlatformsToTry tried{{}, qgetenv("DISPLAY")};
    for (int i = 1; i + 1 < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "-platform" || arg == "--platform")
            platforms = argv[i + 1];
        else if (arg == "-display" || arg == "--display")
            tried.display = argv[i + 1];
    }
    if (platforms.isEmpty())
        platforms = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
                            qgetenv("XDG_SESSION_TYPE").trimmed().toLower() == "wayland"
                        ? "wayland;xcb"
                        : "xcb";
    for (const QByteArray& entry : platforms.split(';'))
        if (const QByteArray name = entry.split(':').constFirst().trimmed(); !name.isEmpty())
            tried.platforms << name;
    return tried;
}

// A display's name as the one line shows it: control characters escaped, a long one cut.
QString shownName(const QByteArray& display) {
    return cutToLength(oneLine(QString::fromLocal8Bit(display)), 64);
}

void printCannotOpen(const QByteArray& display, const QString& why) {
    printLine(display.isEmpty() ? QStringLiteral("Orvalin cannot open the display: DISPLAY is not set")
                                : "Orvalin cannot open the display " + shownName(display) + ": " + why);
}

// The Wayland display Qt's Wayland plugin would connect to, as libwayland finds it, and why nothing answers
// there; none when a compositor accepts the connection (or the session hands one over, WAYLAND_SOCKET).
std::optional<QString> whyNoWaylandCompositor(QByteArray* shown) {
    const QByteArray name =
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? QByteArray("wayland-0") : qgetenv("WAYLAND_DISPLAY");
    *shown = name;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_SOCKET"))
        return std::nullopt;
    QByteArray path = name;
    if (!name.startsWith('/')) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty())
            return QStringLiteral("XDG_RUNTIME_DIR is not set");
        path = runtime + '/' + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof address.sun_path)
        return QStringLiteral("not the name of a display");
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    if (connected)
        return std::nullopt;
    return QStringLiteral("no Wayland compositor can be reached there");
}

// Qt aborts when its X11 plugin cannot connect: the process ends with one line and status 1 instead, both
// when the display cannot be opened before Qt tries and when its server goes in the moment after that check
// (Qt's fatal message is taken while the application object is made).
class DisplayOpening {
public:
    // Whether the process may go on to make its application object: some platform Qt tries can start. When
    // none can, the one line tells why the first cannot.
    bool check(int argc, char** argv) {
        const PlatformsToTry tried = platformsToTry(argc, argv);
        std::optional<std::pair<QByteArray, QString>> first;
        for (const QByteArray& platform : tried.platforms) {
            std::optional<QString> why;
            QByteArray shown;
            if (platform == "xcb") {
                shown = tried.display;
                why = shown.isEmpty() ? std::optional<QString>(QString())
                                      : X11Display::whyNotOpened(shown, /*holdOpen=*/true);
                if (!why) {
                    // Watched while Qt connects: its server may go in the moment after this check.
                    display = tried.display;
                    opening = this;
                    previous = qInstallMessageHandler(onMessage);
                    return true;
                }
            } else if (platform.startsWith("wayland")) {
                why = whyNoWaylandCompositor(&shown);
            }
            if (!why)
                return true;
            if (!first)
                first = std::make_pair(shown, *why);
        }
        if (first)
            printCannotOpen(first->first, first->second);
        return !first;
    }
    // Once the application object is made.
    void opened() {
        X11Display::letGo();
        if (opening != this)
            return;
        qInstallMessageHandler(previous);
        opening = nullptr;
    }
    ~DisplayOpening() { opened(); }

private:
    static void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        DisplayOpening* self = opening;
        if (self && message.contains(QLatin1String("could not connect to display")))
            self->refused = true;
        if (self && type == QtFatalMsg) {
            const auto why = X11Display::whyNotOpened(*self->display);
            if (why || self->refused) {
                printCannotOpen(*self->display,
                                why.value_or(QStringLiteral("the X server went away as Orvalin started")));
                ::_exit(1);
            }
        }
        if (self && self->previous)
            self->previous(type, context, message);
    }
    static inline DisplayOpening* opening = nullptr;
    std::optional<QByteArray> display;
    QtMessageHandler previous = nullptr;
    bool refused = false;
};

// A session bus that takes connections and never answers (its daemon stopped) would hold the start without
// end: Qt's accessibility bridge, tray and menus connect to it from the GUI thread and wait. It is asked
// first, off that thread; where it does not answer in time, this run goes without it, and Qt's own
// connection (made once and kept for the run) is made to fail at once. A bus that answers is used as ever;
// the programs we start get the bus's address as it was.
class SessionBusGate {
public:
    static constexpr auto limit = SessionBus::startLimit;
    SessionBusGate() {
        if (SessionBus::answers(limit, [] { return TerminationSignals::received(); }) !=
            SessionBus::Answer::silent)
            return;
        silent = true;
        address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null");
    }
    // Once the application object is made.
    void settled() {
        if (!silent)
            return;
        QDBusConnection::sessionBus().isConnected();
        if (address.isEmpty())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        if (!TerminationSignals::received())
            log(QStringLiteral("session bus: no answer within %1 s; this run goes on without it (no "
                               "notifications, portals, desktop actions or accessibility)")
                    .arg(limit.count()));
    }

private:
    bool silent = false;
    QByteArray address;
};

// Qt's own dialogs and menus speak the interface language.
QLocale interfaceLocale() {
    return QLocale(isKorean() ? QLocale::Korean : QLocale::English);
}

int runRow(const CommandLine::Match& match, int& argc, char** argv) {
    const Row& row = *match.row;
    if (!row.guard.isEmpty() && !CommandLine::guardPasses(env().value(QStringLiteral("ORVALIN_DATA_DIR")))) {
        printLine(row.guard);
        return 2;
    }
    std::unique_ptr<QCoreApplication> app;
    if (row.policy == Policy::untouched && !row.windows) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else {
        // Command-line modes build windows without showing them; without a display they draw offscreen.
        if (!hasDisplay())
            qputenv("QT_QPA_PLATFORM", "offscreen");
        PlatformChoice platform;
        DisplayOpening opening;
        if (!opening.check(argc, argv))
            return 1;
        app = std::make_unique<QApplication>(argc, argv);
        opening.opened();
        platform.settled();
        AppStyle::install();
        ScreenPoints::keepAcrossScreens();
        LinkOpener::install();
        QtCatalog::install(interfaceLocale());
        QApplication::setWindowIcon(applicationIcon());
    }
    const int status = row.run(match.value);
    drainLog();
    return status;
}

// What every ending of the normal start does last. Quitting never waits on background work: long jobs end at
// their next safe point, and what is still running after a moment ends with the process (every memo is
// written whole or not at all, as after a kill, and the next launch finishes what a sync left). Only a record
// whose first half is already on disk is waited for to its end, and a mail that is out for its answer, up to
// ten seconds.
int endProcess(int status, bool now) {
    Dispatch::requestStop();
    const bool ended = TerminationSignals::waitAtQuit();
    // The quit's own time, from the signal that asked for it (the process's ending follows).
    if (const long long ms = TerminationSignals::msSinceSignal(); ms >= 0)
        log(QStringLiteral("quit: %1 ms after the signal").arg(ms));
    // Nor on a log that cannot be written: its last lines are lost, not the quit.
    if (!drainLog(0.5) || !ended || now) {
        std::fflush(nullptr);
        ::_exit(status);
    }
    return status;
}

int normalStart(int& argc, char** argv) {
    if (!hasDisplay()) {
        printLine(
            QStringLiteral("Orvalin needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set"));
        return 1;
    }
    // A signal while the start waits (on the session bus) ends the run as Quit does, once it can.
    TerminationSignals::catchEarly();
    PlatformChoice platform;
    DisplayOpening opening;
    if (!opening.check(argc, argv))
        return 1;
    SessionBusGate bus;
    QApplication app(argc, argv);
    opening.opened();
    platform.settled();
    bus.settled();
    if (platform.chosen)
        log(QStringLiteral("display: ") + QGuiApplication::platformName() +
            " (the session runs Wayland and X11; the card needs X11 for its place and focus)");
    AppStyle::install();
    ScreenPoints::keepAcrossScreens();
    LinkOpener::install();
    if (!QtCatalog::install(interfaceLocale()) && isKorean())
        log(QStringLiteral("Qt's Korean catalog not found; its dialogs speak English"));
    QApplication::setWindowIcon(applicationIcon());
    // An accessory application: closing its last window does not end it.
    app.setQuitOnLastWindowClosed(false);
    AppDelegate delegate;
    DemoWiring::install(delegate.services);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     [&delegate] { delegate.applicationWillTerminate(); });
    TerminationSignals::install();
    TerminationSignals::followSessionManager([&delegate] { delegate.saveForSessionEnd(); });
    // At the end of a session the display server may go first: what a quit saves is saved from memory, and
    // the process ends as Qt would have ended it (status 1), without waiting for a window.
    X11Display::whenLost([&delegate] {
        delegate.saveWithoutDisplay();
        endProcess(1, true);
    });
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    return endProcess(app.exec(), false);
}

} // namespace

int main(int argc, char** argv) {
    Memory::keepHoldSmall();
    // The desktop's folder settings are read at every use: what is wrong there is told once.
    static LogOnChange userDirsTold;
    Paths::onUnreadable = [](const QString& why) { userDirsTold(why); };
    const std::vector<Row> table = switchTable();
    if (auto match = CommandLine::firstMatch(processArgs(), table))
        return runRow(*match, argc, argv);
    return normalStart(argc, argv);
}
