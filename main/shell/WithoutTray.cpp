// Where no tray shows the status item (GNOME as Debian installs it): Orvalin is found in the application
// list, a start from there (and a second launch, and a click on the notice) opens the memo list, the memo
// list offers the status menu, and the first such start says so once.

#include "shell/AppDelegate.h"

#include "browser/ArchiveWindow.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/AppActions.h"
#include "platform/DesktopNotifications.h"
#include "platform/DesktopSession.h"
#include "platform/PrefsStore.h"
#include "platform/X11Window.h"
#include "shell/HotKeyRelay.h"
#include "shell/LoginItem.h"
#include "shell/MenuBarGlyph.h"

#include <QFileInfo>
#include <QGuiApplication>

namespace {
// Set once the desktop took the notice: later starts say nothing.
const QString noTrayNoticeKey = QStringLiteral("OrvalinNoTrayNoticeShown");
// The application action a click on the notice runs where the desktop files it under our launcher.
const QString showMemoListAction = QStringLiteral("show-memo-list");
// The notice's id with the desktop, the same at every run: a notice a run left behind is taken back by the
// next.
const QString noTrayNoticeId = QStringLiteral("running");
// How long the desktop may take to read a launcher just written before it files notices under it.
constexpr int launcherReadSeconds = 20;

// The particle a name takes as it is read: the first after a final consonant, the second after a vowel. A
// name in Latin letters is read as written; one that ends otherwise gets both.
QString withParticle(const QString& name, const QString& afterConsonant, const QString& afterVowel) {
    const QChar last = name.isEmpty() ? QChar() : name.back();
    bool consonant = false;
    if (last.unicode() >= 0xAC00 && last.unicode() <= 0xD7A3)
        consonant = (last.unicode() - 0xAC00) % 28 != 0;
    else if (last.isLetter() && last.unicode() < 128)
        consonant = !QStringLiteral("aeiouy").contains(last.toLower());
    else
        return name + afterConsonant + '(' + afterVowel + ')';
    return name + (consonant ? afterConsonant : afterVowel);
}

// The object particle: "을" after a final consonant, "를" after a vowel.
QString withObjectParticle(const QString& name) {
    return withParticle(name, QStringLiteral("을"), QStringLiteral("를"));
}

// The subject particle: "이" after a final consonant, "가" after a vowel.
QString withSubjectParticle(const QString& name) {
    return withParticle(name, QStringLiteral("이"), QStringLiteral("가"));
}

void logOutcome(const QString& what, const QString& path, const LoginItem::LauncherOutcome& outcome,
                const QString& executable) {
    using Change = LoginItem::LauncherOutcome::Change;
    if (outcome.error)
        log(what + ": not written: " + *outcome.error);
    else if (outcome.change == Change::written)
        log(what + ": written " + path);
    else if (outcome.change == Change::renewed)
        log(what + ": renewed " + path);
    else if (outcome.change == Change::putRight)
        log(what + ": put right " + path + " (it started " +
            (outcome.before.isEmpty() ? QStringLiteral("nothing") : outcome.before) + ", now " + executable +
            ")");
}
} // namespace

void AppDelegate::ensureLauncher() {
    const QString executable = loginExecutable();
    const LoginItem::LauncherOutcome outcome =
        LoginItem::ensureLauncher(bundleID(), executable, applicationIconImage(256));
    logOutcome(QStringLiteral("launcher"), LoginItem::launcherPath(bundleID()), outcome, executable);
    launcherJustWritten = !outcome.error && outcome.change != LoginItem::LauncherOutcome::Change::none;
}

void AppDelegate::withdrawLeftBehindNotice() {
    // GNOME keeps the notices filed under a launcher on disk: one a run could not take back at its end (the
    // display lost, a kill) would still say Orvalin runs.
    if (withdrawFiledNotice)
        withdrawFiledNotice(bundleID(), noTrayNoticeId);
}

void AppDelegate::mendLoginEntry() {
    const QString executable = loginExecutable();
    logOutcome(QStringLiteral("open at login: entry"), LoginItem::entryPath(bundleID()),
               LoginItem::mendLoginEntry(bundleID(), executable), executable);
}

