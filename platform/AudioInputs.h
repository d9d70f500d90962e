#pragma once
// The sound server's audio inputs (its sources, the monitors of its outputs left out), followed as they come
// and go, and a recording from one of them. The server is spoken to on a thread of its own, so the GUI thread
// never waits on it for the list; the server may come up after us, go away and come back. Qt 6.4's audio
// devices do neither: their list is fixed when the server is not there at the start, and they never say that
// it changed.

#include <QIODevice>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class AudioInputs : public QObject {
    Q_OBJECT
public:
    // The one follower, made on the GUI thread at its first use and owned by the application; none without
    // an application.
    static AudioInputs* instance();

    // The inputs as the server last reported them, by name; none while there is no server.
    QStringList names() const { return names_; }
    bool present() const { return !names_.isEmpty(); }
    // The server has answered since the follower was made (or since it came back).
    bool answered() const { return answered_; }

    // How long after losing the server, or not finding it, the follower looks for it again; five times as
    // long once it has not been found for a while.
    static inline std::atomic<double> retrySeconds = 1.0;

    // A recording from the server's default input (another input when that one is a monitor or gone).
    // The device is readable on the GUI thread and signals readyRead; it signals readChannelFinished when
    // the input ends by itself (it went away, or the server did), never after stop().
    struct Capture {
        QIODevice* pcm = nullptr;
        std::function<void()> stop; // ends the capture; pcm stays readable for what is left
        std::shared_ptr<QObject> owner;
    };
    // 16-bit signed little-endian samples at the rate and channel count asked for; none with the reason in
    // *error ("no audio input device" when there is no input to record from).
    std::optional<Capture> openCapture(int sampleRate, int channels, QString* error);

    struct Server; // the connection to the server, shared with the recordings made from it

signals:
    // The list of inputs has changed, or the server was found or lost.
    void changed();

private:
    explicit AudioInputs(QObject* parent);
    ~AudioInputs() override;
    void take(const QStringList& names, bool answered);

    std::shared_ptr<Server> server;
    QStringList names_;
    bool answered_ = false;
};
