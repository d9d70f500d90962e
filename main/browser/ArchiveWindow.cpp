/*
 * Runs the memo list window: its sidebar of sections and days, a search field, the memo list and
 * an optional Ask pane. build() makes the widgets once and wires ArchiveNSWindow's key, show,
 * resize and move callbacks back into ArchiveWindow through a QPointer. reload() carries the data
 * along one path: the loader fills all, which gives groups, then entries and validKeys, then
 * selectedKey, then currentItems, and finally the two tables are reset. Both list models read
 * entries and currentItems straight from the controller, and each delegate paints through one
 * reused cell. Searches run in the background, and a sequence number drops their stale results.
 * Collapsed sections are kept in collapsedStore.
 */
#include "browser/ArchiveWindow.h"

#include "browser/ArchiveCells.h"
#include "browser/BrowserFonts.h"
#include "browser/Symbols.h"
#include "browser/WindowFrames.h"
#include "browser/WindowKeys.h"
#include "foundation/Config.h"
#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "platform/Dispatch.h"
#include "platform/PrefsStore.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolButton>

#include <algorithm>

// ---- Sections and entries

QString toString(SidebarSection section) {
    // These names serve both as the stored collapsed-section values and inside header and
    // import-row keys.
    switch (section) {
    case SidebarSection::orvalin:
        return QStringLiteral("orvalin");
    case SidebarSection::notes:
        return QStringLiteral("notes");
    case SidebarSection::stickies:
        return QStringLiteral("stickies");
    }
    // Reached only for a value outside the enum.
    return QString();
}

// Each section's name is compared in turn. Unknown text gives nullopt, so loadCollapsed ignores
// stored names it does not know.
std::optional<SidebarSection> sidebarSectionFromString(const QString& raw) {
    for (SidebarSection section : allSidebarSections)
        if (toString(section) == raw)
            return section;
    return std::nullopt;
}

QString sectionTitle(SidebarSection section) {
    switch (section) {
    case SidebarSection::orvalin:
        return T("오발린 메모", TODO_COPY("Orvalin Memos"));
    case SidebarSection::notes:
        return T("애플 메모", "Apple Notes");
    case SidebarSection::stickies:
        return T("스티커 메모", "Stickies");
    }
    return QString();
}

// A header carries its total and its collapsed state, so operator== sees when either changes.
SidebarEntry SidebarEntry::header(SidebarSection section, int total, bool collapsed) {
    SidebarEntry entry{Kind::header};
    entry.section = section;
    entry.total = total;
    entry.collapsed = collapsed;
    return entry;
}

SidebarEntry SidebarEntry::day(const DayGroup& group) {
    SidebarEntry entry{Kind::day};
    entry.group = group;
    return entry;
}

SidebarEntry SidebarEntry::notesFolder(const QString& id, const QString& name, int count) {
    SidebarEntry entry{Kind::notesFolder, count};
    entry.id = id;
    entry.name = name;
    return entry;
}

SidebarEntry SidebarEntry::importRow(SidebarSection section) {
    SidebarEntry entry{Kind::importRow};
    entry.section = section;
    return entry;
}

// The key identifies a row for selection and for validKeys. Header and import rows get "__" keys,
// which section() maps to no section. Folders become "notes:" plus their id.
QString SidebarEntry::key() const {
    switch (kind) {
    case Kind::all:
        return ArchiveWindow::allKey;
    case Kind::pinned:
        return ArchiveWindow::pinnedKey;
    case Kind::header:
        return QStringLiteral("__header:") + toString(section);
    case Kind::day:
        return group.key;
    case Kind::notesFolder:
        return QStringLiteral("notes:") + id;
    case Kind::stickiesAll:
        return ArchiveWindow::stickiesKey;
    case Kind::importRow:
        return QStringLiteral("__import:") + toString(section);
    case Kind::ask:
        return ArchiveWindow::askKey;
    }
    return QString();
}

// Only the fields each kind uses are compared: day entries compare by group, folders by id, name
// and count, and two ask entries are always equal.
bool SidebarEntry::operator==(const SidebarEntry& other) const {
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Kind::all:
    case Kind::pinned:
    case Kind::stickiesAll:
        return count == other.count;
    case Kind::header:
        return section == other.section && total == other.total && collapsed == other.collapsed;
    case Kind::day:
        return group == other.group;
    case Kind::notesFolder:
        return id == other.id && name == other.name && count == other.count;
    case Kind::importRow:
        return section == other.section;
    case Kind::ask:
        return true;
    }
    return false;
}

// ---- The window

ArchiveNSWindow::ArchiveNSWindow(QWidget* parent) : QWidget(parent) {
    // Key presses reach performKeyEquivalent through a WindowKeyFilter made for this window.
    new WindowKeyFilter(this, [this](QKeyEvent* event) { return performKeyEquivalent(event); });
}

