// The logic behind the screenshot-location chooser, on a stand-in setting file and a stand-in home folder in
// the scratch folder: the starting state, collecting in a folder, the first value remembered once, the same
// folder chosen again, restoring that first value, and choosing the Desktop when it was the first value.

#include "capture/ScreenshotLocation.h"
#include "foundation/Store.h"
#include "selftest/Stages.h"

#include <QDir>
#include <QFileInfo>

namespace SelfTest::Stages {

namespace {

// Reads the stored state again on each call, so each check sees what the last apply or restore
// saved.
std::optional<QString> previousLocation() {
    return Store::loadState().previousScreenshotLocation;
}

} // namespace

void screenshotLocation(Run& run) {
    const QString home = run.file(QStringLiteral("fake-home"));
    QDir().mkpath(home + QStringLiteral("/Desktop"));
    auto prefs =
        std::make_shared<FileScreenshotPrefs>(run.file(QStringLiteral("fake-screencapture.json")), true);
    const std::shared_ptr<ScreenshotPrefStore> savedStore = ScreenshotLocation::storeOverride;
    const std::optional<QString> savedHome = ScreenshotLocation::homeOverride;
    ScreenshotLocation::storeOverride = prefs;
    ScreenshotLocation::homeOverride = home;
    run.onCleanUp([savedStore, savedHome] {
        ScreenshotLocation::storeOverride = savedStore;
        ScreenshotLocation::homeOverride = savedHome;
    });
    // Clearing these fields makes isChosen and changedBefore start out false.
    Store::State state = Store::loadState();
    state.screenshotLocationChosen.reset();
    state.previousScreenshotLocationSaved.reset();
    state.previousScreenshotLocation.reset();
    Store::saveState(state);

    using namespace ScreenshotLocation;
    const QString shots = home + QStringLiteral("/Documents/Shots");
    const QString custom = home + QStringLiteral("/Custom");

    run.check(QStringLiteral("저장 위치: 설정이 없으면 바탕화면 · 처음(아직 안 고름)"),
              same(currentFolder(), desktop()) && !isChosen() && !changedBefore());

    const ApplyResult r1 = apply(Choice::collect(recommended()), false);
    run.check(QStringLiteral("모으기: 폴더를 만들고 설정에 적는다 · 원래 값(키 없음)을 기억 · 고름 표시"),
              r1.wrote && QFileInfo::exists(recommended()) && prefs->readLocation() == recommended() &&
                  changedBefore() && !previousLocation() && isChosen() &&
                  same(currentFolder(), recommended()));

    const ApplyResult r2 = apply(Choice::collect(shots), false);
    run.check(QStringLiteral("두 번째로 바꿔도 원래 값은 처음 것(키 없음) 그대로"),
              r2.wrote && prefs->readLocation() == shots && !previousLocation() && changedBefore());

    // The write counter shows that choosing the folder already in the setting writes nothing.
    const int writes = prefs->writes;
    const ApplyResult r3 = apply(Choice::collect(shots), false);
    run.check(QStringLiteral("같은 폴더를 다시 고르면 설정을 안 쓴다"), !r3.wrote && prefs->writes == writes);

    // Answers the folder now in effect. A second restore with nothing remembered answers nothing
    // and changes nothing.
    const std::optional<QString> f = restore();
    run.check(QStringLiteral("되돌리기: 원래 키가 없었으면 키를 지운다 → 바탕화면 · 기억도 비움"),
              !prefs->hasKey() && f && same(*f, desktop()) && !changedBefore() &&
                  same(currentFolder(), desktop()));

    const std::optional<QString> f2 = restore();
    run.check(QStringLiteral("되돌릴 게 없으면 아무것도 안 한다"), !f2 && !prefs->hasKey());

    QDir().mkpath(custom);
    // Writes the setting directly, so the next apply remembers custom as the original value.
    prefs->writeLocation(custom);
    apply(Choice::collect(recommended()), false);
    run.check(QStringLiteral("원래 키가 있었으면 그 값을 기억"), previousLocation() == custom);

    restore();
    run.check(QStringLiteral("되돌리기: 원래 값을 다시 쓴다"), prefs->readLocation() == custom);

    // Resets to no key before collecting, so the original value is the Desktop. Choosing the
    // Desktop with true as its second argument must then remove the key and move nothing.
    prefs->writeLocation(std::nullopt);
    apply(Choice::collect(recommended()), false);
    const ApplyResult r6 = apply(Choice::desktop(), true);
    run.check(QStringLiteral("「바탕화면 그대로」(원래가 바탕화면): 원래대로 키를 지우고 아무것도 안 옮긴다"),
              r6.wrote && !prefs->hasKey() && !changedBefore() && r6.moved == 0);
}

} // namespace SelfTest::Stages
