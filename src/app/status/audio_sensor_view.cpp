#include "app/status/audio_sensor_view.h"

#include <QPainter>

#include <algorithm>

#include "recording/devices/mic_strength_observer.h"
#include "uikit/image_asset.h"

namespace pm {

AudioSensorView::AudioSensorView(QWidget* parent)
    : QWidget(parent),
      activeImage_(requireAssetImage(QStringLiteral("ActiveAudioSensor"), 2.0)),
      inActiveImage_(requireAssetImage(QStringLiteral("InActiveAudioSensor"), 2.0)) {
    setFixedSize(sizeHint());
}

QSize AudioSensorView::sizeHint() const {
    // The row ends where the last cell of the wider picture ends.
    const QImage& wider = activeImage_.deviceIndependentSize().width() >= inActiveImage_.deviceIndependentSize().width()
                              ? activeImage_
                              : inActiveImage_;
    const QSizeF cell = wider.deviceIndependentSize();
    const int right = audio_sensor::cellOrigins(cell.width()).back() + int(cell.width());
    const int height =
        int(std::max(activeImage_.deviceIndependentSize().height(), inActiveImage_.deviceIndependentSize().height()));
    return {right, height};
}

void AudioSensorView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setOpacity(1.0);
    const int lit = std::clamp(active, 0, audio_sensor::kTotalComponents);
    // Each picture at its own cell origins, so a lit and an unlit picture of
    // different widths each keep the 9-point gaps.
    const auto activeXs = audio_sensor::cellOrigins(activeImage_.deviceIndependentSize().width());
    const auto inactiveXs = audio_sensor::cellOrigins(inActiveImage_.deviceIndependentSize().width());
    for (int i = 0; i < audio_sensor::kTotalComponents; ++i) {
        if (i < lit)
            p.drawImage(QPointF(activeXs[std::size_t(i)], 0), activeImage_);
        else
            p.drawImage(QPointF(inactiveXs[std::size_t(i)], 0), inActiveImage_);
    }
}

}  // namespace pm
