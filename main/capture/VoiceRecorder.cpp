/*
 * Records the microphone's PCM into an AAC file through an AacWriter. start opens the input (the
 * test hook openInput or the sound server's default) and the writer, then holds both in a
 * Recording. Each readyRead pumps what the device holds onto an encoder queue shared by all
 * recorders. Each way of ending (stop, cancel, the time limit, the input going away, destruction)
 * first moves the Recording out of recorder and then calls close, so a check against recorder made
 * during or after the close finds nothing held.
 */
#include "capture/VoiceRecorder.h"

#include "foundation/Log.h"
#include "platform/AudioInputs.h"
#include "platform/Dispatch.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QPointer>
#include <QTimer>

#include <vector>

namespace {

// Encoding and writing happen here, off the GUI thread; one recording at a time per process.
SerialQueue& encoderQueue() {
    // Created on first use and shared by every VoiceRecorder, so the process has one encoder
    // queue.
    static SerialQueue queue(QStringLiteral("orvalin.recorder"));
    return queue;
}

// Default for openInput: one channel at AacWriter::outputRate, the rate the writer is then opened
// with. With no AudioInputs instance the error is noInputError, which start turns into
// lackedInput; a failed openCapture leaves its own text in *error.
std::optional<VoiceRecorder::AudioInput> openDefaultInput(QString* error) {
    AudioInputs* inputs = AudioInputs::instance();
    if (!inputs) {
        *error = VoiceRecorder::noInputError;
        return std::nullopt;
    }
    std::optional<AudioInputs::Capture> capture = inputs->openCapture(AacWriter::outputRate, 1, error);
    if (!capture)
        return std::nullopt;
    VoiceRecorder::AudioInput input;
    input.sampleRate = AacWriter::outputRate;
    input.channels = 1;
    input.format = PcmFormat::int16;
    input.pcm = capture->pcm;
    input.owner = capture->owner;
    input.stop = capture->stop;
    return input;
}

} // namespace

// State of the running recording. writer and writeFailure are shared_ptrs because queued encoder
// tasks copy them and may run after the Recording is gone; limit is the context of the pcm
// connections, so destroying it cuts them.
struct VoiceRecorder::Recording {
    AudioInput input;
    QPointer<QIODevice> pcm; // the input may delete its device when it stops
    std::shared_ptr<AacWriter> writer;
    std::shared_ptr<AudioResult> writeFailure =
        std::make_shared<AudioResult>(); // touched on the encoder queue only
    QString path;
    std::unique_ptr<QTimer> limit;
};

VoiceRecorder::VoiceRecorder(QObject* parent) : QObject(parent) {}

void VoiceRecorder::watchInputs(QObject* context, std::function<void()> changed) {
    if (inputPresent)
        return;
    AudioInputs* inputs = AudioInputs::instance();
    if (inputs && context && changed)
        QObject::connect(inputs, &AudioInputs::changed, context, std::move(changed));
}

bool VoiceRecorder::hasInput() {
    if (inputPresent)
        return inputPresent();
    AudioInputs* inputs = AudioInputs::instance();
    return inputs && inputs->present();
}

// Moving the recording out first means a readChannelFinished emitted while the input stops does
// not reach inputGone; the file stays as written, whatever close answers.
VoiceRecorder::~VoiceRecorder() {
    if (recorder) {
        std::unique_ptr<Recording> held = std::move(recorder);
        close(*held);
    }
}

// Any file at path is removed first, so a failed start leaves none there either.
void VoiceRecorder::start(const QString& path, std::function<void(bool)> completion) {
    // The desktop has no microphone permission to ask for: a present input device may be used.
    QFile::remove(path);
    QString error;
    std::optional<AudioInput> input = openInput ? openInput(&error) : openDefaultInput(&error);
    // Reset on every start: true only when no input came back and the error is exactly
    // noInputError.
    lackedInput = !input && error == noInputError;
    if (!input) {
        log(QStringLiteral("recorder: ") + error);
        completion(false);
        return;
    }
    auto writer = std::make_shared<AacWriter>();
    if (AudioResult opened = writer->open(path, input->sampleRate, input->channels, input->format);
        !opened.ok) {
        // The input is already running and nothing else holds it once this returns, so it is
        // stopped here.
        if (input->stop)
            input->stop();
        log(QStringLiteral("recorder: ") + opened.error);
        completion(false);
        return;
    }
    auto recording = std::make_unique<Recording>();
    recording->input = std::move(*input);
    recording->pcm = recording->input.pcm;
    recording->writer = std::move(writer);
    recording->path = path;
    recording->limit = std::make_unique<QTimer>(this);
    recording->limit->setSingleShot(true);
    // A coarse timer of a minute fires on a whole second, up to one early: the limit is a minute.
    recording->limit->setTimerType(Qt::PreciseTimer);
    connect(recording->limit.get(), &QTimer::timeout, this, [this] { finishedRecording(true); });
    // The lambdas capture raw rather than reading recorder, and the readChannelFinished one acts
    // only while raw is still the one held.
    Recording* raw = recording.get();
    connect(raw->input.pcm, &QIODevice::readyRead, recording->limit.get(), [this, raw] { pump(*raw); });
    connect(raw->input.pcm, &QIODevice::readChannelFinished, recording->limit.get(), [this, raw] {
        if (recorder.get() == raw)
            inputGone();
    });
    recorder = std::move(recording);
    startedAt = QDateTime::currentDateTimeUtc();
    // Counted from the start the stop measures from, so the limit is never a little short of it.
    recorder->limit->start(int(limitSeconds * 1000.0));
    fileURL = path;
    log(QStringLiteral("recorder: start ") + QFileInfo(path).fileName());
    completion(true);
}

