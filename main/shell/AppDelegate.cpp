#include "shell/AppDelegate.h"

#include "browser/Archive.h"
#include "browser/ArchiveWindow.h"
#include "browser/DetailWindow.h"
#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotLocationWindow.h"
#include "capture/SourceContext.h"
#include "foundation/Config.h"
#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/StorageMigration.h"
#include "foundation/Store.h"
#include "foundation/StoreRecovery.h"
#include "platform/BundleInfo.h"
#include "platform/ColorScheme.h"
#include "platform/DesktopNotifications.h"
#include "platform/Dispatch.h"
#include "shell/HotKeyRelay.h"
#include "shell/LoginItem.h"
#include "shell/MainMenu.h"
#include "shell/MenuBarGlyph.h"
#include "shell/SingleInstance.h"
#include "shell/TerminationSignals.h"
#include "shell/WakeWatch.h"
#include "update/Updater.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {

// A look as one text, to tell whether the glyph is drawn in it already.
QString lookKey(const ColorScheme::Look& look) {
    return look.colour.name(QColor::HexArgb) + u' ' +
           (look.outline ? look.outline->name(QColor::HexArgb) : QString()) + u' ' + look.panel;
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The desktop started this process from that entry: GLib names the entry it launched, and the process it
// started (not one of that process's children, which inherit the name).
bool startedBy(const QString& entry) {
    const QString file = qEnvironmentVariable("GIO_LAUNCHED_DESKTOP_FILE");
    return !file.isEmpty() &&
           qEnvironmentVariable("GIO_LAUNCHED_DESKTOP_FILE_PID") ==
               QString::number(QCoreApplication::applicationPid()) &&
           QFileInfo::exists(entry) &&
           QFileInfo(file).canonicalFilePath() == QFileInfo(entry).canonicalFilePath();
}
} // namespace

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent), menu(new QMenu), screenshotWatch(std::make_shared<ScreenshotWatch>()),
      card(new CardController(this)),
      openKey(HotKeySpec::load(QStringLiteral("open"), HotKeySpec::defaultOpen, &hotKeysUnread)),
      stickiesSync(std::make_unique<StickiesSync>()) {
    now = [] { return QDateTime::currentDateTimeUtc(); };
    quickContext = [] { return ContextCapture::quick(); };
    browserTab = [](const std::optional<QString>& bundleId,
                    std::function<void(std::optional<QString>, std::optional<QString>)> completion) {
        ContextCapture::browserTab(bundleId, std::move(completion));
    };
    transcribe = [](const QString& path,
                    std::function<void(std::optional<QString>, Transcriber::Backend)> completion) {
        Transcriber::transcribe(path, std::move(completion));
    };
    terminate = [this] {
        // A launch from now on waits for this copy to end rather than being handed to it.
        HotKeyRelay::stopListening(this);
        // exit, not quit: quitting must not close the windows as if the user had closed them.
        const int status = exitStatus;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    };
    loginExecutable = [] {
        const QString inBundle = BundleInfo::main().bundlePath + "/Contents/MacOS/Orvalin";
        return BundleInfo::main().inAppFolder ? inBundle : QCoreApplication::applicationFilePath();
    };
    trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    postNotification = [](DesktopNotifications::Notice notice,
                          std::function<void(bool, const QString&)> done) {
        notice.appName =
            BundleInfo::main().value(QStringLiteral("CFBundleName")).value_or(QStringLiteral("Orvalin"));
        DesktopNotifications::post(notice, std::move(done));
    };
    withdrawFiledNotice = [](const QString& entry, const QString& id) {
        DesktopNotifications::withdrawFiled(entry, id);
    };
    launchedFromLauncher = [] { return startedBy(LoginItem::launcherPath(bundleID())); };
    handOver = [] { return HotKeyRelay::send(bundleID(), HotKeyRelay::showName); };
    services.updaterAutoCheckEnabled = [] { return Updater::autoCheckEnabled(); };
    services.updaterCheck = [](bool manual) { Updater::check(manual); };
    services.updaterHasFeed = [] { return Updater::feed().has_value(); };
    // The first-run window takes the first clicks: an update or notice window waits until it is closed.
    Updater::offerHeld = [self = QPointer<AppDelegate>(this)] { return self && self->firstRunWindowOpen(); };
    // The watch keeps until when it watched, so the next start takes in what arrived after.
    screenshotWatch->recordFile = ScreenshotWatch::defaultRecordFile();
    screenshotWatch->session = [] { return ScreenshotWatch::currentSession(); };
    detail = new DetailWindow;
    detail->setParent(this);
    wireNotes();
    menu->setObjectName(QStringLiteral("statusMenu"));
    connect(menu, &QMenu::aboutToShow, this, &AppDelegate::menuNeedsUpdate);
    wireStickies();
    wireMail();
}

