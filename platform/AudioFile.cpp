/*
 * Turns audio into other audio through FFmpeg: it encodes PCM into AAC inside an MP4 ("ipod")
 * file, decodes any readable file into interleaved 16-bit samples, measures lengths and converts
 * to 16 kHz mono WAV. AacWriter keeps its FFmpeg objects in State: write resamples each chunk to
 * mono planar float, queues it in a FIFO, and encodeFrames cuts encoder-sized frames that
 * drainPackets hands to the muxer. Decoder serves both convertToWav16kMono and PcmReader: open,
 * then run or pump hand samples to a sink, and seek repositions by decoded time stamps. A
 * Deadline, polled both by FFmpeg's interrupt callback and by pump, bounds each call; open must
 * succeed before write, finish, seek or read.
 */
#include "platform/AudioFile.h"

#include "platform/FileRead.h"

#include <QFile>
#include <QFileInfo>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// FFmpeg's own chatter (encoder statistics) stays off the terminal; failures come back as values.
void quietLibraries() {
    // The static's initializer runs once per process, and C++ makes that first call thread-safe;
    // the log level is global, so every FFmpeg user in the process goes quiet.
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
}

// The zeroed buffer keeps the text terminated whatever av_strerror writes.
QString avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// Each PcmFormat maps to FFmpeg's packed (interleaved) format of that type; the last return is
// reached only by a value outside the enum.
AVSampleFormat avFormat(PcmFormat format) {
    switch (format) {
    case PcmFormat::uint8:
        return AV_SAMPLE_FMT_U8;
    case PcmFormat::int16:
        return AV_SAMPLE_FMT_S16;
    case PcmFormat::int32:
        return AV_SAMPLE_FMT_S32;
    case PcmFormat::float32:
        return AV_SAMPLE_FMT_FLT;
    }
    return AV_SAMPLE_FMT_S16;
}

} // namespace

// Everything one open writer needs; AacWriter holds it in d only once open has fully succeeded, so
// a null d means closed. bytesPerInputFrame is one sample of every channel, e.g. 2 bytes × 2
// channels = 4 for int16 stereo.
struct AacWriter::State {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int inputChannels = 1;
    int bytesPerInputFrame = 2;
    int64_t pts = 0;
    bool headerWritten = false;
    std::vector<char> partial; // bytes of an input frame split across writes

    // Each free function here accepts a null pointer, so a State abandoned halfway through open is
    // released whole; the output's I/O is closed before the context that holds it is freed.
    ~State() {
        if (format && format->pb)
            avio_closep(&format->pb);
        avformat_free_context(format);
        avcodec_free_context(&codec);
        swr_free(&resampler);
        if (fifo)
            av_audio_fifo_free(fifo);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    // Takes every packet the encoder has ready: EAGAIN (it wants more input) and EOF (after a
    // flush) both end the loop as success. Time stamps go from the codec's 1/rate to the stream's
    // time base, which the muxer may have changed when writing the header.
    AudioResult drainPackets() {
        for (;;) {
            const int got = avcodec_receive_packet(codec, packet);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return {};
            if (got < 0)
                return AudioResult::failure("encode: " + avError(got));
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            const int written = av_interleaved_write_frame(format, packet);
            if (written < 0)
                return AudioResult::failure("write: " + avError(written));
        }
    }

    // The encoder takes frames of its frame_size, 1024 when it gives none. Without flushAll only
    // whole frames leave the FIFO: with 2500 samples queued, two frames of 1024 go and 452 wait;
    // with flushAll a third frame of 452 follows. pts counts samples, so it is already in the
    // codec's 1/rate time base.
    AudioResult encodeFrames(bool flushAll) {
        const int frameSize = codec->frame_size > 0 ? codec->frame_size : 1024;
        while (av_audio_fifo_size(fifo) >= frameSize || (flushAll && av_audio_fifo_size(fifo) > 0)) {
            const int count = std::min(frameSize, av_audio_fifo_size(fifo));
            // Unref drops the previous frame's buffer before a fresh one is allocated, so data the
            // encoder may still reference is never overwritten.
            av_frame_unref(frame);
            frame->nb_samples = count;
            frame->format = codec->sample_fmt;
            frame->sample_rate = codec->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
            if (int made = av_frame_get_buffer(frame, 0); made < 0)
                return AudioResult::failure("frame: " + avError(made));
            if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), count) < count)
                return AudioResult::failure(QStringLiteral("fifo read"));
            frame->pts = pts;
            pts += count;
            if (int sent = avcodec_send_frame(codec, frame); sent < 0)
                return AudioResult::failure("encode: " + avError(sent));
            if (AudioResult r = drainPackets(); !r.ok)
                return r;
        }
        return {};
    }
};

