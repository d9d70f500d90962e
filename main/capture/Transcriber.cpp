/*
 * Transcribes a recording with whichever command-line tool is found. available() picks the
 * backend, and on the serial queue the matching run function converts the audio if needed, runs
 * the tool and reads its text file. It then removes the scratch beside the recording. The answer
 * is pushed under a lock onto a list that deliverArrived() drains on the GUI thread. A tool ended
 * by the quit sends no completion, and removeLeftScratch() clears whatever such a run left behind
 * at a later start.
 */
#include "capture/Transcriber.h"

#include "foundation/Config.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "platform/AudioFile.h"
#include "platform/ChildProcess.h"
#include "platform/FileTree.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <deque>
#include <mutex>
#include <sys/stat.h>

namespace Transcriber {

QString toString(Backend backend) {
    switch (backend) {
    case Backend::whisperCpp:
        return QStringLiteral("whisper.cpp");
    case Backend::whisperPy:
        return QStringLiteral("openai-whisper");
    case Backend::apple:
        return QStringLiteral("apple-ondevice");
    case Backend::none:
        return QStringLiteral("none");
    }
    // Reached only for a value outside the four enumerators.
    return QStringLiteral("none");
}

// The inverse of toString: "none" gives Backend::none, while any unknown text gives no value.
std::optional<Backend> backendFromString(const QString& raw) {
    for (Backend b : {Backend::whisperCpp, Backend::whisperPy, Backend::apple, Backend::none})
        if (toString(b) == raw)
            return b;
    return std::nullopt;
}

namespace {

// Answers that came back and wait for the GUI thread, each delivered once by whichever turn comes first: the
// event loop's, or the quit's wait for background work, once the loop has ended.
std::mutex& arrivedLock() {
    static std::mutex lock;
    return lock;
}
std::deque<std::function<void()>>& arrived() {
    static std::deque<std::function<void()>> answers;
    return answers;
}

} // namespace

SerialQueue& queue() {
    // Allocated on the heap and never deleted, so the queue is never destroyed at exit.
    static SerialQueue* q = new SerialQueue(QStringLiteral("orvalin.transcribe")); // kept for the process
    return *q;
}

// Folders and files that are not executable are skipped, as are missing paths.
std::optional<QString> firstExisting(const QStringList& paths) {
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable())
            return path;
    }
    return std::nullopt;
}

// Any fixed path wins over every $PATH entry, even one listed earlier in $PATH.
std::optional<QString> findTool(const QStringList& paths, const QStringList& names) {
    if (const auto fixed = firstExisting(paths))
        return fixed;
    QStringList folders = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // A session started from the desktop may not have it on $PATH yet.
    folders << QDir::homePath() + QStringLiteral("/.local/bin");
    // The search goes name by name: every folder is tried for "whisper-cli" before any is tried
    // for "whisper-cpp". Relative $PATH entries are ignored.
    QStringList candidates;
    for (const QString& name : names)
        for (const QString& folder : folders)
            if (QDir::isAbsolutePath(folder))
                candidates << QDir(folder).filePath(name);
    return firstExisting(candidates);
}

