/*
 * Checks how Config is loaded, how keys are cleaned, which features it turns on, and how it is
 * saved, each test in its own numbered data folder. Loading reads the data folder's config.json
 * first, then the real application folder's. Config::override replaces both, and the demo edition
 * sees neither. Features derives mail and ask from the loaded values and the demo and dry-run
 * flags. Saving must leave an owner-only file and nothing else in the folder. init removes the
 * real folder's config.json before every test.
 */
#include "foundation/Config.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {
// Missing parent folders are made first; a failed QVERIFY returns only from this helper but marks
// the test failed.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// drainLog runs first because the log writes on its own queue. Returns an empty string if the log
// cannot be opened.
QString logSoFar() {
    drainLog();
    QFile file(logURL());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
} // namespace

class TestConfig : public QObject {
    Q_OBJECT
    QTemporaryDir scratch;
    QString previousDataDir;
    // Numbers the data folders 1, 2, … so no test sees files an earlier one wrote.
    int run = 0;

private slots:
    void init() {
        previousDataDir = dataDir();
        setDataDir(scratch.filePath(QString::number(++run)));
        // lookupChain writes this file, so it is removed before every test to keep it from feeding
        // the next one.
        QFile::remove(realAppSupport() + "/config.json");
        Config::override.reset();
    }
    void cleanup() {
        setDataDir(previousDataDir);
        Config::override.reset();
    }