AacWriter::AacWriter() = default;
AacWriter::~AacWriter() = default;

bool AacWriter::isOpen() const {
    return d != nullptr;
}

// Drops any earlier state without finishing it, then checks every number. Output is always mono
// planar float at settings.sampleRate, whatever the input, and the resampler does the rate, format
// and downmix. Every early return frees the half-built state through the unique_ptr.
AudioResult AacWriter::open(const QString& path, int inputRate, int inputChannels, PcmFormat format,
                            AacSettings settings) {
    quietLibraries();
    d.reset();
    const int rate = settings.sampleRate;
    if (inputRate <= 0 || inputChannels <= 0 || rate <= 0 || settings.bitRate <= 0)
        return AudioResult::failure(QStringLiteral("unsupported input format"));
    auto state = std::make_unique<State>();
    const QByteArray file = QFile::encodeName(path);
    int rc = avformat_alloc_output_context2(&state->format, nullptr, "ipod", file.constData());
    if (rc < 0 || !state->format)
        return AudioResult::failure("container: " + avError(rc));
    const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
    if (!encoder)
        return AudioResult::failure(QStringLiteral("no aac encoder"));
    state->codec = avcodec_alloc_context3(encoder);
    state->codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    state->codec->sample_rate = rate;
    state->codec->bit_rate = settings.bitRate;
    av_channel_layout_default(&state->codec->ch_layout, 1);
    state->codec->time_base = AVRational{1, rate};
    // Containers that want codec headers out of band need this flag before avcodec_open2, which
    // then fills the codec's extradata.
    if (state->format->oformat->flags & AVFMT_GLOBALHEADER)
        state->codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(state->codec, encoder, nullptr)) < 0)
        return AudioResult::failure("aac encoder: " + avError(rc));
    state->stream = avformat_new_stream(state->format, nullptr);
    if (!state->stream)
        return AudioResult::failure(QStringLiteral("no stream"));
    state->stream->time_base = state->codec->time_base;
    // Copied after avcodec_open2 so the stream's parameters carry what opening the encoder
    // produced.
    avcodec_parameters_from_context(state->stream->codecpar, state->codec);

    AVChannelLayout inLayout;
    av_channel_layout_default(&inLayout, inputChannels);
    // From the caller's packed format, channel count and rate to the encoder's mono planar float
    // at its rate.
    rc = swr_alloc_set_opts2(&state->resampler, &state->codec->ch_layout, AV_SAMPLE_FMT_FLTP, rate, &inLayout,
                             avFormat(format), inputRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (rc < 0 || swr_init(state->resampler) < 0)
        return AudioResult::failure(QStringLiteral("resampler"));
    // Starts with room for one second of samples; av_audio_fifo_write grows it when more are
    // queued.
    state->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, rate);
    state->frame = av_frame_alloc();
    state->packet = av_packet_alloc();
    state->inputChannels = inputChannels;
    // For example float32 stereo: 4 bytes × 2 channels = 8 bytes a frame.
    state->bytesPerInputFrame = av_get_bytes_per_sample(avFormat(format)) * inputChannels;

    // The file is created only here, after every check has passed, so an earlier failure leaves
    // nothing on disk.
    if ((rc = avio_open(&state->format->pb, file.constData(), AVIO_FLAG_WRITE)) < 0)
        return AudioResult::failure("open: " + avError(rc));
    if ((rc = avformat_write_header(state->format, nullptr)) < 0) {
        avio_closep(&state->format->pb);
        QFile::remove(path);
        return AudioResult::failure("header: " + avError(rc));
    }
    state->headerWritten = true;
    d = std::move(state);
    return {};
}

