/*
 * Checks how the interface looks and behaves on screen, against the fonts and style that AppStyle
 * installs once in initTestCase. Text tests measure with QFontMetrics and QTextLayout against
 * fixed point budgets. Widget tests show real windows and either grab them to images or send key
 * presses, so they need a display and the bundled fonts. everyAlertShowsItsWholeText switches the
 * interface language per row and sets it back to Korean when it ends.
 */
#include "browser/Archive.h"
#include "browser/BrowserFonts.h"
#include "browser/DetailWindow.h"
#include "foundation/Settings.h"
#include "platform/Alert.h"
#include "platform/AppStyle.h"
#include "platform/QtCatalog.h"
#include "shell/MenuBarGlyph.h"
#include "update/Updater.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRawFont>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <QTimeZone>

class TestLook : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { AppStyle::install(); }

    void interfaceFontIsInstalled() {
        // QFontInfo reports the face actually matched, so this fails when the Latin family is
        // missing, even though the requested name would still compare equal.
        QCOMPARE(QFontInfo(QApplication::font()).family(), AppStyle::latinFamily);
        QCOMPARE(QApplication::font().pixelSize(), AppStyle::fontPixelSize);
    }

    // Which faces draw a text: "family/style" per run of glyphs.
    static QStringList faces(const QString& text, const QFont& font) {
        // One line with no width limit lays out the whole text. Each glyph run comes from a single
        // raw font, so the list has one entry per run and repeats a face when faces alternate.
        QTextLayout layout(text, font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        QStringList out;
        for (const QGlyphRun& run : layout.glyphRuns())
            out << run.rawFont().familyName() + "/" + run.rawFont().styleName();
        return out;
    }

    void eachScriptHasItsFace_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("weight");
        QTest::addColumn<QStringList>("expected");
        const QString latin = AppStyle::latinFamily, hangul = AppStyle::fontFamily;
        // Without the Latin face "…" sits at mid-height and a medium label falls back to regular; without
        // the Korean face Hangul comes from a wider one and the design's labels no longer fit.
        QTest::newRow("Latin") << "Import…" << int(QFont::Normal) << QStringList{latin + "/Regular"};
        QTest::newRow("medium") << "Import…" << int(QFont::Medium) << QStringList{latin + "/Medium"};
        QTest::newRow("Hangul") << "가져오기" << int(QFont::Normal) << QStringList{hangul + "/Regular"};
        // The Hangul glyphs come from the Korean face and the ellipsis from the Latin one.
        QTest::newRow("mixed") << "가져오기…" << int(QFont::Normal)
                               << QStringList{hangul + "/Regular", latin + "/Regular"};
    }
    void eachScriptHasItsFace() {
        QFETCH(QString, text);
        QFETCH(int, weight);
        QFETCH(QStringList, expected);
        QStringList got = faces(text, AppStyle::font(13, QFont::Weight(weight)));
        // Removing duplicates and sorting both lists means only which faces appear counts, not
        // their order or how many runs there are.
        got.removeDuplicates();
        got.sort();
        expected.sort();
        QCOMPARE(got, expected);
    }

    void countsHaveDigitsOfOneWidth() {
        const QFontMetricsF metrics(BrowserFonts::digits(11));
        // Each digit from 1 to 9 must advance exactly as far as 0, so counts of the same length
        // line up.
        for (char digit = '1'; digit <= '9'; ++digit)
            QCOMPARE(metrics.horizontalAdvance(QChar(digit)), metrics.horizontalAdvance(QChar('0')));
    }

    void everyKoreanDayLabelFitsTheSidebar() {
        // A sidebar day row gives its label 98 points in a frame 17 high; the selected row is semibold.
        const QFont font = BrowserFonts::system(13, QFont::DemiBold);
        const QFontMetricsF metrics(font);
        // A fixed reference time keeps the labels independent of the day the test runs.
        const QDateTime now = QDateTime(QDate(2030, 6, 1), QTime(12, 0), QTimeZone("Asia/Seoul"));
        QString widest;
        // Walks all 366 days of 2028 and keeps the widest label; on a tie, the earlier label
        // stays.
        for (QDate day(2028, 1, 1); day.year() == 2028; day = day.addDays(1)) {
            const QString label = Archive::dayLabel(day.toString(Qt::ISODate), now, true);
            if (metrics.horizontalAdvance(label) > metrics.horizontalAdvance(widest))
                widest = label;
        }
        QVERIFY2(widest.endsWith(QStringLiteral("요일")), qPrintable(widest));
        QVERIFY2(metrics.horizontalAdvance(widest) <= 98, qPrintable(widest));
        // Centred in the frame as the row draws it, the ink of every face stays inside the 17 points.
        const double baseline = (17 - (metrics.ascent() + metrics.descent())) / 2 + metrics.ascent();
        // Appending an accented capital, descenders and an ellipsis makes the ink box cover the
        // tallest and lowest shapes, not just the day label's. The box's top is negative above the
        // baseline.
        const QRectF ink = metrics.tightBoundingRect(widest + QStringLiteral("Ágjy…"));
        QVERIFY2(baseline + ink.top() >= 0 && baseline + ink.bottom() <= 17,
                 qPrintable(QStringLiteral("%1 %2").arg(baseline + ink.top()).arg(baseline + ink.bottom())));
    }

    void buttonsAreFittedToTheirTitles_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("isInline");
        QTest::addColumn<int>("padding");
        QTest::addColumn<int>("height");
        // Regular buttons add 38 to the title width at a height of 32. Inline buttons with an
        // 11-pixel font add 16 at a height of 17.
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
        // The title is measured with mnemonic handling, the same way the button draws it.
        const int text = QFontMetrics(button->font()).size(Qt::TextShowMnemonic, title).width();
        QCOMPARE(button->sizeHint(), QSize(text + padding, height));
        // Only inline buttons are expected to take their hint size without a layout.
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
        // Two default buttons share one place, with finish hidden, so only primary should answer
        // until the two are swapped.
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
        // The pixel sampled is at mid-width, six rows down, inside the fill and away from the
        // title.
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
        // The focused non-default button never clicks on Return.
        QCOMPARE(others, 0);

        // A disabled default button does not take Return.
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
            // Polishing first lets the style's metrics settle before the size hint is taken.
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
        // Fifty rows in a list 100 high make the list scroll, and the next check confirms the
        // scroll bar has a range.
        for (int i = 0; i < 50; ++i)
            list.addItem(QStringLiteral("12월 %1일 금요일").arg(i));
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        QVERIFY(list.verticalScrollBar()->maximum() > 0);
        // The viewport keeps the full 170 width, so the scroll bar lies over the content instead
        // of taking a column.
        QCOMPARE(list.viewport()->width(), 170);
    }

    void everyAlertShowsItsWholeText_data() {
        QTest::addColumn<bool>("korean");
        QTest::newRow("ko") << true;
        QTest::newRow("en") << false;
    }
    // Every alert of the application, at its real size: each label holds its whole text inside the alert.
    void everyAlertShowsItsWholeText() {
        QFETCH(bool, korean);
        setIsKorean(korean);
        QApplication::setWindowIcon(applicationIcon());
        // These alerts have no informative text. The delete questions added below bring both a
        // question and informative text.
        QList<std::pair<QString, QString>> alerts{
            {Updater::fetchFailedText(), {}},       {Updater::upToDateText(QStringLiteral("10.12.3")), {}},
            {Updater::installFailedText(), {}},     {DetailWindow::demoNotesText(), {}},
            {DetailWindow::demoStickiesText(), {}},
        };
        for (const ItemKind kind : {ItemKind::note, ItemKind::sticky, ItemKind::text}) {
            Item item;
            item.kind = kind;
            alerts.push_back(DetailWindow::deleteQuestion(item));
        }
        for (const auto& [text, informative] : alerts) {
            std::unique_ptr<QMessageBox> alert(Alert::make(text, informative));
            alert->addButton(T("확인", "OK"), QMessageBox::AcceptRole);
            // A Cancel button is added only for the questions, matching how they are shown for
            // real.
            if (!informative.isEmpty())
                alert->addButton(T("취소", "Cancel"), QMessageBox::RejectRole);
            alert->show();
            QVERIFY(QTest::qWaitForWindowExposed(alert.get()));
            // Pending layout events are handled first, so the label geometry is final before it is
            // measured.
            QCoreApplication::processEvents();
            int labels = 0;
            for (QLabel* label : alert->findChildren<QLabel*>()) {
                // Hidden labels and labels without text, such as one showing only an image, are
                // not counted.
                if (!label->isVisible() || label->text().isEmpty())
                    continue;
                ++labels;
                const QString what = label->text() + QStringLiteral(" in ") +
                                     QString::number(label->width()) + "x" + QString::number(label->height());
                QVERIFY2(alert->rect().contains(label->geometry()), qPrintable(what));
                // A wrapped label needs enough height for its width. An unwrapped one needs its
                // whole advance inside its contents.
                if (label->wordWrap()) {
                    QVERIFY2(label->heightForWidth(label->width()) <= label->height(), qPrintable(what));
                } else {
                    const QFontMetrics metrics(label->font());
                    QVERIFY2(metrics.horizontalAdvance(label->text()) <= label->contentsRect().width(),
                             qPrintable(what));
                }
                // Wrapped inside the alert's text width: no alert grows wide to hold one line.
                QVERIFY2(label->width() <= Alert::textWidth + 40, qPrintable(what));
            }
            // Exactly one text label is expected for a plain alert, and two when there is
            // informative text.
            QCOMPARE(labels, informative.isEmpty() ? 1 : 2);
        }
        // Restores Korean for the tests that follow.
        setIsKorean(true);
    }

    // Qt's own texts (file dialog, text field menus) come in the interface language.
    void qtTextsSpeakTheInterfaceLanguage() {
        QVERIFY(QtCatalog::install(QLocale(QLocale::Korean)));
        const auto texts = [] {
            QLineEdit field;
            // The caller owns the menu that createStandardContextMenu returns, so unique_ptr
            // deletes it.
            std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
            QStringList titles;
            for (QAction* action : menu->actions())
                if (!action->isSeparator())
                    titles << action->text();
            return titles << QCoreApplication::translate("QFileDialog", "Find Directory")
                          << QCoreApplication::translate("QFileDialog", "Look in:");
        };
        const QStringList korean = texts();
        // The first action is Undo, so a Korean catalog took effect for the text field menu.
        QVERIFY2(korean.first().contains(QStringLiteral("실행 취소")), qPrintable(korean.join('|')));
        QVERIFY2(!korean.contains("Find Directory") && !korean.contains("Look in:"),
                 qPrintable(korean.join('|')));
        // Installing English reports false, and Qt's texts revert to its built-in English,
        // mnemonic and shortcut included.
        QVERIFY(!QtCatalog::install(QLocale(QLocale::English)));
        QCOMPARE(texts().first(), QStringLiteral("&Undo\tCtrl+Z"));
    }
};

// The widgets need a QApplication, which QTEST_MAIN creates.
QTEST_MAIN(TestLook)
#include "tst_look.moc"
