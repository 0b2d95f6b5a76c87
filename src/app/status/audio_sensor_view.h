#pragma once
// The popover's microphone level meter: 18 cells, the first `active` lit.
#include <QWidget>

namespace pm {

class AudioSensorView : public QWidget {
    Q_OBJECT
public:
    explicit AudioSensorView(QWidget* parent = nullptr);
    float value = 0;  // the last level
    int active = 0;   // lit cells
    QSize sizeHint() const override { return {18 * 6 + 17 * 3, 12}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace pm