void AppDelegate::showWhatALaunchAsks() {
    // At login (the autostart entry) and from a terminal the start stays quiet, as with a tray.
    if (!launchedFromLauncher || !launchedFromLauncher() || trayAvailable())
        return;
    log(QStringLiteral("launched from the application list without a tray: memo list shown"));
    bringMemoListForward();
}

void AppDelegate::tellWhereToFindUs() {
    if (trayAvailable())
        return;
    if (userDefaults().boolean(noTrayNoticeKey).value_or(false)) {
        log(QStringLiteral("status item: no tray; the user was told before how to reach Orvalin"));
        return;
    }
    DesktopNotifications::Notice notice;
    if (isDemo()) {
        // The demo edition puts no launcher into the application list.
        notice.title = T(TODO_COPY(QStringLiteral("Orvalin Demo가 실행 중이에요")),
                         TODO_COPY(QStringLiteral("Orvalin Demo is running")));
        notice.body = T(TODO_COPY(QStringLiteral(
                            "이 데스크톱에는 트레이가 없어서 아이콘이 보이지 않아요. 이 알림을 누르거나 "
                            "Orvalin Demo를 다시 실행하면 메모 목록이 열리고, 목록 아래의 ‘Orvalin "
                            "메뉴’에서 모든 메뉴를 쓸 수 있어요. 트레이 확장(AppIndicator)을 켜면 "
                            "아이콘이 보여요.")),
                        TODO_COPY(QStringLiteral(
                            "This desktop shows no tray, so Orvalin Demo's icon is not shown. Click "
                            "this notice or start Orvalin Demo again to see your memo list; “Orvalin "
                            "Menu” below the list has the whole menu. A tray extension (AppIndicator) "
                            "shows the icon.")));
    } else {
        // The application list shows the launcher by its Name in the session's language, whatever ours.
        const QString listed =
            LoginItem::launcherName(bundleID(), DesktopSession::glibLanguages(DesktopSession::shellLocale()))
                .value_or(QStringLiteral("Orvalin"));
        notice.title = T(TODO_COPY(QStringLiteral("%1 실행 중이에요")).arg(withSubjectParticle(listed)),
                         TODO_COPY(QStringLiteral("%1 is running")).arg(listed));
        notice.body = T(
            TODO_COPY(
                QStringLiteral("이 데스크톱에는 트레이가 없어서 아이콘이 보이지 않아요. 이 알림을 누르거나 "
                               "프로그램 목록에서 %1 다시 열면 메모 목록이 열리고, 목록 아래의 "
                               "‘Orvalin 메뉴’에서 모든 메뉴를 쓸 수 있어요. 트레이 확장(AppIndicator)을 "
                               "켜면 아이콘이 보여요."))
                .arg(withObjectParticle(listed)),
            TODO_COPY(QStringLiteral("This desktop shows no tray, so Orvalin's icon is not shown. Click this "
                                     "notice or open %1 again from your applications to see your memo list; "
                                     "“Orvalin Menu” below the list has the whole menu. A tray extension "
                                     "(AppIndicator) shows the icon."))
                .arg(listed));
        // Filed under the launcher, with its icon; where GNOME files it with the launcher's own
        // notifications, its message list closes before the list comes forward.
        notice.desktopEntry = bundleID();
        notice.applicationAction = showMemoListAction;
        notice.filedId = noTrayNoticeId;
        // A launcher written at this start is one the desktop may not have read yet.
        if (launcherJustWritten)
            notice.entryWaitSeconds = launcherReadSeconds;
        if (QFileInfo(LoginItem::launcherIconPath(bundleID())).isFile())
            notice.icon = LoginItem::launcherIconPath(bundleID());
    }
    QPointer<AppDelegate> self(this);
    notice.clickLabel = T("메모 목록 보기", "Show Memo List");
    notice.onClicked = [self](const QString& activationToken) {
        if (!self)
            return;
        log(QStringLiteral("notice clicked: memo list shown") +
            (activationToken.isEmpty() ? QString()
                                       : QStringLiteral(" (with the desktop's activation token)")));
        self->bringMemoListForward(activationToken);
    };
    postNotification(notice, [self](bool shown, const QString& why) {
        if (!shown) {
            // Told at a later start, when a notification service answers.
            log(QStringLiteral("notification not shown: ") + why);
            return;
        }
        log(QStringLiteral("status item: no tray; told how to reach Orvalin"));
        userDefaults().set(noTrayNoticeKey, true);
    });
}

