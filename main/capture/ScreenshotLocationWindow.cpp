/*
 * A window that asks whether screenshots should be collected in one folder or left in the tool's
 * default folder (the Desktop where no untold tool is known). The constructor makes the controls
 * without a parent, and build() makes the window once and reparents them into it. prepare() reads
 * the current setting to pick the radios, and refresh() lays everything out top to bottom and sets
 * which controls are enabled. The action buttons call ScreenshotLocation::apply or restore between
 * the beforeChange and afterChange hooks. A folder is chosen through the desktop's portal or, as a
 * fallback and in the demo, through a Qt file dialog.
 */
#include "capture/ScreenshotLocationWindow.h"

#include "capture/Card.h"
#include "capture/DesktopScreenshotMover.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/AppStyle.h"
#include "platform/Dispatch.h"
#include "platform/FolderChooserPortal.h"
#include "platform/Geometry.h"
#include "platform/LinkButton.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QSortFilterProxyModel>

#include <algorithm>
#include <cmath>

namespace {

// Alpha is written as its 0–255 integer, the form Qt style sheets accept.
QString colorSheet(const QColor& color) {
    return QStringLiteral("color: rgba(%1,%2,%3,%4);")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

QColor systemOrange() {
    return QColor(255, 149, 0);
}

// The height a wrapping label needs for the given width, at most 200, in whole points.
int fittingHeight(QLabel* label, int width) {
    // Empty text takes no height, which refresh() relies on to shrink the gap under an empty
    // status line.
    if (label->text().isEmpty())
        return 0;
    return std::min(200, int(std::ceil(label->heightForWidth(width))));
}

QString demoLine() {
    return T(TODO_COPY("(데모: 가짜 설정에만 적었어요)"),
             TODO_COPY("(Demo: written to the fake setting only)"));
}

// In the demo the folder panel shows the way down to the data folder and what lies inside it.
class DemoFolderFilter : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    // In the demo this accepts folders inside the data folder and also every ancestor of it. For
    // example, with the data folder "/d/Demo", "/d" is shown so the user can get there, while
    // "/d/Other" is hidden.
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        auto* model = qobject_cast<QFileSystemModel*>(sourceModel());
        // Without a file system model as the source, nothing is filtered out.
        if (!model)
            return true;
        const QString path = model->filePath(model->index(row, 0, parent));
        return ScreenshotLocationWindow::shouldEnable(path) ||
               ScreenshotLocationWindow::isInside(dataDir(), path); // an ancestor on the way there
    }
};

} // namespace

// The controls start without a parent and are only placed by build(). The collect folder starts at
// the recommended folder until prepare() reads the setting.
ScreenshotLocationWindow::ScreenshotLocationWindow(QObject* parent) : QObject(parent) {
    chosenFolder = ScreenshotLocation::recommended();
    heading = new QLabel(T("스크린샷을 어디에 모을까요?", "Where should screenshots go?"));
    body = new QLabel(
        T("Orvalin을 쓰면 스크린샷이 많아져요. 한 폴더에 모아 두면 바탕화면이 깨끗해져요.",
          "With Orvalin you'll take more screenshots. Keeping them in one folder keeps your Desktop "
          "clean."));
    demoNote =
        new QLabel(T(TODO_COPY("데모예요. 진짜 스크린샷 설정과 바탕화면은 건드리지 않고, 데모 폴더 안의 가짜 "
                               "설정과 가짜 바탕화면으로 해 봐요."),
                     TODO_COPY("This is the demo. Your real screenshot setting and Desktop are untouched; it "
                               "uses a fake setting and a fake Desktop inside the demo folder.")));
    collectRadio = new QRadioButton(T("한 폴더에 모으기 (추천)", "Collect them in one folder (recommended)"));
    pathLabel = new CardLabel(QString());
    desktopRadio = new QRadioButton(T("바탕화면 그대로 두기", "Keep them on the Desktop"));
    moveBox = new QCheckBox;
    status = new QLabel;
    primary = new QPushButton;
    restoreButton = new QPushButton(T("원래 위치로 되돌리기", "Restore original location"));
}

ScreenshotLocationWindow::~ScreenshotLocationWindow() {
    // Deleting the window also deletes content and every control build() reparented into it.
    if (window) {
        delete window;
        return;
    }
    // Never built: the controls have no parent yet.
    for (QWidget* w : std::initializer_list<QWidget*>{heading, body, demoNote, collectRadio, pathLabel,
                                                      desktopRadio, moveBox, status, primary, restoreButton})
        delete w;
}

