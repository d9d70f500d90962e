#pragma once
// Records one voice memo from the microphone into a mono AAC ".m4a" file, for at most maxRecordSeconds.
// Recordings shorter than 0.3 seconds are discarded; a cancelled recording's file is deleted.

#include "foundation/Settings.h"
#include "platform/AudioFile.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QIODevice;

class VoiceRecorder : public QObject {
    Q_OBJECT
public:
    // Where the PCM comes from: a device that signals readyRead, its format, and how to end the capture.
    struct AudioInput {
        int sampleRate = 0;
        int channels = 0;
        PcmFormat format = PcmFormat::int16;
        QIODevice* pcm = nullptr;
        std::function<void()> stop;     // ends the capture; pcm stays readable for what is left
        std::shared_ptr<QObject> owner; // keeps the objects behind pcm alive
    };
    // Opens the microphone; answers the input, or none with the reason in *error (noInputError when there
    // is no input to record from). pcm signals readChannelFinished when the input goes away by itself.
    // Replaced by tests; the default records from the sound server's default input.
    static inline std::function<std::optional<AudioInput>(QString* error)> openInput;
    static inline const QString noInputError = QStringLiteral("no audio input device");
    // Whether there is an audio input to record from, without opening it. Replaced by tests; the default
    // answers from the sound server's inputs as last reported, followed as they change.
    static inline std::function<bool()> inputPresent;
    static bool hasInput();
    // Starts following the sound server's inputs, so that hasInput() answers at once later; changed runs on
    // the GUI thread, with context, whenever they change. Nothing under a test's answer, or without an
    // application.
    static void watchInputs(QObject* context = nullptr, std::function<void()> changed = nullptr);

    explicit VoiceRecorder(QObject* parent = nullptr);
    ~VoiceRecorder() override;

    // Begins recording into path (replacing any file there); completion(true) once recording runs,
    // completion(false) when it could not begin (no input device, the file cannot be written).
    void start(const QString& path, std::function<void(bool)> completion);
    // Ends the recording: the file when it lasted 0.3 seconds or more, else none (the file is deleted).
    std::optional<QString> stop();
    // Ends the recording and deletes its file; nothing when idle.
    void cancel();
    bool isRecording() const;
    // Seconds since the last recording began; 0 before the first.
    double elapsed() const;

    // Called when a recording ends by itself at the time limit, while it is still held.
    std::function<void()> onAutoStop;
    // Called when the input of a recording goes away (unplugged, or the sound server ended), while the
    // recording is still held: what was heard until then can be kept as a stop keeps it.
    std::function<void()> onInputGone;
    // The last start failed because there was no audio input.
    bool lackedInput = false;

    std::optional<QDateTime> startedAt; // when the last recording began; kept after it ends
    std::optional<QString> fileURL;     // the file of the last recording begun
    // The time limit; maxRecordSeconds unless a test shortens it.
    double limitSeconds = maxRecordSeconds;
    // A recording that ends keeps its audio input instead of letting it go: letting go of Qt's input runs
    // the event loop, which must not run once the display has gone (the process is about to end).
    bool keepInputs = false;

private:
    struct Recording;
    // The recording ended by itself (the time limit) or was already ended by stop() or cancel().
    void finishedRecording(bool successfully);
    void inputGone();
    // Stops the input, writes what is left and closes the file; answers whether the file is whole.
    AudioResult close(Recording& recording);
    void pump(Recording& recording);

    std::unique_ptr<Recording> recorder;
};
