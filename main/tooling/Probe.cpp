/*
 * Runs a timed script against the card and memo editor and prints a line at each checkpoint on
 * stdout. after() schedules steps at fixed delays. when() polls every 50 ms until a condition
 * holds or its limit runs out. The shared probeFinished flag turns every pending step into a no-op
 * once finish() has run, and finish ends the event loop with its status. The helpers format values
 * (booleans, shortest doubles, escaped quoted strings) and fake input: key presses try button
 * shortcuts first, and each click queues its release before sending the press. runProbe starts the
 * script inside the event loop.
 */
#include "tooling/Probe.h"

#include "capture/Card.h"
#include "capture/Editor.h"
#include "platform/X11Window.h"
#include "tooling/CardRender.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>

namespace {

// Set once by finish and never cleared. Scheduled steps check it when they fire.
bool probeFinished = false;

// The memo editor's bottom edge, counted up from the bottom of the screen as the design measures it.
int bottomY(QWidget* window) {
    // Falls back to the primary screen; with no screen at all the height is 0. For example, on a
    // 1080-high screen a frame at y 700 with height 300 gives 1080 − 1000 = 80.
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const int height = screen ? screen->geometry().height() : 0;
    return height - (window->frameGeometry().y() + window->frameGeometry().height());
}

} // namespace

Probe::Probe() = default;
Probe::~Probe() = default;

void Probe::after(double seconds, std::function<void()> block) {
    // Rounds to the nearest millisecond, so 0.05 becomes 50. The finished check happens when the
    // timer fires, not when it is scheduled.
    QTimer::singleShot(int(seconds * 1000 + 0.5), qApp, [block = std::move(block)] {
        if (!probeFinished)
            block();
    });
}

// Each retry lowers limit by 0.05, so a limit of 0.9 allows about 0.9 seconds of polling. block
// runs at the end whether or not ready ever held.
void Probe::when(std::function<bool()> ready, double limit, std::function<void()> block) {
    if (probeFinished)
        return;
    if (limit <= 0 || ready()) {
        block();
        return;
    }
    after(0.05, [ready = std::move(ready), limit, block = std::move(block)]() mutable {
        when(std::move(ready), limit - 0.05, std::move(block));
    });
}

// Only the first call counts. stdout is flushed before the event loop is told to exit.
void Probe::finish(int status) {
    if (probeFinished)
        return;
    probeFinished = true;
    std::fflush(stdout);
    QCoreApplication::exit(status);
}

bool Probe::finished() {
    return probeFinished;
}

void Probe::print(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString Probe::boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString Probe::doubleText(double value) {
    // Uses the shortest round-trip form and adds ".0" to whole numbers: 3 gives "3.0", 2.5 stays
    // "2.5", and exponent, infinity and NaN forms stay as they are.
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    if (!text.contains('.') && !text.contains('e') && !text.contains(QLatin1String("inf")) &&
        !text.contains(QLatin1String("nan")))
        text += QStringLiteral(".0");
    return text;
}

QString Probe::quoted(const QString& text) {
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '"':
            out += QStringLiteral("\\\"");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        // NUL is matched here before the generic control-character branch, so it prints as \0.
        case 0:
            out += QStringLiteral("\\0");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
            else
                out += c;
        }
    }
    return out + QStringLiteral("\"");
}

QString Probe::list(const QStringList& entries) {
    QStringList parts;
    for (const QString& entry : entries)
        parts << quoted(entry);
    return "[" + parts.join(QStringLiteral(", ")) + "]";
}

std::optional<CardController::RunningApp> Probe::frontApp() {
    // An injected hook takes precedence over the X11 lookup.
    if (CardController::frontApplication)
        return CardController::frontApplication();
    if (auto front = X11Window::frontApplication())
        return CardController::RunningApp{front->pid, front->className, front->window};
    return std::nullopt;
}

std::optional<QString> Probe::frontmost() {
    auto app = frontApp();
    // An empty identifier counts as none, and ident then prints "-".
    if (!app || app->bundleID.isEmpty())
        return std::nullopt;
    return app->bundleID;
}

QString Probe::ident(const std::optional<QString>& bundleID) {
    return bundleID && !bundleID->isEmpty() ? *bundleID : QStringLiteral("-");
}

