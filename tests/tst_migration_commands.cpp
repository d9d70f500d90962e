// The storage tree printer, and "--migrate-storage" / "--storage-tree" run as the built program over a
// scratch copy of an earlier data folder.

#include "platform/Paths.h"
#include "tooling/StorageTree.h"
#include "test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

Run runApp(const QStringList& args, const std::optional<QString>& dataDir) {
    QMap<QString, QString> extra;
    if (dataDir)
        extra.insert(QStringLiteral("ORVALIN_DATA_DIR"), *dataDir);
    return runOrvalin(QStringLiteral(ORVALIN_APP_DIR), args, extra, {QStringLiteral("ORVALIN_DATA_DIR")});
}

bool touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// The program's log lands in the data folder as it runs; whether its file is listed depends on timing.
QStringList withoutLog(const QString& out) {
    QStringList lines = out.split('\n');
    lines.removeAll(QStringLiteral("├─ Orvalin.log"));
    lines.removeAll(QStringLiteral("└─ Orvalin.log"));
    return lines;
}

const QStringList migratedTree = {
    "data/",
    "├─ items/",
    "│  └─ items.jsonl",
    "├─ storage-migration.json",
    "├─ storage-moves.json",
    "├─ 스티커 메모/",
    "│  └─ 2026-02-25 할 일 (stk123)/",
    "│     ├─ meta.json",
    "│     ├─ 그림 1.png",
    "│     └─ 그림 2.png",
    "├─ 애플 메모/",
    "│  └─ 업무/",
    "│     └─ 2026-02-20 회의- 3월 계획 (abcdef)/",
    "│        └─ meta.json",
    "└─ 오발린 메모/",
    "   ├─ 2026-03-01/",
    "   │  ├─ 13.16 텍스트 메모 (np7nc8)/",
    "   │  │  ├─ meta.json",
    "   │  │  ├─ 메모.txt",
    "   │  │  └─ 사진.png",
    "   │  └─ 14.02 음성 메모 (vv2k3m)/",
    "   │     ├─ meta.json",
    "   │     ├─ 받아쓴 글.txt",
    "   │     └─ 음성.m4a",
    "   └─ 2026-03-02/",
    "      └─ 09.15 사진만 (pp3qrs)/",
    "         ├─ meta.json",
    "         └─ 사진.jpg",
    "",
};

} // namespace

class TestMigrationCommands : public QObject {
    Q_OBJECT
private slots:
    void treeOrderMarksAndDepth() {
        QTemporaryDir tmp;
        const QString root = tmp.path();
        QVERIFY(touch(root + "/b10.txt"));
        QVERIFY(touch(root + "/b2.txt"));
        QVERIFY(touch(root + "/A3.txt"));
        QVERIFY(touch(root + "/.hidden"));
        QVERIFY(touch(root + "/sub/deep/x.txt"));
        QVERIFY(touch(root + "/sub/.DS_Store"));
        QVERIFY(QDir().mkpath(root + "/empty"));
        QVERIFY(QFile::link(root + "/sub", root + "/link"));
        QVERIFY(QFile::link(root + "/nowhere", root + "/zz-dangling"));

        QStringList lines;
        StorageTree::tree(root, QStringLiteral("> "), 1, [&](const QString& line) { lines << line; });
        QCOMPARE(lines, (QStringList{
                            "> ├─ A3.txt",
                            "> ├─ b2.txt",
                            "> ├─ b10.txt",
                            "> ├─ empty/",
                            "> ├─ link/",
                            "> │  └─ deep/",
                            "> ├─ sub/",
                            "> │  └─ deep/",
                            "> └─ zz-dangling",
                        }));

        lines.clear();
        StorageTree::tree(root + "/missing", QString(), 4, [&](const QString& line) { lines << line; });
        QVERIFY(lines.isEmpty());
    }

    void migrateThenTreeEndToEnd() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QTemporaryDir tmp;
        const QString data = tmp.path() + "/data";
        copyTree(ORVALIN_TEST_DATA "/legacy-store", data);

        // The tree alone reads only.
        const Run before = runApp({"--storage-tree"}, data);
        QCOMPARE(before.status, 0);
        QVERIFY2(before.out.startsWith("data/\n└─ items/\n   ├─ 2026-03-01/\n"), qPrintable(before.out));
        QVERIFY(QFile::exists(data + "/items/2026-03-01/131637-np7nc8/photo.png"));

        const Run first = runApp({"--migrate-storage"}, data);
        QCOMPARE(first.status, 0);
        QStringList lines = withoutLog(first.out);
        QCOMPARE(lines.takeFirst(),
                 QStringLiteral("Report(alreadyDone: false, planned: 5, moved: 5, resumed: 0, "
                                "filesRenamed: 7, skipped: 0, failed: 0, interrupted: false)"));
        QCOMPARE(lines, migratedTree);

        const Run again = runApp({"--lang", "en", "--migrate-storage"}, data);
        QCOMPARE(again.status, 0);
        lines = withoutLog(again.out);
        QCOMPARE(lines.takeFirst(),
                 QStringLiteral("Report(alreadyDone: true, planned: 0, moved: 0, resumed: 0, "
                                "filesRenamed: 0, skipped: 0, failed: 0, interrupted: false)"));
        QCOMPARE(lines, migratedTree);
    }

    void guardWithoutDataFolder() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        for (const auto& dataDir : {std::optional<QString>(), std::optional<QString>(QString())}) {
            for (const char* command : {"--migrate-storage", "--storage-tree"}) {
                const Run run = runApp({command}, dataDir);
                QCOMPARE(run.status, 2);
                QCOMPARE(run.out, QStringLiteral("set ORVALIN_DATA_DIR to a scratch copy\n"));
            }
        }
        // Nothing was created in the real data folder.
        QVERIFY(!QFile::exists(Paths::dataHome() + "/Orvalin/storage-migration.json"));
    }
};

QTEST_GUILESS_MAIN(TestMigrationCommands)
#include "tst_migration_commands.moc"