// Bytes that do not fill a whole input frame wait in partial. With 4-byte frames, a 10-byte chunk
// gives 2 frames and keeps 2 bytes; a following 6-byte chunk makes 8 bytes, 2 more frames.
AudioResult AacWriter::write(const char* pcm, qint64 bytes) {
    if (!d)
        return AudioResult::failure(QStringLiteral("not open"));
    if (bytes <= 0)
        return {};
    // A chunk may end inside a frame: keep those bytes for the next one, so the frames stay aligned.
    std::vector<char>& partial = d->partial;
    if (!partial.empty()) {
        partial.insert(partial.end(), pcm, pcm + bytes);
        pcm = partial.data();
        bytes = qint64(partial.size());
    }
    const int inFrames = int(bytes / d->bytesPerInputFrame);
    const qint64 used = qint64(inFrames) * d->bytesPerInputFrame;
    // Copied out before partial is replaced below, because pcm may point into partial's own
    // storage.
    std::vector<char> rest(pcm + used, pcm + bytes);
    if (inFrames <= 0) {
        partial = std::move(rest);
        return {};
    }
    // An upper bound that includes what the resampler still buffers; at least one element so the
    // buffer has storage.
    const int outMax = swr_get_out_samples(d->resampler, inFrames);
    std::vector<float> converted(size_t(std::max(outMax, 1)));
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(converted.data())};
    // One plane, because every input format is packed.
    const uint8_t* inPlanes[1] = {reinterpret_cast<const uint8_t*>(pcm)};
    const int made = swr_convert(d->resampler, outPlanes, outMax, inPlanes, inFrames);
    partial = std::move(rest);
    if (made < 0)
        return AudioResult::failure("resample: " + avError(made));
    if (made > 0 && av_audio_fifo_write(d->fifo, reinterpret_cast<void**>(outPlanes), made) < made)
        return AudioResult::failure(QStringLiteral("fifo write"));
    // Only whole encoder frames go now; the rest stays queued until more input or finish.
    return d->encodeFrames(false);
}

// Moving the state out closes the writer whatever happens, and its destructor frees everything on
// return. The trailer is written and the file closed even after a failed flush; the first error is
// the one returned.
AudioResult AacWriter::finish() {
    if (!d)
        return AudioResult::failure(QStringLiteral("not open"));
    std::unique_ptr<State> state = std::move(d);
    // What the resampler still holds, then every sample left, then the encoder's own delay.
    const int tail = swr_get_out_samples(state->resampler, 0);
    if (tail > 0) {
        std::vector<float> rest(static_cast<size_t>(tail));
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(rest.data())};
        const int made = swr_convert(state->resampler, outPlanes, tail, nullptr, 0);
        if (made > 0)
            av_audio_fifo_write(state->fifo, reinterpret_cast<void**>(outPlanes), made);
    }
    AudioResult result = state->encodeFrames(true);
    if (result.ok) {
        // A null frame puts the encoder into draining, so drainPackets stops at AVERROR_EOF once
        // its delayed packets are out.
        avcodec_send_frame(state->codec, nullptr);
        result = state->drainPackets();
    }
    const int trailer = av_write_trailer(state->format);
    if (result.ok && trailer < 0)
        result = AudioResult::failure("trailer: " + avError(trailer));
    const int closed = avio_closep(&state->format->pb);
    if (result.ok && closed < 0)
        result = AudioResult::failure("close: " + avError(closed));
    return result;
}

