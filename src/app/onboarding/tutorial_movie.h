#pragma once
// The bundled "Tutorial" movie, played silently on a first-run page.
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <vector>

namespace pm {

// Plays the movie once each time it comes on screen and then holds its last
// picture: a first-run window left open costs nothing while nothing moves.
// A picture the movie repeats is held, not painted again. With a loop pause
// set, the movie starts again that long after each end instead.
class TutorialMovieView : public QLabel {
    Q_OBJECT
public:
    explicit TutorialMovieView(QWidget* parent = nullptr);
    int frameCount() const { return frameCount_; }
    // The picture shown, counted in the movie's frames.
    int currentFrame() const { return shots_.empty() ? 0 : shots_[current_].firstFrame; }
    // How many times a picture was put on screen.
    int picturesShown() const { return picturesShown_; }
    bool isPlaying() const { return timer_.isActive(); }
    void play();
    void pause();
    // After each end, wait this long and play from the start (negative: hold
    // the last picture, the default).
    void setLoopPause(int milliseconds) { loopPauseMs_ = milliseconds; }
    // How many times the movie started again from its first picture.
    int restarts() const { return restarts_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // A run of equal pictures: painted once, held for all of them.
    struct Shot {
        QPixmap picture;
        int firstFrame = 0;
        int frames = 1;
    };
    void step();
    void showShot(std::size_t index);
    std::vector<Shot> shots_;
    QTimer timer_;
    std::size_t current_ = 0;
    int frameCount_ = 0;
    int frameMs_ = 100;
    int picturesShown_ = 0;
    bool wanted_ = false;  // play() asked for the movie (it runs while on screen)
    int loopPauseMs_ = -1;
    bool restartDue_ = false;  // the timer runs out the pause after the end
    int restarts_ = 0;
};

}  // namespace pm
