/*
 * Drives the import window through its phases. show() builds the widgets once, centres the window
 * and reads the folder list on the AppleScript queue. apply() turns that listing into checkbox
 * rows, and startImport() runs NotesImporter::run on the same queue, posting progress and the
 * outcome back to the main thread. Every visible state change goes through set(), which decides
 * what shows and what is enabled. Background closures reach the window only through a QPointer, so
 * a window destroyed meanwhile drops the result, and the shared cancel flag is how Cancel and the
 * destructor reach a running import.
 */
#include "imports/NotesImportWindow.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "foundation/Store.h"
#include "imports/NotesAppleScriptSource.h"
#include "imports/NotesImporter.h"
#include "platform/AppStyle.h"
#include "platform/Dispatch.h"
#include "platform/Geometry.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>

#include <algorithm>

namespace {

// The window is fixed at this size; the layout rectangles below give y counted up from the bottom
// of contentHeight.
constexpr int contentWidth = 460;
constexpr int contentHeight = 420;
// Height of each folder row; rows stack downward at row * rowHeight inside the table.
constexpr int rowHeight = 26;

// Converts a rectangle measured from the bottom-left to widget coordinates within the 420-high
// content. For example, the hint at y 360 with height 40 reaches 400 of the 420, so it sits
// nearest the top.
QRect frame(int x, int y, int w, int h) {
    return fromBottomLeft(QRect(x, y, w, h), contentHeight);
}

// Builds a style-sheet colour rule with alpha as the 0–255 integer that QColor::alpha() returns;
// secondaryLabel gives rgba(0,0,0,128).
QString colorSheet(const QColor& color) {
    return QStringLiteral("color: rgba(%1,%2,%3,%4);")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

// Label tints are black at partial alpha: 128 of 255 for secondary text, and 66 for the folder
// counts.
const QColor secondaryLabel(0, 0, 0, 128);
const QColor tertiaryLabel(0, 0, 0, 66);
const QColor systemRed(255, 59, 48);
const QColor windowBackground(236, 236, 236);

QString failedText() {
    return TODO_COPY(QStringLiteral("애플 메모를 읽지 못했어요. 잠시 뒤 다시 해 주세요."));
}

// Only the AppleScript source may have launched Notes, so only then is Notes asked to quit
// afterwards; a fixture source fails this cast.
bool isAppleScript(const std::shared_ptr<NotesSource>& source) {
    return dynamic_cast<AppleScriptNotesSource*>(source.get()) != nullptr;
}

} // namespace

// Starts with the AppleScript source, which a caller may replace before show(). The controls are
// made here without a parent and are placed only in build(), so the destructor must free them
// itself when build() never ran.
NotesImportWindow::NotesImportWindow(QObject* parent)
    : QObject(parent), source(std::make_shared<AppleScriptNotesSource>()) {
    table = new QWidget;
    syncBox = new QCheckBox(T(QStringLiteral("새로 쓰거나 고친 메모도 계속 가져오기"),
                              TODO_COPY(QStringLiteral("Keep importing new and edited notes"))));
    importButton = new QPushButton(T(QStringLiteral("가져오기"), TODO_COPY(QStringLiteral("Import"))));
    cancelButton = new QPushButton(T(QStringLiteral("취소"), QStringLiteral("Cancel")));
    finishButton = new QPushButton;
    status = new QLabel;
    scroll = new QScrollArea;
}

NotesImportWindow::~NotesImportWindow() {
    // An import still running stops at its next look at the flag.
    cancelFlag->store(true);
    // Once built, every control descends from window, so deleting window frees them all.
    if (window) {
        delete window;
        return;
    }
    // Never built: the controls have no parent yet (the table belongs to the scroll view).
    scroll->setWidget(table);
    // Each unparented control is deleted once; the table goes with scroll, because setWidget has
    // just handed it over.
    for (QWidget* w :
         std::initializer_list<QWidget*>{syncBox, importButton, cancelButton, finishButton, status, scroll})
        delete w;
}

void NotesImportWindow::build() {
    // build() runs its body only once: show() calls it every time, and the widgets are kept while
    // the window is closed.
    if (window)
        return;
    // A top-level window that shows only a title and a close button, because CustomizeWindowHint
    // limits it to the hints named.
    window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                      Qt::WindowCloseButtonHint);
    window->setWindowTitle(
        T(QStringLiteral("애플 메모 가져오기"), TODO_COPY(QStringLiteral("Import from Apple Notes"))));
    window->setFixedSize(contentWidth, contentHeight);
    // content is a FlippedView the size of the window; every control below becomes its child.
    content = new FlippedView(QRect(0, 0, contentWidth, contentHeight), window);
    QPalette palette = content->palette();
    palette.setColor(QPalette::Window, windowBackground);
    content->setPalette(palette);
    content->setAutoFillBackground(true);