// Runs once. The fixed size here is a starting size; refresh() sets the real height every time it
// lays out.
void ScreenshotLocationWindow::build() {
    if (window)
        return;
    window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                      Qt::WindowCloseButtonHint);
    window->setWindowTitle(T("스크린샷 저장 위치", "Screenshot Location"));
    window->setFixedSize(520, 340);
    // The filter lets eventFilter see the window's Close and Hide events.
    window->installEventFilter(this);
    content = new FlippedView(QRect(0, 0, 520, 340), window);

    heading->setFont(CardStyle::systemFont(17, QFont::DemiBold));
    body->setFont(CardStyle::systemFont(13));
    body->setStyleSheet(colorSheet(CardStyle::secondaryLabelColor()));
    body->setWordWrap(true);
    demoNote->setFont(CardStyle::systemFont(12));
    demoNote->setStyleSheet(colorSheet(systemOrange()));
    demoNote->setWordWrap(true);
    pathLabel->setFont(CardStyle::systemFont(12.5));
    pathLabel->setColor(CardStyle::secondaryLabelColor());
    pathLabel->setElideMode(Qt::ElideMiddle);
    status->setFont(CardStyle::systemFont(12.5));
    status->setWordWrap(true);
    collectRadio->setFont(CardStyle::systemFont(13));
    desktopRadio->setFont(CardStyle::systemFont(13));
    moveBox->setFont(CardStyle::systemFont(13));
    primary->setFont(CardStyle::systemFont(13));
    restoreButton->setFont(CardStyle::systemFont(13));

    chooseButton = new LinkButton(T("다른 폴더 고르기…", "Choose another folder…"), this,
                                  &ScreenshotLocationWindow::chooseFolder);

    // The two radios are kept apart by hand: the sender turns on, the other off.
    collectRadio->setAutoExclusive(false);
    desktopRadio->setAutoExclusive(false);
    // Clicks go through radioChanged, which sets both radios, so the pair stays consistent even
    // when refresh() checks one by code.
    connect(collectRadio, &QRadioButton::clicked, this, [this] { radioChanged(collectRadio); });
    connect(desktopRadio, &QRadioButton::clicked, this, [this] { radioChanged(desktopRadio); });
    connect(moveBox, &QCheckBox::clicked, this, &ScreenshotLocationWindow::moveToggled);
    AppStyle::setDefault(primary);
    connect(primary, &QPushButton::clicked, this, &ScreenshotLocationWindow::primaryClicked);
    connect(restoreButton, &QPushButton::clicked, this, &ScreenshotLocationWindow::restoreClicked);
    // Esc closes the window as its close button does (in the first run: without a choice).
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    connect(escape, &QShortcut::activated, window, &QWidget::close);

    // Reparenting comes last, so from here on the window owns the controls and the destructor's
    // other branch no longer applies.
    for (QWidget* w :
         std::initializer_list<QWidget*>{heading, body, demoNote, collectRadio, pathLabel, chooseButton,
                                         desktopRadio, moveBox, status, primary, restoreButton})
        w->setParent(content);
}

void ScreenshotLocationWindow::show(Mode newMode) {
    prepare(newMode);
    // prepare() builds the window if needed, so it already exists when it is centred and shown.
    showCentered(window);
}

