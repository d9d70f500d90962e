#pragma once
// Developer probes: throw-away runs of the real windows, driven by a fixed, timed script of synthesized
// events, printing one line per step. This header holds what every probe shares (the step scheduler, the
// value formats, the state line, the stop rules) and the input-method probe of the memo card and editor.

#include "capture/CardController.h"
#include "capture/Editor.h"

#include <QKeyEvent>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QTextEdit;
class QWidget;

class Probe : public QObject {
    Q_OBJECT
public:
    Probe();
    ~Probe() override;

    // Runs the block on the main thread `seconds` from now; returns at once. Nothing runs after finish().
    static void after(double seconds, std::function<void()> block);
    // Runs the block once `ready` holds, asked on the main thread every 50 ms, or after `limit` seconds
    // without it: a step that reads what work elsewhere brings waits for it, however busy the machine.
    static void when(std::function<bool()> ready, double limit, std::function<void()> block);
    // "<label>: appActive=… frontmost=… key=… firstResponder=… currentInputContext=…"
    static QString stateLine(const QString& label, QWidget* window, QTextEdit* textView);
    static void line(const QString& label, QWidget* window, QTextEdit* textView);

    // ---- value formats
    static void print(const QString& text);
    static QString boolText(bool value);
    // The shortest text that reads back as the same number, always with a fraction: "1.5", "0.0", "-1.0".
    static QString doubleText(double value);
    // A quoted literal: backslash, quote, line feed, carriage return and tab escaped with a backslash.
    static QString quoted(const QString& text);
    static QString list(const QStringList& entries);

    // ---- the desktop around the probe
    // The front application's identifier (the active window's class on this desktop), or none.
    static std::optional<QString> frontmost();
    // The identifier as printed: "-" for none.
    static QString ident(const std::optional<QString>& bundleID);
    static bool appActive();
    // Whether the window is the one that has the keyboard.
    static bool isKey(QWidget* window);
    // Gives the keyboard back to an application that was in front; nothing when it is gone.
    static void activate(const std::optional<CardController::RunningApp>& app);
    static std::optional<CardController::RunningApp> frontApp();

    // ---- synthesized input
    // A key press, as the application's own event dispatch would deliver it: to the window's focused widget
    // (or the window), through the application's filters and up through the parents.
    static void sendKey(QWidget* window, int key, Qt::KeyboardModifiers modifiers, const QString& text);
    // A left click at a point of the widget: press and release.
    static void click(QWidget* widget, const QPoint& at);

    // Ends the process's run with the status once the current step returns; later steps never run.
    static void finish(int status);
    static bool finished();

    // The guard of probes that change memos: without a scratch data folder they do not run.
    static inline const QString scratchGuard = QStringLiteral("set ORVALIN_DATA_DIR to a scratch folder");

    // The input-method probe of the memo card and its editor.
    void applicationDidFinishLaunching();

    CardController cc;
    std::optional<CardController::RunningApp> prev;
    QStringList outcomes;

private:
    void typeLines(int from, int to, bool breakFirst);
};

// Runs a probe: makes the application, lets the probe start once the event loop runs, and answers the
// status the probe ends with.
int runProbe(const std::function<void()>& start);