    auto* hint = new QLabel(
        T(QStringLiteral("가져올 폴더를 골라 주세요. 비밀번호를 건 메모와 메모 속 사진은 가져오지 않아요."),
          TODO_COPY(QStringLiteral("Choose the folders to import. Locked notes and pictures "
                                   "inside notes aren’t imported."))),
        content);
    hint->setWordWrap(true);
    hint->setFont(AppStyle::font(13));
    hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    hint->setGeometry(frame(24, 360, 412, 40));

    // The scroll area spans y 150 to 350 from the bottom, between the sync box and the hint.
    scroll->setParent(content);
    scroll->setGeometry(frame(24, 150, 412, 200));
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::StyledPanel);
    // The scroll area does not size the table: reloadTable sets its height to rows × 26. The
    // scroll bar appears once that exceeds the 200-high view, for example at 8 folders (208).
    scroll->setWidgetResizable(false);
    table->resize(400, 0);
    scroll->setWidget(table);
    // The table's own background, white as a list's is, also below its last row.
    QPalette list = scroll->viewport()->palette();
    list.setColor(QPalette::Window, Qt::white);
    scroll->viewport()->setPalette(list);
    scroll->viewport()->setAutoFillBackground(true);
    table->setPalette(list);
    table->setAutoFillBackground(true);

    syncBox->setParent(content);
    syncBox->setFont(AppStyle::font(13));
    syncBox->setGeometry(frame(22, 118, 412, 20));
    // Sync counts as on until the user has chosen; apply() reads the stored value again after each
    // listing.
    syncBox->setChecked(Store::loadState().notesSync.value_or(true));
    // clicked fires only on user clicks, not on setChecked, so restoring the stored value here and
    // in apply() never writes it back.
    connect(syncBox, &QCheckBox::clicked, this, &NotesImportWindow::syncToggled);

    status->setParent(content);
    status->setWordWrap(true);
    status->setFont(AppStyle::font(12));
    status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status->setStyleSheet(colorSheet(secondaryLabel));
    status->setGeometry(frame(24, 58, 412, 48));

    cancelButton->setParent(content);
    cancelButton->setFont(AppStyle::font(13));
    cancelButton->setGeometry(frame(252, 16, 90, 32));
    connect(cancelButton, &QPushButton::clicked, this, &NotesImportWindow::cancel);

    importButton->setParent(content);
    importButton->setFont(AppStyle::font(13));
    // Import sits at the bottom right beside Cancel; finishButton takes exactly the same place,
    // and set() shows one or the other.
    importButton->setGeometry(frame(346, 16, 96, 32));
    connect(importButton, &QPushButton::clicked, this, &NotesImportWindow::startImport);

    finishButton->setParent(content);
    finishButton->setFont(AppStyle::font(13));
    finishButton->setGeometry(frame(346, 16, 96, 32));
    finishButton->hide();
    connect(finishButton, &QPushButton::clicked, this, &NotesImportWindow::closeWindow);

    // Return presses the visible Import or Done/Close button, Escape the Cancel button.
    AppStyle::setDefault(importButton);
    AppStyle::setDefault(finishButton);
    // Escape acts only while Cancel is visible and enabled, so in done or denied, when only
    // finishButton shows, Escape does nothing.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    connect(escape, &QShortcut::activated, this, [this] {
        if (cancelButton->isVisible() && cancelButton->isEnabled())
            cancelButton->click();
    });

    // Draws rows for whatever folders already holds, which may be none before the first listing.
    reloadTable();
}