// Every opening starts over: applied and the last result are cleared, and the setting, default
// folder and Desktop screenshot count are read again.
void ScreenshotLocationWindow::prepare(Mode newMode) {
    mode = newMode;
    applied = false;
    lastResult.reset();
    build();

    const QString current = ScreenshotLocation::currentFolder();
    // Asked once: on some desktops it reads the screenshot tool's settings or catalog.
    const QString desktop = ScreenshotLocation::desktop();
    const QString recommended = ScreenshotLocation::recommended();
    // Cached so that oneRow(), the move box and rememberKept() compare against one reading of the
    // default folder.
    defaultFolder = desktop;
    const std::optional<QString> untold = ScreenshotLocation::untoldToolFolder();
    // Set only for a tool that cannot be told where to save. The Desktop row and the move box then
    // name that folder instead of the Desktop.
    toolFolderName = untold ? std::optional(ScreenshotLocation::displayPath(*untold)) : std::nullopt;
    desktopRadio->setText(toolFolderName
                              ? T(*toolFolderName + " 그대로 두기", "Keep them in " + *toolFolderName)
                              : T("바탕화면 그대로 두기", "Keep them on the Desktop"));
    const bool atDesktop = ScreenshotLocation::same(current, desktop);
    // When screenshots already go to the default folder, the collect row offers the recommended
    // folder; otherwise it shows the folder in force.
    chosenFolder = atDesktop ? recommended : current;
    desktopCount = int(DesktopScreenshotMover::candidates(desktop).size());

    const Store::State state = Store::loadState();
    // Where the tool's own folder is the recommended one (GNOME), both rows stand for it: the row chosen last
    // is the one shown.
    const bool oneFolder = ScreenshotLocation::same(desktop, recommended);
    // The first run always preselects collecting. In the menu the keep row is checked only after
    // an earlier choice that left the default in force. When both rows name one folder, the stored
    // flag decides which row was picked.
    const bool keepDesktop = mode == Mode::menu && state.screenshotLocationChosen == true && atDesktop &&
                             (!oneFolder || ScreenshotLocation::toolFolderKept());
    desktopRadio->setChecked(keepDesktop);
    collectRadio->setChecked(!keepDesktop);

    moveBox->setChecked(false);
    status->setText(QString());
    status->setStyleSheet(colorSheet(CardStyle::secondaryLabelColor()));
    refresh();
    log(QStringLiteral("screenshot location window: ") +
        (mode == Mode::firstRun ? QStringLiteral("first run") : QStringLiteral("menu")) +
        " current=" + current + " desktopScreenshots=" + QString::number(desktopCount) +
        (ScreenshotLocation::isFake() ? QStringLiteral(" [demo]") : QString()));
}

// True when an untold tool's folder is also the folder in the collect row, so both rows would name
// the same folder.
bool ScreenshotLocationWindow::oneRow() const {
    return toolFolderName && ScreenshotLocation::same(chosenFolder, defaultFolder);
}

ScreenshotLocation::Choice ScreenshotLocationWindow::choice() const {
    // The one row for the tool's own folder keeps that folder as the tool has it.
    if (oneRow())
        return ScreenshotLocation::Choice::desktop();
    return collectRadio->isChecked() ? ScreenshotLocation::Choice::collect(chosenFolder)
                                     : ScreenshotLocation::Choice::desktop();
}

