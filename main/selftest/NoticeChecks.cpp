// What one update check shows against skipped versions, manual and automatic checks, seen notices, a
// notice's last day and malformed notices; how the two choices are stored through the replaceable store;
// and how the picture of an update or notice is fetched.

#include "foundation/Settings.h"
#include "platform/Dispatch.h"
#include "platform/PrefsStore.h"
#include "selftest/Stages.h"
#include "tooling/UpdateRender.h"
#include "update/Updater.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>

namespace SelfTest::Stages {

namespace {

using Updater::Entry;
using Updater::Feed;
using Updater::Notice;
using Updater::Plan;

QString onHost(const QString& path) {
    // Every test address is an https URL on Updater::trustedHost.
    return QStringLiteral("https://") + Updater::trustedHost + path;
}

// An entry for the given version, its download path placed on that host and its sha256 set as
// given.
Entry entry(const QString& version, const QString& path, const QString& sha) {
    Entry e;
    e.version = version;
    e.url = onHost(path);
    e.sha256 = sha;
    return e;
}

Notice notice(const QString& id, const QString& title, const QString& text,
              const std::optional<QString>& until = std::nullopt) {
    Notice n;
    n.id = id;
    n.title = title;
    n.text = text;
    n.until = until;
    return n;
}

// A notice with fixed id "u", title and text, varying only its last day.
Notice noticeUntil(const QString& until) {
    return notice(QStringLiteral("u"), QStringLiteral("t"), QStringLiteral("b"), until);
}

// Every plan here is made as if the running version were 0.2.1 and today were 2026-10-20; manual
// marks a check started from the menu.
Plan plan(const Feed& feed, bool manual, const std::optional<QString>& skipped = std::nullopt,
          const QSet<QString>& seen = {}) {
    return Updater::plan(feed, QStringLiteral("0.2.1"), manual, skipped, seen, QStringLiteral("2026-10-20"));
}

// The PNG bytes of a picture; nothing when it cannot be written.
std::optional<QByteArray> pngBytes(const QImage& image) {
    // A null image yields nothing at once; otherwise the bytes come from a PNG save into an
    // in-memory buffer.
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return std::nullopt;
    return bytes;
}

void planChecks(Run& run) {
    // e021 equals the running version, so a feed carrying it offers no update and leaves room for
    // its notice.
    const Entry e022 = entry(QStringLiteral("0.2.2"), QStringLiteral("/x.zip"), QStringLiteral("x"));
    const Entry e023 = entry(QStringLiteral("0.2.3"), QStringLiteral("/y.zip"), QStringLiteral("y"));
    const Entry e021 = entry(QStringLiteral("0.2.1"), QStringLiteral("/z.zip"), QStringLiteral("z"));
    const Notice n1 = notice(QStringLiteral("n1"), QStringLiteral("소식"), QStringLiteral("본문"));
    const QString skipped = QStringLiteral("0.2.2");

    // A skipped version is hidden only from automatic checks; a manual check still offers it.
    run.check(QStringLiteral("건너뛰기: 자동 확인은 건너뛴 버전을 안 띄운다 · 메뉴 확인은 띄운다"),
              plan(Feed{e022, {}}, false) == Plan::makeUpdate(e022) &&
                  plan(Feed{e022, {}}, false, skipped) == Plan::nothing() &&
                  plan(Feed{e022, {}}, true, skipped) == Plan::makeUpdate(e022));
    // Skipping 0.2.2 does not hide the newer 0.2.3.
    run.check(QStringLiteral("건너뛰기: 그 버전만(더 새 버전은 다시 뜬다)"),
              plan(Feed{e023, {}}, false, skipped) == Plan::makeUpdate(e023));
    run.check(QStringLiteral("소식: 자동 확인에서만 · 메뉴 확인엔 안 뜬다"),
              plan(Feed{e021, n1}, false) == Plan::makeNotice(n1) &&
                  plan(Feed{e021, n1}, true) == Plan::nothing());
    // With both an update and a notice, the update wins; the notice shows only once that update is
    // skipped.
    run.check(QStringLiteral("소식: 한 확인에 창 하나 · 새 버전이 먼저, 소식은 다음 확인"),
              plan(Feed{e022, n1}, false) == Plan::makeUpdate(e022) &&
                  plan(Feed{e022, n1}, false, skipped) == Plan::makeNotice(n1));
    const QSet<QString> seen{QStringLiteral("n1")};
    // n1 is already seen, so only the unseen n2 yields a plan.
    run.check(QStringLiteral("소식: id마다 한 번"),
              plan(Feed{e021, n1}, false, std::nullopt, seen) == Plan::nothing() &&
                  !(plan(Feed{e021, notice(QStringLiteral("n2"), QStringLiteral("t"), QStringLiteral("b"))},
                         false, std::nullopt, seen) == Plan::nothing()));
    const auto untilPlan = [&](const QString& until) { return plan(Feed{e021, noticeUntil(until)}, false); };
    // The last day is inclusive: "2026-10-20", today, shows and "2026-10-19" does not; a slash
    // form and an impossible month and day both hide the notice, and a feed without an entry still
    // shows n1.
    run.check(QStringLiteral("소식: until 그날까지 · 지나면 안 뜬다 · 날짜 모양이 틀리면 안 뜬다"),
              !(untilPlan(QStringLiteral("2026-10-20")) == Plan::nothing()) &&
                  untilPlan(QStringLiteral("2026-10-19")) == Plan::nothing() &&
                  untilPlan(QStringLiteral("2026/12/31")) == Plan::nothing() &&
                  untilPlan(QStringLiteral("2026-13-40")) == Plan::nothing() &&
                  plan(Feed{std::nullopt, n1}, false) == Plan::makeNotice(n1));
    // A whitespace-only id or an empty title hides the notice.
    run.check(QStringLiteral("소식: id·제목이 비면 안 뜬다"),
              plan(Feed{e021, notice(QStringLiteral(" "), QStringLiteral("t"), QStringLiteral("b"))},
                   false) == Plan::nothing() &&
                  plan(Feed{e021, notice(QStringLiteral("x"), QString(), QStringLiteral("b"))}, false) ==
                      Plan::nothing());
}

void storeChecks(Run& run) {
    const std::shared_ptr<MemoryPrefs> store = run.updatePrefs;
    // n1 is marked twice so the stored list can be checked to hold it once.
    Updater::setSkippedVersion(QStringLiteral("0.2.2"));
    Updater::markNoticeSeen(QStringLiteral("n1"));
    Updater::markNoticeSeen(QStringLiteral("n1"));
    bool stored = false;
    // Without run.updatePrefs, stored stays false and the check fails.
    if (store) {
        const QJsonObject values = store->values();
        const QJsonValue skipped = values.value(QStringLiteral("skippedVersion"));
        const QJsonValue seen = values.value(QStringLiteral("seenNoticeIds"));
        stored = skipped.isString() && skipped.toString() == QStringLiteral("0.2.2") && seen.isArray() &&
                 seen.toArray() == QJsonArray{QStringLiteral("n1")};
    }
    run.check(QStringLiteral("저장: 건너뛴 버전 · 본 소식(겹치지 않게) — 메모리에만"),
              stored && Updater::seenNotices() == QSet<QString>{QStringLiteral("n1")});
    // Clearing the skipped version must remove the key, not leave an empty value behind.
    Updater::setSkippedVersion(std::nullopt);
    run.check(QStringLiteral("저장: 건너뛴 버전 지우기"),
              store && !store->values().contains(QStringLiteral("skippedVersion")));
    // run.savedUpdateDefaults must be the app's userDefaults(), and the key names must be the ones
    // read from the store above.
    run.check(QStringLiteral("저장: 앱은 UserDefaults.standard에 같은 열쇠(skippedVersion · seenNoticeIds)"),
              run.savedUpdateDefaults == &userDefaults() &&
                  Updater::skippedKey == QStringLiteral("skippedVersion") &&
                  Updater::seenNoticesKey == QStringLiteral("seenNoticeIds"));
}

using Results = std::shared_ptr<QList<std::optional<QImage>>>;

// The list is shared, so a callback running after its caller returns still appends to live
// storage; each call adds one entry.
std::function<void(std::optional<QImage>)> collectImage(const Results& results) {
    return [results](std::optional<QImage> image) { results->append(std::move(image)); };
}

// limit is in seconds; the run loop turns in 20 ms slices until done() holds or the deadline
// passes.
void spinUntil(const std::function<bool()>& done, double limit) {
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + qint64(limit * 1000.0);
    while (!done() && QDateTime::currentMSecsSinceEpoch() < end)
        Dispatch::runLoopFor(0.02);
}

// Exactly one callback, and it carried no image.
bool oneNil(const Results& results) {
    return results->size() == 1 && !results->first();
}

void imageChecks(Run& run) {
    const Results absent = std::make_shared<QList<std::optional<QImage>>>();
    // No address: the callback must already have run once with nothing when loadImage returns,
    // since no run loop turns before the check.
    Updater::loadImage(std::nullopt, 5, {}, collectImage(absent));
    run.check(QStringLiteral("그림: 주소가 없으면 바로 없음"), oneNil(absent));

    const QUrl address(onHost(QStringLiteral("/a.png")));
    const std::optional<QByteArray> picture = pngBytes(UpdateRender::sampleImage());
    {
        // The fetch keeps its reply instead of answering, so the 0.3 s limit runs out first.
        auto held = std::make_shared<std::function<void(std::optional<QByteArray>)>>();
        const Updater::ImageFetch heldImageFetch =
            [held](const QUrl&, std::function<void(std::optional<QByteArray>)> reply) {
                *held = std::move(reply);
            };
        const Results late = std::make_shared<QList<std::optional<QImage>>>();
        Updater::loadImage(address, 0.3, heldImageFetch, collectImage(late));
        spinUntil([late] { return !late->isEmpty(); }, 1.5);
        // The held reply then gets the picture; the extra 0.1 s of run loop lets a late delivery
        // show, and the check still expects one empty entry. The guard covers a fetch that was
        // never called.
        if (*held)
            (*held)(picture);
        Dispatch::runLoopFor(0.1);
        run.check(QStringLiteral("그림: 시간 안에 안 오면 그림 없이(늦게 와도 한 번만)"), oneNil(late),
                  [late] { return QString::number(late->size()); });
    }

    const Updater::ImageFetch pngFetch =
        [picture](const QUrl&, std::function<void(std::optional<QByteArray>)> reply) { reply(picture); };
    const Updater::ImageFetch notAnImageFetch = [](const QUrl&,
                                                   std::function<void(std::optional<QByteArray>)> reply) {
        reply(QStringLiteral("not an image").toUtf8());
    };
    // Both loads start before waiting, each with its own list; their 2 s limit outlasts the 1.5 s
    // wait, so a result can only come from the fetch itself.
    const Results good = std::make_shared<QList<std::optional<QImage>>>();
    const Results bad = std::make_shared<QList<std::optional<QImage>>>();
    Updater::loadImage(address, 2, pngFetch, collectImage(good));
    Updater::loadImage(address, 2, notAnImageFetch, collectImage(bad));
    spinUntil([good, bad] { return !good->isEmpty() && !bad->isEmpty(); }, 1.5);
    run.check(QStringLiteral("그림: 그림이면 쓰고, 아니면 빼고"),
              good->size() == 1 && good->first().has_value() && oneNil(bad));
}

} // namespace

void skipsNoticesPrefsAndImages(Run& run) {
    // planChecks reads no stored state; storeChecks then writes through the prefs the run
    // installed.
    planChecks(run);
    storeChecks(run);
    imageChecks(run);
}

} // namespace SelfTest::Stages