void NotesImportWindow::show() {
    build();
    showCentered(window);
    // Every show() reads the folders afresh, so reopening goes back to loading and recomputes the
    // choices when the new listing arrives.
    loadFolders();
}

// The single place that changes phase: the status text, its red or grey tint, and which controls
// are enabled or shown all follow from it. Importing disables Import, the table and the sync box
// but leaves Cancel usable. Done and denied swap Import and Cancel for the finish button. Failed
// keeps both buttons, with Import disabled, so the user can only cancel.
void NotesImportWindow::set(Phase newPhase, const QString& text) {
    phase = newPhase;
    status->setText(text);
    const bool alarm = phase == Phase::denied || phase == Phase::failed;
    status->setStyleSheet(colorSheet(alarm ? systemRed : secondaryLabel));
    importButton->setEnabled(phase == Phase::choosing);
    table->setEnabled(phase == Phase::choosing);
    syncBox->setEnabled(phase != Phase::importing);
    if (phase == Phase::done || phase == Phase::denied) {
        finishButton->setText(phase == Phase::done ? T(QStringLiteral("완료"), QStringLiteral("Done"))
                                                   : T(QStringLiteral("닫기"), QStringLiteral("Close")));
        finishButton->show();
        cancelButton->hide();
        importButton->hide();
    } else {
        finishButton->hide();
        cancelButton->show();
        importButton->show();
    }
}

// Lets window renders put the window in any phase without running a listing or an import.
void NotesImportWindow::setPhaseForRender(Phase newPhase, const QString& text) {
    set(newPhase, text);
}

void NotesImportWindow::loadFolders() {
    set(Phase::loading,
        T(QStringLiteral("폴더를 읽는 중이에요"), TODO_COPY(QStringLiteral("Reading folders…"))));
    // The closure copies the source pointer, so replacing source later does not touch a listing
    // already queued.
    const std::shared_ptr<NotesSource> from = source;
    // A QPointer, not this, crosses threads; it is checked only back on the main thread, where the
    // window may have been destroyed meanwhile.
    QPointer<NotesImportWindow> weak(this);
    appleScriptQueue().async([from, weak] {
        // Taken before Notes is asked anything, so quitIfWeLaunched can tell whether this read
        // started Notes.
        const bool wasRunning = AppleScriptNotesSource::isRunning();
        Listing outcome;
        try {
            // Only a NotesError becomes an outcome; other exceptions are not caught here.
            outcome = from->folders();
        } catch (const NotesError& error) {
            outcome = error;
        }
        // Notes is quit even after an error, and before the result is posted to the main thread.
        if (isAppleScript(from))
            AppleScriptNotesSource::quitIfWeLaunched(wasRunning);
        Dispatch::onMain([weak, outcome] {
            if (weak)
                weak->apply(outcome);
        });
    });
}

void NotesImportWindow::apply(const Listing& outcome) {
    // A denial ends in a phase with a Close button and the settings hint. Any other error keeps
    // Cancel and shows a try-again message. Neither fills the table.
    if (const auto* error = std::get_if<NotesError>(&outcome)) {
        if (error->isDenied()) {
            set(Phase::denied, NotesImporter::deniedText());
            log(QStringLiteral("notes import: Notes access denied"));
        } else {
            set(Phase::failed, failedText());
            log(QStringLiteral("notes import: folders failed ") + error->description());
        }
        return;
    }
    folders = std::get<QList<NoteFolder>>(outcome);
    const Store::State state = Store::loadState();
    checked.clear();
    // The saved choice is restored only once an import has completed before, which is when a last
    // sync time exists; until then every folder starts checked. Saved ids of folders no longer
    // listed simply drop out of checked.
    if (state.notesFolderIds && state.notesLastSync) {
        for (const NoteFolder& folder : std::as_const(folders))
            if (state.notesFolderIds->contains(folder.id))
                checked.insert(folder.id);
    } else {
        for (const NoteFolder& folder : std::as_const(folders))
            checked.insert(folder.id);
    }
    syncBox->setChecked(state.notesSync.value_or(true));
    reloadTable();
    set(Phase::choosing, folders.isEmpty() ? TODO_COPY(QStringLiteral("메모 폴더가 없어요")) : QString());
    log(QStringLiteral("notes import: ") + QString::number(folders.size()) +
        QStringLiteral(" folders listed"));
}

