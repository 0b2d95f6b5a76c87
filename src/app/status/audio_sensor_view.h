#pragma once
// The popover's microphone level meter: 18 cells, the first `active` lit,
// each drawn with the catalogue's "ActiveAudioSensor" or "InActiveAudioSensor"
// picture, 9 points apart.
#include <QImage>
#include <QWidget>

namespace pm {

class AudioSensorView : public QWidget {
    Q_OBJECT
public:
    explicit AudioSensorView(QWidget* parent = nullptr);
    float value = 0;  // the last level
    int active = 0;   // lit cells
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage activeImage_;
    QImage inActiveImage_;
};

}  // namespace pm
