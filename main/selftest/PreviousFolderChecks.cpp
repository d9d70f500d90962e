// The screenshot watch keeping an eye on the previous folder for a while after the location changed, and
// the screenshot-location window in its first-run and menu modes, on the stand-in setting and home folder
// of the location checks.

#include "capture/Card.h"
#include "capture/DesktopScreenshotMover.h"
#include "capture/FolderWatcher.h"
#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotLocationWindow.h"
#include "capture/ScreenshotWatch.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "platform/FileTree.h"
#include "selftest/Stages.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>

namespace SelfTest::Stages {

namespace {

const QStringList acceptedNames{QStringLiteral("스크린샷 2026-10-14 오후 3.12.05.png"),
                                QStringLiteral("Screenshot 2026-10-12 at 11.02.13.png"),
                                QStringLiteral("Screen Shot 2021-01-02 at 3.04.05 PM.jpg")};

// QSaveFile writes to a temporary file and only renames it into place on commit, so the watched
// folder sees a finished file appear. When the open fails, nothing is written and no error is
// raised.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(bytes);
        file.commit();
    }
}

// Answers an empty text when the log cannot be opened, so the log checks then fail instead of
// stopping the run.
QString readLog() {
    QFile file(logURL());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// An empty optional never matches, so a watch with no folder set fails the folder checks.
bool sameFolder(const std::optional<QString>& folder, const QString& other) {
    return folder && ScreenshotLocation::same(*folder, other);
}

// Names as the file system hands them may be decomposed: the checks compare them composed.
QStringList composed(const QStringList& names) {
    QStringList result;
    for (const QString& name : names)
        result << name.normalized(QString::NormalizationForm_C);
    return result;
}

// The checks run in order on one watch, and each depends on the state the previous step left.
void previousFolderWatch(Run& run) {
    const QString oldFolder = run.file(QStringLiteral("fb-old"));
    const QString newFolder = run.file(QStringLiteral("fb-new"));
    QDir().mkpath(oldFolder);
    QDir().mkpath(newFolder);
    // This prefs file stands in for the system setting. The watch's resolve lambda reads it again
    // on each refresh.
    auto prefs = std::make_shared<FileScreenshotPrefs>(run.file(QStringLiteral("fb-prefs.json")), true);
    // Cleared so the counts below (1, 2, then still 2) start from zero.
    run.caught.clear();

    auto watch = std::make_shared<ScreenshotWatch>();
    watch->resolve = [prefs] { return ScreenshotLocation::resolve(prefs->readLocation()); };
    // Only the check's own folders: the desktop's screenshot folder is left alone.
    watch->resolveTool = [] { return std::optional<QString>(); };
    watch->onScreenshot = [&run](const QString& file, const QDateTime&) {
        run.caught << QFileInfo(file).fileName();
    };

    // The first refresh makes the old folder the watched one. After the setting changes, the
    // second refresh moves the watch to the new folder, which is what the following check expects
    // of watch->folder.
    prefs->writeLocation(oldFolder);
    watch->refresh(QStringLiteral("test"));
    prefs->writeLocation(newFolder);
    watch->refresh(QStringLiteral("test"));
    // Taken just before startFallback, so elapsed measures how long the old-folder watch stayed
    // on.
    const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
    watch->startFallback(oldFolder, 3);
    run.check(QStringLiteral("예전 폴더 같이 보기: 켜짐(새 폴더 + 예전 폴더)"),
              watch->isFallbackActive() && sameFolder(watch->fallbackFolder, oldFolder) &&
                  sameFolder(watch->folder, newFolder));

    const QByteArray zeros(1024, '\0');
    // Each write waits for its own catch before the next one, so run.caught and watch->arrivals
    // hold the old-folder file first and the new-folder file second.
    writeBytes(oldFolder + QStringLiteral("/스크린샷 2026-10-18 오전 9.00.01.png"), zeros);
    run.waitCaught(1);
    writeBytes(newFolder + QStringLiteral("/스크린샷 2026-10-18 오전 9.00.02.png"), zeros);
    run.waitCaught(2);
    // The log is drained first and then read whole. The check needs three lines in it: the
    // old-folder arrival, the warning and the new-folder arrival.
    drainLog();
    const QString log = readLog();
    QStringList sources;
    for (const ScreenshotWatch::ArrivalRecord& arrival : watch->arrivals)
        sources << ScreenshotWatch::toString(arrival.from);
    run.check(
        QStringLiteral("예전 폴더 같이 보기: 예전 폴더로 온 것도 카드로 + 경고 · 새 폴더 것은 「new」"),
        composed(run.caught) == QStringList{QStringLiteral("스크린샷 2026-10-18 오전 9.00.01.png"),
                                            QStringLiteral("스크린샷 2026-10-18 오전 9.00.02.png")} &&
            sources == QStringList{QStringLiteral("old"), QStringLiteral("new")} &&
            log.contains(QStringLiteral("watcher: arrived in old folder")) &&
            log.contains(QStringLiteral("WARNING: macOS hasn't picked up the new screenshot location")) &&
            log.contains(QStringLiteral("watcher: arrived in new folder")),
        [&] { return quotedList(run.caught) + " " + quotedList(sources); });

    // Polls for up to 6 seconds, keeping the event loop turning so the fallback can end. With a
    // 3-second fallback it should stop near 3.0 s, inside the accepted 2.9–5.0 s range.
    while (watch->fallbackWatcher && QDateTime::currentMSecsSinceEpoch() - t0 < 6000)
        Run::spinFor(0.05);
    const double elapsed = double(QDateTime::currentMSecsSinceEpoch() - t0) / 1000.0;
    // A file written to the old folder after the fallback ended. The 1.5-second spin gives a
    // still-running watch time to catch it, and caught must stay at 2.
    writeBytes(oldFolder + QStringLiteral("/스크린샷 2026-10-18 오전 9.00.03.png"), zeros);
    Run::spinFor(1.5);
    run.check(QStringLiteral("예전 폴더 같이 보기: 시간이 지나면 끈다 · 그 뒤 예전 폴더 것은 안 잡는다"),
              !watch->fallbackWatcher && !watch->isFallbackActive() && elapsed >= 2.9 && elapsed < 5.0 &&
                  run.caught.size() == 2,
              [&] {
                  return QStringLiteral("off at ") + decimalText(elapsed) + QStringLiteral("s caught ") +
                         QString::number(run.caught.size());
              });

    // Asking for a fallback on the folder that is already the watched one must leave
    // fallbackWatcher unset.
    watch->startFallback(newFolder, 3);
    run.check(QStringLiteral("예전 폴더 같이 보기: 새 폴더와 같으면 안 켠다"), !watch->fallbackWatcher);
    // Stops the watch before returning, because onScreenshot holds run by reference.
    watch->stopAll();
}

// Works on the store and home overrides as they are when it runs. A null store makes every check
// that reads it fail.
void locationWindow(Run& run) {
    // Clearing these three state fields and the setting key makes the window treat this as a first
    // run.
    Store::State state = Store::loadState();
    state.screenshotLocationChosen.reset();
    state.previousScreenshotLocationSaved.reset();
    state.previousScreenshotLocation.reset();
    Store::saveState(state);
    const std::shared_ptr<ScreenshotPrefStore> store = ScreenshotLocation::storeOverride;
    if (store)
        store->writeLocation(std::nullopt);
    const QString recommended = ScreenshotLocation::recommended();
    const QString desktop = ScreenshotLocation::desktop();
    const QDir recommendedDir(recommended);
    // Removes every entry of the recommended folder, hidden ones included, so the move starts from
    // an empty target.
    for (const QString& name :
         recommendedDir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        removeTree(recommended + "/" + name);
    // Three Desktop files, each with its own contents. The first-run check expects exactly this
    // count of 3 in the move box label.
    for (const QString& name : acceptedNames)
        writeBytes(desktop + "/" + name, (QStringLiteral("again ") + name).toUtf8());

    QStringList calls;
    ScreenshotLocationWindow window;
    // Records the order of the callbacks. A successful change must call before and then after,
    // once each.
    window.beforeChange = [&calls] { calls << QStringLiteral("before"); };
    window.afterChange = [&calls] { calls << QStringLiteral("after"); };
    window.prepare(ScreenshotLocationWindow::Mode::firstRun);

    run.check(
        QStringLiteral(
            "창(처음): 제목 · 모으기(추천)가 기본 · 경로 「사진 › 스크린샷」 · 「시작하기」 · 되돌리기 없음"),
        window.heading->text() == QStringLiteral("스크린샷을 어디에 모을까요?") &&
            window.collectRadio->isChecked() &&
            window.pathLabel->text() == QStringLiteral("사진 › 스크린샷") &&
            window.primary->text() == QStringLiteral("시작하기") && window.restoreButton->isHidden());

    run.check(QStringLiteral("창(처음): 바탕화면 스크린샷이 있으면 「…3개도 옮기기」(기본 꺼짐)"),
              !window.moveBox->isHidden() &&
                  window.moveBox->text() == QStringLiteral("바탕화면에 있는 스크린샷 3개도 옮기기") &&
                  !window.moveBox->isChecked() && window.moveBox->isEnabled());

    // The radio handlers are called directly here, not through clicks. Choosing the Desktop must
    // disable the move box and make choice() the Desktop choice.
    window.radioChanged(window.desktopRadio);
    run.check(QStringLiteral("창: 「바탕화면 그대로」면 옮기기 칸을 못 누른다"),
              !window.moveBox->isEnabled() && window.choice() == ScreenshotLocation::Choice::desktop());

    window.radioChanged(window.collectRadio);
    window.moveBox->setChecked(true);
    window.moveToggled();
    window.primaryClicked();
    // After the primary button: the setting holds the recommended folder, all three Desktop files
    // are gone (the count is 0), the status reports 3 moved and the button reads 완료.
    run.check(QStringLiteral("창: 시작하기 → 감시 멈춤·다시 켜기 · 설정 · 「3개를 옮겼어요」 · 완료 단추"),
              calls == QStringList{QStringLiteral("before"), QStringLiteral("after")} && store &&
                  store->readLocation() == recommended &&
                  window.status->text().contains(QStringLiteral("3개를 옮겼어요")) &&
                  window.primary->text() == QStringLiteral("완료") && ScreenshotLocation::isChosen() &&
                  DesktopScreenshotMover::count(desktop) == 0,
              [&] { return window.status->text(); });

    // Menu mode after a change shows the restore button. The move box is hidden because the
    // Desktop now has no screenshots.
    window.prepare(ScreenshotLocationWindow::Mode::menu);
    run.check(
        QStringLiteral(
            "창(메뉴): 「저장」 + 「원래 위치로 되돌리기」(바꾼 적 있을 때) · 옮길 게 없으면 옮기기 칸 숨김"),
        window.primary->text() == QStringLiteral("저장") && !window.restoreButton->isHidden() &&
            window.moveBox->isHidden());

    window.restoreClicked();
    // hasKey exists only on FileScreenshotPrefs. A store of another type casts to null and the
    // restore check fails.
    const auto* prefs = dynamic_cast<const FileScreenshotPrefs*>(store.get());
    run.check(QStringLiteral("창: 되돌리기 → 키 지움 · 되돌리기 단추 숨김 · 바탕화면 고름"),
              prefs && !prefs->hasKey() && window.restoreButton->isHidden() &&
                  window.desktopRadio->isChecked() &&
                  window.status->text().contains(QStringLiteral("되돌렸어요")));

    // A home subfolder outside the recommended one must show as a short path ending in Shots, not
    // as an absolute path. With no home override the input is "/Documents/Shots".
    const QString shown = ScreenshotLocation::displayPath(
        ScreenshotLocation::homeOverride.value_or(QString()) + QStringLiteral("/Documents/Shots"));
    run.check(QStringLiteral("경로 표시: 집 아래 다른 폴더는 「… › Shots」"),
              shown.endsWith(QStringLiteral("Shots")) && !shown.startsWith('/'), [&] { return shown; });
}

} // namespace

// The watch check runs first. The window check afterwards changes the stored state, the setting
// and the Desktop files.
void previousFolderWatchAndLocationWindow(Run& run) {
    previousFolderWatch(run);
    locationWindow(run);
}

} // namespace SelfTest::Stages
