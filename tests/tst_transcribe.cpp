// Transcription with stand-in tools that record their arguments: backend choice, model search order, the
// converted WAVE file, scratch clean-up, failures, time limits over a whole process group, and the
// command-line transcription.

#include "capture/TranscribeCommand.h"
#include "capture/Transcriber.h"
#include "foundation/Config.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/AudioFile.h"
#include "platform/ChildProcess.h"
#include "platform/Dispatch.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

using Transcriber::Backend;

namespace {

QString readText(const QString& path) {
    return QString::fromUtf8(readAll(path));
}

// Creates any missing parent folders, then writes the bytes; true only when the file opened and
// every byte was written. The default body makes the file non-empty.
bool touch(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A process that is gone, or left only as a zombie for its new parent to reap.
bool isGone(qint64 pid) {
    // Signal 0 only probes for the process; a failing probe is taken as gone.
    if (::kill(pid_t(pid), 0) != 0)
        return true;
    // The third space-separated field of the stat line is read as the state letter, "Z" for a
    // zombie.
    const QString stat = readText(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.section(' ', 2, 2) == "Z";
}

// What one transcription callback reported. If no answer arrives, transcribeAndWait returns these
// defaults: no text, the apple backend and not on the main thread. The tests' checks then fail on
// them.
struct Outcome {
    std::optional<QString> text;
    Backend backend = Backend::apple;
    bool onMain = false;
};

// Starts a transcription, then turns the event loop until the callback has stored its answer or 60
// seconds have passed. It also records whether the callback ran on the main thread.
Outcome transcribeAndWait(const QString& path) {
    std::optional<Outcome> got;
    Transcriber::transcribe(path, [&](std::optional<QString> text, Backend backend) {
        got = Outcome{text, backend, Dispatch::isMainThread()};
    });
    Dispatch::runLoopUntil([&] { return got.has_value(); }, 60);
    return got.value_or(Outcome{});
}

} // namespace

class TestTranscribe : public QObject {
    Q_OBJECT
private slots:
    // Every queued log line reaches its file before the temporary folder is removed.
    void cleanupTestCase() { drainLog(); }

    void initTestCase() {
        // The built-in search lists are saved before init replaces them for every test, so
        // backendChoice can still compare them.
        defaultCli = Transcriber::whisperCli;
        defaultPy = Transcriber::whisperPy;
        envModel = dir.filePath(QStringLiteral("env/ggml-env.bin"));
        qputenv("ORVALIN_WHISPER_MODEL", envModel.toUtf8()); // read once, before anything asks for it
        setDataDir(dir.filePath(QStringLiteral("data")));
        bin = dir.filePath(QStringLiteral("bin"));
        QDir().mkpath(bin);
        // Shortens the wait between the polite signal and the forced end. This keeps the
        // time-limit and quit tests well inside their own limits.
        ChildProcess::terminateGrace = 0.3;
    }

    void init() {
        // A new log file for each test function and data row, so the log checks see only the
        // current test's lines.
        setLogURL(dir.filePath(QStringLiteral("log-%1.log").arg(++logNumber)));
        // Clears every model source and both tool lists, so a test finds a tool or model only when
        // it puts one in place itself. Each list points at a file that does not exist.
        QDir(dataDir() + "/models").removeRecursively();
        QDir(realAppSupport() + "/models").removeRecursively();
        QFile::remove(envModel);
        Config::override.reset();
        Transcriber::whisperCli = {bin + "/missing-whisper-cli"};
        Transcriber::whisperPy = {bin + "/missing-whisper"};
    }

    // Checks the model search order: environment first, then the configured file, then the data
    // folder's models, then the other models folder. A source counts only when its file exists.
    void modelSearchOrder() {
        QCOMPARE(Transcriber::ggmlModel(), std::nullopt);
        QVERIFY(touch(realAppSupport() + "/models/ggml-tiny.bin"));
        QCOMPARE(Transcriber::ggmlModel(), realAppSupport() + "/models/ggml-tiny.bin");
        // Only ggml-base.bin here must match: the others have an upper-case extension, the wrong
        // prefix or an extra suffix. ggml-base.bin is also preferred over ggml-small.bin in the
        // same folder.
        for (const char* name :
             {"ggml-small.bin", "ggml-base.bin", "ggml-a.BIN", "small-ggml.bin", "ggml-0.bin.txt"})
            QVERIFY(touch(dataDir() + "/models/" + name));
        // The data folder's model wins over the ggml-tiny.bin still present in the other models
        // folder.
        QCOMPARE(Transcriber::ggmlModel(), dataDir() + "/models/ggml-base.bin");
        // The configured model comes before the folders when the file exists.
        Config configured;
        configured.whisperModel = dir.filePath("conf/ggml-c.bin");
        Config::override = configured;
        // The configured path does not exist yet, so the folder search still decides.
        QCOMPARE(Transcriber::ggmlModel(), dataDir() + "/models/ggml-base.bin");
        QVERIFY(touch(dir.filePath("conf/ggml-c.bin")));
        QCOMPARE(Transcriber::ggmlModel(), dir.filePath("conf/ggml-c.bin"));
        // The environment comes first, but only when its file exists.
        QVERIFY(touch(envModel));
        QCOMPARE(Transcriber::ggmlModel(), envModel);
    }

    // Installed by hand or with pipx: found on $PATH, and in ~/.local/bin even when $PATH lacks it.
    void toolsOnPathAndInLocalBin() {
        // PATH and HOME are changed below and put back at the end of the test.
        const QByteArray savedPath = qgetenv("PATH");
        const QByteArray savedHome = qgetenv("HOME");
        const QString onPath = dir.filePath(QStringLiteral("on-path"));
        const QString home = dir.filePath(QStringLiteral("home"));
        auto put = [](const QString& path) {
            QVERIFY(touch(path, "#!/bin/sh\nexit 0\n"));
            QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        };
        // An empty folder comes first on PATH, so the search must go on to the later entry. HOME
        // points into the temporary folder, so ~/.local/bin resolves there.
        qputenv("PATH", (dir.filePath(QStringLiteral("empty")) + ":" + onPath).toUtf8());
        qputenv("HOME", home.toUtf8());
        QVERIFY(Transcriber::available() == Backend::none);
        put(onPath + "/whisper");
        QCOMPARE(Transcriber::findTool(Transcriber::whisperPy, Transcriber::whisperPyNames),
                 onPath + "/whisper");
        QVERIFY(Transcriber::available() == Backend::whisperPy);
        // whisper-cli found only through ~/.local/bin, together with a model, outranks the Python
        // tool found on PATH.
        put(home + "/.local/bin/whisper-cli");
        QVERIFY(touch(dataDir() + "/models/ggml-base.bin"));
        QVERIFY(Transcriber::available() == Backend::whisperCpp);
        // A fixed place still comes first.
        const QString fixed = tool("whisper-cli", "exit 0\n");
        Transcriber::whisperCli = {fixed};
        QCOMPARE(Transcriber::findTool(Transcriber::whisperCli, Transcriber::whisperCliNames), fixed);
        qputenv("PATH", savedPath);
        qputenv("HOME", savedHome);
        QFile::remove(fixed);
    }

    void backendChoice() {
        QVERIFY(Transcriber::available() == Backend::none);
        const QString cli = tool("whisper-cli", "exit 0\n");
        const QString py = tool("whisper", "exit 0\n");
        QVERIFY(touch(bin + "/not-executable"));
        // A file that exists but lacks the execute bit is skipped, so the second entry is the one
        // taken.
        Transcriber::whisperCli = {bin + "/not-executable", cli};
        QCOMPARE(Transcriber::firstExisting(Transcriber::whisperCli), cli);
        QVERIFY(Transcriber::available() == Backend::none); // the tool without a model does not count
        // ... but the launch says what it lacks: the environment's file, the configured one, the folder.
        Config configured;
        configured.whisperModel = dir.filePath("conf/none.bin");
        Config::override = configured;
        // Each missing source is named in search order: the environment variable's path, the
        // configured path, then the models folder.
        QCOMPARE(Transcriber::missingModel(),
                 cli + " found, but no model: ORVALIN_WHISPER_MODEL " + envModel +
                     " is no file; whisperModel " + dir.filePath("conf/none.bin") +
                     " in config.json is no file; no ggml-*.bin in " + dataDir() + "/models");
        Config::override.reset();
        Transcriber::whisperPy = {py};
        // With no model, whisper.cpp does not count, so the Python tool is chosen.
        QVERIFY(Transcriber::available() == Backend::whisperPy);
        QVERIFY(touch(dataDir() + "/models/ggml-base.bin"));
        QVERIFY(Transcriber::available() == Backend::whisperCpp);
        QCOMPARE(Transcriber::missingModel(), std::nullopt);
        // The only listed cli path is not executable, so no whisper.cpp tool is found at all.
        Transcriber::whisperCli = {bin + "/not-executable"};
        QFile::remove(dataDir() + "/models/ggml-base.bin");
        QCOMPARE(Transcriber::missingModel(), std::nullopt); // no tool: nothing to say

        // Each backend survives the round trip through its string name.
        for (Backend b : {Backend::whisperCpp, Backend::whisperPy, Backend::apple, Backend::none})
            QVERIFY(Transcriber::backendFromString(Transcriber::toString(b)) == b);
        QCOMPARE(Transcriber::toString(Backend::whisperCpp), "whisper.cpp");
        QCOMPARE(Transcriber::toString(Backend::whisperPy), "openai-whisper");
        QCOMPARE(Transcriber::toString(Backend::apple), "apple-ondevice");
        // Parsing is case-sensitive: a different capitalisation gives no backend.
        QVERIFY(!Transcriber::backendFromString("Whisper.cpp"));
        // The usual install places come first, then the same names under /usr/bin.
        QCOMPARE(defaultCli, (QStringList{"/opt/homebrew/bin/whisper-cli", "/usr/local/bin/whisper-cli",
                                          "/opt/homebrew/bin/whisper-cpp", "/usr/bin/whisper-cli",
                                          "/usr/bin/whisper-cpp"}));
        QCOMPARE(defaultPy,
                 (QStringList{"/opt/homebrew/bin/whisper", "/usr/local/bin/whisper", "/usr/bin/whisper"}));
    }

    void whisperCppGetsItsArgumentsAndLeavesNothingBehind() {
        const QString args = dir.filePath("cpp-args.txt");
        Transcriber::whisperCli = {
            tool("whisper-cli", recordArgs(args) + "wav=\"$6\"; base=\"${11}\"\n"
                                                   "head -c 4 \"$wav\" > \"$base.magic\"\n"
                                                   "printf '  안녕하세요 \\n' > \"$base.txt\"\n"
                                                   "echo PATH=$PATH PYTHONWARNINGS=$PYTHONWARNINGS\n")};
        QVERIFY(touch(dataDir() + "/models/ggml-base.bin"));
        const QString folder = dir.filePath("memo1");
        const QString recording = folder + "/음성.m4a";
        QDir().mkpath(folder);
        // A one-second silent recording; the non-ASCII file name checks paths are passed through
        // unchanged.
        QVERIFY(AudioFile::writeSilentM4a(recording, 1.0).ok);

        const Outcome got = transcribeAndWait(recording);
        // The transcript is read from the .txt file with the surrounding spaces and line break
        // trimmed.
        QCOMPARE(got.text, QStringLiteral("안녕하세요"));
        QVERIFY(got.backend == Backend::whisperCpp);
        QVERIFY(got.onMain);
        // The scratch wave file sits beside the recording with the same stem. Output goes to
        // transcript-wcpp in the same folder, and the language is fixed to ko.
        QCOMPARE(
            readText(args).split('\n', Qt::SkipEmptyParts),
            (QStringList{"-m", dataDir() + "/models/ggml-base.bin", "-l", "ko", "-f", folder + "/음성.wav",
                         "-nt", "-np", "-otxt", "-of", folder + "/transcript-wcpp"}));
        QCOMPARE(readText(folder + "/transcript-wcpp.magic"), "RIFF"); // a WAVE file was there for the tool
        QFile::remove(folder + "/transcript-wcpp.magic");
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"음성.m4a"});
        // 5 is the length in characters of the trimmed transcript; the elapsed seconds may vary.
        QVERIFY2(logText().contains(QRegularExpression("transcribe: whisper.cpp 5 chars in \\d+s\n")),
                 qPrintable(logText()));
    }

