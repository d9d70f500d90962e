#include "platform/AppStyle.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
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

    // The default button is drawn in the accent colour and answers Return and keypad Enter wherever the
    // focus is in its plain (non-dialog) window, except in a text view that takes Return for a new line; of
    // two default buttons at one place only the shown and enabled one answers, whatever its title.
    void defaultButtonTakesReturnAndEnter() {
        QWidget window;
        auto* field = new QLineEdit(&window);
        auto* editor = new QPlainTextEdit(&window);
        auto* other = new QPushButton(QStringLiteral("취소"), &window);
        auto* primary = new QPushButton(QStringLiteral("가져오기"), &window);
        auto* finish = new QPushButton(QStringLiteral("완료"), &window);
        AppStyle::setDefault(primary);
        AppStyle::setDefault(finish);
        finish->hide();
        for (auto* button : {other, primary, finish})
            button->setGeometry(0, 100, 96, 32);
        int pressed = 0, finished = 0, others = 0;
        connect(primary, &QPushButton::clicked, [&] { ++pressed; });
        connect(finish, &QPushButton::clicked, [&] { ++finished; });
        connect(other, &QPushButton::clicked, [&] { ++others; });
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));

        const QImage look = primary->grab().toImage();
        QCOMPARE(look.pixelColor(look.width() / 2, 6), QColor(0, 122, 255));

        const struct {
            QWidget* focus;
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            int expected;
        } presses[] = {{field, Qt::Key_Return, Qt::NoModifier, 1},
                       {other, Qt::Key_Return, Qt::NoModifier, 2},
                       {field, Qt::Key_Enter, Qt::KeypadModifier, 3},
                       {editor, Qt::Key_Return, Qt::NoModifier, 3}};
        for (const auto& press : presses) {
            press.focus->setFocus();
            QTest::keyClick(press.focus, press.key, press.modifiers);
            QCOMPARE(pressed, press.expected);
        }
        QCOMPARE(editor->toPlainText(), QStringLiteral("\n"));
        QCOMPARE(others, 0);

        primary->setEnabled(false);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(pressed, 3);
        primary->hide();
        finish->show();
        finish->setText(QStringLiteral("닫기")); // a new title keeps the key
        QVERIFY(AppStyle::takesReturn(finish));
        QVERIFY(!AppStyle::takesReturn(other));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(finished, 1);
        QCOMPARE(pressed, 3);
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
