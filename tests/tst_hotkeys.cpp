// Hot-key descriptions, ids, stored replacements, and the registry without an X server.

#include "capture/HotKeys.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/GnomeShortcuts.h"
#include "platform/PrefsStore.h"

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

// Each slot runs with DISPLAY unset and logs into a temporary folder, so the registry checks below
// take the no-X path and can read back what was logged.
class TestHotKeys : public QObject {
    Q_OBJECT
private slots:
    // Every queued log line reaches its file before the temporary folder is removed.
    void cleanupTestCase() { drainLog(); }

    void initTestCase() {
        // This run stands for a session without X (pure Wayland, or none at all).
        qunsetenv("DISPLAY");
        // Logging goes into the member temporary folder, so every run starts with an empty log
        // that withoutXEverythingDegrades can read in full.
        setLogURL(dir.filePath(QStringLiteral("test.log")));
    }

    // Each row pairs a spec with its expected symbols. The rows show 0x1800 as ⌃⌥ and 0x0300 as
    // ⇧⌘, and the symbols come in the order ⌃⌥⇧⌘ ahead of the key text.
    void displayTexts_data() {
        QTest::addColumn<HotKeySpec>("spec");
        QTest::addColumn<QString>("shown");
        QTest::newRow("open") << HotKeySpec::defaultOpen << QStringLiteral("⌃⌥H");
        QTest::newRow("text") << HotKeySpec::defaultText << QStringLiteral("⌃⌥1");
        QTest::newRow("voice") << HotKeySpec::defaultVoice << QStringLiteral("⌃⌥2");
        QTest::newRow("escape") << HotKeySpec::escape << QStringLiteral("Esc");
        // 0x1b00 is 0x1800 | 0x0300, so all four symbols appear, in that fixed order.
        QTest::newRow("all four in order")
            << HotKeySpec{0, 0x1b00, QStringLiteral("A")} << QStringLiteral("⌃⌥⇧⌘A");
        QTest::newRow("command shift") << HotKeySpec{1, 0x0300, QStringLiteral("S")} << QStringLiteral("⇧⌘S");
        // Bits outside those modifiers, here 0x0001 and 0x4000, add no symbol and leave the key
        // text alone. The key code (4) plays no part in the text.
        QTest::newRow("other bits show nothing")
            << HotKeySpec{4, 0x0001 | 0x4000, QStringLiteral("H")} << QStringLiteral("H");
    }
    void displayTexts() {
        QFETCH(HotKeySpec, spec);
        QFETCH(QString, shown);
        QCOMPARE(spec.display(), shown);
    }

    // The defaults share ctrlOpt, 6144 or 0x1800, and differ only in key code and text. Escape has
    // no modifiers.
    void defaultsAndIds() {
        QCOMPARE(HotKeySpec::ctrlOpt, 6144u);
        QCOMPARE(HotKeySpec::defaultOpen, (HotKeySpec{4, 6144, "H"}));
        QCOMPARE(HotKeySpec::defaultText, (HotKeySpec{18, 6144, "1"}));
        QCOMPARE(HotKeySpec::defaultVoice, (HotKeySpec{19, 6144, "2"}));
        QCOMPARE(HotKeySpec::escape, (HotKeySpec{53, 0, "Esc"}));
        // Raw ids run from 1 to 4, so 0 and 5 fall outside and give no id. rawValue gives escape's
        // 4 back.
        QVERIFY(!hotKeyIDFromRawValue(0));
        QVERIFY(!hotKeyIDFromRawValue(5));
        QCOMPARE(hotKeyIDFromRawValue(1), HotKeyID::open);
        QCOMPARE(hotKeyIDFromRawValue(2), HotKeyID::text);
        QCOMPARE(hotKeyIDFromRawValue(3), HotKeyID::voice);
        QCOMPARE(hotKeyIDFromRawValue(4), HotKeyID::escape);
        QCOMPARE(rawValue(HotKeyID::escape), 4u);
    }