// Only Command alone counts. Command-F is always taken. Command-Return is taken only when
// onCmdReturn exists and returns true; otherwise the key goes on.
bool ArchiveNSWindow::performKeyEquivalent(QKeyEvent* event) {
    if (!WindowKeys::onlyCommand(event->modifiers()))
        return false;
    if (event->key() == Qt::Key_F) {
        if (onFind)
            onFind();
        return true;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return onCmdReturn && onCmdReturn();
    return false;
}

void ArchiveNSWindow::showEvent(QShowEvent* event) {
    // The first show lays the window out. onShow runs on every show.
    if (!wasShown) {
        wasShown = true;
        if (onLayout)
            onLayout();
    }
    // A list that went stale while hidden is brought up to date before it is seen.
    if (onShow)
        onShow();
    QWidget::showEvent(event);
}

// A resize lays the window out again and asks for its frame to be saved.
void ArchiveNSWindow::resizeEvent(QResizeEvent*) {
    if (onLayout)
        onLayout();
    if (onFrameChange)
        onFrameChange();
}

void ArchiveNSWindow::moveEvent(QMoveEvent*) {
    if (onFrameChange)
        onFrameChange();
}

void ArchiveNSWindow::hideEvent(QHideEvent*) {
    if (onFrameChange)
        onFrameChange();
}

// ---- Sidebar table

SidebarTable::SidebarTable(QWidget* parent) : QListView(parent) {}

// Presses outside any row do nothing. A left click on a row that selectable rejects calls onClick
// but skips the base handler, so the selection stays. Any other press goes to the base handler
// first, and then left clicks also reach onClick.
void SidebarTable::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid())
        return;
    const int row = index.row();
    if (event->button() == Qt::LeftButton && selectable && !selectable(row)) {
        // A click on a header or import row leaves the highlight where it was.
        if (onClick)
            onClick(row);
        return;
    }
    QListView::mousePressEvent(event);
    if (event->button() == Qt::LeftButton && onClick)
        onClick(row);
}

// Up and Down step from the current row past the rows selectable rejects: moving down from Pinned
// passes the section header to the first day.
QModelIndex SidebarTable::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    if (!model())
        return QListView::moveCursor(action, modifiers);
    const int rows = model()->rowCount();
    const QModelIndex current = currentIndex();
    int step = action == MoveUp ? -1 : 1;
    // Without a current row, Down starts at the top and Up at the last row.
    int row = current.isValid() ? current.row() + step : (step > 0 ? 0 : rows - 1);
    if (action != MoveUp && action != MoveDown) {
        // Home, End and the page keys: a header or import row they land on passes on in their direction.
        const QModelIndex proposed = QListView::moveCursor(action, modifiers);
        if (!proposed.isValid() || !selectable || selectable(proposed.row()))
            return proposed;
        // The direction follows the jump: a proposed row above the current one keeps walking up.
        step = current.isValid() && proposed.row() < current.row() ? -1 : 1;
        row = proposed.row();
    }
    while (row >= 0 && row < rows) {
        if (!selectable || selectable(row))
            return model()->index(row, 0);
        row += step;
    }
    // Nothing selectable in that direction: the selection stays.
    return current;
}

// ---- Models and painting delegates

class SidebarModel : public QAbstractListModel {
public:
    explicit SidebarModel(ArchiveWindow* owner) : QAbstractListModel(owner), owner_(owner) {}
    // The rows are read live from the owner's entries, so a reset after entries change is enough
    // to show them.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(owner_->entries.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role == Qt::DisplayRole && index.row() < owner_->entries.size())
            return owner_->entries[index.row()].key();
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // Header and import rows lose ItemIsSelectable, so the selection model cannot select them.
        if (index.row() < owner_->entries.size() && !owner_->entries[index.row()].isSelectable())
            return Qt::ItemIsEnabled;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }
    // The reset brackets nothing because the owner changed its data beforehand. Views then ask for
    // every row again and drop their selection.
    void reset() {
        beginResetModel();
        endResetModel();
    }
    // Repaints every row while keeping the selection, for example when searching changes which
    // title is bold.
    void refreshAll() {
        if (rowCount() > 0)
            emit dataChanged(index(0), index(rowCount() - 1));
    }

private:
    ArchiveWindow* owner_;
};

class ArchiveListModel : public QAbstractListModel {
public:
    explicit ArchiveListModel(ArchiveWindow* owner) : QAbstractListModel(owner), owner_(owner) {}
    // Reads the owner's currentItems the same way; the display data is the memo's id.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(owner_->currentItems.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role == Qt::DisplayRole && index.row() < owner_->currentItems.size())
            return owner_->currentItems[index.row()].id;
        return {};
    }
    void reset() {
        beginResetModel();
        endResetModel();
    }

private:
    ArchiveWindow* owner_;
};

namespace {

// Draws the cell with its top-left corner at the point, in the painter's logical coordinates: the painter is
// moved there. A point mapped through the device transform is in device pixels, which render() would take
// for points, and on a screen of ratio 2 the rows would land twice as far down and to the right.
void renderCell(QWidget& cell, QPainter* painter, const QPoint& at) {
    painter->save();
    painter->translate(at);
    // Only the children are drawn, with no background, so the selection painted beneath the cell
    // shows through.
    cell.render(painter, QPoint(), QRegion(), QWidget::DrawChildren);
    painter->restore();
}

// Paints every sidebar row through one reused DayCell.
class SidebarDelegate : public QStyledItemDelegate {
public:
    SidebarDelegate(ArchiveWindow* owner, QObject* parent) : QStyledItemDelegate(parent), owner_(owner) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool header = index.row() < owner_->entries.size() &&
                            owner_->entries[index.row()].kind == SidebarEntry::Kind::header;
        // Headers are 34 tall and other rows 30, plus a 2 px gap that paint leaves out with
        // adjusted(0, 0, 0, −2).
        return QSize(option.rect.width(), (header ? 34 : 30) + 2);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        if (index.row() >= owner_->entries.size())
            return;
        const SidebarEntry& entry = owner_->entries[index.row()];
        const QRect rect = option.rect.adjusted(0, 0, 0, -2);
        // Only selectable entries draw a highlight.
        if ((option.state & QStyle::State_Selected) && entry.isSelectable())
            GreenRowView::drawSelection(*painter, rect);
        // The chevron is made for the ratio of the device being painted.
        cell_.screenRatio = painter->device()->devicePixelRatioF();
        // fill sets the texts before the style, because the action style clears the count.
        fill(entry);
        cell_.resize(rect.size());
        cell_.layoutSubviews();
        renderCell(cell_, painter, rect.topLeft());
    }

