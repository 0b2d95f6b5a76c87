#pragma once
// The studio's trimmer: a coloured frame between two draggable handles over
// the thumbnail strip, grey masks outside the selection and a thin position
// bar. It spans a list of recordings; the handle times are whole seconds from
// the first recording's start. The arithmetic lives in TrimmerGeometry.
#include <QColor>
#include <QWidget>

#include <optional>
#include <vector>

#include "editor/trimmer/thumbnail_strip.h"
#include "editor/trimmer/trimmer_geometry.h"
#include "model/video_clip.h"

namespace pm {

class TrimmerViewDelegate {
public:
    virtual ~TrimmerViewDelegate() = default;
    virtual void positionBarDidMove(MediaTime time) = 0;
    virtual void positionBarStoppedMoving(MediaTime time) = 0;
};

class AssetsTrimmerView : public QWidget {
    Q_OBJECT
public:
    explicit AssetsTrimmerView(std::vector<VideoClipPtr> videoClips, QWidget* parent = nullptr);

    QColor mainColor = QColor(255, 149, 0);  // orange until the owner sets its own
    QColor handleColor = QColor(203, 206, 255);
    QColor positionBarColor = Qt::transparent;
    double handleWidth() const { return geometry_.handleWidth; }
    double maxDuration = 15;
    double minDuration = 3;

    void setDelegate(TrimmerViewDelegate* d) { delegate_ = d; }
    void setVideoClips(std::vector<VideoClipPtr> clips);
    const std::vector<VideoClipPtr>& videoClips() const { return videoClips_; }

    std::optional<MediaTime> startTime() const { return geometry_.startTime(); }
    std::optional<MediaTime> endTime() const { return geometry_.endTime(); }
    // Places the handles at absolute times (seconds since 1970).
    void setStartTime(double absoluteSeconds);
    void setEndTime(double absoluteSeconds);
    std::optional<MediaTime> timeAt(double x) const { return geometry_.timeAt(x); }

    QRectF leftHandleFrame() const;
    QRectF rightHandleFrame() const;
    AssetVideoScrollView* assetPreview() const { return strip_; }
    const TrimmerGeometry& geometryModel() const { return geometry_; }
    // Brings the geometry up to the widget's current width.
    void layoutNow();

    // A drag of a handle (left or right) by `dx` since it began.
    enum class PanState { began, changed, ended };
    void handlePan(bool leftHandle, PanState state, double dx);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    void report(bool stopped);
    std::vector<VideoClipPtr> videoClips_;
    TrimmerGeometry geometry_;
    AssetVideoScrollView* strip_ = nullptr;
    TrimmerViewDelegate* delegate_ = nullptr;
    double currentLeftConstraint_ = 0;
    double currentRightConstraint_ = 0;
    std::optional<bool> dragging_;  // left handle?
    double pressX_ = 0;
};

}  // namespace pm
