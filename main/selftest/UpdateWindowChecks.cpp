// The update and notice windows, built off screen from sample data: texts, buttons, the Return key, width
// and heights, the size limit of the box of changes, the busy state of a download and its undoing, Esc, and
// the Later and Skip callbacks. No window is ever shown.

#include "foundation/Settings.h"
#include "platform/AppStyle.h"
#include "platform/LinkButton.h"
#include "selftest/Stages.h"
#include "tooling/Fixtures.h"
#include "tooling/UpdateRender.h"
#include "update/NoticeWindow.h"
#include "update/UpdateWindow.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <memory>

namespace SelfTest::Stages {

namespace {

// Version string passed as the installed one to every UpdateWindow built here; the subtitle check
// expects it to appear in the text, next to the sample's 0.2.2.
const QString current = QStringLiteral("0.2.1");

// A null label gives an empty string, so a widget the window did not build fails the equality
// checks instead of crashing the run.
QString text(const QLabel* label) {
    return label ? label->text() : QString();
}

// True only when the label exists and mouse selection is among its interaction flags; a null label
// counts as not selectable.
bool selectable(const QLabel* label) {
    return label && (label->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// The Return key is the button's key equivalent.
bool returnKey(const QPushButton* button) {
    return AppStyle::takesReturn(button);
}

bool titled(const QAbstractButton* button, const QString& title) {
    return button && button->text() == title;
}

// A null window is reported as not hidden, so a window that was never built fails the off-screen
// check.
bool hidden(const InfoNSWindow* window) {
    return window && !window->isVisible();
}

// Frame height including decorations, or 0 for a null window; the plain-versus-full comparison
// relies on both windows existing, which the check tests separately.
int height(const InfoNSWindow* window) {
    return window ? window->frameGeometry().height() : 0;
}

QString captionText() {
    return T(QStringLiteral("업데이트하면 앱이 잠깐 꺼졌다가 다시 켜져요."),
             QStringLiteral("The app will quit and reopen to finish the update."));
}

QString learnMore() {
    return T(QStringLiteral("자세히 보기 →"), QStringLiteral("Learn more →"));
}

// "고친 것 1번째 줄이에요", … one line per number.
QStringList longNotesLines(int from, int to) {
    QStringList lines;
    for (int n = from; n <= to; ++n)
        lines << QStringLiteral("고친 것 ") + QString::number(n) + QStringLiteral("번째 줄이에요");
    return lines;
}

// An entry with only version, url and hash set, and no notes; with no image or link passed either,
// the window should leave out the section label, content box and link.
Updater::Entry plainEntry() {
    Updater::Entry entry;
    entry.version = QStringLiteral("0.2.2");
    entry.url = QStringLiteral("u");
    entry.sha256 = QStringLiteral("x");
    return entry;
}

void pressEscape(UpdateWindow& window) {
    if (window.window && window.window->onEscape)
        window.window->onEscape();
}

void updateWindowChecks(Run& run) {
    const Updater::Entry sample = UpdateRender::sampleEntry();
    UpdateWindow full(sample, current, UpdateRender::sampleImage(), UpdateRender::sampleLink());
    run.check(QStringLiteral("업데이트 창: 제목 막대 · 제목 · 한 줄"),
              full.window &&
                  full.window->windowTitle() ==
                      T(QStringLiteral("업데이트"), QStringLiteral("Software Update")) &&
                  text(full.titleLabel) == T(QStringLiteral("Orvalin 새 버전이 있어요"),
                                             QStringLiteral("A new version of Orvalin is available")) &&
                  text(full.subLabel) ==
                      T(QStringLiteral("0.2.2 버전이 나왔어요. 지금 쓰시는 건 0.2.1 버전이에요."),
                        QStringLiteral("Orvalin 0.2.2 is out. You have 0.2.1.")));
    run.check(
        QStringLiteral("업데이트 창: 바뀐 점 · 그림 · 글 · 자세히 보기 · 안내"),
        full.sectionLabel &&
            text(full.sectionLabel) == T(QStringLiteral("바뀐 점"), QStringLiteral("What's new")) &&
            full.imageView && full.notesLabel &&
            text(full.notesLabel) ==
                QStringLiteral("메모 목록에서 사진을 크게 볼 수 있어요.\n받아쓰기가 조금 더 빨라졌어요.") &&
            selectable(full.notesLabel) && full.linkButton && full.linkButton->text() == learnMore() &&
            text(full.caption) == captionText());
    run.check(
        QStringLiteral(
            "업데이트 창: 단추(건너뛰기 · 나중에 · 지금 업데이트=Return) · 너비 560 · 화면에 안 떴다"),
        titled(full.skipButton, T(QStringLiteral("이 버전 건너뛰기"), QStringLiteral("Skip This Version"))) &&
            titled(full.laterButton, T(QStringLiteral("나중에"), QStringLiteral("Later"))) &&
            titled(full.installButton,
                   T(QStringLiteral("지금 업데이트"), QStringLiteral("Install Update"))) &&
            returnKey(full.installButton) && full.window && full.window->frameGeometry().width() == 560 &&
            hidden(full.window));
    // The box height is read once so the failure message can report it; the check accepts any
    // value above 100 up to 262.
    const int fullBox = full.boxHeight;
    run.check(QStringLiteral("업데이트 창: 보기 그림은 상자 안에 다 들어간다(260 이하)"),
              fullBox > 100 && fullBox <= 262, [fullBox] { return decimalText(fullBox); });

    Updater::Entry longEntry = plainEntry();
    longEntry.notes = longNotesLines(1, 40).join(QLatin1Char('\n'));
    {
        UpdateWindow longWindow(longEntry, current, std::nullopt, std::nullopt);
        // Both values are captured by the message lambda, so a failure shows the box and window
        // heights side by side.
        const int box = longWindow.boxHeight;
        const int tall = height(longWindow.window);
        // The notes box must stop exactly at boxMax + 2 while the whole window stays under 520
        // high, even with 40 lines of notes.
        run.check(QStringLiteral("업데이트 창: 바뀐 점이 길면 상자는 260에서 멈추고 안에서 굴러간다"),
                  box == InfoLayout::boxMax + 2 && longWindow.window && tall < 520,
                  [box, tall] { return decimalText(box) + QStringLiteral(" ") + decimalText(tall); });
    }

    UpdateWindow plain(plainEntry(), current, std::nullopt, std::nullopt);
    run.check(QStringLiteral("업데이트 창: 바뀐 점·그림이 없으면 「바뀐 점」·상자 없이"),
              !plain.sectionLabel && !plain.contentBox && !plain.linkButton && plain.window && full.window &&
                  height(plain.window) < height(full.window));
    // Busy mode is checked on the plain window: every button disabled, the spinner visible, and
    // the caption swapped for the download message.
    plain.setBusy(true);
    run.check(
        QStringLiteral("업데이트 창: 지금 업데이트 → 단추 막힘 · 빙글이 · 「새 버전을 내려받고 있어요…」"),
        plain.skipButton && !plain.skipButton->isEnabled() && plain.laterButton &&
            !plain.laterButton->isEnabled() && plain.installButton && !plain.installButton->isEnabled() &&
            plain.spinner && !plain.spinner->isHidden() &&
            text(plain.caption) == T(QStringLiteral("새 버전을 내려받고 있어요…"),
                                     QStringLiteral("Downloading the new version…")));
    // Escape is sent while busy, and the check only confirms the busy flag survived it.
    pressEscape(plain);
    run.check(QStringLiteral("업데이트 창: 내려받는 동안엔 Esc로도 안 닫힌다"), plain.busy);
    // Leaving busy mode must restore the buttons, hide the spinner and bring back the original
    // caption text.
    plain.setBusy(false);
    run.check(QStringLiteral("업데이트 창: 실패하면 단추·안내가 돌아온다"),
              plain.skipButton && plain.skipButton->isEnabled() && plain.installButton &&
                  plain.installButton->isEnabled() && plain.spinner && plain.spinner->isHidden() &&
                  text(plain.caption) == captionText());

    // One shared list collects events from both windows; appendEvent returns a separate closure
    // per word, each holding its own reference to the list.
    auto events = std::make_shared<QStringList>();
    const auto appendEvent = [events](const QString& word) {
        return [events, word] { events->append(word); };
    };
    plain.onSkip = appendEvent(QStringLiteral("skip"));
    plain.onLater = appendEvent(QStringLiteral("later"));
    // The plain window is no longer busy here, so Escape should fire onLater exactly once and not
    // onSkip.
    pressEscape(plain);
    // A fresh window is used for skip, so the Escape above and this call are recorded by different
    // windows into the same list.
    UpdateWindow third(plainEntry(), current, std::nullopt, std::nullopt);
    third.onSkip = appendEvent(QStringLiteral("skip"));
    third.onLater = appendEvent(QStringLiteral("later"));
    third.skip();
    // A copy is taken so the message lambda captures a fixed list; the expected order is exactly
    // later then skip, which also rules out a second call from either window.
    const QStringList seen = *events;
    run.check(QStringLiteral("업데이트 창: Esc = 나중에(한 번) · 건너뛰기"),
              seen == QStringList{QStringLiteral("later"), QStringLiteral("skip")},
              [seen] { return quotedList(seen); });
}

void noticeWindowChecks(Run& run) {
    NoticeWindow sample(UpdateRender::sampleNotice(), std::nullopt, UpdateRender::sampleLink());
    run.check(
        QStringLiteral(
            "소식 창: 제목 막대 · 제목 · 글(고를 수 있음) · 자세히 보기 · 확인=Return · 화면에 안 떴다"),
        sample.window &&
            sample.window->windowTitle() ==
                T(QStringLiteral("Orvalin 소식"), QStringLiteral("News from Orvalin")) &&
            text(sample.titleLabel) == QStringLiteral("후원 페이지가 열렸어요") &&
            selectable(sample.textLabel) && sample.linkButton && sample.linkButton->text() == learnMore() &&
            titled(sample.okButton, T(QStringLiteral("확인"), QStringLiteral("OK"))) &&
            returnKey(sample.okButton) && hidden(sample.window));

    // A notice with one-letter fields, used only to carry the tall picture; no link is passed.
    Updater::Notice tallNotice;
    tallNotice.id = QStringLiteral("i");
    tallNotice.title = QStringLiteral("t");
    tallNotice.text = QStringLiteral("b");
    // The system teal and blue of the light appearance.
    const QImage tall = Fixtures::picture(QStringLiteral("세로"), QColor(48, 176, 199), QColor(0, 122, 255),
                                          QSize(400, 1200));
    // The picture is 400 by 1200, three times taller than wide, so scaling must be driven by
    // height.
    NoticeWindow tallWindow(tallNotice, tall, std::nullopt);
    // The image view's preferred height must fit within boxMax + 1, and the missing link must
    // leave no link button.
    run.check(QStringLiteral("소식 창: 세로로 긴 그림은 260 높이에 맞춘다 · 링크 없으면 없음"),
              tallWindow.imageView && tallWindow.imageView->sizeHint().height() <= InfoLayout::boxMax + 1 &&
                  !tallWindow.linkButton);
}

} // namespace

// Runs the update window checks first, then the notice window checks, all through the same run.
void updateAndNoticeWindows(Run& run) {
    updateWindowChecks(run);
    noticeWindowChecks(run);
}

} // namespace SelfTest::Stages
