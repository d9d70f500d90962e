/*
 * Runs two input-method probes and prints what each one observes. IMEDetailProbe stores a text
 * item holding 안녕 and opens it in the detail window. A chain of timed steps then focuses the
 * inline editor and composes 한 and 글 as marked text, each step scheduling the next. The last step
 * compares both the view and the stored text with 안녕 한글, then gives focus back to the app that was
 * in front before. OldProbe polls until the app is no longer active, then shows a bare CardPanel
 * holding a QTextEdit and records its focus state 800 ms later. Exit codes are 0 when a run
 * completes, 1 when the detail editor is gone and 2 when the screen is locked before the detail
 * probe starts.
 */
#include "tooling/ProbeIme.h"

#include "browser/DetailViews.h"
#include "capture/Card.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "platform/DesktopSession.h"
#include "shell/MainMenu.h"
#include "tooling/Probe.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>

// ---- The input-method detail probe

namespace {

// Reads the item's metadata back from its folder, so the printout shows what reached disk rather
// than what the view holds. A missing record and a record without text both print as a dash.
QString storedText(const Item& item) {
    auto stored = Store::readMeta(item.dir);
    return stored && stored->text ? *stored->text : QStringLiteral("-");
}

// The inline editor is expected directly inside its EditBoxView. Any other parent, or a null view,
// yields null.
EditBoxView* editBox(InlineEditTextView* view) {
    return view ? qobject_cast<EditBoxView*>(view->parentWidget()) : nullptr;
}

// With no box, the values fall back to false and a border of -1, so the line still prints.
QString boxFields(InlineEditTextView* view) {
    EditBoxView* box = editBox(view);
    return "boxFocused=" + Probe::boolText(box && box->focused()) +
           " border=" + Probe::doubleText(box ? box->borderWidth() : -1.0);
}

} // namespace

void IMEDetailProbe::applicationDidFinishLaunching() {
    // Taken before anything is shown, so the last step can bring back whichever app was in front.
    prev = Probe::frontApp();
    // The run stops with exit code 2 before any item is written.
    if (DesktopSession::screenLocked()) {
        Probe::print(QStringLiteral("SCREEN LOCKED; stopping"));
        return Probe::finish(2);
    }
    installMainMenu();
    Item made = Store::newItem(QDateTime::currentDateTimeUtc(), ItemKind::text, SourceContext::empty(),
                               LinkStrength::none);
    made.text = QStringLiteral("안녕");
    // The copy returned by writeMeta is used from here on, so the detail window and the later disk
    // reads refer to the same stored item.
    const Item item = Store::writeMeta(made).item;
    // The item is shown as the only entry of its own list.
    d.prepare(item, {item});
    if (d.window) {
        d.window->show();
        d.window->raise();
    }

    // Each step schedules the next from inside its callback, so the delays add up: 0.6, 0.9, 1.6,
    // 1.6 and 0.6 seconds.
    Probe::after(0.6, [this, item] {
        Probe::print("before focus: frontmost=" + Probe::ident(Probe::frontmost()) +
                     " appActive=" + Probe::boolText(Probe::appActive()));
        // The memo view must be the inline editor class; anything else ends the run with code 1.
        auto* tv = qobject_cast<InlineEditTextView*>(d.memoView);
        QWidget* window = d.window;
        if (!tv || !window) {
            Probe::print(QStringLiteral("no editor"));
            return Probe::finish(1);
        }
        window->activateWindow();
        Probe::print("after makeKey: appActive=" + Probe::boolText(Probe::appActive()) + " visible=" +
                     Probe::boolText(window->isVisible()) + " key=" + Probe::boolText(Probe::isKey(window)));
        tv->setFocus(Qt::OtherFocusReason);
        Probe::print("after makeFirstResponder: appActive=" + Probe::boolText(Probe::appActive()) +
                     " firstResponder=" + Probe::boolText(window->focusWidget() == tv));
        // The caret is moved to the end so that the composed text follows 안녕.
        QTextCursor caret = tv->textCursor();
        caret.movePosition(QTextCursor::End);
        tv->setTextCursor(caret);

        // From here the editor and the window are captured as QPointer, so a widget destroyed
        // during the wait reads as null instead of dangling.
        Probe::after(0.9, [this, item, tv = QPointer(tv), window = QPointer(window)] {
            if (!tv || !window) {
                Probe::print(QStringLiteral("no editor"));
                return Probe::finish(1);
            }
            QObject* focus = QGuiApplication::focusObject();
            // Focus may land on the text edit's viewport rather than on the edit itself, and
            // either one counts as the input context being current.
            const bool current = focus && (focus == tv || focus == tv->viewport());
            Probe::print("after focus: appActive=" + Probe::boolText(Probe::appActive()) +
                         " key=" + Probe::boolText(Probe::isKey(window)) +
                         " firstResponder=" + Probe::boolText(window->focusWidget() == tv) +
                         " inputContextCurrent=" + Probe::boolText(current) + " " + boxFields(tv));
            // Inserts a space, then composes ㅎ and replaces it with 하, leaving the syllable
            // uncommitted while the next step checks saving.
            tv->insertText(QStringLiteral(" "));
            tv->setMarkedText(QStringLiteral("ㅎ"));
            tv->setMarkedText(QStringLiteral("하"));

            Probe::after(1.6, [this, item, tv, window] {
                if (!tv || !window) {
                    Probe::print(QStringLiteral("no editor"));
                    return Probe::finish(1);
                }
                // Read while 하 is still marked, so deferredSaves, the marked flag and the disk
                // text show how saving behaves mid-composition.
                Probe::print("save time during composition: deferred=" + QString::number(d.deferredSaves) +
                             " stillMarked=" + Probe::boolText(tv->hasMarkedText()) + " view=" + tv->text() +
                             " disk=" + storedText(item));
                // Commits 한, then composes ㄱ, 그, 글 and commits 글. If every commit lands, the view
                // reads 안녕 한글.
                tv->setMarkedText(QStringLiteral("한"));
                tv->insertText(QStringLiteral("한"));
                for (const char* step : {"ㄱ", "그", "글"})
                    tv->setMarkedText(QString::fromUtf8(step));
                tv->insertText(QStringLiteral("글"));

                Probe::after(1.6, [this, item, tv, window] {
                    if (!tv || !window) {
                        Probe::print(QStringLiteral("no editor"));
                        return Probe::finish(1);
                    }
                    // PASS needs both the view and the stored text to equal 안녕 한글, so text that
                    // never reached disk fails here.
                    const QString view = tv->text(), disk = storedText(item);
                    const QString expected = QStringLiteral("안녕 한글");
                    Probe::print("final: view=" + view + " disk=" + disk + " " +
                                 (view == expected && disk == expected ? "PASS" : "FAIL"));
                    // Focus is cleared and the window repainted first, so boxFields reads the box
                    // in its unfocused state.
                    tv->clearFocus();
                    window->repaint();
                    Probe::print("unfocused: " + boxFields(tv));
                    window->close();
                    Probe::activate(prev);

                    // Waits after closing so that the log drain and the frontmost check run once
                    // the previous app has had time to come forward.
                    Probe::after(0.6, [] {
                        drainLog();
                        Probe::print("end: frontmost=" + Probe::ident(Probe::frontmost()));
                        Probe::finish(0);
                    });
                });
            });
        });
    });
}