// Reads on the GUI thread and queues a copy of the bytes for the encoder; nothing happens when the
// device has been deleted (the QPointer is null), is closed or holds no bytes.
void VoiceRecorder::pump(Recording& recording) {
    if (!recording.pcm || !recording.pcm->isOpen())
        return;
    const QByteArray bytes = recording.pcm->readAll();
    if (bytes.isEmpty())
        return;
    encoderQueue().async([writer = recording.writer, failure = recording.writeFailure, bytes] {
        // After the first failed write, later chunks are dropped, so writeFailure keeps that first
        // error.
        if (!failure->ok)
            return;
        if (AudioResult wrote = writer->write(bytes.constData(), bytes.size()); !wrote.ok)
            *failure = wrote;
    });
}

AudioResult VoiceRecorder::close(Recording& recording) {
    recording.limit->stop();
    pump(recording); // what the input holds now, then whatever is left once it has stopped
    if (recording.input.stop)
        recording.input.stop();
    pump(recording);
    if (keepInputs) {
        // Never deleted: the owners pushed here stay alive until the process ends.
        static auto* kept = new std::vector<std::shared_ptr<QObject>>;
        kept->push_back(recording.input.owner);
    }
    AudioResult result;
    // Waits on the encoder queue for the finish. A write error wins over finish's answer: a failed
    // write followed by a finish that succeeds still reports the write's error.
    encoderQueue().sync([&] {
        result = *recording.writeFailure;
        AudioResult finished = recording.writer->finish();
        if (result.ok)
            result = finished;
    });
    return result;
}

std::optional<QString> VoiceRecorder::stop() {
    if (!recorder)
        return std::nullopt;
    // Measured before close, so the time spent finishing the file is not counted.
    const double duration = startedAt ? startedAt->msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0 : 0.0;
    // Forget the recording before ending it, so the finish notice that follows is ignored.
    std::unique_ptr<Recording> held = std::move(recorder);
    const AudioResult closed = close(*held);
    log(QStringLiteral("recorder: stop ") + QString::asprintf("%.1f", duration) + "s");
    if (!closed.ok) {
        // A file that could not be written whole is no recording.
        log(QStringLiteral("recorder: ") + closed.error);
        QFile::remove(held->path);
        return std::nullopt;
    }
    // A recording of 0.25 seconds falls short: its file is removed and nothing is returned.
    if (duration >= 0.3)
        return held->path;
    QFile::remove(held->path);
    return std::nullopt;
}

void VoiceRecorder::cancel() {
    if (!recorder)
        return;
    std::unique_ptr<Recording> held = std::move(recorder);
    close(*held);
    QFile::remove(held->path);
    log(QStringLiteral("recorder: cancel"));
}

bool VoiceRecorder::isRecording() const {
    return recorder != nullptr;
}

double VoiceRecorder::elapsed() const {
    if (!startedAt)
        return 0;
    return startedAt->msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0;
}

// onAutoStop may itself call stop() or cancel(), which take recorder, and then the compare below
// closes nothing more. A recording the callback leaves held is closed here and its file kept, with
// no path reported.
void VoiceRecorder::finishedRecording(bool successfully) {
    if (!recorder)
        return;
    log(QStringLiteral("recorder: auto-stop at ") + QString::number(qint64(limitSeconds)) +
        "s ok=" + (successfully ? "true" : "false"));
    Recording* held = recorder.get();
    if (onAutoStop)
        onAutoStop();
    if (recorder.get() == held) {
        std::unique_ptr<Recording> forgotten = std::move(recorder);
        close(*forgotten);
    }
}

// As in finishedRecording: onInputGone may end the recording itself, and only one still held
// afterwards is closed here.
void VoiceRecorder::inputGone() {
    log(QStringLiteral("recorder: input gone after ") + QString::asprintf("%.1f", elapsed()) + "s");
    Recording* held = recorder.get();
    if (onInputGone)
        onInputGone();
    if (recorder.get() == held) {
        std::unique_ptr<Recording> forgotten = std::move(recorder);
        close(*forgotten);
    }
}
