#include "browser/AudioPlayer.h"

#include "platform/AudioFile.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

namespace {

class MediaAudioPlayer : public QObject, public AudioPlayer {
public:
    MediaAudioPlayer(const QString& path, double seconds) : duration_(seconds) {
        player_.setAudioOutput(&output_);
        player_.setSource(QUrl::fromLocalFile(path));
        QObject::connect(&player_, &QMediaPlayer::mediaStatusChanged, this,
                         [this](QMediaPlayer::MediaStatus status) {
                             if (status == QMediaPlayer::EndOfMedia && onFinished)
                                 onFinished();
                         });
    }
    bool isPlaying() const override { return player_.playbackState() == QMediaPlayer::PlayingState; }
    void play() override { player_.play(); }
    void pause() override { player_.pause(); }
    void stop() override { player_.pause(); }
    double currentTime() const override { return double(player_.position()) / 1000.0; }
    void setCurrentTime(double seconds) override { player_.setPosition(qint64(seconds * 1000)); }
    double duration() const override { return duration_; }

private:
    QMediaPlayer player_;
    QAudioOutput output_;
    double duration_;
};

} // namespace

namespace AudioPlayers {

std::unique_ptr<AudioPlayer> open(const QString& path) {
    const auto seconds = AudioFile::duration(path);
    if (!seconds)
        return nullptr;
    return std::make_unique<MediaAudioPlayer>(path, *seconds);
}

} // namespace AudioPlayers
