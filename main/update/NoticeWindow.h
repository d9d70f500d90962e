#pragma once
// The notice window: one notice of the version feed with its title, text, optional picture and link, and OK.

#include "update/InfoLayout.h"
#include "update/Updater.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

class LinkButton;
class QLabel;
class QPushButton;

class NoticeWindow : public QObject {
    Q_OBJECT
public:
    NoticeWindow(const Updater::Notice& notice, const std::optional<QImage>& image,
                 const std::optional<QUrl>& link);
    ~NoticeWindow() override;

    static QString windowTitle();

    QPointer<InfoNSWindow> window;
    QLabel* titleLabel = nullptr;
    QLabel* textLabel = nullptr;
    QLabel* imageView = nullptr;
    LinkButton* linkButton = nullptr;
    QPushButton* okButton = nullptr;

    void show();
    void ok();
    void openLink();

    std::function<void(const QUrl&)> openURL;

private:
    std::optional<QUrl> link;
};
