#include "platform/AudioInputs.h"
#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QPointer>

#include "platform/PulseStream.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

// Everything below that touches the server runs on its loop's thread, or under the loop's lock.
struct AudioInputs::Server {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_time_event* retry = nullptr;
    AudioInputs* owner = nullptr; // cleared when the follower goes
    bool ready = false;
    int misses = 0; // looks in a row that found no server
    bool listing = false;
    bool listAgain = false;
    QString defaultSource;
    QStringList gathered;
    QStringList sources; // as last listed in whole

    Server() {
        loop = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        connect();
        pa_threaded_mainloop_unlock(loop);
    }

    ~Server() {
        pa_threaded_mainloop_lock(loop);
        if (retry)
            api()->time_free(retry);
        retry = nullptr;
        dropContext();
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop); }

    void dropContext() {
        if (!context)
            return;
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
    }

    void connect() {
        context = pa_context_new(api(), "Orvalin");
        if (!context) {
            lost();
            return;
        }
        pa_context_set_state_callback(context, &Server::contextState, this);
        // A server is never started on our behalf: the desktop starts its own.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            lost();
    }

    // No server, or it went: no inputs until it is found again.
    void lost() {
        ready = false;
        listing = false;
        listAgain = false;
        sources.clear();
        publish(false);
        if (retry)
            return;
        // A desktop without a sound server is not asked each second for ever.
        const double seconds = retrySeconds * (++misses > 10 ? 5 : 1);
        timeval when;
        pa_gettimeofday(&when);
        pa_timeval_add(&when, pa_usec_t(seconds * 1e6));
        retry = api()->time_new(api(), &when, &Server::retryNow, this);
    }

    // A new connection in place of this one, soon; the server drops what the old one held.
    void renew() {
        if (retry)
            return;
        ready = false;
        listing = false;
        listAgain = false;
        timeval now;
        pa_gettimeofday(&now);
        retry = api()->time_new(api(), &now, &Server::retryNow, this);
    }

    static void retryNow(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* data) {
        auto* s = static_cast<Server*>(data);
        api->time_free(event);
        s->retry = nullptr;
        s->dropContext();
        s->connect();
    }

    static void contextState(pa_context* c, void* data) {
        auto* s = static_cast<Server*>(data);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            s->ready = true;
            s->misses = 0;
            pa_context_set_subscribe_callback(c, &Server::serverEvent, s);
            const auto mask =
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr))
                pa_operation_unref(op);
            s->list();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            s->lost();
            break;
        default:
            break;
        }
    }

    static void serverEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* data) {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SERVER)
            static_cast<Server*>(data)->list();
    }

    // The whole list again: a burst of changes gives one more listing, never a stale one.
    void list() {
        if (!ready)
            return;
        if (listing) {
            listAgain = true;
            return;
        }
        listing = true;
        gathered.clear();
        if (pa_operation* op = pa_context_get_server_info(context, &Server::serverInfo, this))
            pa_operation_unref(op);
        if (pa_operation* op = pa_context_get_source_info_list(context, &Server::sourceInfo, this))
            pa_operation_unref(op);
        else
            listing = false;
    }

    static void serverInfo(pa_context*, const pa_server_info* info, void* data) {
        auto* s = static_cast<Server*>(data);
        s->defaultSource =
            info && info->default_source_name ? QString::fromUtf8(info->default_source_name) : QString();
    }

    static void sourceInfo(pa_context*, const pa_source_info* info, int last, void* data) {
        auto* s = static_cast<Server*>(data);
        if (last < 0) { // the context is failing; its state says so next
            s->listing = false;
            return;
        }
        if (last == 0) {
            // The monitor of an output hears the speakers, not the room: it is no microphone.
            if (info && info->monitor_of_sink == PA_INVALID_INDEX)
                s->gathered.append(QString::fromUtf8(info->name));
            return;
        }
        s->listing = false;
        if (s->listAgain) {
            s->listAgain = false;
            s->list();
            return;
        }
        s->sources = s->gathered;
        s->publish(true);
    }

    void publish(bool answered) {
        if (!owner)
            return;
        AudioInputs* to = owner;
        const QStringList names = sources;
        Dispatch::onThreadOf(to, [to, names, answered] { to->take(names, answered); });
    }

    // The input a recording takes: the server's default unless that is a monitor or gone.
    QString recordingSource() const {
        if (sources.contains(defaultSource))
            return defaultSource;
        return sources.isEmpty() ? QString() : sources.first();
    }
};

namespace {

// One recording stream; its samples wait here until the GUI thread reads them.
class PulseCapture : public QIODevice {
public:
    explicit PulseCapture(std::shared_ptr<AudioInputs::Server> server) : server(std::move(server)) {}

    ~PulseCapture() override {
        pa_threaded_mainloop_lock(server->loop);
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
                // A start given up before the server answered: a stream still being made cannot be
                // disconnected, and left alone it would open once the server answers and record for
                // ever. It is disconnected the moment it comes up; our reference goes at its end.
                pa_stream_set_state_callback(stream, &PulseCapture::abandonedState, server.get());
                pa_threaded_mainloop_unlock(server->loop);
                return;
            }
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            if (pa_stream_get_state(stream) == PA_STREAM_READY)
                pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        pa_threaded_mainloop_unlock(server->loop);
    }

