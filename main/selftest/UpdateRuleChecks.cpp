// The product's name where the user meets it, and the updater's pure rules: version order, the feed address
// and its override, automatic checks, the app name inside an archive, the version feed in its old and new
// shapes (also as the 0.2.0 application reads it), the digest text, the swap script and the allowed links.

#include "capture/ScreenshotLocationWindow.h"
#include "foundation/Dates.h"
#include "foundation/Item.h"
#include "foundation/Settings.h"
#include "imports/NotesImporter.h"
#include "imports/StickiesImporter.h"
#include "platform/PrefsStore.h"
#include "selftest/Stages.h"
#include "shell/MainMenu.h"
#include "update/UpdateInstall.h"
#include "update/Updater.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRadioButton>

namespace SelfTest::Stages {

namespace {

// The feed as the 0.2.0 application decodes it: a "mac" entry of version, url, sha256 and optional notes;
// every other key is skipped.
struct OldEntry {
    QString version;
    QString url;
    QString sha256;
    std::optional<QString> notes;
};
struct OldFeed {
    std::optional<OldEntry> mac;
};

// Returns nullopt for a body that is not an object or a mac value that is not an object, and a
// feed without an entry when mac is absent or null. Version, url and sha256 must be strings, and
// notes may be a string, absent or null; keys such as link, image and notice are never read.
std::optional<OldFeed> decodeOldFeed(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return std::nullopt;
    OldFeed feed;
    const QJsonValue mac = document.object().value(QStringLiteral("mac"));
    if (mac.isUndefined() || mac.isNull())
        return feed;
    if (!mac.isObject())
        return std::nullopt;
    const QJsonObject object = mac.toObject();
    const QJsonValue version = object.value(QStringLiteral("version"));
    const QJsonValue url = object.value(QStringLiteral("url"));
    const QJsonValue sha = object.value(QStringLiteral("sha256"));
    const QJsonValue notes = object.value(QStringLiteral("notes"));
    if (!version.isString() || !url.isString() || !sha.isString() ||
        !(notes.isString() || notes.isUndefined() || notes.isNull()))
        return std::nullopt;
    feed.mac = OldEntry{version.toString(), url.toString(), sha.toString(),
                        notes.isString() ? std::optional<QString>(notes.toString()) : std::nullopt};
    return feed;
}

const QString host = Updater::trustedHost;

QString onHost(const QString& path) {
    return QStringLiteral("https://") + host + path;
}

Updater::Environment overrideEnv(int port) {
    return {{Updater::feedEnvKey, QStringLiteral("http://127.0.0.1:%1/version.json").arg(port)}};
}

void nameCheck(Run& run) {
    // Each step runs only while ok is still true, so the screenshot window and the item are built
    // only if the earlier names matched.
    bool ok = mailSender().startsWith(QStringLiteral("Orvalin <"));
    const QList<MainMenuSubmenu>& menu = MainMenu::installed();
    ok = ok && !menu.isEmpty() && menu.first().title == QStringLiteral("Orvalin");
    ok = ok && NotesImporter::deniedText().contains(QStringLiteral("Orvalin")) &&
         StickiesImporter::deniedText().contains(QStringLiteral("Orvalin"));
    if (ok) {
        ScreenshotLocationWindow window;
        ok = window.collectRadio &&
             window.collectRadio->text() == T(QStringLiteral("한 폴더에 모으기 (추천)"),
                                              QStringLiteral("Collect them in one folder (recommended)"));
    }
    if (ok) {
        // A bare text item with an empty source must be tagged with the app's own name in the
        // current language, as T picks it.
        Item item;
        item.id = QStringLiteral("n");
        item.createdAt = isoString(QDateTime::currentDateTime());
        item.kind = ItemKind::text;
        item.source = SourceContext::empty();
        item.dir = QStringLiteral("/tmp/x");
        item.linkStrength = LinkStrength::none;
        ok = item.sourceTag() == T(QStringLiteral("오발린"), QStringLiteral("Orvalin"));
    }
    run.check(QStringLiteral(
                  "이름: 보내는 이 · 앱 메뉴 · 메모 앱/스티커 허용 안내는 Orvalin, 출처 꼬리표는 그대로"),
              ok);
}

void ruleChecks(Run& run) {
    using Updater::newer;
    // Versions compare number by number: "0.10" beats "0.9.9" because 10 > 9, and equal versions
    // are not newer.
    run.check(QStringLiteral("업데이트: 버전 비교"),
              newer(QStringLiteral("0.2.1"), QStringLiteral("0.2.0")) &&
                  !newer(QStringLiteral("0.2.0"), QStringLiteral("0.2.0")) &&
                  newer(QStringLiteral("0.10"), QStringLiteral("0.9.9")) &&
                  !newer(QStringLiteral("0.1.0"), QStringLiteral("0.2.0")) &&
                  newer(QStringLiteral("1.0"), QStringLiteral("0.9")));

    const Updater::Environment none;
    const Updater::Environment test = overrideEnv(9);
    const QString testURL = test.value(Updater::feedEnvKey);
    // With no override the real app reads the fixed path on the trusted host, and an override wins
    // when present. A demo build gets a feed only from an override, and an override of a single
    // space counts as none.
    const auto realFeed = Updater::feedURL(none, false);
    run.check(QStringLiteral("업데이트: 진짜 앱은 ") + host + QStringLiteral("의 version.json"),
              realFeed &&
                  realFeed->toString() == onHost(QStringLiteral("/rivezadivud/orvalin/version.json")));
    const auto overridden = Updater::feedURL(test, false);
    run.check(QStringLiteral("업데이트: ORVALIN_UPDATE_URL이 먼저"),
              overridden && overridden->toString() == testURL);
    const auto demoTest = Updater::feedURL(test, true);
    run.check(QStringLiteral("업데이트: 데모는 진짜 주소를 안 본다(시험 주소가 있을 때만)"),
              !Updater::feedURL(none, true) && demoTest && demoTest->toString() == testURL &&
                  !Updater::feedURL({{Updater::feedEnvKey, QStringLiteral(" ")}}, true));
    run.check(QStringLiteral("업데이트: 자동 확인은 진짜 앱 · 데모는 시험 주소가 있을 때만"),
              Updater::autoCheckEnabled(none, false) && !Updater::autoCheckEnabled(none, true) &&
                  Updater::autoCheckEnabled(test, true));
    // The product and demo bundle ids give different app names inside the zip, so one never
    // replaces the other.
    run.check(QStringLiteral("업데이트: zip 안 앱 이름은 번들 id로(진짜 ↔ 데모를 서로 덮지 않게)"),
              Updater::appName(QString::fromUtf8(productBundleID)) == QStringLiteral("Orvalin.app") &&
                  Updater::appName(demoBundleID()) == QStringLiteral("Orvalin Demo.app"));

    const QByteArray sibling =
        QStringLiteral(
            R"({"mac":{"version":"0.2.1","url":"https://downloads.example.com/Orvalin-mac-0.2.1.zip","sha256":"ABC","notes":"고친 것"},"windows":{"version":"9"}})")
            .toUtf8();
    // The extra "windows" key is ignored and the mac entry is read with its notes.
    const auto siblingFeed = Updater::decodeFeed(sibling);
    run.check(QStringLiteral("업데이트: version.json의 mac 칸(Capwatch와 같은 모양)"),
              siblingFeed && siblingFeed->mac && siblingFeed->mac->version == QStringLiteral("0.2.1") &&
                  siblingFeed->mac->sha256 == QStringLiteral("ABC") &&
                  siblingFeed->mac->notes == QStringLiteral("고친 것"));
    const auto windowsOnly = Updater::decodeFeed(QByteArrayLiteral(R"({"windows":{}})"));
    // A feed without mac may either fail to decode or decode without an entry; both pass.
    run.check(QStringLiteral("업데이트: mac 칸이 없으면 없음"), !windowsOnly || !windowsOnly->mac);
    run.check(QStringLiteral("업데이트: SHA-256"),
              Updater::sha256Hex(QByteArrayLiteral("abc")) ==
                  QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));

    const QString script = QString::fromUtf8(swapScript);
    const QString removal = QStringLiteral("rm -rf \"$aside\"");
    // The script must move the old app aside, move the new one in, move the old one back on
    // failure, and open the target. Splitting on the removal line must give exactly 2 parts, so rm
    // -rf of the aside copy appears once.
    run.check(QStringLiteral("업데이트: 옛 앱은 비켜 두었다가 새 앱이 들어간 뒤에만 지우고, 실패하면 "
                             "되돌린다(Panelgrid 0.8.2)"),
              script.contains(QStringLiteral("if mv \"$target\" \"$aside\"; then")) &&
                  script.contains(QStringLiteral("  if mv \"$new\" \"$target\"; then")) &&
                  script.contains(QStringLiteral("if mv \"$aside\" \"$target\"; then")) &&
                  script.contains(QStringLiteral("FAILED to move the old app aside")) &&
                  script.split(removal).size() == 2 && script.contains(QStringLiteral("open \"$target\"")));
}

void feedChecks(Run& run) {
    const QByteArray old = (QStringLiteral(R"({"mac":{"version":"0.2.1","url":")") +
                            onHost(QStringLiteral("/rivezadivud/orvalin/Orvalin-mac-0.2.1.zip")) +
                            QStringLiteral(R"(","sha256":"ab","notes":"고친 것"}})"))
                               .toUtf8();
    // A feed written in the old shape decodes with link, image and notice all empty.
    const auto oldFeed = Updater::decodeFeed(old);
    run.check(QStringLiteral("version.json: 옛 모양도 그대로 읽는다(새 칸은 비어 있음)"),
              oldFeed && oldFeed->mac && oldFeed->mac->version == QStringLiteral("0.2.1") &&
                  !oldFeed->mac->link && !oldFeed->mac->image && !oldFeed->notice);

