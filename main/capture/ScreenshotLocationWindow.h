#pragma once
// The window in which the user decides where screenshots go: one folder (recommended) or the Desktop,
// optionally taking the Desktop's screenshots along, and, after a change, putting the original back.
// It only gathers the choice and reports the outcome; the setting and the moves are done elsewhere.

#include "capture/ScreenshotLocation.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class CardLabel;
class FolderChooserPortal;
class FlippedView;
class LinkButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QWidget;

class ScreenshotLocationWindow : public QObject {
    Q_OBJECT
public:
    enum class Mode { firstRun, menu };
    enum class Action { applyCollect, applyDesktop, restore };

    ScreenshotLocationWindow(QObject* parent = nullptr);
    ~ScreenshotLocationWindow() override;

    QWidget* window = nullptr; // made on the first prepare, kept when closed
    Mode mode = Mode::firstRun;
    QString chosenFolder;
    int desktopCount = 0;
    bool applied = false;
    std::optional<ScreenshotLocation::ApplyResult> lastResult;
    std::optional<Action> lastAction;
    std::function<void()> beforeChange;
    std::function<void()> afterChange;
    // Called once the window has been hidden or closed, by any route.
    std::function<void()> onHidden;

    QLabel* heading;
    QLabel* body;
    QLabel* demoNote;
    QRadioButton* collectRadio;
    CardLabel* pathLabel;
    LinkButton* chooseButton = nullptr;
    QRadioButton* desktopRadio;
    QCheckBox* moveBox;
    QLabel* status;
    QPushButton* primary;
    QPushButton* restoreButton;

    void show(Mode mode);
    void prepare(Mode mode);
    void build();
    void refresh();
    ScreenshotLocation::Choice choice() const;

    void radioChanged(QRadioButton* sender);
    void moveToggled();
    // The desktop's own folder chooser (the file chooser portal) where it has one, else ours; in the demo
    // always ours.
    void chooseFolder();
    // Our own folder panel, starting in start.
    void openFolderPanel(const QString& start);
    // Whether the desktop's folder chooser is still up (or on its way) for this window.
    bool folderChooserBusy() const;
    void primaryClicked();
    void restoreClicked();
    void windowWillClose();

    // Whether the folder panel of the demo edition lets a folder be chosen: only the data folder and what
    // lies inside it, compared by whole path components. Without the fake store everything is allowed.
    static bool shouldEnable(const QString& path);
    static bool isInside(const QString& path, const QString& root);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void chose(const QString& folder);
    // Whether the two rows name one folder, the tool's own (GNOME's, also the recommended one): it is then
    // offered once.
    bool oneRow() const;
    // Remembers whether the choice just made kept the tool's own folder, where that folder is also the one
    // recommended: the two rows then name one folder, and only this tells them apart at the next showing.
    void rememberKept(bool kept);
    FlippedView* content = nullptr;
    FolderChooserPortal* folderPortal = nullptr;
    // Where screenshots go when the user changes nothing (the Desktop, or the desktop tool's own folder), as
    // the window was prepared.
    QString defaultFolder;
    // The name of the folder a screenshot tool that cannot be told saves into (GNOME's): the "desktop" row,
    // its move box and its status name that folder, since such a tool never saves onto the Desktop. None
    // elsewhere.
    std::optional<QString> toolFolderName;
};
