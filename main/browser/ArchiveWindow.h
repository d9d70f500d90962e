#pragma once
// The memo list window: a sidebar of sources (Ask, All, Pinned, own memos by Korea-time day, Apple Notes
// folders, Stickies), the list of the chosen entry, a search over every memo run in the background, and the
// Ask pane in place of the list when the Ask row is chosen.

#include "browser/Archive.h"
#include "foundation/Item.h"

#include <QDateTime>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class PrefsStore;
class ReturnTableView;
class QAbstractScrollArea;
class QMenu;
class QToolButton;

enum class SidebarSection { orvalin, notes, stickies };
QString toString(SidebarSection section);
std::optional<SidebarSection> sidebarSectionFromString(const QString& raw);
inline const QList<SidebarSection> allSidebarSections = {SidebarSection::orvalin, SidebarSection::notes,
                                                         SidebarSection::stickies};
// The section's header text.
QString sectionTitle(SidebarSection section);
inline size_t qHash(SidebarSection section, size_t seed = 0) {
    return ::qHash(int(section), seed);
}

// One row of the sidebar. Its key is its identity: the selection is kept as a key and survives rebuilds.
struct SidebarEntry {
    enum class Kind { all, pinned, header, day, notesFolder, stickiesAll, importRow, ask };
    Kind kind = Kind::all;
    int count = 0;                                    // all, pinned, notesFolder, stickiesAll
    SidebarSection section = SidebarSection::orvalin; // header, importRow
    int total = 0;                                    // header
    bool collapsed = false;                           // header
    DayGroup group;                                   // day
    QString id;                                       // notesFolder: the folder key
    QString name;                                     // notesFolder

    static SidebarEntry all(int count) { return {Kind::all, count}; }
    static SidebarEntry pinned(int count) { return {Kind::pinned, count}; }
    static SidebarEntry header(SidebarSection section, int total, bool collapsed);
    static SidebarEntry day(const DayGroup& group);
    static SidebarEntry notesFolder(const QString& id, const QString& name, int count);
    static SidebarEntry stickiesAll(int count) { return {Kind::stickiesAll, count}; }
    static SidebarEntry importRow(SidebarSection section);
    static SidebarEntry ask() { return {Kind::ask}; }

    QString key() const;
    bool isSelectable() const { return kind != Kind::header && kind != Kind::importRow; }
    bool operator==(const SidebarEntry& other) const;
};

// What the memo list needs of the Ask pane. The Ask subsystem supplies it through ArchiveWindow::makeAskPane;
// without one the window keeps an empty place for it.
class AskPane {
public:
    virtual ~AskPane() = default;
    virtual QWidget* view() = 0;
    virtual void setLoader(std::function<ItemList()> loader) = 0;
    virtual void setNow(std::function<QDateTime()> now) = 0;
    virtual void setOnOpen(std::function<void(const Item&, const ItemList&)> onOpen) = 0;
    // The question input, focused when the Ask row is chosen.
    virtual QWidget* input() = 0;
    virtual void askClicked() = 0;
    // The memos changed: cited memos are looked up again.
    virtual void memosChanged() {}
    // The history and the memos were replaced on disk: everything is read again.
    virtual void reload() {}
};

// The window itself: offers Command-F and Command-Return to its callbacks before any view sees them.
class ArchiveNSWindow : public QWidget {
    Q_OBJECT
public:
    explicit ArchiveNSWindow(QWidget* parent = nullptr);
    std::function<void()> onFind;
    std::function<bool()> onCmdReturn;
    // Answers whether the key was consumed.
    bool performKeyEquivalent(QKeyEvent* event);
    QWidget* contentView = nullptr;
    // Shown at least once: the window manager's title bar then sits above the content, and the band the
    // design keeps free for its transparent title bar goes.
    bool wasShown = false;
    // The free band at the top: 30 points in a window never shown (renders, checks), else none.
    int titleBand() const { return wasShown ? 0 : 30; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

public:
    std::function<void()> onShow;
    std::function<void()> onLayout;
    std::function<void()> onFrameChange;
};

// The sidebar table: a click on a header or an import row leaves the selection where it was, and the arrow
// keys jump over those rows.
class SidebarTable : public QListView {
    Q_OBJECT
public:
    explicit SidebarTable(QWidget* parent = nullptr);
    // Whether a row can be selected; rows past the end count as selectable.
    std::function<bool(int row)> selectable;
    // Every click on a row (after any selection it made).
    std::function<void(int row)> onClick;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
};

class SidebarModel;
class ArchiveListModel;
class ItemRowDelegate;
class ItemCell;

class ArchiveWindow : public QObject {
    Q_OBJECT
public:
    static inline const QString allKey = QStringLiteral("__all__");
    static inline const QString pinnedKey = QStringLiteral("__pinned__");
    static inline const QString askKey = QStringLiteral("__ask__");
    static inline const QString stickiesKey = QStringLiteral("__stickies__");
    static inline const QString collapsedDefaultsKey = QStringLiteral("OrvalinSidebarCollapsed");
    static inline const QString frameAutosaveName = QStringLiteral("OrvalinArchive");

