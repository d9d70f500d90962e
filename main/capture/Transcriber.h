#pragma once
// Turns a voice recording into Korean text on this machine, with the whisper.cpp or the openai-whisper
// command-line tool. Requests run one at a time on their own queue; the answer comes on the GUI thread.

#include "platform/Dispatch.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace Transcriber {

// In order of preference. The system's on-device recognizer does not exist on this desktop.
enum class Backend { whisperCpp, whisperPy, apple, none };
QString toString(Backend backend);
std::optional<Backend> backendFromString(const QString& raw);

SerialQueue& queue();

// Where the tools are looked for, in order (the usual install places, then the system's own).
inline QStringList whisperCli{QStringLiteral("/opt/homebrew/bin/whisper-cli"),
                              QStringLiteral("/usr/local/bin/whisper-cli"),
                              QStringLiteral("/opt/homebrew/bin/whisper-cpp"),
                              QStringLiteral("/usr/bin/whisper-cli"), QStringLiteral("/usr/bin/whisper-cpp")};
inline QStringList whisperPy{QStringLiteral("/opt/homebrew/bin/whisper"),
                             QStringLiteral("/usr/local/bin/whisper"), QStringLiteral("/usr/bin/whisper")};

// The tools' names, also looked up on $PATH and in ~/.local/bin (where pipx puts them) after the places
// above.
inline QStringList whisperCliNames{QStringLiteral("whisper-cli"), QStringLiteral("whisper-cpp")};
inline QStringList whisperPyNames{QStringLiteral("whisper")};

inline const QString childPath = QStringLiteral("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
inline double toolTimeout = 180.0;
inline double converterTimeout = 60.0;

// The backend a transcription started now would try first.
Backend available();
// Transcribes on queue(); completion on the GUI thread, exactly once, with the trimmed text (never empty)
// or none, and the backend that produced it or last failed. Once the program quits (Dispatch::requestStop)
// a tool has ChildProcess::quitAllowance to finish; one that does not is ended and no completion comes: the
// memo stays as it was, for the next start.
void transcribe(const QString& path,
                std::function<void(std::optional<QString> text, Backend backend)> completion);
// Removes, on queue() (so never while one is being made), the scratch files and folder of a transcription a
// killed run left beside each of these recordings; never a recording itself.
void removeLeftScratch(const QStringList& recordings);
// Whether anything of a transcription's scratch stands beside the recording.
bool hasScratch(const QString& recording);
// The quit's last word: kills a tool that did not end when asked, and waits at most `seconds` for its
// transcription to remove what it wrote.
void killForQuit(double seconds);
// Runs the completions whose answer has come back and not yet reached the GUI thread (on it; elsewhere
// nothing): the quit calls it while it waits for background work, after its event loop has ended.
void deliverArrived();

// The whisper.cpp model: ORVALIN_WHISPER_MODEL, then the configured one, then the first "ggml-*.bin" in the
// "models" folders of the data folder and of the full edition's data folder.
std::optional<QString> ggmlModel();
// With whisper.cpp's tool found but no model to give it: which tool, and which model file or setting is
// missing; none otherwise.
std::optional<QString> missingModel();
// The first path that is an executable file.
std::optional<QString> firstExisting(const QStringList& paths);
// The first of the paths, else the first of the names found on $PATH or in ~/.local/bin.
std::optional<QString> findTool(const QStringList& paths, const QStringList& names);

// One backend each; block the calling thread (queue() only).
std::optional<QString> runWhisperCpp(const QString& path);
std::optional<QString> runWhisperPy(const QString& path);
// The recording as a 16 kHz mono 16-bit WAVE file beside it, never at the recording's own path.
std::optional<QString> toWav16k(const QString& path);
// Where toWav16k writes for the recording at path.
QString wavScratchPath(const QString& path);
// Every scratch name of a transcription of the recording at path: whisper.cpp's text file, the converted
// WAVE file, openai-whisper's folder.
QStringList scratchPaths(const QString& path);

struct RunResult {
    int status = -1;
    QString out;
    bool stopped = false; // ended, or never started, because the program quits
};
// Runs one tool to its end or its time limit, output and errors together.
RunResult run(const QString& path, const QStringList& args, double timeout = 180.0,
              const std::optional<QString>& cwd = std::nullopt);

} // namespace Transcriber