AppDelegate::~AppDelegate() {
    // The socket goes while this copy still holds the lock: the next copy makes its own once it holds it,
    // and must not see it taken away.
    HotKeyRelay::stopListening(this);
    delete item;
    delete menu;
}

void AppDelegate::applicationDidFinishLaunching() {
    if (launched || quittingCopy || waitingForEndingCopy)
        return;
    // 1. One running copy per bundle identifier.
    if (!instanceLock)
        instanceLock = SingleInstance::acquire(bundleID());
    if (!instanceLock) {
        // Started again from the launcher or a terminal: the running copy shows itself. This copy has
        // nothing else to do, so it waits (briefly) for the word.
        const auto error = handOver();
        if (!error) {
            log(QStringLiteral("already running, quitting this copy"));
            quittingCopy = true;
            terminate();
            return;
        }
        // A copy that is ending (a quit takes a moment) no longer answers: this one runs once it has gone.
        log(QStringLiteral("launched again: not handed over: ") + *error +
            "; waiting for the running copy to end");
        waitForEndingCopy();
        return;
    }
    launched = true;
    launchedAt = now();
    // 2-3.
    log(QStringLiteral("launch Orvalin ") + appVersion() + " demo=" + flag(isDemo()) +
        " dryRun=" + flag(isDryRun()) + " data=" + dataDir() +
        " transcriber=" + Transcriber::toString(Transcriber::available()));
    if (const auto missing = Transcriber::missingModel())
        log(QStringLiteral("transcriber: ") + *missing);
    log(QStringLiteral("features: ") + Features::summary(Config::load()));
    // 4. An ending signal stops the migration between two entries (the next launch resumes it); the launch
    // goes no further then, and the quit is served as soon as the event loop runs.
    if (StorageMigration::runIfNeeded(std::nullopt, &TerminationSignals::received).interrupted)
        return;
    // 5-6.
    installMainMenu();
    MainMenu::setQuit([self = QPointer<AppDelegate>(this)] {
        if (self)
            self->quit();
    });
    offerActionsToTheDesktop();
    wireViews();
    // 7.
    if (isDemo() && services.demoSeedIfEmpty)
        services.demoSeedIfEmpty(now());
    // 8.
    Store::index().warmUp();
    // The texts search compares, read once in the background, so that not even the first search waits on
    // disk.
    Dispatch::inBackground([] { Archive::prepareSearch(Store::loadAll()); });
    // 9.
    if (services.stickiesStartIfEnabled)
        services.stickiesStartIfEnabled();
    if (services.stickiesSyncNow)
        services.stickiesSyncNow(QStringLiteral("launch"), {});
    // 10. A note the user opened in Notes from the detail window is read again when we are back in front.
    QPointer<AppDelegate> self(this);
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(gui, &QGuiApplication::applicationStateChanged, this, [self](Qt::ApplicationState state) {
            if (self && state == Qt::ApplicationActive)
                self->detail->refreshPendingNoteIfNeeded(QStringLiteral("app active"));
        });
    // 11.
    QDir().mkpath(Store::itemsRoot());
    // What an import cut short by a quit or a crash left half-made goes now, not only at the next import;
    // so does what a kill left of a memo's write, whose texts then agree with its record again.
    Dispatch::inBackground([] {
        Store::removeUnfinishedFolders();
        Store::putRightWhatKillsLeft();
    });
    // 12. The first-run summary anchor, written only when no other writer set one meanwhile, and not over a
    // state that cannot be read (it may hold one).
    std::optional<QString> anchor;
    const QString stamp = isoString(now());
    if (Store::loadStateIfReadable())
        Store::updateState([&](Store::State& state) {
            if (!state.lastDigestAt) {
                state.lastDigestAt = stamp;
                anchor = stamp;
            }
        });
    if (anchor)
        log(QStringLiteral("digest: first run, anchor=") + *anchor);
    // What the last run kept for want of room or time, before the watcher starts: each screenshot once.
    takeInKept();
    // 13-14. The status item and its menu.
    item = new QSystemTrayIcon;
    item->setObjectName(isDemo() ? QStringLiteral("OrvalinDemo") : QStringLiteral("Orvalin"));
    if (!isDemo()) {
        QPointer<QSystemTrayIcon> shown(item);
        panelScheme = new ColorScheme::Watch([shown] { return shown ? shown->geometry() : QRect(); },
                                             [shown] { return shown ? shown->icon() : QIcon(); }, this);
        connect(panelScheme, &ColorScheme::Watch::changed, this, [self] {
            if (!self || self->glyphRedrawDue)
                return;
            self->glyphRedrawDue = true;
            QTimer::singleShot(glyphRedrawMilliseconds, self.data(), [self] {
                self->glyphRedrawDue = false;
                self->redrawGlyph();
            });
        });
    }
    item->setIcon(statusIcon());
    if (panelScheme)
        glyphDrawn = lookKey(panelScheme->look());
    item->setToolTip(isDemo() ? QStringLiteral("Orvalin Demo") : QStringLiteral("Orvalin"));
    item->setContextMenu(menu);
    connect(item, &QSystemTrayIcon::activated, this, [self](QSystemTrayIcon::ActivationReason reason) {
        // A click on the status item opens its menu, as the right button already does.
        if (self && self->menu &&
            (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick))
            self->menu->popup(QCursor::pos());
    });
    fillMenu();
    // Shown even without a tray yet: a panel started after us picks the icon up when it comes.
    if (!trayAvailable())
        log(QStringLiteral("status item: no system tray yet; the icon appears when one starts"));
    item->show();
    // Where no tray shows the item (GNOME as it comes), Orvalin is found in the application list, and the
    // status menu is reached from the memo list a second launch opens.
    if (!isDemo()) {
        ensureLauncher();
        withdrawLeftBehindNotice();
    }
    mendLoginEntry();
    showWhatALaunchAsks();
    Dispatch::onMainAfter(noTrayNoticeDelay, [self] {
        if (self)
            self->tellWhereToFindUs();
    });
    // 15.
    if (!isDemo()) {
        screenshotWatch->onScreenshot = [self](const QString& file, const QDateTime& seen) {
            if (!self)
                return;
            // What the last run kept is known first: the same file is never a memo twice.
            if (self->keptPassRunning)
                self->heldArrivals.append({file, seen});
            else
                self->screenshotArrived(file, seen);
        };
        screenshotWatch->onSeen = [self](const QString& file, const QDateTime& seen) {
            if (self)
                self->screenshotSeen(file, seen);
        };
        screenshotWatch->onDropped = [self](const QString& file) {
            if (self)
                self->screenshotDropped(file);
        };
        screenshotWatch->onMoved = [self](const QString& from, const QString& to) {
            if (self)
                self->screenshotMoved(from, to);
        };
        screenshotWatch->refresh(QStringLiteral("launch"));
        card->textKey = HotKeySpec::load(QStringLiteral("text"), HotKeySpec::defaultText, &hotKeysUnread);
        card->voiceKey = HotKeySpec::load(QStringLiteral("voice"), HotKeySpec::defaultVoice, &hotKeysUnread);
        onDesktopKeysChanged = [self] {
            if (self)
                self->desktopKeysChanged();
        };
        // Until the desktop has answered, no key works yet: the menu must not say they do.
        for (const QString& key : {QStringLiteral("open"), QStringLiteral("text"), QStringLiteral("voice")})
            hotkeyStatus[key] = KeyState::unavailable;
        prepareHotKeys(
            {{HotKeyID::open, openKey}, {HotKeyID::text, card->textKey}, {HotKeyID::voice, card->voiceKey}},
            loginExecutable(), [self] {
                if (self)
                    self->registerLaunchHotKeys();
            });
    } else {
        log(QStringLiteral(
            "demo: no screenshot watcher, no global hotkeys, no mail, no Claude, no Apple Notes, "
            "no real Stickies folder, fake screenshot setting + fake Desktop"));
        if (services.demoEnsureFakeHome)
            services.demoEnsureFakeHome(now());
    }
    // A second launch, and in the full edition the presses the desktop's own shortcuts hand over through
    // `--hot-key`.
    const auto handed = [self](const QString& name) {
        if (self)
            self->handedOver(name);
    };
    if (const auto error = HotKeyRelay::listen(bundleID(), !isDemo(), handed, this))
        log(QStringLiteral("hotkey: no hand-over socket: ") + *error);
    // 16-17.
    if (services.requeueFailedDigests)
        services.requeueFailedDigests();
    if (!isDemo() && services.startNetworkWatch)
        services.startNetworkWatch([self] {
            if (self)
                self->retryMailIfDue(QStringLiteral("network back"));
        });
    // 18.
    startTimers();
    // 19. A state that cannot be read says nothing of the user's choice: the minute's tick asks again.
    firstRunUndecided = !isDemo();
    decideFirstRunLocation(firstRunLocationDelay);
    if (firstRunUndecided)
        log(QStringLiteral("screenshot location: not known whether it was chosen (state.json cannot be "
                           "read); asked again each minute until it can be read"));
    // 20. The update checks do not touch the delegate; they only need the hook as it is now.
    const bool autoCheck = services.updaterAutoCheckEnabled && services.updaterAutoCheckEnabled();
    if (autoCheck && !processArgs().contains(QStringLiteral("--no-update")) && services.updaterCheck) {
        const auto check = services.updaterCheck;
        Dispatch::onMainAfter(firstUpdateCheckDelay, [check] { check(false); });
        auto* daily = new QTimer(this);
        daily->setInterval(86400 * 1000);
        connect(daily, &QTimer::timeout, daily, [check] { check(false); });
        daily->start();
        timers.append(daily);
    }
}

