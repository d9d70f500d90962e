#include "platform/AudioPlayback.h"

#include "platform/AudioFile.h"
#include "platform/Dispatch.h"

#include "platform/PulseStream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// How long one step of reading the file (opening it, a seek, a packet) may take before it counts as failed.
constexpr double stepSeconds = 10;
// What the server keeps queued ahead of what it plays: enough that a play on a busy machine, whose threads
// wait their turn, is not cut by gaps (each gap would split a sound in two).
constexpr pa_usec_t queuedMicros = 1000000;

} // namespace

// Everything here is shared with the server's thread and the reader: it is read and written under the loop's
// lock only. The server's callbacks run on its thread with the lock held.
struct AudioPlayback::Link {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool renewContext = false; // the server may still hold a stream that was given up: a connection anew
    pa_stream* stream = nullptr;
    AudioPlayback* owner = nullptr; // cleared when the player goes
    bool want = false;              // a play is asked for: a stream once the file is open and connected
    double startSeconds = 0;        // where the stream starts, or the position while there is none
    qint64 startFrame = 0;
    qint64 written = 0; // frames handed to the stream
    bool draining = false;
    bool started = false;   // the server has begun to play the stream
    quint64 generation = 0; // of the play: what an earlier one posted is dropped

    // The reader's: the file's format once open, and the decoded frames from bufFrom on (buf from head).
    enum class Reading { opening, open, failed } reading = Reading::opening;
    int rate = 0;
    int channels = 0;
    double seconds = 0;
    std::vector<int16_t> buf;
    size_t head = 0;
    qint64 bufFrom = 0;
    bool atEnd = false; // the recording ends where buf does

    // Wakes the reader; taken without the loop's lock held by the reader, never the other way round.
    std::mutex wakeLock;
    std::condition_variable wakeUp;
    bool woken = false;
    // Set when the player goes: the reader stops, also in the middle of opening the file.
    std::atomic<bool> abandoned = false;

