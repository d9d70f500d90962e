/*
 * Checks the capture card's widgets against its design: CardView's subview frames, turned into
 * bottom-left coordinates, for both column layouts; which subviews each of the four states shows;
 * callbacks, clamping and text formatting. It also covers CardButton's label box and captions,
 * CardPanel's key handling and window flags, and the app glyph's pixels. Finally it renders every
 * language, state and thumbnail combination and checks the background and corner pixels. The
 * language is a global setting: initTestCase sets it to Korean, and renders puts it back after
 * changing it.
 */
#include "capture/Card.h"
#include "foundation/Settings.h"
#include "platform/AppStyle.h"
#include "test_support.h"

#include <QDir>
#include <QKeyEvent>
#include <QPainter>
#include <QTest>

namespace {
// The design's bottom-left frame of a subview inside the 140-point card.
QRect designFrame(const QWidget* w) {
    const QRect g = w->geometry();
    // Flips Qt's top-left y to a bottom-left origin: y' = cardHeight - y - height. For example,
    // the icon at top y 12 with height 18 gives 140 - 12 - 18 = 110, its expected design y.
    return QRect(g.x(), CardView::cardHeight - g.y() - g.height(), g.width(), g.height());
}

QImage sampleShot() {
    // A flat-coloured picture with fixed rectangles, so thumbnails and renders come out the same
    // on each run.
    QImage image(640, 400, QImage::Format_ARGB32);
    QPainter p(&image);
    p.fillRect(image.rect(), QColor(52, 73, 94));
    p.fillRect(QRect(40, 40, 560, 60), QColor(236, 240, 241));
    p.fillRect(QRect(40, 130, 260, 230), QColor(46, 204, 113));
    p.fillRect(QRect(330, 130, 270, 230), QColor(241, 196, 15));
    return image;
}

// Renders to $ORVALIN_RENDER_DIR when it is set, so the pictures can be looked at.
} // namespace