void AppDelegate::waitForEndingCopy() {
    waitingForEndingCopy = true;
    handOverTries = 0;
    auto* poll = new QTimer(this);
    poll->setInterval(100);
    QElapsedTimer waited;
    waited.start();
    QPointer<AppDelegate> self(this);
    // This copy ends after all, with a word in the log and the status given.
    const auto quitThisCopy = [self, poll](const QString& line, int status) {
        poll->deleteLater();
        self->waitingForEndingCopy = false;
        log(line);
        self->quittingCopy = true;
        self->exitStatus = status;
        self->terminate();
    };
    connect(poll, &QTimer::timeout, this, [self, poll, waited, quitThisCopy] {
        if (!self)
            return;
        if (auto lock = SingleInstance::acquire(bundleID())) {
            poll->deleteLater();
            self->waitingForEndingCopy = false;
            self->instanceLock = std::move(lock);
            log(QStringLiteral("the running copy has ended after %1 ms; this copy runs")
                    .arg(waited.elapsed()));
            self->applicationDidFinishLaunching();
            return;
        }
        // Another new copy may have taken the lock first (two starts at once): it takes the launch.
        if (waited.elapsed() >= 1000 * (self->handOverTries + 1)) {
            ++self->handOverTries;
            if (!self->handOver())
                return quitThisCopy(QStringLiteral("already running, quitting this copy"), 0);
        }
        // A copy that neither answers nor ends (hung) must not hold this one forever.
        if (waited.elapsed() >= qint64(self->endingCopyWait * 1000))
            quitThisCopy(QStringLiteral("already running, quitting this copy: the running copy neither "
                                        "answered nor ended within %1 s")
                             .arg(self->endingCopyWait),
                         1);
    });
    poll->start();
}