bool Probe::appActive() {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

bool Probe::isKey(QWidget* window) {
    if (!window)
        return false;
    // The card's panel never activates: it holds the keyboard by its own flag.
    if (auto* panel = qobject_cast<CardPanel*>(window))
        return panel->isKey();
    // Compares against the top-level window, so a focused child still counts as key.
    return QApplication::activeWindow() == window->window();
}

void Probe::activate(const std::optional<CardController::RunningApp>& app) {
    if (!app)
        return;
    // Does nothing for a terminated app or when no activation hook is set.
    if (CardController::isTerminated && CardController::isTerminated(*app))
        return;
    if (CardController::activateApplication)
        CardController::activateApplication(*app);
}

QString Probe::stateLine(const QString& label, QWidget* window, QTextEdit* textView) {
    const bool key = isKey(window);
    const bool responder = window && textView && window->focusWidget() == textView;
    // The input context in effect is the focused object's, when that object takes input-method text.
    QString context = QStringLiteral("nil");
    if (QObject* focus = QGuiApplication::focusObject()) {
        // Asks the focus object whether it takes input-method text. The viewport counts as the
        // text view because focus can sit on either one.
        QInputMethodQueryEvent query(Qt::ImEnabled);
        QCoreApplication::sendEvent(focus, &query);
        if (query.value(Qt::ImEnabled).toBool())
            context = textView && (focus == textView || focus == textView->viewport())
                          ? QStringLiteral("this-text-view")
                          : QStringLiteral("other");
    }
    return label + ": appActive=" + boolText(appActive()) + " frontmost=" + ident(frontmost()) +
           " key=" + boolText(key) + " firstResponder=" + boolText(responder) +
           " currentInputContext=" + context;
}

void Probe::line(const QString& label, QWidget* window, QTextEdit* textView) {
    print(stateLine(label, window, textView));
}

namespace {

// The key equivalents of the window's buttons, which the desktop's own key handling offers a press before
// any widget sees it.
bool buttonShortcut(QWidget* window, int key, Qt::KeyboardModifiers modifiers) {
    // Plain and shift-only presses count as typing and never reach buttons. For example,
    // Ctrl+Return clicks the first visible, enabled button whose shortcut matches.
    const Qt::KeyboardModifiers relevant =
        modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier);
    if (relevant == Qt::NoModifier || relevant == Qt::ShiftModifier)
        return false;
    const QKeySequence pressed(QKeyCombination(relevant, Qt::Key(key)));
    for (QAbstractButton* button : window->window()->findChildren<QAbstractButton*>())
        if (button->shortcut() == pressed && button->isVisible() && button->isEnabled()) {
            button->click();
            return true;
        }
    return false;
}

} // namespace

void Probe::sendKey(QWidget* window, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    if (!window)
        return;
    if (buttonShortcut(window, key, modifiers))
        return;
    // Falls back to the window itself when nothing has focus. Press and release are both delivered
    // synchronously.
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
}

void Probe::click(QWidget* widget, const QPoint& at) {
    if (!widget)
        return;
    // Uses the deepest child under the point, and maps the point into that child's coordinates.
    QWidget* target = widget->childAt(at);
    if (!target)
        target = widget;
    const QPointF local = target->mapFrom(widget, at);
    const QPointF global = widget->mapToGlobal(at);
    // The release waits in the queue while the press is handled, as a real click's would.
    QApplication::postEvent(target, new QMouseEvent(QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                                                    Qt::NoButton, Qt::NoModifier));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // The guard stops the posted release from being flushed to a widget that the press destroyed.
    QPointer<QWidget> receiver(target);
    QApplication::sendEvent(target, &press);
    // A view that tracks the mouse takes the waiting release before the press's handling returns.
    if (receiver)
        QCoreApplication::sendPostedEvents(receiver, QEvent::MouseButtonRelease);
}

int runProbe(const std::function<void()>& start) {
    // Closing a probe's last window must not end the run before its script does.
    QApplication::setQuitOnLastWindowClosed(false);
    // A zero timer runs start once exec has started the event loop.
    QTimer::singleShot(0, qApp, start);
    return QCoreApplication::exec();
}

// ---- The input-method probe

namespace {

// Both card requests in the script use this same recording path.
const QString probeVoice = QStringLiteral("/tmp/orvalin-probe.m4a");

void insertText(QTextEdit* view, const QString& text) {
    view->textCursor().insertText(text);
}

// The editor's newline command: offered to the editor first, else a line break.
void insertNewline(MemoEditorView* view) {
    if (!view->doCommandBy(EditorCommand::insertNewline))
        view->textView->textCursor().insertText(QStringLiteral("\n"));
}

void sendCmdReturn(MemoEditor* editor) {
    // Ctrl+Return is offered to the panel as a key equivalent instead of being sent as a widget
    // key event.
    QKeyEvent event(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier, QStringLiteral("\r"));
    editor->panel->performKeyEquivalent(&event);
}

// The card's editor while it is open.
MemoEditor* openEditor(const CardController& cc) {
    // Answers null once the editor is closed, so callers treat a closed editor like a missing one.
    MemoEditor* editor = cc.probeEditor();
    return editor && !editor->isClosed() ? editor : nullptr;
}

QString outcomeText(const CardOutcome& outcome) {
    switch (outcome.kind) {
    case CardOutcome::Kind::text:
        return "text(" + Probe::quoted(outcome.text) + ")";
    case CardOutcome::Kind::voice:
        return QStringLiteral("voice");
    case CardOutcome::Kind::dismissed:
        return QStringLiteral("dismissed");
    }
    // Reached only when kind holds none of the listed values.
    return QStringLiteral("dismissed");
}

} // namespace

