#pragma once
// A microphone for tests: silence, 16 kHz mono 16-bit, in 20 ms pieces, handed to the voice recorder in
// place of the real input; or no microphone at all.

#include "capture/VoiceRecorder.h"

#include <QByteArray>
#include <QIODevice>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <memory>

// A microphone that hears silence, 16 kHz mono 16-bit, in 20 ms pieces.
class SilentMic : public QIODevice {
public:
    SilentMic() {
        open(QIODevice::ReadOnly);
        QObject::connect(&timer, &QTimer::timeout, this, [this] {
            pending.append(QByteArray(320 * 2, '\0'));
            emit readyRead();
        });
        timer.start(20);
    }
    void halt() { timer.stop(); }
    // Seconds of sound the recorder has read (a busy machine's timer gives fewer pieces than its ticks).
    double secondsRead() const { return double(read) / (16000 * 2); }
    // The input goes away (unplugged) while it is recording.
    void unplug() {
        timer.stop();
        emit readChannelFinished();
    }

protected:
    qint64 readData(char* data, qint64 max) override {
        const qint64 n = std::min<qint64>(max, pending.size());
        memcpy(data, pending.constData(), size_t(n));
        pending.remove(0, n);
        read += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }
    qint64 bytesAvailable() const override { return pending.size() + QIODevice::bytesAvailable(); }

private:
    QTimer timer;
    QByteArray pending;
    qint64 read = 0;
};

// The microphone opened last, while it is open.
inline std::weak_ptr<SilentMic> lastSilentMic;

inline void useSilentMic() {
    VoiceRecorder::inputPresent = [] { return true; };
    VoiceRecorder::openInput = [](QString*) -> std::optional<VoiceRecorder::AudioInput> {
        auto mic = std::make_shared<SilentMic>();
        lastSilentMic = mic;
        VoiceRecorder::AudioInput input;
        input.sampleRate = 16000;
        input.channels = 1;
        input.format = PcmFormat::int16;
        input.pcm = mic.get();
        input.owner = mic;
        std::weak_ptr<SilentMic> weak = mic;
        input.stop = [weak] {
            if (auto m = weak.lock())
                m->halt();
        };
        return input;
    };
}

// A machine without an audio input: none is found, and opening one fails as the system's does.
inline void useNoMic() {
    VoiceRecorder::inputPresent = [] { return false; };
    VoiceRecorder::openInput = [](QString* error) -> std::optional<VoiceRecorder::AudioInput> {
        *error = VoiceRecorder::noInputError;
        return std::nullopt;
    };
}