namespace {

// endMicros is on av_gettime_relative's monotonic microsecond clock; cancelled may be null, and
// then only time counts.
struct Deadline {
    int64_t endMicros = 0;
    const std::atomic<bool>* cancelled = nullptr; // the caller no longer wants the result
    bool passed() const { return av_gettime_relative() > endMicros || (cancelled && cancelled->load()); }
};

// FFmpeg polls this during blocking I/O and aborts the operation when it answers nonzero.
int interruptAtDeadline(void* opaque) {
    return static_cast<Deadline*>(opaque)->passed() ? 1 : 0;
}

// Reads the audio of a file as interleaved 16-bit samples, at a rate and channel count of the caller's or the
// file's own (more than two channels become two). Only a regular file, opened without blocking: a FIFO or a
// device in its place would hold the reader for good. The library reads the very file opened here, through
// the descriptor's own name.
// The recording's length as the container gives it, else as its audio stream does; none when neither says.
std::optional<double> containerSeconds(const AVFormatContext* format, int stream) {
    // The container's duration is in AV_TIME_BASE units (microseconds); the stream's is in its own
    // time base, e.g. 441000 at 1/44100 is 10 seconds.
    if (format->duration != AV_NOPTS_VALUE && format->duration >= 0)
        return double(format->duration) / AV_TIME_BASE;
    const AVStream* audio = format->streams[stream];
    if (audio->duration != AV_NOPTS_VALUE && audio->duration >= 0)
        return double(audio->duration) * av_q2d(audio->time_base);
    return std::nullopt;
}

// Owns the descriptor and every FFmpeg object; its destructor frees whatever open got to. Its
// packet and frame exist from construction, so pump may run straight after open.
class Decoder {
public:
    ~Decoder() {
        avformat_close_input(&in);
        avcodec_free_context(&decoder);
        swr_free(&resampler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        if (fd >= 0)
            ::close(fd);
    }

    // rate and channels 0: the file's own.
    AudioResult open(const QString& input, Deadline* deadline, int outRate, int outChannels) {
        // Only a pointer: the Deadline must outlive the decoder, and its owner may move endMicros
        // between calls.
        this->deadline = deadline;
        QString why;
        // The descriptor stays open until the destructor, since the /proc path below names the
        // file only while it is.
        fd = FileRead::openRegular(input, O_RDONLY, &why);
        if (fd < 0)
            return AudioResult::failure("open: " + why);
        const QByteArray inFile = "/proc/self/fd/" + QByteArray::number(fd);
        in = avformat_alloc_context();
        // Installed before avformat_open_input, so probing the file is bounded too.
        in->interrupt_callback = AVIOInterruptCB{interruptAtDeadline, deadline};
        if (int rc = avformat_open_input(&in, inFile.constData(), nullptr, nullptr); rc < 0)
            return AudioResult::failure("open: " + avError(rc));
        if (int rc = avformat_find_stream_info(in, nullptr); rc < 0)
            return AudioResult::failure("stream info: " + avError(rc));
        const AVCodec* codec = nullptr;
        streamIndex = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (streamIndex < 0 || !codec)
            return AudioResult::failure(QStringLiteral("no audio stream"));
        decoder = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoder, in->streams[streamIndex]->codecpar);
        // Only a positive start is taken; a missing or negative one leaves origin at 0.
        if (const int64_t first = in->streams[streamIndex]->start_time; first != AV_NOPTS_VALUE && first > 0)
            origin = first;
        if (int rc = avcodec_open2(decoder, codec, nullptr); rc < 0)
            return AudioResult::failure("decoder: " + avError(rc));

        AVChannelLayout inLayout;
        // A layout with no known order becomes the default layout for its count, and a count of 0
        // becomes mono.
        if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || decoder->ch_layout.nb_channels <= 0)
            av_channel_layout_default(&inLayout, std::max(1, decoder->ch_layout.nb_channels));
        else
            av_channel_layout_copy(&inLayout, &decoder->ch_layout);
        // With 0 for both, a 6-channel file at 48 kHz comes out at 48000 Hz in 2 channels. A file
        // that reports no rate leaves rc at -1 and fails as "resampler".
        rate = outRate > 0 ? outRate : decoder->sample_rate;
        channels = outChannels > 0 ? outChannels : std::min(inLayout.nb_channels, 2);
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, channels);
        int rc = -1;
        if (rate > 0)
            rc = swr_alloc_set_opts2(&resampler, &outLayout, AV_SAMPLE_FMT_S16, rate, &inLayout,
                                     decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        if (rc < 0 || swr_init(resampler) < 0)
            return AudioResult::failure(QStringLiteral("resampler"));
        return {};
    }

