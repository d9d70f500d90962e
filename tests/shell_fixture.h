#pragma once
// A scratch application for shell tests: its own data folder and log, an application delegate whose
// neighbours are counters, a card that never takes real focus, and a quiet microphone.

#include "browser/DetailWindow.h"
#include "capture/CardController.h"
#include "capture/Editor.h"
#include "capture/VoiceRecorder.h"
#include "foundation/Recovery.h"
#include "foundation/Settings.h"
#include "platform/Dispatch.h"
#include "shell/AppDelegate.h"
#include "silent_mic.h"
#include "store_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QTextEdit>
#include <QTimer>

#include <memory>

inline void ctrlReturn(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier, QStringLiteral("\r"));
    QApplication::sendEvent(target, &press);
}

inline bool writePNG(const QString& path, const QColor& colour = Qt::darkCyan) {
    QImage image(64, 40, QImage::Format_ARGB32);
    image.fill(colour);
    return image.save(path, "PNG");
}

// The journal's lines as JSON objects.
inline QList<QJsonObject> journal() {
    QList<QJsonObject> lines;
    for (const QByteArray& line : readAll(Store::jsonlURL()).split('\n'))
        if (!line.trimmed().isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    return lines;
}

inline std::optional<Item> storedByID(const QString& id) {
    for (const Item& item : Store::loadAll(true, true))
        if (item.id == id)
            return item;
    return std::nullopt;
}

struct ShellApp {
    ScratchStore store;
    std::unique_ptr<AppDelegate> delegate;
    QList<Item> mailed;
    QStringList notices;
    int digestChecks = 0;
    int terminations = 0;
    SourceContext context;
    QList<std::function<void(std::optional<QString>, std::optional<QString>)>> browserAnswers;
    QList<std::function<void(std::optional<QString>, Transcriber::Backend)>> transcripts;

    // The Quit question's button of that title, if the question is up and has one.
    QAbstractButton* quitQuestionButton(const QString& title) const {
        if (delegate && delegate->quitQuestion)
            for (QAbstractButton* button : delegate->quitQuestion->buttons())
                if (button->text() == title)
                    return button;
        return nullptr;
    }

    explicit ShellApp(int number = 0) {
        setLogURL(store.path(QStringLiteral("log-%1.log").arg(number)));
        // What waits for room is kept outside the data folder: the state folder, else the runtime folder.
        Recovery::placesOverride = QStringList{store.path(QStringLiteral("state/Orvalin.recovery.json")),
                                               store.path(QStringLiteral("runtime/Orvalin.recovery.json"))};
        CardController::frontApplication = [] { return std::optional<CardController::RunningApp>(); };
        CardController::activateApplication = [](const CardController::RunningApp&) {};
        CardController::isTerminated = [](const CardController::RunningApp&) { return false; };
        // The card finds a microphone, whatever this machine has, unless the test took it away first.
        if (!VoiceRecorder::inputPresent)
            VoiceRecorder::inputPresent = [] { return true; };
        renew();
    }
    // A fresh delegate over the same data folder, as a later run of the application.
    void renew() {
        delegate.reset();
        delegate = std::make_unique<AppDelegate>();
        AppDelegate& d = *delegate;
        d.card->mouseLocation = [] { return QPoint(-10000, -10000); };
        // The watch's record beside the data, as the recovery file: each scratch application has its own.
        d.screenshotWatch->recordFile = store.path(QStringLiteral("state/Orvalin.watch.json"));
        // A later run is a later process: it started now.
        d.screenshotWatch->started = QDateTime::currentDateTimeUtc();
        d.quickContext = [this] { return context; };
        d.browserTab = [this](const std::optional<QString>&,
                              std::function<void(std::optional<QString>, std::optional<QString>)> done) {
            browserAnswers.append(std::move(done));
        };
        d.transcribe = [this](const QString&,
                              std::function<void(std::optional<QString>, Transcriber::Backend)> done) {
            transcripts.append(std::move(done));
        };
        d.terminate = [this] { ++terminations; };
        d.services.emailImmediate = [this](const Item& item) { mailed.append(item); };
        d.services.notify = [this](const QString& body) { notices.append(body); };
        d.services.checkDigestDue = [this] { ++digestChecks; };
        // No test reaches the real update host, however long it runs.
        d.services.updaterCheck = [](bool) {};
    }
    // Launches the delegate with its screenshots watched in a scratch folder and no first-run location window
    // coming up.
    void launch() {
        delegate->firstRunLocationDelay = 3600;
        delegate->screenshotWatch->resolve = [this] { return store.path(QStringLiteral("watched")); };
        delegate->applicationDidFinishLaunching();
        // What the last run kept is read in the background and taken in a few at a time.
        if (delegate->hasLaunched())
            Dispatch::runLoopUntil([this] { return delegate->hasTakenInKept(); }, 60);
    }
    ~ShellApp() {
        delegate.reset();
        Recovery::placesOverride.reset();
        drainLog();
    }
    AppDelegate* operator->() { return delegate.get(); }

    // A screenshot file in the scratch folder.
    QString shot(const QString& name = QStringLiteral("Screenshot 2026-12-14 at 10.00.00.png")) {
        QDir().mkpath(store.path(QStringLiteral("shots")));
        const QString path = store.path(QStringLiteral("shots/") + name);
        // A new file, as a screenshot tool writes one, never the one a memo was made of written over.
        QFile::remove(path);
        writePNG(path);
        return path;
    }
    // A screenshot file in the folder launch() watches.
    QString watchedShot(const QString& name = QStringLiteral("Screenshot 2026-12-14 at 10.00.00.png")) {
        QDir().mkpath(store.path(QStringLiteral("watched")));
        const QString path = store.path(QStringLiteral("watched/") + name);
        QFile::remove(path);
        writePNG(path);
        return path;
    }
    void typeText(const QString& text) {
        delegate->card->beginText();
        MemoEditor* editor = delegate->card->probeEditor();
        editor->view->textView->setPlainText(text);
        ctrlReturn(editor->view->textView);
    }
    void clickSaved() { delegate->card->probeView()->savedCatcher->onClick(); }
    // The memo the detail window shows, if it is open.
    std::optional<QString> detailShowing() const {
        DetailWindow* detail = delegate->detailForProbe();
        if (!detail->isOpen() || !detail->current)
            return std::nullopt;
        return detail->current->id;
    }
};
