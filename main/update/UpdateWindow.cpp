/*
 * Builds and drives the update window. The constructor places labels, an optional box holding the
 * picture, notes and link, a progress row and three buttons into one vertical stack inside a
 * window. It also routes the window's escape, close-request and closing hooks back to this object.
 * The caller fills in onInstall, onSkip and onLater: install only turns busy and reports, while
 * skip and later report and then close. While busy, the buttons are disabled, escape and close
 * requests are refused, and the caption shows the download text. A close that came from neither
 * Skip nor Later reports as Later, once.
 */
#include "update/UpdateWindow.h"

#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "platform/AppStyle.h"
#include "platform/Geometry.h"
#include "platform/LinkButton.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimerEvent>

#include <cmath>

// Fixed at 16 by 16 and hidden until startAnimation.
SpinnerView::SpinnerView(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    hide();
}

// The guard keeps repeated starts from stacking timers; each tick is 80 ms.
void SpinnerView::startAnimation() {
    if (!timer_)
        timer_ = startTimer(80);
    show();
}

// Resetting timer_ to 0 is what isAnimating reads.
void SpinnerView::stopAnimation() {
    if (timer_)
        killTimer(timer_);
    timer_ = 0;
    hide();
}

// Twelve steps of 80 ms each make one full turn in 960 ms.
void SpinnerView::timerEvent(QTimerEvent*) {
    step_ = (step_ + 1) % 12;
    update();
}

// Draws 12 spokes 30 degrees apart, from radius 3.5 to 7 around the centre. The spoke at step_ has
// age 0 and alpha 60 + 16 × 11 = 236; its predecessor has age 11 and the faintest alpha, 60.
void SpinnerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    for (int i = 0; i < 12; ++i) {
        const int age = (i - step_ + 12) % 12;
        painter.setPen(QPen(QColor(0, 0, 0, 60 + 16 * (11 - age)), 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -3.5), QPointF(0, -7));
        painter.rotate(30);
    }
}

QString UpdateWindow::windowTitle() {
    return T("업데이트", "Software Update");
}
QString UpdateWindow::titleText() {
    return T("Orvalin 새 버전이 있어요", "A new version of Orvalin is available");
}
QString UpdateWindow::subText(const QString& newVersion, const QString& current) {
    return T(newVersion + " 버전이 나왔어요. 지금 쓰시는 건 " + current + " 버전이에요.",
             "Orvalin " + newVersion + " is out. You have " + current + ".");
}
QString UpdateWindow::sectionText() {
    return T("바뀐 점", "What's new");
}
QString UpdateWindow::captionText() {
    return T("업데이트하면 앱이 잠깐 꺼졌다가 다시 켜져요.",
             "The app will quit and reopen to finish the update.");
}
QString UpdateWindow::downloadingText() {
    return T("새 버전을 내려받고 있어요…", "Downloading the new version…");
}

namespace {

// autoDefault is off so that focus alone does not make a button answer Return; only the install
// button is made default.
QPushButton* pushButton(const QString& title) {
    auto* button = new QPushButton(title);
    button->setAutoDefault(false);
    return button;
}

} // namespace

