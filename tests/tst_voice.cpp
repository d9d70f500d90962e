// The voice recorder and the FFmpeg audio helpers: clips written and measured, the short-recording discard,
// the time limit, cancel, and a clean failure without an input device.

#include "capture/Transcriber.h"
#include "capture/VoiceRecorder.h"
#include "foundation/Log.h"
#include "platform/AudioFile.h"
#include "platform/AudioInputs.h"
#include "platform/ChildProcess.h"
#include "platform/Dispatch.h"
#include "sound_server.h"
#include "test_support.h"
#include "thread_sanitizer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A microphone that hears a 440 Hz tone, 48 kHz stereo float, in 20 ms pieces.
class FakeMic : public QIODevice {
public:
    FakeMic() {
        open(QIODevice::ReadOnly);
        connect(&timer, &QTimer::timeout, this, [this] {
            for (int i = 0; i < 960; ++i) {
                const float sample = 0.2f * float(std::sin(phase));
                phase += 2 * M_PI * 440 / 48000;
                pending.append(reinterpret_cast<const char*>(&sample), 4);
                pending.append(reinterpret_cast<const char*>(&sample), 4);
            }
            emit readyRead();
        });
        timer.start(20);
    }
    void halt() { timer.stop(); }

protected:
    qint64 readData(char* data, qint64 max) override {
        const qint64 n = std::min<qint64>(max, pending.size());
        memcpy(data, pending.constData(), size_t(n));
        pending.remove(0, n);
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }
    qint64 bytesAvailable() const override { return pending.size() + QIODevice::bytesAvailable(); }

private:
    QTimer timer;
    QByteArray pending;
    double phase = 0;
};

void useFakeMic() {
    VoiceRecorder::openInput = [](QString*) -> std::optional<VoiceRecorder::AudioInput> {
        auto mic = std::make_shared<FakeMic>();
        VoiceRecorder::AudioInput input;
        input.sampleRate = 48000;
        input.channels = 2;
        input.format = PcmFormat::float32;
        input.pcm = mic.get();
        input.owner = mic;
        std::weak_ptr<FakeMic> weak = mic;
        input.stop = [weak] {
            if (auto m = weak.lock())
                m->halt();
        };
        return input;
    };
}

// The descriptors beyond 0-2 that the stand-in program wrote down, one "number target" a line.
QStringList beyondTheFirstThree(const QString& listing) {
    QStringList beyond;
    for (const QString& line : QString::fromUtf8(readAll(listing)).split('\n', Qt::SkipEmptyParts))
        if (const int fd = line.section(' ', 0, 0).toInt(); fd > 2)
            beyond << line;
    return beyond;
}

} // namespace

class TestVoice : public QObject {
    Q_OBJECT
private slots:
    // Every queued log line reaches its file before the temporary folder is removed.
    void cleanupTestCase() { drainLog(); }

    void init() {
        setLogURL(dir.filePath(QStringLiteral("log-%1.log").arg(++logNumber)));
        VoiceRecorder::openInput = nullptr;
    }

