#include "platform/AppStyle.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

class TestLook : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { AppStyle::install(); }

    void interfaceFontIsInstalled() {
        // Without the face, Hangul falls back to a wider one and the design's labels no longer fit.
        QCOMPARE(QFontInfo(QApplication::font()).family(), AppStyle::fontFamily);
        QCOMPARE(QApplication::font().pixelSize(), AppStyle::fontPixelSize);
    }

    void buttonsAreFittedToTheirTitles_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("isInline");
        QTest::addColumn<int>("padding");
        QTest::addColumn<int>("height");
        QTest::newRow("short") << "고정" << false << 38 << 32;
        QTest::newRow("long") << "폴더에서 보기" << false << 38 << 32;
        QTest::newRow("English") << "Show in Finder" << false << 38 << 32;
        QTest::newRow("inline") << "고치기" << true << 16 << 17;
    }
    void buttonsAreFittedToTheirTitles() {
        QFETCH(QString, title);
        QFETCH(bool, isInline);
        QFETCH(int, padding);
        QFETCH(int, height);
        QWidget window;
        auto* button = new QPushButton(title, &window);
        if (isInline) {
            QFont font = button->font();
            font.setPixelSize(11);
            button->setFont(font);
            AppStyle::setInline(button);
        }
        const int text = QFontMetrics(button->font()).size(Qt::TextShowMnemonic, title).width();
        QCOMPARE(button->sizeHint(), QSize(text + padding, height));
        if (isInline)
            QCOMPARE(button->size(), button->sizeHint());
    }

    void anUntickedMenuItemShowsNoMark() {
        // Drawn beside a ticked row, an unticked row looks exactly like a row that cannot be ticked.
        const auto draw = [](bool checkable) {
            QMenu menu;
            QAction* row = menu.addAction(QStringLiteral("남길 때마다 메일 받기"));
            row->setCheckable(checkable);
            QAction* ticked = menu.addAction(QStringLiteral("로그인할 때 열기"));
            ticked->setCheckable(true);
            ticked->setChecked(true);
            menu.ensurePolished();
            menu.resize(menu.sizeHint());
            return menu.grab().toImage();
        };
        const QImage unticked = draw(true);
        const QImage plain = draw(false);
        QCOMPARE(unticked.size(), plain.size());
        QVERIFY(unticked == plain);
    }

    void scrollBarsTakeNoWidth() {
        QListWidget list;
        list.setFrameShape(QFrame::NoFrame);
        list.resize(170, 100);
        for (int i = 0; i < 50; ++i)
            list.addItem(QStringLiteral("12월 %1일 금요일").arg(i));
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QVERIFY(list.verticalScrollBar()->maximum() > 0);
        QCOMPARE(list.viewport()->width(), 170);
    }
};

QTEST_MAIN(TestLook)
#include "tst_look.moc"