class TestCard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The style and the Korean language must be in place before any view is built, or the
        // expected Korean labels would not match.
        AppStyle::install();
        setIsKorean(true);
    }

    void stateNames() {
        // Each of the four states survives a round trip through its name.
        for (CardState s : {CardState::buttons, CardState::text, CardState::recording, CardState::saved})
            QVERIFY(cardStateFromString(toString(s)) == std::optional<CardState>(s));
        QCOMPARE(toString(CardState::recording), QStringLiteral("recording"));
        // Parsing is case-sensitive: "Buttons" gives no state.
        QVERIFY(!cardStateFromString("Buttons"));
    }

    void fixedSizeKeepsOrigin() {
        CardView view(QPoint(30, 40));
        // The origin passed in becomes the widget's top-left corner, and the size is the fixed
        // 320x140.
        QCOMPARE(view.geometry(), QRect(30, 40, 320, 140));
        QCOMPARE(toString(view.state), toString(CardState::buttons));
        QVERIFY(!view.hasThumb);
    }

    void framesPerColumn_data() {
        QTest::addColumn<bool>("withThumb");
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("width");
        // Both layouts keep a 12-point right margin. Without a thumbnail the column is 16 + 292 +
        // 12 = 320. With one, the thumb takes x 12 to 124 and the column becomes 136 + 172 + 12 =
        // 320.
        QTest::newRow("no thumbnail") << false << 16 << 292;
        QTest::newRow("thumbnail") << true << 136 << 172;
    }
    void framesPerColumn() {
        QFETCH(bool, withThumb);
        QFETCH(int, left);
        QFETCH(int, width);
        CardView view;
        view.setThumbnail(withThumb ? std::optional<QImage>(sampleShot()) : std::nullopt);
        // The thumb keeps its frame in both layouts; only its visibility changes.
        QCOMPARE(designFrame(view.thumb), QRect(12, 12, 112, 116));
        QCOMPARE(view.thumb->isVisibleTo(&view), withThumb);
        QCOMPARE(designFrame(view.icon), QRect(left, 110, 18, 18));
        // The hint sits 24 points right of the column start (the 18-point icon plus 6), and its
        // width shrinks by the same 24.
        QCOMPARE(designFrame(view.hintLabel), QRect(left + 24, 111, width - 24, 15));
        QCOMPARE(designFrame(view.textButton), QRect(left, 76, width, 26));
        QCOMPARE(designFrame(view.voiceButton), QRect(left, 45, width, 26));
        QCOMPARE(designFrame(view.closeButton), QRect(left, 14, width, 26));
        // Save and cancel reuse the voice and close frames, since the recording state shows them
        // in place of those buttons.
        QCOMPARE(designFrame(view.saveButton), designFrame(view.voiceButton));
        QCOMPARE(designFrame(view.cancelButton), designFrame(view.closeButton));
        QCOMPARE(designFrame(view.dot), QRect(left + 4, 84, 10, 10));
        QCOMPARE(designFrame(view.secondsLabel), QRect(left + 20, 79, 80, 20));
        QCOMPARE(designFrame(view.savedLabel), QRect(left, 68, width, 22));
        QCOMPARE(designFrame(view.savedHint), QRect(left, 49, width, 15));
        // The countdown bar runs along the card's bottom edge at full width, whatever the column.
        QCOMPARE(designFrame(view.countdown), QRect(0, 0, 320, 2));
        // Taking the thumbnail away moves the column back and hides it.
        view.setThumbnail(std::nullopt);
        QVERIFY(!view.thumb->isVisibleTo(&view));
        QCOMPARE(designFrame(view.textButton), QRect(16, 76, 292, 26));
    }

    void visibilityPerState_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>(
            "shown"); // b: buttons, r: recording row, s: saved, i: icon+hint, c: countdown
        QTest::newRow("buttons") << int(CardState::buttons) << "bic";
        QTest::newRow("text") << int(CardState::text) << "i";
        QTest::newRow("recording") << int(CardState::recording) << "ri";
        QTest::newRow("saved") << int(CardState::saved) << "sc";
    }
    void visibilityPerState() {
        QFETCH(int, state);
        QFETCH(QString, shown);
        CardView view;
        view.setThumbnail(sampleShot());
        // The data column holds the state as an int, so it is cast back here.
        view.apply(CardState(state));
        QCOMPARE(toString(view.state), toString(CardState(state)));
        auto vis = [&](QWidget* w) { return w->isVisibleTo(&view); };
        for (QWidget* w : {(QWidget*)view.textButton, (QWidget*)view.voiceButton, (QWidget*)view.closeButton})
            QCOMPARE(vis(w), shown.contains('b'));
        for (QWidget* w : {(QWidget*)view.saveButton, (QWidget*)view.cancelButton, (QWidget*)view.dot,
                           (QWidget*)view.secondsLabel})
            QCOMPARE(vis(w), shown.contains('r'));
        for (QWidget* w : {(QWidget*)view.savedLabel, (QWidget*)view.savedHint, (QWidget*)view.savedCatcher})
            QCOMPARE(vis(w), shown.contains('s'));
        QCOMPARE(vis(view.icon), shown.contains('i'));
        QCOMPARE(vis(view.hintLabel), shown.contains('i'));
        QCOMPARE(vis(view.countdown), shown.contains('c'));
        // apply leaves the thumb's visibility as setThumbnail set it.
        QVERIFY(vis(view.thumb)); // left as setThumbnail set it
    }

    void recordingResetsSeconds() {
        CardView view;
        view.apply(CardState::recording);
        // 75.9 seconds is floored to 75, which shows as 1:15.
        view.setSeconds(75.9);
        QCOMPARE(view.secondsLabel->text(), QStringLiteral("1:15"));
        view.apply(CardState::buttons);
        // Entering recording again shows 0:00, even though the last value was 75.9.
        view.apply(CardState::recording);
        QCOMPARE(view.secondsLabel->text(), QStringLiteral("0:00"));
    }

    void savedCatcherOnTopOneClickOneCallback() {
        CardView view;
        int clicks = 0;
        view.onSavedClick = [&] { ++clicks; };
        view.apply(CardState::saved);
        view.show();
        QCOMPARE(view.savedLabel->text(), QStringLiteral("남겼어요"));
        QCOMPARE(view.savedHint->text(), QStringLiteral("눌러서 보기"));
        // Being the last child puts the catcher on top of its siblings. Together with its
        // full-card geometry, this means a click anywhere in the saved state reaches only the
        // catcher.
        QCOMPARE(view.children().last(), static_cast<QObject*>(view.savedCatcher));
        QCOMPARE(view.savedCatcher->geometry(), view.rect());
        QCOMPARE(view.childAt(160, 70), static_cast<QWidget*>(view.savedCatcher));
        QWidget* hit = view.childAt(160, 70);
        // The click point is mapped from view coordinates into the catcher's own coordinates.
        QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(&view, QPoint(160, 70)));
        QCOMPARE(clicks, 1);
        // In the buttons state the catcher is out of the way: a click reaches the buttons only.
        view.apply(CardState::buttons);
        QVERIFY(!view.savedCatcher->isVisible());
        QVERIFY(!view.savedHint->isVisible());
        int texts = 0;
        view.onText = [&] { ++texts; };
        QTest::mouseClick(view.textButton, Qt::LeftButton);
        QCOMPARE(texts, 1);
        // clicks staying at 1 shows that the hidden catcher took nothing from the button click.
        QCOMPARE(clicks, 1);
    }

    void buttonsRunTheirCallbacks() {
        CardView view;
        QString ran;
        view.onText = [&] { ran += 't'; };
        view.onVoice = [&] { ran += 'v'; };
        view.onClose = [&] { ran += 'c'; };
        view.onSave = [&] { ran += 's'; };
        view.onCancelRecording = [&] { ran += 'x'; };
        for (CardButton* b :
             {view.textButton, view.voiceButton, view.closeButton, view.saveButton, view.cancelButton})
            b->click();
        // The order of the letters proves that each of the five buttons ran its own callback once,
        // in order.
        QCOMPARE(ran, QStringLiteral("tvcsx"));
        CardView bare; // no callbacks: nothing happens
        // With no callbacks set, a click must do nothing rather than call an empty function.
        bare.textButton->click();
        bare.saveButton->click();
    }

    void countdownClamps_data() {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<int>("width");
        QTest::newRow("negative") << -0.5 << 0;
        QTest::newRow("zero") << 0.0 << 0;
        // The bar width is the fraction, clamped to [0, 1], times 320: 0.5 gives 160, -0.5 gives 0
        // and 1.7 gives 320.
        QTest::newRow("half") << 0.5 << 160;
        QTest::newRow("full") << 1.0 << 320;
        QTest::newRow("above one") << 1.7 << 320;
    }
    void countdownClamps() {
        QFETCH(double, fraction);
        QFETCH(int, width);
        CardView view;
        view.setCountdown(fraction);
        QCOMPARE(designFrame(view.countdown), QRect(0, 0, width, 2));
    }

    void secondsText_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0:00";
        // Seconds are floored, not rounded: 59.99 shows as 0:59. Minutes are not capped (600 shows
        // as 10:00), and negative values show as 0:00.
        QTest::newRow("59.99") << 59.99 << "0:59";
        QTest::newRow("60") << 60.0 << "1:00";
        QTest::newRow("75.9") << 75.9 << "1:15";
        QTest::newRow("600") << 600.0 << "10:00";
        QTest::newRow("negative") << -3.0 << "0:00";
    }
    void secondsText() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        CardView view;
        view.setSeconds(seconds);
        QCOMPARE(view.secondsLabel->text(), text);
    }

    void hotkeyCaptions() {
        CardView view;
        QCOMPARE(view.textButton->hotkey, QString());
        QCOMPARE(view.closeButton->hotkey, QStringLiteral("Esc"));
        QCOMPARE(view.saveButton->hotkey, QStringLiteral("↩"));
        // setHotkeys sets the text and voice captions. The voice key is also appended to save's
        // caption after the return arrow, while cancel keeps Esc.
        view.setHotkeys(QStringLiteral("⌃⌥1"), QStringLiteral("⌃⌥2"));
        QCOMPARE(view.textButton->hotkey, QStringLiteral("⌃⌥1"));
        QCOMPARE(view.voiceButton->hotkey, QStringLiteral("⌃⌥2"));
        QCOMPARE(view.saveButton->hotkey, QStringLiteral("↩ ⌃⌥2"));
        QCOMPARE(view.cancelButton->hotkey, QStringLiteral("Esc"));
    }

    void buttonLabelBox() {
        CardButton plain(QStringLiteral("no.such.symbol"), QStringLiteral("Label"), QString());
        plain.resize(200, 26);
        QVERIFY(!CardButton::symbolSize(plain.symbolName));
        // With an unknown symbol the label starts at x 10, and 16 points are kept free on the
        // right.
        QCOMPARE(plain.labelRect().x(), 10.0);
        QCOMPARE(plain.labelRect().width(), 200.0 - 10 - 16);
        CardButton withSymbol(QStringLiteral("mic"), QStringLiteral("Label"), QStringLiteral("Esc"));
        withSymbol.resize(200, 26);
        QCOMPARE(withSymbol.labelRect().x(), 28.0);
        // With a symbol the label starts at 28, and the Esc caption takes further room from the
        // right, so the width drops below 200 - 28 - 16.
        QVERIFY(withSymbol.labelRect().width() < 200.0 - 28 - 16);
        QCOMPARE(withSymbol.sizeHint(), QSize(160, 26));
        // A caption wider than the button leaves no room, never a negative width.
        CardButton narrow(QStringLiteral("xmark"), QStringLiteral("Label"), QString(40, 'W'));
        narrow.resize(60, 26);
        // A 40-character caption on a 60-point button clamps the label width to 0.
        QCOMPARE(narrow.labelRect().width(), 0.0);
        // Each of the four symbol names the card's buttons use must resolve to a size.
        for (const char* name : {"square.and.pencil", "mic", "xmark", "checkmark"})
            QVERIFY(CardButton::symbolSize(QString::fromLatin1(name)));
    }

    void panelKeys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("mods");
        QTest::addColumn<QString>("ran");
        QTest::newRow("Return") << int(Qt::Key_Return) << 0 << "r";
        // Keypad Enter, which arrives with KeypadModifier, counts as Return.
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "r";
        QTest::newRow("Escape") << int(Qt::Key_Escape) << 0 << "e";
        QTest::newRow("other key") << int(Qt::Key_A) << 0 << "";
    }
    void panelKeys() {
        QFETCH(int, key);
        QFETCH(int, mods);
        QFETCH(QString, ran);
        CardPanel panel;
        QString got;
        panel.onReturn = [&] { got += 'r'; };
        panel.onEscape = [&] { got += 'e'; };
        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(mods));
        QApplication::sendEvent(&panel, &press);
        QCOMPARE(got, ran);
        // The press is accepted exactly when the panel handled the key; other keys stay
        // unaccepted.
        QCOMPARE(press.isAccepted(), !ran.isEmpty());
        // Without callbacks the three keys still end at the panel.
        CardPanel bare;
        QKeyEvent again(QEvent::KeyPress, key, Qt::KeyboardModifiers(mods));
        QApplication::sendEvent(&bare, &again);
        QCOMPARE(again.isAccepted(), !ran.isEmpty());
    }

    void panelCancelCommandAndWindowKind() {
        CardPanel panel;
        int escapes = 0;
        // With no onEscape set, cancelOperation is a no-op, so only the second call counts.
        panel.cancelOperation();
        panel.onEscape = [&] { ++escapes; };
        panel.cancelOperation();
        QCOMPARE(escapes, 1);
        // These flags keep the panel a frameless tool window that shows without taking focus.
        QVERIFY(panel.windowFlags() & Qt::Tool);
        QVERIFY(panel.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(panel.windowFlags() & Qt::WindowDoesNotAcceptFocus);
        QVERIFY(panel.testAttribute(Qt::WA_ShowWithoutActivating));
        auto* view = new CardView;
        panel.setContentView(view);
        // The panel takes the size of its content view.
        QCOMPARE(panel.size(), QSize(320, 140));
        QCOMPARE(view->parentWidget(), &panel);
        panel.makeKey();
        QVERIFY(panel.isKey());
        QVERIFY(!(panel.windowFlags() & Qt::WindowDoesNotAcceptFocus));
        panel.resignKey();
        QVERIFY(!panel.isKey());
        QVERIFY(panel.windowFlags() & Qt::WindowDoesNotAcceptFocus);
    }

    void glyphAndGreen() {
        // The green is given in float components between 0 and 1.
        QCOMPARE(orvalinGreen(), QColor::fromRgbF(0.24f, 0.62f, 0.45f, 1.0f));
        // The glyph is 36 points at scale 1, so it is 36x36 pixels.
        const QImage glyph = appIconGlyph(36, 1);
        QCOMPARE(glyph.size(), QSize(36, 36));
        // Bubble body is green, the dot white, the top-left corner empty.
        QCOMPARE(glyph.pixelColor(8, 14).rgb(), orvalinGreen().rgb());
        QCOMPARE(glyph.pixelColor(17, 16).rgb(), QColor(Qt::white).rgb());
        QCOMPARE(glyph.pixelColor(0, 0).alpha(), 0);
        // The tail reaches below the bubble on the left.
        QVERIFY(glyph.pixelColor(9, 31).alpha() > 0);
        QCOMPARE(glyph.pixelColor(30, 31).alpha(), 0);
        QCOMPARE(appIconGlyph(18, 2).size(), QSize(36, 36));
        // 18 points at scale 2 gives 36x36 pixels with an 18x18 device-independent size.
        QCOMPARE(appIconGlyph(18, 2).deviceIndependentSize(), QSizeF(18, 18));
    }

    void renders_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("withThumb");
        QTest::addColumn<bool>("korean");
        // The loops make 2 languages × 4 states × 2 thumbnail options = 16 rows, named for example
        // "ko-recording-thumb".
        for (bool korean : {true, false})
            for (CardState s : {CardState::buttons, CardState::text, CardState::recording, CardState::saved})
                for (bool thumb : {true, false})
                    QTest::addRow("%s-%s-%s", korean ? "ko" : "en", qPrintable(toString(s)),
                                  thumb ? "thumb" : "nothumb")
                        << int(s) << thumb << korean;
    }
    void renders() {
        QFETCH(int, state);
        QFETCH(bool, withThumb);
        QFETCH(bool, korean);
        setIsKorean(korean);
        CardView view;
        view.setThumbnail(withThumb ? std::optional<QImage>(sampleShot()) : std::nullopt);
        view.hintLabel->setText(korean ? QStringLiteral("최근 사진에 붙여요")
                                       : QStringLiteral("Attaches to the last photo"));
        view.setHotkeys(QStringLiteral("⌃⌥1"), QStringLiteral("⌃⌥2"));
        view.apply(CardState(state));
        // A countdown of 0.62 draws the bar about 198 of the 320 points wide, so every render
        // shows it.
        view.setCountdown(0.62);
        if (CardState(state) == CardState::recording)
            view.setSeconds(12.4);
        // Something was drawn: the background is the window colour, not the grey behind it.
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        // The image is filled transparent first, so pixel (0,0) keeping alpha 0 shows the corner
        // was left undrawn. The point (160, 5) lies inside the top of the card.
        image.fill(Qt::transparent);
        view.render(&image);
        QCOMPARE(image.pixelColor(160, 5).rgb(), CardStyle::windowBackgroundColor().rgb());
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // rounded corner
        render(&view,
               QStringLiteral("card-%1-%2-%3")
                   .arg(korean ? "ko" : "en", toString(CardState(state)), withThumb ? "thumb" : "nothumb"));
        // The language goes back to Korean, which the other tests expect.
        setIsKorean(true);
    }
};

// Widgets are created here, so the test needs a full application main.
QTEST_MAIN(TestCard)
#include "tst_card.moc"
