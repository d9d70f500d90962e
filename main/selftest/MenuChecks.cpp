// The main menu's standard editing and window keys, the browser's front-tab reply and scripts, and the
// display text of the default hot keys. The main menu stays installed for the rest of the run.

#include "capture/HotKeys.h"
#include "capture/SourceContext.h"
#include "selftest/Stages.h"
#include "shell/MainMenu.h"

namespace SelfTest::Stages {

namespace {

// One expected binding: the key equivalent as the item holds it, its exact modifier mask, the action.
struct KeyBinding {
    // key is the key equivalent exactly as the item stores it: uppercase "Z" and "V" are the
    // shifted forms, as the check label shows with ⇧. mask is compared with ==, so an item with
    // any extra modifier does not match.
    QString key;
    uint32_t mask;
    QString action;
};

// The submenus of the top-level items that have one, in order. Every top-level item of the model carries a
// submenu.
QList<MainMenuSubmenu> mainMenuSubmenus(const QList<MainMenuSubmenu>& topLevel) {
    return topLevel;
}

// All items of the menus, menu after menu.
QList<MainMenuItem> submenuItems(const QList<MainMenuSubmenu>& menus) {
    // Flattens the submenus in order, so lookUp sees the items of earlier menus first.
    QList<MainMenuItem> items;
    for (const MainMenuSubmenu& menu : menus)
        items << menu.items;
    return items;
}

// The first item, one level down in the installed main menu, with that key equivalent and exactly that mask.
std::optional<MainMenuItem> lookUp(const KeyBinding& binding) {
    // Returns the first match. A later duplicate binding with a different action is never seen.
    for (const MainMenuItem& item : submenuItems(mainMenuSubmenus(MainMenu::installed())))
        if (item.key == binding.key && item.mods == binding.mask)
            return item;
    return std::nullopt;
}

QList<KeyBinding> unboundKeyEquivalents(const QList<KeyBinding>& table) {
    // A binding counts as unbound when no item has it, when its item has an empty action, or when
    // the action differs. An empty result means every row is bound.
    QList<KeyBinding> unbound;
    for (const KeyBinding& binding : table) {
        const auto item = lookUp(binding);
        if (!item || item->action.isEmpty() || item->action != binding.action)
            unbound << binding;
    }
    return unbound;
}

QStringList keyBindingText(const QList<KeyBinding>& bindings) {
    QStringList texts;
    for (const KeyBinding& binding : bindings)
        texts << binding.key + QString::number(binding.mask) + QStringLiteral("→") + binding.action;
    return texts;
}

bool editItemsHaveNoTarget(const QList<KeyBinding>& table) {
    // Returns false as soon as one found item has a target. Bindings with no item are skipped
    // here; the unbound check reports those.
    for (const KeyBinding& binding : table) {
        const auto item = lookUp(binding);
        if (item && item->target)
            return false;
    }
    return true;
}

void mainMenu(Run& run) {
    // The menu must be installed before lookUp reads MainMenu::installed().
    installMainMenu();
    const uint32_t command = MainMenu::command;
    // Seven rows use the command modifier alone. Paste as plain text also needs option, on top of
    // the shifted "V".
    const QList<KeyBinding> table{
        {QStringLiteral("a"), command, QStringLiteral("selectAll:")},
        {QStringLiteral("c"), command, QStringLiteral("copy:")},
        {QStringLiteral("v"), command, QStringLiteral("paste:")},
        {QStringLiteral("x"), command, QStringLiteral("cut:")},
        {QStringLiteral("z"), command, QStringLiteral("undo:")},
        {QStringLiteral("Z"), command, QStringLiteral("redo:")},
        {QStringLiteral("V"), command | MainMenu::option, QStringLiteral("pasteAsPlainText:")},
        {QStringLiteral("w"), command, QStringLiteral("performClose:")},
    };
    const QList<KeyBinding> unbound = unboundKeyEquivalents(table);
    run.check(QStringLiteral("주 메뉴: ⌘A ⌘C ⌘V ⌘X ⌘Z ⇧⌘Z ⌥⇧⌘V ⌘W가 표준 동작에 묶여 있다"),
              unbound.isEmpty(), [&] { return quotedList(keyBindingText(unbound)); });
    run.check(QStringLiteral("주 메뉴: 편집 동작은 대상 없이 첫 응답자에게 간다"),
              editItemsHaveNoTarget(table));
}

void browserReply(Run& run) {
    const QString address = QStringLiteral("https://example.com/a?b=1");
    // The first line is the address and the rest is the title.
    const auto full = parseBrowserResult(address + QStringLiteral("\n구름빵집 메뉴"));
    run.check(QStringLiteral("브라우저: 주소와 제목"),
              full.first == address && full.second == QStringLiteral("구름빵집 메뉴"));

    // An empty string and a missing result must both give neither an address nor a title.
    const auto empty = parseBrowserResult(QString());
    const auto missing = parseBrowserResult(std::nullopt);
    run.check(QStringLiteral("브라우저: 빈 결과"),
              !empty.first && !empty.second && !missing.first && !missing.second);

    const QString bare = QStringLiteral("https://example.org");
    // A trailing newline with nothing after it gives an address and no title, not an empty one.
    const auto untitled = parseBrowserResult(bare + QStringLiteral("\n"));
    run.check(QStringLiteral("브라우저: 제목 없음"), untitled.first == bare && !untitled.second);

    // A non-http address is dropped, but the title on the next line is kept.
    const auto newTab = parseBrowserResult(QStringLiteral("chrome://newtab\n새 탭"));
    run.check(QStringLiteral("브라우저: http 아닌 주소는 버림"),
              !newTab.first && newTab.second == QStringLiteral("새 탭"));

    // Only the first newline splits. The title keeps its own line break.
    const auto twoLines = parseBrowserResult(bare + QStringLiteral("\n첫 줄\n둘째 줄"));
    run.check(QStringLiteral("브라우저: 제목 안 줄바꿈은 제목에 남긴다"),
              twoLines.second == QStringLiteral("첫 줄\n둘째 줄"));

    // Recognition goes by bundle identifier. A missing identifier is not a browser.
    run.check(QStringLiteral("브라우저: 아는 브라우저만"),
              BrowserKind::isBrowser(QStringLiteral("com.google.Chrome")) &&
                  BrowserKind::isBrowser(QStringLiteral("com.apple.Safari")) &&
                  BrowserKind::isBrowser(QStringLiteral("com.naver.whale")) &&
                  !BrowserKind::isBrowser(QStringLiteral("com.apple.finder")) &&
                  !BrowserKind::isBrowser(std::nullopt));

    // The Chrome script must join with "linefeed" and the Safari one must address "current tab".
    // An app that is not a browser gets no script.
    const auto chrome = BrowserKind::script(QStringLiteral("com.google.Chrome"));
    const auto safari = BrowserKind::script(QStringLiteral("com.apple.Safari"));
    run.check(QStringLiteral("브라우저: 스크립트는 주소·제목을 줄바꿈으로 잇는다"),
              chrome && chrome->contains(QStringLiteral("linefeed")) && safari &&
                  safari->contains(QStringLiteral("current tab")) &&
                  !BrowserKind::script(QStringLiteral("com.apple.finder")));
}

void hotKeyDisplay(Run& run) {
    run.check(QStringLiteral("단축키 표기"), HotKeySpec::defaultOpen.display() == QStringLiteral("⌃⌥H") &&
                                                 HotKeySpec::defaultText.display() == QStringLiteral("⌃⌥1") &&
                                                 HotKeySpec::escape.display() == QStringLiteral("Esc"));
}

} // namespace

void mainMenuBrowserAndHotKeys(Run& run) {
    // mainMenu runs first, so the menu is installed before anything later in the run.
    mainMenu(run);
    browserReply(run);
    hotKeyDisplay(run);
}

} // namespace SelfTest::Stages
