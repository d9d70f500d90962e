/*
 * Tests the memo editor. MemoEditorView lays out an optional thumbnail, hint, text box,
 * placeholder and buttons. It sizes itself to show between 4 and 8 text lines and reports height
 * changes through onHeightChange. MemoEditor puts the view in a panel placed at an anchor point
 * and clamped to the visible screen frame. It routes Ctrl+Return, Escape and the two buttons to
 * onSave or onCancel, at most once and never after close. The helpers draw a sample screenshot,
 * build numbered lines, send raw key and input-method events and convert frames to bottom-left
 * coordinates.
 */
#include "capture/Card.h"
#include "capture/Editor.h"
#include "foundation/Settings.h"
#include "platform/AppStyle.h"
#include "test_support.h"

#include <QDir>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>

namespace {
// A fixed 640×400 picture of three flat colour bands, so every thumbnail render starts from the
// same image.
QImage sampleShot() {
    QImage image(640, 400, QImage::Format_ARGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(52, 73, 94));
    p.fillRect(QRect(40, 40, 560, 60), QColor(236, 240, 241));
    p.fillRect(QRect(40, 130, 560, 230), QColor(46, 204, 113));
    return image;
}

// Numbered Korean lines joined by '\n' with no final break; lines(3) holds two breaks and counts
// as three lines.
QString lines(int n) {
    QStringList parts;
    for (int i = 1; i <= n; ++i)
        parts << QStringLiteral("%1번째 줄").arg(i);
    return parts.join('\n');
}

// Calls textDidChange after replacing the text, as a typed edit would, so the view counts lines
// and reports its height for the new text.
void setText(MemoEditorView& view, const QString& text) {
    view.textView->setPlainText(text);
    view.textDidChange();
}

// Sends a press with no release. Return and Enter carry "\r" as their text, as a real key press
// does, and other keys carry none.
void sendKey(QWidget* target, int key, Qt::KeyboardModifiers mods) {
    QKeyEvent press(QEvent::KeyPress, key, mods, key == Qt::Key_Return || key == Qt::Key_Enter ? "\r" : "");
    QApplication::sendEvent(target, &press);
}

// An input-method event with only marked text and no commit, as while a syllable is still being
// composed; the document does not hold it yet.
void preedit(QTextEdit* textView, const QString& marked) {
    QInputMethodEvent event(marked, {});
    QApplication::sendEvent(textView, &event);
}

// The design's bottom-left frame of a subview inside a parent of height h.
QRect designFrame(const QWidget* w, int h) {
    // Flips y from the top edge to the bottom edge: a child at top 10, 20 tall, in a parent 100
    // high gets y = 100 − 10 − 20 = 70.
    const QRect g = w->geometry();
    return QRect(g.x(), h - g.y() - g.height(), g.width(), g.height());
}

// Collects what the editor delivers: each saved text and the number of cancels. total() shows
// whether more than one outcome arrived.
struct Outcome {
    QStringList saved;
    int cancels = 0;
    void attach(MemoEditor& editor) {
        editor.onSave = [this](const QString& text) { saved << text; };
        editor.onCancel = [this] { ++cancels; };
    }
    int total() const { return saved.size() + cancels; }
};
} // namespace

class TestEditor : public QObject {
    Q_OBJECT
private slots:
    // The placeholder and key labels are compared as Korean text, so the style and language are
    // set once, before any test runs.
    void initTestCase() {
        AppStyle::install();
        setIsKorean(true);
    }

    // Visible lines are the content lines clamped to 4..8: 0 and 1 give 4, 6 stays 6, and 30 gives
    // 8.
    void visibleLines_data() {
        QTest::addColumn<int>("content");
        QTest::addColumn<int>("visible");
        QTest::newRow("0") << 0 << 4;
        QTest::newRow("1") << 1 << 4;
        QTest::newRow("4") << 4 << 4;
        QTest::newRow("6") << 6 << 6;
        QTest::newRow("8") << 8 << 8;
        QTest::newRow("30") << 30 << 8;
    }
    void visibleLines() {
        QFETCH(int, content);
        QFETCH(int, visible);
        QCOMPARE(MemoEditorView::visibleLines(content), visible);
    }