    void fill(const SidebarEntry& entry) const {
        // Counts below 1 are left blank, so an empty Pinned row shows no number. Folders and
        // stickies always show theirs, 0 included.
        auto number = [](int count) { return count < 1 ? QString() : QString::number(count); };
        // The title is bold only while not searching and when the entry's key is the selected one.
        const bool selected = !owner_->isSearching() && owner_->selectedKey == entry.key();
        using Style = DayCell::Style;
        switch (entry.kind) {
        case SidebarEntry::Kind::ask:
            cell_.setTitle(T("물어보기", "Ask"));
            cell_.setCount(QString());
            cell_.setStyle(Style::row, false, selected);
            break;
        case SidebarEntry::Kind::all:
            cell_.setTitle(T("전체", "All"));
            cell_.setCount(number(entry.count));
            cell_.setStyle(Style::row, false, selected);
            break;
        case SidebarEntry::Kind::pinned:
            cell_.setTitle(T("고정된 메모", "Pinned"));
            cell_.setCount(number(entry.count));
            cell_.setStyle(Style::row, false, selected);
            break;
        case SidebarEntry::Kind::header:
            cell_.setTitle(sectionTitle(entry.section));
            cell_.setCount(number(entry.total));
            cell_.setStyle(Style::header, entry.collapsed, false);
            break;
        case SidebarEntry::Kind::day:
            cell_.setTitle(Archive::dayLabel(entry.group.key, owner_->now(), isKorean()));
            cell_.setCount(entry.group.items.isEmpty() ? QString()
                                                       : QString::number(entry.group.items.size()));
            cell_.setStyle(Style::row, false, selected);
            break;
        case SidebarEntry::Kind::notesFolder:
            cell_.setTitle(shownText(entry.name));
            cell_.setCount(QString::number(entry.count));
            cell_.setStyle(Style::row, false, selected);
            break;
        case SidebarEntry::Kind::stickiesAll:
            cell_.setTitle(T("전체", "All"));
            cell_.setCount(QString::number(entry.count));
            cell_.setStyle(Style::row, false, selected);
            break;
        case SidebarEntry::Kind::importRow:
            cell_.setTitle(T("가져오기…", "Import…"));
            cell_.setStyle(Style::action, false, false);
            break;
        }
    }

    mutable DayCell cell_; // the one reused "DayCell"

private:
    ArchiveWindow* owner_;
};

} // namespace

// Paints every memo row through one reused ItemCell. Thumbnails not yet made are made in the background and
// the row is drawn again when they are ready.
class ItemRowDelegate : public QStyledItemDelegate {
public:
    ItemRowDelegate(ArchiveWindow* owner, QAbstractItemView* view)
        : QStyledItemDelegate(view), owner_(owner), view_(view) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // Every memo row is 84 tall plus a 2 px gap.
        return QSize(std::max(1, option.rect.width()), ItemCell::height + 2);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        if (index.row() >= owner_->currentItems.size())
            return;
        const Item& item = owner_->currentItems[index.row()];
        // The row rect is only 84 tall, so the gap stays bare.
        const QRect rect(option.rect.x(), option.rect.y(), option.rect.width(), ItemCell::height);
        if (option.state & QStyle::State_Selected)
            QuietRowView::drawSelection(*painter, rect);
        // Made for the screen being painted on; one dropped from the cache, or made for another screen, is
        // made again in the background.
        const qreal ratio = painter->device()->devicePixelRatioF();
        // A photo with no cached thumbnail at this ratio asks for one. The viewport repaints only
        // when the thumbnail was made.
        if (item.hasPhoto() && cachedListThumb(item, 240, ratio).isNull()) {
            QPointer<QAbstractItemView> view = view_;
            listThumbAsync(item, 240, ratio, [view, item, ratio] {
                // Only a thumbnail that was made redraws: the row would ask for a failed one again at once.
                if (view && !cachedListThumb(item, 240, ratio).isNull())
                    view->viewport()->update();
            });
        }
        // A recording whose length was not stored is measured in the background, never while painting.
        if (item.kind == ItemKind::voice && !item.isExternal()) {
            QPointer<QAbstractItemView> view = view_;
            Archive::measureVoiceLater(item, [view] {
                if (view)
                    view->viewport()->update();
            });
        }
        // The cell is resized before fill, so the layoutSubviews inside fill uses the row's width.
        cell_.resize(rect.size());
        cell_.fill(item, owner_->showsDates(), owner_->now(), ratio);
        renderCell(cell_, painter, rect.topLeft());
    }

    mutable ItemCell cell_; // the one reused "ItemCell"

private:
    ArchiveWindow* owner_;
    QAbstractItemView* view_;
};

namespace {

// Shared look of both tables: no frame, no horizontal scrolling, single selection, pixel
// scrolling, and a transparent base so the sidebar colour shows through.
void styleTable(QListView* table) {
    table->setFrameShape(QFrame::NoFrame);
    table->setAttribute(Qt::WA_MacShowFocusRect, false);
    table->setFocusPolicy(Qt::StrongFocus);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    QPalette palette = table->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    table->setPalette(palette);
    table->viewport()->setAutoFillBackground(false);
    table->setAutoFillBackground(false);
}

int elapsedMs(const QElapsedTimer& timer) {
    return int(timer.elapsed());
}

} // namespace