// Notes are shown only when they are non-blank after trimming, and are then cut to maxNotesChars;
// openURL defaults to the desktop opener.
UpdateWindow::UpdateWindow(const Updater::Entry& entry, const QString& current,
                           const std::optional<QImage>& image, const std::optional<QUrl>& link)
    : link(link) {
    using namespace InfoLayout;
    openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // The width available to content inside the box, after its inset on both sides.
    const int inner = column - 2 * boxInset;
    spinner = new SpinnerView;
    titleLabel = label(titleText(), 15, QFont::Bold);
    subLabel = label(subText(shownText(entry.version), current), 13, QFont::Normal, secondaryLabelColor());
    caption = label(captionText(), 11, QFont::Normal, secondaryLabelColor(), false, inner);

    std::optional<QString> notes;
    if (entry.notes && !trimmed(*entry.notes).isEmpty())
        notes = cutToLength(trimmed(shownText(*entry.notes)), maxNotesChars);
    QList<QWidget*> boxContent;
    if (image) {
        imageView = InfoLayout::imageView(*image, inner);
        boxContent.append(imageView);
    }
    if (notes) {
        notesLabel = label(*notes, 13, QFont::Normal, labelColor(), true, inner);
        boxContent.append(notesLabel);
    }
    if (link)
        linkButton = new LinkButton(linkText(), this, &UpdateWindow::openLink);

    // Gaps that differ from vstack's default of 4 are keyed by view. The layout depends on whether
    // there is a box, only a link, or neither.
    QList<QWidget*> views{titleLabel, subLabel};
    QHash<QWidget*, int> custom;
    if (!boxContent.isEmpty()) {
        sectionLabel = label(sectionText(), 12, QFont::DemiBold);
        // When a box exists, the link goes inside it after the picture and the notes; otherwise it
        // stands alone below the subtitle.
        if (linkButton)
            boxContent.append(linkButton);
        const Box made = box(boxContent, column);
        contentBox = made.box;
        boxHeight = made.height;
        views << sectionLabel << contentBox;
        custom.insert(subLabel, 16);
        custom.insert(sectionLabel, 6);
        custom.insert(contentBox, 14);
    } else if (linkButton) {
        views << linkButton;
        custom.insert(subLabel, 16);
        custom.insert(linkButton, 14);
    } else {
        custom.insert(subLabel, 18);
    }

    auto* progressRow = new QWidget;
    auto* progressLayout = new QHBoxLayout(progressRow);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(6);
    progressLayout->addWidget(spinner, 0, Qt::AlignVCenter);
    progressLayout->addWidget(caption, 0, Qt::AlignVCenter);
    progressLayout->addStretch(1);
    progressRow->setFixedWidth(column);
    views << progressRow;
    custom.insert(progressRow, 12);

    skipButton = pushButton(T("이 버전 건너뛰기", "Skip This Version"));
    laterButton = pushButton(T("나중에", "Later"));
    installButton = pushButton(T("지금 업데이트", "Install Update"));
    AppStyle::setDefault(installButton);
    connect(skipButton, &QPushButton::clicked, this, &UpdateWindow::skip);
    connect(laterButton, &QPushButton::clicked, this, &UpdateWindow::later);
    connect(installButton, &QPushButton::clicked, this, &UpdateWindow::install);
    auto* buttonRow = new QWidget;
    auto* buttonLayout = new QHBoxLayout(buttonRow);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(10);
    buttonLayout->addWidget(skipButton);
    buttonLayout->addStretch(1);
    buttonLayout->addWidget(laterButton);
    buttonLayout->addWidget(installButton);
    buttonRow->setFixedWidth(column);
    views << buttonRow;

    window = InfoLayout::window(windowTitle(), vstack(views, 4, custom));
    // The window's callbacks check self, so they do nothing once this object is gone, and a close
    // request is then allowed.
    QPointer<UpdateWindow> self(this);
    window->onEscape = [self] {
        if (self)
            self->later();
    };
    window->shouldClose = [self] { return !self || self->windowShouldClose(); };
    window->willClose = [self] {
        if (self)
            self->windowWillClose();
    };
}

// data() is null when the window was already destroyed, and deleting null does nothing.
UpdateWindow::~UpdateWindow() {
    delete window.data();
}

void UpdateWindow::show() {
    if (!window)
        return;
    showCentered(window);
}

// Busy disables all three buttons, shows the spinner and switches the caption to the download
// text.
void UpdateWindow::setBusy(bool b) {
    busy = b;
    for (QPushButton* button : {skipButton, laterButton, installButton})
        button->setEnabled(!b);
    if (b)
        spinner->startAnimation();
    else
        spinner->stopAnimation();
    caption->setText(b ? downloadingText() : captionText());
}

// The window stays open and busy until setBusy(false) is called; repeated clicks are ignored
// meanwhile.
void UpdateWindow::install() {
    if (busy)
        return;
    setBusy(true);
    if (onInstall)
        onInstall();
}

void UpdateWindow::skip() {
    if (busy)
        return;
    // Set before the callback and the close, so windowWillClose does not report Later a second
    // time.
    closedByButton = true;
    if (onSkip)
        onSkip();
    if (window)
        window->close();
}

void UpdateWindow::later() {
    if (busy)
        return;
    closedByButton = true;
    if (onLater)
        onLater();
    if (window)
        window->close();
}

void UpdateWindow::openLink() {
    if (link && openURL)
        openURL(*link);
}

// Refuses any close while a download is running.
bool UpdateWindow::windowShouldClose() {
    return !busy;
}

// A close by the title bar or otherwise counts as Later, reported only once.
void UpdateWindow::windowWillClose() {
    if (closedByButton)
        return;
    closedByButton = true;
    if (onLater)
        onLater();
}
