// A caret in a very long paragraph: for memos of one paragraph of 1 and 10 MB (words, and one word with no
// place to break), the detail window's time to show the memo, the main thread's processor time while the
// caret blinks in it and nothing else happens, the time one typed letter takes to be handled and laid out,
// and the time its autosave takes; the same idle time and typed letter in the card's editor with the text
// pasted. The caret is put where the view shows it (the detail's editor at the start of the text, the card's
// at the end), in a focused editor of an active window, and the number of blinks seen is printed beside the
// idle time.
// Usage: bench_caret [sizes in megabytes, default 1,10] [idle seconds, default 4] [words|word, default both]

#include "browser/DetailWindow.h"
#include "capture/Editor.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "platform/AppStyle.h"
#include "platform/Dispatch.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTextEdit>

#include <cstdio>
#include <sys/resource.h>

namespace {

double ms(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e6;
}

// Processor time of the calling (main) thread, user and system, in seconds.
double threadCpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall time and the main thread's processor time of a step, in milliseconds: on a busy machine the second
// tells what the step itself costs.
struct Span {
    QElapsedTimer wall;
    double cpu = 0;
    Span() {
        wall.start();
        cpu = threadCpu();
    }
    QString text() const {
        return QStringLiteral("%1 ms (cpu %2)")
            .arg(ms(wall), 0, 'f', 0)
            .arg((threadCpu() - cpu) * 1000, 0, 'f', 0);
    }
};

// Counts the timer events that reach the text view's control: the caret's blinks.
class BlinkCounter : public QObject {
public:
    explicit BlinkCounter(QTextEdit* view) {
        for (QObject* child : view->children())
            if (QByteArray(child->metaObject()->className()).contains("TextControl"))
                child->installEventFilter(this);
    }
    int blinks = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Timer)
            ++blinks;
        return false;
    }
};

struct Idle {
    double percent = 0;
    int blinks = 0;
};

// The main thread's share of one core while the event loop runs with nothing to do but blink the caret.
Idle idleCpu(QTextEdit* view, double seconds) {
    Dispatch::runLoopFor(0.6); // what the focus and the last edit left to do
    BlinkCounter counter(view);
    QElapsedTimer wall;
    wall.start();
    const double before = threadCpu();
    Dispatch::runLoopFor(seconds);
    return {100.0 * (threadCpu() - before) / (double(wall.nsecsElapsed()) / 1e9), counter.blinks};
}

void putCaret(QTextEdit* view, QTextCursor::MoveOperation where) {
    view->window()->activateWindow();
    view->setFocus(Qt::OtherFocusReason);
    QTextCursor cursor = view->textCursor();
    cursor.movePosition(where);
    view->setTextCursor(cursor);
}

// One letter typed at the caret, until its layout and paint are done.
QString typeLetter(QTextEdit* view) {
    const Span span;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(view, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(view, &release);
    QApplication::sendPostedEvents();
    view->window()->repaint();
    return span.text();
}

QString paragraph(qint64 bytes, bool oneWord) {
    const QString unit = oneWord ? QStringLiteral("x") : QStringLiteral("가나다라마바사 words ");
    return unit.repeated(int(bytes / unit.toUtf8().size()));
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppStyle::install();
    const QStringList sizes = QString::fromLocal8Bit(argc > 1 ? argv[1] : "1,10").split(u',');
    const double seconds = argc > 2 ? QString::fromLocal8Bit(argv[2]).toDouble() : 4.0;
    const QString shapes = QString::fromLocal8Bit(argc > 3 ? argv[3] : "");
    QTemporaryDir scratch(QDir::tempPath() + "/orvalin-caret-XXXXXX");
    setDataDir(scratch.path() + "/data");
    setLogURL(scratch.path() + "/bench.log");
    QDir().mkpath(dataDir());

    std::printf("Idle: the main thread's processor time over %.0f s of an idle event loop with the caret "
                "blinking in sight (offscreen).\n",
                seconds);
    std::printf("| text | view | show | idle caret (blinks) | one letter | autosave "
                "|\n|---|---|---:|---:|---:|---:|\n");
    for (const QString& size : sizes) {
        const int mb = size.toInt();
        for (const bool oneWord : {false, true}) {
            if (!shapes.isEmpty() && shapes != (oneWord ? "word" : "words"))
                continue;
            const QString text = paragraph(qint64(mb) * 1000000, oneWord);
            const QString name = QStringLiteral("%1 MB %2").arg(mb).arg(oneWord ? "one word" : "words");
            std::fprintf(stderr, "%s: detail...\n", qPrintable(name));
            {
                Item item = Store::newItem(ItemKind::text, SourceContext{}, LinkStrength::none);
                item.text = text;
                item = Store::writeMeta(item).item;
                DetailWindow detail;
                const Span showing;
                detail.show(item, {item});
                detail.window->repaint();
                const QString shown = showing.text();
                auto* view = detail.memoView;
                // The window shows the text's start, the editor being as tall as its text.
                putCaret(view, QTextCursor::Start);
                const Idle idle = idleCpu(view, seconds);
                const QString letter = typeLetter(view);
                const Span saving;
                detail.flushPendingEdits();
                const QString saved = saving.text();
                std::printf("| %s | detail | %s | %.1f %% (%d) | %s | %s |\n", qPrintable(name),
                            qPrintable(shown), idle.percent, idle.blinks, qPrintable(letter),
                            qPrintable(saved));
                std::fflush(stdout);
                detail.performClose();
            }
            std::fprintf(stderr, "%s: card editor...\n", qPrintable(name));
            {
                MemoEditor editor(std::nullopt, std::nullopt, QPointF(100, 700), nullptr);
                editor.show();
                QTextEdit* view = editor.view->textView;
                const Span pasting;
                view->insertPlainText(text); // as a paste does
                editor.panel->repaint();
                const QString pasted = pasting.text();
                putCaret(view, QTextCursor::End);
                const Idle idle = idleCpu(view, seconds);
                const QString letter = typeLetter(view);
                std::printf("| %s | card editor | paste %s | %.1f %% (%d) | %s | — |\n", qPrintable(name),
                            qPrintable(pasted), idle.percent, idle.blinks, qPrintable(letter));
                std::fflush(stdout);
                editor.close();
            }
        }
    }
    drainLog();
    return 0;
}