    const QString productPage = onHost(QStringLiteral("/rivezadivud/orvalin"));
    const QString supportPage = onHost(QStringLiteral("/rivezadivud/support"));
    const QByteArray fresh =
        (QStringLiteral(R"({"mac":{"version":"0.2.2","url":")") +
         onHost(QStringLiteral("/rivezadivud/orvalin/Orvalin-mac-0.2.2.zip")) +
         QStringLiteral(R"(","sha256":"cd","notes":"바뀐 점","link":")") + productPage +
         QStringLiteral(R"(","image":")") + onHost(QStringLiteral("/rivezadivud/orvalin/new.png")) +
         QStringLiteral(R"("},"notice":{"id":"n1","title":"소식","text":"본문","link":")") + supportPage +
         QStringLiteral(R"(","until":"2026-12-31"}})"))
            .toUtf8();
    const auto freshFeed = Updater::decodeFeed(fresh);
    Updater::Notice expected;
    expected.id = QStringLiteral("n1");
    expected.title = QStringLiteral("소식");
    expected.text = QStringLiteral("본문");
    expected.link = supportPage;
    expected.until = QStringLiteral("2026-12-31");
    // The new fields must decode: mac.link, an image ending in new.png, and a notice equal field
    // by field to the expected one.
    run.check(QStringLiteral("version.json: 새 칸(mac.link · mac.image · notice)"),
              freshFeed && freshFeed->mac && freshFeed->mac->link == productPage && freshFeed->mac->image &&
                  freshFeed->mac->image->endsWith(QStringLiteral("new.png")) &&
                  freshFeed->notice == expected);
    // The old-style decoder must still read the version and hash from the new shape, skipping the
    // keys it does not know.
    const auto asOld = decodeOldFeed(fresh);
    run.check(QStringLiteral("version.json: 0.2.0(옛 앱)도 새 모양을 읽는다(모르는 칸은 건너뜀)"),
              asOld && asOld->mac && asOld->mac->version == QStringLiteral("0.2.2") &&
                  asOld->mac->sha256 == QStringLiteral("cd"));
    // A notice with only an id does not fit the shape, so it is dropped while the mac entry is
    // kept.
    const auto broken = Updater::decodeFeed(
        QByteArrayLiteral(R"({"mac":{"version":"0.2.2","url":"u","sha256":"x"},"notice":{"id":"n2"}})"));
    run.check(QStringLiteral("version.json: 모양이 틀린 소식은 버리고 업데이트는 그대로"),
              broken && broken->mac && broken->mac->version == QStringLiteral("0.2.2") && !broken->notice);
}

