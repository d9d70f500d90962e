// The screenshot-location window in six states and the two import windows in their phases, over staged
// data in a throw-away data folder.

#include "tooling/ArchiveRender.h"

#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotLocationWindow.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "imports/NotesFixtureSource.h"
#include "imports/NotesImportWindow.h"
#include "imports/NotesImporter.h"
#include "imports/StickiesImportWindow.h"
#include "imports/StickiesImporter.h"
#include "imports/StickiesParse.h"
#include "tooling/Fixtures.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QRadioButton>
#include <QSet>

#include <memory>

namespace ArchiveRender {

namespace {

// Writes count one-byte files named in the screenshot pattern, plus one text file that does not
// match it. For example, i = 12 gives day 13, hour 2 and minute 12. With count 20, i fills the
// minute field, so all names differ.
void fillDesktop(const QString& desktop, int count) {
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("스크린샷 2026-10-") + QString::asprintf("%02d", i % 15 + 1) +
                             QStringLiteral(" 오후 ") + QString::number(i % 11 + 1) + "." +
                             QString::asprintf("%02d", i) + ".05.png";
        QFile file(desktop + "/" + name);
        if (file.open(QIODevice::WriteOnly))
            file.write("x");
    }
    QFile text(desktop + QStringLiteral("/할 일.txt"));
    if (text.open(QIODevice::WriteOnly))
        text.write("x");
}

// Gives each scenario a prefs file with no location, installs it as the override and clears the
// three stored screenshot-location answers. The first-run window therefore starts clean. fake
// picks demo.json and passes the flag on.
void fresh(const QString& folder, bool fake) {
    auto prefs = std::make_shared<FileScreenshotPrefs>(folder + (fake ? "/demo.json" : "/real.json"), fake);
    prefs->writeLocation(std::nullopt);
    ScreenshotLocation::storeOverride = prefs;
    Store::updateState([](Store::State& state) {
        state.screenshotLocationChosen.reset();
        state.previousScreenshotLocationSaved.reset();
        state.previousScreenshotLocation.reset();
    });
}

// Builds the window in the given mode, lets action change it, snapshots it and closes it. An empty
// action leaves the prepared state.
Shot locationShot(const QString& caption, ScreenshotLocationWindow::Mode mode,
                  const std::function<void(ScreenshotLocationWindow&)>& action) {
    ScreenshotLocationWindow window;
    window.prepare(mode);
    if (action)
        action(window);
    std::optional<QImage> image = snapshotWindow(window.window);
    if (window.window)
        window.window->close();
    return {caption, image};
}

} // namespace

// Shots a and c share one fresh state and desktop. Shot c presses the primary button with moving
// turned on, so the state is reset and the desktop refilled before b. After b, apply stores a
// collect choice at the recommended location, so d and e show the menu for a location that was
// changed. Shot f uses fake prefs. Both overrides are cleared before returning.
QString renderScreenshotLocation(const QString& path) {
    return Fixtures::withTempStore<QString>(QStringLiteral("render-shotloc"), [&](const QString& folder) {
        const QString home = folder + "/home";
        const QString desktop = home + "/Desktop";
        QDir().mkpath(desktop);
        ScreenshotLocation::homeOverride = home;
        using Mode = ScreenshotLocationWindow::Mode;
        // Checks the move box, then refreshes so that the parts which depend on it update.
        const auto moveOn = [](ScreenshotLocationWindow& w) {
            w.moveBox->setChecked(true);
            w.refresh();
        };

        fresh(folder, false);
        fillDesktop(desktop, 20);
        Shot a = locationShot(QStringLiteral("처음 켤 때 · 바탕화면 스크린샷 20개"), Mode::firstRun, {});
        Shot c = locationShot(QStringLiteral("시작하기 누른 뒤 · 20개를 옮겼어요"), Mode::firstRun,
                              [&](ScreenshotLocationWindow& w) {
                                  moveOn(w);
                                  w.primaryClicked();
                              });
        fresh(folder, false);
        fillDesktop(desktop, 20);
        Shot b = locationShot(QStringLiteral("옮기기 칸 켬"), Mode::firstRun, moveOn);
        ScreenshotLocation::apply(ScreenshotLocation::Choice::collect(ScreenshotLocation::recommended()),
                                  false);
        Shot d =
            locationShot(QStringLiteral("메뉴 「스크린샷 저장 위치…」 · 바꾼 적 있음 → 원래 위치로 되돌리기"),
                         Mode::menu, {});
        Shot e = locationShot(QStringLiteral("바탕화면 그대로 고름 · 옮기기 칸 흐림"), Mode::menu,
                              [](ScreenshotLocationWindow& w) { w.radioChanged(w.desktopRadio); });
        fresh(folder, true);
        Shot f = locationShot(QStringLiteral("데모판 · 가짜 설정·가짜 바탕화면 안내"), Mode::firstRun, {});
        const QString line = stack({a, b, c, d, e, f}, path, true);
        ScreenshotLocation::homeOverride.reset();
        ScreenshotLocation::storeOverride.reset();
        return line;
    });
}

