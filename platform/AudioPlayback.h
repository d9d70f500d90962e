#pragma once
// One audio file played through the sound server. A worker of the player's own reads the file a few seconds
// ahead of what is played, from wherever the play stands (seeking in the file), so neither the memory held
// nor the time to the first sound grows with the recording's length. Every play, resume or seek is a
// playback stream of its own that starts at the chosen frame, so the server hears the recording from that
// very frame. The position is counted from the frames the server has played. Qt 6.4's GStreamer player
// loses up to two seconds at the start of a play.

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

    // Seconds of decoded sound held at most ahead of what is played, and behind it (so a resume after a
    // pause finds its frames), whatever the recording's length.
    static constexpr double aheadSeconds = 4;
    static constexpr double behindSeconds = 2;

    // Made, used and destroyed on one thread with an event loop (the GUI thread). The file is opened in
    // the background.
    explicit AudioPlayback(const QString& path, QObject* parent = nullptr);
    ~AudioPlayback() override;
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    // True from play() until pause() or the end, also while the file is still being opened or the stream
    // is being set up.
    bool isPlaying() const { return playing; }
    // True once the server has begun to play the current play's sound.
    bool isSounding() const;
    // Nothing when the file turned out unreadable.
    void play();
    // Stops where the server has got to; play() goes on from there.
    void pause();
    // Seconds; a play in progress goes on from the new position.
    double position() const;
    void setPosition(double seconds);
    // The length the container gives, once the file is open; 0 before.
    double length() const;
    // Decoded samples held now (a bound that does not depend on the recording's length).
    qint64 heldSamples() const;

    // A play ended by itself; the position is back at 0. Called on the player's thread.
    std::function<void(End)> onEnd;
    // The file is open and its length known. Called on the player's thread.
    std::function<void()> onOpened;
    // The file could not be opened as audio (a play then does nothing). Called on the player's thread.
    std::function<void(const QString& why)> onUnreadable;

    struct Link; // the server's connection and what the server's thread and the reader share with this one

private:
    void ended(quint64 generation, End how);

    std::shared_ptr<Link> link;
    bool playing = false;
};