// ---- Controller

ArchiveWindow::ArchiveWindow() {
    // The Ask pane exists only when a factory is set.
    if (makeAskPane)
        askView = makeAskPane();
    // The data, the clock and the Ask switch are function members that the rest of the controller
    // calls each time it needs them.
    loader = [] { return Store::loadAll(); };
    now = [] { return QDateTime::currentDateTimeUtc(); };
    askAvailable = [] { return Features::ask(); };
    // In tooling, collapsedStore is null, so the collapsed state is neither read nor written.
    collapsedStore = isTooling() ? nullptr : &userDefaults();
}

ArchiveWindow::~ArchiveWindow() {
    // The Ask pane belongs to askView: it is taken out of the window's tree before the window is
    // deleted, and askView is then reset by itself.
    if (askPlace && askView && askPlace == askView->view())
        askPlace->setParent(nullptr); // the pane belongs to askView
    askView.reset();
    delete window.data();
}

void ArchiveWindow::build() {
    // Widgets are made only once; later calls return at once.
    if (window)
        return;
    auto* win = new ArchiveNSWindow();
    window = win;
    win->setWindowTitle(T("메모 목록", "Memo List"));
    win->resize(860, 580);
    win->setMinimumSize(620, 400);
    WindowFrames::dress(win, frameAutosaveName);

    // Callbacks hold a QPointer, so after the controller is gone they do nothing.
    QPointer<ArchiveWindow> weak(this);
    win->onFind = [weak] {
        if (weak)
            weak->focusSearch();
    };
    win->onCmdReturn = [weak] {
        // Command-Return acts only in Ask mode; false lets the key go on elsewhere.
        if (!weak || !weak->isAsking())
            return false;
        if (weak->askView)
            weak->askView->askClicked();
        return true;
    };

    auto* content = new QWidget(win);
    win->contentView = content;
    auto* sidebarBackground = new QWidget(content);
    sidebarBackground->setObjectName("sidebarBackground");
    QPalette sidebarPalette = sidebarBackground->palette();
    sidebarPalette.setColor(QPalette::Window, BrowserColors::sidebarBackground());
    sidebarBackground->setPalette(sidebarPalette);
    sidebarBackground->setAutoFillBackground(true);

    sidebar = new SidebarTable(sidebarBackground);
    styleTable(sidebar);
    sidebarModel_ = new SidebarModel(this);
    sidebar->setModel(sidebarModel_);
    sidebar->setItemDelegate(new SidebarDelegate(this, sidebar));
    sidebar->selectable = [weak](int row) {
        // Rows past the end, or a controller already gone, count as selectable.
        return !weak || row >= weak->entries.size() || weak->entries[row].isSelectable();
    };
    sidebar->onClick = [weak](int row) {
        if (weak)
            weak->sidebarClicked(row);
    };
    // A sidebar selection change is what switches the list, through tableViewSelectionDidChange.
    connect(sidebar->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableViewSelectionDidChange(); });

    searchField = new QLineEdit(content);
    searchField->setPlaceholderText(T("메모 검색", "Search memos"));
    searchField->setClearButtonEnabled(true);
    connect(searchField, &QLineEdit::textChanged, this, [this] {
        // While clearSearch empties the field, clearingSearch keeps searchChanged from running.
        if (!clearingSearch)
            searchChanged();
    });
    // The filter catches Escape in the search field.
    searchField->installEventFilter(this);

    list = new ReturnTableView(content);
    styleTable(list);
    // Every memo row has the same height, so the view can skip measuring each one.
    list->setUniformItemSizes(true);
    listModel_ = new ArchiveListModel(this);
    list->setModel(listModel_);
    listDelegate_ = new ItemRowDelegate(this, list);
    list->setItemDelegate(listDelegate_);
    list->onReturn = [weak] {
        if (weak)
            weak->openRow(weak->selectedListRow());
    };
    connect(list, &QAbstractItemView::clicked, this,
            [this](const QModelIndex& index) { rowClicked(index.row()); });
    mainScroll = list;

    empty = new QLabel(content);
    empty->setAlignment(Qt::AlignCenter);
    empty->setFont(BrowserFonts::system(13));
    QPalette emptyPalette = empty->palette();
    emptyPalette.setColor(QPalette::WindowText, BrowserColors::tertiaryLabel());
    empty->setPalette(emptyPalette);

    menuButton = new QToolButton(sidebarBackground);
    menuButton->setObjectName(QStringLiteral("appMenuButton"));
    menuButton->setText(
        T(TODO_COPY(QStringLiteral("Orvalin 메뉴")), TODO_COPY(QStringLiteral("Orvalin Menu"))));
    menuButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    menuButton->setAutoRaise(true);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->hide();

    if (askView) {
        askPlace = askView->view();
        askPlace->setParent(content);
        // While the controller lives, the Ask pane reads the memos loaded here rather than loading
        // its own.
        askView->setLoader([weak] { return weak ? weak->all : Store::loadAll(); });
        askView->setNow([weak] { return weak ? weak->now() : QDateTime::currentDateTimeUtc(); });
        askView->setOnOpen([weak](const Item& item, const ItemList& items) {
            if (weak && weak->onOpen)
                weak->onOpen(item, items);
        });
    } else {
        askPlace = new QWidget(content); // the Ask pane's place, empty until the pane exists
    }
    askPlace->hide();

    win->onLayout = [weak, sidebarBackground] {
        if (!weak || !weak->window)
            return;
        ArchiveWindow& self = *weak;
        const int W = self.window->width(), H = self.window->height();
        self.window->contentView->setGeometry(0, 0, W, H);
        // Measured from below the title band, which only a never-shown window keeps.
        const int top = self.window->titleBand() - 30;
        sidebarBackground->setGeometry(0, 0, 170, H);
        // The menu button, where it shows, takes the sidebar's foot.
        const int foot = self.menuButton && !self.menuButton->isHidden() ? 36 : 0;
        self.sidebar->setGeometry(0, 40 + top, 170, H - 40 - top - foot);
        if (foot)
            self.menuButton->setGeometry(8, H - 32, 154, 28);
        self.searchField->setGeometry(190, 38 + top, W - 210, 22);
        // The list starts 170 px in, under the search field at y = 74 + top. The Ask pane takes
        // the whole area from y = 30 + top.
        self.list->setGeometry(170, 74 + top, W - 170, H - 74 - top);
        self.empty->setGeometry(170, H / 2 - 10, W - 170, 20);
        if (self.askPlace)
            self.askPlace->setGeometry(170, 30 + top, W - 170, H - 30 - top);
    };
    win->onShow = [weak] {
        // Changes that arrived while the window was hidden are loaded only now.
        if (weak && weak->stale)
            weak->reload();
    };
    win->onFrameChange = [weak] {
        // The frame is saved only while the window is visible.
        if (weak && weak->window && weak->window->isVisible())
            WindowFrames::saveSoon(weak->window, frameAutosaveName);
    };
    // Laid out once before the window is first shown.
    win->onLayout();
}

