#include "browser/AudioPlayer.h"

#include "foundation/Log.h"
#include "platform/AudioPlayback.h"

namespace {

// The recording is read in the background as it plays, a few seconds ahead, so a play starts at once and is
// heard from its first frame, whatever its length.
class StreamAudioPlayer : public AudioPlayer {
public:
    explicit StreamAudioPlayer(const QString& path) : playback(path) {
        playback.onEnd = [this](AudioPlayback::End how) {
            if (how == AudioPlayback::End::serverGone)
                log(QStringLiteral("detail: playback ended: the sound server went away"));
            if (onFinished)
                onFinished();
        };
        playback.onOpened = [this] {
            if (onOpened)
                onOpened();
        };
        playback.onUnreadable = [this](const QString& why) {
            log(QStringLiteral("detail: recording not decoded: ") + why);
            if (onUnreadable)
                onUnreadable();
        };
    }
    bool isPlaying() const override { return playback.isPlaying(); }
    bool isSounding() const override { return playback.isSounding(); }
    void play() override { playback.play(); }
    void pause() override { playback.pause(); }
    void stop() override { playback.pause(); }
    double currentTime() const override { return playback.position(); }
    void setCurrentTime(double seconds) override { playback.setPosition(seconds); }
    double duration() const override { return playback.length(); }

private:
    AudioPlayback playback;
};

} // namespace

namespace AudioPlayers {

std::unique_ptr<AudioPlayer> open(const QString& path) {
    return std::make_unique<StreamAudioPlayer>(path);
}

} // namespace AudioPlayers
