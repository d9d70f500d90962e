#pragma once
// One audio file played through the sound server. The file is decoded into memory in the background as soon
// as the player is made, and every play, resume or seek is a playback stream of its own that starts at the
// chosen frame, so the server hears the recording from that very frame. The position is counted from the
// frames the server has played. Qt 6.4's GStreamer player loses up to two seconds at the start of a play.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class AudioPlayback : public QObject {
public:
    enum class End {
        finished,   // played to the end of the recording
        serverGone, // the sound server went away (or was not there to play to)
    };

    // Made, used and destroyed on one thread with an event loop (the GUI thread).
    explicit AudioPlayback(const QString& path, QObject* parent = nullptr);
    ~AudioPlayback() override;
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    // True from play() until pause() or the end, also while the recording is still being decoded or the
    // stream is being set up.
    bool isPlaying() const { return playing; }
    void play();
    // Stops where the server has got to; play() goes on from there.
    void pause();
    // Seconds; a play in progress goes on from the new position.
    double position() const;
    void setPosition(double seconds);
    // True once the decoding has ended, well or not.
    bool decoded() const;

    // A play ended by itself; the position is back at 0. Called on the player's thread.
    std::function<void(End)> onEnd;
    // The file could not be decoded (every play then ends at once). Called on the player's thread.
    std::function<void(const QString& why)> onUnreadable;

    struct Link; // the server's connection and what the server's thread shares with this one

private:
    void ended(quint64 generation, End how);

    std::shared_ptr<Link> link;
    bool playing = false;
};
