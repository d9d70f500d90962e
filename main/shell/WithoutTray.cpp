// Where no tray shows the status item (GNOME as Debian installs it): Orvalin is found in the application
// list, a start from there (and a second launch, and a click on the notice) opens the memo list, the memo
// list offers the status menu, and the first such start says so once.

#include "shell/AppDelegate.h"

#include "browser/ArchiveWindow.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/PrefsStore.h"
#include "shell/HotKeyRelay.h"
#include "shell/LoginItem.h"
#include "shell/MenuBarGlyph.h"

#include <QFileInfo>
#include <QGuiApplication>

namespace {
// Set once the desktop took the notice: later starts say nothing.
const QString noTrayNoticeKey = QStringLiteral("OrvalinNoTrayNoticeShown");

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
    logOutcome(QStringLiteral("launcher"), LoginItem::launcherPath(bundleID()),
               LoginItem::ensureLauncher(bundleID(), executable, applicationIconImage(256)), executable);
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
    notice.title = T(TODO_COPY(QStringLiteral("Orvalin이 실행 중이에요")),
                     TODO_COPY(QStringLiteral("Orvalin is running")));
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
        notice.body = T(TODO_COPY(QStringLiteral(
                            "이 데스크톱에는 트레이가 없어서 아이콘이 보이지 않아요. 이 알림을 누르거나 "
                            "프로그램 목록에서 Orvalin을 다시 열면 메모 목록이 열리고, 목록 아래의 "
                            "‘Orvalin 메뉴’에서 모든 메뉴를 쓸 수 있어요. 트레이 확장(AppIndicator)을 "
                            "켜면 아이콘이 보여요.")),
                        TODO_COPY(QStringLiteral(
                            "This desktop shows no tray, so Orvalin's icon is not shown. Click this "
                            "notice or open Orvalin again from your applications to see your memo list; "
                            "“Orvalin Menu” below the list has the whole menu. A tray extension "
                            "(AppIndicator) shows the icon.")));
        // Filed under the launcher, with its icon.
        notice.desktopEntry = bundleID();
        if (QFileInfo(LoginItem::launcherIconPath(bundleID())).isFile())
            notice.icon = LoginItem::launcherIconPath(bundleID());
    }
    QPointer<AppDelegate> self(this);
    notice.clickLabel = T("메모 목록 보기", "Show Memo List");
    notice.onClicked = [self] {
        if (!self)
            return;
        log(QStringLiteral("notice clicked: memo list shown"));
        self->bringMemoListForward();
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

void AppDelegate::bringMemoListForward() {
    showArchive();
    // A window that maps without input of its own is kept behind the front window (the desktop then only
    // says it is ready); the user asked for this one, so it comes forward as a pager brings a window.
    if (QGuiApplication::platformName() == u"xcb" && archive->window && CardController::activateApplication) {
        QGuiApplication::sync(); // mapped before the request arrives
        CardController::activateApplication(
            {QCoreApplication::applicationPid(), bundleID(), uint32_t(archive->window->winId())});
    }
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
