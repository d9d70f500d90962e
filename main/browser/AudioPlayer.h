#pragma once
// The detail window's player of one recording, behind a small interface so tests can stand in for it.

#include <QString>

#include <functional>
#include <memory>

class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    // From play() until a pause or the end, also while the sound is still being made ready.
    virtual bool isPlaying() const = 0;
    // Playing, and the sound has begun.
    virtual bool isSounding() const { return isPlaying(); }
    virtual void play() = 0;
    virtual void pause() = 0;
    // Stops playing; the position stays.
    virtual void stop() = 0;
    // Seconds.
    virtual double currentTime() const = 0;
    virtual void setCurrentTime(double seconds) = 0;
    // Seconds; 0 until the file has been opened.
    virtual double duration() const = 0;
    // Called on the GUI thread when the recording played to its end.
    std::function<void()> onFinished;
    // Called on the GUI thread once the file is open and duration() known.
    std::function<void()> onOpened;
    // Called on the GUI thread when the file cannot be played, after the reason was logged; a play then
    // does nothing.
    std::function<void()> onUnreadable;
};

namespace AudioPlayers {
// A player of the file through the sound server. The file is opened in the background; its length comes
// from the container.
std::unique_ptr<AudioPlayer> open(const QString& path);
} // namespace AudioPlayers
