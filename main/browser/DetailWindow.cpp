/*
 * Builds and drives the detail window for one item of a list. build creates the widgets once and
 * wires the DetailNSWindow hooks through a QPointer, so after the controller is gone they do
 * nothing; layoutPanes places the footer, photo pane and scroll area, and layoutContent stacks the
 * blocks into the content column. Clock, player, file and link opening, file manager and field
 * saving sit in std::function members filled with defaults by the constructor and replaceable
 * afterwards. Keys reach handleKey before any view, arrows and step move to neighbouring items,
 * and reloadIfShowing refreshes items and current from the store unless the user is editing.
 */
#include "browser/DetailWindow.h"

#include "browser/Archive.h"
#include "browser/BrowserFonts.h"
#include "browser/Symbols.h"
#include "browser/WindowFrames.h"
#include "browser/WindowKeys.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QUrl>

#include <cmath>

namespace {

// Asks the desktop's file manager to show the folder selected in its parent; opens the folder itself when no
// file manager answers on the session bus.
void revealInFileManager(const QString& folder) {
    const QUrl url = QUrl::fromLocalFile(folder);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the folder is opened directly.
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(url);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems");
    // ShowItems takes a list of URIs and a startup id, here left empty.
    call << QStringList{url.toString()} << QString();
    // The call times out after 5000 ms; the watcher deletes itself once finished.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, url] {
        // Any error, a timeout included, falls back to opening the folder itself.
        if (watcher->isError())
            QDesktopServices::openUrl(url);
        watcher->deleteLater();
    });
}

} // namespace

DetailWindow::DetailWindow() {
    now = [] { return QDateTime::currentDateTimeUtc(); };
    notesSource = NotesHandOff::scripted();
    makePlayer = [](const QString& path) { return AudioPlayers::open(path); };
    openFile = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    openURL = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    revealFolder = revealInFileManager;
    // This desktop has no Stickies application.
    openApplication = [](const QString&) { return false; };
    beep = [] { QApplication::beep(); };
    // Only memo goes to saveMemo; every other field goes to saveTranscript.
    saveField = [](EditField field, const Item& item, const QString& text, const QDateTime& at) {
        return field == EditField::memo ? Store::saveMemo(item, text, at)
                                        : Store::saveTranscript(item, text, at);
    };
    appIsActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    // Single-shot, so each start gives exactly one save attempt.
    autosaveTimer.setSingleShot(true);
    connect(&autosaveTimer, &QTimer::timeout, this, [this] {
        // With no dirty field and no kept edit there is nothing to save.
        if (dirty.isEmpty() && keptEdits.isEmpty())
            return;
        // While any editor is composing, the save is postponed and scheduled again rather than
        // storing half-composed text; only the first deferral is logged, as deferredSaves is never
        // reset here.
        for (InlineEditTextView* editor : std::as_const(editors))
            if (editor->hasMarkedText()) {
                deferredSaves += 1;
                if (deferredSaves == 1)
                    log(QStringLiteral("editor: save deferred (marked text)"));
                scheduleAutosave();
                return;
            }
        flushPendingEdits();
    });
    // While running, the player's controls are refreshed every 100 ms.
    timer.setInterval(100);
    connect(&timer, &QTimer::timeout, this, [this] { updatePlayerUI(); });
}

DetailWindow::~DetailWindow() {
    // Timers stop first so no callback runs during destruction; the window has no parent, so it is
    // deleted here.
    timer.stop();
    autosaveTimer.stop();
    player.reset();
    delete window.data();
}

QSize DetailWindow::initialSize(std::optional<QRect> screen) {
    // Without a screen, a 1440×900 area is assumed. Example: a 1280×800 screen gives 1152×720,
    // each side then capped by defaultSize.
    const QRect visible = screen.value_or(QRect(0, 0, 1440, 900));
    return QSize(std::min(int(std::lround(visible.width() * 0.9)), defaultSize.width()),
                 std::min(int(std::lround(visible.height() * 0.9)), defaultSize.height()));
}

QString DetailWindow::sourceLabel(bool hasPhoto) {
    return hasPhoto ? T("스크린샷 화면", "Screenshot of") : T("메모한 화면", "Written while viewing");
}

bool DetailWindow::isOpen() const {
    return window && window->isVisible();
}

double DetailWindow::visibleHeight() const {
    return scroll ? scroll->height() : 0;
}

double DetailWindow::titlebarHeight() const {
    // Before the first show the title band is kept out of the layout; afterwards the title bar
    // sits above the content and counts as 0.
    return window && window->wasShown ? 0 : titleBand;
}

bool DetailWindow::readOnlyHintVisible() const {
    return readOnlyHint && !readOnlyHint->isHidden();
}

