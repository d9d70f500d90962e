// The shared information-window layout, the update window and the notice window, built off screen.

#include "foundation/Settings.h"
#include "loopback_server.h"
#include "platform/AppStyle.h"
#include "platform/Dispatch.h"
#include "platform/LinkButton.h"
#include "platform/PrefsStore.h"
#include "test_support.h"
#include "update/InfoLayout.h"
#include "update/NoticeWindow.h"
#include "update/UpdateWindow.h"
#include "update_fixture.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

Updater::Entry sampleEntry(std::optional<QString> notes) {
    return {"0.2.2", "https://example.com/u.zip", "x", std::move(notes), {}, {}};
}

QImage picture(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(70, 130, 180));
    return image;
}

void press(QWidget* w, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(w, &event);
}

// Where a child sits inside the window.
QRect frameIn(QWidget* child, QWidget* window) {
    return QRect(child->mapTo(window, QPoint(0, 0)), child->size());
}

} // namespace

class TestUpdateWindows : public QObject {
    Q_OBJECT
    std::unique_ptr<LoopbackServer> host;

private slots:
    void initTestCase() {
        setIsKorean(true);
        // The test feed's host, set before the environment is first read.
        host = std::make_unique<LoopbackServer>();
        qputenv("ORVALIN_UPDATE_URL", host->url("/version.json").toString().toUtf8());
        QVERIFY(Updater::feed() == host->url("/version.json"));
    }

    void pictureSizes_data() {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("maxHeight"); // 0: none
        QTest::addColumn<QSize>("expected");
        QTest::newRow("wide") << QSize(960, 320) << 416 << 0 << QSize(416, 139);
        QTest::newRow("tall, capped") << QSize(400, 1200) << 440 << 260 << QSize(87, 260);
        QTest::newRow("tall, uncapped") << QSize(400, 1200) << 440 << 0 << QSize(440, 1320);
        QTest::newRow("zero width") << QSize(0, 10) << 100 << 0 << QSize(100, 1000);
        QTest::newRow("half rounds up") << QSize(4, 1) << 2 << 0 << QSize(2, 1);
    }
    void pictureSizes() {
        QFETCH(QSize, picture);
        QFETCH(int, width);
        QFETCH(int, maxHeight);
        QFETCH(QSize, expected);
        QCOMPARE(
            InfoLayout::imageSize(picture, width, maxHeight ? std::optional<int>(maxHeight) : std::nullopt),
            expected);
    }

    void boxAndWindowHeights() {
        auto* content = new QWidget;
        content->setFixedSize(200, 100);
        auto made = InfoLayout::box({content}, 440);
        QCOMPARE(made.height, 126);
        QCOMPARE(made.box->size(), QSize(440, 126));
        delete made.box;
        auto* tall = new QWidget;
        tall->setFixedSize(200, 1000);
        made = InfoLayout::box({tall}, 440);
        QCOMPARE(made.height, 262);
        delete made.box;

        // A column shorter than the icon still leaves room for the icon and both margins.
        auto* small = new QWidget;
        small->setFixedSize(100, 10);
        std::unique_ptr<InfoNSWindow> window(InfoLayout::window("t", InfoLayout::vstack({small}, 4)));
        QCOMPARE(window->size(), QSize(560, 104));
        auto* big = new QWidget;
        big->setFixedSize(100, 300);
        window.reset(InfoLayout::window("t", InfoLayout::vstack({big}, 4)));
        QCOMPARE(window->size(), QSize(560, 338));
        QCOMPARE(frameIn(big, window.get()).topLeft(), QPoint(100, 18));
    }

    void escapeRouting() {
        InfoNSWindow window;
        int escapes = 0;
        window.onEscape = [&] { ++escapes; };
        for (auto modifier : {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier})
            press(&window, Qt::Key_Escape, modifier);
        QCOMPARE(escapes, 0);
        press(&window, Qt::Key_Escape, Qt::KeypadModifier);
        press(&window, Qt::Key_Escape);
        QCOMPARE(escapes, 2);
        window.onEscape = nullptr;
        QVERIFY(!window.cancelOperation());
    }