void ScreenshotLocationWindow::refresh() {
    if (!window)
        return;
    // While both rows would name the tool's own folder, it has one row, which is chosen where either was.
    const bool single = oneRow();
    // When the rows merge, the only visible row is the collect row, so it takes over the check.
    if (single && desktopRadio->isChecked()) {
        desktopRadio->setChecked(false);
        collectRadio->setChecked(true);
    }
    desktopRadio->setVisible(!single);
    const bool collect = collectRadio->isChecked();
    heading->setGeometry(28, 22, 464, 24);

    const int bodyH = fittingHeight(body, 464);
    body->setGeometry(28, 52, 464, bodyH);
    // Controls are placed one after another down the window; y is the top of the next one.
    int y = 52 + bodyH + 10;

    const bool fake = ScreenshotLocation::isFake();
    demoNote->setVisible(fake);
    if (fake) {
        const int h = fittingHeight(demoNote, 464);
        demoNote->setGeometry(28, y, 464, h);
        y += h + 10;
    }
    y += 6;

    collectRadio->adjustSize();
    collectRadio->move(28, y);

    pathLabel->setText(ScreenshotLocation::displayPath(chosenFolder));
    pathLabel->setToolTip(QDir::cleanPath(chosenFolder));
    y += 24;
    chooseButton->adjustSize();
    // The label is as wide as its text but leaves room for the choose button within 444 points.
    // For example, a 120-point button limits the label to 312.
    const int pathW = std::min(pathLabel->sizeHint().width() + 4, 444 - chooseButton->width() - 12);
    pathLabel->setGeometry(48, y + 1, pathW, 17);
    // geometry().right() is one less than the right edge, hence the +1 before the 10-point gap.
    chooseButton->move(pathLabel->geometry().right() + 1 + 10, y);

    pathLabel->setColor(collect ? CardStyle::secondaryLabelColor() : CardStyle::tertiaryLabelColor());
    chooseButton->setEnabled(collect && !applied);

    if (!single) {
        y += 30;
        desktopRadio->adjustSize();
        desktopRadio->move(28, y);
    }

    const QString n = QString::number(desktopCount);
    moveBox->setText(toolFolderName ? T(*toolFolderName + "에 있는 스크린샷 " + n + "개도 옮기기",
                                        "Also move the " + n + " screenshots in " + *toolFolderName)
                                    : T("바탕화면에 있는 스크린샷 " + n + "개도 옮기기",
                                        "Also move the " + n + " screenshots on the Desktop"));
    // Offered only when they would move: not into the folder they already lie in.
    const bool offerMove = desktopCount != 0 && !ScreenshotLocation::same(chosenFolder, defaultFolder);
    moveBox->setVisible(offerMove);
    moveBox->setEnabled(collect && !applied);
    y += 32;
    if (offerMove) {
        moveBox->adjustSize();
        moveBox->move(28, y);
        y += 30;
    }

    const int statusH = fittingHeight(status, 464);
    status->setGeometry(28, y, 464, statusH);
    y += statusH;
    // The status line gets a larger gap below it only when it has text.
    y += statusH > 0 ? 12 : 4;
    y += 6;

    if (applied)
        primary->setText(T("완료", "Done"));
    else
        primary->setText(mode == Mode::menu ? T("저장", "Save") : T("시작하기", "Start"));
    const QSize primaryFit = primary->sizeHint();
    const int primaryW = std::max(primaryFit.width() + 12, 96);
    primary->setGeometry(498 - primaryW, y, primaryW, primaryFit.height());

    const Store::State state = Store::loadState();
    // Restore is shown only in the menu, only while an original is remembered, and only until this
    // opening applies a choice.
    const bool restoreShown = mode == Mode::menu && state.previousScreenshotLocationSaved == true && !applied;
    restoreButton->setVisible(restoreShown);
    const QSize restoreFit = restoreButton->sizeHint();
    restoreButton->setGeometry(22, y, restoreFit.width() + 12, restoreFit.height());

    collectRadio->setEnabled(!applied);
    desktopRadio->setEnabled(!applied);

    // The top edge stays where it is; the window grows or shrinks at the bottom.
    const int height = y + 32 + 18;
    window->setFixedSize(520, height);
    content->setGeometry(0, 0, 520, height);
    window->update();
}

void ScreenshotLocationWindow::radioChanged(QRadioButton* sender) {
    const bool toDesktop = sender == desktopRadio;
    desktopRadio->setChecked(toDesktop);
    collectRadio->setChecked(!toDesktop);
    // Moving makes no sense when keeping the default folder, so the box is cleared as well as
    // disabled.
    if (toDesktop)
        moveBox->setChecked(false);
    refresh();
}

void ScreenshotLocationWindow::moveToggled() {
    refresh();
}

// Both sides are made absolute and cleaned before comparing, so relative paths and "." or ".."
// parts are handled.
bool ScreenshotLocationWindow::isInside(const QString& path, const QString& root) {
    const QString p = QDir::cleanPath(QDir(path).absolutePath());
    const QString r = QDir::cleanPath(QDir(root).absolutePath());
    if (p == r)
        return true;
    // Whole components: "/data/Orvalin Demo2" is not inside "/data/Orvalin Demo".
    return p.startsWith(r.endsWith('/') ? r : r + '/');
}

// Outside the demo every folder may be chosen; in the demo only folders inside the data folder
// may.
bool ScreenshotLocationWindow::shouldEnable(const QString& path) {
    if (!ScreenshotLocation::isFake())
        return true;
    return isInside(path, dataDir());
}