    // Rows: printed output is used when no text file was written. A failing status with no file
    // gives no text and logs the output. A blank file and blank output give no text. A written
    // file is used even when the status is non-zero.
    void whisperCppOutcomes_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<QString>("logged");
        QTest::newRow("printed text when no file") << QByteArray("printf '\\n 인쇄된 글 \\n'\nexit 0\n")
                                                   << std::optional<QString>("인쇄된 글") << QString();
        QTest::newRow("failure status")
            << QByteArray("echo 'model load failed'\nexit 3\n") << std::optional<QString>()
            << QStringLiteral("whisper.cpp failed 3: model load failed\\n\n"); // the tool's break escaped
        QTest::newRow("blank file and output")
            << QByteArray("printf '   \\n' > \"${11}.txt\"\necho ' '\nexit 0\n") << std::optional<QString>()
            << QString();
        QTest::newRow("file wins over status") << QByteArray("echo 파일 > \"${11}.txt\"\nexit 1\n")
                                               << std::optional<QString>("파일") << QString();
    }
    void whisperCppOutcomes() {
        QFETCH(QByteArray, body);
        QFETCH(std::optional<QString>, text);
        QFETCH(QString, logged);
        // The data tag contains spaces, so its hex form gives each row its own plain file name.
        Transcriber::whisperCli = {tool("whisper-cli-" + QByteArray(QTest::currentDataTag()).toHex(), body)};
        QVERIFY(touch(dataDir() + "/models/ggml-base.bin"));
        // logNumber grows with every init, so each row gets its own memo folder.
        const QString folder = dir.filePath("memo-" + QString::number(logNumber));
        QDir().mkpath(folder);
        QVERIFY(AudioFile::writeSilentM4a(folder + "/음성.m4a", 0.5).ok);
        const Outcome got = transcribeAndWait(folder + "/음성.m4a");
        QCOMPARE(got.text, text);
        QVERIFY(got.backend == Backend::whisperCpp); // no on-device fallback on this desktop
        if (!logged.isEmpty())
            QVERIFY2(logText().contains(logged), qPrintable(logText()));
        // Every case without text logs a failure line with its elapsed seconds.
        if (!text)
            QVERIFY(logText().contains(QRegularExpression("transcribe: whisper.cpp failed in \\d+s\n")));
        // Whatever the outcome, only the recording remains in the folder.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"음성.m4a"});
    }

    void aWaveRecordingIsNeverOverwritten() {
        const QString folder = dir.filePath("wavmemo");
        QDir().mkpath(folder);
        QVERIFY(AudioFile::writeSilentM4a(folder + "/src.m4a", 0.5).ok);
        // A real wave recording is made by converting a silent m4a, and the source is then
        // removed.
        QVERIFY(AudioFile::convertToWav16kMono(folder + "/src.m4a", folder + "/voice.wav", 60).ok);
        QFile::remove(folder + "/src.m4a");
        const QString before = readText(folder + "/voice.wav");
        // A .wav recording gets a "-16k" scratch name so the conversion cannot write over it. Any
        // other recording gets the same stem with .wav.
        QCOMPARE(Transcriber::wavScratchPath(folder + "/voice.wav"), folder + "/voice-16k.wav");
        QCOMPARE(Transcriber::wavScratchPath(folder + "/voice.m4a"), folder + "/voice.wav");

        const QString args = dir.filePath("wav-args.txt");
        Transcriber::whisperCli = {
            tool("whisper-cli-wav", recordArgs(args) + "echo 웨이브 > \"${11}.txt\"\n")};
        QVERIFY(touch(dataDir() + "/models/ggml-base.bin"));
        const Outcome got = transcribeAndWait(folder + "/voice.wav");
        QCOMPARE(got.text, QStringLiteral("웨이브"));
        // Index 5 is the sixth argument, the value after -f.
        QCOMPARE(readText(args).split('\n').value(5), folder + "/voice-16k.wav");
        QCOMPARE(readText(folder + "/voice.wav"), before);
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"voice.wav"});
    }

    void openaiWhisper() {
        const QString args = dir.filePath("py-args.txt");
        Transcriber::whisperPy = {tool("whisper", recordArgs(args) +
                                                      "echo '  파이썬 글 ' > \"${13}/음성.txt\"\n"
                                                      "echo 'progress noise'\n")};
        const QString folder = dir.filePath("pymemo");
        QDir().mkpath(folder);
        QVERIFY(AudioFile::writeSilentM4a(folder + "/음성.m4a", 0.5).ok);
        Outcome got = transcribeAndWait(folder + "/음성.m4a");
        QCOMPARE(got.text, QStringLiteral("파이썬 글"));
        QVERIFY(got.backend == Backend::whisperPy);
        // Unlike whisper.cpp, the Python tool is given the recording itself, not a converted wave
        // file.
        QCOMPARE(readText(args).split('\n', Qt::SkipEmptyParts),
                 (QStringList{folder + "/음성.m4a", "--model", "small", "--language", "ko", "--task",
                              "transcribe", "--fp16", "False", "--output_format", "txt", "--output_dir",
                              folder + "/whisper-out", "--verbose", "False"}));
        // The output folder is removed once the transcript has been read.
        QVERIFY(!QDir(folder + "/whisper-out").exists());

        // Without its text file the printed output is never taken as the transcript.
        Transcriber::whisperPy = {tool("whisper-fail", "echo 'printed but not a transcript'\nexit 2\n")};
        got = transcribeAndWait(folder + "/음성.m4a");
        QCOMPARE(got.text, std::nullopt);
        QVERIFY(got.backend == Backend::whisperPy);
        // Even with no transcript, the failure and its printed output go to the log.
        QVERIFY(logText().contains("openai-whisper failed 2: printed but not a transcript\\n\n"));
        QVERIFY(!QDir(folder + "/whisper-out").exists());
    }

    void runnerMergesOutputAndSetsTheEnvironment() {
        const QString t =
            tool("talk", "echo out; echo err >&2; echo \"$PATH|$PYTHONWARNINGS|$PWD\"; exit 4\n");
        const Transcriber::RunResult ran = Transcriber::run(t, {}, 10, dir.path());
        QCOMPARE(ran.status, 4);
        // Standard error is merged into the same output in order. PATH is replaced by a fixed
        // list, PYTHONWARNINGS is set to ignore, and the fourth argument becomes the working
        // folder.
        QCOMPARE(ran.out,
                 "out\nerr\n/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin|ignore|" + dir.path() + "\n");

        // Arguments reach the tool as they are: no shell sees them.
        const QString echo = tool("echo-args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
        // The empty last argument is kept as an empty argument, not dropped.
        QCOMPARE(Transcriber::run(echo, {"a b", "$(touch x)", "'q'", ";", ""}, 10).out,
                 "[a b][$(touch x)]['q'][;][]");

        // A tool that cannot be started gives status -1 and no output, and the system's error text
        // is logged.
        const Transcriber::RunResult missing = Transcriber::run(bin + "/no-such-tool", {}, 10);
        QCOMPARE(missing.status, -1);
        QVERIFY(missing.out.isEmpty());
        QVERIFY(logText().contains("run " + bin + "/no-such-tool: No such file or directory\n"));
    }

    void timeLimitEndsTheWholeGroup() {
        // The tool leaves a helper holding the pipe, and the helper shrugs off the polite signal.
        const QString pidFile = dir.filePath("helper.pid");
        // $! is the background helper's process id, written to a file so the test can check later
        // that it has ended.
        const QString t = tool("stall", "(trap '' TERM; sleep 60) &\necho $! > '" + pidFile.toUtf8() +
                                            "'\necho started\nsleep 60\n");
        QElapsedTimer clock;
        clock.start();
        // A one-second limit. The helper would hold the output pipe for 60 seconds, so an early
        // return shows the run does not wait for it.
        const Transcriber::RunResult ran = Transcriber::run(t, {}, 1.0);
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(ran.out.startsWith("started"));
        // A run ended by the time limit reports the terminating signal's number as its status.
        QCOMPARE(ran.status, SIGTERM);
        QVERIFY(logText().contains("run " + t + ": timeout, terminated\n"));
        const qint64 helper = readText(pidFile).trimmed().toLongLong();
        QVERIFY(helper > 0);
        // The helper ignores the polite signal, so its end within 5 seconds shows the whole group
        // was ended, not just the tool.
        QVERIFY(Dispatch::runLoopUntil([&] { return isGone(helper); }, 5));
    }

    void aHelperLeftHoldingThePipeDoesNotHoldTheRun() {
        const QString pidFile = dir.filePath("lingering.pid");
        // The tool exits at once but leaves a 4-second background sleep holding its output pipe.
        const QString t = tool("linger", "sleep 4 &\necho $! > '" + pidFile.toUtf8() + "'\necho done\n");
        // The 3-second limit is shorter than the helper's sleep; returning with status 0 shows the
        // run ends with the tool, not with the pipe.
        const Transcriber::RunResult ran = Transcriber::run(t, {}, 3.0);
        QCOMPARE(ran.status, 0);
        QCOMPARE(ran.out, QStringLiteral("done\n"));
        QVERIFY(!logText().contains("run " + t + ": timeout"));
        const qint64 helper = readText(pidFile).trimmed().toLongLong();
        // The helper ends within 10 seconds, whether by being ended or by finishing its own
        // 4-second sleep.
        QVERIFY(Dispatch::runLoopUntil([&] { return isGone(helper); }, 10));
    }

    void commandLineTranscription() {
        QStringList lines;
        auto print = [&](const QString& line) { lines << line; };
        const QString recording = dir.filePath("cli/음성.m4a");
        QDir().mkpath(dir.filePath("cli"));
        QVERIFY(AudioFile::writeSilentM4a(recording, 0.5).ok);
        // With no tool, the command-line transcription returns 1 and prints three lines: the
        // backend, the one that answered, and "(failed)".
        QCOMPARE(runTranscribe(recording, print), 1);
        QCOMPARE(lines, (QStringList{"backend: none", "via: none", "(failed)"}));
        QVERIFY(logText().contains(QRegularExpression("transcribe: none failed in \\d+s\n")));

        lines.clear();
        Transcriber::whisperCli = {tool("whisper-cli-cli", "echo '명령줄 받아쓰기' > \"${11}.txt\"\n")};
        QVERIFY(touch(dataDir() + "/models/ggml-base.bin"));
        // With a tool and a model it returns 0, and the transcript is the third line.
        QCOMPARE(runTranscribe(recording, print), 0);
        QCOMPARE(lines, (QStringList{"backend: whisper.cpp", "via: whisper.cpp", "명령줄 받아쓰기"}));
    }

    // An answer that comes back while the GUI thread waits outside its event loop (the quit's wait for
    // background work) is delivered there, on the GUI thread, and once only; a recording that is no regular
    // file (a FIFO, which would hold a reader for good) is refused at once.
    void anAnswerIsDeliveredOnceDuringTheQuitsWait() {
        Transcriber::whisperCli = {tool("whisper-cli-quit", "echo '끝날 때 온 글' > \"${11}.txt\"\n")};
        QVERIFY(touch(dataDir() + "/models/ggml-base.bin"));
        const QString recording = dir.filePath("quit/음성.m4a");
        QDir().mkpath(dir.filePath("quit"));
        QVERIFY(AudioFile::writeSilentM4a(recording, 0.5).ok);
        int calls = 0;
        std::optional<QString> got;
        bool onMain = false;
        Transcriber::transcribe(recording, [&](std::optional<QString> text, Backend) {
            ++calls;
            got = text;
            onMain = Dispatch::isMainThread();
        });
        // drain waits for the background work to finish. The answer is then waiting, but nothing
        // has called the callback yet.
        QVERIFY(Transcriber::queue().drain(60));
        QCOMPARE(calls, 0);
        // Delivery runs the waiting answer on the calling thread, the main thread here.
        Transcriber::deliverArrived();
        QCOMPARE(calls, 1);
        QVERIFY(onMain);
        QCOMPARE(got, std::optional<QString>("끝날 때 온 글"));
        // The event loop's own turn finds nothing left to deliver.
        Dispatch::runLoopFor(0.2);
        QCOMPARE(calls, 1);

        const QString fifo = dir.filePath("quit/fifo.m4a");
        // A named pipe with the recording's extension; opening it for reading would block until a
        // writer appears.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Duration and conversion both refuse the pipe rather than waiting on it. The real
        // 0.5-second recording still reports a duration.
        QVERIFY(!AudioFile::duration(fifo));
        QVERIFY(!AudioFile::convertToWav16kMono(fifo, dir.filePath("quit/fifo.wav"), 5).ok);
        QVERIFY(AudioFile::duration(recording).value_or(0) > 0.4);
    }

    // The quit ends a running tool's whole group: once its allowance has passed when it ends when asked, else
    // by the quit's kill. Its transcription then removes what it wrote and gives no answer (the memo stays
    // pending for the next start); a transcription asked for after the allowance starts no tool.
    void theQuitEndsTheToolAndWhatItWrote_data() {
        QTest::addColumn<bool>("shrugsOff");
        QTest::newRow("ends when asked") << false;
        QTest::newRow("shrugs off the asking") << true;
    }
    void theQuitEndsTheToolAndWhatItWrote() {
        SKIP_UNDER_THREAD_SANITIZER("starts a tool, forked so that it ends with the program");
        QFETCH(bool, shrugsOff);
        const QString pids = dir.filePath("quit-pids-" + QString::number(logNumber));
        // $$ is the tool's own process id and $! its background sleep's; both go to one file.
        const QByteArray recordPids = "echo $$ $! > '" + pids.toUtf8() + "'\n";
        // With shrugsOff the tool ignores the polite signal. The tool writes part of a transcript,
        // starts a 25-second sleep and waits for it.
        Transcriber::whisperCli = {tool("whisper-cli-slow-" + QString::number(logNumber),
                                        QByteArray(shrugsOff ? "trap '' TERM\n" : "") +
                                            "printf '반쯤 받아쓴 글' > \"${11}.txt\"\nsleep 25 &\n" +
                                            recordPids + "wait\n")};
        QVERIFY(touch(dataDir() + "/models/ggml-base.bin"));
        const QString folder = dir.filePath("slow-" + QString::number(logNumber));
        QDir().mkpath(folder);
        const QString recording = folder + "/음성.m4a";
        QVERIFY(AudioFile::writeSilentM4a(recording, 0.5).ok);
        int answers = 0;
        Transcriber::transcribe(recording, [&](std::optional<QString>, Backend) { ++answers; });
        // Both ids present means the tool is running and has already written its partial file.
        QVERIFY(Dispatch::runLoopUntil([&] { return readText(pids).trimmed().split(' ').size() == 2; }, 20));
        const QStringList started = readText(pids).trimmed().split(' ');
        // At this point the partial transcript and the scratch wave file are both on disk; the
        // checks below show they are removed.
        QVERIFY(QFileInfo::exists(folder + "/transcript-wcpp.txt") &&
                QFileInfo::exists(folder + "/음성.wav"));

        const double grace = ChildProcess::terminateGrace;
        ChildProcess::terminateGrace = shrugsOff ? 600 : grace; // only the quit's kill ends it then
        // Restores the grace and clears the stop request even when a check fails, so later tests
        // are not affected.
        const auto restore = qScopeGuard([grace] {
            ChildProcess::terminateGrace = grace;
            Dispatch::clearStop();
        });
        // The quit begins. When the tool ignores the polite signal, only killForQuit's forced end
        // can stop it within the test.
        Dispatch::requestStop();
        if (shrugsOff)
            Transcriber::killForQuit(20);
        QVERIFY(Transcriber::queue().drain(20));
        // The tool and its background sleep must both be gone, so the whole group was ended.
        for (const QString& pid : started)
            QVERIFY2(Dispatch::runLoopUntil([&] { return isGone(pid.toLongLong()); }, 5), qPrintable(pid));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"음성.m4a"});
        Transcriber::deliverArrived();
        // A transcription ended by the quit gives no answer, not even an empty one.
        QCOMPARE(answers, 0);
        QVERIFY2(
            logText().contains(QRegularExpression("transcribe: whisper.cpp ended by the quit after \\d+s; "
                                                  "transcribed at the next start\n")),
            qPrintable(logText()));
        QVERIFY(!logText().contains("whisper.cpp failed"));

        QFile::remove(pids);
        // Waits until the quit's allowance has passed. The pid file was removed, so a tool that
        // started would write it again.
        QVERIFY(Dispatch::runLoopUntil([] { return ChildProcess::tooLateToStart(); }, 5));
        Transcriber::transcribe(recording, [&](std::optional<QString>, Backend) { ++answers; });
        QVERIFY(Transcriber::queue().drain(20));
        Transcriber::deliverArrived();
        // No pid file means no tool was started for the late request.
        QVERIFY(!QFileInfo::exists(pids));
        QCOMPARE(answers, 0);
    }

    // A voice memo saved as the program quits: a tool that needs less than the quit's allowance gives its
    // transcript within the quit's wait; a slower one is ended, and the memo is left for the next start.
    void aMemoSavedAtTheQuit_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<std::optional<QString>>("answer");
        // The quick tool writes its transcript and exits; the slow one writes part of one and then
        // waits 30 seconds.
        QTest::newRow("quick tool") << QByteArray("echo '끝날 때 한 말' > \"${11}.txt\"\n")
                                    << std::optional<QString>("끝날 때 한 말");
        QTest::newRow("slow tool") << QByteArray("printf '반쯤' > \"${11}.txt\"\nsleep 30 & wait\n")
                                   << std::optional<QString>();
    }
    void aMemoSavedAtTheQuit() {
        SKIP_UNDER_THREAD_SANITIZER("starts a tool, forked so that it ends with the program");
        QFETCH(QByteArray, body);
        QFETCH(std::optional<QString>, answer);
        Transcriber::whisperCli = {tool("whisper-cli-at-quit-" + QString::number(logNumber), body)};
        QVERIFY(touch(dataDir() + "/models/ggml-base.bin"));
        const QString folder = dir.filePath("at-quit-" + QString::number(logNumber));
        QDir().mkpath(folder);
        const QString recording = folder + "/음성.m4a";
        QVERIFY(AudioFile::writeSilentM4a(recording, 0.5).ok);
        const auto restore = qScopeGuard([] { Dispatch::clearStop(); });
        // The stop is requested before the transcription begins, as for a memo saved during the
        // quit.
        Dispatch::requestStop();
        int answers = 0;
        std::optional<QString> got;
        Transcriber::transcribe(recording, [&](std::optional<QString> text, Backend) {
            ++answers;
            got = text;
        });
        QVERIFY(Transcriber::queue().drain(20));
        Transcriber::deliverArrived();
        QCOMPARE(answers, answer ? 1 : 0);
        QCOMPARE(got, answer);
        // The log line about the quit appears exactly when no answer came.
        QCOMPARE(logText().contains("ended by the quit"), !answer);
        // In both rows the scratch files are removed and only the recording remains.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"음성.m4a"});
    }

    // Killed, the program takes its tool along, and what the tool started: nothing is left running for
    // minutes, writing into the memo's folder after the next start has finished the memo.
    void aKilledProgramTakesItsToolAlong_data() {
        QTest::addColumn<bool>("shrugsOff");
        QTest::newRow("ends when asked") << false;
        QTest::newRow("shrugs off the asking") << true;
    }
    void aKilledProgramTakesItsToolAlong() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(bool, shrugsOff);
        if (Transcriber::firstExisting(defaultCli))
            QSKIP("a whisper.cpp tool is installed on this machine");
        const QString pidFile = dir.filePath(QStringLiteral("killed-%1.pid").arg(logNumber));
        QProcess program;
        QVERIFY(startTranscribing(program, QStringLiteral("killed"),
                                  QByteArray(shrugsOff ? "trap '' TERM\n" : "") +
                                      "sleep 25 &\necho $$ $! > '" + pidFile.toUtf8() + "'\nwait\n"));
        QVERIFY(
            Dispatch::runLoopUntil([&] { return readText(pidFile).trimmed().split(' ').size() == 2; }, 30));
        const QStringList started = readText(pidFile).trimmed().split(' ');
        for (const QString& pid : started)
            QVERIFY(!isGone(pid.toLongLong()));
        // A forced kill of the program, which gets no chance to clean up by itself.
        program.kill();
        QVERIFY(program.waitForFinished(10000));
        for (const QString& pid : started)
            QVERIFY2(Dispatch::runLoopUntil([&] { return isGone(pid.toLongLong()); }, 1.0), qPrintable(pid));
        // startTranscribing created the environment's model file; it is removed so later tests do
        // not find it.
        QFile::remove(envModel);
    }

    // A tool that ends by itself takes along what it started in its group, also what shrugs off the asking,
    // and the program still gives the tool's own answer.
    void whatAToolLeftEndsWithIt_data() {
        QTest::addColumn<bool>("shrugsOff");
        QTest::newRow("ends when asked") << false;
        QTest::newRow("shrugs off the asking") << true;
    }
    void whatAToolLeftEndsWithIt() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        QFETCH(bool, shrugsOff);
        if (Transcriber::firstExisting(defaultCli))
            QSKIP("a whisper.cpp tool is installed on this machine");
        const QString pidFile = dir.filePath(QStringLiteral("left-%1.pid").arg(logNumber));
        // The model file made by startTranscribing is removed even when a check fails.
        const auto forget = qScopeGuard([this] { QFile::remove(envModel); });
        QProcess program;
        // Its group, read from the kernel, and the child it leaves.
        QVERIFY(startTranscribing(program, QStringLiteral("left"),
                                  QByteArray(shrugsOff ? "(trap '' TERM; sleep 303) &\n" : "sleep 303 &\n") +
                                      "echo $(cut -d' ' -f5 /proc/$$/stat) $! > '" + pidFile.toUtf8() +
                                      "'\necho '남은 것 없이' > \"${11}.txt\"\n"));
        QVERIFY(program.waitForFinished(60000));
        // The program still succeeds and prints the tool's transcript.
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(program.readAllStandardOutput()),
                 "backend: whisper.cpp\nvia: whisper.cpp\n남은 것 없이\n");
        const QStringList recorded = readText(pidFile).trimmed().split(' ');
        QCOMPARE(recorded.size(), 2);
        const qint64 group = recorded[0].toLongLong();
        // A group above 1 shows a real group id was read.
        QVERIFY(group > 1);
        // If the child survived, it is killed here so a failing test does not leave a 303-second
        // sleep running.
        const auto endChild = qScopeGuard([&recorded] {
            if (!isGone(recorded[1].toLongLong()))
                ::kill(pid_t(recorded[1].toLongLong()), SIGKILL);
        });
        // Nothing of the group is left, not even a zombie.
        QStringList left;
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString stat = readText("/proc/" + entry + "/stat");
            // Fields are counted after the ")" that ends the command name, so spaces in a name
            // cannot shift them. There, the third field is the process group.
            if (stat.mid(stat.lastIndexOf(')') + 2).section(' ', 2, 2).toLongLong() == group)
                left.append(entry + ": " + stat.left(80));
        }
        QVERIFY2(left.isEmpty(), qPrintable(left.join('\n')));
        QVERIFY(isGone(recorded[1].toLongLong()));
    }

    void theProgramFailsCleanlyWithoutATool() {
        SKIP_UNDER_THREAD_SANITIZER("runs the program in a child process");
        // Any tool in the built-in places would be found, so the "none" result could not be
        // checked.
        if (Transcriber::firstExisting(defaultCli + defaultPy))
            QSKIP("a speech-to-text tool is installed on this machine");
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A data folder of its own, so the program finds no model or settings from elsewhere.
        environment.insert("ORVALIN_DATA_DIR", dir.filePath("program-data"));
        program.setProcessEnvironment(environment);
        // The recording does not exist, but with no tool the program fails with status 1 before
        // that matters.
        program.start(QStringLiteral(ORVALIN_APP_DIR "/Contents/MacOS/Orvalin"),
                      {"--transcribe", dir.filePath("no-such-recording.m4a")});
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitCode(), 1);
        QCOMPARE(QString::fromUtf8(program.readAllStandardOutput()), "backend: none\nvia: none\n(failed)\n");
    }