// Builds one row: a checkbox with the folder name and the note count right-aligned. The row index
// is stored in the checkbox's tag property, which folderToggled reads back to find the folder.
QWidget* NotesImportWindow::viewFor(int row) {
    const NoteFolder& folder = folders.at(row);
    auto* view = new QWidget;
    view->resize(400, rowHeight);
    auto* box = new QCheckBox(shownText(folder.name), view);
    box->setFont(AppStyle::font(13));
    box->setProperty("tag", row);
    box->setChecked(checked.contains(folder.id));
    box->setGeometry(fromBottomLeft(QRect(8, 3, 320, 20), rowHeight));
    // The raw box pointer is safe to capture here because the connection is removed when
    // reloadTable deletes the row and its checkbox.
    connect(box, &QCheckBox::clicked, this, [this, box] { folderToggled(box); });
    auto* count = new QLabel(QString::number(folder.count), view);
    count->setFont(AppStyle::digitsFont(11));
    count->setStyleSheet(colorSheet(tertiaryLabel));
    count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    count->setGeometry(fromBottomLeft(QRect(330, 5, 56, 15), rowHeight));
    return view;
}

void NotesImportWindow::reloadTable() {
    // Rows are not reused: every reload makes them afresh.
    for (QWidget* old : table->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        delete old;
    for (int row = 0; row < numberOfRows(); ++row) {
        QWidget* view = viewFor(row);
        view->setParent(table);
        view->move(0, row * rowHeight);
        view->show();
    }
    // With no folders the table is 0 high, and the white viewport shows through.
    table->resize(400, std::max(numberOfRows() * rowHeight, 0));
}

void NotesImportWindow::folderToggled(QCheckBox* sender) {
    // A tag outside the current folders is ignored rather than used as an index.
    const int row = sender->property("tag").toInt();
    if (row < 0 || row >= folders.size())
        return;
    if (sender->isChecked())
        checked.insert(folders.at(row).id);
    else
        checked.remove(folders.at(row).id);
}

void NotesImportWindow::syncToggled() {
    const bool on = syncBox->isChecked();
    // The sync choice is saved at once, whether or not an import follows.
    Store::updateState([on](Store::State& state) { state.notesSync = on; });
    log(QStringLiteral("notes sync ") + (on ? QStringLiteral("on") : QStringLiteral("off")));
}

void NotesImportWindow::startImport() {
    // Clicks or Return presses outside choosing do nothing, which covers repeats during an import.
    if (phase != Phase::choosing)
        return;
    QList<NoteFolder> chosen;
    // The folders to import keep the listing order, not the order in which they were clicked.
    for (const NoteFolder& folder : std::as_const(folders))
        if (checked.contains(folder.id))
            chosen.append(folder);
    QStringList ids;
    QMap<QString, QString> names;
    for (const NoteFolder& folder : std::as_const(chosen)) {
        ids.append(folder.id);
        names.insert(folder.id, folder.name);
    }
    const bool keepSyncing = syncBox->isChecked();
    QSet<QString> previous;
    // The choice and the sync setting are saved first, even when nothing is chosen; previous
    // captures which folders had already been imported before this run.
    Store::updateState([&](Store::State& state) {
        const QStringList imported = state.notesImportedFolders.value_or(QStringList());
        previous = QSet<QString>(imported.begin(), imported.end());
        state.notesFolderIds = ids;
        state.notesFolderNames = names;
        state.notesSync = keepSyncing;
    });
    // With nothing chosen the window stays in choosing with a prompt, though the empty choice has
    // been saved.
    if (chosen.isEmpty()) {
        set(Phase::choosing, TODO_COPY(QStringLiteral("가져올 폴더를 하나 이상 골라 주세요")));
        return;
    }
    // Folders never imported before are passed as initial, so their new notes are flagged as
    // first-import notes. total sums the listed counts for the progress line; for example, chosen
    // counts of 10 and 5, where the 5-note folder was imported before, give a total of 15 and one
    // initial folder.
    QSet<QString> initial;
    int total = 0;
    for (const NoteFolder& folder : std::as_const(chosen)) {
        if (!previous.contains(folder.id))
            initial.insert(folder.id);
        total += folder.count;
    }
    // Each import gets a fresh flag that its closure holds, so cancelling a later import never
    // touches an earlier run, and the reverse.
    cancelFlag = std::make_shared<std::atomic_bool>(false);
    set(Phase::importing, NotesImporter::progressText(0, total));
    // One time stamp for the whole import, taken from the replaceable clock, used for the items
    // and as the last sync time.
    const QDateTime at = now();

    const std::shared_ptr<NotesSource> from = source;
    const std::shared_ptr<std::atomic_bool> flag = cancelFlag;
    QPointer<NotesImportWindow> weak(this);
    appleScriptQueue().async([from, chosen, initial, at, flag, weak] {
        const bool wasRunning = AppleScriptNotesSource::isRunning();
        std::optional<NotesImportResult> result;
        std::optional<NotesError> failure;
        try {
            result = NotesImporter::run(
                *from, chosen, initial, std::nullopt, at,
                [weak](int done, int total) {
                    // Progress is posted to the main thread for each note and written straight to
                    // the label, without changing the phase.
                    Dispatch::onMain([weak, done, total] {
                        if (weak)
                            weak->status->setText(NotesImporter::progressText(done, total));
                    });
                },
                [flag] { return flag->load(); });
        } catch (const NotesError& error) {
            failure = error;
        }
        if (isAppleScript(from))
            AppleScriptNotesSource::quitIfWeLaunched(wasRunning);
        // The result and the failure are captured by value; at most one of them is set.
        Dispatch::onMain([weak, result, failure, at] {
            if (!weak)
                return;
            if (failure) {
                if (failure->isDenied()) {
                    weak->set(Phase::denied, NotesImporter::deniedText());
                } else {
                    weak->set(Phase::failed, failedText());
                    log(QStringLiteral("notes import: failed ") + failure->description());
                }
                return;
            }
            // A cancelled import records only the folders it finished, and leaves the last sync time alone:
            // the folders it never read are still to be imported in full.
            Store::updateState([&](Store::State& state) {
                // Merges the finished folders into the sorted, duplicate-free list of imported
                // folders, so a folder counts as initial only on its first import.
                QStringList imported = state.notesImportedFolders.value_or(QStringList());
                for (const QString& id : result->finishedFolders)
                    if (!imported.contains(id))
                        imported.append(id);
                std::sort(imported.begin(), imported.end());
                state.notesImportedFolders = imported;
                if (!result->cancelled)
                    state.notesLastSync = isoString(at);
            });
            // A cancelled import also ends in done, showing the counts it reached.
            weak->set(Phase::done, NotesImporter::doneText(*result));
            log(QStringLiteral("notes import: +") + QString::number(result->new_) + QStringLiteral(" new, ") +
                QString::number(result->updated) + QStringLiteral(" updated, ") +
                QString::number(result->unchanged) + QStringLiteral(" unchanged, ") +
                QString::number(result->locked) + QStringLiteral(" locked skipped"));
            // onImported runs only after the state has been updated, so it sees the new import
            // record.
            if (weak->onImported)
                weak->onImported();
        });
    });
}

// Cancel only raises the flag; the import runs on until its next check, and its result is still
// recorded after the window closes.
void NotesImportWindow::cancel() {
    if (phase == Phase::importing)
        cancelFlag->store(true);
    // The window is closed, not deleted, so build() need not run again on the next show().
    if (window)
        window->close();
}

void NotesImportWindow::closeWindow() {
    // Used by the Done and Close buttons; unlike cancel() it never touches the flag.
    if (window)
        window->close();
}
