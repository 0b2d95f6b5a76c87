#pragma once
// The bundled "Tutorial" movie, played silently in a loop on a first-run page.
#include <QImage>
#include <QLabel>
#include <QTimer>
#include <vector>

namespace pm {

class TutorialMovieView : public QLabel {
    Q_OBJECT
public:
    explicit TutorialMovieView(QWidget* parent = nullptr);
    int frameCount() const { return static_cast<int>(frames_.size()); }
    int currentFrame() const { return current_; }
    void play();
    void pause();

private:
    void step();
    std::vector<QImage> frames_;
    QTimer timer_;
    int current_ = 0;
};

}  // namespace pm
