#include "browser/AudioPlayer.h"

#include "platform/AudioFile.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include <optional>
#include <utility>

namespace {

class MediaAudioPlayer : public QObject, public AudioPlayer {
public:
    MediaAudioPlayer(const QString& path, double seconds) : path_(path), duration_(seconds) {}
    bool isPlaying() const override {
        return player_ && player_->playbackState() == QMediaPlayer::PlayingState;
    }
    void play() override {
        if (ended_)
            renew();
        media().play();
    }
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
        if (player_ && loaded() && !ended_)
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
                             if (status != QMediaPlayer::EndOfMedia)
                                 return;
                             ended_ = true;
                             if (onFinished)
                                 onFinished();
                         });
        player_->setSource(QUrl::fromLocalFile(path_));
        if (pendingPosition_ && loaded()) {
            player_->setPosition(qint64(*pendingPosition_ * 1000));
            pendingPosition_.reset();
        }
        return *player_;
    }
    // Qt 6.4's GStreamer player loses its sound once it has played to the end: played again, its position
    // moves and nothing is heard. The next play gets a player of its own, as the first did, from the
    // position chosen since (the start, once the window has moved it back there).
    void renew() {
        if (!pendingPosition_)
            pendingPosition_ = double(player_->position()) / 1000.0;
        QMediaPlayer* player = std::exchange(player_, nullptr);
        QObject::disconnect(player, nullptr, this, nullptr);
        delete player;
        delete std::exchange(output_, nullptr);
        ended_ = false;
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
    bool ended_ = false; // played to the end since the player was made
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