std::optional<QString> ggmlModel() {
    // The environment value must name an existing file. If it does not, the search falls through
    // to the configured model.
    const QString fromEnv = env().value(QStringLiteral("ORVALIN_WHISPER_MODEL"));
    if (!fromEnv.isEmpty() && QFileInfo(fromEnv).isFile())
        return fromEnv;
    if (const std::optional<QString> configured = Config::load().whisperModel;
        configured && !configured->isEmpty() && QFileInfo(*configured).isFile())
        return configured;
    for (const QString& root : {dataDir(), realAppSupport()}) {
        const QDir folder(root + QStringLiteral("/models"));
        if (!folder.exists())
            continue;
        QStringList names;
        for (const QString& name : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            if (name.startsWith(QLatin1String("ggml-")) && QFileInfo(name).suffix() == QLatin1String("bin"))
                names << name;
        if (names.isEmpty())
            continue;
        // Code-unit order puts "ggml-base.bin" before "ggml-small.bin" and any capital letter
        // before lowercase letters. The data folder is searched before the second folder.
        std::sort(names.begin(), names.end()); // plain code-unit order
        return folder.filePath(names.first());
    }
    return std::nullopt;
}

std::optional<QString> missingModel() {
    const auto tool = findTool(whisperCli, whisperCliNames);
    // Reports only the one case where the tool exists and no model is found.
    if (!tool || ggmlModel())
        return std::nullopt;
    QStringList missing;
    if (const QString fromEnv = env().value(QStringLiteral("ORVALIN_WHISPER_MODEL")); !fromEnv.isEmpty())
        missing << QStringLiteral("ORVALIN_WHISPER_MODEL ") + fromEnv + QStringLiteral(" is no file");
    if (const std::optional<QString> configured = Config::load().whisperModel;
        configured && !configured->isEmpty())
        missing << QStringLiteral("whisperModel ") + *configured +
                       QStringLiteral(" in config.json is no file");
    // This part is always added, whether or not the environment or the config named a model.
    missing << QStringLiteral("no ggml-*.bin in ") + dataDir() + QStringLiteral("/models");
    return *tool + QStringLiteral(" found, but no model: ") + missing.join(QStringLiteral("; "));
}

// The system's on-device recognizer: none on this desktop.
static bool onDeviceRecognizerAvailable() {
    return false;
}

Backend available() {
    // whisper.cpp needs both its tool and a model, while openai-whisper needs only its tool.
    if (findTool(whisperCli, whisperCliNames) && ggmlModel())
        return Backend::whisperCpp;
    if (findTool(whisperPy, whisperPyNames))
        return Backend::whisperPy;
    if (onDeviceRecognizerAvailable())
        return Backend::apple;
    return Backend::none;
}

RunResult run(const QString& path, const QStringList& args, double timeout,
              const std::optional<QString>& cwd) {
    // The child gets this fixed PATH, so a tool that calls other programs finds them in the usual
    // install places.
    const QHash<QString, QString> environment{{QStringLiteral("PATH"), childPath},
                                              {QStringLiteral("PYTHONWARNINGS"), QStringLiteral("ignore")}};
    // A tool may run for minutes: it ends with the program, whether that quits or is killed.
    const ChildResult ran = ChildProcess::run(path, args, timeout, cwd, environment, false, true);
    // A launch failure gives status -1 and no output. It is logged only when the quit did not
    // cause it.
    if (!ran.launched) {
        if (!ran.stopped)
            log(QStringLiteral("run ") + path + ": " + ran.launchError);
        return {-1, QString(), ran.stopped};
    }
    // A timed-out run still returns whatever status and output it had.
    if (ran.timedOut)
        log(QStringLiteral("run ") + path + ": timeout, terminated");
    return {ran.status, QString::fromUtf8(ran.out), ran.stopped};
}

// For "/r/a.b.m4a" the result is "/r/a.b.wav". For "/r/a.wav" it would be the recording itself, so
// "/r/a-16k.wav" is used instead.
QString wavScratchPath(const QString& path) {
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    QString out = folder + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".wav");
    // A recording that is itself a ".wav" must be neither overwritten nor deleted.
    if (QFileInfo(out).absoluteFilePath() == info.absoluteFilePath())
        out = folder + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("-16k.wav");
    return out;
}

// The names depend only on the recording's folder, so two recordings in one folder share the same
// text file name and output folder.
QStringList scratchPaths(const QString& path) {
    const QString folder = QFileInfo(path).absolutePath();
    return {folder + QStringLiteral("/transcript-wcpp.txt"), wavScratchPath(path),
            folder + QStringLiteral("/whisper-out")};
}

bool hasScratch(const QString& recording) {
    for (const QString& scratch : scratchPaths(recording)) {
        struct stat st {};
        // lstat is used so that a dangling symbolic link also counts as scratch.
        if (::lstat(QFile::encodeName(scratch).constData(), &st) == 0)
            return true;
    }
    return false;
}

void removeLeftScratch(const QStringList& recordings) {
    if (recordings.isEmpty())
        return;
    // On the queue: no transcription is under way while this runs, so all of it is left over.
    queue().async([recordings] {
        int cleared = 0;
        for (const QString& recording : recordings) {
            const QString own = QFileInfo(recording).absoluteFilePath();
            bool any = false;
            for (const QString& scratch : scratchPaths(recording)) {
                struct stat st {};
                // The recording's own path is never removed, and entries that do not exist are
                // skipped.
                if (scratch == own || ::lstat(QFile::encodeName(scratch).constData(), &st) != 0)
                    continue;
                any = true;
                removeTree(scratch);
            }
            // Counts recordings rather than files: one with several leftovers adds 1.
            cleared += any ? 1 : 0;
        }
        if (cleared > 0)
            log(QStringLiteral("transcribe: removed what ended transcriptions left beside ") +
                QString::number(cleared) + " recordings");
    });
}

void killForQuit(double seconds) {
    // Waits for the queue only when at least one child was actually killed.
    if (ChildProcess::killProgramChildren() > 0)
        queue().drain(seconds);
}

std::optional<QString> toWav16k(const QString& path) {
    const QString out = wavScratchPath(path);
    const AudioResult converted = AudioFile::convertToWav16kMono(path, out, converterTimeout);
    if (!converted.ok) {
        log(QStringLiteral("transcribe: wav conversion failed: ") + converted.error);
        return std::nullopt;
    }
    return out;
}

