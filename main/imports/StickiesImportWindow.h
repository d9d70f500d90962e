#pragma once
// The small window through which the user imports the notes of the Stickies application: it counts the
// stickies, lets the user choose whether new and edited ones keep coming in, imports them off the main
// thread and shows the result.

#include "imports/StickiesParse.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <variant>

class QCheckBox;
class QLabel;
class QPushButton;
class QWidget;

class StickiesImportWindow : public QObject {
    Q_OBJECT
public:
    enum class Phase { loading, choosing, importing, done, denied, failed };

    explicit StickiesImportWindow(QObject* parent = nullptr);
    ~StickiesImportWindow() override;

    QWidget* window = nullptr; // made by the first show() and kept
    Phase phase = Phase::loading;
    int count = 0;
    // Called on the main thread after a successful import.
    std::function<void()> onImported;

    QLabel* countLabel;
    QCheckBox* syncBox;
    QPushButton* importButton;
    QPushButton* cancelButton;
    QPushButton* finishButton;
    QLabel* status;

    void show();
    void build();
    // Counts the stickies in the background, then applies the listing.
    void load();
    void setPhase(Phase phase, const QString& statusText = QString());
    void apply(const StickiesOutcome<QList<StickyFile>>& listing);

    // Actions.
    void syncToggled();
    void startImport();
    void close();

    static QString countText(int n);
    // The line under the import's count that tells how many stickies could not be read.
    static QString failedCountText(int n);

private:
    QLabel* intro;
};