QString renderImport(const QString& path) {
    return Fixtures::withTempStore<QString>(QStringLiteral("render-import"), [&](const QString&) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const std::shared_ptr<FixtureNotesSource> source = FixtureNotesSource::sample(now);
        QList<NoteFolder> folders;
        try {
            folders = source->folders();
        } catch (const NotesError&) {
        }
        // Each shot builds a new window over the same sample source.
        const auto notesShot = [&](const QString& caption,
                                   const std::function<void(NotesImportWindow&)>& action) {
            NotesImportWindow window;
            window.source = source;
            window.build();
            action(window);
            std::optional<QImage> image = snapshotWindow(window.window);
            window.window->close();
            return Shot{caption, image};
        };
        using NotesPhase = NotesImportWindow::Phase;
        QList<Shot> notes;
        notes << notesShot(QStringLiteral("폴더 고르기(처음엔 모두 골라 둠 · 최근 삭제된 항목은 안 보임)"),
                           [&](NotesImportWindow& w) { w.apply(folders); });
        // Forces the importing phase with a progress text of 2 of 4.
        notes << notesShot(QStringLiteral("가져오는 중"), [&](NotesImportWindow& w) {
            w.apply(folders);
            w.setPhaseForRender(NotesPhase::importing, NotesImporter::progressText(2, 4));
        });
        // Runs the real import, so the done text shows the actual counts. An error gives an empty
        // result.
        notes << notesShot(QStringLiteral("다 가져옴 · 잠긴 메모는 건너뜀"), [&](NotesImportWindow& w) {
            w.apply(folders);
            NotesImportResult result;
            QSet<QString> initial;
            for (const NoteFolder& folder : folders)
                initial.insert(folder.id);
            try {
                result = NotesImporter::run(*source, folders, initial, std::nullopt, now);
            } catch (const NotesError&) {
                result = {};
            }
            w.setPhaseForRender(NotesPhase::done, NotesImporter::doneText(result));
        });
        notes << notesShot(QStringLiteral("허락 안 됨"),
                           [&](NotesImportWindow& w) { w.apply(NotesError::denied()); });
        const QString notesLine = stack(notes, path, true);

        // importNow is false, so the first sheet sees packages that are not yet imported.
        // folderOverride then points the stickies window at them.
        const QString stickies = Fixtures::populateStickies(now, std::nullopt, false);
        StickiesConfig::folderOverride = stickies;
        const auto stickyShot = [&](const QString& caption,
                                    const std::function<void(StickiesImportWindow&)>& action) {
            StickiesImportWindow window;
            window.build();
            action(window);
            std::optional<QImage> image = snapshotWindow(window.window);
            window.window->close();
            return Shot{caption, image};
        };
        using StickyPhase = StickiesImportWindow::Phase;
        QList<Shot> sheets;
        sheets << stickyShot(QStringLiteral("스티커 메모 가져오기 · 개수와 계속 가져오기"),
                             [&](StickiesImportWindow& w) { w.apply(StickiesParse::list(stickies)); });
        sheets << stickyShot(QStringLiteral("다 가져옴 · 「완료」 하나"), [&](StickiesImportWindow& w) {
            w.apply(StickiesParse::list(stickies));
            // This sheet really imports, and counts new plus updated items. A failed outcome
            // counts as zero.
            const auto outcome = StickiesImporter::run(stickies, true, now);
            const StickiesImportResult result = outcome.value.value_or(StickiesImportResult{});
            const QString n = QString::number(result.new_ + result.updated);
            w.setPhase(StickyPhase::done,
                       T(n + QStringLiteral("개 가져왔어요"), QStringLiteral("Imported ") + n));
        });
        sheets << stickyShot(QStringLiteral("허락 안 됨 · 「닫기」 하나"),
                             [&](StickiesImportWindow& w) { w.apply(StickiesError::denied()); });
        // The stickies sheets go to a second PNG whose path is derived from path.
        const QString stickiesLine = stack(sheets, derivedPath(path, QStringLiteral("-stickies.png")), true);
        StickiesConfig::folderOverride.reset();
        return notesLine + "\n" + stickiesLine;
    });
}

} // namespace ArchiveRender