bool ArchiveWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == searchField && event->type() == QEvent::KeyPress)
        return searchCommand(static_cast<QKeyEvent*>(event));
    return QObject::eventFilter(watched, event);
}

bool ArchiveWindow::searchCommand(QKeyEvent* event) {
    if (event->key() != Qt::Key_Escape)
        return false;
    // Escape clears the search with a full refresh and moves focus to the list.
    clearSearch(true);
    if (list)
        list->setFocus();
    return true;
}

void ArchiveWindow::memosChanged() {
    if (!window)
        return;
    // Reloading a list nobody sees costs the saving thread for nothing; what is shown is the same.
    if (!window->isVisible()) {
        stale = true;
        return;
    }
    reload();
}

void ArchiveWindow::storeReplaced() {
    if (askView)
        askView->reload();
    memosChanged();
}

// Remembers the selected memo's id and reloads all, groups and entries. A selected key that no
// longer exists falls back to today's day key. currentItems are then recomputed, both tables reset
// and the sidebar reselected. The memo is selected again by id without scrolling, and an active
// search is run again on the new data.
void ArchiveWindow::reload() {
    if (!window)
        return;
    stale = false;
    QElapsedTimer timer;
    timer.start();
    std::optional<QString> keepID;
    const int row = selectedListRow();
    if (row >= 0 && row < currentItems.size())
        keepID = currentItems[row].id;
    all = loader ? loader() : ItemList();
    groups = Archive::groups(all, now());
    rebuildEntries();
    if (!selectedKey || !validKeys.contains(*selectedKey))
        selectedKey = kstDayKey(now());
    recompute();
    reloadSidebarTable();
    syncSidebarSelection();
    reloadListTable();
    if (keepID)
        for (qsizetype i = 0; i < currentItems.size(); ++i)
            if (currentItems[i].id == *keepID) {
                selectListRow(int(i), false);
                break;
            }
    updateEmpty();
    updateMode();
    if (isSearching())
        runSearch();
    if (askView)
        askView->memosChanged();
    log(QStringLiteral("timing: archive reload %1ms (%2 items)").arg(elapsedMs(timer)).arg(all.size()));
}

// The button shows when an app menu exists and offersAppMenu agrees. When its visibility already
// matches, nothing is touched; otherwise the menu and icon are set and the window is laid out
// again for the sidebar's foot.
void ArchiveWindow::updateMenuButton() {
    if (!menuButton)
        return;
    const bool offered = appMenu && offersAppMenu && offersAppMenu();
    if (offered == !menuButton->isHidden())
        return;
    menuButton->setMenu(offered ? appMenu.data() : nullptr);
    menuButton->setIcon(appMenuIcon);
    menuButton->setVisible(offered);
    if (window && window->onLayout)
        window->onLayout();
}

void ArchiveWindow::show(const std::optional<QString>& selecting) {
    // select builds the window first, so show can be the first call.
    select(selecting);
    // A tray may have come or gone since the window was last shown.
    updateMenuButton();
    window->show();
    window->raise();
    window->activateWindow();
    list->setFocus();
}

// The memo's id is mapped to its sidebar key, falling back to today's day key. A collapsed section
// owning that key is expanded so the row exists. After the reload the memo's row is selected and
// scrolled into view.
void ArchiveWindow::select(const std::optional<QString>& id) {
    build();
    // The search is cleared without a refresh because reload resets everything that follows.
    clearSearch(false);
    std::optional<QString> key;
    if (id)
        key = Archive::listKey(*id, loader ? loader() : ItemList(), now());
    if (!key)
        key = kstDayKey(now());
    selectedKey = key;
    loadCollapsed();
    if (auto owner = section(*key); owner && collapsed.contains(*owner))
        setCollapsed(*owner, false);
    reload();
    if (id)
        for (qsizetype i = 0; i < currentItems.size(); ++i)
            if (currentItems[i].id == *id) {
                selectListRow(int(i), true);
                break;
            }
}