void addressChecks(Run& run) {
    const Updater::Environment none;
    // Upper-cases the first label of the host, for example a.b.c becomes A.b.c, to show that the
    // host match ignores case.
    QString upperFirst = host;
    const int dot = int(upperFirst.indexOf(QLatin1Char('.')));
    upperFirst = upperFirst.left(dot).toUpper() + upperFirst.mid(dot);
    const bool allowed =
        Updater::allowedURL(onHost(QStringLiteral("/a.png")), none) &&
        Updater::allowedURL(QStringLiteral("https://") + upperFirst + QStringLiteral("/a"), none);
    // Refused: http on the right host, another host, the host as the prefix of a longer name, a
    // www subdomain, javascript: and file: links, an empty string and nullopt.
    const QList<std::optional<QString>> refused{
        QStringLiteral("http://") + host + QStringLiteral("/a.png"),
        QStringLiteral("https://evil.example.com/a.png"),
        QStringLiteral("https://") + host + QStringLiteral(".example.com/a"),
        QStringLiteral("https://www.") + host + QStringLiteral("/a"),
        QStringLiteral("javascript:alert(1)"),
        QStringLiteral("file:///etc/hosts"),
        QString(),
        std::nullopt,
    };
    bool noneAllowed = true;
    for (const auto& address : refused)
        noneAllowed = noneAllowed && !Updater::allowedURL(address, none);
    run.check(QStringLiteral("주소 허용: ") + host + QStringLiteral(" https만"), allowed && noneAllowed);

    const Updater::Environment test = overrideEnv(47681);
    const QString loopback = QStringLiteral("http://127.0.0.1:47681/a.png");
    // The loopback http address is allowed only while the test override is set, https to the same
    // host is refused even then, and the real host stays allowed.
    run.check(QStringLiteral("주소 허용: 시험 주소의 호스트·scheme은 그때만"),
              Updater::allowedURL(loopback, test) && !Updater::allowedURL(loopback, none) &&
                  !Updater::allowedURL(QStringLiteral("https://127.0.0.1/a.png"), test) &&
                  Updater::allowedURL(onHost(QStringLiteral("/a.png")), test));
}

} // namespace

void namesUpdateRulesAndFeed(Run& run) {
    // These two groups run against the real update defaults; the defaults are replaced only after
    // them.
    nameCheck(run);
    ruleChecks(run);

    // The skipped version and the seen notices live in memory from here to the end of the run.
    run.updatePrefs = std::make_shared<MemoryPrefs>();
    run.savedUpdateDefaults = &Updater::defaults();
    run.savedUpdateStore = Updater::installedDefaults();
    Updater::setDefaults(run.updatePrefs);
    // saved is captured by value, so the restore works even if run.savedUpdateStore changes later;
    // it runs before the summary and again at clean-up.
    const auto restore = [saved = run.savedUpdateStore] { Updater::setDefaults(saved); };
    run.beforeSummary(restore);
    run.onCleanUp(restore);

    feedChecks(run);
    addressChecks(run);
}

} // namespace SelfTest::Stages