std::optional<QRectF> DetailWindow::headerFrame() const {
    // Nothing is answered before the badge has a parent.
    if (!headerBadge || !headerBadge->parentWidget())
        return std::nullopt;
    return QRectF(headerBadge->parentWidget()->geometry());
}

QList<double> DetailWindow::textLeftEdges() const {
    QList<double> edges;
    if (!content)
        return edges;
    std::function<void(QWidget*)> walk = [&](QWidget* parent) {
        for (QObject* child : parent->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            if (!widget)
                continue;
            if (auto* text = qobject_cast<QTextEdit*>(widget)) {
                // Only visible text views whose parent is not hidden count; their left x is taken
                // in content coordinates, and other widgets are searched recursively.
                if (!text->isHidden() && !(text->parentWidget() && text->parentWidget()->isHidden()))
                    edges.append(text->mapTo(content, QPoint(0, 0)).x());
                continue; // a text view's own parts are not text views of the column
            }
            walk(widget);
        }
    };
    walk(content);
    return edges;
}

void DetailWindow::build() {
    // Later calls return at once, so prepare and show can both call it.
    if (window)
        return;
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize size = initialSize(screen ? std::optional<QRect>(screen->availableGeometry()) : std::nullopt);
    auto* win = new DetailNSWindow();
    window = win;
    win->resize(size);
    // On a small screen the minimum never exceeds the initial size.
    win->setMinimumSize(size.boundedTo(minimumSize));
    win->setFocusPolicy(Qt::StrongFocus);
    WindowFrames::dress(win, frameAutosaveName);

    // Each hook holds only a QPointer, so it does nothing once this controller is destroyed.
    QPointer<DetailWindow> weak(this);
    win->onKey = [weak](QKeyEvent* event) { return weak && weak->handleKey(event); };
    win->onResize = [weak] {
        if (!weak)
            return;
        weak->layoutPanes();
        weak->layoutContent();
    };
    win->onWillClose = [weak] {
        if (weak)
            weak->windowWillClose();
    };
    win->onBecameKey = [weak] {
        if (weak)
            weak->windowDidBecomeKey();
    };
    win->onFrameChange = [weak] {
        // Frames are saved only while the window is visible, so a hidden window's geometry is
        // never stored.
        if (weak && weak->window && weak->window->isVisible())
            WindowFrames::saveSoon(weak->window, frameAutosaveName);
    };

    root = new QWidget(win);
    footer = new QWidget(root);
    listButton = new QPushButton(T("목록 보기", "Show List"), footer);
    deleteButton = new QPushButton(T("지우기", "Delete"), footer);
    pinButton = new QPushButton(T("고정", "Pin"), footer);
    revealButton = new QPushButton(T("폴더에서 보기", "Show in Finder"), footer);
    // Footer buttons never take the focus, so pressing one leaves the focus where it was.
    for (QPushButton* button : {listButton, deleteButton, pinButton, revealButton})
        button->setFocusPolicy(Qt::NoFocus);
    pinButton->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    connect(listButton, &QPushButton::clicked, this, [this] { showList(); });
    connect(deleteButton, &QPushButton::clicked, this, [this] { askDelete(); });
    connect(pinButton, &QPushButton::clicked, this, [this] { togglePin(); });
    connect(revealButton, &QPushButton::clicked, this, [this] { reveal(); });

    imagePane = new QWidget(root);
    QPalette panePalette = imagePane->palette();
    panePalette.setColor(QPalette::Window, BrowserColors::label(0.04 / 0.85));
    imagePane->setPalette(panePalette);
    imagePane->setAutoFillBackground(true);
    imageView = new ClickableImageView(imagePane);
    imageView->setToolTip(TODO_COPY(QStringLiteral("눌러서 원본 열기")));
    imageView->onClick = [weak] {
        if (weak)
            weak->openOriginal();
    };
    weakNote = new QLabel(QStringLiteral("사진은 시간이 가까워 붙였어요"), imagePane);
    weakNote->setFont(BrowserFonts::system(11.5));
    QPalette notePalette = weakNote->palette();
    notePalette.setColor(QPalette::WindowText, BrowserColors::tertiaryLabel());
    weakNote->setPalette(notePalette);

    scroll = new QScrollArea(root);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content's size is set by layoutContent, not by the scroll area.
    scroll->setWidgetResizable(false);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    content = new FlippedView();
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    layoutPanes();
}