void AppDelegate::redrawGlyph() {
    if (!item || !panelScheme)
        return;
    const ColorScheme::Look look = panelScheme->look();
    if (glyphDrawn == lookKey(look))
        return;
    glyphDrawn = lookKey(look);
    item->setIcon(statusIcon());
    QString why = "for a " + look.panel + " panel";
    if (look.outline)
        why = look.panel == QLatin1String("mixed")
                  ? QStringLiteral("with an edge, for a panel of mixed tones")
                  : QStringLiteral("with an edge, for a panel of unknown colour");
    else if (look.panel == QLatin1String("tray colour"))
        why = QStringLiteral("in the tray's own colour");
    log(QStringLiteral("status item: glyph redrawn ") + why + " (" + look.colour.name() + ")");
}

QIcon AppDelegate::statusIcon() const {
    if (isDemo())
        return menuBarIcon(systemOrange(), ColorScheme::lookFor(true));
    // The panel's watch is made with the status item, before its first glyph.
    return menuBarIcon(std::nullopt, panelScheme ? panelScheme->look() : ColorScheme::lookFor(true));
}

KeyState AppDelegate::registerOpenKey() {
    QPointer<AppDelegate> self(this);
    return registerHotKeyState(openKey, HotKeyID::open, [self] {
        if (self)
            self->openWithoutScreenshot();
    });
}

