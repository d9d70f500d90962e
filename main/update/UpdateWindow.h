#pragma once
// The update window: the new and the running version, the release notes and picture in a scrolling box, an
// optional link, and Skip, Later and Install. It only presents and reports; the presenter decides.

#include "update/InfoLayout.h"
#include "update/Updater.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class LinkButton;
class QLabel;
class QPushButton;

// The small spinning progress indicator; hidden when stopped.
class SpinnerView : public QWidget {
    Q_OBJECT
public:
    explicit SpinnerView(QWidget* parent = nullptr);
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return timer_ != 0; }

protected:
    void paintEvent(QPaintEvent*) override;
    void timerEvent(QTimerEvent*) override;

private:
    int timer_ = 0;
    int step_ = 0;
};

class UpdateWindow : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype maxNotesChars = InfoLayout::maxShownChars;

    UpdateWindow(const Updater::Entry& entry, const QString& current, const std::optional<QImage>& image,
                 const std::optional<QUrl>& link);
    ~UpdateWindow() override;

    static QString windowTitle();
    static QString titleText();
    static QString subText(const QString& newVersion, const QString& current);
    static QString sectionText();
    static QString captionText();
    static QString downloadingText();

    QPointer<InfoNSWindow> window;
    QLabel* titleLabel = nullptr;
    QLabel* subLabel = nullptr;
    QLabel* sectionLabel = nullptr;
    QFrame* contentBox = nullptr;
    int boxHeight = 0;
    QLabel* notesLabel = nullptr;
    QLabel* imageView = nullptr;
    LinkButton* linkButton = nullptr;
    QLabel* caption = nullptr;
    SpinnerView* spinner = nullptr;
    QPushButton* skipButton = nullptr;
    QPushButton* laterButton = nullptr;
    QPushButton* installButton = nullptr;
    std::function<void()> onInstall;
    std::function<void()> onSkip;
    std::function<void()> onLater;
    bool busy = false;

    void show();
    void setBusy(bool b);
    void install();
    void skip();
    void later();
    void openLink();
    bool windowShouldClose();
    void windowWillClose();

    // How the link is opened; the desktop's browser unless replaced.
    std::function<void(const QUrl&)> openURL;

private:
    std::optional<QUrl> link;
    bool closedByButton = false;
};