void DetailWindow::layoutPanes() {
    if (!window)
        return;
    const int W = window->width(), H = window->height();
    root->setGeometry(0, 0, W, H);
    // Frames as designed (origin at the bottom left) through fromBottomLeft.
    footer->setGeometry(fromBottomLeft(QRect(0, 0, W, int(footerH)), H));
    // The height between the footer and the title band, never below 100.
    const int available = std::max(100, H - int(footerH) - int(titlebarHeight()));
    // Before the footer has a width, the window's width stands in.
    const int footerW = footer->width() > 0 ? footer->width() : W;
    auto place = [](QPushButton* button, int x) {
        const QSize size = button->sizeHint();
        button->setGeometry(fromBottomLeft(QRect(x, 12, size.width(), size.height()), int(footerH)));
    };
    place(listButton, int(pad) - 6);
    // right() + 1 is the first x past the list button, then a 4 px gap; on the right, reveal sits
    // 22 px from the edge and pin 4 px left of it.
    place(deleteButton, listButton->geometry().right() + 1 + 4);
    place(revealButton, footerW - 22 - revealButton->sizeHint().width());
    place(pinButton, revealButton->geometry().left() - 4 - pinButton->sizeHint().width());
    // Without a photo the pane is hidden and the scroll area takes the full width.
    if (!hasPhotoLayout) {
        imagePane->hide();
        scroll->setGeometry(fromBottomLeft(QRect(0, int(footerH), W, available), H));
        return;
    }
    // The text side gets rightShare of the width but at least rightMin; the photo pane takes the
    // rest but at least 200.
    const int textWidth = std::max(int(rightMin), int(std::lround(W * rightShare)));
    const int paneWidth = std::max(200, W - textWidth);
    imagePane->setGeometry(fromBottomLeft(QRect(0, int(footerH), paneWidth, available), H));
    imagePane->show();
    // A visible note reserves 22 px at the bottom of the pane, below the image.
    const int note = weakNote->isHidden() ? 0 : 22;
    imageView->setGeometry(
        fromBottomLeft(QRect(20, 20 + note, paneWidth - 40, available - 40 - note), available));
    weakNote->setGeometry(fromBottomLeft(QRect(20, 14, paneWidth - 40, 16), available));
    scroll->setGeometry(fromBottomLeft(QRect(paneWidth, int(footerH), W - paneWidth, available), H));
}

QRectF DetailWindow::columnRect() const {
    if (!scroll)
        return QRectF();
    // Uses the content's width once it has one, otherwise the viewport's largest width.
    return columnRect(content && content->width() > 0 ? content->width()
                                                      : scroll->maximumViewportSize().width());
}

QRectF DetailWindow::columnRect(double contentWidth) const {
    // With a photo the column starts at pad and fills the width less 56, at least 120.
    if (hasPhotoLayout)
        return QRectF(pad, 0, std::max(120.0, contentWidth - 56), 0);
    // Without a photo the column is centred and capped at columnMax: with content 1000 and a
    // columnMax of 700, width 700 at x 150.
    const double width = std::min(columnMax, std::max(200.0, contentWidth - 56));
    return QRectF(std::round((contentWidth - width) / 2), 0, width, 0);
}

void DetailWindow::layoutContent() {
    if (!content || !scroll)
        return;
    // Sizes come from the scroll view's own frame, which is current even before the window is first shown.
    const QSize room = scroll->maximumViewportSize();
    // The scroll bar's width, used for the narrower trial layout.
    const int scroller = scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll);
    const double visible = room.height();
    // Places every block in the column of a content this wide; answers the content's natural height.
    const auto place = [this](int contentWidth) {
        const QRectF column = columnRect(contentWidth);
        double y = 0;
        for (const Block& block : std::as_const(blocks)) {
            // A gap is added even before a hidden block, so it still separates its neighbours.
            y += block.gap;
            if (block.view->isHidden())
                continue;
            // A block with a height function is measured at the column width and its y; any other
            // keeps its current height.
            const double height = block.height ? block.height(column.width(), y) : block.view->height();
            // outset widens the block beyond the column on both sides.
            block.view->setGeometry(
                QRectF(column.x() - block.outset, y, column.width() + 2 * block.outset, height)
                    .toAlignedRect());
            y += height;
        }
        // 24 px of bottom margin are added to the natural height.
        return y + 24;
    };
    // A column more than three times as tall as the view beside the scroller is at least half as tall at the
    // full width, and scrolls there too: laid out beside the scroller first, it is laid out once. Tried where
    // the last layout scrolled (typing into a long memo) or a text is long enough to break anywhere, whose
    // every layout takes a noticeable time.
    const int narrow = room.width() - scroller;
    const auto breaksAnywhere = [](const QTextEdit* view) {
        return view && view->wordWrapMode() == QTextOption::WrapAnywhere;
    };
    if (content->width() == narrow || breaksAnywhere(memoView) || breaksAnywhere(transcriptView)) {
        naturalHeight = place(narrow);
        // Example: visible 500 and a natural height of 1600 at the narrow width exceed 1500, so
        // the content is sized there and the passes below are skipped.
        if (naturalHeight > 3 * visible) {
            content->resize(narrow, int(std::ceil(naturalHeight)));
            return;
        }
    }
    int contentWidth = room.width();
    // The first pass uses the full width; if it scrolls, the second pass at the narrow width is
    // kept whether it scrolls or not.
    for (int pass = 0; pass < 2; ++pass) {
        naturalHeight = place(contentWidth);
        // 1 px of slack keeps rounding from adding a scroller.
        const bool scrolls = naturalHeight > visible + 1;
        // A content that does not scroll fills the visible height.
        const int height = scrolls ? int(std::ceil(naturalHeight)) : int(std::floor(visible));
        // A scroller takes its width from the column: lay out once more beside it.
        if (scrolls && pass == 0 && contentWidth == room.width()) {
            contentWidth = narrow;
            continue;
        }
        content->resize(contentWidth, height);
        break;
    }
}

