// The front application and window titles on a real X server: a test window's title, blank and long
// titles, another client's active window, this process's own window in front, and titles written in each
// of the X text types (an older X program's among them).

#include "capture/SourceContext.h"

#include "platform/Dispatch.h"
#include "thread_sanitizer.h"

#include <QApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QWidget>

#include <xcb/xcb.h>

#include <unistd.h>

namespace {

xcb_atom_t atom(xcb_connection_t* conn, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : 0;
    free(reply);
    return value;
}

} // namespace

class TestX11Context : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server");
        conn = xcb_connect(nullptr, nullptr);
        QVERIFY(!xcb_connection_has_error(conn));
        root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    }
    void cleanupTestCase() {
        if (conn)
            xcb_disconnect(conn);
    }

    void titleOfOurOwnWindow() {
        QWidget window;
        window.setWindowTitle(QStringLiteral("메모 창 제목"));
        window.resize(200, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(ContextCapture::windowTitle(getpid()), QStringLiteral("메모 창 제목"));

        // A window in front whose title is only blanks is passed over.
        QWidget blank;
        blank.setWindowTitle(QStringLiteral("   "));
        blank.resize(200, 100);
        blank.show();
        QVERIFY(QTest::qWaitForWindowExposed(&blank));
        QCOMPARE(ContextCapture::windowTitle(getpid()), QStringLiteral("메모 창 제목"));

        // A long title is cut to 300 characters, untrimmed.
        QWidget longer;
        longer.setWindowTitle(QStringLiteral(" ") + QString(320, QChar(0xD55C)));
        longer.resize(200, 100);
        longer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&longer));
        QCOMPARE(ContextCapture::windowTitle(getpid()), QStringLiteral(" ") + QString(299, QChar(0xD55C)));

        longer.hide();
        blank.hide();
        window.hide();
        QTRY_VERIFY(!ContextCapture::windowTitle(getpid()));
        QVERIFY(!ContextCapture::windowTitle(getpid() + 100000));
    }

    void activeWindowOfAnotherApplication() {
        // With no window manager running, this test plays one: it names the active window on the root.
        const xcb_window_t other = xcb_generate_id(conn);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, other, root, 10, 10, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const uint32_t otherPid = uint32_t(getppid());
        const QByteArray title = QStringLiteral("탭 제목 - Firefox").toUtf8();
        const char wmClass[] = "firefox\0Firefox";
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, other, atom(conn, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                            32, 1, &otherPid);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, other, atom(conn, "_NET_WM_NAME"),
                            atom(conn, "UTF8_STRING"), 8, uint32_t(title.size()), title.constData());
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, other, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            sizeof wmClass, wmClass);
        xcb_map_window(conn, other);
        setActive(other);

        const SourceContext context = ContextCapture::quick();
        QCOMPARE(context.app, QStringLiteral("Firefox"));
        QCOMPARE(context.bundleId, QStringLiteral("Firefox"));
        QCOMPARE(context.title, QStringLiteral("탭 제목 - Firefox"));
        QVERIFY(!context.url);

        // This process in front: nothing is recorded.
        QWidget own;
        own.setWindowTitle(QStringLiteral("오발린"));
        own.show();
        QVERIFY(QTest::qWaitForWindowExposed(&own));
        setActive(uint32_t(own.winId()));
        QCOMPARE(ContextCapture::quick(), SourceContext{});

        // No active window at all.
        xcb_delete_property(conn, root, atom(conn, "_NET_ACTIVE_WINDOW"));
        xcb_aux_sync();
        QCOMPARE(ContextCapture::quick(), SourceContext{});
        xcb_destroy_window(conn, other);
        xcb_flush(conn);
    }

    // A title is read by the type its property is written in; one that cannot be read as text is left out
    // rather than kept garbled.
    void titlesByTheirType_data() {
        QTest::addColumn<QByteArray>("netWmName"); // UTF8_STRING; null: not set
        QTest::addColumn<QByteArray>("wmNameType");
        QTest::addColumn<QByteArray>("wmName"); // null: not set
        QTest::addColumn<QString>("title");     // null: left out
        const QByteArray none;
        // What an Xt program writes for "회의록 - 메모장": KS C 5601 in GL between escapes.
        const QByteArray compound("\x1b$(CH8@G7O\x1b(B - \x1b$(C8^8p@e\x1b(B");
        QTest::newRow("UTF8_STRING") << QStringLiteral("회의록 - 메모장").toUtf8() << none << none
                                     << QStringLiteral("회의록 - 메모장");
        QTest::newRow("UTF8_STRING over an older name")
            << QStringLiteral("새 제목").toUtf8() << QByteArray("STRING") << QByteArray("old") << "새 제목";
        QTest::newRow("STRING is Latin-1")
            << none << QByteArray("STRING") << QByteArray("Caf\xe9 cr\xe8me") << QStringLiteral("Café crème");
        QTest::newRow("COMPOUND_TEXT")
            << none << QByteArray("COMPOUND_TEXT") << compound << QStringLiteral("회의록 - 메모장");
        QTest::newRow("COMPOUND_TEXT, Latin-1 only")
            << none << QByteArray("COMPOUND_TEXT") << QByteArray("Caf\xe9") << QStringLiteral("Café");
        QTest::newRow("UTF8_STRING that is not UTF-8, older name read")
            << QByteArray("\xff\xfe bad") << QByteArray("COMPOUND_TEXT") << compound
            << QStringLiteral("회의록 - 메모장");
        QTest::newRow("UTF8_STRING that is not UTF-8 alone")
            << QByteArray("\xc3(") << none << none << QString();
        QTest::newRow("WM_NAME as UTF8_STRING")
            << none << QByteArray("UTF8_STRING") << QStringLiteral("메모장").toUtf8()
            << QStringLiteral("메모장");
        // A charset Xlib has no table for.
        QTest::newRow("COMPOUND_TEXT of an unknown charset")
            << none << QByteArray("COMPOUND_TEXT") << QByteArray("\x1b$(Z!!\x1b(B") << QString();
        QTest::newRow("a type that is not text")
            << none << QByteArray("INTEGER") << QByteArray("1234") << QString();
    }
    void titlesByTheirType() {
        QFETCH(QByteArray, netWmName);
        QFETCH(QByteArray, wmNameType);
        QFETCH(QByteArray, wmName);
        QFETCH(QString, title);
        // A process of its own, so no other test window is taken for it.
        const uint32_t pid = uint32_t(getpid()) + 424242;
        const xcb_window_t window = xcb_generate_id(conn);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, root, 10, 10, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atom(conn, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                            32, 1, &pid);
        if (!netWmName.isNull())
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, atom(conn, "_NET_WM_NAME"),
                                atom(conn, "UTF8_STRING"), 8, uint32_t(netWmName.size()),
                                netWmName.constData());
        if (!wmName.isNull())
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME,
                                atom(conn, wmNameType.constData()), 8, uint32_t(wmName.size()),
                                wmName.constData());
        xcb_map_window(conn, window);
        xcb_aux_sync();
        const auto captured = ContextCapture::windowTitle(int32_t(pid));
        xcb_destroy_window(conn, window);
        xcb_aux_sync();
        QCOMPARE(captured.value_or(QString()), title);
        QCOMPARE(captured.has_value(), !title.isNull());
    }

    // An Xt program gives only WM_NAME, in COMPOUND_TEXT, and no process id: the front window's own title is
    // taken, as words.
    void titleOfAnOlderXProgram() {
        SKIP_UNDER_THREAD_SANITIZER("starts an X program");
        QProcess xmessage;
        xmessage.start(QStringLiteral("xmessage"),
                       {QStringLiteral("-title"), QStringLiteral("회의록 - 메모장"), QStringLiteral("메모")});
        if (!xmessage.waitForStarted(5000))
            QSKIP("xmessage is not installed");
        const auto cleanup = qScopeGuard([&] {
            xmessage.kill();
            xmessage.waitForFinished(5000);
        });
        xcb_window_t shown = 0;
        QVERIFY(Dispatch::runLoopUntil(
            [&] {
                shown = windowOfClass("Xmessage");
                return shown != 0;
            },
            10));
        setActive(shown);
        const SourceContext context = ContextCapture::quick();
        QCOMPARE(context.app, QStringLiteral("Xmessage"));
        QCOMPARE(context.title.value_or("<none>"), QStringLiteral("회의록 - 메모장"));
        xcb_delete_property(conn, root, atom(conn, "_NET_ACTIVE_WINDOW"));
        xcb_aux_sync();
    }

private:
    // The root's shown child whose WM_CLASS names the class, once it has its title; 0 when there is none.
    xcb_window_t windowOfClass(const QByteArray& wanted) {
        xcb_window_t found = 0;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr);
        if (!tree)
            return 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            xcb_get_property_reply_t* wmClass = xcb_get_property_reply(
                conn, xcb_get_property(conn, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                nullptr);
            xcb_get_property_reply_t* name = xcb_get_property_reply(
                conn,
                xcb_get_property(conn, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                nullptr);
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            if (viewable && wmClass && name && name->type != XCB_NONE) {
                const QByteArray value(static_cast<const char*>(xcb_get_property_value(wmClass)),
                                       xcb_get_property_value_length(wmClass));
                if (value.split('\0').value(1) == wanted)
                    found = children[i];
            }
            free(wmClass);
            free(name);
        }
        free(tree);
        return found;
    }
    void setActive(uint32_t window) {
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, root, atom(conn, "_NET_ACTIVE_WINDOW"),
                            XCB_ATOM_WINDOW, 32, 1, &window);
        xcb_aux_sync();
    }
    // Waits until the server has handled everything sent so far.
    void xcb_aux_sync() { free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
};

QTEST_MAIN(TestX11Context)
#include "tst_x11_context.moc"
