#pragma once
// The picture of a video player: the latest frame scaled to fit, on grey 40.
// The studio's queue player and the player of one video in "My videos" paint
// into it.
#include <QImage>
#include <QWidget>

namespace pm {

class VideoPictureView : public QWidget {
    Q_OBJECT
public:
    explicit VideoPictureView(QWidget* parent = nullptr);
    void setFrame(const QImage& image);
    const QImage& frame() const { return frame_; }
    int framesShown() const { return framesShown_; }

signals:
    // Every picture put on screen, in order.
    void frameChanged(const QImage& image);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage frame_;
    int framesShown_ = 0;
};

}  // namespace pm
