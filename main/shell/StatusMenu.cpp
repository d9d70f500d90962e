// The status menu of the application delegate: rebuilt from nothing each time it opens.

#include "shell/AppDelegate.h"

#include "foundation/Config.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/Alert.h"
#include "shell/LoginItem.h"
#include "shell/MainMenu.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

// Appends an entry to the menu and returns it so callers can make it checkable or give it a
// shortcut. The queued call holds the delegate through a QPointer, so a click whose call runs
// after the delegate is gone does nothing.
QAction* AppDelegate::addAction(const QString& title, void (AppDelegate::*action)()) {
    QAction* entry = menu->addAction(title);
    if (action) {
        QPointer<AppDelegate> self(this);
        // Queued: an action may rebuild the menu, which deletes the item still sending its signal.
        connect(
            entry, &QAction::triggered, this,
            [self, action] {
                if (self)
                    (self->*action)();
            },
            Qt::QueuedConnection);
    } else {
        // With no action the row is only a label, such as the demo banner or the dry-run line, so
        // it is disabled and cannot be clicked.
        entry->setEnabled(false);
    }
    return entry;
}

// Builds the whole menu again on each call. The order is: the demo banner and screenshot entry
// (demo) or the dry-run label; the common entries; the mail entries when mail is on; then either
// the hotkey submenu, login toggle, update check and quit, or, for the demo, reset, an optional
// update check and quit. Check marks are read at build time and only change at the next fill.
void AppDelegate::fillMenu() {
    menu->clear();
    // Clearing drops the submenu's entry but not the submenu, which the menu still owns.
    qDeleteAll(menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly));
    const bool demo = isDemo();
    // Mail is decided anew at each fill, from the loaded config, the demo flag and the dry-run
    // flag.
    const bool mail = Features::mail(Config::load(), demo, isDryRun());
    if (demo) {
        addAction(T("데모판이에요. 실제 메모에는 영향이 없어요.",
                    "This is the demo. Your real memos are untouched."),
                  nullptr);
        menu->addSeparator();
        addAction(T("스크린샷 들어온 척하기", "Simulate Screenshot"), &AppDelegate::simulateScreenshot);
    } else if (isDryRun()) {
        addAction(QStringLiteral("시험 모드"), nullptr);
        menu->addSeparator();
    }
    addAction(T("메모 목록 보기", "Show Memo List"), &AppDelegate::showArchive);
    addAction(T("애플 메모 가져오기…", "Import from Apple Notes…"), &AppDelegate::showNotesImport);
    addAction(T("스티커 메모 가져오기…", "Import from Stickies…"), &AppDelegate::showStickiesImport);
    addAction(T("스크린샷 저장 위치…", "Screenshot Location…"), &AppDelegate::showScreenshotLocationFromMenu);
    if (mail) {
        addAction(T("정리 내용 지금 보내기", "Send Summary Now"), &AppDelegate::sendDigestNow);
        addAction(T("정리 내용 발송 시간 설정…", "Summary Email Time…"), &AppDelegate::showSettings);
        QAction* each =
            addAction(T("남길 때마다 메일 받기", "Email Each Memo"), &AppDelegate::toggleImmediateEmail);
        each->setCheckable(true);
        // Unchecked when the hook is unset. Otherwise it shows whatever the hook answers at this
        // fill.
        each->setChecked(services.immediateEmailIsOn && services.immediateEmailIsOn());
    }
    if (!demo) {
        // The submenu's rows are disabled: they list the keys and do nothing when chosen.
        QMenu* keys = menu->addMenu(QStringLiteral("단축키"));
        for (const QString& title : hotKeyRowTitles())
            keys->addAction(title)->setEnabled(false);
        menu->addSeparator();
        QAction* login = addAction(QStringLiteral("로그인할 때 열기"), &AppDelegate::toggleLogin);
        login->setCheckable(true);
        // The login state is read for the bundle identifier at each fill, so the rebuild after
        // toggleLogin shows the result of the attempt.
        login->setChecked(LoginItem::isEnabled(bundleID()));
        addAction(T("업데이트 확인…", "Check for updates…"), &AppDelegate::checkUpdates);
        menu->addSeparator();
        addAction(T("Orvalin 종료", "Quit Orvalin"), &AppDelegate::quit)->setShortcut(MainMenu::quitKey());
    } else {
        menu->addSeparator();
        addAction(T("데모 데이터 다시 채우기", "Reset Demo Data"), &AppDelegate::resetDemo);
        // In the demo the update check appears only when the hook exists and reports a feed. The
        // full edition always offers it.
        if (services.updaterHasFeed && services.updaterHasFeed())
            addAction(T("업데이트 확인…", "Check for updates…"), &AppDelegate::checkUpdates);
        menu->addSeparator();
        addAction(T(TODO_COPY("Orvalin Demo 종료"), TODO_COPY("Quit Orvalin Demo")), &AppDelegate::quit)
            ->setShortcut(MainMenu::quitKey());
    }
}

