#pragma once
// Audio files through FFmpeg: mono AAC ".m4a" writing (native aac encoder, ipod muxer), durations read from
// the container, conversion to a 16 kHz mono 16-bit WAVE file for speech-to-text tools, and reading piece by
// piece from any place for playing.

#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

// Failures are values: ok, or a short reason.
struct AudioResult {
    bool ok = true;
    QString error;
    static AudioResult failure(QString why) { return {false, std::move(why)}; }
};

enum class PcmFormat { uint8, int16, int32, float32 };

// What the encoder writes: the recorder's rate and bit rate unless a caller asks for smaller files.
struct AacSettings {
    int sampleRate = 44100;
    int bitRate = 64000;
};

// Writes interleaved PCM as mono AAC (by default 44100 Hz, 64 kbit/s) into an ".m4a" file. Not
// thread-safe: one thread at a time.
class AacWriter {
public:
    AacWriter();
    ~AacWriter();
    AacWriter(const AacWriter&) = delete;
    AacWriter& operator=(const AacWriter&) = delete;

    // Replaces any file at path. The input's rate, channel count and sample format are converted.
    AudioResult open(const QString& path, int inputRate, int inputChannels, PcmFormat format,
                     AacSettings settings = {});
    AudioResult write(const char* pcm, qint64 bytes);
    // Flushes the encoder and writes the container's index; the file is complete afterwards.
    AudioResult finish();
    bool isOpen() const;

    static constexpr int outputRate = AacSettings{}.sampleRate;

private:
    struct State;
    std::unique_ptr<State> d;
};

namespace AudioFile {

// The length in seconds as the container gives it; none when the file cannot be read as audio, is no regular
// file, or is not read within the time given.
std::optional<double> duration(const QString& path, double timeoutSeconds = 5);
// A silent mono AAC recording of the given length: the sample rate times the seconds, truncated, in frames.
AudioResult writeSilentM4a(const QString& path, double seconds, AacSettings settings = {});
// Decodes any audio file and writes a WAVE file of 16-bit little-endian samples, 16000 Hz, one channel.
// Gives up after timeoutSeconds. out must not be the input.
AudioResult convertToWav16kMono(const QString& input, const QString& out, double timeoutSeconds);
} // namespace AudioFile

// Reads a recording a piece at a time, at its own rate, in one channel or two (more are mixed down to two),
// as interleaved 16-bit samples of the host's byte order, from its start or from any frame. What it holds
// does not grow with the recording's length. Not thread-safe: one thread at a time.
class PcmReader {
public:
    PcmReader();
    ~PcmReader();
    PcmReader(const PcmReader&) = delete;
    PcmReader& operator=(const PcmReader&) = delete;

    // Only a regular file that reads as audio; each call (this, seek, read) gives up after the seconds given
    // or once *cancelled turns true.
    AudioResult open(const QString& path, double timeoutSeconds,
                     const std::atomic<bool>* cancelled = nullptr);
    int sampleRate() const;
    int channels() const;
    // The length as the container gives it, 0 when it gives none.
    double seconds() const;
    // The next read starts at that frame.
    AudioResult seek(qint64 frame);
    // Appends the next piece (about one packet) to out and answers its frame count; 0 at the end of the
    // recording; a failure ends the reading as the end does.
    qint64 read(std::vector<int16_t>& out, QString* why = nullptr);

private:
    struct State;
    std::unique_ptr<State> d;
};