// Lines up to 6 get the ordinal suffix; later lines are bare numbers. A newline goes before each
// line except the first, unless breakFirst is set. typeLines(1, 6) then typeLines(7, 12, true)
// leaves 12 lines and 11 newlines.
void Probe::typeLines(int from, int to, bool breakFirst) {
    MemoEditor* editor = cc.probeEditor();
    for (int n = from; n <= to; ++n) {
        if (breakFirst || n > from)
            insertNewline(editor->view);
        insertText(editor->view->textView,
                   n <= 6 ? QString::number(n) + QStringLiteral("번째 줄") : QString::number(n));
    }
}

void Probe::applicationDidFinishLaunching() {
    prev = frontApp();
    print("before: frontmost=" + ident(prev ? std::optional(prev->bundleID) : std::nullopt));
    // Captured once at launch, so the step at 2.8 s can compare against it.
    const QString previous = ident(prev ? std::optional(prev->bundleID) : std::nullopt);
    const auto editorClosed = [this] { return boolText(!openEditor(cc)); };
    const auto cardState = [this] { return toString(cc.state()); };

    after(0.8, [this] {
        cc.show(CardRequest{CardRender::fixtureThumb(), probeVoice, std::nullopt},
                [this](const CardOutcome& outcome, bool) {
                    outcomes << outcomeText(outcome);
                    return true;
                });
        cc.beginText();
    });
    // The editor's activation goes through the X server, late on a busy machine: the step waits for it,
    // within the time left before the next step.
    const auto editorKey = [this] {
        MemoEditor* editor = openEditor(cc);
        return editor && isKey(editor->panel);
    };
    after(1.8, [this, editorKey, editorClosed, cardState] {
        when(editorKey, 0.9, [this, editorClosed, cardState] {
            MemoEditor* editor = openEditor(cc);
            if (!editor) {
                print(QStringLiteral("B: editor did not open"));
                return finish(1);
            }
            line(QStringLiteral("B editor window (activated)"), editor->panel, editor->view->textView);
            // Heights are taken after 0, 6 and 12 lines. scrolls is true when the document is
            // taller than the viewport by more than one point.
            const int empty = editor->panel->frameGeometry().height();
            typeLines(1, 6, false);
            const int six = editor->panel->frameGeometry().height();
            typeLines(7, 12, true);
            const int twelve = editor->panel->frameGeometry().height();
            QTextEdit* text = editor->view->textView;
            const double textHeight = text->document()->size().height();
            const double contentHeight = text->viewport()->height();
            const int newlines = int(text->toPlainText().count(QChar('\n')));
            print(QStringLiteral(
                      "B growth: empty=%1 six-lines=%2 twelve-lines=%3 (expect empty<six<=twelve, twelve "
                      "capped) newlines=%4 scrolls=%5 editorBottomY=%6 (card log line has the card origin)")
                      .arg(empty)
                      .arg(six)
                      .arg(twelve)
                      .arg(newlines)
                      .arg(boolText(textHeight > contentHeight + 1))
                      .arg(bottomY(editor->panel)));
            // Cancel acts as Escape; the print that follows shows whether the editor closed.
            editor->view->doCommandBy(EditorCommand::cancelOperation);
            print("B esc: editorClosed=" + editorClosed() + " cardState=" + cardState());
        });
    });
    after(2.8, [this, previous] {
        print("B after esc: frontmost=" + ident(frontmost()) + " (expect " + previous +
              ") appActive=" + boolText(appActive()));
        cc.beginText();
    });
    after(3.6, [this, editorClosed, cardState] {
        MemoEditor* editor = openEditor(cc);
        if (!editor) {
            print(QStringLiteral("C: editor did not open"));
            return finish(1);
        }
        line(QStringLiteral("C editor reopened"), editor->panel, editor->view->textView);
        insertText(editor->view->textView, QStringLiteral("첫 줄"));
        insertNewline(editor->view);
        insertText(editor->view->textView, QStringLiteral("둘째 줄"));
        sendCmdReturn(editor);
        print("C cmd-return: editorClosed=" + editorClosed() + " cardState=" + cardState());
    });
    after(5.0, [this] {
        print("C after save: outcome=" + list(outcomes) + " frontmost=" + ident(frontmost()) +
              " cardVisible=" + boolText(cc.isVisible()));
        // The callback for the second card records only whether its outcome was a dismissal.
        cc.show(CardRequest{std::nullopt, probeVoice, std::nullopt},
                [this](const CardOutcome& outcome, bool) {
                    outcomes << (outcome.kind == CardOutcome::Kind::dismissed ? QStringLiteral("dismissed")
                                                                              : QStringLiteral("other"));
                    return true;
                });
        cc.beginText();
    });
    after(5.8, [this, editorClosed, cardState] {
        MemoEditor* editor = openEditor(cc);
        if (!editor) {
            print(QStringLiteral("D: editor did not open"));
            return finish(1);
        }
        sendCmdReturn(editor);
        print("D empty save: editorClosed=" + editorClosed() + " cardState=" + cardState() +
              " (expect buttons)");
        // Escape after the empty save closes the card before the final summary.
        cc.escape();
    });
    after(6.6, [this] {
        print("end: outcomes=" + list(outcomes) + " frontmost=" + ident(frontmost()));
        finish(0);
    });
}