void ScreenshotLocationWindow::chooseFolder() {
    const bool fake = ScreenshotLocation::isFake();
    // The demo's at its home; otherwise at the folder that holds the current choice, or at home where that
    // is not there (never the process's working folder, where a chooser given a missing folder opens).
    const QString current = QDir::cleanPath(chosenFolder);
    const QString holder = QFileInfo(current).path();
    // A relative choice, or one whose parent folder is gone, starts at home() instead.
    const QString start = !fake && QDir::isAbsolutePath(current) && QFileInfo(holder).isDir()
                              ? holder
                              : ScreenshotLocation::home();
    // The desktop's own chooser where it has one; the demo's keeps the choice inside its folder, which only
    // our own panel can.
    if (!fake) {
        if (!folderPortal)
            folderPortal = new FolderChooserPortal(this);
        QString parent;
        // Only on X11 can the portal be given a parent window, as "x11:" and the window id in hex;
        // elsewhere the parent stays empty.
        if (window && window->isVisible() && QGuiApplication::platformName() == u"xcb")
            parent = "x11:" + QString::number(window->winId(), 16);
        // The callback can arrive after this object is destroyed; the guarded pointer then turns
        // it into a no-op.
        QPointer<ScreenshotLocationWindow> self(this);
        folderPortal->choose(
            parent, T(TODO_COPY("스크린샷 폴더 고르기"), TODO_COPY("Choose a Screenshot Folder")),
            T("고르기", "Choose"), start, [self, start](const FolderChooserPortal::Outcome& outcome) {
                if (!self)
                    return;
                switch (outcome.kind) {
                case FolderChooserPortal::Outcome::Kind::chosen:
                    self->chose(outcome.folder);
                    break;
                case FolderChooserPortal::Outcome::Kind::cancelled:
                    break;
                // A missing portal falls back to the Qt dialog at the same start folder;
                // cancelling does nothing.
                case FolderChooserPortal::Outcome::Kind::unavailable:
                    log("screenshot location window: the desktop's folder chooser is not there (" +
                        outcome.reason + "), using our own");
                    self->openFolderPanel(start);
                    break;
                }
            });
        return;
    }
    openFolderPanel(start);
}

bool ScreenshotLocationWindow::folderChooserBusy() const {
    // False before any portal has been made.
    return folderPortal && folderPortal->busy();
}

void ScreenshotLocationWindow::openFolderPanel(const QString& start) {
    const bool fake = ScreenshotLocation::isFake();
    const bool sheet = window && window->isVisible();
    // With the window visible the dialog is its window-modal child; otherwise it blocks the whole
    // application. It deletes itself when closed.
    auto* panel = new QFileDialog(sheet ? window : nullptr);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setLabelText(QFileDialog::Accept, T("고르기", "Choose"));
    panel->setDirectory(start);
    if (fake) {
        // Our own panel, so that folders outside the demo folder can be kept out of it.
        panel->setOption(QFileDialog::DontUseNativeDialog, true);
        panel->setProxyModel(new DemoFolderFilter(panel));
        panel->setWindowTitle(T(TODO_COPY("데모에서는 데모 폴더 안에서만 고를 수 있어요"),
                                TODO_COPY("In the demo you can only choose inside the demo folder")));
    }
    panel->setWindowModality(sheet ? Qt::WindowModal : Qt::ApplicationModal);
    QPointer<ScreenshotLocationWindow> self(this);
    // fileSelected fires only when the dialog is accepted, and the guard covers a dialog outliving
    // this object.
    connect(panel, &QFileDialog::fileSelected, panel, [self](const QString& folder) {
        if (self && !folder.isEmpty())
            self->chose(folder);
    });
    panel->open();
}

// Any chosen folder switches to collecting, since only the collect row names a folder.
void ScreenshotLocationWindow::chose(const QString& folder) {
    if (!shouldEnable(folder))
        return; // typed by hand past the demo's filter
    chosenFolder = folder;
    collectRadio->setChecked(true);
    desktopRadio->setChecked(false);
    refresh();
    log(QStringLiteral("screenshot location window: chose folder ") + folder);
}