// Selects the first row with the key. ClearAndSelect emits selectionChanged, which switches the
// list; the current index is set with NoUpdate so the selection is not changed a second time.
void ArchiveWindow::selectEntry(const QString& key) {
    for (qsizetype row = 0; row < entries.size(); ++row)
        if (entries[row].key() == key) {
            sidebar->selectionModel()->select(sidebarModel_->index(int(row)),
                                              QItemSelectionModel::ClearAndSelect);
            sidebar->selectionModel()->setCurrentIndex(sidebarModel_->index(int(row)),
                                                       QItemSelectionModel::NoUpdate);
            return;
        }
}

// Acts like a click on the row: an import row calls onImport, a header toggles its section, and
// any other row is selected.
void ArchiveWindow::clickSidebarRow(int row) {
    if (row < 0 || row >= entries.size())
        return;
    const SidebarEntry entry = entries[row];
    if (entry.kind == SidebarEntry::Kind::importRow) {
        if (onImport)
            onImport(entry.section);
    } else if (entry.kind == SidebarEntry::Kind::header) {
        toggleSection(entry.section);
    } else {
        sidebar->selectionModel()->select(sidebarModel_->index(row), QItemSelectionModel::ClearAndSelect);
        sidebar->selectionModel()->setCurrentIndex(sidebarModel_->index(row), QItemSelectionModel::NoUpdate);
    }
}

// Called from SidebarTable::onClick. Only import and header rows act here; the base press handler
// has already selected other rows.
void ArchiveWindow::sidebarClicked(int row) {
    if (row < 0 || row >= entries.size())
        return;
    const SidebarEntry entry = entries[row];
    if (entry.kind == SidebarEntry::Kind::importRow) {
        log(QStringLiteral("archive: import row ") + toString(entry.section));
        if (onImport)
            onImport(entry.section);
    } else if (entry.kind == SidebarEntry::Kind::header) {
        toggleSection(entry.section);
    }
}

void ArchiveWindow::toggleSection(SidebarSection which) {
    loadCollapsed();
    const bool nowCollapsed = !collapsed.contains(which);
    setCollapsed(which, nowCollapsed);
    // The sidebar is rebuilt and reset, then reselected because the reset dropped the selection.
    // currentItems stays as it was, so the list is unchanged.
    rebuildEntries();
    reloadSidebarTable();
    syncSidebarSelection();
    log(QStringLiteral("archive: ") + toString(which) + (nowCollapsed ? " collapsed" : " expanded"));
}

// "notes:abc" gives notes and the stickies key gives stickies. Ask, All, Pinned and "__" keys give
// none. Any other key, such as a day key, gives orvalin.
std::optional<SidebarSection> ArchiveWindow::section(const QString& key) {
    if (key == askKey || key == pinnedKey || key == allKey)
        return std::nullopt;
    if (key == stickiesKey)
        return SidebarSection::stickies;
    if (key.startsWith(QStringLiteral("notes:")))
        return SidebarSection::notes;
    if (key.startsWith(QStringLiteral("__")))
        return std::nullopt;
    return SidebarSection::orvalin;
}

bool ArchiveWindow::isOpen() const {
    return window && window->isVisible();
}

void ArchiveWindow::loadCollapsed() {
    // The store is read once; after that the state lives in memory and setCollapsed writes it
    // back.
    if (collapsedLoaded)
        return;
    collapsedLoaded = true;
    const QStringList raw = collapsedStore
                                ? collapsedStore->stringArray(collapsedDefaultsKey).value_or(QStringList())
                                : QStringList();
    collapsed.clear();
    for (const QString& value : raw)
        if (auto section = sidebarSectionFromString(value))
            collapsed.insert(*section);
}

void ArchiveWindow::setCollapsed(SidebarSection which, bool on) {
    if (on)
        collapsed.insert(which);
    else
        collapsed.remove(which);
    if (!collapsedStore)
        return;
    QStringList raw;
    for (SidebarSection section : collapsed)
        raw.append(toString(section));
    // Names are sorted so the stored value does not follow set order: {stickies, notes} is stored
    // as ["notes", "stickies"].
    raw.sort();
    collapsedStore->set(collapsedDefaultsKey, raw);
}

// Rows are: Ask when available, All, Pinned, then three sections, each a header followed by its
// children. All counts every loaded item; Pinned and Stickies count only items Archive::isLive
// accepts.
void ArchiveWindow::rebuildEntries() {
    loadCollapsed();
    const QList<NoteFolder> folders = Archive::noteFolders(all);
    // Counted in one pass, not listed: the lists would be sorted only to be counted.
    int stickyCount = 0, pinnedCount = 0;
    for (const Item& item : all) {
        if (!Archive::isLive(item))
            continue;
        stickyCount += item.isSticky() ? 1 : 0;
        pinnedCount += item.isPinned() ? 1 : 0;
    }
    const bool askOn = askAvailable && askAvailable();
    QList<SidebarEntry> rows;
    if (askOn)
        rows.append(SidebarEntry::ask());
    rows.append(SidebarEntry::all(int(all.size())));
    rows.append(SidebarEntry::pinned(pinnedCount));

    auto appendSection = [&](SidebarSection which, int total, const QList<SidebarEntry>& children) {
        const bool isCollapsed = collapsed.contains(which);
        rows.append(SidebarEntry::header(which, total, isCollapsed));
        if (isCollapsed)
            return;
        // An empty notes or stickies section shows an import row. An empty own section shows only
        // its header.
        if (children.isEmpty() && which != SidebarSection::orvalin)
            rows.append(SidebarEntry::importRow(which));
        else
            rows.append(children);
    };
    QList<SidebarEntry> days;
    int ownTotal = 0;
    for (const DayGroup& group : groups) {
        days.append(SidebarEntry::day(group));
        ownTotal += int(group.items.size());
    }
    appendSection(SidebarSection::orvalin, ownTotal, days);
    QList<SidebarEntry> folderRows;
    int notesTotal = 0;
    for (const NoteFolder& folder : folders) {
        folderRows.append(SidebarEntry::notesFolder(folder.id, folder.name, folder.count));
        notesTotal += folder.count;
    }
    appendSection(SidebarSection::notes, notesTotal, folderRows);
    QList<SidebarEntry> stickyRows;
    if (stickyCount > 0)
        stickyRows.append(SidebarEntry::stickiesAll(stickyCount));
    appendSection(SidebarSection::stickies, stickyCount, stickyRows);
    entries = rows;

    // validKeys holds the keys of all days and folders, including those in collapsed sections, so
    // collapsing a section keeps its selection valid on reload.
    validKeys.clear();
    if (askOn)
        validKeys.insert(askKey);
    validKeys.insert(allKey);
    validKeys.insert(pinnedKey);
    for (const DayGroup& group : groups)
        validKeys.insert(group.key);
    for (const NoteFolder& folder : folders)
        validKeys.insert(QStringLiteral("notes:") + folder.id);
    if (stickyCount > 0)
        validKeys.insert(stickiesKey);
}