KeyState AppDelegate::checkCardKey(HotKeyID id, const HotKeySpec& spec) {
    const KeyState state = registerHotKeyState(spec, rawValue(id), [] {});
    unregisterHotKey(id);
    return state;
}

void AppDelegate::checkCardKeys() {
    // The card holds its keys itself while it shows, and keeps them, moved onto the current path; else text
    // and voice are only tried and let go, for conflicts.
    if (card->holdsHotkeys()) {
        const auto [text, voice] = card->registerHotkeysAgain();
        hotkeyStatus[QStringLiteral("text")] = text;
        hotkeyStatus[QStringLiteral("voice")] = voice;
        return;
    }
    hotkeyStatus[QStringLiteral("text")] = checkCardKey(HotKeyID::text, card->textKey);
    hotkeyStatus[QStringLiteral("voice")] = checkCardKey(HotKeyID::voice, card->voiceKey);
}

void AppDelegate::registerLaunchHotKeys() {
    hotkeyStatus[QStringLiteral("open")] = registerOpenKey();
    checkCardKeys();
    logHotKeys(QStringLiteral("hotkeys: "));
}

void AppDelegate::desktopKeysChanged() {
    // Every key is checked again on the path it has now, as at launch: the path may have changed under us.
    hotkeyStatus[QStringLiteral("open")] = registerOpenKey();
    checkCardKeys();
    card->updateHotkeyHints();
    logHotKeys(QStringLiteral("hotkeys changed: "));
}

void AppDelegate::takeStoredHotKeys() {
    if (!hotKeysUnread || !launched || isDemo())
        return;
    bool unread = false;
    const HotKeySpec open = HotKeySpec::load(QStringLiteral("open"), HotKeySpec::defaultOpen, &unread);
    const HotKeySpec text = HotKeySpec::load(QStringLiteral("text"), HotKeySpec::defaultText, &unread);
    const HotKeySpec voice = HotKeySpec::load(QStringLiteral("voice"), HotKeySpec::defaultVoice, &unread);
    if (unread)
        return;
    hotKeysUnread = false;
    if (open == openKey && text == card->textKey && voice == card->voiceKey)
        return;
    openKey = open;
    card->textKey = text;
    card->voiceKey = voice;
    log(QStringLiteral("hotkeys: the stored keys can be read now: open=") + open.display() +
        " text=" + text.display() + " voice=" + voice.display());
    // The desktop is asked for the new keys as at launch; the rows and the card's hints follow its answer.
    QPointer<AppDelegate> self(this);
    prepareHotKeys({{HotKeyID::open, openKey}, {HotKeyID::text, text}, {HotKeyID::voice, voice}},
                   loginExecutable(), [self] {
                       if (self)
                           self->desktopKeysChanged();
                   });
}

