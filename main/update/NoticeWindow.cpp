/*
 * Builds the notice window from one feed notice: a cut, plain-text title and text, an optional
 * picture no taller than boxMax, an optional link button, and a right-aligned OK button, all
 * stacked in InfoLayout's column. The window is held through a QPointer and deleted with this
 * object; OK and Esc both close it.
 */
#include "update/NoticeWindow.h"

#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "platform/AppStyle.h"
#include "platform/Geometry.h"
#include "platform/LinkButton.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

QString NoticeWindow::windowTitle() {
    return T("Orvalin 소식", "News from Orvalin");
}

NoticeWindow::NoticeWindow(const Updater::Notice& notice, const std::optional<QImage>& image,
                           const std::optional<QUrl>& link)
    : link(link) {
    using namespace InfoLayout;
    openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    titleLabel = label(cutToLength(shownText(notice.title), maxShownChars), 15, QFont::Bold);
    textLabel =
        label(cutToLength(shownText(notice.text), maxShownChars), 13, QFont::Normal, labelColor(), true);

    QList<QWidget*> views{titleLabel, textLabel};
    QHash<QWidget*, int> custom;
    if (image) {
        imageView = InfoLayout::imageView(*image, column, boxMax);
        views << imageView;
        custom.insert(textLabel, 12);
    }
    if (link) {
        linkButton = new LinkButton(linkText(), this, &NoticeWindow::openLink);
        views << linkButton;
        if (imageView)
            custom.insert(imageView, 8);
    }
    // The last view before the button row gets 16 below it, replacing the 12 or 8 set above; with
    // a picture and no link, the picture's 12 becomes 16.
    custom.insert(views.last(), 16);

    okButton = new QPushButton(T("확인", "OK"));
    AppStyle::setDefault(okButton);
    connect(okButton, &QPushButton::clicked, this, &NoticeWindow::ok);
    auto* buttonRow = new QWidget;
    auto* buttonLayout = new QHBoxLayout(buttonRow);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->addStretch(1);
    buttonLayout->addWidget(okButton);
    buttonRow->setFixedWidth(column);
    views << buttonRow;

    window = InfoLayout::window(windowTitle(), vstack(views, 6, custom));
    // Esc goes through a QPointer, so a press after this object is gone does nothing.
    QPointer<NoticeWindow> self(this);
    window->onEscape = [self] {
        if (self)
            self->ok();
    };
}

NoticeWindow::~NoticeWindow() {
    // If the window was already deleted, the QPointer's data() is null and delete does nothing.
    delete window.data();
}

void NoticeWindow::show() {
    if (!window)
        return;
    showCentered(window);
}

void NoticeWindow::ok() {
    if (window)
        window->close();
}

void NoticeWindow::openLink() {
    if (link && openURL)
        openURL(*link);
}