namespace {

// What the menu row adds after a key that does not work now.
QString hotKeyStateWords(KeyState state) {
    // `ok` breaks out to the empty string at the end. The caller already skips `ok`, so only the
    // other states add words.
    switch (state) {
    case KeyState::ok:
        break;
    case KeyState::held:
        return TODO_COPY(QStringLiteral("(다른 앱이 쓰는 중)"));
    case KeyState::off:
        return T(TODO_COPY("(꺼져 있어요)"), TODO_COPY("(off)"));
    case KeyState::unavailable:
        return T(TODO_COPY("(잠시 안 돼요)"), TODO_COPY("(unavailable)"));
    }
    return QString();
}

} // namespace

// Builds the submenu rows for open, text and voice, plus Esc only where its path carries it. Each
// title is the label, two spaces, the key as shown, then the state words when the state is known
// and not ok, then the no-microphone note for voice when there is no input.
QStringList AppDelegate::hotKeyRowTitles() const {
    struct Row {
        QString label;
        HotKeyID id;
        HotKeySpec key;
        std::optional<KeyState> status;
    };
    // Keeps "no entry" apart from a stored state. A key missing from hotkeyStatus adds no words,
    // instead of whatever value() would return for it.
    const auto status = [this](const QString& key) -> std::optional<KeyState> {
        if (!hotkeyStatus.contains(key))
            return std::nullopt;
        return hotkeyStatus.value(key);
    };
    QList<Row> rows{
        {TODO_COPY(QStringLiteral("오발린 남기기")), HotKeyID::open, openKey, status(QStringLiteral("open"))},
        {QStringLiteral("글"), HotKeyID::text, card->textKey, status(QStringLiteral("text"))},
        {QStringLiteral("말"), HotKeyID::voice, card->voiceKey, status(QStringLiteral("voice"))}};
    // Esc closes the card only where our own grabs carry it; the desktop's paths give it to the window in
    // front, so there the row would name a key that does nothing.
    if (hotKeyPathCarries(HotKeyID::escape))
        rows.append({QStringLiteral("닫기"), HotKeyID::escape, HotKeySpec::escape, std::nullopt});
    QStringList titles;
    for (const Row& row : rows) {
        // Where the desktop holds the keys, the key it reports (the user may have chosen another).
        QString title = row.label + "  " + shownKey(row.id, row.key);
        // Both an absent status and `ok` leave the title as label and key only.
        if (row.status && *row.status != KeyState::ok)
            title += "  " + hotKeyStateWords(*row.status);
        // As the card's voice button says it: without an audio input the key records nothing.
        if (row.id == HotKeyID::voice && !card->hasVoiceInput())
            title += "  " + T(TODO_COPY(QStringLiteral("(마이크가 없어요)")),
                              TODO_COPY(QStringLiteral("(no microphone)")));
        titles.append(title);
    }
    return titles;
}

