#include "platform/AudioPlayback.h"

#include "platform/AudioFile.h"
#include "platform/Dispatch.h"

#include "platform/PulseStream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

namespace {

// How long a recording may take to decode before it counts as unreadable.
constexpr double decodeSeconds = 60;
// What the server keeps queued ahead of what it plays.
constexpr pa_usec_t queuedMicros = 200000;

} // namespace

// Everything here is shared with the server's thread and the decoding job: it is read and written under the
// loop's lock only. The server's callbacks run on its thread with the lock held.
struct AudioPlayback::Link {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool renewContext = false; // the server may still hold a stream that was given up: a connection anew
    pa_stream* stream = nullptr;
    AudioPlayback* owner = nullptr;   // cleared when the player goes
    std::shared_ptr<const Pcm16> pcm; // once decoded (empty when the file could not be)
    bool want = false;                // a play is asked for: a stream once decoded and connected
    double startSeconds = 0;          // where the stream starts, or the position while there is none
    qint64 startFrame = 0;
    qint64 written = 0; // frames handed to the stream
    bool draining = false;
    quint64 generation = 0; // of the play: what an earlier one posted is dropped
    // Set, without the lock, when the player goes: a decoding still running stops early.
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
        if (!want || stream || !pcm || !context || pa_context_get_state(context) != PA_CONTEXT_READY)
            return;
        const qint64 frames = pcm->frames();
        startFrame = std::clamp<qint64>(qint64(std::llround(startSeconds * pcm->sampleRate)), 0, frames);
        written = 0;
        draining = false;
        if (startFrame >= frames) {
            post(End::finished);
            return;
        }
        const pa_sample_spec spec{PA_SAMPLE_S16NE, uint32_t(pcm->sampleRate), uint8_t(pcm->channels)};
        stream = pa_sample_spec_valid(&spec) ? pa_stream_new(context, "Playback", &spec, nullptr) : nullptr;
        if (!stream) {
            post(End::serverGone);
            return;
        }
        pa_stream_set_state_callback(stream, &Link::streamState, this);
        pa_stream_set_write_callback(stream, &Link::streamWrite, this);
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
    }

    void dropStream() {
        if (!stream)
            return;
        pa_stream* s = std::exchange(stream, nullptr);
        pa_stream_set_write_callback(s, nullptr, nullptr);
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

    static void streamWrite(pa_stream* s, size_t bytes, void* data) {
        auto* self = static_cast<Link*>(data);
        if (s != self->stream || !self->pcm)
            return;
        const Pcm16& pcm = *self->pcm;
        const size_t frameBytes = size_t(pcm.channels) * sizeof(int16_t);
        const qint64 at = self->startFrame + self->written;
        const qint64 count = std::min<qint64>(qint64(bytes / frameBytes), pcm.frames() - at);
        if (count > 0) {
            if (pa_stream_write(s, pcm.samples.data() + at * pcm.channels, size_t(count) * frameBytes,
                                nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return;
            self->written += count;
        }
        if (self->startFrame + self->written >= pcm.frames() && !self->draining) {
            // The last frame is queued: the server says when it has played it.
            self->draining = true;
            if (pa_operation* op = pa_stream_drain(s, &Link::drained, self))
                pa_operation_unref(op);
        }
    }

    static void drained(pa_stream* s, int success, void* data) {
        auto* self = static_cast<Link*>(data);
        if (success && s == self->stream)
            self->post(End::finished);
    }

    // Frames of the current stream the server has played.
    qint64 played() const {
        if (!stream || !pcm || pa_stream_get_state(stream) != PA_STREAM_READY)
            return 0;
        pa_usec_t micros = 0;
        if (pa_stream_get_time(stream, &micros) < 0)
            return 0;
        return std::clamp<qint64>(qint64(double(micros) * pcm->sampleRate / 1e6), 0, written);
    }

    double position() const {
        if (!stream || !pcm)
            return startSeconds;
        return double(startFrame + played()) / pcm->sampleRate;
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

AudioPlayback::AudioPlayback(const QString& path, QObject* parent)
    : QObject(parent), link(std::make_shared<Link>()) {
    {
        Link::Locked locked(link->loop);
        link->owner = this;
        link->connect();
    }
    Dispatch::inBackground([link = link, path] {
        QString why;
        std::optional<Pcm16> pcm = AudioFile::decodePcm16(path, decodeSeconds, &why, &link->abandoned);
        Link::Locked locked(link->loop);
        link->pcm = std::make_shared<const Pcm16>(pcm ? std::move(*pcm) : Pcm16{});
        if (!pcm && link->owner) {
            AudioPlayback* to = link->owner;
            Dispatch::onThreadOf(to, [to, why] {
                if (to->onUnreadable)
                    to->onUnreadable(why);
            });
        }
        link->start();
    });
}

AudioPlayback::~AudioPlayback() {
    link->abandoned = true;
    Link::Locked locked(link->loop);
    link->owner = nullptr;
    link->want = false;
    link->dropStream();
    // The decoding job may hold the link a little longer; the last to let go ends the connection.
}

void AudioPlayback::play() {
    if (playing)
        return;
    playing = true;
    Link::Locked locked(link->loop);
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
    if (!playing)
        return;
    ++link->generation;
    link->start();
}

bool AudioPlayback::decoded() const {
    Link::Locked locked(link->loop);
    return link->pcm != nullptr;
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