void ArchiveWindow::syncSidebarSelection() {
    if (!sidebar)
        return;
    QItemSelectionModel* selection = sidebar->selectionModel();
    // Searching, or a key without a visible row such as one inside a collapsed section, leaves no
    // sidebar row highlighted.
    if (isSearching() || !selectedKey) {
        selection->clearSelection();
        return;
    }
    for (qsizetype row = 0; row < entries.size(); ++row)
        if (entries[row].key() == *selectedKey) {
            selection->select(sidebarModel_->index(int(row)), QItemSelectionModel::ClearAndSelect);
            selection->setCurrentIndex(sidebarModel_->index(int(row)), QItemSelectionModel::NoUpdate);
            return;
        }
    selection->clearSelection();
}

void ArchiveWindow::reloadSidebarTable() {
    if (sidebarModel_)
        sidebarModel_->reset();
}

void ArchiveWindow::reloadListTable() {
    if (listModel_)
        listModel_->reset();
}

int ArchiveWindow::selectedListRow() const {
    if (!list || !list->selectionModel())
        return -1;
    const QModelIndexList rows = list->selectionModel()->selectedRows();
    // The first selected row, or −1 when there is none or no list exists yet.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void ArchiveWindow::selectListRow(int row, bool scroll) {
    const QModelIndex index = listModel_->index(row);
    // setCurrentIndex with ClearAndSelect both moves the cursor and selects the row.
    list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    if (scroll)
        list->scrollTo(index);
}

// ---- List, search and keys

void ArchiveWindow::recompute() {
    // While searching, the list shows the background search's results. Otherwise the selected key
    // chooses the list: a day key takes its group's memos, and the Ask key or an unknown key gives
    // an empty list.
    if (isSearching()) {
        currentItems = searchResults;
        return;
    }
    const QString key = selectedKey.value_or(QString());
    if (key == pinnedKey)
        currentItems = Archive::pinned(all);
    else if (key == allKey)
        currentItems = Archive::everything(all);
    else if (key == stickiesKey)
        currentItems = Archive::stickies(all);
    else if (key.startsWith(QStringLiteral("notes:")))
        currentItems = Archive::notes(all, key.mid(6));
    else {
        currentItems.clear();
        if (key != askKey)
            for (const DayGroup& group : groups)
                if (group.key == key) {
                    currentItems = group.items;
                    break;
                }
    }
}

void ArchiveWindow::updateEmpty() {
    if (!empty)
        return;
    const QString key = selectedKey.value_or(QString());
    if (isSearching())
        empty->setText(T("찾는 메모가 없어요", "No memos found"));
    else if (key == pinnedKey)
        empty->setText(TODO_COPY(T("고정한 메모가 없어요", "No pinned memos")));
    else if (key == allKey)
        empty->setText(TODO_COPY(T("아직 남긴 메모가 없어요", "No memos yet")));
    else
        empty->setText(T("이날은 남긴 것이 없어요", "Nothing saved this day"));
    // The message shows only when the list is empty and Ask mode is off. Any key not named above,
    // folders included, gets the day message.
    empty->setVisible(currentItems.isEmpty() && !isAsking());
}

void ArchiveWindow::updateMode() {
    if (!window)
        return;
    // Ask mode swaps the list and search field for the Ask pane.
    const bool asking = isAsking();
    if (askPlace)
        askPlace->setVisible(asking);
    list->setVisible(!asking);
    searchField->setVisible(!asking);
    if (asking)
        empty->hide();
    else
        updateEmpty();
}

void ArchiveWindow::focusSearch() {
    if (window && searchField)
        searchField->setFocus(Qt::ShortcutFocusReason);
}

void ArchiveWindow::openSelected() {
    openRow(selectedListRow());
}

void ArchiveWindow::openRow(int row) {
    if (row < 0 || row >= currentItems.size())
        return;
    QElapsedTimer timer;
    timer.start();
    const Item item = currentItems[row];
    // The memo and the list are copies, so the callback keeps its values even if currentItems is
    // replaced while it runs.
    const ItemList items = currentItems;
    if (onOpen)
        onOpen(item, items);
    log(QStringLiteral("timing: detail open %1ms (row click → shown)").arg(elapsedMs(timer)));
}

