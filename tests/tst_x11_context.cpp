// The front application and window titles on a real X server: a test window's title, blank and long
// titles, another client's active window, and this process's own window in front.

#include "capture/SourceContext.h"

#include <QApplication>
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

private:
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