std::optional<QString> runWhisperCpp(const QString& path) {
    const std::optional<QString> tool = findTool(whisperCli, whisperCliNames);
    const std::optional<QString> model = tool ? ggmlModel() : std::nullopt;
    // Convert only when the tool can run, so a scratch WAVE file is never left behind.
    const std::optional<QString> wav = model ? toWav16k(path) : std::nullopt;
    if (!tool || !model || !wav)
        return std::nullopt;
    const QString base = QFileInfo(path).absolutePath() + QStringLiteral("/transcript-wcpp");
    const RunResult ran = run(*tool,
                              {QStringLiteral("-m"), *model, QStringLiteral("-l"), QStringLiteral("ko"),
                               QStringLiteral("-f"), *wav, QStringLiteral("-nt"), QStringLiteral("-np"),
                               QStringLiteral("-otxt"), QStringLiteral("-of"), base},
                              toolTimeout);
    const QString textFile = base + QStringLiteral(".txt");
    std::optional<QString> result;
    // A stopped run yields no text, but its text file and WAVE file are still removed below.
    if (ran.stopped) {
        // Cut short by the quit: what it wrote is not a transcript.
    } else if (const auto text = readTextFile(textFile); text && !trimmed(*text).isEmpty()) {
        result = trimmed(*text);
    } else if (ran.status != 0) {
        log(QStringLiteral("whisper.cpp failed ") + QString::number(ran.status) + ": " + ran.out.right(200));
    } else if (!trimmed(ran.out).isEmpty()) {
        result = trimmed(ran.out);
    }
    // Both scratch files are removed on every path out, whether or not a transcript came back.
    QFile::remove(textFile);
    QFile::remove(*wav);
    return result;
}

std::optional<QString> runWhisperPy(const QString& path) {
    const std::optional<QString> tool = findTool(whisperPy, whisperPyNames);
    if (!tool)
        return std::nullopt;
    const QFileInfo info(path);
    const QString dir = info.absolutePath() + QStringLiteral("/whisper-out");
    // The tool names its output after the recording's complete base name, so "a.b.m4a" is read
    // back from "whisper-out/a.b.txt".
    QDir().mkpath(dir);
    const RunResult ran =
        run(*tool,
            {info.absoluteFilePath(), QStringLiteral("--model"), QStringLiteral("small"),
             QStringLiteral("--language"), QStringLiteral("ko"), QStringLiteral("--task"),
             QStringLiteral("transcribe"), QStringLiteral("--fp16"), QStringLiteral("False"),
             QStringLiteral("--output_format"), QStringLiteral("txt"), QStringLiteral("--output_dir"), dir,
             QStringLiteral("--verbose"), QStringLiteral("False")},
            toolTimeout);
    std::optional<QString> result;
    const auto text = readTextFile(dir + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".txt"));
    // Cut short by the quit, what it wrote is not a transcript, nor is its ending a failure.
    if (!ran.stopped && text && !trimmed(*text).isEmpty())
        result = trimmed(*text);
    else if (!ran.stopped)
        log(QStringLiteral("openai-whisper failed ") + QString::number(ran.status) + ": " +
            ran.out.right(300));
    // The whole output folder goes, whether or not a text was read from it.
    removeTree(dir);
    return result;
}

void transcribe(const QString& path, std::function<void(std::optional<QString>, Backend)> completion) {
    queue().async([path, completion = std::move(completion)] {
        // Too far into the quit for a tool to start (queued behind one the quit ended): left for the next
        // start, as that one is.
        if (ChildProcess::tooLateToStart())
            return;
        QElapsedTimer clock;
        clock.start();
        // The backend is chosen when the request runs, not when it is queued, so a tool or model
        // added in between is used.
        Backend b = available();
        std::optional<QString> text;
        if (b == Backend::whisperCpp)
            text = runWhisperCpp(path);
        else if (b == Backend::whisperPy)
            text = runWhisperPy(path);
        // The on-device recognizer would be the fallback here; this desktop has none, so b stays.
        if (!text && Dispatch::stopRequested()) {
            // The quit ended the tool (its scratch is gone with it): no "failed" is written, the memo stays
            // pending and the next start transcribes it.
            log(QStringLiteral("transcribe: ") + toString(b) + " ended by the quit after " +
                QString::number(clock.elapsed() / 1000) + "s; transcribed at the next start");
            return;
        }
        log(QStringLiteral("transcribe: ") + toString(b) + " " +
            (text ? QString::number(graphemeCount(*text)) + QStringLiteral(" chars")
                  : QStringLiteral("failed")) +
            " in " + QString::number(clock.elapsed() / 1000) + "s");
        // Keeps the rule that a delivered text is trimmed and never empty.
        std::optional<QString> answer;
        if (text && !trimmed(*text).isEmpty())
            answer = trimmed(*text);
        {
            const std::lock_guard hold(arrivedLock());
            // The answer waits on the list under the lock. Each posted deliverArrived drains the
            // whole list, and one that finds it empty just returns, so extra posts do no harm.
            arrived().push_back([completion, answer, b] { completion(answer, b); });
        }
        Dispatch::onMain([] { deliverArrived(); });
    });
}

void deliverArrived() {
    // Off the GUI thread the list is left untouched, so completions never run on another thread.
    if (!Dispatch::isMainThread())
        return;
    for (;;) {
        std::function<void()> next;
        {
            const std::lock_guard hold(arrivedLock());
            if (arrived().empty())
                return;
            next = std::move(arrived().front());
            arrived().pop_front();
        }
        // The lock is released before the completion runs, so a completion that queues another
        // transcription does not block on this non-recursive mutex.
        next();
    }
}

} // namespace Transcriber