bool DetailWindow::handleKey(QKeyEvent* event) {
    if (!window)
        return false;
    QWidget* focus = QApplication::focusWidget();
    // In an editable editor only a plain Escape without composition is taken: pending edits are
    // saved and the focus moves to the window. Every other key, and Escape while composing, goes
    // on to the editor and the input method.
    if (auto* editor = qobject_cast<InlineEditTextView*>(focus); editor && !editor->isReadOnly()) {
        if (event->key() == Qt::Key_Escape && WindowKeys::noModifier(event->modifiers()) &&
            !editor->hasMarkedText()) {
            flushPendingEdits();
            window->setFocus(Qt::OtherFocusReason);
            return true;
        }
        return false;
    }
    // Outside an editor only unmodified keys are handled.
    if (!WindowKeys::noModifier(event->modifiers()))
        return false;
    switch (event->key()) {
    case Qt::Key_Space:
        // Space is taken only while a player exists; otherwise it goes on to the views.
        if (!player)
            return false;
        togglePlay();
        return true;
    case Qt::Key_Escape:
        performClose();
        return true;
    case Qt::Key_Right:
    case Qt::Key_Left:
        // Arrows are consumed even without an item or a neighbour, so they never reach the views.
        if (current)
            if (auto next = Archive::neighbor(current->id, items, event->key() == Qt::Key_Right ? 1 : -1))
                display(*next, std::nullopt);
        return true;
    default:
        return false;
    }
}

void DetailWindow::performClose() {
    if (window)
        window->close();
}

void DetailWindow::prepare(const Item& item, const ItemList& list) {
    // Builds and fills the window without showing it.
    build();
    display(item, list);
}

void DetailWindow::show(const Item& item, const ItemList& list) {
    QElapsedTimer elapsed;
    elapsed.start();
    build();
    display(item, list);
    window->show();
    window->raise();
    window->activateWindow();
    // No editor has the focus when the window comes up.
    window->setFocus(Qt::OtherFocusReason);
    log(QStringLiteral("timing: detail display %1ms (%2)").arg(elapsed.elapsed()).arg(toString(item.kind)));
}

bool DetailWindow::step(int offset) {
    if (!current)
        return false;
    // Answers false without an item or a neighbour at that offset, leaving the display unchanged.
    const auto next = Archive::neighbor(current->id, items, offset);
    if (!next)
        return false;
    display(*next, std::nullopt);
    return true;
}

void DetailWindow::reloadIfShowing() {
    // A memo found gone stays up with what was typed into it until the user moves on.
    if (!isOpen() || !current || vanished)
        return;
    // The window's own focus counts, also while another window or application is in front. The content
    // stays under the user's typing, but a memo gone from under it is said so now, not at the next save.
    if (!dirty.isEmpty() || qobject_cast<InlineEditTextView*>(window->focusWidget())) {
        // Notes and stickies are never checked for being gone.
        if (!current->isNote() && !current->isSticky() && Store::isGone(*current))
            memoGone(true);
        return;
    }
    // The index's own records, shared rather than copied.
    const ItemList all = Store::loadAll();
    // The first record per id wins, so a later duplicate id in the index is ignored.
    QHash<QString, ItemRef> byID;
    for (auto it = all.begin(); it != all.end(); ++it)
        if (!byID.contains(it->id))
            byID.insert(it->id, it.ref());
    // The list keeps its order and drops items no longer in the index.
    ItemList fresh;
    for (const Item& item : std::as_const(items))
        if (auto found = byID.constFind(item.id); found != byID.constEnd())
            fresh.append(*found);
    items = fresh;
    if (auto found = byID.constFind(current->id); found != byID.constEnd()) {
        // Redisplays only when the stored item differs from the one shown.
        if (**found != *current)
            display(**found, std::nullopt);
        return;
    }
    // The current item has left the index: it is forgotten and the window closes.
    current.reset();
    performClose();
}