// ---- The bare panel probe

OldProbe::~OldProbe() {
    // panel is a QPointer, so if the panel is already gone this deletes null, which does nothing.
    delete panel.data();
}

void OldProbe::applicationDidFinishLaunching() {
    // Resets the counter so that the 5 s wait budget starts fresh.
    waited = 0;
    waitInactive();
}

void OldProbe::waitInactive() {
    // Polls every 250 ms while the app is active and gives up after 20 polls (5 s counted). It
    // then settles either way, so the report may still show the app active.
    if (Probe::appActive() && waited < 5.0) {
        waited += 0.25;
        QTimer::singleShot(250, this, [this] { waitInactive(); });
        return;
    }
    settle();
}

void OldProbe::settle() {
    Probe::print("settled after " + Probe::doubleText(waited) + "s: appActive=" +
                 Probe::boolText(Probe::appActive()) + " frontmost=" + Probe::ident(Probe::frontmost()));
    // The design's rectangle (60, 60, 240, 60) counts up from the bottom of the screen.
    QScreen* screen = QGuiApplication::primaryScreen();
    // Converts from bottom-up coordinates: y is the screen height minus the bottom offset 60 and
    // the height 60, so 1080 gives 960. With no primary screen, the height is 0 and y becomes
    // -120.
    const int screenHeight = screen ? screen->geometry().height() : 0;
    panel = new CardPanel;
    panel->setGeometry(60, screenHeight - 60 - 60, 240, 60);
    panel->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    tv = new QTextEdit;
    tv->setGeometry(0, 0, 240, 60);
    panel->setContentView(tv);
    panel->show();
    // The panel is made key before the text view takes focus, so the focus request goes to a
    // window that already has the keyboard.
    panel->makeKey();
    tv->setFocus(Qt::OtherFocusReason);
    // After 800 ms, records the panel and the text view, hides the panel if it still exists and
    // exits with 0.
    QTimer::singleShot(800, this, [this] {
        Probe::line(QStringLiteral("A old card panel (non-activating, app inactive)"), panel, tv);
        if (panel)
            panel->hide();
        Probe::finish(0);
    });
}
