// Screenshot names, the wait for a new screenshot to stop growing, and the rule that attaches a typed memo
// to a recent photo-only memo. Nothing is stored in this group; it takes the run's reference time.

#include "capture/FolderWatcher.h"
#include "capture/ScreenshotName.h"
#include "foundation/AttachRule.h"
#include "selftest/Builders.h"
#include "selftest/Stages.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace SelfTest::Stages {

namespace {

// Makes the file grow six times by 1000 zero bytes, about 0.05 seconds apart. A file that cannot be
// opened gets nothing; the pass still counts.
void growingFileWriter(const QString& path) {
    // The path in the file system's encoding, as ::open needs it.
    const QByteArray name = QFile::encodeName(path);
    const QByteArray zeros(1000, '\0');
    for (int pass = 0; pass < 6; ++pass) {
        // Sleeping before each of the six writes keeps the file growing for about 0.3 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Opened without creating it: a file that is gone stays gone.
        const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            continue;
        // The byte count written is not checked; a short write only makes the file grow less.
        [[maybe_unused]] const ssize_t written = ::write(fd, zeros.constData(), size_t(zeros.size()));
        ::close(fd);
    }
}

// Each name is its own check. The accepted names cover Korean and English forms, several
// extensions and a "(2)" suffix. The rejected ones include a leading dot, a word that only starts
// like "Screenshot", no space before the date and an empty name.
void screenshotNames(Run& run) {
    const QStringList names{
        QStringLiteral("스크린샷 2026-10-15 오후 12.40.11.png"),
        QStringLiteral("Screenshot 2026-10-15 at 12.40.11.jpg"),
        QStringLiteral("Screen Shot 2021-01-02 at 3.04.05 PM.png"),
        QStringLiteral("스크린샷 시험.png"),
        QStringLiteral("Screenshot 2026-10-15 at 12.40.11.HEIC"),
        QStringLiteral("스크린샷 2026-10-15.pdf"),
        QStringLiteral("Screenshot 2026-10-15 at 1.2.3 (2).jpeg"),
    };
    for (const QString& name : names)
        run.check(QStringLiteral("이름: 스크린샷 ") + name, ScreenshotName::matches(name));

    const QStringList others{
        QStringLiteral(".스크린샷 2026-10-15 오후 12.40.11.png"),
        QStringLiteral("photo.png"),
        QStringLiteral("Screenshots.zip"),
        QStringLiteral("Screenshot.txt"),
        QStringLiteral("스크린샷.png.download"),
        QStringLiteral("Screenshotting 2026.png"),
        QStringLiteral("IMG_0001.heic"),
        QStringLiteral("스크린샷2026.png"),
        QString(),
    };
    for (const QString& name : others)
        run.check(QStringLiteral("이름: 아님 ") + (name.isEmpty() ? QStringLiteral("(빈 이름)") : name),
                  !ScreenshotName::matches(name));
}

// The file is created empty first, because the writer opens it without creating it.
void sizeStability(Run& run) {
    const QString grow = run.file(QStringLiteral("grow.png"));
    {
        QFile file(grow);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.close();
    }
    QElapsedTimer started;
    started.start();
    // The writer runs on its own thread while waitForStableSize polls on this one.
    std::thread writer(growingFileWriter, grow);
    const bool stable = waitForStableSize(grow, 0.5, 0.05, 5);
    // Measured before the join, so waiting for the writer does not stretch the time. Growth ends
    // near 0.3 s and the wait needs 0.5 s of no change after it, so at least 0.75 s is expected.
    const double took = started.nsecsElapsed() / 1e9;
    writer.join();
    run.check(QStringLiteral("크기 안정: 자람이 멈춘 뒤 0.5초 지나 true"),
              stable && took >= 0.75 && took < 3.0, [&] {
                  return QStringLiteral("stable=") +
                         (stable ? QStringLiteral("true") : QStringLiteral("false")) +
                         QStringLiteral(" took=") + QString::number(took);
              });

    // A file that does not exist must give false once the call's limit has passed.
    run.check(QStringLiteral("크기 안정: 없는 파일은 timeout까지 false"),
              !waitForStableSize(run.file(QStringLiteral("none.png")), 0.2, 0.05, 0.5));
}

// Ages are counted back from run.now, so it must be set before this runs.
void attachRule(Run& run) {
    const auto target = [&](const QList<Item>& items) -> std::optional<QString> {
        // Reduces the found item to its id, so each check compares an id or nothing.
        const std::optional<Item> found = attachTarget(items, run.now);
        return found ? std::optional(found->id) : std::nullopt;
    };
    const auto photo = [&](const QString& id, double ago, ItemKind kind, bool withPhoto) {
        return photoItem(run, id, ago, kind, withPhoto);
    };
    const std::optional<QString> none;
    const QString a = QStringLiteral("a");

    // The window is 10 minutes and includes its end: 599 and 600 seconds attach, 601 does not. A
    // negative age puts the item in the future, and such an item is ignored.
    run.check(QStringLiteral("연결: 9분 59초 전 사진만 → 붙인다"),
              target({photo(a, 599, ItemKind::photoOnly, true)}) == a);
    run.check(QStringLiteral("연결: 딱 10분 → 붙인다(경계 포함)"),
              target({photo(a, 600, ItemKind::photoOnly, true)}) == a);
    run.check(QStringLiteral("연결: 10분 1초 → 새 항목"),
              target({photo(a, 601, ItemKind::photoOnly, true)}) == none);
    run.check(QStringLiteral("연결: 여럿이면 가장 최근 것"),
              target({photo(QStringLiteral("old"), 500, ItemKind::photoOnly, true),
                      photo(QStringLiteral("new"), 30, ItemKind::photoOnly, true)}) == QStringLiteral("new"));
    run.check(QStringLiteral("연결: 이미 글이 붙은 항목엔 안 붙인다"),
              target({photo(QStringLiteral("t"), 30, ItemKind::text, true)}) == none);
    run.check(QStringLiteral("연결: 사진 없는 항목엔 안 붙인다"),
              target({photo(QStringLiteral("n"), 30, ItemKind::photoOnly, false)}) == none);
    run.check(QStringLiteral("연결: 미래 시각 항목은 무시"),
              target({photo(QStringLiteral("f"), -30, ItemKind::photoOnly, true)}) == none);
}

} // namespace

// run.now is set after the name and size checks and before attachRule, which measures ages from
// it.
void screenshotNamesAndAttachRule(Run& run) {
    screenshotNames(run);
    sizeStability(run);
    // Whole milliseconds, so a time stored as ISO 8601 text reads back unchanged.
    run.now = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), Qt::UTC);
    attachRule(run);
}

} // namespace SelfTest::Stages