    void updateWindowBuildsHidden() {
        const std::optional<QUrl> link = QUrl("https://example.com/news");
        UpdateWindow w(sampleEntry(QStringLiteral("  첫 줄\n둘째 줄\n\n")), "0.2.1", picture(960, 320), link);
        QVERIFY(w.window && !w.window->isVisible());
        QCOMPARE(w.window->windowTitle(), QStringLiteral("업데이트"));
        QCOMPARE(w.window->width(), 560);
        QCOMPARE(w.titleLabel->text(), QStringLiteral("Orvalin 새 버전이 있어요"));
        QCOMPARE(w.subLabel->text(),
                 QStringLiteral("0.2.2 버전이 나왔어요. 지금 쓰시는 건 0.2.1 버전이에요."));
        QCOMPARE(w.sectionLabel->text(), QStringLiteral("바뀐 점"));
        QCOMPARE(w.notesLabel->text(), QStringLiteral("첫 줄\n둘째 줄"));
        QCOMPARE(w.notesLabel->textFormat(), Qt::PlainText);
        QCOMPARE(w.imageView->size(), QSize(416, 139));
        QCOMPARE(w.linkButton->text(), QStringLiteral("자세히 보기 →"));
        QVERIFY(w.contentBox->isAncestorOf(w.imageView) && w.contentBox->isAncestorOf(w.linkButton));
        QVERIFY(w.boxHeight > 100 && w.boxHeight <= 262);
        QCOMPARE(w.skipButton->text(), QStringLiteral("이 버전 건너뛰기"));
        QCOMPARE(w.laterButton->text(), QStringLiteral("나중에"));
        QCOMPARE(w.installButton->text(), QStringLiteral("지금 업데이트"));
        QVERIFY(AppStyle::takesReturn(w.installButton));
        // Picture, notes and link in that order, then the caption below the box.
        QVERIFY(frameIn(w.imageView, w.window).bottom() < frameIn(w.notesLabel, w.window).top());
        QVERIFY(frameIn(w.notesLabel, w.window).bottom() < frameIn(w.linkButton, w.window).top());
        QVERIFY(frameIn(w.contentBox, w.window).bottom() < frameIn(w.caption, w.window).top());
        QVERIFY(frameIn(w.installButton, w.window).bottom() <= w.window->height() - 20);
        QList<QUrl> opened;
        w.openURL = [&](const QUrl& url) { opened << url; };
        w.linkButton->click();
        QCOMPARE(opened, QList<QUrl>{*link});
        render(w.window, "update-window");
    }

    void updateWindowWithoutBox() {
        UpdateWindow bare(sampleEntry(QStringLiteral(" \n\t ")), "0.2.1", std::nullopt, std::nullopt);
        QVERIFY(!bare.sectionLabel && !bare.contentBox && !bare.notesLabel && !bare.linkButton);
        QCOMPARE(bare.boxHeight, 0);
        UpdateWindow linked(sampleEntry(std::nullopt), "0.2.1", std::nullopt, QUrl("https://example.com"));
        QVERIFY(!linked.contentBox && linked.linkButton);
        QCOMPARE(frameIn(linked.linkButton, linked.window).top(),
                 frameIn(linked.subLabel, linked.window).bottom() + 1 + 16);
        render(linked.window, "update-window-bare");
    }

    void longNotesScrollInsideTheBox() {
        QStringList lines;
        for (int i = 1; i <= 40; ++i)
            lines << QStringLiteral("고친 것 %1번째 줄이에요").arg(i);
        UpdateWindow w(sampleEntry(lines.join('\n')), "0.2.1", std::nullopt, std::nullopt);
        QCOMPARE(w.boxHeight, InfoLayout::boxMax + 2);
        QCOMPARE(w.contentBox->height(), 262);
        auto* scroll = w.contentBox->findChild<QScrollArea*>();
        QVERIFY(scroll && scroll->widget()->height() > 260);
        QVERIFY(w.window->height() < 262 + 250);
        render(w.window, "update-window-long");
    }

