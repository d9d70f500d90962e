#pragma once
// The detail window's player of one recording, behind a small interface so tests can stand in for it.

#include <QString>

#include <functional>
#include <memory>

class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    virtual bool isPlaying() const = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Stops playing; the position stays.
    virtual void stop() = 0;
    // Seconds.
    virtual double currentTime() const = 0;
    virtual void setCurrentTime(double seconds) = 0;
    virtual double duration() const = 0;
    // Called on the GUI thread when the recording played to its end.
    std::function<void()> onFinished;
};

namespace AudioPlayers {
// A player of the file through the sound server; nothing when the file cannot be read as audio
// (its length comes from the container).
std::unique_ptr<AudioPlayer> open(const QString& path);
} // namespace AudioPlayers