void ScreenshotLocationWindow::primaryClicked() {
    // After a successful apply the button reads Done and only closes the window.
    if (applied) {
        if (window)
            window->close();
        return;
    }
    const bool collect = collectRadio->isChecked();
    // lastAction is set before beforeChange, so the hook can tell which action is about to run.
    lastAction = collect ? Action::applyCollect : Action::applyDesktop;
    if (beforeChange)
        beforeChange();
    // A checked but hidden move box does not count, for example after the chosen folder became the
    // default folder.
    const bool move = moveBox->isChecked() && collect && !moveBox->isHidden();
    const ScreenshotLocation::ApplyResult result = ScreenshotLocation::apply(choice(), move);
    if (afterChange)
        afterChange();
    lastResult = result;

    // applied stays false here, so the controls remain enabled for another try.
    if (result.writeFailed) {
        // Nothing was changed: say so, and leave the choice open for another try.
        status->setText(T(TODO_COPY("스크린샷 위치를 저장하지 못했어요. 바뀐 건 없어요."),
                          TODO_COPY("Couldn’t save the screenshot location. Nothing was changed.")));
        status->setStyleSheet(colorSheet(CardStyle::systemRed()));
        refresh();
        return;
    }

    applied = true;
    // Keeping the default folder is remembered, so that the next opening can pick the right row
    // when both rows name one folder.
    rememberKept(!collect);
    QStringList lines;
    if (collect) {
        const QString p = ScreenshotLocation::displayPath(result.folder);
        lines << T(TODO_COPY("저장했어요. 이제 스크린샷은 " + p + "에 모여요."),
                   TODO_COPY("Saved. Screenshots now go to " + p + "."));
        if (result.moved > 0) {
            const QString n = QString::number(result.moved);
            lines << T(n + "개를 옮겼어요", "Moved " + n);
        }
        if (result.moveFailed > 0) {
            const QString n = QString::number(result.moveFailed);
            lines << T(TODO_COPY(n + "개는 옮기지 못했어요"), TODO_COPY("Couldn’t move " + n));
        }
    } else if (toolFolderName) {
        lines << T(TODO_COPY(*toolFolderName + " 그대로 둘게요."),
                   TODO_COPY("Screenshots stay in " + *toolFolderName + "."));
    } else {
        lines << T(TODO_COPY("바탕화면 그대로 둘게요."), TODO_COPY("Screenshots stay on the Desktop."));
    }
    if (ScreenshotLocation::isFake())
        lines << demoLine();
    status->setText(lines.join('\n'));
    status->setStyleSheet(colorSheet(CardStyle::secondaryLabelColor()));
    refresh();
}

void ScreenshotLocationWindow::restoreClicked() {
    lastAction = Action::restore;
    if (beforeChange)
        beforeChange();
    const std::optional<QString> restored = ScreenshotLocation::restore();
    if (afterChange)
        afterChange();
    // A failed restore changes nothing on screen; restore() has already logged it.
    if (!restored)
        return;
    // Read again because desktop() uses the remembered original while one is saved, and restore()
    // has just cleared it.
    defaultFolder = ScreenshotLocation::desktop();
    const bool desktop = ScreenshotLocation::same(*restored, defaultFolder);
    rememberKept(desktop);
    // If the restored folder is the default, the collect row goes back to suggesting the
    // recommended folder.
    chosenFolder = desktop ? ScreenshotLocation::recommended() : *restored;
    desktopRadio->setChecked(desktop);
    collectRadio->setChecked(!desktop);
    const QString p = ScreenshotLocation::displayPath(*restored);
    QString text = T(TODO_COPY("원래 위치(" + p + ")로 되돌렸어요."),
                     TODO_COPY("Restored the original location (" + p + ")."));
    if (ScreenshotLocation::isFake())
        text += '\n' + demoLine();
    status->setText(text);
    status->setStyleSheet(colorSheet(CardStyle::secondaryLabelColor()));
    refresh();
}

void ScreenshotLocationWindow::rememberKept(bool kept) {
    // A substitute setting (renders, self-test, demo) keeps nothing beside it.
    if (ScreenshotLocation::storeOverride || ScreenshotLocation::isFake())
        return;
    // True is stored only when keeping the default and the default is also the recommended folder;
    // any other case clears the flag.
    ScreenshotLocation::setToolFolderKept(
        kept && ScreenshotLocation::same(defaultFolder, ScreenshotLocation::recommended()));
}

void ScreenshotLocationWindow::windowWillClose() {
    // Only a first-run window closed without applying counts as a decision to keep things as they
    // are.
    if (mode != Mode::firstRun || applied)
        return;
    if (Store::loadState().screenshotLocationChosen == true)
        return;
    // Marked as chosen so that the first-run window is not shown again. The setting itself is left
    // untouched.
    Store::updateState([](Store::State& state) { state.screenshotLocationChosen = true; });
    log(QStringLiteral(
        "screenshot location window: first-run window closed without changes (won't ask again; menu "
        "item stays)"));
}

bool ScreenshotLocationWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window && event->type() == QEvent::Close)
        windowWillClose();
    // onHidden is called on a later main-thread turn, once the hide has finished, so the window
    // already reads as not visible.
    if (watched == window && event->type() == QEvent::Hide && onHidden) {
        // After the hide has finished: whoever is told asks whether the window is still visible.
        QPointer<ScreenshotLocationWindow> self(this);
        Dispatch::onMain([self] {
            if (self && self->onHidden)
                self->onHidden();
        });
    }
    // Events are never swallowed: closing and hiding go ahead after the bookkeeping.
    return QObject::eventFilter(watched, event);
}
