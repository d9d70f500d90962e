// Three pieces of the screenshot road, on the stand-in home of the location checks: moving screenshots off
// the Desktop (which files count, unique names, nothing deleted, memos follow their file), saving a photo
// into a memo folder (a hard link, a copy when linking fails), and the folder watch following the setting.

#include "capture/DesktopScreenshotMover.h"
#include "capture/FolderWatcher.h"
#include "capture/ScreenshotLocation.h"
#include "capture/ScreenshotWatch.h"
#include "foundation/Store.h"
#include "platform/FileTree.h"
#include "selftest/Builders.h"
#include "selftest/Stages.h"
#include "tooling/Fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>

#include <algorithm>

namespace SelfTest::Stages {

namespace {

// Checks three screenshot paths against real folders. desktopMover fills the Desktop and
// recommended folders from ScreenshotLocation with screenshot-named files, decoys, a folder and a
// symbolic link. It then checks DesktopScreenshotMover's candidates, its move result, the numbered
// name it picks on a clash, and which memo's photoOriginalPath it rewrites. photoSave attaches a
// PNG to new items and reads stat's link count to tell a hard link from a copy, using
// Store::forceLinkFailure to reach the copy branch. screenshotWatch refreshes a ScreenshotWatch
// after changing the stored location and waits for its callback on new files.
const QStringList screenshotNames{QStringLiteral("스크린샷 2026-10-14 오후 3.12.05.png"),
                                  QStringLiteral("Screenshot 2026-10-12 at 11.02.13.png"),
                                  QStringLiteral("Screen Shot 2021-01-02 at 3.04.05 PM.jpg")};
// Decoys that must stay on the Desktop: a hidden dot file, a text file, a plain photo, a near-miss
// screenshot name and a zip. The move check requires every one of them to still be listed
// afterwards.
const QStringList otherNames{QStringLiteral(".스크린샷 2026-10-14 오후 3.12.06.png"),
                             QStringLiteral("스크린샷 메모.txt"), QStringLiteral("가게 사진.png"),
                             QStringLiteral("스크린샷들.png"), QStringLiteral("Screenshots.zip")};
// Created as a directory despite its image extension, so it must not be counted as a candidate
// even though its name looks like one.
const QString folderName = QStringLiteral("스크린샷 폴더.png");
// Screenshot-shaped name given to a symbolic link to the plain photo, so the candidate and move
// checks can show that links are skipped.
const QString linkName = QStringLiteral("Screenshot 2026-10-01 at 1.00.00.png");

// Includes hidden and system entries, so the dot file counts in the before and after sizes; "."
// and ".." are left out.
QStringList names(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Clears leftovers from an earlier run so the counts in the checks start from only the entries
// written here.
void emptyFolder(const QString& folder) {
    for (const QString& name : names(folder))
        removeTree(folder + "/" + name);
}

// Goes through QSaveFile, so the file appears only on commit; if open fails, nothing is written
// and nothing is reported.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(bytes);
        file.commit();
    }
}

// Gives nullopt for a missing path or an unreadable file, so a comparison with expected bytes
// fails instead of matching an empty array.
std::optional<QByteArray> readBytes(const std::optional<QString>& path) {
    if (!path)
        return std::nullopt;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Hard-link count from stat; -1 when there is no path or stat fails, which never equals the 1 or 2
// the checks expect.
int linkCount(const std::optional<QString>& path) {
    struct stat st {};
    if (!path || ::stat(QFile::encodeName(*path).constData(), &st) != 0)
        return -1;
    return int(st.st_nlink);
}

QStringList lastComponents(const QStringList& paths) {
    QStringList result;
    for (const QString& path : paths)
        result << QFileInfo(path).fileName();
    return result;
}

// Names as the file system lists them may be decomposed: compare them composed.
bool containsName(const QStringList& list, const QString& name) {
    const QString composed = name.normalized(QString::NormalizationForm_C);
    return std::any_of(list.begin(), list.end(), [&](const QString& entry) {
        return entry.normalized(QString::NormalizationForm_C) == composed;
    });
}

// Each file's content is "file <index> <name>", so a moved file can be told apart from the two
// target files holding "old A" and "old B". Index 0 is the first screenshot name, whose name is
// already taken twice in the target.
void desktopMover(Run& run) {
    const QString desktop = ScreenshotLocation::desktop();
    const QString target = ScreenshotLocation::recommended();
    emptyFolder(desktop);
    emptyFolder(target);
    QDir().mkpath(desktop);
    QDir().mkpath(target);
    const QStringList written = screenshotNames + otherNames;
    for (int i = 0; i < written.size(); ++i)
        writeBytes(desktop + "/" + written[i], (QStringLiteral("file %1 ").arg(i) + written[i]).toUtf8());
    QDir(desktop).mkdir(folderName);
    // Symbolic link with a screenshot name pointing at the plain photo; it must be neither a
    // candidate nor moved.
    QFile::link(desktop + QStringLiteral("/가게 사진.png"), desktop + "/" + linkName);
    // Occupies the plain name and the " 2" name in the target, so the Desktop file with the same
    // name must land under " 3".
    writeBytes(target + QStringLiteral("/스크린샷 2026-10-14 오후 3.12.05.png"), "old A");
    writeBytes(target + QStringLiteral("/스크린샷 2026-10-14 오후 3.12.05 2.png"), "old B");

    // Compared as sorted lists because the order of candidates is not checked; the failure detail
    // queries candidates again.
    QStringList candidateNames = lastComponents(DesktopScreenshotMover::candidates(desktop));
    QStringList sortedCandidates = candidateNames;
    sortedCandidates.sort();
    QStringList sortedScreenshots = screenshotNames;
    sortedScreenshots.sort();
    run.check(QStringLiteral("옮길 후보: 스크린샷 이름의 보통 파일만(점 파일·다른 확장자·폴더·별칭 빼고)"),
              sortedCandidates == sortedScreenshots,
              [&] { return quotedList(lastComponents(DesktopScreenshotMover::candidates(desktop))); });

    // m points at a screenshot that will move and n at the plain photo that stays, so exactly one
    // stored memo should be rewritten.
    Item m = mkMemo(run, QStringLiteral("옮길 원본"), true, ItemKind::text, 2020);
    m.photoOriginalPath = desktop + QStringLiteral("/Screenshot 2026-10-12 at 11.02.13.png");
    m = Store::writeMeta(m).item;
    Item n = mkMemo(run, QStringLiteral("안 옮기는 원본"), true, ItemKind::text, 2021);
    n.photoOriginalPath = desktop + QStringLiteral("/가게 사진.png");
    n = Store::writeMeta(n).item;

    // Ten Desktop entries: eight files, the folder and the link. Moving the three screenshots must
    // leave seven.
    const QStringList before = names(desktop);
    const DesktopScreenshotMover::Result result = DesktopScreenshotMover::move(desktop, target);
    const QStringList after = names(desktop);
    const QStringList targetNames = names(target);

    run.check(QStringLiteral("옮기기: 셋만 옮기고 나머지(점 파일·다른 파일·폴더·별칭)는 그대로"),
              result.moved.size() == 3 && result.failed == 0 && after.size() == before.size() - 3 &&
                  std::all_of(otherNames.begin(), otherNames.end(),
                              [&](const QString& name) { return containsName(after, name); }) &&
                  containsName(after, folderName) && containsName(after, linkName),
              [&] { return quotedList(after); });

    // The moved copy of file 0 must sit under the " 3" name with "file 0 …" as its bytes, while
    // the plain-named target file still holds "old A".
    const QString third = QStringLiteral("스크린샷 2026-10-14 오후 3.12.05 3.png");
    const std::optional<QByteArray> oldA =
        readBytes(target + QStringLiteral("/스크린샷 2026-10-14 오후 3.12.05.png"));
    const std::optional<QByteArray> moved = readBytes(target + "/" + third);
    run.check(QStringLiteral("옮기기: 이름이 겹치면 「… 3」(있던 파일은 그대로)"),
              containsName(targetNames, third) && oldA == QByteArray("old A") &&
                  moved == QStringLiteral("file 0 스크린샷 2026-10-14 오후 3.12.05.png").toUtf8(),
              [&] { return quotedList(targetNames); });

    // The target held two files, and three moved files make five; any overwrite or deletion would
    // show as fewer.
    run.check(QStringLiteral("옮기기: 지운 파일 없음(옮긴 셋 + 원래 둘 = 다섯)"), targetNames.size() == 5);

    // Both memos are read back from disk rather than trusted locally, because move rewrites the
    // stored metadata.
    const std::optional<Item> storedM = Store::readMeta(m.dirURL());
    const std::optional<Item> storedN = Store::readMeta(n.dirURL());
    run.check(QStringLiteral("옮기기: 옮긴 파일을 가리키던 메모만 원본 경로를 고친다"),
              result.memosUpdated == 1 && storedM &&
                  storedM->photoOriginalPath ==
                      target + QStringLiteral("/Screenshot 2026-10-12 at 11.02.13.png") &&
                  storedN && storedN->photoOriginalPath == desktop + QStringLiteral("/가게 사진.png"));
}

void photoSave(Run& run) {
    const QString source = run.file(QStringLiteral("스크린샷 링크 시험.png"));
    Fixtures::writePNG(Fixtures::picture(QStringLiteral("링크"), Qt::white, Qt::gray, QSize(200, 120)),
                       source);
    const std::optional<QByteArray> sourceBytes = readBytes(source);
    Item first = Store::newItem(QDateTime::currentDateTimeUtc(), ItemKind::photoOnly, SourceContext::empty(),
                                LinkStrength::strong);
    // After attachPhoto, Store::lastPhotoSave tells which branch ran. A hard link shows as a link
    // count of 2 on the photo, since the source and the photo share one file.
    const bool ok = Store::attachPhoto(first, source);
    run.check(QStringLiteral("사진 저장: 같은 볼륨 → 하드 링크(링크 수 2, 공간 안 씀)"),
              ok && Store::lastPhotoSave == Store::PhotoSave::link && linkCount(first.photoURL()) == 2, [&] {
                  return QStringLiteral("save=") +
                         (Store::lastPhotoSave
                              ? QStringLiteral("Optional(%1)").arg(toString(*Store::lastPhotoSave))
                              : QStringLiteral("nil")) +
                         QStringLiteral(" refs=") + QString::number(linkCount(first.photoURL()));
              });

    // Removing the source drops the count to 1, and the photo must still hold the bytes the source
    // had.
    QFile::remove(source);
    run.check(QStringLiteral("사진 저장: 원본을 지워도 오발린 사진은 그대로"),
              readBytes(first.photoURL()) == sourceBytes && linkCount(first.photoURL()) == 1);

    Fixtures::writePNG(Fixtures::picture(QStringLiteral("복사"), Qt::white, Qt::gray, QSize(200, 120)),
                       source);
    // Forces attachPhoto onto its copy branch. It is reset right after the call so later stages
    // link normally.
    Store::forceLinkFailure = true;
    Item second = Store::newItem(QDateTime::currentDateTimeUtc(), ItemKind::photoOnly, SourceContext::empty(),
                                 LinkStrength::strong);
    const bool ok2 = Store::attachPhoto(second, source);
    Store::forceLinkFailure = false;
    const std::optional<QByteArray> photoBytes = readBytes(second.photoURL());
    // A copy leaves both the source and the photo at a link count of 1 with equal bytes.
    run.check(QStringLiteral("사진 저장: 링크가 안 되면(다른 볼륨 흉내) 복사"),
              ok2 && Store::lastPhotoSave == Store::PhotoSave::copy && linkCount(second.photoURL()) == 1 &&
                  linkCount(source) == 1 && photoBytes && photoBytes == readBytes(source));
}

void screenshotWatch(Run& run) {
    const QString a = run.file(QStringLiteral("watch-A"));
    const QString b = run.file(QStringLiteral("watch-B"));
    QDir().mkpath(a);
    QDir().mkpath(b);
    // Preferences are backed by a JSON file in the run's folder, and the location starts at folder
    // a.
    auto prefs = std::make_shared<FileScreenshotPrefs>(run.file(QStringLiteral("watch-prefs.json")), true);
    prefs->writeLocation(a);
    QStringList caughtNames;
    auto watch = std::make_shared<ScreenshotWatch>();
    // resolve reads the preference on every call, so writing a new location changes what the next
    // refresh sees.
    watch->resolve = [prefs] { return ScreenshotLocation::resolve(prefs->readLocation()); };
    // Only the check's own folders: the desktop's screenshot folder is left alone.
    watch->resolveTool = [] { return std::optional<QString>(); };
    watch->onScreenshot = [&caughtNames](const QString& file, const QDateTime&) {
        caughtNames << QFileInfo(file).fileName();
    };

    // refresh is expected to report a change on first setup (folder a), again after switching to
    // b, and no change on the third call with nothing changed.
    const bool c1 = watch->refresh(QStringLiteral("test"));
    prefs->writeLocation(b);
    const bool c2 = watch->refresh(QStringLiteral("test"));
    const bool c3 = watch->refresh(QStringLiteral("test"));
    run.check(QStringLiteral("감시: 설정이 바뀌면 새 폴더로 옮기고, 그대로면 안 건드린다"),
              c1 && c2 && !c3 && watch->folder && ScreenshotLocation::same(*watch->folder, b) &&
                  watch->watcher &&
                  QFileInfo(watch->watcher->folder).fileName() == QStringLiteral("watch-B"));

    // One file goes into each folder, and only the one in b, the current folder, may be reported.
    const QByteArray zeros(2048, '\0');
    writeBytes(b + QStringLiteral("/스크린샷 2026-10-16 오후 1.23.45.png"), zeros);
    writeBytes(a + QStringLiteral("/스크린샷 2026-10-16 오후 1.23.46.png"), zeros);
    // Waits up to 5 s for the first callback, polling every 0.05 s, then 0.8 s more so a late
    // report from folder a would still arrive before stop.
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + 5000;
    while (QDateTime::currentMSecsSinceEpoch() < end && caughtNames.isEmpty())
        Run::spinFor(0.05);
    Run::spinFor(0.8);
    watch->stop();
    // Reported names may come decomposed from the file system, so they are composed before the
    // exact list comparison.
    QStringList composed;
    for (const QString& name : caughtNames)
        composed << name.normalized(QString::NormalizationForm_C);
    run.check(QStringLiteral("감시: 새 폴더의 새 스크린샷만 잡는다(옛 폴더 것은 안 잡음)"),
              composed == QStringList{QStringLiteral("스크린샷 2026-10-16 오후 1.23.45.png")},
              [&] { return quotedList(caughtNames); });
}

} // namespace

// Order matters only within each stage: every helper sets up its own folders, items or
// preferences.
void desktopMoverPhotoSaveAndWatch(Run& run) {
    desktopMover(run);
    photoSave(run);
    screenshotWatch(run);
}

} // namespace SelfTest::Stages