    // A megabyte of notes is shown cut, so the window is laid out in moments, not minutes.
    void hugeNotesAreShownCut() {
        const QString notes = QStringLiteral("고친 것 ").repeated(200000);
        UpdateWindow w(sampleEntry(notes), "0.2.1", std::nullopt, std::nullopt);
        QCOMPARE(w.notesLabel->text(), notes.left(UpdateWindow::maxNotesChars) + QStringLiteral("…"));
        QCOMPARE(w.boxHeight, InfoLayout::boxMax + 2);
    }

    void hugeNoticeIsShownCut() {
        const QString text = QStringLiteral("새 소식 ").repeated(200000);
        NoticeWindow w(Updater::Notice{"n1", text, text, {}, {}, {}}, std::nullopt, std::nullopt);
        QCOMPARE(w.titleLabel->text(), text.left(InfoLayout::maxShownChars) + QStringLiteral("…"));
        QCOMPARE(w.textLabel->text(), text.left(InfoLayout::maxShownChars) + QStringLiteral("…"));
    }

    // Release notes and notices come from outside: a direction override cannot turn "evil.exe" around.
    void outsideTextsAreShownWithoutDirectionControls() {
        const QString evil = QString::fromUtf16(u"고침: \u202Eexe.live\u202C 받기");
        UpdateWindow w(sampleEntry(evil), "0.2.1", std::nullopt, std::nullopt);
        QCOMPARE(w.notesLabel->text(), QStringLiteral("고침: exe.live 받기"));
        NoticeWindow n(Updater::Notice{"n1", evil, evil, {}, {}, {}}, std::nullopt, std::nullopt);
        QCOMPARE(n.titleLabel->text(), QStringLiteral("고침: exe.live 받기"));
        QCOMPARE(n.textLabel->text(), QStringLiteral("고침: exe.live 받기"));
    }

    void busyStateAndReports() {
        UpdateWindow w(sampleEntry(std::nullopt), "0.2.1", std::nullopt, std::nullopt);
        QStringList events;
        w.onInstall = [&] { events << (w.busy ? "install(busy)" : "install"); };
        w.onSkip = [&] { events << "skip"; };
        w.onLater = [&] { events << "later"; };
        w.show();
        // A real key press: the Return key equivalent installs once.
        QApplication::setActiveWindow(w.window);
        QTest::keyClick(w.window, Qt::Key_Return);
        QVERIFY(Dispatch::runLoopUntil([&] { return !events.isEmpty(); }, 2));
        Dispatch::runLoopFor(0.3);
        QCOMPARE(events, QStringList{"install(busy)"});
        QVERIFY(!w.skipButton->isEnabled() && !w.laterButton->isEnabled() && !w.installButton->isEnabled());
        QVERIFY(w.spinner->isVisible() && w.spinner->isAnimating());
        QCOMPARE(w.caption->text(), QStringLiteral("새 버전을 내려받고 있어요…"));
        render(w.window, "update-window-busy");
        w.install();
        w.skip();
        w.later();
        press(w.window, Qt::Key_Escape);
        QVERIFY(!w.window->close()); // refused while busy
        QVERIFY(w.window->isVisible());
        QCOMPARE(events, QStringList{"install(busy)"});

        w.setBusy(false);
        QVERIFY(w.skipButton->isEnabled() && w.laterButton->isEnabled() && w.installButton->isEnabled());
        QVERIFY(!w.spinner->isVisible() && !w.spinner->isAnimating());
        QCOMPARE(w.caption->text(), QStringLiteral("업데이트하면 앱이 잠깐 꺼졌다가 다시 켜져요."));

        // Esc reports Later once, though the window then closes.
        press(w.window, Qt::Key_Escape);
        QVERIFY(!w.window->isVisible());
        QCOMPARE(events, (QStringList{"install(busy)", "later"}));

        // Skip reports only Skip; the close button alone counts as Later.
        events.clear();
        UpdateWindow skipped(sampleEntry(std::nullopt), "0.2.1", std::nullopt, std::nullopt);
        skipped.onSkip = [&] { events << "skip"; };
        skipped.onLater = [&] { events << "later"; };
        skipped.show();
        skipped.skip();
        UpdateWindow closed(sampleEntry(std::nullopt), "0.2.1", std::nullopt, std::nullopt);
        closed.onLater = [&] { events << "closed"; };
        closed.show();
        QVERIFY(closed.window->close());
        QCOMPARE(events, (QStringList{"skip", "closed"}));
    }

