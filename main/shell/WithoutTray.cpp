// Where no tray shows the status item (GNOME as Debian installs it): Orvalin is found in the application
// list, a second launch opens the memo list of the running copy, the memo list offers the status menu, and
// the first such start says so once.

#include "shell/AppDelegate.h"

#include "browser/ArchiveWindow.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/PrefsStore.h"
#include "shell/HotKeyRelay.h"
#include "shell/LoginItem.h"
#include "shell/MenuBarGlyph.h"

#include <QGuiApplication>

namespace {
// Set once the desktop took the notice: later starts say nothing.
const QString noTrayNoticeKey = QStringLiteral("OrvalinNoTrayNoticeShown");
} // namespace

void AppDelegate::ensureLauncher() {
    const QString executable = loginExecutable();
    const LoginItem::LauncherOutcome outcome = LoginItem::ensureLauncher(
        bundleID(), QStringLiteral("Orvalin"), executable, applicationIconImage(256));
    const QString path = LoginItem::launcherPath(bundleID());
    if (outcome.error)
        log(QStringLiteral("launcher: not written: ") + *outcome.error);
    else if (outcome.change == LoginItem::LauncherOutcome::Change::written)
        log(QStringLiteral("launcher: written ") + path);
    else if (outcome.change == LoginItem::LauncherOutcome::Change::putRight)
        log(QStringLiteral("launcher: put right ") + path + " (it started " +
            (outcome.before.isEmpty() ? QStringLiteral("nothing") : outcome.before) + ", now " + executable +
            ")");
}

void AppDelegate::tellWhereToFindUs() {
    if (trayAvailable())
        return;
    if (userDefaults().boolean(noTrayNoticeKey).value_or(false)) {
        log(QStringLiteral("status item: no tray; the user was told before how to reach Orvalin"));
        return;
    }
    const QString title = T(TODO_COPY(QStringLiteral("Orvalin이 실행 중이에요")),
                            TODO_COPY(QStringLiteral("Orvalin is running")));
    const QString body =
        T(TODO_COPY(QStringLiteral("이 데스크톱에는 트레이가 없어서 아이콘이 보이지 않아요. Orvalin을 다시 "
                                   "실행하면 메모 목록이 열리고, 목록 아래의 ‘Orvalin 메뉴’에서 모든 메뉴를 "
                                   "쓸 수 있어요. 트레이 확장(AppIndicator)을 켜면 아이콘이 보여요.")),
          TODO_COPY(QStringLiteral("This desktop shows no tray, so Orvalin's icon is not shown. Open Orvalin "
                                   "again to see your memo list; “Orvalin Menu” below the list has the whole "
                                   "menu. A tray extension (AppIndicator) shows the icon.")));
    QPointer<AppDelegate> self(this);
    postNotification(title, body, [self](bool shown, const QString& why) {
        if (!shown) {
            // Told at a later start, when a notification service answers.
            log(QStringLiteral("notification not shown: ") + why);
            return;
        }
        log(QStringLiteral("status item: no tray; told how to reach Orvalin"));
        userDefaults().set(noTrayNoticeKey, true);
    });
}

void AppDelegate::handedOver(const QString& name) {
    if (name == HotKeyRelay::showName) {
        log(QStringLiteral("launched again: memo list shown"));
        showArchive();
        // A window that maps without input of its own is kept behind the front window (the desktop then only
        // says it is ready); the user asked for this one, so it comes forward as a pager brings a window.
        if (QGuiApplication::platformName() == u"xcb" && archive->window &&
            CardController::activateApplication) {
            QGuiApplication::sync(); // mapped before the request arrives
            CardController::activateApplication(
                {QCoreApplication::applicationPid(), bundleID(), uint32_t(archive->window->winId())});
        }
        return;
    }
    log(QStringLiteral("hotkey: press handed over: ") + name);
    hotKeyPressed(name);
}
