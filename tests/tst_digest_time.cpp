// The summary-time window: the picker shows the stored time and stores every change at once.

#include "store_fixture.h"

#include "mail/Digest.h"
#include "mail/DigestTimeWindow.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimeEdit>

// Tests the window that sets the daily summary time against the value stored in Digest. Showing
// the window builds it on first use and loads the stored time into the picker. Each edit in the
// picker is written to Digest and logged at once. A later show reuses the same window and reloads
// the time. Esc and Return close the window, and English mode changes only the title and the first
// label. Each test opens a ScratchStore before it touches Digest.
class TestDigestTime : public QObject {
    Q_OBJECT

    static QStringList labels(QWidget* window) {
        QStringList texts;
        for (QLabel* label : window->findChildren<QLabel*>())
            texts << label->text();
        return texts;
    }

private slots:
    // Runs after every test; englishTexts switches to English, so Korean is restored for whatever
    // runs next.
    void cleanup() { setIsKorean(true); }

    void showsAndStoresTheTime() {
        ScratchStore store;
        setIsKorean(true);
        DigestTimeWindow settings;
        // The window is built only on the first show or prepare, so before that its pointer is
        // null.
        QVERIFY(!settings.window);
        settings.show();
        QCOMPARE(settings.picker->time(), QTime(8, 0));
        QCOMPARE(settings.window->windowTitle(), QStringLiteral("정리 내용 발송 시간"));
        QCOMPARE(settings.window->size(), QSize(380, 148));
        // The window is 148 tall, and the picker's top sits 52 + 24 above the bottom edge: 148 −
        // 52 − 24 = 72 in Qt's top-left coordinates.
        QCOMPARE(settings.picker->geometry(), QRect(20, 148 - 52 - 24, 110, 24));
        render(settings.window, "digest-time-ko", QColor(236, 236, 236));

        settings.picker->setTime(QTime(21, 5));
        QCOMPARE(Digest::hour(), 21);
        QCOMPARE(Digest::minute(), 5);
        QVERIFY(logText().contains("digest time set to 21:5"));

        // Closed and shown again: the same window, with the stored time.
        settings.window->close();
        // Stored directly rather than through the picker, so the reshown picker must read 7:30
        // back from Digest; the log keeps one such line, so this call writes none.
        Digest::setTime(7, 30);
        QWidget* first = settings.window;
        settings.show();
        QCOMPARE(settings.window, first);
        QCOMPARE(settings.picker->time(), QTime(7, 30));
        QCOMPARE(logText().count("digest time set to "), 1);
    }

    // Esc closes the window; Return takes in the time in the picker and closes it, from the picker too.
    void escapeAndReturnClose() {
        ScratchStore store;
        Digest::setTime(8, 0);
        DigestTimeWindow settings;
        // Escape runs first and leaves 8:00 stored. Return runs second after Up on the hour
        // section, so 9:00 is expected once the loop ends.
        for (const int key : {int(Qt::Key_Escape), int(Qt::Key_Return)}) {
            settings.show();
            QApplication::setActiveWindow(settings.window);
            QVERIFY(QTest::qWaitForWindowActive(settings.window));
            settings.picker->setFocus();
            if (key == Qt::Key_Return) {
                settings.picker->setCurrentSection(QDateTimeEdit::HourSection);
                QTest::keyClick(settings.picker, Qt::Key_Up);
            }
            QTest::keyClick(settings.picker, Qt::Key(key));
            QVERIFY(!settings.window->isVisible());
        }
        QCOMPARE(Digest::hour(), 9);
        QCOMPARE(Digest::minute(), 0);
        settings.show();
        QCOMPARE(settings.picker->time(), QTime(9, 0));
    }

    void englishTexts() {
        ScratchStore store;
        setIsKorean(false);
        DigestTimeWindow settings;
        settings.prepare();
        QCOMPARE(settings.window->windowTitle(), QStringLiteral("Summary email time"));
        QVERIFY(labels(settings.window).contains("Every day at this time, the summary is emailed to you."));
        // This label is checked in Korean even with English texts selected.
        QVERIFY(labels(settings.window).contains(QStringLiteral("잠들어 있었으면 깨어난 뒤에 보내요")));
        render(settings.window, "digest-time-en", QColor(236, 236, 236));
    }
};

QTEST_MAIN(TestDigestTime)
#include "tst_digest_time.moc"
