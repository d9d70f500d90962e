// Window openers, the demo edition's two actions and the update check of the status menu. Windows are made
// on first use and kept for the rest of the process.

#include "shell/AppDelegate.h"

#include "ask/AskView.h"
#include "browser/ArchiveWindow.h"
#include "browser/DetailWindow.h"
#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotLocationWindow.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/Dispatch.h"
#include "shell/MenuBarGlyph.h"
#include "update/Updater.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QWidget>

ArchiveWindow* AppDelegate::archiveWindow() {
    if (archive)
        return archive;
    if (!ArchiveWindow::makeAskPane)
        ArchiveWindow::makeAskPane = [] { return AskView::makePane(); };
    auto* window = new ArchiveWindow;
    window->setParent(this);
    QPointer<AppDelegate> self(this);
    window->onOpen = [self](const Item& memo, const ItemList& list) {
        if (self)
            self->detail->show(memo, list);
    };
    // The demo edition answers from its script instead of the language model.
    if (isDemo() && services.demoAskResponder)
        if (AskView* pane = AskView::of(window->askView.get()))
            pane->responder = services.demoAskResponder;
    window->onImport = [self](SidebarSection section) {
        if (!self)
            return;
        if (section == SidebarSection::notes)
            self->showNotesImport();
        else if (section == SidebarSection::stickies)
            self->showStickiesImport();
    };
    // The status menu itself, with its items and states as the tray would show them, where no tray does.
    window->appMenu = menu;
    window->appMenuIcon = applicationIcon();
    window->offersAppMenu = [self] { return self && !self->trayAvailable(); };
    archive = window;
    return archive;
}

void AppDelegate::showArchive() {
    archiveWindow()->show(std::nullopt);
}

ArchiveWindow* AppDelegate::archiveForProbeOpen() {
    archiveWindow()->show(std::nullopt);
    return archive;
}

void AppDelegate::showNotesImport() {
    if (services.showNotesImportWindow)
        services.showNotesImportWindow();
}

void AppDelegate::showStickiesImport() {
    if (services.showStickiesImportWindow)
        services.showStickiesImportWindow();
}

void AppDelegate::showSettings() {
    if (services.showDigestTimeWindow)
        services.showDigestTimeWindow();
}

void AppDelegate::checkUpdates() {
    if (services.updaterCheck)
        services.updaterCheck(true);
}

void AppDelegate::showScreenshotLocationFromMenu() {
    showScreenshotLocation(false);
}

void AppDelegate::decideFirstRunLocation(double delay) {
    if (!firstRunUndecided)
        return;
    const std::optional<bool> chosen = ScreenshotLocation::chosen();
    if (!chosen)
        return;
    firstRunUndecided = false;
    if (*chosen)
        return;
    QPointer<AppDelegate> self(this);
    Dispatch::onMainAfter(delay, [self] {
        if (self)
            self->showScreenshotLocation(true);
    });
}

void AppDelegate::showScreenshotLocation(bool firstRun) {
    if (!screenshotWindow) {
        auto* window = new ScreenshotLocationWindow(this);
        // The folder screenshots went to before the user's change; shared by the two callbacks.
        auto previous = std::make_shared<std::optional<QString>>();
        QPointer<AppDelegate> self(this);
        window->beforeChange = [self, previous] {
            if (!self)
                return;
            *previous = ScreenshotLocation::currentFolder();
            if (!isDemo())
                self->screenshotWatch->stop();
        };
        window->afterChange = [self, previous] {
            if (!self)
                return;
            const QString folder = ScreenshotLocation::currentFolder();
            const bool keepOld =
                self->screenshotWindow &&
                self->screenshotWindow->lastAction == ScreenshotLocationWindow::Action::applyCollect &&
                previous->has_value() && !ScreenshotLocation::same(**previous, folder);
            if (isDemo()) {
                log(QStringLiteral("demo: no watcher; the real app would now watch ") + folder +
                    (keepOld ? QStringLiteral(" (+ old folder ") + **previous + " for 10 min)" : QString()));
            } else {
                self->screenshotWatch->refresh(QStringLiteral("location changed"));
                if (keepOld)
                    self->screenshotWatch->startFallback(**previous);
            }
            self->reloadViews();
        };
        // An update or notice that waited for the first-run window is offered once it is gone.
        window->onHidden = [] { Updater::offerFreed(); };
        screenshotWindow = window;
    }
    // The launch's first-run call does not open it a second time.
    if (firstRun && screenshotWindow->window && screenshotWindow->window->isVisible())
        return;
    screenshotWindow->show(firstRun ? ScreenshotLocationWindow::Mode::firstRun
                                    : ScreenshotLocationWindow::Mode::menu);
}

bool AppDelegate::firstRunWindowOpen() const {
    return screenshotWindow && screenshotWindow->mode == ScreenshotLocationWindow::Mode::firstRun &&
           screenshotWindow->window && screenshotWindow->window->isVisible();
}

void AppDelegate::simulateScreenshot() {
    if (!isDemo() || !services.demoSampleShot)
        return;
    const std::optional<QString> file = services.demoSampleShot();
    if (!file)
        return;
    log(QStringLiteral("demo: simulated screenshot ") + QFileInfo(*file).fileName());
    screenshotArrived(*file, now());
    QFile::remove(*file); // the memo keeps its own link or copy
}

void AppDelegate::resetDemo() {
    if (!isDemo())
        return;
    if (card->isVisible()) {
        log(QStringLiteral("demo: reset skipped while a card is open"));
        QApplication::beep();
        return;
    }
    detail->performClose();
    if (archive && archive->window)
        archive->window->close();
    // Nothing remembered of the memos that go may reach the fresh ones: edits, hand-offs, simulated edits
    // of the sample notes.
    detail->forgetPending();
    if (services.demoReset)
        services.demoReset(now());
    if (services.useSampleNotesSource)
        services.useSampleNotesSource(now());
    if (services.stickiesStartIfEnabled)
        services.stickiesStartIfEnabled();
    if (archive)
        archive->storeReplaced();
    reloadViews();
    fillMenu();
}