    void silentClipIsWrittenAndMeasured() {
        const QString path = dir.filePath(QStringLiteral("silence.m4a"));
        const AudioResult wrote = AudioFile::writeSilentM4a(path, 1.5);
        QVERIFY2(wrote.ok, qPrintable(wrote.error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.read(12).mid(4, 4), QByteArray("ftyp")); // an MPEG-4 container
        const auto seconds = AudioFile::duration(path);
        QVERIFY(seconds);
        QVERIFY2(std::abs(*seconds - 1.5) < 0.05, qPrintable(QString::number(*seconds)));

        QVERIFY(!AudioFile::duration(dir.filePath(QStringLiteral("missing.m4a"))));
        const QString junk = dir.filePath(QStringLiteral("junk.m4a"));
        QFile junkFile(junk);
        QVERIFY(junkFile.open(QIODevice::WriteOnly));
        junkFile.write("not audio at all");
        junkFile.close();
        QVERIFY(!AudioFile::duration(junk));
    }

    void conversionWritesSixteenKilohertzMonoWave() {
        const QString source = dir.filePath(QStringLiteral("clip.m4a"));
        QVERIFY(AudioFile::writeSilentM4a(source, 2.0).ok);
        const QString wav = dir.filePath(QStringLiteral("clip-16k.wav"));
        const AudioResult converted = AudioFile::convertToWav16kMono(source, wav, 60);
        QVERIFY2(converted.ok, qPrintable(converted.error));
        QFile file(wav);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray header = file.read(44);
        QCOMPARE(header.left(4), QByteArray("RIFF"));
        QCOMPARE(header.mid(8, 4), QByteArray("WAVE"));
        QCOMPARE(qFromLittleEndian<quint16>(header.constData() + 20), quint16(1)); // PCM
        QCOMPARE(qFromLittleEndian<quint16>(header.constData() + 22), quint16(1)); // one channel
        QCOMPARE(qFromLittleEndian<quint32>(header.constData() + 24), quint32(16000));
        QCOMPARE(qFromLittleEndian<quint16>(header.constData() + 34), quint16(16));
        const double seconds = double(file.size() - 44) / (16000 * 2);
        QVERIFY2(std::abs(seconds - 2.0) < 0.1, qPrintable(QString::number(seconds)));

        // The output is never the input, and a file that is not audio fails without leaving output.
        QVERIFY(!AudioFile::convertToWav16kMono(source, source, 60).ok);
        QVERIFY(QFile::exists(source));
        const QString bad = dir.filePath(QStringLiteral("bad.m4a"));
        QFile badFile(bad);
        QVERIFY(badFile.open(QIODevice::WriteOnly));
        badFile.write(QByteArray(4096, 'x'));
        badFile.close();
        QVERIFY(!AudioFile::convertToWav16kMono(bad, dir.filePath(QStringLiteral("bad.wav")), 60).ok);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("bad.wav"))));
    }

    // An input device may hand over chunks that end inside a frame; no sample is lost or misaligned.
    void chunksSplitInsideFramesKeepEverySample() {
        const QString path = dir.filePath(QStringLiteral("split.m4a"));
        AacWriter writer;
        QVERIFY(writer.open(path, 44100, 2, PcmFormat::int16).ok);
        QByteArray pcm;
        for (int i = 0; i < 44100; ++i) {
            const qint16 sample = qint16(6000 * std::sin(2 * M_PI * 440 * i / 44100.0));
            pcm.append(reinterpret_cast<const char*>(&sample), 2);
            pcm.append(reinterpret_cast<const char*>(&sample), 2);
        }
        for (qsizetype at = 0; at < pcm.size(); at += 7)
            QVERIFY(writer.write(pcm.constData() + at, std::min<qsizetype>(7, pcm.size() - at)).ok);
        const AudioResult finished = writer.finish();
        QVERIFY2(finished.ok, qPrintable(finished.error));
        const auto seconds = AudioFile::duration(path);
        QVERIFY(seconds);
        QVERIFY2(std::abs(*seconds - 1.0) < 0.05, qPrintable(QString::number(*seconds)));
    }

    // On Debian's sound server: without an input, a start is a clean failure; with one (a null source), it
    // records; when that input is taken away during a recording, the owner is told while the recording is
    // still held, and a stop then keeps what was heard.
    void theSoundServersInputRecords() {
        SKIP_UNDER_THREAD_SANITIZER("starts Debian's sound server and pactl, programs of its own");
        AudioInputs::retrySeconds = 0.2;
        SoundServer server(dir.path());
        std::optional<QString> error = server.start();
        QVERIFY2(!error, qPrintable(error.value_or(QString())));
        QVERIFY(server.addOutput(QStringLiteral("speakers"))); // its monitor is no microphone
        QVERIFY(Dispatch::runLoopUntil([] { return AudioInputs::instance()->answered(); }, 20));
        QVERIFY(!VoiceRecorder::hasInput());
        VoiceRecorder recorder;
        const QString path = dir.filePath(QStringLiteral("mic.m4a"));
        std::optional<bool> began;
        recorder.start(path, [&](bool ok) { began = ok; });
        QCOMPARE(began, false);
        QVERIFY(recorder.lackedInput);
        QVERIFY(!recorder.isRecording());
        QVERIFY(!QFile::exists(path));
        QVERIFY(!recorder.stop());
        QVERIFY(logText().contains("recorder: no audio input device"));

        const std::optional<QString> mic = server.addInput(QStringLiteral("mic"));
        QVERIFY(mic);
        QVERIFY(Dispatch::runLoopUntil([] { return VoiceRecorder::hasInput(); }, 20));
        began.reset();
        recorder.start(path, [&](bool ok) { began = ok; });
        QVERIFY2(began == true, qPrintable(logText()));
        QVERIFY(!recorder.lackedInput);
        Dispatch::runLoopFor(1.0);
        QCOMPARE(recorder.stop(), path);
        const auto seconds = AudioFile::duration(path);
        QVERIFY(seconds);
        QVERIFY2(*seconds > 0.5, qPrintable(QString::number(*seconds)));

        std::optional<QString> kept;
        recorder.onInputGone = [&] { kept = recorder.stop(); };
        began.reset();
        recorder.start(path, [&](bool ok) { began = ok; });
        QVERIFY(began == true);
        QVERIFY(Dispatch::runLoopUntil([&] { return recorder.elapsed() >= 0.6; }, 20));
        QVERIFY(server.remove(*mic));
        QVERIFY(Dispatch::runLoopUntil([&] { return kept.has_value(); }, 20));
        QCOMPARE(*kept, path);
        QVERIFY(!recorder.isRecording());
        QVERIFY(AudioFile::duration(path).value_or(0) >= 0.5);
        QVERIFY(Dispatch::runLoopUntil([] { return !VoiceRecorder::hasInput(); }, 20));
    }

    // A server that does not answer while a recording starts (stopped, as one busy with a headset changing
    // its profile): the start is given up, and once the server goes on, the stream it was making is no
    // recording left open; the next start records.
    void aStartGivenUpLeavesNoStream() {
        SKIP_UNDER_THREAD_SANITIZER("starts Debian's sound server and pactl, programs of its own");
        AudioInputs::retrySeconds = 0.2;
        SoundServer server(dir.path());
        const std::optional<QString> error = server.start();
        QVERIFY2(!error, qPrintable(error.value_or(QString())));
        QVERIFY(server.addInput(QStringLiteral("mic")));
        QVERIFY(Dispatch::runLoopUntil([] { return VoiceRecorder::hasInput(); }, 20));
        // How many recording streams the server holds; -1 when it cannot tell.
        const auto streams = [] {
            const std::optional<QString> listed = SoundServer::pactl(
                {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
            return listed ? listed->split(QLatin1Char('\n'), Qt::SkipEmptyParts).size() : -1;
        };

        VoiceRecorder recorder;
        const QString path = dir.filePath(QStringLiteral("slow.m4a"));
        std::optional<bool> began;
        QVERIFY(server.pause());
        recorder.start(path, [&](bool ok) { began = ok; });
        QCOMPARE(began, false);
        QVERIFY(!recorder.isRecording() && !recorder.lackedInput);
        QVERIFY(logText().contains("recorder: audio input did not answer"));
        QVERIFY(!QFile::exists(path));
        QVERIFY(server.resume());

        // The server takes a connection's requests in order: once the next start runs, the stream given up
        // has been made, and only the new one may stay.
        began.reset();
        recorder.start(path, [&](bool ok) { began = ok; });
        QVERIFY2(began == true, qPrintable(logText()));
        QVERIFY(Dispatch::runLoopUntil([&] { return streams() == 1; }, 20));
        QVERIFY(Dispatch::runLoopUntil([&] { return recorder.elapsed() >= 0.4; }, 20));
        QCOMPARE(recorder.stop(), path);
        QVERIFY(Dispatch::runLoopUntil([&] { return streams() == 0; }, 20));
    }

    void idleRecorderDoesNothing() {
        VoiceRecorder recorder;
        QCOMPARE(recorder.elapsed(), 0.0);
        QVERIFY(!recorder.isRecording());
        QVERIFY(!recorder.stop());
        recorder.cancel();
        QVERIFY(!logText().contains("recorder:"));
    }

    void recordingIsKeptOrDiscardedByLength() {
        useFakeMic();
        VoiceRecorder recorder;
        const QString path = dir.filePath(QStringLiteral("음성.m4a"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an earlier file in the way");
        old.close();

        bool began = false;
        recorder.start(path, [&](bool ok) { began = ok; });
        QVERIFY(began);
        QVERIFY(recorder.isRecording());
        Dispatch::runLoopFor(0.6);
        QVERIFY(recorder.elapsed() >= 0.5);
        const auto kept = recorder.stop();
        QCOMPARE(kept, path);
        QVERIFY(!recorder.isRecording());
        const auto seconds = AudioFile::duration(path);
        QVERIFY(seconds);
        QVERIFY2(*seconds > 0.3 && *seconds < 1.5, qPrintable(QString::number(*seconds)));

        recorder.start(path, [](bool) {});
        Dispatch::runLoopFor(0.1);
        QVERIFY(!recorder.stop());
        QVERIFY(!QFile::exists(path));

        recorder.start(path, [](bool) {});
        Dispatch::runLoopFor(0.4);
        recorder.cancel();
        QVERIFY(!QFile::exists(path));
        const QString text = logText();
        QVERIFY2(text.contains("recorder: start 음성.m4a"), qPrintable(text));
        QVERIFY(text.contains("recorder: cancel"));
        QVERIFY(text.contains(QRegularExpression("recorder: stop 0\\.[0-9]s")));
    }

    void timeLimitStopsAndKeepsTheRecording() {
        useFakeMic();
        VoiceRecorder recorder;
        recorder.limitSeconds = 0.5;
        const QString path = dir.filePath(QStringLiteral("limit.m4a"));
        std::optional<QString> saved;
        int autoStops = 0;
        double reachedAt = 0;
        recorder.onAutoStop = [&] {
            ++autoStops;
            QVERIFY(recorder.isRecording()); // still held, so stop() measures it
            reachedAt = recorder.elapsed();
            saved = recorder.stop();
        };
        recorder.start(path, [](bool) {});
        // A coarse timer may end a minute on the whole second before it: the limit's timer is precise.
        const auto* limit = recorder.findChild<QTimer*>();
        QVERIFY(limit && limit->isActive());
        QCOMPARE(limit->timerType(), Qt::PreciseTimer);
        QVERIFY(Dispatch::runLoopUntil([&] { return autoStops > 0; }, 5));
        QCOMPARE(autoStops, 1);
        QCOMPARE(saved, path);
        QVERIFY(!recorder.isRecording());
        QVERIFY(AudioFile::duration(path).value_or(0) > 0.3);
        // Never short of the limit (the clock counts whole milliseconds).
        QVERIFY2(reachedAt >= 0.499, qPrintable(QString::number(reachedAt)));
        const QString text = logText();
        QVERIFY2(text.contains("recorder: auto-stop at 0s ok=true"), qPrintable(text));
        QVERIFY2(text.contains(QRegularExpression("recorder: stop 0\\.[56]s")), qPrintable(text));

        // Without a handler the recording is still forgotten and its file complete.
        VoiceRecorder plain;
        plain.limitSeconds = 0.4;
        const QString other = dir.filePath(QStringLiteral("limit2.m4a"));
        plain.start(other, [](bool) {});
        QVERIFY(Dispatch::runLoopUntil([&] { return !plain.isRecording(); }, 5));
        QVERIFY(!plain.stop());
        QVERIFY(AudioFile::duration(other).value_or(0) > 0.2);
    }

    // While a recording runs, this program holds the sound server's shared memory, and a descriptor of its
    // own that is not close-on-exec: neither reaches a program it starts, whichever way it starts it.
    void startedProgramsHoldNothingOfOurs_data() {
        QTest::addColumn<bool>("closeRange");
        QTest::newRow("close_range") << true;
        QTest::newRow("without close_range") << false;
    }
    void startedProgramsHoldNothingOfOurs() {
        SKIP_UNDER_THREAD_SANITIZER("starts Debian's sound server and programs of its own");
        QFETCH(bool, closeRange);
        SoundServer server(dir.path());
        const std::optional<QString> error = server.start();
        QVERIFY2(!error, qPrintable(error.value_or(QString())));
        QVERIFY(server.addInput(QStringLiteral("mic")));
        QVERIFY(Dispatch::runLoopUntil([] { return VoiceRecorder::hasInput(); }, 20));
        VoiceRecorder recorder;
        std::optional<bool> began;
        recorder.start(dir.filePath(QStringLiteral("held.m4a")), [&](bool ok) { began = ok; });
        QVERIFY2(began == true, qPrintable(logText()));
        const int leaked = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(leaked > 2);
        const QString listing = dir.filePath(QStringLiteral("fds-%1").arg(logNumber));
        const auto own = [] {
            QStringList inherited;
            for (int fd = 3; fd < 4096; ++fd) {
                char target[4096];
                const ssize_t n =
                    ::readlink(qPrintable("/proc/self/fd/" + QString::number(fd)), target, 4096);
                if (n > 0 && ::fcntl(fd, F_GETFD) == 0)
                    inherited << QString::number(fd) + " " + QString::fromUtf8(target, n);
            }
            return inherited.join(", ");
        };
        QVERIFY2(own().contains("/memfd:pulseaudio"), qPrintable(own()));

        ChildProcess::kernelClosesRanges = closeRange;
        const auto restore = qScopeGuard([&] {
            ChildProcess::kernelClosesRanges = true;
            ::close(leaked);
            recorder.stop();
        });
        // A transcription tool, which ends with the program; any other program; one started detached.
        QCOMPARE(Transcriber::run(ORVALIN_FD_LIST, {listing}).out, "listed\n");
        QCOMPARE(ChildProcess::run(ORVALIN_FD_LIST, {listing}, 10).out, "listed\n");
        QCOMPARE(ChildProcess::startDetached(ORVALIN_FD_LIST, {listing}), std::nullopt);
        const auto listed = [&] {
            return QString::fromUtf8(readAll(listing))
                .count(QRegularExpression("^0 ", QRegularExpression::MultilineOption));
        };
        QVERIFY(Dispatch::runLoopUntil([&] { return listed() == 3; }, 20));
        QCOMPARE(beyondTheFirstThree(listing), QStringList());
        QVERIFY(recorder.isRecording());
    }

    void unwritableTargetFailsToBegin() {
        useFakeMic();
        VoiceRecorder recorder;
        bool began = true;
        recorder.start(dir.filePath(QStringLiteral("no/such/folder/x.m4a")), [&](bool ok) { began = ok; });
        QVERIFY(!began);
        QVERIFY(!recorder.isRecording());
    }

private:
    QTemporaryDir dir;
    int logNumber = 0;
};

QTEST_GUILESS_MAIN(TestVoice)
#include "tst_voice.moc"