    using Sink = std::function<int(const int16_t* samples, int frames)>;

    // Hands every piece of samples to sink (which answers a negative FFmpeg error to give up), the
    // resampler's tail last.
    AudioResult run(const Sink& sink) {
        int rc = 0;
        while ((rc = pump(sink)) > 0) {
        }
        // 0 from pump means the end was handed on whole; any negative becomes a text through
        // failure.
        return rc == 0 ? AudioResult{} : failure(rc);
    }

    // Decodes the next packet of the stream and hands on what it gives: 1 when a packet was read, 0 once the
    // end has been handed on (the decoder's and the resampler's tails included), else a negative error.
    int pump(const Sink& sink) {
        // Once the end is handed on, pumps return 0 without reading until seek clears this.
        if (finished)
            return 0;
        for (;;) {
            // Checked before every read besides the I/O callback, so decoding that does no waiting
            // still stops at the deadline or on cancellation.
            if (deadline->passed())
                return AVERROR_EXIT;
            int rc = av_read_frame(in, packet);
            if (rc == AVERROR_EOF) {
                finished = true;
                // A null packet drains the decoder; convert with no input then takes the
                // resampler's tail. The min turns any positive answer into 0, the end.
                avcodec_send_packet(decoder, nullptr);
                if ((rc = receiveAll(sink)) < 0)
                    return rc;
                return std::min(convert(nullptr, 0, sink), 0);
            }
            if (rc < 0)
                return rc;
            // Packets of other streams are dropped without decoding.
            if (packet->stream_index != streamIndex) {
                av_packet_unref(packet);
                continue;
            }
            rc = avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
            if (rc >= 0)
                rc = receiveAll(sink);
            // A damaged packet is skipped: reading goes on with the next one.
            if (rc < 0 && rc != AVERROR_INVALIDDATA)
                return rc;
            return 1;
        }
    }

    // The next pump hands on samples from that output frame. The file is read from a little earlier, so the
    // decoder has what comes before (an AAC frame overlaps the one before it); the frames before are dropped,
    // placed by the decoded frames' time stamps.
    AudioResult seek(qint64 frame) {
        // For frame 48000 at 48000 Hz, reading aims at 1.0 − 0.2 = 0.8 s; with a 1/1000 time base
        // that is origin + 800.
        const AVStream* stream = in->streams[streamIndex];
        const double seconds = std::max(double(frame) / rate - 0.2, 0.0);
        const int64_t ts = origin + int64_t(std::llround(seconds / av_q2d(stream->time_base)));
        // The maximum equals the target, so the seek lands at or before it; av_seek_frame backward
        // is tried when that fails.
        int rc = avformat_seek_file(in, streamIndex, INT64_MIN, ts, ts, 0);
        if (rc < 0)
            rc = av_seek_frame(in, streamIndex, ts, AVSEEK_FLAG_BACKWARD);
        if (rc < 0)
            return AudioResult::failure("seek: " + avError(rc));
        avcodec_flush_buffers(decoder);
        if (swr_init(resampler) < 0) // drops what it held
            return AudioResult::failure(QStringLiteral("resampler"));
        // placed false makes the next decoded frame's time stamp set cursor; frame stays as the
        // cursor when that frame carries none.
        finished = false;
        placed = false;
        cursor = frame;
        skipTo = frame;
        return {};
    }