    Link() {
        loop = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop);
    }

    ~Link() {
        pa_threaded_mainloop_lock(loop);
        dropStream();
        dropContext();
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    struct Locked {
        pa_threaded_mainloop* loop;
        explicit Locked(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
        ~Locked() { pa_threaded_mainloop_unlock(loop); }
    };

    void dropContext() {
        if (!context)
            return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    // A connection made now, so the first play need not wait for one; again after the server went.
    void connect() {
        if (context && !renewContext) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED)
                return;
        }
        renewContext = false;
        dropContext();
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        context = pa_context_new(api, "Orvalin");
        if (!context) {
            post(End::serverGone);
            return;
        }
        pa_context_set_state_callback(context, &Link::contextState, this);
        // A server is never started on our behalf: the desktop starts its own.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            post(End::serverGone);
    }

    static void contextState(pa_context* c, void* data) {
        auto* self = static_cast<Link*>(data);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            self->start();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->post(End::serverGone);
            break;
        default:
            break;
        }
    }

    // The stream of the play asked for, once everything it needs is there.
    void start() {
        if (!want || stream || reading != Reading::open || !context ||
            pa_context_get_state(context) != PA_CONTEXT_READY)
            return;
        startFrame = std::max<qint64>(std::llround(startSeconds * rate), 0);
        written = 0;
        draining = false;
        started = false;
        const pa_sample_spec spec{PA_SAMPLE_S16NE, uint32_t(rate), uint8_t(channels)};
        stream = pa_sample_spec_valid(&spec) ? pa_stream_new(context, "Playback", &spec, nullptr) : nullptr;
        if (!stream) {
            post(End::serverGone);
            return;
        }
        pa_stream_set_state_callback(stream, &Link::streamState, this);
        pa_stream_set_write_callback(stream, &Link::streamWrite, this);
        pa_stream_set_started_callback(stream, &Link::streamStarted, this);
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(queuedMicros, &spec));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                             PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
            dropStream();
            post(End::serverGone);
        }
        wake();
    }

    void dropStream() {
        if (!stream)
            return;
        pa_stream* s = std::exchange(stream, nullptr);
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_set_started_callback(s, nullptr, nullptr);
        if (pa_stream_get_state(s) == PA_STREAM_CREATING) {
            // A stream still being made cannot be disconnected: it is, the moment it comes up (having been
            // given nothing to play, it is silent meanwhile); our reference goes at its end.
            pa_stream_set_state_callback(s, &Link::abandonedState, this);
            return;
        }
        pa_stream_set_state_callback(s, nullptr, nullptr);
        if (pa_stream_get_state(s) == PA_STREAM_READY)
            pa_stream_disconnect(s);
        pa_stream_unref(s);
    }

    static void abandonedState(pa_stream* s, void* data) {
        if (PulseStream::settleAbandoned(s))
            static_cast<Link*>(data)->renewContext = true;
    }

    static void streamState(pa_stream* s, void* data) {
        auto* self = static_cast<Link*>(data);
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (s == self->stream && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED))
            self->post(End::serverGone);
    }

    static void streamWrite(pa_stream* s, size_t, void* data) {
        auto* self = static_cast<Link*>(data);
        if (s == self->stream)
            self->feed();
    }

    static void streamStarted(pa_stream* s, void* data) {
        auto* self = static_cast<Link*>(data);
        if (s == self->stream)
            self->started = true;
    }

    qint64 bufEnd() const { return bufFrom + qint64(buf.size() - head) / std::max(channels, 1); }
    // The frame the play takes next: where the stream has got to, or where a play would start.
    qint64 cursor() const { return stream ? startFrame + written : std::llround(startSeconds * rate); }

    // Hands the stream what it asked for, of what has been read; drains it once the recording's last frame
    // is handed on; wakes the reader when less than half the seconds ahead are left.
    void feed() {
        if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY || draining)
            return;
        const qint64 at = startFrame + written;
        if (at < bufFrom || at > bufEnd()) {
            wake(); // the reader has yet to move there
            return;
        }
        const size_t room = pa_stream_writable_size(stream);
        const size_t frameBytes = size_t(channels) * sizeof(int16_t);
        const qint64 count =
            room == size_t(-1) ? 0 : std::min<qint64>(qint64(room / frameBytes), bufEnd() - at);
        if (count > 0) {
            const int16_t* from = buf.data() + head + size_t(at - bufFrom) * size_t(channels);
            if (pa_stream_write(stream, from, size_t(count) * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return;
            written += count;
        }
        if (atEnd && startFrame + written >= bufEnd()) {
            // The last frame is queued: the server says when it has played it.
            draining = true;
            if (pa_operation* op = pa_stream_drain(stream, &Link::drained, this))
                pa_operation_unref(op);
            return;
        }
        if (!atEnd && bufEnd() - (startFrame + written) < qint64(aheadSeconds * rate / 2))
            wake();
    }

    void wake() {
        {
            std::lock_guard lock(wakeLock);
            woken = true;
        }
        wakeUp.notify_one();
    }

    static void drained(pa_stream* s, int success, void* data) {
        auto* self = static_cast<Link*>(data);
        if (success && s == self->stream)
            self->post(End::finished);
    }

    // Frames of the current stream the server has played.
    qint64 played() const {
        if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
            return 0;
        pa_usec_t micros = 0;
        if (pa_stream_get_time(stream, &micros) < 0)
            return 0;
        return std::clamp<qint64>(qint64(double(micros) * rate / 1e6), 0, written);
    }

    double position() const {
        if (!stream)
            return startSeconds;
        return double(startFrame + played()) / rate;
    }

    // Tells the player, on its own thread, that the current play ended.
    void post(End how) {
        if (!owner || !want)
            return;
        AudioPlayback* to = owner;
        const quint64 of = generation;
        Dispatch::onThreadOf(to, [to, of, how] { to->ended(of, how); });
    }
};

namespace {

// The player's reader, on a thread of its own for as long as the player is there: it opens the file, then
// keeps the frames from a little behind where the play stands to a few seconds ahead of it decoded, seeking
// in the file when the play moves elsewhere.
void readAhead(const std::shared_ptr<AudioPlayback::Link>& link, const QString& path);

} // namespace

AudioPlayback::AudioPlayback(const QString& path, QObject* parent)
    : QObject(parent), link(std::make_shared<Link>()) {
    {
        Link::Locked locked(link->loop);
        link->owner = this;
        link->connect();
    }
    std::thread([link = link, path] { readAhead(link, path); }).detach();
}

AudioPlayback::~AudioPlayback() {
    link->abandoned = true;
    link->wake();
    Link::Locked locked(link->loop);
    link->owner = nullptr;
    link->want = false;
    link->dropStream();
    // The reader holds the link until it has seen that it was left; the last to let go ends the connection.
}

