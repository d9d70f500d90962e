#pragma once
// The "Import from Apple Notes" window: lists the Notes folders with a checkbox each, lets the user choose
// folders and whether to keep them in sync, imports the chosen ones in the background with a progress
// line, and records the choices and the outcome in the application state, where the sync reads them.
// Made once by the application and kept; each show() starts again from reading the folders.

#include "imports/NotesSource.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <variant>

class FlippedView;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QWidget;

class NotesImportWindow : public QObject {
    Q_OBJECT
public:
    enum class Phase { loading, choosing, importing, done, denied, failed };
    // What reading the folder list gave: the folders, or the error.
    using Listing = std::variant<QList<NoteFolder>, NotesError>;

    explicit NotesImportWindow(QObject* parent = nullptr);
    ~NotesImportWindow() override;

    QWidget* window = nullptr; // made by build(), kept when closed
    std::shared_ptr<NotesSource> source;
    std::function<void()> onImported; // main thread, after each successful import
    Phase phase = Phase::loading;
    QList<NoteFolder> folders;
    QSet<QString> checked;
    // Set by Cancel, read by the import on the AppleScript queue; one flag per import.
    std::shared_ptr<std::atomic_bool> cancelFlag = std::make_shared<std::atomic_bool>(false);
    // The clock of the import's time stamp.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

    QWidget* table;
    QCheckBox* syncBox;
    QPushButton* importButton;
    QPushButton* cancelButton;
    QPushButton* finishButton;
    QLabel* status;
    QScrollArea* scroll;

    void show();
    void build();
    void loadFolders();
    void apply(const Listing& outcome);
    void setPhaseForRender(Phase phase, const QString& text);

    void startImport();
    void cancel();
    void closeWindow();
    void syncToggled();
    void folderToggled(QCheckBox* sender);

    // The folder table: one row per listed folder, made afresh on every reload.
    int numberOfRows() const { return int(folders.size()); }
    QWidget* viewFor(int row);
    void reloadTable();

private:
    void set(Phase phase, const QString& text);
    FlippedView* content = nullptr;
};