    void noticeWindow() {
        const Updater::Notice notice{"n1", "<b>새 소식</b>", "본문이에요\n두 줄", {}, {}, {}};
        NoticeWindow w(notice, picture(400, 1200), QUrl("https://example.com/n"));
        QVERIFY(w.window && !w.window->isVisible());
        QCOMPARE(w.window->windowTitle(), QStringLiteral("Orvalin 소식"));
        QCOMPARE(w.window->width(), 560);
        QCOMPARE(w.titleLabel->text(), notice.title); // shown as written, never as rich text
        QCOMPARE(w.titleLabel->textFormat(), Qt::PlainText);
        QVERIFY(w.textLabel->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(w.imageView->size(), QSize(87, 260));
        QCOMPARE(w.linkButton->text(), QStringLiteral("자세히 보기 →"));
        QCOMPARE(w.okButton->text(), QStringLiteral("확인"));
        QVERIFY(AppStyle::takesReturn(w.okButton));
        QCOMPARE(frameIn(w.imageView, w.window).top(), frameIn(w.textLabel, w.window).bottom() + 1 + 12);
        QCOMPARE(frameIn(w.linkButton, w.window).top(), frameIn(w.imageView, w.window).bottom() + 1 + 8);
        render(w.window, "notice-window");
        // Real key presses: Escape, Return and keypad Enter each close it.
        for (const auto& [key, modifiers] :
             {std::pair{Qt::Key_Escape, Qt::NoModifier}, std::pair{Qt::Key_Return, Qt::NoModifier},
              std::pair{Qt::Key_Enter, Qt::KeypadModifier}}) {
            w.show();
            QVERIFY(w.window->isVisible());
            QApplication::setActiveWindow(w.window);
            QTest::keyClick(w.window, key, modifiers);
            QVERIFY(!w.window->isVisible());
        }

        NoticeWindow plain(Updater::Notice{"n2", "제목", "본문", {}, {}, {}}, std::nullopt, std::nullopt);
        QVERIFY(!plain.imageView && !plain.linkButton);
        QCOMPARE(frameIn(plain.okButton, plain.window).top() >=
                     frameIn(plain.textLabel, plain.window).bottom() + 16,
                 true);
        render(plain.window, "notice-window-plain");
    }

    // The whole road inside the running application: fetch, plan, picture, window; failures alert only when
    // the user asked.
    void checksFromTheApplication() {
        Updater::setDefaults(std::make_shared<MemoryPrefs>());
        QStringList alerts;
        Updater::showAlert = [&](const QString& text) { alerts << text; };
        int feedStatus = 200;
        const QByteArray picture = UpdateFixture::png(QSize(960, 320));
        host->answer = [&](const LoopbackServer::Received& request) {
            if (request.path == "/a.png")
                return LoopbackServer::reply(200, picture);
            const QString feed =
                QStringLiteral("{\"mac\":{\"version\":\"8.0.0\",\"url\":\"%1\",\"sha256\":\"x\","
                               "\"notes\":\"고친 것\",\"image\":\"%2\"}}")
                    .arg(host->url("/u.zip").toString(), host->url("/a.png").toString());
            return LoopbackServer::reply(feedStatus, feed.toUtf8());
        };
        UpdateWindow* before = Updater::updateWindow();
        Updater::check(false);
        // Bounds for a busy machine under a sanitizer: each wait ends as soon as its event is there.
        QVERIFY(Dispatch::runLoopUntil([&] { return Updater::updateWindow() != before; }, 60));
        UpdateWindow* window = Updater::updateWindow();
        QVERIFY(window->window->isVisible());
        QVERIFY(window->imageView && window->imageView->size() == QSize(416, 139));
        QVERIFY(logText().contains("update check remote=8.0.0 local=" + appVersion() + "\n"));
        window->later();

        feedStatus = 500;
        Updater::check(false);
        QVERIFY(Dispatch::runLoopUntil(
            [&] { return logText().contains("update check failed code=500 err=-"); }, 60));
        Dispatch::runLoopFor(0.1);
        QVERIFY(alerts.isEmpty());
        Updater::check(true);
        QVERIFY(Dispatch::runLoopUntil([&] { return !alerts.isEmpty(); }, 60));
        Dispatch::runLoopFor(0.1);
        QCOMPARE(alerts, QStringList{"업데이트 정보를 가져오지 못했어요. 잠시 뒤 다시 해 주세요."});
        Updater::showAlert = nullptr;
        Updater::setDefaults(nullptr);
    }

    // The presentation of a fetched feed inside the running application.
    void presentingFeeds() {
        auto prefs = std::make_shared<MemoryPrefs>();
        Updater::setDefaults(prefs);
        QStringList alerts;
        QList<QUrl> pages;
        Updater::showAlert = [&](const QString& text) { alerts << text; };
        Updater::openPage = [&](const QUrl& url) { pages << url; };
        const Updater::Feed feed{Updater::Entry{"9.9.9", "http://example.com/u.zip", "x", "n", {}, {}}, {}};

        Updater::handle(feed, false);
        UpdateWindow* first = Updater::updateWindow();
        QVERIFY(first && first->window->isVisible());
        Updater::handle(feed, false); // a second check brings the same window forward
        QCOMPARE(Updater::updateWindow(), first);

        // Install: busy, then the refused download fails, the page opens and the window is idle again.
        first->install();
        QVERIFY(first->busy);
        QVERIFY(Dispatch::runLoopUntil([&] { return !first->busy; }, 5));
        QCOMPARE(alerts, QStringList{"업데이트를 끝내지 못했어요. 내려받기 페이지를 열게요."});
        QCOMPARE(pages, QList<QUrl>{QUrl(Updater::page)});
        QVERIFY(logText().contains("update window: install 9.9.9\n"));
        QVERIFY(logText().contains("update install failed: download\n"));

        // Skip remembers the version; the next automatic check only logs it, a manual one says up to date.
        first->skip();
        QCOMPARE(Updater::skippedVersion(), std::optional<QString>("9.9.9"));
        alerts.clear();
        Updater::handle(feed, false);
        QVERIFY(!Updater::updateWindow()->window->isVisible());
        QVERIFY(logText().contains("update 9.9.9 was skipped by the user (auto check)\n"));
        QVERIFY(alerts.isEmpty());
        Updater::handle(Updater::Feed{Updater::Entry{"0.0.1", "u", "x", {}, {}, {}}, {}}, true);
        QCOMPARE(alerts, QStringList{"지금 쓰시는 " + appVersion() + "이 최신 버전이에요."});

        // A notice is marked seen before its window shows, and shows only once.
        const Updater::Feed news{{}, Updater::Notice{"n1", "제목", "본문", {}, {}, {}}};
        Updater::handle(news, false);
        QCOMPARE(Updater::seenNotices(), QSet<QString>{"n1"});
        QVERIFY(Updater::noticeWindow() && Updater::noticeWindow()->window->isVisible());
        QVERIFY(logText().contains("notice n1 shown\n"));
        Updater::noticeWindow()->ok();
        Updater::handle(news, false);
        QVERIFY(!Updater::noticeWindow()->window->isVisible());

        Updater::showAlert = nullptr;
        Updater::openPage = nullptr;
        Updater::setDefaults(nullptr);
    }
};

QTEST_MAIN(TestUpdateWindows)
#include "tst_update_windows.moc"