    // The deadline or cancellation is reported first, then a sink that refused, else the decoder's
    // error.
    AudioResult failure(int rc) const {
        if (deadline->passed())
            return AudioResult::failure(QStringLiteral("timeout"));
        if (sinkFailed)
            return AudioResult::failure("write: " + avError(rc));
        return AudioResult::failure("decode: " + avError(rc));
    }

    // 0 when neither the container nor the stream gives a length.
    double seconds() const { return containerSeconds(in, streamIndex).value_or(0); }

    // The output rate and channel count, set by open.
    int rate = 0;
    int channels = 0;

private:
    // Returns the sink's answer, 0 when everything was dropped or nothing came, or swr_convert's
    // error. With skipTo 48000, cursor 47500 and 1024 frames made, 500 are dropped and 524 handed
    // on from 500 × channels samples in.
    int convert(const uint8_t** data, int count, const Sink& sink) {
        const int outMax = swr_get_out_samples(resampler, count);
        if (outMax <= 0)
            return 0;
        // One interleaved 16-bit plane, reused between calls and grown to the largest need.
        samples.resize(size_t(outMax) * size_t(channels));
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(samples.data())};
        const int made = swr_convert(resampler, outPlanes, outMax, data, count);
        if (made <= 0)
            return made;
        const qint64 from = cursor;
        cursor += made;
        const int skip = int(std::clamp<qint64>(skipTo - from, 0, made));
        if (skip == made)
            return 0;
        const int handed = sink(samples.data() + qsizetype(skip) * channels, made - skip);
        // Lets failure tell a sink's refusal from a decoding error.
        sinkFailed = handed < 0;
        return handed;
    }

    // Takes every frame the decoder has ready after a send; EAGAIN and EOF end the loop with 0.
    int receiveAll(const Sink& sink) {
        for (;;) {
            int got = avcodec_receive_frame(decoder, frame);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return 0;
            if (got < 0)
                return got;
            if (!placed) {
                // The first frame after a seek tells where the reading stands.
                placed = true;
                // The time stamp is in the stream's time base: ts = origin + 750 at 1/1000 and
                // 48000 Hz gives cursor 36000.
                const int64_t ts = frame->best_effort_timestamp;
                if (ts != AV_NOPTS_VALUE)
                    cursor = std::llround(double(ts - origin) * av_q2d(in->streams[streamIndex]->time_base) *
                                          rate);
            }
            // extended_data carries every plane, also for planar formats with more channels than
            // data holds.
            got = convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples, sink);
            av_frame_unref(frame);
            if (got < 0)
                return got;
        }
    }

    Deadline* deadline = nullptr;
    int fd = -1;
    AVFormatContext* in = nullptr;
    AVCodecContext* decoder = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int streamIndex = -1;
    int64_t origin = 0; // the stream's first time stamp
    std::vector<int16_t> samples;
    bool finished = false;
    // Reading from the start counts frames from 0, so no time stamp is needed.
    bool placed = true; // from the start, the frames are counted from 0
    qint64 cursor = 0;  // output frame of the next sample the resampler gives
    qint64 skipTo = 0;  // frames before it are dropped
    bool sinkFailed = false;
};

} // namespace

