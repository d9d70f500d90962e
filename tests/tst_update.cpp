// The updater's rules, the feed, the preferences, the picture loader and the installation steps that need
// no network.

#include "foundation/Settings.h"
#include "loopback_server.h"
#include "platform/Dispatch.h"
#include "platform/PrefsStore.h"
#include "test_support.h"
#include "update/UpdateInstall.h"
#include "update/Updater.h"
#include "update_fixture.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using Updater::Entry;
using Updater::Feed;
using Updater::Notice;
using Updater::Plan;

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(Updater::Environment)

namespace {
// Feed texts written with single quotes.
QByteArray json(const char* text) {
    // Swaps every single quote for a double quote so feed texts can be written inside C++ literals
    // without escaping. A feed value that itself needs a single quote cannot be written this way.
    return QByteArray(text).replace('\'', '"');
}
} // namespace

// Qt runs initTestCase once and then init before each test function, so every test starts from
// fresh preferences. The loopback server lives for the whole run because its address is the feed
// override in the process environment.
class TestUpdate : public QObject {
    Q_OBJECT

    std::shared_ptr<MemoryPrefs> prefs;
    // Its address becomes the feed override, so loopback addresses count as allowed for pictures
    // in picturesFromTheNetwork.
    std::unique_ptr<LoopbackServer> pictures;

private slots:
    void initTestCase() {
        setIsKorean(false);
        // The picture server is the test feed's host, set before the environment is first read.
        pictures = std::make_unique<LoopbackServer>();
        qputenv("ORVALIN_UPDATE_URL", pictures->url("/version.json").toString().toUtf8());
        // Fails at once if processEnv does not see the override, because the network picture test
        // depends on the loopback host being allowed.
        QVERIFY(Updater::processEnv().contains(Updater::feedEnvKey));
    }
    void init() {
        // Each test gets its own in-memory store, handed to setDefaults so skippedVersion,
        // markNoticeSeen and seenNotices read and write it. The test keeps the pointer so it can
        // check the raw stored values.
        prefs = std::make_shared<MemoryPrefs>();
        Updater::setDefaults(prefs);
    }