    // Makes the Ask pane; set by the application before the first window is built.
    static inline std::function<std::unique_ptr<AskPane>()> makeAskPane;

    ArchiveWindow();
    ~ArchiveWindow() override;

    std::unique_ptr<AskPane> askView;
    QPointer<QWidget> askPlace; // the Ask pane's view, or the empty place kept for it
    QAbstractScrollArea* mainScroll = nullptr;
    QPointer<ArchiveNSWindow> window;
    SidebarTable* sidebar = nullptr;
    ReturnTableView* list = nullptr;
    QLineEdit* searchField = nullptr;
    bool clearingSearch = false; // the search field is being emptied by code
    QLabel* empty = nullptr;
    ItemList all;
    QList<DayGroup> groups;
    QList<SidebarEntry> entries;
    std::optional<QString> selectedKey;
    QString query;
    std::function<ItemList()> loader;
    std::function<QDateTime()> now;
    std::function<void(const Item&, const ItemList&)> onOpen;
    std::function<bool()> askAvailable;
    std::function<void(SidebarSection)> onImport;
    // The application's own menu, offered at the foot of the sidebar while offersAppMenu holds (no tray
    // shows the status item); the menu stays the application's.
    QPointer<QMenu> appMenu;
    QIcon appMenuIcon;
    std::function<bool()> offersAppMenu;
    QToolButton* menuButton = nullptr;
    PrefsStore* collapsedStore = nullptr;
    QSet<SidebarSection> collapsed;
    bool collapsedLoaded = false;
    QSet<QString> validKeys;
    ItemList currentItems;
    ItemList searchResults;
    int searchSeq = 0;

    // ---- structure, sidebar and sections
    void build();
    void reload();
    // The memos changed: a list on screen reloads now, a hidden one when it is next shown.
    void memosChanged();
    // The store was put back as a whole (the demo's reset): the Ask pane reads its history again too.
    void storeReplaced();
    // Whether the hidden list missed a change.
    bool stale = false;
    void show(const std::optional<QString>& selecting = std::nullopt);
    void select(const std::optional<QString>& id);
    void selectEntry(const QString& key);
    void clickSidebarRow(int row);
    void toggleSection(SidebarSection section);
    static std::optional<SidebarSection> section(const QString& key);
    bool isOpen() const;
    void rebuildEntries();
    void loadCollapsed();
    void setCollapsed(SidebarSection section, bool on);
    void syncSidebarSelection();
    // Shows the menu button or hides it, as offersAppMenu says now.
    void updateMenuButton();

    // ---- list, selection, search flow and keys
    void recompute();
    void updateEmpty();
    void updateMode();
    void focusSearch();
    void openSelected();
    void openRow(int row);
    void setQuery(const QString& text);
    void waitForSearch(double timeout = 3);
    bool isSearching() const;
    bool isAsking() const;
    void searchChanged();
    void runSearch();
    void clearSearch(bool reload);
    // The sidebar's selection changed (by click, keys or the window itself).
    void tableViewSelectionDidChange();
    // The sidebar's action, on every click of a row.
    void sidebarClicked(int row);
    // The list's action, on a click of a row.
    void rowClicked(int row);
    // Whether a list row shows its date and source tag.
    bool showsDates() const;
    // The cell the list draws the row with, filled for that row; null past the end. Kept until the next call.
    ItemCell* viewForRow(int row);
    // Handles Escape in the search field; answers whether it did.
    bool searchCommand(QKeyEvent* event);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reloadSidebarTable();
    void reloadListTable();
    int selectedListRow() const;
    void selectListRow(int row, bool scroll);

    SidebarModel* sidebarModel_ = nullptr;
    ArchiveListModel* listModel_ = nullptr;
    ItemRowDelegate* listDelegate_ = nullptr;
};
