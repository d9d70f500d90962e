#include "browser/AudioPlayer.h"

#include "platform/AudioFile.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include <optional>

namespace {

class MediaAudioPlayer : public QObject, public AudioPlayer {
public:
    MediaAudioPlayer(const QString& path, double seconds) : path_(path), duration_(seconds) {}
    bool isPlaying() const override {
        return player_ && player_->playbackState() == QMediaPlayer::PlayingState;
    }
    void play() override { media().play(); }
    void pause() override {
        if (player_)
            player_->pause();
    }
    void stop() override { pause(); }
    double currentTime() const override {
        return player_ && !pendingPosition_ ? double(player_->position()) / 1000.0
                                            : pendingPosition_.value_or(0);
    }
    void setCurrentTime(double seconds) override {
        if (player_ && loaded())
            player_->setPosition(qint64(seconds * 1000));
        else
            pendingPosition_ = seconds;
    }
    double duration() const override { return duration_; }

private:
    // Setting up the media framework's player and audio output costs far more than showing the memo, so
    // it waits for the first request to play; until then the position is kept here.
    QMediaPlayer& media() {
        if (player_)
            return *player_;
        output_ = new QAudioOutput(this);
        player_ = new QMediaPlayer(this);
        player_->setAudioOutput(output_);
        QObject::connect(player_, &QMediaPlayer::mediaStatusChanged, this,
                         [this](QMediaPlayer::MediaStatus status) {
                             if (pendingPosition_ && loaded()) {
                                 player_->setPosition(qint64(*pendingPosition_ * 1000));
                                 pendingPosition_.reset();
                             }
                             if (status == QMediaPlayer::EndOfMedia && onFinished)
                                 onFinished();
                         });
        player_->setSource(QUrl::fromLocalFile(path_));
        if (pendingPosition_ && loaded()) {
            player_->setPosition(qint64(*pendingPosition_ * 1000));
            pendingPosition_.reset();
        }
        return *player_;
    }
    bool loaded() const {
        const auto status = player_->mediaStatus();
        return status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia ||
               status == QMediaPlayer::BufferingMedia || status == QMediaPlayer::EndOfMedia;
    }

    QString path_;
    double duration_;
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* output_ = nullptr;
    std::optional<double> pendingPosition_;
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
