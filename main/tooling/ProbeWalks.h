#pragma once
// The probes that walk the memo list and detail windows over sample memos in the data folder in effect:
// the Notes and Ask walk, the keyboard and menu walk, and one memo's round trip from card to detail.

#include "browser/ArchiveWindow.h"
#include "browser/DetailWindow.h"
#include "capture/CardController.h"

#include <QObject>

#include <memory>
#include <optional>

class AppDelegate;
class FixtureNotesSource;
class QTextEdit;

class NotesProbe : public QObject {
    Q_OBJECT
public:
    NotesProbe();
    ~NotesProbe() override;
    void applicationDidFinishLaunching();

    DetailWindow detail;
    std::unique_ptr<ArchiveWindow> archive;
    std::shared_ptr<FixtureNotesSource> src;
    std::optional<CardController::RunningApp> prev;
};

class MenuProbe : public QObject {
    Q_OBJECT
public:
    MenuProbe();
    ~MenuProbe() override;
    void applicationDidFinishLaunching();

    // Where the main menu sends a shortcut from the focused widget, and whether the text view enables it.
    static QString route(const QString& key, uint32_t mods, QTextEdit* expect);
    // A right (or left) arrow press for the window.
    static void arrow(QWidget* window, bool right);

    CardController cc;
    DetailWindow detail;
    std::unique_ptr<ArchiveWindow> archive;
    std::optional<CardController::RunningApp> prev;

private:
    void detailWalk();
    void deletion();
};

class RoundProbe : public QObject {
    Q_OBJECT
public:
    RoundProbe();
    ~RoundProbe() override;
    void applicationDidFinishLaunching();

    // Clicks a row of the memo list.
    void clickRow(int row);
    // The number of entries in the mail outbox.
    static int outbox();

    std::unique_ptr<AppDelegate> ad;
    std::optional<CardController::RunningApp> prev;
    std::optional<Item> item;
    ArchiveWindow* archive = nullptr;
    int outbox0 = 0;
};

class DemoProbe : public QObject {
    Q_OBJECT
public:
    DemoProbe();
    ~DemoProbe() override;
    void applicationDidFinishLaunching();

    std::unique_ptr<AppDelegate> ad;
    std::optional<CardController::RunningApp> prev;
    std::optional<Item> item;

private:
    void stepsFromHandOff();
};
