#include "app/status/audio_sensor_view.h"

#include <QPainter>

#include "recording/devices/mic_strength_observer.h"

namespace pm {

AudioSensorView::AudioSensorView(QWidget* parent) : QWidget(parent) { setFixedSize(sizeHint()); }

void AudioSensorView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int n = audio_sensor::kTotalComponents;
    const double gap = 3;
    const double w = (width() - gap * (n - 1)) / n;
    for (int i = 0; i < n; ++i) {
        QRectF cell(i * (w + gap), 0, w, height());
        p.setPen(Qt::NoPen);
        p.setBrush(i < active ? QColor(52, 199, 89) : QColor(220, 220, 220));
        p.drawRoundedRect(cell, 2, 2);
    }
}

}  // namespace pm