    // Each row stores bytes under hotkey.text. load must hand back the stored spec when fromJson
    // accepts the bytes, and the default otherwise.
    void storedKeyDecoding_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<HotKeySpec>("expected");
        const HotKeySpec fallback = HotKeySpec::defaultText;
        QTest::newRow("the default written out")
            << QByteArray(R"({"keyCode":4,"mods":6144,"key":"H"})") << true << HotKeySpec::defaultOpen;
        QTest::newRow("extra keys ignored")
            << QByteArray(R"({"keyCode":9,"mods":256,"key":"V","x":1})") << true << HotKeySpec{9, 256, "V"};
        // 4294967295 is the largest unsigned 32-bit value and still decodes, and an empty key text
        // is accepted.
        QTest::newRow("largest values") << QByteArray(R"({"keyCode":4294967295,"mods":0,"key":""})") << true
                                        << HotKeySpec{4294967295u, 0, ""};
        QTest::newRow("missing key") << QByteArray(R"({"keyCode":4,"mods":6144})") << false << fallback;
        // A field that is negative, fractional, above 32 bits or of the wrong JSON type makes the
        // whole value unusable, not just that field.
        QTest::newRow("negative keyCode")
            << QByteArray(R"({"keyCode":-1,"mods":6144,"key":"H"})") << false << fallback;
        QTest::newRow("fractional keyCode")
            << QByteArray(R"({"keyCode":4.5,"mods":6144,"key":"H"})") << false << fallback;
        QTest::newRow("too large mods")
            << QByteArray(R"({"keyCode":4,"mods":4294967296,"key":"H"})") << false << fallback;
        QTest::newRow("keyCode as text")
            << QByteArray(R"({"keyCode":"4","mods":6144,"key":"H"})") << false << fallback;
        QTest::newRow("key as number")
            << QByteArray(R"({"keyCode":4,"mods":6144,"key":4})") << false << fallback;
        // A top-level array with the right values is refused; only an object with the named fields
        // decodes.
        QTest::newRow("a list") << QByteArray(R"([4,6144,"H"])") << false << fallback;
        QTest::newRow("not JSON") << QByteArray("H") << false << fallback;
    }
    void storedKeyDecoding() {
        QFETCH(QByteArray, stored);
        QFETCH(bool, usable);
        QFETCH(HotKeySpec, expected);
        QCOMPARE(HotKeySpec::fromJson(stored).has_value(), usable);
        // load is handed "text" while the data sits under "hotkey.text", so the check relies on
        // load adding that prefix.
        userDefaults().setData(QStringLiteral("hotkey.text"), stored);
        QCOMPARE(HotKeySpec::load(QStringLiteral("text"), HotKeySpec::defaultText), expected);
    }

    // Only a data value is decoded. Any other stored type falls back to the default, as if nothing
    // were stored.
    void storedAsAnotherTypeCountsAsMissing() {
        const QString key = QStringLiteral("hotkey.voice");
        const QString json = QStringLiteral(R"({"keyCode":4,"mods":6144,"key":"H"})");
        userDefaults().set(key, json); // a text holding the right JSON is still not a data value
        QCOMPARE(HotKeySpec::load(QStringLiteral("voice"), HotKeySpec::defaultVoice),
                 HotKeySpec::defaultVoice);
        userDefaults().set(key, 4);
        QCOMPARE(HotKeySpec::load(QStringLiteral("voice"), HotKeySpec::defaultVoice),
                 HotKeySpec::defaultVoice);
        // Even a JSON object with valid fields is passed over when stored as a value rather than
        // as data.
        userDefaults().setValue(key, QJsonObject{{"keyCode", 4}, {"mods", 6144}, {"key", "H"}});
        QCOMPARE(HotKeySpec::load(QStringLiteral("voice"), HotKeySpec::defaultVoice),
                 HotKeySpec::defaultVoice);
        userDefaults().removeObject(key);
        QCOMPARE(HotKeySpec::load(QStringLiteral("voice"), HotKeySpec::defaultVoice),
                 HotKeySpec::defaultVoice);
        // The round trip of what the preferences hold.
        userDefaults().setData(key, HotKeySpec{19, 0x1100, "2"}.toJson());
        QCOMPARE(HotKeySpec::load(QStringLiteral("voice"), HotKeySpec::defaultVoice),
                 (HotKeySpec{19, 0x1100, "2"}));
    }

    // With DISPLAY unset, installing and registering go through without a server, and the only
    // visible trace is the log.
    void withoutXEverythingDegrades() {
        installHotKeyHandler();
        // A second install must be harmless, and the flag still reads true afterwards.
        installHotKeyHandler();
        QVERIFY(hotKeyHandlerInstalled);
        bool ran = false;
        // Registering fails, so no grab is recorded in hotKeyRefs, yet the action is kept under
        // raw id 1.
        QVERIFY(!registerHotKey(HotKeySpec::defaultOpen, HotKeyID::open, [&] { ran = true; }));
        QVERIFY(hotKeyRefs.empty());
        QVERIFY(hotKeyActions.count(1)); // the action stays, but nothing can run it
        unregisterHotKey(HotKeyID::open);
        // 7 matches no id, and unregistering it, like unregistering everything, must not fail.
        unregisterHotKey(7);
        unregisterAllHotKeys();
        QVERIFY(!ran);
        // Log lines are queued, so they are flushed before the file is read.
        drainLog();
        QFile file(logURL());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY2(text.contains("hotkey: global hot keys unavailable (no DISPLAY)"), qPrintable(text));
        // The failure line carries the raw id, the display text and err=-1, and ends in a newline.
        QVERIFY2(text.contains("hotkey register failed id=1 ⌃⌥H err=-1\n"), qPrintable(text));
    }

    // keysymFor maps key codes to X keysyms and gives nothing for codes it has no entry for.
    // xModifiersFor keeps only the bits it knows.
    void keyTable() {
        QVERIFY(X11Keys::keysymFor(4));   // H
        QVERIFY(X11Keys::keysymFor(53));  // Escape
        QVERIFY(X11Keys::keysymFor(126)); // up arrow
        QVERIFY(!X11Keys::keysymFor(10)); // the ISO section key has no ANSI position
        QVERIFY(!X11Keys::keysymFor(500));
        QCOMPARE(*X11Keys::keysymFor(4), 0x68u);  // 'h'
        QCOMPARE(*X11Keys::keysymFor(18), 0x31u); // '1'
        QCOMPARE(*X11Keys::keysymFor(22), 0x36u); // kVK 22 is the 6 key
        // 0x1800 turns into the X masks 4 and 8, 0x0300 into 1 and 64, and a bit with no X
        // counterpart into 0.
        QCOMPARE(X11Keys::xModifiersFor(0x1800), uint16_t(4 | 8));
        QCOMPARE(X11Keys::xModifiersFor(0x0300), uint16_t(1 | 64));
        QCOMPARE(X11Keys::xModifiersFor(0x0001), uint16_t(0));
    }

    // The keys as the portal and GNOME are asked for them, and as they come back.
    void desktopNotations() {
        QCOMPARE(portalTrigger(HotKeySpec::defaultOpen), QStringLiteral("CTRL+ALT+h"));
        QCOMPARE(gnomeAccelerator(HotKeySpec::defaultVoice), QStringLiteral("<Control><Alt>2"));
        // The trigger follows the key code, not the key text: code 83 gives KP_1 although the text
        // is "1".
        QCOMPARE(portalTrigger(HotKeySpec{83, 0x0300, "1"}), QStringLiteral("SHIFT+LOGO+KP_1"));
        QCOMPARE(gnomeAccelerator(HotKeySpec::escape), QStringLiteral("Escape"));
        // With no keysym for code 10, there is no trigger at all.
        QVERIFY(!portalTrigger(HotKeySpec{10, 0x1800, "§"}));
    }

    // displayOfTrigger reads KDE, portal and GNOME notations into the app's symbols. Text it
    // cannot read in full is returned unchanged.
    void reportedKeys_data() {
        QTest::addColumn<QString>("reported");
        QTest::addColumn<QString>("shown");
        QTest::newRow("KDE") << "Ctrl+Alt+H"
                             << "⌃⌥H";
        QTest::newRow("shortcut notation") << "CTRL+ALT+h"
                                           << "⌃⌥H";
        QTest::newRow("GNOME accelerator") << "<Primary><Alt>1"
                                           << "⌃⌥1";
        // The reported order is not kept: the symbols come out as ⌃⌥⇧⌘, and a single letter is
        // upper-cased.
        QTest::newRow("all four, any order") << "Meta+Shift+Alt+Ctrl+k"
                                             << "⌃⌥⇧⌘K";
        QTest::newRow("named key") << "<Super>F5"
                                   << "⌘F5";
        // One unknown modifier, or a missing key after the last plus, leaves the whole text as
        // given rather than half translated.
        QTest::newRow("unknown modifier stays as given") << "Hyper+H"
                                                         << "Hyper+H";
        QTest::newRow("free text stays") << "Press the H key"
                                         << "Press the H key";
        QTest::newRow("no key") << "Ctrl+"
                                << "Ctrl+";
    }
    void reportedKeys() {
        QFETCH(QString, reported);
        QFETCH(QString, shown);
        QCOMPARE(displayOfTrigger(reported), shown);
    }

    // parseStrings reads the printed form of a settings value, either a list or one string, and
    // gives nothing for anything else.
    void settingsValues_data() {
        QTest::addColumn<QString>("printed");
        QTest::addColumn<std::optional<QStringList>>("parsed");
        using L = std::optional<QStringList>;
        // The typed empty list "@as []" reads as an empty list, not as a failure.
        QTest::newRow("empty list") << "@as []" << L(QStringList());
        QTest::newRow("list") << "['/a/', '/b/']" << L(QStringList{"/a/", "/b/"});
        QTest::newRow("one string") << "'<Super>t'" << L(QStringList{"<Super>t"});
        // Both quote styles are read, and an escaped quote inside single quotes is unescaped.
        QTest::newRow("escaped quote") << R"(['it\'s', "say 'hi'"])" << L(QStringList{"it's", "say 'hi'"});
        QTest::newRow("number") << "6" << L();
        QTest::newRow("unclosed") << "['/a/'" << L();
        // Text after a complete list makes the whole value unreadable.
        QTest::newRow("trailing text") << "['/a/'] x" << L();
    }
    void settingsValues() {
        QFETCH(QString, printed);
        QFETCH(std::optional<QStringList>, parsed);
        QCOMPARE(GnomeShortcuts::parseStrings(printed), parsed);
        // stringsText writes the list back out, and that text must parse to the same list.
        if (parsed) // what we write reads back the same
            QCOMPARE(GnomeShortcuts::parseStrings(GnomeShortcuts::stringsText(*parsed)), parsed);
    }

    // heldBy names what holds the wanted accelerator among the custom and system shortcuts. It
    // gives "no key set" when the wanted text names no key, and nothing when the key is free.
    void keysAlreadyTaken_data() {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<std::optional<QString>>("held");
        using H = std::optional<QString>;
        QTest::newRow("free") << "<Control><Alt>h" << H();
        // <Primary> and <Control> count as the same modifier, so the Notes entry holds this key.
        QTest::newRow("another custom shortcut, other spelling")
            << "<Control><Alt>2" << H("custom shortcut 'Notes'");
        // <Ctrl> and an upper-case L still match the system entry's <Control><Alt>l.
        QTest::newRow("system shortcut, case differs")
            << "<Ctrl><Alt>L" << H("org.gnome.settings-daemon.plugins.media-keys screensaver");
        // A third modifier makes a different accelerator, so the Notes entry does not match.
        QTest::newRow("more modifiers are another key") << "<Control><Alt><Shift>2" << H();
        QTest::newRow("no key") << "" << H("no key set");
        // What the desktop reads as no key grabs nothing, and holds nothing.
        QTest::newRow("unreadable") << "garbage<<" << H("no key set");
        QTest::newRow("unknown key name") << "<Control><Alt>nokey" << H("no key set");
        QTest::newRow("disabled") << "disabled" << H("no key set");
        QTest::newRow("modifiers alone") << "<Control><Alt>" << H("no key set");
        QTest::newRow("unclosed modifier") << "<Control" << H("no key set");
        // Read as the desktop reads it: unknown modifiers passed over, key names in any case.
        QTest::newRow("unknown modifier passed over")
            << "<Ctl><Alt><Fn>l" << H("org.gnome.settings-daemon.plugins.media-keys screensaver");
        // Key names match in any case, so <Super>T meets the Terminal entry's <Super>t.
        QTest::newRow("key name in another case") << "<Super>T" << H("custom shortcut 'Terminal'");
        // RETURN is read as a key in any case, so the result is free rather than "no key set".
        QTest::newRow("named key, any case") << "<Control><Alt>RETURN" << H();
        // A hexadecimal key code also counts as a key, and nothing in the lists holds it.
        QTest::newRow("key code") << "<Control>0x26" << H();
    }
    void keysAlreadyTaken() {
        QFETCH(QString, wanted);
        QFETCH(std::optional<QString>, held);
        // One custom entry spells Control as <Primary>, and the system entry lists two
        // accelerators, either of which can match.
        const QList<GnomeShortcuts::Entry> others{{"/custom0/", "Terminal", "kgx", "<Super>t"},
                                                  {"/custom1/", "Notes", "notes", "<Primary><Alt>2"}};
        const QList<std::pair<QString, QStringList>> system{
            {"org.gnome.settings-daemon.plugins.media-keys screensaver", {"<Super>l", "<Control><Alt>l"}}};
        QCOMPARE(GnomeShortcuts::heldBy(wanted, others, system), held);
    }

private:
    // Holds the log file for the whole run. It is removed with the test object, after
    // cleanupTestCase has drained the log.
    QTemporaryDir dir;
};

// Runs under a core application, with no GUI.
QTEST_GUILESS_MAIN(TestHotKeys)
#include "tst_hotkeys.moc"