void ArchiveWindow::rowClicked(int row) {
    if (row >= 0 && row < currentItems.size())
        openRow(row);
}

void ArchiveWindow::setQuery(const QString& text) {
    if (!searchField)
        return;
    searchField->setText(text);
    // Setting the text already runs searchChanged through textChanged; this second call returns
    // early because the text now equals the query.
    searchChanged();
}

void ArchiveWindow::waitForSearch(double timeout) {
    QElapsedTimer timer;
    timer.start();
    const int seq = searchSeq;
    // Polls every 20 ms, for up to timeout seconds, until the list equals a search run here on the
    // same query. It also stops once the search ends or a newer one starts. Running the event loop
    // lets the background results arrive.
    while (timer.elapsed() < timeout * 1000) {
        if (!isSearching() || searchSeq != seq)
            return;
        const ItemList expected = Archive::search(all, query).value_or(ItemList());
        if (currentItems == expected)
            return;
        Dispatch::runLoopFor(0.02);
    }
}

bool ArchiveWindow::isSearching() const {
    // Whether a search is active depends on the query alone: it is asked on an empty list.
    return Archive::search({}, query).has_value();
}

bool ArchiveWindow::isAsking() const {
    // Typing a query leaves Ask mode even while the Ask key stays selected.
    return selectedKey == askKey && !isSearching();
}

ItemCell* ArchiveWindow::viewForRow(int row) {
    if (!listDelegate_ || row < 0 || row >= currentItems.size())
        return nullptr;
    // This is the delegate's shared cell, so the next paint fills it with another row.
    ItemCell& cell = listDelegate_->cell_;
    cell.resize(std::max(1, list->viewport()->width()), ItemCell::height);
    cell.fill(currentItems[row], showsDates(), now(), list->viewport()->devicePixelRatioF());
    return &cell;
}

bool ArchiveWindow::showsDates() const {
    // Lists that span days show dates: search results, Pinned and All.
    return isSearching() || selectedKey == pinnedKey || selectedKey == allKey;
}

void ArchiveWindow::searchChanged() {
    if (!searchField)
        return;
    const QString text = searchField->text();
    // Unchanged text returns at once.
    if (text == query)
        return;
    query = text;
    // When the query stops searching, the selected key's list comes back with the selected memo
    // kept. Otherwise a background search starts and the current list stays until its results
    // arrive.
    if (!isSearching()) {
        // Reloading the table drops its selection: the selected memo is selected again, as after a reload.
        const int row = selectedListRow();
        const QString keepID = row >= 0 && row < currentItems.size() ? currentItems[row].id : QString();
        recompute();
        reloadListTable();
        for (qsizetype i = 0; !keepID.isEmpty() && i < currentItems.size(); ++i)
            if (currentItems[i].id == keepID) {
                selectListRow(int(i), false);
                break;
            }
    } else {
        runSearch();
    }
    syncSidebarSelection();
    sidebarModel_->refreshAll();
    updateEmpty();
    updateMode();
}

void ArchiveWindow::runSearch() {
    // The increment marks this search as the newest; the results of older ones are dropped on
    // arrival.
    const int seq = ++searchSeq;
    // The job's text is its own: the query shares the search field's, which Qt lets go inside its library
    // when the field changes, where ThreadSanitizer cannot see that the job was done with it.
    const QString terms(query.constData(), query.size());
    // The job gets its own copy of the memos and never reads all from the background.
    const ItemList items = all;
    QPointer<ArchiveWindow> weak(this);
    Dispatch::inBackground([weak, seq, terms, items] {
        const ItemList results = Archive::search(items, terms).value_or(ItemList());
        Dispatch::onMain([weak, seq, results] {
            if (!weak || weak->searchSeq != seq || !weak->isSearching())
                return; // a newer search started, or the search was cleared or ended
            weak->searchResults = results;
            weak->recompute();
            weak->reloadListTable();
            weak->updateEmpty();
        });
    });
}

// With refresh false, the caller resets the tables itself.
void ArchiveWindow::clearSearch(bool refresh) {
    // The field's own signals still run, so its clear button goes with the text; only the search waits.
    if (searchField) {
        clearingSearch = true;
        searchField->clear();
        clearingSearch = false;
    }
    // With the query already empty there is no search to end.
    if (query.isEmpty())
        return;
    query.clear();
    searchResults.clear();
    // Bumping the sequence drops the result of any search still running.
    searchSeq += 1;
    recompute();
    if (!refresh)
        return;
    reloadListTable();
    syncSidebarSelection();
    sidebarModel_->refreshAll();
    updateEmpty();
    updateMode();
}

void ArchiveWindow::tableViewSelectionDidChange() {
    const QModelIndexList rows = sidebar->selectionModel()->selectedRows();
    if (rows.isEmpty() || rows.first().row() >= entries.size())
        return;
    const QString key = entries[rows.first().row()].key();
    // Reselecting the same key while not searching, as reload does, changes nothing.
    if (key == selectedKey && !isSearching())
        return;
    QElapsedTimer timer;
    timer.start();
    selectedKey = key;
    // Choosing a sidebar row ends any search.
    clearSearch(false);
    recompute();
    reloadListTable();
    // repaint draws at once, so the logged time includes painting the rows.
    list->viewport()->repaint();
    log(QStringLiteral("timing: folder list %1ms (%2 rows)").arg(elapsedMs(timer)).arg(currentItems.size()));
    sidebarModel_->refreshAll();
    updateEmpty();
    updateMode();
    // In Ask mode the focus moves to the pane's input field.
    if (isAsking() && askView && askView->input())
        askView->input()->setFocus();
}
