#include "capture/VoiceRecorder.h"

#include "foundation/Log.h"
#include "platform/Dispatch.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>

#include <vector>

namespace {

// Encoding and writing happen here, off the GUI thread; one recording at a time per process.
SerialQueue& encoderQueue() {
    static SerialQueue queue(QStringLiteral("orvalin.recorder"));
    return queue;
}

std::optional<PcmFormat> pcmFormat(QAudioFormat::SampleFormat format) {
    switch (format) {
    case QAudioFormat::UInt8:
        return PcmFormat::uint8;
    case QAudioFormat::Int16:
        return PcmFormat::int16;
    case QAudioFormat::Int32:
        return PcmFormat::int32;
    case QAudioFormat::Float:
        return PcmFormat::float32;
    default:
        return std::nullopt;
    }
}

std::optional<VoiceRecorder::AudioInput> openDefaultInput(QString* error) {
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull()) {
        *error = QStringLiteral("no audio input device");
        return std::nullopt;
    }
    QAudioFormat format = device.preferredFormat();
    format.setChannelCount(1);
    format.setSampleRate(AacWriter::outputRate);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format))
        format = device.preferredFormat();
    const auto sampleFormat = pcmFormat(format.sampleFormat());
    if (!sampleFormat || format.sampleRate() <= 0 || format.channelCount() <= 0) {
        *error = QStringLiteral("unsupported audio input format");
        return std::nullopt;
    }
    auto source = std::make_shared<QAudioSource>(device, format);
    QIODevice* pcm = source->start();
    if (!pcm || source->error() != QAudio::NoError) {
        *error =
            QStringLiteral("audio input did not start (error ") + QString::number(int(source->error())) + ")";
        source->stop();
        return std::nullopt;
    }
    VoiceRecorder::AudioInput input;
    input.sampleRate = format.sampleRate();
    input.channels = format.channelCount();
    input.format = *sampleFormat;
    input.pcm = pcm;
    input.owner = source;
    std::weak_ptr<QAudioSource> weak = source;
    input.stop = [weak] {
        if (auto s = weak.lock())
            s->stop();
    };
    return input;
}

} // namespace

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

namespace {

// The system's audio inputs as last reported; GUI thread only.
struct InputWatch {
    QPointer<QMediaDevices> devices;
    bool present = false;
};

InputWatch& inputWatch() {
    static InputWatch watch;
    return watch;
}

} // namespace

void VoiceRecorder::watchInputs() {
    InputWatch& watch = inputWatch();
    if (inputPresent || watch.devices || !QCoreApplication::instance())
        return;
    // Owned by the application, so that it goes before the media framework does at the end.
    watch.devices = new QMediaDevices(QCoreApplication::instance());
    watch.present = !QMediaDevices::audioInputs().isEmpty();
    QObject::connect(watch.devices, &QMediaDevices::audioInputsChanged, watch.devices,
                     [] { inputWatch().present = !QMediaDevices::audioInputs().isEmpty(); });
}

bool VoiceRecorder::hasInput() {
    if (inputPresent)
        return inputPresent();
    watchInputs();
    return inputWatch().devices ? inputWatch().present : !QMediaDevices::defaultAudioInput().isNull();
}

VoiceRecorder::~VoiceRecorder() {
    if (recorder) {
        std::unique_ptr<Recording> held = std::move(recorder);
        close(*held);
    }
}

void VoiceRecorder::start(const QString& path, std::function<void(bool)> completion) {
    // The desktop has no microphone permission to ask for: a present input device may be used.
    QFile::remove(path);
    QString error;
    std::optional<AudioInput> input = openInput ? openInput(&error) : openDefaultInput(&error);
    if (!input) {
        log(QStringLiteral("recorder: ") + error);
        completion(false);
        return;
    }
    auto writer = std::make_shared<AacWriter>();
    if (AudioResult opened = writer->open(path, input->sampleRate, input->channels, input->format);
        !opened.ok) {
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
    recording->limit = std::make_unique<QTimer>();
    recording->limit->setSingleShot(true);
    connect(recording->limit.get(), &QTimer::timeout, this, [this] { finishedRecording(true); });
    Recording* raw = recording.get();
    connect(raw->input.pcm, &QIODevice::readyRead, recording->limit.get(), [this, raw] { pump(*raw); });
    recording->limit->start(int(limitSeconds * 1000.0));
    recorder = std::move(recording);
    startedAt = QDateTime::currentDateTimeUtc();
    fileURL = path;
    log(QStringLiteral("recorder: start ") + QFileInfo(path).fileName());
    completion(true);
}

void VoiceRecorder::pump(Recording& recording) {
    if (!recording.pcm || !recording.pcm->isOpen())
        return;
    const QByteArray bytes = recording.pcm->readAll();
    if (bytes.isEmpty())
        return;
    encoderQueue().async([writer = recording.writer, failure = recording.writeFailure, bytes] {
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
        static auto* kept = new std::vector<std::shared_ptr<QObject>>;
        kept->push_back(recording.input.owner);
    }
    AudioResult result;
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