// The menu is refilled just before it opens, so every state it shows is current at that moment.
void AppDelegate::menuNeedsUpdate() {
    fillMenu();
}

// Fills the menu and lists its top-level entries, with separators as "-" and disabled labels
// included. The hotkey submenu appears as its own title; its rows are not listed.
QStringList AppDelegate::menuTitlesForTest() {
    fillMenu();
    QStringList titles;
    for (QAction* entry : menu->actions())
        titles.append(entry->isSeparator() ? QStringLiteral("-") : entry->text());
    return titles;
}

// Flips the login entry from its state at this moment. A failure is only logged. The menu is
// refilled either way, so the check mark shows what is true after the attempt.
void AppDelegate::toggleLogin() {
    const QString id = bundleID();
    const std::optional<QString> error = LoginItem::isEnabled(id)
                                             ? LoginItem::unregisterApp(id)
                                             : LoginItem::registerApp(id, loginExecutable());
    if (error)
        log(QStringLiteral("login item: ") + *error);
    fillMenu();
}

// Ends at once when no text waits for room. Otherwise it asks first, for example "3 texts are not
// saved yet" when the count is 3.
void AppDelegate::quit() {
    const int count = textsWaitingForRoom();
    if (count == 0) {
        terminate();
        return;
    }
    // While a question is held in quitQuestion, another quit request brings that question forward
    // instead of opening a second one.
    if (quitQuestion) {
        quitQuestion->raise();
        quitQuestion->activateWindow();
        return;
    }
    log(QStringLiteral("quit: asked, ") + QString::number(count) + " texts wait for room");
    const QString message = T(TODO_COPY(QStringLiteral("아직 저장하지 못한 글이 %1개 있어요")),
                              count == 1 ? TODO_COPY(QStringLiteral("1 text is not saved yet"))
                                         : TODO_COPY(QStringLiteral("%1 texts are not saved yet")))
                                .arg(count);
    const QString info =
        T(TODO_COPY(QStringLiteral("저장할 자리가 없어서 메모에 넣지 못했어요. 그래도 끝내면 "
                                   "따로 보관했다가, 다음에 열 때 자리가 있으면 메모에 "
                                   "저장해요.")),
          TODO_COPY(QStringLiteral("There was no room to put them into their memos. If you "
                                   "quit anyway, they are kept aside and saved into their "
                                   "memos the next time Orvalin opens with room.")));
    auto* alert = Alert::make(message, info);
    // The alert deletes itself once closed, whichever button closed it.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* stay = alert->addButton(
        T(TODO_COPY(QStringLiteral("열어 두기")), TODO_COPY(QStringLiteral("Keep Orvalin Open"))),
        QMessageBox::RejectRole);
    QPushButton* anyway = alert->addButton(
        T(TODO_COPY(QStringLiteral("그래도 끝내기")), TODO_COPY(QStringLiteral("Quit Anyway"))),
        QMessageBox::DestructiveRole);
    // Esc and Enter both mean keep open, so only an explicit click on the destructive button ends
    // the application.
    alert->setEscapeButton(stay);
    alert->setDefaultButton(stay);
    QPointer<AppDelegate> self(this);
    QPointer<QPushButton> weakAnyway(anyway);
    // Any button other than the destructive one, or a click after that button is gone, only logs
    // "kept open".
    connect(alert, &QMessageBox::buttonClicked, this, [self, weakAnyway](QAbstractButton* clicked) {
        if (!self)
            return;
        const bool leave = weakAnyway && clicked == weakAnyway;
        log(leave ? QStringLiteral("quit: quitting anyway") : QStringLiteral("quit: kept open"));
        if (leave)
            self->terminate();
    });
    quitQuestion = alert;
    // open() shows the alert and returns at once. The choice arrives later through buttonClicked.
    alert->open();
    alert->raise();
    alert->activateWindow();
}