bool AudioPlayback::isSounding() const {
    Link::Locked locked(link->loop);
    return playing && link->stream && (link->started || link->played() > 0);
}

void AudioPlayback::play() {
    if (playing)
        return;
    Link::Locked locked(link->loop);
    if (link->reading == Link::Reading::failed)
        return;
    playing = true;
    link->want = true;
    ++link->generation;
    link->connect();
    link->start();
}

void AudioPlayback::pause() {
    if (!playing)
        return;
    playing = false;
    Link::Locked locked(link->loop);
    link->startSeconds = link->position();
    link->want = false;
    ++link->generation;
    link->dropStream();
}

double AudioPlayback::position() const {
    Link::Locked locked(link->loop);
    return link->position();
}

void AudioPlayback::setPosition(double seconds) {
    Link::Locked locked(link->loop);
    link->dropStream();
    link->startSeconds = std::max(seconds, 0.0);
    // Read from there now, so a play starts at once.
    link->wake();
    if (!playing)
        return;
    ++link->generation;
    link->start();
}

double AudioPlayback::length() const {
    Link::Locked locked(link->loop);
    return link->seconds;
}

qint64 AudioPlayback::heldSamples() const {
    Link::Locked locked(link->loop);
    return qint64(link->buf.size());
}

void AudioPlayback::ended(quint64 generation, End how) {
    {
        Link::Locked locked(link->loop);
        if (generation != link->generation || !link->want)
            return;
        link->want = false;
        ++link->generation;
        link->dropStream();
        link->startSeconds = 0;
    }
    playing = false;
    if (onEnd)
        onEnd(how);
}

namespace {

void readAhead(const std::shared_ptr<AudioPlayback::Link>& link, const QString& path) {
    using Link = AudioPlayback::Link;
    PcmReader reader;
    const AudioResult opened = reader.open(path, stepSeconds, &link->abandoned);
    {
        Link::Locked locked(link->loop);
        if (!opened.ok) {
            link->reading = Link::Reading::failed;
            if (AudioPlayback* to = link->owner)
                Dispatch::onThreadOf(to, [to, why = opened.error] {
                    to->pause();
                    if (to->onUnreadable)
                        to->onUnreadable(why);
                });
            return;
        }
        link->reading = Link::Reading::open;
        link->rate = reader.sampleRate();
        link->channels = reader.channels();
        link->seconds = reader.seconds();
        if (AudioPlayback* to = link->owner)
            Dispatch::onThreadOf(to, [to] {
                if (to->onOpened)
                    to->onOpened();
            });
        link->start();
    }
    std::vector<int16_t> piece;
    for (;;) {
        qint64 from = 0;
        bool seek = false;
        bool enough = false;
        {
            Link::Locked locked(link->loop);
            if (link->abandoned)
                return;
            const qint64 at = link->cursor();
            const int channels = link->channels;
            if (at < link->bufFrom || at > link->bufEnd()) {
                // The play moved out of what is held: read anew from there.
                link->buf.clear();
                link->head = 0;
                link->bufFrom = at;
                link->atEnd = false;
                seek = true;
            }
            // What lies more than a little behind the play goes.
            const qint64 keep = at - qint64(AudioPlayback::behindSeconds * link->rate);
            if (keep > link->bufFrom) {
                link->head += size_t(keep - link->bufFrom) * size_t(channels);
                link->bufFrom = keep;
                if (link->head >= size_t(link->rate) * size_t(channels)) {
                    link->buf.erase(link->buf.begin(), link->buf.begin() + qsizetype(link->head));
                    link->head = 0;
                }
            }
            from = link->bufEnd();
            enough = link->atEnd || from - at >= qint64(AudioPlayback::aheadSeconds * link->rate);
        }
        if (enough) {
            std::unique_lock lock(link->wakeLock);
            link->wakeUp.wait(lock, [&] { return link->woken || link->abandoned; });
            link->woken = false;
            continue;
        }
        // Read outside the lock: the server's thread and the window go on meanwhile. Only this thread
        // changes what is held.
        bool ended = seek && !reader.seek(from).ok;
        piece.clear();
        if (!ended && reader.read(piece) == 0)
            ended = true;
        Link::Locked locked(link->loop);
        if (ended)
            link->atEnd = true;
        else
            link->buf.insert(link->buf.end(), piece.begin(), piece.end());
        link->feed();
    }
}

} // namespace
