/*
 * Runs the import of Stickies notes in a small window. The constructor makes the controls without
 * a parent. build() makes the window once, adopts and places the controls and connects them.
 * show() builds, centres the window and starts load(). load() and startImport() do their work on a
 * background thread and hand the result back through Dispatch::onMain. A QPointer drops that
 * result if this object is gone by then. setPhase() is the one place that decides which buttons
 * show, which are enabled and the status colour.
 */
#include "imports/StickiesImportWindow.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "imports/StickiesImporter.h"
#include "platform/AppStyle.h"
#include "platform/Dispatch.h"
#include "platform/Geometry.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QWidget>

namespace {

// The fixed window size; contentHeight is also what place() passes to fromBottomLeft for every
// frame, so changing it moves every control.
constexpr int contentWidth = 440;
constexpr int contentHeight = 250;

// Alpha goes out as a fraction from 0 to 1, so secondaryLabel's 128 of 255 becomes about 0.5.
QString colorSheet(const QColor& color) {
    return QStringLiteral("color: rgba(%1, %2, %3, %4);")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF());
}

const QColor secondaryLabel(0, 0, 0, 128);
const QColor systemRed(255, 59, 48);

const QString failedText = TODO_COPY(QStringLiteral("스티커 메모를 읽지 못했어요. 잠시 뒤 다시 해 주세요."));

} // namespace

StickiesImportWindow::StickiesImportWindow(QObject* parent) : QObject(parent) {
    intro =
        new QLabel(T(TODO_COPY(QStringLiteral("스티커 앱의 메모를 가져와요. 메모 속 사진도 같이 가져와요.")),
                     TODO_COPY(QStringLiteral("Imports your Stickies notes, pictures included."))));
    countLabel = new QLabel;
    syncBox = new QCheckBox(T(QStringLiteral("새로 쓰거나 고친 스티커도 계속 가져오기"),
                              TODO_COPY(QStringLiteral("Keep importing new and edited stickies"))));
    status = new QLabel;
    cancelButton = new QPushButton(T(QStringLiteral("취소"), QStringLiteral("Cancel")));
    importButton = new QPushButton(T(QStringLiteral("가져오기"), TODO_COPY(QStringLiteral("Import"))));
    finishButton = new QPushButton(T(QStringLiteral("완료"), QStringLiteral("Done")));
}

// Once built, the window is the parent of every control and deleting it deletes them too, so
// returning here keeps them from being deleted twice.
StickiesImportWindow::~StickiesImportWindow() {
    if (window) {
        delete window;
        return;
    }
    // Never built: the controls have no parent yet.
    for (QWidget* w : std::initializer_list<QWidget*>{intro, countLabel, syncBox, status, cancelButton,
                                                      importButton, finishButton})
        delete w;
}

QString StickiesImportWindow::countText(int n) {
    return T(TODO_COPY(QStringLiteral("스티커 ") + QString::number(n) + QStringLiteral("개")),
             TODO_COPY(QString::number(n) + QStringLiteral(" stickies")));
}

QString StickiesImportWindow::failedCountText(int n) {
    return T(TODO_COPY(QStringLiteral("스티커 ") + QString::number(n) + QStringLiteral("개는 읽지 못했어요")),
             TODO_COPY(QString::number(n) + QStringLiteral(" couldn’t be read")));
}

// Safe to call again: a second show() reuses the window and its controls as they are.
void StickiesImportWindow::build() {
    if (window)
        return;
    window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                      Qt::WindowCloseButtonHint);
    window->setObjectName(QStringLiteral("stickiesImportWindow"));
    window->setWindowTitle(T(QStringLiteral("스티커 메모 가져오기"), QStringLiteral("Import Stickies")));
    window->setFixedSize(contentWidth, contentHeight);

    const auto place = [&](QWidget* w, const QRect& frame) {
        w->setParent(window);
        w->setGeometry(fromBottomLeft(frame, contentHeight));
    };
    intro->setFont(AppStyle::font(13));
    intro->setWordWrap(true);
    intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(intro, QRect(24, 190, 392, 40));
    countLabel->setFont(AppStyle::font(13, QFont::Medium));
    place(countLabel, QRect(24, 158, 392, 20));
    syncBox->setFont(AppStyle::font(13));
    // Checked unless the stored setting is false.
    syncBox->setChecked(Store::loadState().stickiesSync != false);
    place(syncBox, QRect(22, 126, 392, 20));
    status->setFont(AppStyle::font(12));
    status->setWordWrap(true);
    status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(status, QRect(24, 60, 392, 52));
    for (QPushButton* button : {cancelButton, importButton, finishButton}) {
        button->setFont(AppStyle::font(13));
        button->setAutoDefault(false);
    }
    // Import and the finish button share one frame; setPhase always shows exactly one of them.
    place(cancelButton, QRect(232, 16, 96, 32));
    place(importButton, QRect(326, 16, 96, 32));
    place(finishButton, QRect(326, 16, 96, 32));

    connect(syncBox, &QCheckBox::clicked, this, &StickiesImportWindow::syncToggled);
    connect(cancelButton, &QPushButton::clicked, this, &StickiesImportWindow::close);
    connect(importButton, &QPushButton::clicked, this, &StickiesImportWindow::startImport);
    connect(finishButton, &QPushButton::clicked, this, &StickiesImportWindow::close);

    // Escape belongs to Cancel, Return to Import or, at the end, to the finish button.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    // In the done and denied phases Cancel is hidden, so Escape does nothing there and the window
    // is closed with the finish button.
    connect(escape, &QShortcut::activated, this, [this] {
        if (cancelButton->isVisible() && cancelButton->isEnabled())
            close();
    });
    // Both are made default; only the visible one of the two can take Return.
    AppStyle::setDefault(importButton);
    AppStyle::setDefault(finishButton);
    // Reapplies the current phase and status text to the newly set-up controls, so their
    // visibility and colour match before the window first shows.
    setPhase(phase, status->text());
}