void AppDelegate::logHotKeys(const QString& prefix) {
    const auto status = [this](const QString& key) {
        return toString(hotkeyStatus.value(key, KeyState::held));
    };
    log(prefix + "open=" + shownKey(HotKeyID::open, openKey) + " " + status("open") +
        " text=" + shownKey(HotKeyID::text, card->textKey) + " " + status("text") +
        " voice=" + shownKey(HotKeyID::voice, card->voiceKey) + " " + status("voice"));
}

void AppDelegate::wireViews() {
    QPointer<AppDelegate> self(this);
    detail->onShowList = [self](const Item& memo) {
        if (self)
            self->archiveWindow()->show(memo.id);
    };
    if (isDemo() && services.useSampleNotesSource)
        services.useSampleNotesSource(now());
    detail->onTrashed = [self](const Item& memo) {
        log(QStringLiteral("item ") + memo.id + " trashed from detail");
        if (self)
            self->reloadViews();
    };
    detail->onChanged = [self](const Item&) {
        if (self)
            self->reloadViews(false);
    };
}

void AppDelegate::startTimers() {
    QPointer<AppDelegate> self(this);
    auto* minute = new QTimer(this);
    minute->setInterval(60 * 1000);
    connect(minute, &QTimer::timeout, this, [self] {
        if (!self)
            return;
        self->checkDigestDue();
        self->readKeptAgain();
        self->retryScreenshots();
        self->retryTexts();
        self->takeStoredHotKeys();
        self->decideFirstRunLocation(0);
        if (!isDemo())
            self->screenshotWatch->refresh(QStringLiteral("location changed outside Orvalin"));
    });
    minute->start();
    timers.append(minute);

    auto* notes = new QTimer(this);
    notes->setInterval(1800 * 1000);
    connect(notes, &QTimer::timeout, this, [self] {
        if (self)
            self->notesSyncThenReload(QStringLiteral("every 30 min"));
    });
    notes->start();
    timers.append(notes);

    wake = new WakeWatch(this);
    wake->onWake = [self] {
        if (self)
            self->didWake();
    };
    wake->start();

    Dispatch::onMainAfter(firstDigestCheckDelay, [self] {
        if (self)
            self->checkDigestDue();
    });
}

void AppDelegate::didWake() {
    log(QStringLiteral("woke up"));
    QPointer<AppDelegate> self(this);
    // Each wake schedules its own delayed work; a later wake does not cancel an earlier one.
    Dispatch::onMainAfter(wakeDelay, [self] {
        if (!self)
            return;
        self->checkDigestDue();
        self->notesSyncThenReload(QStringLiteral("wake"));
    });
}

void AppDelegate::notesSyncThenReload(const QString& reason) {
    if (!services.notesSyncIfEnabled)
        return;
    QPointer<AppDelegate> self(this);
    services.notesSyncIfEnabled(reason, [self] {
        if (self)
            self->reloadViews();
    });
}

void AppDelegate::applicationWillTerminate() {
    if (terminated)
        return;
    terminated = true;
    HotKeyRelay::stopListening(this);
    // A card still up when the application ends: the words typed into it and a recording under way are
    // saved as its own save would, what it confirmed is kept (or waits, without room), an empty memo goes.
    card->saveBeforeQuit();
    settlePending();
    detail->flushPendingEdits();
    unregisterAllHotKeys();
    screenshotWatch->stopAll();
    keepWhatWaits(QStringLiteral("quit"), true);
}

