#include "browser/AudioPlayer.h"

#include "foundation/Log.h"
#include "platform/AudioFile.h"
#include "platform/AudioPlayback.h"

namespace {

// The recording is decoded as the player is made, off the window's thread, so a play starts at once and is
// heard from its first frame.
class StreamAudioPlayer : public AudioPlayer {
public:
    StreamAudioPlayer(const QString& path, double seconds) : playback(path), duration_(seconds) {
        playback.onEnd = [this](AudioPlayback::End how) {
            if (how == AudioPlayback::End::serverGone)
                log(QStringLiteral("detail: playback ended: the sound server went away"));
            if (onFinished)
                onFinished();
        };
        playback.onUnreadable = [](const QString& why) {
            log(QStringLiteral("detail: recording not decoded: ") + why);
        };
    }
    bool isPlaying() const override { return playback.isPlaying(); }
    void play() override { playback.play(); }
    void pause() override { playback.pause(); }
    void stop() override { playback.pause(); }
    double currentTime() const override { return playback.position(); }
    void setCurrentTime(double seconds) override { playback.setPosition(seconds); }
    double duration() const override { return duration_; }

private:
    AudioPlayback playback;
    double duration_;
};

} // namespace

namespace AudioPlayers {

std::unique_ptr<AudioPlayer> open(const QString& path) {
    const auto seconds = AudioFile::duration(path);
    if (!seconds)
        return nullptr;
    return std::make_unique<StreamAudioPlayer>(path, *seconds);
}

} // namespace AudioPlayers