    // Under the loop's lock.
    bool begin(const QString& source, int sampleRate, int channels, QString* error) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(sampleRate), uint8_t(channels)};
        stream = pa_stream_new(server->context, "Voice memo", &spec, nullptr);
        if (!stream) {
            *error = QString::fromUtf8(pa_strerror(pa_context_errno(server->context)));
            return false;
        }
        pa_stream_set_state_callback(stream, &PulseCapture::streamState, this);
        pa_stream_set_read_callback(stream, &PulseCapture::streamRead, this);
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(pa_usec_to_bytes(20000, &spec)); // pieces of 20 ms
        // Never moved to another input (the monitor of the speakers, say): when its input goes, it ends.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, source.toUtf8().constData(), &attr, flags) < 0) {
            *error = QString::fromUtf8(pa_strerror(pa_context_errno(server->context)));
            return false;
        }
        return true;
    }

    // Waits a bounded time for the server to take the stream or refuse it.
    bool waitReady(QString* error) {
        std::unique_lock lock(mutex);
        const bool settled = ready.wait_for(lock, std::chrono::seconds(3), [this] {
            return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
        });
        if (state == PA_STREAM_READY)
            return true;
        *error = settled ? QStringLiteral("audio input did not start")
                         : QStringLiteral("audio input did not answer");
        return false;
    }

    void stopCapture() {
        pa_threaded_mainloop_lock(server->loop);
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        if (stream && pa_stream_get_state(stream) == PA_STREAM_READY)
            pa_stream_disconnect(stream);
        pa_threaded_mainloop_unlock(server->loop);
    }

    qint64 bytesAvailable() const override {
        std::lock_guard lock(mutex);
        return buffer.size() + QIODevice::bytesAvailable();
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 max) override {
        std::lock_guard lock(mutex);
        const qint64 n = std::min<qint64>(max, buffer.size());
        memcpy(data, buffer.constData(), size_t(n));
        buffer.remove(0, n);
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    // The server outlives the stream: its connection's end ends the stream first.
    static void abandonedState(pa_stream* s, void* data) {
        if (PulseStream::settleAbandoned(s))
            static_cast<AudioInputs::Server*>(data)->renew();
    }

    static void streamState(pa_stream* s, void* data) {
        auto* self = static_cast<PulseCapture*>(data);
        const pa_stream_state_t now = pa_stream_get_state(s);
        bool ended = false;
        {
            std::lock_guard lock(self->mutex);
            self->state = now;
            if (now == PA_STREAM_READY)
                self->started = true;
            ended =
                (now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED) && !self->stopped && self->started;
        }
        self->ready.notify_all();
        if (ended)
            Dispatch::onThreadOf(self, [self] { emit self->readChannelFinished(); });
    }

    static void streamRead(pa_stream* s, size_t, void* data) {
        auto* self = static_cast<PulseCapture*>(data);
        bool post = false;
        while (pa_stream_readable_size(s) > 0) {
            const void* bytes = nullptr;
            size_t n = 0;
            if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0)
                break;
            {
                std::lock_guard lock(self->mutex);
                // A hole in the stream is heard as silence, so the recording keeps its length.
                if (bytes)
                    self->buffer.append(static_cast<const char*>(bytes), qsizetype(n));
                else
                    self->buffer.append(QByteArray(qsizetype(n), '\0'));
                if (!self->readyQueued)
                    post = self->readyQueued = true;
            }
            pa_stream_drop(s);
        }
        if (post)
            Dispatch::onThreadOf(self, [self] {
                {
                    std::lock_guard lock(self->mutex);
                    self->readyQueued = false;
                }
                emit self->readyRead();
            });
    }

public:
    std::shared_ptr<AudioInputs::Server> server;
    pa_stream* stream = nullptr;
    mutable std::mutex mutex; // guards the fields below
    std::condition_variable ready;
    QByteArray buffer;
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    bool stopped = false;
    bool started = false; // an end before the stream was ready is a start that failed, not an input gone
    bool readyQueued = false;
};

} // namespace

AudioInputs* AudioInputs::instance() {
    static QPointer<AudioInputs> one;
    if (!one && QCoreApplication::instance())
        one = new AudioInputs(QCoreApplication::instance());
    return one;
}

AudioInputs::AudioInputs(QObject* parent) : QObject(parent), server(std::make_shared<Server>()) {
    pa_threaded_mainloop_lock(server->loop);
    server->owner = this;
    // What the server told before the owner was set is told again.
    if (server->ready && !server->listing)
        server->publish(true);
    pa_threaded_mainloop_unlock(server->loop);
}

AudioInputs::~AudioInputs() {
    pa_threaded_mainloop_lock(server->loop);
    server->owner = nullptr;
    pa_threaded_mainloop_unlock(server->loop);
}

void AudioInputs::take(const QStringList& names, bool answered) {
    if (names == names_ && answered == answered_)
        return;
    names_ = names;
    answered_ = answered;
    emit changed();
}

std::optional<AudioInputs::Capture> AudioInputs::openCapture(int sampleRate, int channels, QString* error) {
    auto capture = std::make_shared<PulseCapture>(server);
    capture->open(QIODevice::ReadOnly);
    pa_threaded_mainloop_lock(server->loop);
    const QString source = server->ready ? server->recordingSource() : QString();
    bool begun = false;
    if (source.isEmpty())
        *error = QStringLiteral("no audio input device");
    else
        begun = capture->begin(source, sampleRate, channels, error);
    pa_threaded_mainloop_unlock(server->loop);
    if (!begun || !capture->waitReady(error))
        return std::nullopt;
    Capture result;
    result.pcm = capture.get();
    result.owner = capture;
    std::weak_ptr<PulseCapture> weak = capture;
    result.stop = [weak] {
        if (auto c = weak.lock())
            c->stopCapture();
    };
    return result;
}
