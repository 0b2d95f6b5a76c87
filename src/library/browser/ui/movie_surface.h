#pragma once
// The video player view of the library's player over the playback stack: one
// movie source read from a network address, its sound as the clock, its
// pictures painted letterboxed on white.
#include <QElapsedTimer>

#include <memory>

#include "library/browser/ui/media_player_view.h"

class QTimer;

namespace pm {

class MovieSource;
class SoundOutput;
class VideoPictureView;

class MovieSurface final : public VideoPlayerSurface {
    Q_OBJECT
public:
    explicit MovieSurface(QWidget* parent = nullptr);
    ~MovieSurface() override;

    void load(const std::string& url) override;
    void play() override;
    void pause() override;
    bool isPlaying() const override { return playing_; }
    void seek(double seconds) override;
    double currentTime() const override { return position_; }
    double endTime() const override;
    void stop() override;

private:
    void tick();
    double clock() const;

    std::unique_ptr<MovieSource> source_;
    SoundOutput* sound_ = nullptr;
    QTimer* ticker_ = nullptr;
    VideoPictureView* picture_ = nullptr;
    bool loaded_ = false;
    bool ready_ = false;
    bool failed_ = false;
    bool playing_ = false;
    double position_ = 0;  // seconds shown
    double base_ = 0;      // media time at the last start of the sound
    double duration_ = 0;
    double lastReport_ = -1;
};

}  // namespace pm