void AppDelegate::bringMemoListForward(const QString& givenToken) {
    // A token is the desktop's own few dozen characters; anything else is not passed on to the window manager
    // (megabytes of it would end our connection to the X server).
    QString activationToken = givenToken;
    if (!activationToken.isEmpty() && !DesktopNotifications::usableActivationToken(activationToken)) {
        log(QStringLiteral("desktop: activation token ignored (") +
            (activationToken.size() > DesktopNotifications::activationTokenLimit
                 ? QStringLiteral("over %1 bytes").arg(DesktopNotifications::activationTokenLimit)
                 : QStringLiteral("not printable ASCII")) +
            ")");
        activationToken.clear();
    }
    showArchive();
    if (!archive->window)
        return;
    // On Wayland the desktop brings a window forward only for a token of its own ("_TIME…" only names the
    // time of the user's action).
    if (QGuiApplication::platformName().startsWith(u"wayland")) {
        if (!activationToken.isEmpty() && !activationToken.startsWith(QLatin1String("_TIME")))
            qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
        archive->window->activateWindow();
        return;
    }
    if (QGuiApplication::platformName() != u"xcb")
        return;
    // Mapped before the requests arrive; no event of ours runs meanwhile (one could be the next request).
    X11Window::syncWithWindows();
    // A token on X11 is a startup id: the window manager weighs the request by the user's own action.
    X11Window::takeStartupId(uint32_t(archive->window->winId()), activationToken);
    // A window that maps without input of its own is kept behind the front window (the desktop then only
    // says it is ready); the user asked for this one, so it comes forward as a pager brings a window.
    if (CardController::activateApplication)
        CardController::activateApplication(
            {QCoreApplication::applicationPid(), bundleID(), uint32_t(archive->window->winId())});
}

void AppDelegate::offerActionsToTheDesktop() {
    QPointer<AppDelegate> self(this);
    const auto quitAction = [self](const QString&) {
        if (!self)
            return;
        log(QStringLiteral("quit: asked by the desktop"));
        self->quit();
    };
    // What a click on our notice filed with the desktop asks for; the desktop's own activation of the
    // application asks what a second launch does.
    const auto showAction = [self](const QString& startupId) {
        if (!self)
            return;
        log(QStringLiteral("notice clicked: memo list shown (through the desktop)"));
        self->bringMemoListForward(startupId);
    };
    const auto activateAction = [self](const QString& startupId) {
        if (!self)
            return;
        log(QStringLiteral("activated by the desktop: memo list shown"));
        self->bringMemoListForward(startupId);
    };
    // The bus ends with the session: the application ends as a signal ends it.
    const auto busGone = [] {
        log(QStringLiteral("session bus: the bus went away; quitting"));
        QCoreApplication::exit(0);
    };
    QString note;
    const auto error = AppActions::publish(bundleID(),
                                           {{QStringLiteral("quit"), quitAction},
                                            {showMemoListAction, showAction},
                                            {QStringLiteral("activate"), activateAction}},
                                           this, &note, busGone);
    if (error)
        log(QStringLiteral("desktop: no quit action for the desktop's menus: ") + *error);
    else if (!note.isEmpty())
        log(QStringLiteral("desktop: quit action: ") + note);
}

void AppDelegate::handedOver(const QString& name) {
    if (name == HotKeyRelay::showName) {
        log(QStringLiteral("launched again: memo list shown"));
        bringMemoListForward();
        return;
    }
    log(QStringLiteral("hotkey: press handed over: ") + name);
    hotKeyPressed(name);
}