    // The text area is lineHeight·n + 14. The whole view is 102 + lineHeight·n without a thumbnail
    // and 128 + lineHeight·n with one, so the thumbnail row adds 26. A new view starts at the
    // height for 4 lines.
    void heightFormulas() {
        MemoEditorView plain(std::nullopt, std::nullopt);
        MemoEditorView withThumb(sampleShot(), QStringLiteral("힌트"));
        QVERIFY(plain.lineHeight >= 14);
        // lineHeight is a whole number, so the heights for n lines add up without fractions.
        QCOMPARE(plain.lineHeight, std::ceil(plain.lineHeight));
        QCOMPARE(plain.textAreaHeight(3), plain.lineHeight * 3 + 14);
        for (int n : {4, 6, 8}) {
            QCOMPARE(plain.heightForVisibleLines(n), 102 + plain.lineHeight * n);
            QCOMPARE(withThumb.heightForVisibleLines(n), 128 + withThumb.lineHeight * n);
        }
        QCOMPARE(plain.width(), MemoEditorView::editorWidth);
        QCOMPARE(plain.height(), qRound(plain.heightForVisibleLines(4)));
    }

    void heightFollowsText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("contentLines");
        QTest::addColumn<int>("visible");
        // Empty text still counts one line. A final '\n' opens one more line, so two lines plus a
        // break give 3, and five breaks alone give 6.
        QTest::newRow("empty") << QString() << 1 << 4;
        QTest::newRow("one line") << QStringLiteral("한 줄") << 1 << 4;
        QTest::newRow("six lines") << lines(6) << 6 << 6;
        QTest::newRow("eight lines") << lines(8) << 8 << 8;
        QTest::newRow("twenty lines") << lines(20) << 20 << 8;
        QTest::newRow("final line break") << QStringLiteral("첫 줄\n둘째 줄\n") << 3 << 4;
        QTest::newRow("only line breaks") << QStringLiteral("\n\n\n\n\n") << 6 << 6;
    }
    void heightFollowsText() {
        QFETCH(QString, text);
        QFETCH(int, contentLines);
        QFETCH(int, visible);
        for (bool thumb : {false, true}) {
            MemoEditorView view(thumb ? std::optional<QImage>(sampleShot()) : std::nullopt, std::nullopt);
            qreal asked = -1;
            view.onHeightChange = [&](qreal h) { asked = h; };
            setText(view, text);
            QCOMPARE(view.contentLines(), contentLines);
            QVERIFY(qAbs(view.desiredHeight() - view.heightForVisibleLines(visible)) <= 0.5);
            // onHeightChange is called only when the height leaves the 4-line start; for rows that
            // stay at 4, asked keeps its −1.
            if (visible != 4)
                QCOMPARE(asked, view.heightForVisibleLines(visible));
            else
                QCOMPARE(asked, -1.0); // already that tall
            // At the desired height the box is exactly the text area of the visible lines.
            view.resize(MemoEditorView::editorWidth, qRound(view.desiredHeight()));
            view.relayout();
            // At the desired height the box is exactly the text area, e.g. lineHeight·6 + 14 for
            // six lines.
            QCOMPARE(view.box->height(), qRound(view.textAreaHeight(visible)));
            QCOMPARE(view.placeholder->isVisibleTo(&view), text.isEmpty());
        }
    }

    void longLineWraps() {
        MemoEditorView view(std::nullopt, std::nullopt);
        // The repeated sentence has no line break, so more than one content line shows that
        // wrapped lines are counted, not paragraphs.
        setText(view, QStringLiteral("스크린샷을 메모로 남겨요. ").repeated(6));
        QVERIFY(view.contentLines() > 1);
        QVERIFY(!view.textView->toPlainText().contains('\n'));
    }

    // A paragraph past ten thousand characters, pasted or typed, makes the editor break lines anywhere (a
    // search for word boundaries took minutes), and long paragraphs keep their layout's data (the caret's
    // blink laid a megabyte out again each time); the text itself stays as given.
    void longParagraphBreaksAnywhereAndKeepsItsLayout_data() {
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("anywhere");
        // Ten thousand copies of one letter with no space. The first row pastes one letter more
        // than that. The second crosses the length by typing 'a'. The third is long in total, but
        // each paragraph is only 5000, so it keeps word wrap.
        const QString word = QString(10000, u'가');
        QTest::newRow("one long word pasted") << word + "끝" << QString() << true;
        QTest::newRow("grown long by a letter") << word << QStringLiteral("a") << true;
        QTest::newRow("long only in lines")
            << (word.left(5000) + '\n').repeated(3) << QStringLiteral("a") << false;
        QTest::newRow("short") << QStringLiteral("짧은 메모") << QStringLiteral("a") << false;
    }
    void longParagraphBreaksAnywhereAndKeepsItsLayout() {
        QFETCH(QString, pasted);
        QFETCH(QString, typed);
        QFETCH(bool, anywhere);
        MemoEditorView view(std::nullopt, std::nullopt);
        QTextEdit* text = view.textView;
        text->insertPlainText(pasted);
        if (!typed.isEmpty())
            QTest::keyClicks(text, typed);
        QCOMPARE(text->toPlainText(), pasted + typed);
        QCOMPARE(text->wordWrapMode() == QTextOption::WrapAnywhere, anywhere);
        for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next())
            QCOMPARE(block.layout()->cacheEnabled(), block.length() >= 2000);
        // A paragraph split in two keeps the data of the half that is still long only.
        QTextCursor cursor = text->textCursor();
        // Splits the first paragraph at 1500, or at the end of shorter text. The front half, 1501
        // long with its separator, loses its cache, and the rest keeps it only if it still reaches
        // 2000.
        cursor.setPosition(std::min(1500, int(pasted.size())));
        text->setTextCursor(cursor);
        QTest::keyClick(text, Qt::Key_Return);
        for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next())
            QCOMPARE(block.layout()->cacheEnabled(), block.length() >= 2000);
    }

    void layoutFrames() {
        MemoEditorView view(sampleShot(), QStringLiteral("힌트"));
        const int H = view.height();
        const int top = H - 12;
        QCOMPARE(designFrame(view.thumb, H), QRect(12, top - 44, 66, 44));
        QCOMPARE(designFrame(view.icon, H), QRect(88, top - 18, 18, 18));
        QCOMPARE(designFrame(view.hintLabel, H), QRect(112, top - 17, 320 - 106 - 6 - 12, 15));
        QCOMPARE(designFrame(view.box, H), QRect(12, 50, 296, top - 52 - 50));
        // The text view sits 4 in from each side and 1 from top and bottom of the box: 296 − 8 =
        // 288 wide.
        QCOMPARE(view.textView->geometry(), QRect(4, 1, 288, view.box->height() - 2));
        QCOMPARE(designFrame(view.saveButton, H), QRect(248, 10, 64, 32));
        QCOMPARE(designFrame(view.cancelButton, H), QRect(188, 10, 64, 32));
        QCOMPARE(designFrame(view.keysLabel, H), QRect(12, 18, 172, 15));
        QCOMPARE(view.placeholder->geometry().topLeft(), QPoint(10, 6));
        QCOMPARE(view.placeholder->text(), QStringLiteral("오발린"));
        QCOMPARE(view.keysLabel->text(), QStringLiteral("⌃↩ 저장 · Esc 취소"));
        // The text starts where the placeholder does, also after the text was replaced.
        view.show();
        setText(view, QStringLiteral("메모"));
        view.textView->moveCursor(QTextCursor::Start);
        const QPoint caret =
            view.textView->viewport()->mapTo(view.box, view.textView->cursorRect().topLeft());
        // The first caret lands at x 10, the placeholder's x, and one point below its top, also
        // after setPlainText replaced the document.
        QCOMPARE(caret, QPoint(10, 7));
        MemoEditorView plain(std::nullopt, std::nullopt);
        QVERIFY(!plain.thumb->isVisibleTo(&plain));
        // With no thumbnail the icon moves to x 12, and its top stays at the top line: H − 12 − 18
        // = H − 30.
        QCOMPARE(designFrame(plain.icon, plain.height()), QRect(12, plain.height() - 30, 18, 18));
        // A squeezed view keeps its box at least 40 tall.
        plain.resize(320, 60);
        plain.relayout();
        // A 60-tall view leaves less than 40 for the box after its margins, but the box height is
        // held at 40.
        QCOMPARE(plain.box->height(), 40);
    }

    void smallHeightChangesIgnored() {
        MemoEditorView view(std::nullopt, std::nullopt);
        int asks = 0;
        view.onHeightChange = [&](qreal) { ++asks; };
        // Over 4 visible lines a 0.1 step adds 0.4 to the height, which is too small to report;
        // the second step makes 0.8, which brings one report.
        view.lineHeight += 0.1; // 4 lines: 0.4 points taller
        view.textDidChange();
        QCOMPARE(asks, 0);
        view.lineHeight += 0.1; // 0.8 points
        view.textDidChange();
        QCOMPARE(asks, 1);
    }

    void cleaned_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // "<none>" for no text
        QTest::newRow("ends trimmed")
            << QStringLiteral("\n  첫 줄\n둘째 줄\n\n ") << QStringLiteral("첫 줄\n둘째 줄");
        QTest::newRow("inner spaces stay") << QStringLiteral(" a  b ") << QStringLiteral("a  b");
        QTest::newRow("empty") << QString() << QStringLiteral("<none>");
        QTest::newRow("blank") << QStringLiteral(" \n\n\t ") << QStringLiteral("<none>");
        QTest::newRow("no-break space") << QStringLiteral("\u00a0\u3000") << QStringLiteral("<none>");
    }
    void cleaned() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto result = MemoEditor::cleaned(text);
        QCOMPARE(result.value_or(QStringLiteral("<none>")), expected);
    }

    void saveAndCancelRoutes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>(
            "route"); // 0 panel Ctrl+Return, 1 panel Ctrl+keypad Enter, 2 text view Ctrl+Return,
                      // 3 save button, 4 Escape in text view, 5 panel Escape, 6 cancel button
        QTest::addColumn<QString>("saved");
        QTest::addColumn<int>("cancels");
        // The keypad row also shows that the saved text is trimmed (" 메모\n" saves "메모"), and the
        // blank row that saving blank text counts as a cancel.
        QTest::newRow("ctrl+return") << "메모" << 0 << "메모" << 0;
        QTest::newRow("ctrl+keypad enter") << " 메모\n" << 1 << "메모" << 0;
        QTest::newRow("ctrl+return in text view") << "메모" << 2 << "메모" << 0;
        QTest::newRow("save button") << "메모" << 3 << "메모" << 0;
        QTest::newRow("blank save cancels") << "  \n \n" << 0 << "" << 1;
        QTest::newRow("escape in text view") << "메모" << 4 << "" << 1;
        QTest::newRow("panel escape") << "메모" << 5 << "" << 1;
        QTest::newRow("cancel button") << "메모" << 6 << "" << 1;
    }
    void saveAndCancelRoutes() {
        QFETCH(QString, text);
        QFETCH(int, route);
        QFETCH(QString, saved);
        QFETCH(int, cancels);
        MemoEditor editor(std::nullopt, std::nullopt, QPointF(400, 500), nullptr);
        Outcome outcome;
        outcome.attach(editor);
        editor.show();
        editor.view->textView->setPlainText(text);
        // Kept so the check after firing shows that Return with Ctrl added no line break.
        const QString before = editor.view->textView->toPlainText();
        auto fire = [&] {
            switch (route) {
            case 0:
                sendKey(editor.view->textView, Qt::Key_Return, Qt::ControlModifier);
                break;
            case 1:
                sendKey(editor.view->textView, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
                break;
            case 2:
                editor.view->doCommandBy(EditorCommand::insertNewline, Qt::ControlModifier);
                break;
            case 3:
                editor.view->saveButton->click();
                break;
            case 4:
                sendKey(editor.view->textView, Qt::Key_Escape, Qt::NoModifier);
                break;
            case 5:
                sendKey(editor.panel, Qt::Key_Escape, Qt::NoModifier);
                break;
            case 6:
                editor.view->cancelButton->click();
                break;
            }
        };
        fire();
        QCOMPARE(outcome.saved, saved.isEmpty() ? QStringList() : QStringList{saved});
        QCOMPARE(outcome.cancels, cancels);
        // The key never became a line break, and nothing further is delivered.
        QCOMPARE(editor.view->textView->toPlainText(), before);
        // Firing again and sending both cancel commands must bring nothing more: total stays 1.
        // After close the panel is hidden and has no content view.
        fire();
        editor.view->doCommandBy(EditorCommand::cancelOperation);
        editor.panel->cancelOperation();
        QCOMPARE(outcome.total(), 1);
        editor.close();
        QVERIFY(!editor.panel->isVisible());
        QCOMPARE(editor.panel->contentView(), nullptr);
    }

    void returnAloneInsertsLineAndGrows() {
        MemoEditor editor(std::nullopt, std::nullopt, QPointF(400, 560), nullptr);
        Outcome outcome;
        outcome.attach(editor);
        editor.show();
        QTextEdit* textView = editor.view->textView;
        const QRect before = editor.panel->geometry();
        QTest::keyClicks(textView, QStringLiteral("abc"));
        // "abc" plus six Return-and-"x" pairs make 7 lines, so the panel grows to 7 visible lines
        // while its bottom and left edges stay put.
        for (int i = 0; i < 6; ++i) {
            sendKey(textView, Qt::Key_Return, Qt::NoModifier);
            QTest::keyClicks(textView, QStringLiteral("x"));
        }
        QCOMPARE(textView->toPlainText().count('\n'), 6);
        QCOMPARE(outcome.total(), 0);
        const QRect after = editor.panel->geometry();
        QCOMPARE(after.height(), qRound(editor.view->heightForVisibleLines(7)));
        QCOMPARE(after.bottom(), before.bottom()); // grows at the top edge
        QCOMPARE(after.x(), before.x());
        QCOMPARE(editor.view->height(), after.height());
        // Deleting lines shrinks it again.
        textView->setPlainText(QStringLiteral("한 줄"));
        // Replacing the text shrinks the panel back to the 4-line minimum, again keeping the
        // bottom edge.
        QCOMPARE(editor.panel->geometry().height(), qRound(editor.view->heightForVisibleLines(4)));
        QCOMPARE(editor.panel->geometry().bottom(), before.bottom());
    }

    void closeBeforeOutcomeDeliversNone() {
        MemoEditor editor(std::nullopt, std::nullopt, QPointF(400, 500), nullptr);
        Outcome outcome;
        outcome.attach(editor);
        editor.show();
        editor.view->textView->setPlainText(QStringLiteral("메모"));
        // Once closed, neither Ctrl+Return nor a cancel command delivers an outcome.
        editor.close();
        sendKey(editor.view->textView, Qt::Key_Return, Qt::ControlModifier);
        editor.view->doCommandBy(EditorCommand::cancelOperation);
        QCOMPARE(outcome.total(), 0);
    }

    void composedSyllableCommittedOnSave_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("marked");
        QTest::addColumn<QString>("saved");
        QTest::newRow("after text") << QStringLiteral("메모 ") << QStringLiteral("한")
                                    << QStringLiteral("메모 한");
        QTest::newRow("marked only") << QString() << QStringLiteral("가") << QStringLiteral("가");
        // Decomposed jamo are saved as given, after the committed "첫", without being joined into
        // one syllable.
        QTest::newRow("decomposed jamo")
            << QStringLiteral("첫") << QStringLiteral("\u1100\u1161") << QStringLiteral("첫\u1100\u1161");
    }
    void composedSyllableCommittedOnSave() {
        QFETCH(QString, typed);
        QFETCH(QString, marked);
        QFETCH(QString, saved);
        MemoEditor editor(std::nullopt, std::nullopt, QPointF(400, 500), nullptr);
        Outcome outcome;
        outcome.attach(editor);
        editor.show();
        QTextEdit* textView = editor.view->textView;
        textView->insertPlainText(typed);
        // While composing, the document lacks the marked text but visibleText includes it and the
        // placeholder hides. QTRY waits because the hiding may come later. Ctrl+Return then
        // commits the syllable into the text before saving and leaves no preedit behind.
        preedit(textView, marked);
        QCOMPARE(textView->toPlainText(), typed); // still composing: not in the text yet
        QCOMPARE(editor.view->visibleText(), typed + marked);
        QTRY_VERIFY(!editor.view->placeholder->isVisible());
        sendKey(textView, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(outcome.saved, QStringList{saved});
        QCOMPARE(textView->toPlainText(), saved);
        QCOMPARE(textView->textCursor().block().layout()->preeditAreaText(), QString());
    }

    void committedTextWithoutComposition() {
        MemoEditorView view(std::nullopt, std::nullopt);
        setText(view, QStringLiteral("  메모 \n"));
        // committedText trims as cleaned does, and text that is only blank gives nullopt.
        QCOMPARE(view.committedText(), std::optional<QString>(QStringLiteral("메모")));
        setText(view, QStringLiteral(" "));
        QVERIFY(!view.committedText());
    }

    void clampedTo_data() {
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<QRect>("expected");
        // The visible frame runs from y 30 down to 570. It is only written down here; clampedTo
        // passes the same rect.
        const QRect visible(0, 30, 800, 540); // top 30, bottom edge 570
        Q_UNUSED(visible);
        QTest::newRow("inside") << QRect(100, 100, 320, 200) << QRect(100, 100, 320, 200);
        // Each row fixes one case. Above the top, y is raised to 30. Below the bottom, y becomes
        // 570 − 200 = 370. Taller than the frame, the bottom wins: 570 − 600 = −30. On the right,
        // x becomes 800 − 320 = 480. The left edge is not clamped.
        QTest::newRow("above the top") << QRect(100, 10, 320, 200) << QRect(100, 30, 320, 200);
        QTest::newRow("below the bottom") << QRect(100, 500, 320, 200) << QRect(100, 370, 320, 200);
        QTest::newRow("taller than visible: bottom wins")
            << QRect(100, 0, 320, 600) << QRect(100, -30, 320, 600);
        QTest::newRow("right of the edge") << QRect(700, 100, 320, 200) << QRect(480, 100, 320, 200);
        QTest::newRow("left edge left alone") << QRect(-50, 100, 320, 200) << QRect(-50, 100, 320, 200);
    }
    void clampedTo() {
        QFETCH(QRect, rect);
        QFETCH(QRect, expected);
        QCOMPARE(MemoEditor::clampedTo(rect, QRect(0, 30, 800, 540)), expected);
    }

    void placedAtTheCardAndPushedDownAtTheTop() {
        QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        const QRect visible = screen->availableGeometry();
        // The anchor is the panel's bottom-left: x sits 40 in, and the bottom edge (bottom() + 1
        // in QRect terms) is 12 above the visible frame's bottom.
        MemoEditor editor(std::nullopt, std::nullopt, QPointF(visible.x() + 40, visible.bottom() + 1 - 12),
                          screen);
        const QRect frame = editor.panel->geometry();
        QCOMPARE(frame.x(), visible.x() + 40);
        QCOMPARE(frame.y() + frame.height(), visible.bottom() + 1 - 12);
        QCOMPARE(frame.width(), 320);
        // Placed with its bottom near the top: its top stays on the visible frame's top.
        MemoEditor high(std::nullopt, std::nullopt, QPointF(visible.x() + 40, visible.y() + 50), screen);
        QCOMPARE(high.panel->geometry().y(), visible.y());
        high.show();
        high.view->textView->setPlainText(lines(12));
        QCOMPARE(high.panel->geometry().y(), visible.y());
        QCOMPARE(high.panel->geometry().height(), qRound(high.view->heightForVisibleLines(8)));
    }

    void renders_data() {
        QTest::addColumn<int>("lineCount");
        QTest::addColumn<bool>("withThumb");
        // Twelve rows: each line count with and without a thumbnail. Count 1 uses one long
        // sentence, and 6 uses a wrapping line plus four short lines.
        for (int n : {0, 1, 4, 6, 8, 12})
            for (bool thumb : {true, false})
                QTest::addRow("%d-%s", n, thumb ? "thumb" : "nothumb") << n << thumb;
    }
    void renders() {
        QFETCH(int, lineCount);
        QFETCH(bool, withThumb);
        MemoEditorView view(withThumb ? std::optional<QImage>(sampleShot()) : std::nullopt,
                            QStringLiteral("최근 사진에 붙여요"));
        QString text = lineCount == 1 ? QStringLiteral("오늘 회의에서 나온 아이디어: 스크린샷을 바로 메모로.")
                                      : lines(lineCount);
        if (lineCount == 6)
            text = QStringLiteral("긴 줄이 접히는지 봐요. ").repeated(5) + "\n" + lines(4);
        setText(view, text);
        // Sized and laid out at its desired height, as the editor panel would be, before the image
        // is taken.
        view.resize(MemoEditorView::editorWidth, qRound(view.desiredHeight()));
        view.relayout();
        render(&view, QStringLiteral("editor-%1-%2").arg(lineCount).arg(withThumb ? "thumb" : "nothumb"));
    }

    void renderComposing() {
        MemoEditor editor(sampleShot(), QStringLiteral("최근 사진에 붙여요"), QPointF(400, 500), nullptr);
        editor.show();
        editor.view->textView->insertPlainText(QStringLiteral("메모 "));
        preedit(editor.view->textView, QStringLiteral("한"));
        QTRY_VERIFY(!editor.view->placeholder->isVisible());
        // Taken after the placeholder hides, so the image shows the marked syllable after the
        // committed text.
        render(editor.view, QStringLiteral("editor-composing"));
    }
};

QTEST_MAIN(TestEditor)
#include "tst_editor.moc"