namespace AudioFile {

// Nothing when the file is not a regular file, cannot be opened, has no audio stream, gives no
// length, or the deadline passed while probing; the context and the descriptor are closed on every
// path.
std::optional<double> duration(const QString& path, double timeoutSeconds) {
    quietLibraries();
    // Only a regular file, opened without blocking: a FIFO or a device in its place would hold the caller
    // for good. The library reads the very file opened here, through the descriptor's own name.
    const int fd = FileRead::openRegular(path, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    const QByteArray file = "/proc/self/fd/" + QByteArray::number(fd);
    Deadline deadline{av_gettime_relative() + int64_t(timeoutSeconds * 1e6)};
    AVFormatContext* format = avformat_alloc_context();
    format->interrupt_callback = AVIOInterruptCB{interruptAtDeadline, &deadline};
    if (avformat_open_input(&format, file.constData(), nullptr, nullptr) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::optional<double> seconds;
    if (avformat_find_stream_info(format, nullptr) >= 0 && !deadline.passed()) {
        const int best = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (best >= 0)
            seconds = containerSeconds(format, best);
    }
    avformat_close_input(&format);
    ::close(fd);
    return seconds;
}

// The writer is fed at its own rate, mono int16, so the resampler changes only the sample format.
// 2.5 s at 44100 Hz is 110250 frames: two one-second chunks, then 22050 frames of 2 bytes each.
AudioResult writeSilentM4a(const QString& path, double seconds, AacSettings settings) {
    AacWriter writer;
    if (AudioResult opened = writer.open(path, settings.sampleRate, 1, PcmFormat::int16, settings);
        !opened.ok)
        return opened;
    const qint64 rate = settings.sampleRate;
    // Zero or negative seconds write a file with no samples; the count is capped at UINT32_MAX
    // frames.
    const qint64 frames = seconds > 0 ? qint64(std::min(seconds * double(rate), double(UINT32_MAX))) : 0;
    const std::vector<char> chunk(size_t(rate) * 2, 0); // one second of int16 silence
    for (qint64 left = frames; left > 0;) {
        const qint64 now = std::min<qint64>(left, rate);
        if (AudioResult wrote = writer.write(chunk.data(), now * 2); !wrote.ok) {
            // Closes the file and frees the writer; its result is dropped for the write's error.
            writer.finish();
            return wrote;
        }
        left -= now;
    }
    return writer.finish();
}

// Paths are compared once made absolute, without resolving links. The decoder opens first, so an
// unreadable input creates no output; after avio_open every failure removes the output.
AudioResult convertToWav16kMono(const QString& input, const QString& out, double timeoutSeconds) {
    quietLibraries();
    if (QFileInfo(input).absoluteFilePath() == QFileInfo(out).absoluteFilePath())
        return AudioResult::failure(QStringLiteral("output would replace the input"));
    Deadline deadline{av_gettime_relative() + int64_t(timeoutSeconds * 1e6)};
    constexpr int rate = 16000;
    Decoder decoder;
    if (AudioResult opened = decoder.open(input, &deadline, rate, 1); !opened.ok)
        return opened;
    const QByteArray outFile = QFile::encodeName(out);
    AVFormatContext* container = nullptr;
    // Holds a reference to container, so whatever avformat_alloc_output_context2 stores there is
    // freed on every return.
    const struct Output {
        AVFormatContext*& out;
        ~Output() {
            if (out && out->pb)
                avio_closep(&out->pb);
            avformat_free_context(out);
        }
    } held{container};
    int rc = avformat_alloc_output_context2(&container, nullptr, "wav", outFile.constData());
    if (rc < 0)
        return AudioResult::failure("container: " + avError(rc));
    AVChannelLayout mono;
    av_channel_layout_default(&mono, 1);
    AVStream* stream = avformat_new_stream(container, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    stream->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    stream->codecpar->sample_rate = rate;
    av_channel_layout_copy(&stream->codecpar->ch_layout, &mono);
    stream->codecpar->bits_per_coded_sample = 16;
    stream->codecpar->block_align = 2;
    // 16000 samples × 16 bits = 256000 bits a second for mono.
    stream->codecpar->bit_rate = rate * 16;
    stream->time_base = AVRational{1, rate};
    if ((rc = avio_open(&container->pb, outFile.constData(), AVIO_FLAG_WRITE)) < 0)
        return AudioResult::failure("open output: " + avError(rc));
    auto failOut = [&](QString why) {
        avio_closep(&container->pb);
        QFile::remove(out);
        return AudioResult::failure(std::move(why));
    };
    if ((rc = avformat_write_header(container, nullptr)) < 0)
        return failOut("header: " + avError(rc));

    int64_t pts = 0;
    // Each piece of samples becomes one packet of count × 2 bytes whose pts counts samples; the
    // muxer's answer goes back, so a negative one stops run as a write failure.
    const AudioResult decoded = decoder.run([&](const int16_t* samples, int count) {
        AVPacket* packet = av_packet_alloc();
        av_new_packet(packet, count * 2);
        memcpy(packet->data, samples, size_t(count) * 2);
        packet->pts = packet->dts = pts;
        packet->duration = count;
        packet->stream_index = stream->index;
        pts += count;
        av_packet_rescale_ts(packet, AVRational{1, rate}, stream->time_base);
        const int wrote = av_interleaved_write_frame(container, packet);
        av_packet_free(&packet);
        return wrote;
    });
    if (!decoded.ok)
        return failOut(decoded.error);
    if ((rc = av_write_trailer(container)) < 0)
        return failOut("trailer: " + avError(rc));
    // A failed close also removes the output; the guard then only frees the context.
    if ((rc = avio_closep(&container->pb)) < 0) {
        QFile::remove(out);
        return AudioResult::failure("close: " + avError(rc));
    }
    return {};
}

} // namespace AudioFile

// deadline is declared before decoder, so it is destroyed after the decoder that points at it.
// failed stays set after an error until seek.
struct PcmReader::State {
    Deadline deadline;
    double timeoutSeconds = 5;
    Decoder decoder;
    bool failed = false;

    // Restarts the window, so the timeout bounds each call rather than the whole reading.
    void renew() { deadline.endMicros = av_gettime_relative() + int64_t(timeoutSeconds * 1e6); }
};

PcmReader::PcmReader() = default;
PcmReader::~PcmReader() = default;

// Replaces any earlier reading; on failure d is reset, so the reader reads as closed and
// sampleRate gives 0. Rate and channels 0 keep the file's own, at most two channels.
AudioResult PcmReader::open(const QString& path, double timeoutSeconds, const std::atomic<bool>* cancelled) {
    quietLibraries();
    d = std::make_unique<State>();
    d->timeoutSeconds = timeoutSeconds;
    d->deadline.cancelled = cancelled;
    d->renew();
    AudioResult opened = d->decoder.open(path, &d->deadline, 0, 0);
    if (!opened.ok)
        d.reset();
    return opened;
}

int PcmReader::sampleRate() const {
    return d ? d->decoder.rate : 0;
}

int PcmReader::channels() const {
    return d ? d->decoder.channels : 0;
}

double PcmReader::seconds() const {
    return d ? d->decoder.seconds() : 0;
}

// A negative frame seeks to 0; clearing failed lets reading resume after an error.
AudioResult PcmReader::seek(qint64 frame) {
    if (!d)
        return AudioResult::failure(QStringLiteral("not open"));
    d->renew();
    d->failed = false;
    return d->decoder.seek(std::max<qint64>(frame, 0));
}

// Appends at least one packet's samples, or nothing at the end; returns frames, e.g. 2048 samples
// of stereo are 1024. After an error it removes what this call appended and stays at the end until
// seek.
qint64 PcmReader::read(std::vector<int16_t>& out, QString* why) {
    if (!d || d->failed)
        return 0;
    d->renew();
    const int channels = d->decoder.channels;
    const size_t before = out.size();
    const auto sink = [&out, channels](const int16_t* samples, int frames) {
        out.insert(out.end(), samples, samples + qsizetype(frames) * channels);
        return 0;
    };
    // A packet may give nothing yet (the decoder's delay, frames dropped after a seek).
    int rc = 0;
    // pump answers 1 for each packet read, even one that gave no samples, so reading goes on until
    // out grows.
    while ((rc = d->decoder.pump(sink)) > 0 && out.size() == before) {
    }
    if (rc < 0) {
        // Nothing more from here: read as the end.
        if (why)
            *why = d->decoder.failure(rc).error;
        d->failed = true;
        out.resize(before);
        return 0;
    }
    return qint64(out.size() - before) / channels;
}

