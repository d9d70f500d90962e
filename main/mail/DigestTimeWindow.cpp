/*
 * Builds, on first use, a fixed-size window around a time picker and keeps the picker and the
 * stored summary time in step. prepare loads the stored time into the picker with loading set, so
 * that setting it does not store it again. Every later change by the user goes through changed
 * into Digest::setTime.
 */
#include "mail/DigestTimeWindow.h"

#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "mail/Digest.h"
#include "platform/AppStyle.h"
#include "platform/Geometry.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QScreen>
#include <QShortcut>
#include <QTimeEdit>
#include <QWidget>

namespace {

constexpr int contentWidth = 380;
constexpr int contentHeight = 148;

void place(QWidget* view, const QRect& frame) {
    view->setGeometry(fromBottomLeft(frame, contentHeight));
}

} // namespace

DigestTimeWindow::DigestTimeWindow(QObject* parent) : QObject(parent), picker(new QTimeEdit) {
    picker->setObjectName(QStringLiteral("digestTimePicker"));
    // The display format follows the language: in Korean the AM/PM marker comes first.
    const bool korean = isKorean();
    picker->setLocale(korean ? QLocale(QLocale::Korean, QLocale::SouthKorea)
                             : QLocale(QLocale::English, QLocale::UnitedStates));
    picker->setDisplayFormat(korean ? QStringLiteral("AP h:mm") : QStringLiteral("h:mm AP"));
    picker->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    // Stepping a section past its end starts it over, so 59 minutes steps up to 0.
    picker->setWrapping(true);
    connect(picker, &QTimeEdit::timeChanged, this, [this] {
        if (!loading)
            changed();
    });
}

DigestTimeWindow::~DigestTimeWindow() {
    // Until the first prepare the picker has no parent, so it must be deleted on its own.
    if (window)
        delete window; // the picker goes with it
    else
        delete picker;
}

void DigestTimeWindow::prepare() {
    if (!window) {
        window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                          Qt::WindowCloseButtonHint);
        window->setObjectName(QStringLiteral("digestTimeWindow"));
        window->setWindowTitle(T("정리 내용 발송 시간", "Summary email time"));
        window->setFixedSize(contentWidth, contentHeight);

        auto* intro = new QLabel(T("매일 이 시각에 정리 내용을 메일로 보내요.",
                                   "Every day at this time, the summary is emailed to you."),
                                 window);
        intro->setFont(AppStyle::font(13));
        intro->setWordWrap(true);
        intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        place(intro, QRect(20, 92, 340, 36));

        picker->setParent(window);
        picker->setFont(AppStyle::font(13));
        place(picker, QRect(20, 52, 110, 24));

        auto* wake = new QLabel(QStringLiteral("잠들어 있었으면 깨어난 뒤에 보내요"), window);
        wake->setFont(AppStyle::font(11));
        QPalette palette = wake->palette();
        QColor secondary = palette.color(QPalette::WindowText);
        secondary.setAlphaF(0.5);
        palette.setColor(QPalette::WindowText, secondary);
        wake->setPalette(palette);
        place(wake, QRect(20, 18, 340, 16));

        // No buttons: every change is stored as it is made. Esc closes the window; Return takes in the time
        // typed and closes it, as a default button would.
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
        connect(escape, &QShortcut::activated, window, &QWidget::close);
        for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter)}) {
            auto* done = new QShortcut(QKeySequence(key), window);
            connect(done, &QShortcut::activated, this, [this] {
                // interpretText commits text that is still being typed, so timeChanged reaches
                // changed and the time is stored before the window closes.
                picker->interpretText();
                window->close();
            });
        }
    }
    loading = true;
    // A stored hour or minute out of range makes an invalid time. The picker then shows the
    // current time, which is stored only if the user changes it.
    picker->setTime(QTime(Digest::hour(), Digest::minute()).isValid()
                        ? QTime(Digest::hour(), Digest::minute())
                        : QTime::currentTime());
    loading = false;
}

void DigestTimeWindow::show() {
    prepare();
    showCentered(window);
}

void DigestTimeWindow::changed() {
    const QTime time = picker->time();
    // A picker that holds no valid time stores 8:00, the same as the default read back when
    // nothing is stored. The log writes 08:05 as 8:5.
    const int hour = time.isValid() ? time.hour() : 8;
    const int minute = time.isValid() ? time.minute() : 0;
    Digest::setTime(hour, minute);
    log(QStringLiteral("digest time set to ") + QString::number(hour) + ":" + QString::number(minute));
}