private:
    QString tool(const QString& name, const QByteArray& body) {
        // Writes the body after a shell line and makes it executable for the owner. The path is
        // returned even when the file could not be written.
        const QString path = bin + "/" + name;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return path;
        file.write("#!/bin/sh\n" + body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // Starts the program's command-line transcription of a recording of its own, with a stand-in whisper.cpp
    // tool of this body first on its PATH and a model where the environment names it.
    bool startTranscribing(QProcess& program, const QString& name, const QByteArray& body) {
        const QString onPath = dir.filePath(name + "-bin");
        const QString recording = dir.filePath(name + "/음성.m4a");
        QDir().mkpath(onPath);
        QDir().mkpath(dir.filePath(name));
        QFile::remove(onPath + "/whisper-cli");
        if (!QFile::rename(tool("whisper-cli-" + name, body), onPath + "/whisper-cli") || !touch(envModel) ||
            !AudioFile::writeSilentM4a(recording, 0.5).ok)
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVALIN_DATA_DIR", dir.filePath(name + "-data"));
        environment.insert("PATH", onPath + ":" + environment.value("PATH"));
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(ORVALIN_APP_DIR "/Contents/MacOS/Orvalin"), {"--transcribe", recording});
        return program.waitForStarted(10000);
    }
    static QByteArray recordArgs(const QString& file) {
        // Appends each argument on its own line to the file, so tests split the file on line
        // breaks to get the list back.
        return "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + file.toUtf8() + "'; done\n";
    }

    QTemporaryDir dir;
    QString bin;
    QString envModel;
    QStringList defaultCli;
    QStringList defaultPy;
    int logNumber = 0;
};

// Runs the tests with a core application only, with no GUI.
QTEST_GUILESS_MAIN(TestTranscribe)
#include "tst_transcribe.moc"
