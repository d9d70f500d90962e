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