    // Mail needs a non-blank recipient, the demo or a dry run, and no send key. Ask needs a usable
    // model key or the demo. The summary flags report whether a value is present at all, so blank
    // values show true while their gates stay off.
    void gates_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("demo");
        QTest::addColumn<bool>("dryRun");
        QTest::addColumn<bool>("mail");
        QTest::addColumn<bool>("ask");
        QTest::addColumn<QString>("summaryTail"); // the three presence flags
        QTest::newRow("nothing") << QByteArray() << false << false << false << false
                                 << "mailTo=false resendKey=false claudeKey=false";
        QTest::newRow("blanks count as absent") << QByteArray(R"({"mailTo":"  ","anthropicApiKey":"\n"})") << false
                                                << false << false << false
                                                << "mailTo=true resendKey=false claudeKey=true";
        QTest::newRow("both") << QByteArray(R"({"mailTo":"a@b.c","anthropicApiKey":"sk-1"})") << false << false
                              << true << true << "mailTo=true resendKey=false claudeKey=true";
        QTest::newRow("only the model key") << QByteArray(R"({"anthropicApiKey":"sk-1","resendApiKey":"re"})")
                                            << false << false << false << true
                                            << "mailTo=false resendKey=true claudeKey=true";
        QTest::newRow("only a recipient") << QByteArray(R"({"mailTo":"a@b.c"})") << false << false << true << false
                                          << "mailTo=true resendKey=false claudeKey=false";
        QTest::newRow("demo without keys") << QByteArray() << true << false << true << true
                                           << "mailTo=false resendKey=false claudeKey=false";
        QTest::newRow("dry run") << QByteArray() << false << true << true << false
                                 << "mailTo=false resendKey=false claudeKey=false";
    }
    void gates() {
        QFETCH(QByteArray, json);
        QFETCH(bool, demo);
        QFETCH(bool, dryRun);
        QFETCH(bool, mail);
        QFETCH(bool, ask);
        QFETCH(QString, summaryTail);
        // Rows without JSON write no file, and the real folder's file was removed in init, so
        // loading finds nothing.
        if (!json.isEmpty())
            writeFile(Config::url(), json);
        const Config config = Config::load(false);
        QCOMPARE(Features::mail(config, demo, dryRun), mail);
        QCOMPARE(Features::ask(config, demo), ask);
        const QString summary = Features::summary(config);
        QVERIFY2(summary.endsWith(summaryTail), qPrintable(summary));
        // The launch line never carries a value.
        for (const char* secret : {"a@b.c", "sk-1", "re\""})
            QVERIFY(!summary.contains(QLatin1String(secret)));
    }

    void lookupChain() {
        // Without a file in the data folder the real application folder's file is used.
        writeFile(realAppSupport() + "/config.json", R"({"mailTo":"real@x"})");
        QCOMPARE(Config::load(false).mailTo, std::optional<QString>("real@x"));
        // Not JSON, or a key of another type: passed over as a whole.
        writeFile(Config::url(), "{not json");
        QCOMPARE(Config::load(false).mailTo, std::optional<QString>("real@x"));
        writeFile(Config::url(), R"({"mailTo":5,"anthropicApiKey":"k"})");
        QCOMPARE(Config::load(false).mailTo, std::optional<QString>("real@x"));
        // One wrongly typed field drops the whole file, including its valid model key.
        QVERIFY(!Config::load(false).anthropicApiKey);
        // A null and an unknown key are tolerated; with mailFrom null, from() falls back to
        // mailSender().
        writeFile(Config::url(), R"({"mailTo":"data@x","mailFrom":null,"extra":[1]})");
        const Config fromData = Config::load(false);
        QCOMPARE(fromData.mailTo, std::optional<QString>("data@x"));
        QCOMPARE(fromData.from(), mailSender());
        QCOMPARE(Config().to(), QString());
        // The override replaces the files; the demo edition sees neither.
        Config::override = Config{{}, QStringLiteral("k"), {}, QStringLiteral(""), {}};
        QCOMPARE(Config::load(false).anthropicApiKey, std::optional<QString>("k"));
        // An empty sender in the override stays empty instead of taking the default.
        QCOMPARE(Config::load(false).from(), QString()); // present but empty stays
        // The demo edition ignores even the override.
        QCOMPARE(Config::load(true), Config());
        // Removed so the real folder does not keep this test's file.
        QFile::remove(realAppSupport() + "/config.json");
    }

    // A file dropped for a key of the wrong type says why, once, by the key's name alone.
    void wrongTypedKeyIsLoggedOnce() {
        writeFile(Config::url(), R"({"mailFrom":"me@x","resendApiKey":["re_secret"]})");
        QCOMPARE(Config::load(false), Config());
        QCOMPARE(Config::load(false), Config());
        const QString text = logSoFar();
        QCOMPARE(text.count("config.json not used: resendApiKey is not a text\n"), 1);
        QVERIFY(!text.contains("re_secret") && !text.contains("me@x"));
    }

    // Keys are trimmed; one that holds a control character could add request headers, so it counts as
    // missing, and the log names the key, never its value.
    void keysAsRequestsCarryThem_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<std::optional<QString>>("usable");
        // Surrounding blanks are trimmed. Any control or separator character inside the key makes
        // it missing: CR, LF, NUL, tab, U+0085 and U+2028.
        QTest::newRow("padded") << " \tsk-1 \r\n" << std::optional<QString>("sk-1");
        QTest::newRow("blank") << " \n" << std::optional<QString>();
        QTest::newRow("header after a line break") << "sk-1\r\nX-Injected: yes" << std::optional<QString>();
        QTest::newRow("line feed alone") << "sk-1\nX-Injected: yes" << std::optional<QString>();
        QTest::newRow("NUL") << QString("sk-1") + QChar(0) + "X-Injected" << std::optional<QString>();
        QTest::newRow("next line") << "sk-1\u0085X-Injected" << std::optional<QString>();
        QTest::newRow("line separator") << "sk-1\u2028X-Injected" << std::optional<QString>();
        QTest::newRow("tab inside") << "sk-1\tX-Injected" << std::optional<QString>();
    }
    void keysAsRequestsCarryThem() {
        QFETCH(QString, key);
        QFETCH(std::optional<QString>, usable);
        Config config;
        config.anthropicApiKey = key;
        config.resendApiKey = key;
        QCOMPARE(config.anthropicKey(), usable);
        QCOMPARE(config.resendKey(), usable);
        // Ask follows whether the cleaned key is usable.
        QCOMPARE(Features::ask(config, false), usable.has_value());
        const QString text = logSoFar();
        QVERIFY(!text.contains("X-Injected"));
        // Only rows that carry a header name after the bad character check the two per-key log
        // lines.
        if (key.contains("X-Injected")) {
            QVERIFY(text.contains("config.json: anthropicApiKey holds control characters, not used\n"));
            QVERIFY(text.contains("config.json: resendApiKey holds control characters, not used\n"));
        }
    }

    void saveIsOwnerOnlyAndRoundTrips() {
        // Fields in order: send key, model key, recipient, sender, speech model path. The slash in
        // the model key checks that the writer escapes it as \/.
        const Config config{QStringLiteral("re_1"), QStringLiteral("sk/2"), QStringLiteral("a@b.c"), {},
                            QStringLiteral("/m/ggml-base.bin")};
        // An existing readable file must not pass its mode on.
        writeFile(Config::url(), "{}");
        // The file starts out readable by group and others (0644).
        QFile::setPermissions(Config::url(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadOther | QFileDevice::ReadGroup);
        QVERIFY(Config::save(config));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(Config::url()).constData(), &info), 0);
        // Only the permission bits are compared, and they must be exactly 0600.
        QCOMPARE(info.st_mode & 0777, 0600u);
        QCOMPARE(Config::load(false), config);
        QFile file(Config::url());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        // The expected text shows the writer's " : " spacing, an absent sender left out, and the
        // model key written before the speech model path.
        QVERIFY2(written.contains("\"anthropicApiKey\" : \"sk\\/2\""), written.constData());
        QVERIFY(!written.contains("mailFrom"));
        QVERIFY(written.indexOf("anthropicApiKey") < written.indexOf("whisperModel"));
    }

    void saveNeverWidensAndLeavesNothingBehind() {
        // Even with a umask that lets everyone read new files, nothing of the keys is readable by others.
        const mode_t previous = ::umask(0);
        const bool saved = Config::save(Config{QStringLiteral("re_1"), {}, {}, {}, {}});
        ::umask(previous);
        QVERIFY(saved);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(Config::url()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
        // Only config.json remains, so no temporary file is left behind.
        QCOMPARE(QDir(dataDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"config.json"});

        // A write that cannot land fails and leaves no temporary copy of the keys.
        QVERIFY(QFile::remove(Config::url()));
        // The config path is now a folder holding a file, so the save cannot put its file there.
        writeFile(Config::url() + "/blocker", "x");
        QVERIFY(!Config::save(Config{QStringLiteral("re_2"), {}, {}, {}, {}}));
        QCOMPARE(QDir(dataDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"config.json"});
        // Owner read, write and execute let the folder be listed and emptied before it is removed.
        QFile::setPermissions(Config::url(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(QDir(Config::url()).removeRecursively());
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