    // Rows give newer(a, b): pieces split at dots are compared as numbers, and a missing piece
    // counts as 0. So "0.10" beats "0.9.9" because 10 > 9, while "1.0" and "1" are equal and
    // neither is newer.
    void newerComparesNumbersPartByPart_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("expected");
        QTest::newRow("patch") << "0.2.1"
                               << "0.2.0" << true;
        QTest::newRow("same") << "0.2.0"
                              << "0.2.0" << false;
        QTest::newRow("numbers not text") << "0.10"
                                          << "0.9.9" << true;
        QTest::newRow("older") << "0.2.0"
                               << "0.9.9" << false;
        QTest::newRow("1.0 vs 1") << "1.0"
                                  << "1" << false;
        QTest::newRow("1 vs 1.0.0") << "1"
                                    << "1.0.0" << false;
        QTest::newRow("longer wins on a non-zero tail") << "1.0.1"
                                                        << "1" << true;
        // Empty pieces are dropped before comparing: "1..2" reads as 1.2, which beats 1.1, and
        // ".2" reads as 2, which beats 1.
        QTest::newRow("empty pieces collapse") << "1..2"
                                               << "1.1" << true;
        QTest::newRow("leading dot") << ".2"
                                     << "1" << true;
        // A sign is accepted: "+2" is 2 > 1, and "-1" is -1, which is not newer than 0.
        QTest::newRow("plus sign") << "+2"
                                   << "1" << true;
        QTest::newRow("minus sign") << "-1"
                                    << "0" << false;
        // A piece that is not wholly a number counts as 0. "1.2b" becomes 1.0, which is below 1.1,
        // and " 2" with its blank does the same.
        QTest::newRow("letters count as 0") << "1.2b"
                                            << "1.1" << false;
        QTest::newRow("letters vs zero") << "1.beta"
                                         << "1.0" << false;
        QTest::newRow("blank inside a piece") << "1. 2"
                                              << "1.1" << false;
        // A piece that does not fit in 64 bits counts as 0, while the largest 64-bit value still
        // compares normally.
        QTest::newRow("overflow counts as 0") << "99999999999999999999"
                                              << "1" << false;
        QTest::newRow("largest 64-bit") << "9223372036854775807"
                                        << "9223372036854775806" << true;
        // An empty version has no pieces, so it equals "0". Any non-zero version is then newer
        // than empty.
        QTest::newRow("empty") << ""
                               << "0" << false;
        QTest::newRow("anything over empty") << "0.0.1"
                                             << "" << true;
    }
    void newerComparesNumbersPartByPart() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, expected);
        // Strictly newer: the "same" row shows that equal versions give false.
        QCOMPARE(Updater::newer(a, b), expected);
    }

    // decodeFeed returns nothing when the text is not a usable feed. Otherwise it keeps only the
    // mac entry and an optional notice.
    void feedShapes() {
        // The first shape: entry with notes only.
        auto feed =
            Updater::decodeFeed(json("{'mac':{'version':'0.2.2','url':'https://x/u.zip','sha256':'ABC',      "
                                     "       'notes':'n'},'windows':{}}"));
        QVERIFY(feed);
        // Entry fields in order are version, url, sha256, notes, link and image. The digest is
        // kept as written, capitals included.
        QCOMPARE(feed->mac, (Entry{"0.2.2", "https://x/u.zip", "ABC", "n", {}, {}}));
        QVERIFY(!feed->notice);

        // A null notes field reads as absent and unknown keys such as extra are ignored. Notice
        // fields are id, title, text, link, an unused slot here, then until.
        feed = Updater::decodeFeed(
            json("{'mac':{'version':'1','url':'u','sha256':'s','notes':null,'link':'l',             "
                 "'image':'i','extra':5},'notice':{'id':'a','title':'t','text':'x','link':'nl','until':'2026-"
                 "01-01'}}"));
        QVERIFY(feed);
        QCOMPARE(feed->mac, (Entry{"1", "u", "s", {}, "l", "i"}));
        QCOMPARE(feed->notice, (Notice{"a", "t", "x", "nl", {}, "2026-01-01"}));

        // Only another platform: no entry; a broken notice just disappears.
        feed = Updater::decodeFeed(json("{'windows':{},'notice':{'id':'only'}}"));
        QVERIFY(feed);
        QCOMPARE(*feed, Feed{});
        // A null mac means no entry. A notice whose text is a number is dropped while the rest of
        // the feed decodes.
        feed = Updater::decodeFeed(json("{'mac':null,'notice':{'id':'a','title':'t','text':7}}"));
        QVERIFY(feed && !feed->mac && !feed->notice);

        // Each of these fails the whole feed: a missing sha256, a numeric version, numeric notes,
        // an entry that is not an object, a top-level array, non-JSON text, empty bytes, and text
        // after the object. QVERIFY2 prints the offending bytes.
        for (const QByteArray& broken :
             {json("{'mac':{'version':'1','url':'u'}}"), json("{'mac':{'version':1,'url':'u','sha256':'s'}}"),
              json("{'mac':{'version':'1','url':'u','sha256':'s','notes':3}}"), json("{'mac':'1.0'}"),
              QByteArray("[]"), QByteArray("not json"), QByteArray(), json("{'mac':{}} trailing")})
            QVERIFY2(!Updater::decodeFeed(broken), broken.constData());
    }

    // Current version is "0.2.1" and today is fixed in planRules. An update needs a newer entry
    // with a non-empty url that is not the skipped version, unless the check is manual. Failing
    // that, a notice shows only on automatic checks, when unseen, with non-blank id and title, and
    // with a valid until that is not before today.
    void planRules_data() {
        QTest::addColumn<Feed>("feed");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<std::optional<QString>>("skipped");
        QTest::addColumn<QStringList>("seen");
        QTest::addColumn<int>("expected"); // 0 update, 1 notice, 2 nothing
        const Entry e022{"0.2.2", "https://u", "x", {}, {}, {}};
        const Entry e023{"0.2.3", "https://u", "x", {}, {}, {}};
        const Entry noUrl{"0.2.3", "", "x", {}, {}, {}};
        const Notice n{"n1", "title", "", {}, {}, {}};
        const std::optional<QString> none;
        const std::optional<QString> skip022 = QStringLiteral("0.2.2");
        QTest::newRow("newer, auto") << Feed{e022, {}} << false << none << QStringList() << 0;
        QTest::newRow("skipped, auto") << Feed{e022, {}} << false << skip022 << QStringList() << 2;
        QTest::newRow("skipped, manual") << Feed{e022, {}} << true << skip022 << QStringList() << 0;
        // Skipping blocks only that exact version: 0.2.3 differs from the skipped 0.2.2, so it is
        // offered.
        QTest::newRow("newer than skipped") << Feed{e023, {}} << false << skip022 << QStringList() << 0;
        QTest::newRow("update wins over notice") << Feed{e022, n} << false << none << QStringList() << 0;
        QTest::newRow("skipped lets the notice through")
            << Feed{e022, n} << false << skip022 << QStringList() << 1;
        QTest::newRow("empty url goes on to the notice")
            << Feed{noUrl, n} << false << none << QStringList() << 1;
        // 0.2.1 equals the current version, so it is not newer. The check is manual, so the notice
        // is not shown either, which leaves nothing.
        QTest::newRow("not newer") << Feed{Entry{"0.2.1", "u", "x", {}, {}, {}}, n} << true << none
                                   << QStringList() << 2;
        QTest::newRow("manual never shows notices") << Feed{{}, n} << true << none << QStringList() << 2;
        QTest::newRow("notice seen") << Feed{{}, n} << false << none << QStringList{"n1"} << 2;
        QTest::newRow("blank id") << Feed{{}, Notice{" \n", "t", "", {}, {}, {}}} << false << none
                                  << QStringList() << 2;
        QTest::newRow("blank title") << Feed{{}, Notice{"i", "\t", "", {}, {}, {}}} << false << none
                                     << QStringList() << 2;
        // Builds a notice that is otherwise valid, so only its until day decides the row.
        const auto until = [](const char* day) { return Notice{"u", "t", "b", {}, {}, QString(day)}; };
        // An until equal to today still shows, so the last day is inclusive, and the day before
        // today gives nothing.
        QTest::newRow("until today") << Feed{{}, until("2026-10-20")} << false << none << QStringList() << 1;
        QTest::newRow("until later") << Feed{{}, until("2027-01-01")} << false << none << QStringList() << 1;
        QTest::newRow("until yesterday")
            << Feed{{}, until("2026-10-19")} << false << none << QStringList() << 2;
        // Only zero-padded year-month-day with dashes is accepted. Slashes, an impossible month or
        // day, February 30 and an unpadded month all hide the notice instead of showing it without
        // a limit.
        QTest::newRow("slashes") << Feed{{}, until("2026/12/31")} << false << none << QStringList() << 2;
        QTest::newRow("no such day") << Feed{{}, until("2026-13-40")} << false << none << QStringList() << 2;
        QTest::newRow("30 February") << Feed{{}, until("2027-02-30")} << false << none << QStringList() << 2;
        QTest::newRow("short") << Feed{{}, until("2027-1-01")} << false << none << QStringList() << 2;
    }
    void planRules() {
        QFETCH(Feed, feed);
        QFETCH(bool, manual);
        QFETCH(std::optional<QString>, skipped);
        QFETCH(QStringList, seen);
        QFETCH(int, expected);
        // The fixed current version and today keep the rows independent of the real app version
        // and the clock. The seen list becomes the set plan expects.
        const Plan plan = Updater::plan(feed, "0.2.1", manual, skipped,
                                        QSet<QString>(seen.begin(), seen.end()), "2026-10-20");
        // The wanted plan is built from the row's own feed, so rows expecting 0 must carry an
        // entry and rows expecting 1 a notice.
        const Plan want = expected == 0   ? Plan::makeUpdate(*feed.mac)
                          : expected == 1 ? Plan::makeNotice(*feed.notice)
                                          : Plan::nothing();
        QCOMPARE(plan, want);
    }

    void preferencesGoThroughDefaults() {
        // Relies on init's fresh store: nothing is skipped at the start.
        QVERIFY(!Updater::skippedVersion());
        Updater::setSkippedVersion(QStringLiteral("0.2.2"));
        QCOMPARE(Updater::skippedVersion(), std::optional<QString>("0.2.2"));
        // Clearing with nullopt removes the key instead of storing an empty value.
        Updater::setSkippedVersion(std::nullopt);
        QVERIFY(!prefs->value(Updater::skippedKey));
        // Marking "b", then "a", then "b" again stores ["a", "b"]: the stored list has no
        // duplicates and comes back sorted.
        Updater::markNoticeSeen("b");
        Updater::markNoticeSeen("a");
        Updater::markNoticeSeen("b");
        QCOMPARE(prefs->stringArray(Updater::seenNoticesKey), std::optional<QStringList>({"a", "b"}));
        QCOMPARE(Updater::seenNotices(), (QSet<QString>{"a", "b"}));
        // After marking, an automatic check for the same notice gives nothing.
        const Feed feed{{}, Notice{"a", "t", "", {}, {}, {}}};
        // The stored ids reach plan through seenNotices, so an automatic check for notice "a" now
        // gives nothing.
        QCOMPARE(Updater::plan(feed, "1", false, {}, Updater::seenNotices(), "2026-01-01"), Plan::nothing());
    }

    void feedAddressAndAutoChecks() {
        using Env = Updater::Environment;
        const QString test = QStringLiteral("http://127.0.0.1:9/version.json");
        // With false, an absent or blank override falls back to the default feed. A set override
        // is used after trimming surrounding blanks and tabs.
        QCOMPARE(Updater::feedURL(Env{}, false), std::optional<QUrl>(QUrl(Updater::defaultFeed)));
        QCOMPARE(Updater::feedURL(Env{{Updater::feedEnvKey, " \t" + test + "\t"}}, false),
                 std::optional<QUrl>(QUrl(test)));
        QCOMPARE(Updater::feedURL(Env{{Updater::feedEnvKey, " "}}, false),
                 std::optional<QUrl>(QUrl(Updater::defaultFeed)));
        // With true, there is no default: only a non-blank override gives an address.
        // autoCheckEnabled follows the same split.
        QVERIFY(!Updater::feedURL(Env{}, true));
        QVERIFY(!Updater::feedURL(Env{{Updater::feedEnvKey, "  "}}, true));
        QCOMPARE(Updater::feedURL(Env{{Updater::feedEnvKey, test}}, true), std::optional<QUrl>(QUrl(test)));
        QVERIFY(Updater::autoCheckEnabled(Env{}, false));
        QVERIFY(!Updater::autoCheckEnabled(Env{}, true));
        QVERIFY(Updater::autoCheckEnabled(Env{{Updater::feedEnvKey, test}}, true));
        // appName maps the bundle identifier to the folder name. Without an identifier it falls
        // back to the main app's folder name.
        QCOMPARE(Updater::appName(bundleID()), QStringLiteral("Orvalin.app"));
        QCOMPARE(Updater::appName(demoBundleID()), QStringLiteral("Orvalin Demo.app"));
        QCOMPARE(Updater::appName(std::nullopt), QStringLiteral("Orvalin.app"));
    }

    // Without an override, only https on exactly trustedHost is allowed, with host case ignored
    // and surrounding whitespace trimmed. http, other hosts, a longer name or sub-domain built on
    // the trusted host, and other schemes are refused.
    void addressCheck_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("override");
        QTest::addColumn<bool>("allowed");
        const QString host = Updater::trustedHost;
        const QString test = QStringLiteral("http://127.0.0.1:47681/version.json");
        QTest::newRow("https trusted") << "https://" + host + "/a.png"
                                       << "" << true;
        QTest::newRow("capitals") << " https://" + host.toUpper() + "/a.png\n"
                                  << "" << true;
        QTest::newRow("http trusted") << "http://" + host + "/a.png"
                                      << "" << false;
        QTest::newRow("other host") << "https://example.com/a.png"
                                    << "" << false;
        QTest::newRow("longer name") << "https://" + host + ".evil.com/a"
                                     << "" << false;
        QTest::newRow("sub-domain") << "https://cdn." + host + "/a"
                                    << "" << false;
        QTest::newRow("javascript") << "javascript:alert(1)"
                                    << "" << false;
        QTest::newRow("file") << "file:///etc/hosts"
                              << "" << false;
        QTest::newRow("blank") << "  "
                               << "" << false;
        // With an override, its host and scheme are allowed on any port. https on that host, or
        // the host without an override, is refused, and an ftp override does not open ftp
        // addresses.
        QTest::newRow("test host") << "http://127.0.0.1:47681/a.png" << test << true;
        QTest::newRow("test host other port") << "http://127.0.0.1:1/a.png" << test << true;
        QTest::newRow("test host other scheme") << "https://127.0.0.1/a.png" << test << false;
        QTest::newRow("test host without override") << "http://127.0.0.1:47681/a.png"
                                                    << "" << false;
        QTest::newRow("override of another scheme") << "ftp://127.0.0.1/a"
                                                    << "ftp://127.0.0.1/v" << false;
    }
    void addressCheck() {
        QFETCH(QString, address);
        QFETCH(QString, override);
        QFETCH(bool, allowed);
        Updater::Environment env;
        if (!override.isEmpty())
            env.insert(Updater::feedEnvKey, override);
        // Only whether an address is returned is checked. A missing address is refused in every
        // row.
        QCOMPARE(Updater::allowedURL(address, env).has_value(), allowed);
        QVERIFY(!Updater::allowedURL(std::nullopt, env));
    }

    // Archives may come from any https host, unlike pictures. Plain http is allowed only for the
    // override's host, compared as written, so localhost is refused although it names the same
    // machine.
    void archiveAddresses() {
        const Updater::Environment none;
        const Updater::Environment test{{Updater::feedEnvKey, "http://127.0.0.1:5000/version.json"}};
        QVERIFY(Updater::archiveAllowed(QUrl("https://example.com/u.zip"), none));
        QVERIFY(!Updater::archiveAllowed(QUrl("http://example.com/u.zip"), none));
        QVERIFY(!Updater::archiveAllowed(QUrl("http://127.0.0.1:5000/u.zip"), none));
        QVERIFY(Updater::archiveAllowed(QUrl("http://127.0.0.1:5000/u.zip"), test));
        QVERIFY(!Updater::archiveAllowed(QUrl("http://localhost:5000/u.zip"), test));
        QVERIFY(!Updater::archiveAllowed(QUrl("file:///tmp/u.zip"), test));
    }

    void digestAndScript() {
        QCOMPARE(Updater::sha256Hex("abc"),
                 QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        const QByteArray script(swapScript);
        // Pins the swap script's exact size and line count, so any edit to it shows up here. The
        // end shows the script finishes by opening the target.
        QCOMPARE(script.size(), 792);
        QCOMPARE(script.count('\n'), 23);
        QVERIFY(script.startsWith("#!/bin/sh\n"));
        QVERIFY(script.endsWith("  open \"$target\"\nfi\n"));
    }

    // Each loadImage call must invoke its callback exactly once: on success, failure or timeout.
    void loadImageCallsBackOnce() {
        QList<std::optional<QImage>> results;
        auto collect = [&results](std::optional<QImage> image) { results.append(image); };
        // No address: at once, before the loop runs.
        Updater::loadImage(std::nullopt, 5, {}, collect);
        QCOMPARE(results.size(), 1);
        QVERIFY(!results[0]);

        // A fetch that answers after the time limit changes nothing.
        results.clear();
        // The fake fetch keeps the reply callback without answering, so the 0.3 s limit fires
        // first and reports no picture.
        std::function<void(std::optional<QByteArray>)> held;
        Updater::loadImage(
            QUrl("https://" + Updater::trustedHost + "/a.png"), 0.3,
            [&](const QUrl&, std::function<void(std::optional<QByteArray>)> reply) { held = reply; },
            collect);
        QVERIFY(results.isEmpty());
        QVERIFY(Dispatch::runLoopUntil([&] { return !results.isEmpty(); }, 1.5));
        QVERIFY(held);
        // A valid PNG arriving after the timeout must not cause a second callback; the short loop
        // run gives any queued callback time to appear.
        held(UpdateFixture::png(QSize(4, 4)));
        Dispatch::runLoopFor(0.1);
        QCOMPARE(results.size(), 1);
        QVERIFY(!results[0]);

        // A picture is used, other bytes are not.
        QList<std::optional<QImage>> good, bad;
        const QUrl url("https://" + Updater::trustedHost + "/a.png");
        // A decodable PNG keeps its size of 8 by 6, while bytes that are not an image give
        // nothing. The extra 0.05 s loop run would catch a duplicate callback.
        Updater::loadImage(
            url, 2, [](const QUrl&, auto reply) { reply(UpdateFixture::png(QSize(8, 6))); },
            [&](std::optional<QImage> image) { good.append(image); });
        Updater::loadImage(
            url, 2, [](const QUrl&, auto reply) { reply(QByteArray("not an image")); },
            [&](std::optional<QImage> image) { bad.append(image); });
        QVERIFY(Dispatch::runLoopUntil([&] { return !good.isEmpty() && !bad.isEmpty(); }, 1.5));
        Dispatch::runLoopFor(0.05);
        QCOMPARE(good.size(), 1);
        QVERIFY(good[0] && good[0]->size() == QSize(8, 6));
        QCOMPARE(bad.size(), 1);
        QVERIFY(!bad[0]);
    }

    // Uses the real network path, since an empty fetch function leaves loadImage to fetch by
    // itself. The big body is a valid PNG padded to 9,000,000 bytes, above the 8,000,000-byte cap,
    // so it is refused although decodable.
    void picturesFromTheNetwork() {
        const QByteArray small = UpdateFixture::png(QSize(5, 7));
        QByteArray big = small;
        big.append(QByteArray(9000000, '\0'));
        // Same server and port, but named localhost instead of the override's host. A redirect
        // here to /away ends with no picture.
        const QString elsewhere = QStringLiteral("http://localhost:%1/a.png").arg(pictures->origin().port());
        // The handler captures small and big by reference. They outlive every request, because
        // requests are only answered while this function runs the loop.
        pictures->answer = [&](const LoopbackServer::Received& request) {
            if (request.path == "/a.png")
                return LoopbackServer::reply(200, small);
            if (request.path == "/big.png")
                return LoopbackServer::reply(200, big);
            if (request.path == "/here")
                return LoopbackServer::reply(302, "", {"Location: " + pictures->url("/a.png").toEncoded()});
            if (request.path == "/away")
                return LoopbackServer::reply(302, "", {"Location: " + elsewhere.toUtf8()});
            return LoopbackServer::reply(404, "");
        };
        for (const auto& [path, loaded] : {std::pair<const char*, bool>{"/a.png", true},
                                           {"/big.png", false},
                                           {"/away", false},
                                           {"/missing", false}}) {
            // A time limit no answer of the loopback server comes near, on a busy machine too: the picture's
            // own size or address decides (the limit is checked by the self-test).
            QList<std::optional<QImage>> results;
            Updater::loadImage(pictures->url(path), 60, {},
                               [&](std::optional<QImage> image) { results << image; });
            QVERIFY(Dispatch::runLoopUntil([&] { return !results.isEmpty(); }, 120));
            QCOMPARE(results.size(), 1);
            QVERIFY2(results[0].has_value() == loaded, path);
        }
        // A failed load writes this line to the log, so at least one of the refused paths above
        // must have logged it.
        QVERIFY(logText().contains("update image: not loaded, showing the window without it"));
    }

    void pictureSizeCap() {
        // Bytes after the picture's end are ignored by the decoder, so padding reaches the cap exactly.
        QByteArray data = UpdateFixture::png(QSize(3, 3));
        // Pads the PNG to exactly maxImageBytes, which the next line shows is 8,000,000. The cap
        // is inclusive: at the cap it decodes, and one byte more is refused.
        data.append(QByteArray(Updater::maxImageBytes - data.size(), '\0'));
        QCOMPARE(data.size(), 8000000);
        QVERIFY(Updater::imageFromData(data));
        data.append('\0');
        QVERIFY(!Updater::imageFromData(data));
        // Empty bytes and no data both give no picture.
        QVERIFY(!Updater::imageFromData(QByteArray()));
        QVERIFY(!Updater::imageFromData(std::nullopt));
    }
};

// QTEST_MAIN builds the application object and runs every private slot. The moc include is needed
// because the QObject class is declared in this .cpp.
QTEST_MAIN(TestUpdate)
#include "tst_update.moc"