// build() must come first, since window is null until then; load() then recounts on every show.
void StickiesImportWindow::show() {
    build();
    showCentered(window);
    load();
}

// Called without a text, this clears the status line, as apply() does after a good count. Import
// is enabled only while choosing with at least one sticky. The sync box is locked while importing.
void StickiesImportWindow::setPhase(Phase newPhase, const QString& statusText) {
    phase = newPhase;
    status->setText(statusText);
    const bool ordinary = phase == Phase::loading || phase == Phase::choosing || phase == Phase::importing ||
                          phase == Phase::failed;
    cancelButton->setHidden(!ordinary);
    importButton->setHidden(!ordinary);
    importButton->setEnabled(phase == Phase::choosing && count > 0);
    finishButton->setHidden(ordinary);
    finishButton->setText(phase == Phase::denied ? T(QStringLiteral("닫기"), QStringLiteral("Close"))
                                                 : T(QStringLiteral("완료"), QStringLiteral("Done")));
    syncBox->setEnabled(phase != Phase::importing);
    const bool red = phase == Phase::denied || phase == Phase::failed;
    status->setStyleSheet(colorSheet(red ? systemRed : secondaryLabel));
}

// The listing runs on a background thread; apply() runs on the main thread only if this object
// still exists.
void StickiesImportWindow::load() {
    setPhase(Phase::loading, TODO_COPY(QStringLiteral("스티커를 세는 중이에요")));
    const QString folder = StickiesConfig::folder();
    QPointer<StickiesImportWindow> self(this);
    Dispatch::inBackground([self, folder] {
        auto listing = std::make_shared<StickiesOutcome<QList<StickyFile>>>(StickiesParse::list(folder));
        Dispatch::onMain([self, listing] {
            if (self)
                self->apply(*listing);
        });
    });
}

// A missing folder counts as zero stickies: the phase is choosing, but Import stays disabled
// because count is 0. A failed listing leaves count and countLabel as they were.
void StickiesImportWindow::apply(const StickiesOutcome<QList<StickyFile>>& listing) {
    if (listing.ok()) {
        count = int(listing.value->size());
        countLabel->setText(countText(count));
        setPhase(Phase::choosing);
        return;
    }
    switch (listing.error.kind) {
    case StickiesError::Kind::missing:
        count = 0;
        countLabel->setText(countText(0));
        setPhase(Phase::choosing, TODO_COPY(QStringLiteral("스티커 앱에 메모가 없어요")));
        return;
    case StickiesError::Kind::denied:
        countLabel->setText(QString());
        setPhase(Phase::denied, StickiesImporter::deniedText());
        return;
    case StickiesError::Kind::failed:
        setPhase(Phase::failed, failedText);
        log(QStringLiteral("stickies import: list failed ") + listing.error.description());
        return;
    }
}

void StickiesImportWindow::syncToggled() {
    const bool on = syncBox->isChecked();
    Store::updateState([on](Store::State& state) { state.stickiesSync = on; });
}

// The guard ignores a second click or a Return during an import, and any start before the count is
// in.
void StickiesImportWindow::startImport() {
    if (phase != Phase::choosing)
        return;
    const bool on = syncBox->isChecked();
    // The checkbox state is saved again here, and the returned state tells whether a sync was ever
    // recorded. With no stickiesLastSync yet, the run is marked as the initial one.
    const Store::State state = Store::updateState([on](Store::State& s) { s.stickiesSync = on; });
    const bool initial = !state.stickiesLastSync.has_value();
    setPhase(Phase::importing, TODO_COPY(QStringLiteral("가져오는 중이에요")));
    const QString folder = StickiesConfig::folder();
    // Taken before the run starts and stored as stickiesLastSync only on success, so a denied or
    // failed run leaves the last sync time unchanged.
    const QDateTime start = QDateTime::currentDateTimeUtc();
    QPointer<StickiesImportWindow> self(this);
    Dispatch::inBackground([self, folder, initial, start] {
        auto outcome = std::make_shared<StickiesOutcome<StickiesImportResult>>(
            StickiesImporter::run(folder, initial, start));
        Dispatch::onMain([self, outcome, start] {
            if (!self)
                return;
            if (outcome->ok()) {
                const StickiesImportResult& r = *outcome->value;
                Store::updateState([&](Store::State& s) { s.stickiesLastSync = isoString(start); });
                // Only new and updated stickies are counted: new 3, updated 2 and failed 1 give
                // "Imported 5" and a second line for the 1 that could not be read.
                const QString n = QString::number(r.new_ + r.updated);
                QString done =
                    T(n + QStringLiteral("개 가져왔어요"), TODO_COPY(QStringLiteral("Imported ") + n));
                if (r.failed > 0)
                    done += "\n" + failedCountText(r.failed);
                self->setPhase(Phase::done, done);
                log(QStringLiteral("stickies import: +") + QString::number(r.new_) + " new, " +
                    QString::number(r.updated) + " updated, " + QString::number(r.unchanged) +
                    " unchanged, " + QString::number(r.failed) + " failed");
                // Runs after the done phase is shown, on the main thread.
                if (self->onImported)
                    self->onImported();
            } else if (outcome->error.kind == StickiesError::Kind::denied) {
                self->setPhase(Phase::denied, StickiesImporter::deniedText());
            } else {
                self->setPhase(Phase::failed, failedText);
                log(QStringLiteral("stickies import: failed ") + outcome->error.description());
            }
        });
    });
}

// Does nothing if the window was never built.
void StickiesImportWindow::close() {
    if (window)
        window->close();
}