void AppDelegate::saveWithoutDisplay() {
    if (terminated)
        return;
    terminated = true;
    displayGone = true;
    log(QStringLiteral("display: the X server went away; saving what a quit saves"));
    HotKeyRelay::stopListening(this);
    // The card's words or recording go into its memo as at quit; the card's windows are left alone. A key
    // grab ends with the server.
    const CardOutcome held = card->outcomeWithoutDisplay();
    if (pendingItem) {
        const Item memo = *pendingItem;
        const bool wasSaved = pendingWasSaved;
        pendingItem.reset();
        pendingWasSaved = false;
        if (held.kind != CardOutcome::Kind::dismissed)
            log(QStringLiteral("card: handed over as the display went away"));
        if (!finalize(memo, held, wasSaved))
            holdOutcome(memo, held, wasSaved, false);
    }
    detail->saveEditsWithoutDisplay();
    screenshotWatch->stopAll();
    keepWhatWaits(QStringLiteral("display gone"), true);
}

void AppDelegate::saveForSessionEnd() {
    if (terminated)
        return;
    log(QStringLiteral("session: the session manager asks to save before the session ends"));
    card->saveBeforeQuit();
    detail->flushPendingEdits();
    // Kept as a copy: what waits stays the delegate's own, should the session go on.
    keepWhatWaits(QStringLiteral("session end"), false);
}

void AppDelegate::keepWhatWaits(const QString& when, bool intoWaiting) {
    // Each text that waits for room is tried once more; what still cannot be written is kept outside the
    // data folder for the next start.
    retryTexts();
    Recovery::Contents kept = waiting;
    // Words or a recording the card holds for want of room, while the application runs on.
    if (!intoWaiting && card->isUnsaved() && pendingItem && card->heldOutcome()) {
        const CardOutcome& held = *card->heldOutcome();
        const bool voice = held.kind == CardOutcome::Kind::voice;
        kept.texts.append({*pendingItem, voice ? QStringLiteral("voice") : QStringLiteral("card"),
                           voice ? held.voiceURL : held.text, pendingWasSaved});
    }
    const auto edits = detail->unsavedEdits();
    for (const DetailWindow::UnsavedEdit& edit : edits)
        kept.texts.append({edit.item, toString(edit.field), edit.text, false});
    if (intoWaiting)
        waiting = kept;
    if (kept.texts.isEmpty() && intoWaiting) {
        // The screenshots seen and not yet memos are on disk before the application ends.
        waitingKeeper.settle();
        return;
    }
    const QString why = waitingKeeper.keepNow(kept);
    if (kept.texts.isEmpty())
        return;
    if (why.isEmpty()) {
        log(when + ": " + QString::number(kept.texts.size()) +
            " texts wait for room; kept for the next start");
    } else {
        log(QStringLiteral("recovery: what waits for room could not be kept: ") + why);
        log(when + ": " + QString::number(kept.texts.size()) + " texts wait for room and could not be kept");
    }
}

void AppDelegate::reloadViews(bool detailToo) {
    if (displayGone)
        return;
    if (archive)
        archive->memosChanged();
    if (detailToo)
        detail->reloadIfShowing();
}

// ---- Mail and summary: the mail subsystem's methods, reached through its hooks.

void AppDelegate::checkDigestDue() {
    if (services.checkDigestDue)
        services.checkDigestDue();
}

void AppDelegate::retryMailIfDue(const QString& reason) {
    if (services.retryMailIfDue)
        services.retryMailIfDue(reason);
}

void AppDelegate::sendDigestNow() {
    if (services.sendDigestNow)
        services.sendDigestNow();
}

void AppDelegate::toggleImmediateEmail() {
    if (services.toggleImmediateEmail)
        services.toggleImmediateEmail();
}

void AppDelegate::emailImmediate(const Item& memo) {
    // A very long memo is held in the index as its preview: the mail carries the whole text.
    if (services.emailImmediate)
        services.emailImmediate(memo.textIsPreview ? Store::withFullText(memo) : memo);
}
