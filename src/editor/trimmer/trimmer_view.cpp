/*
 * Draws the trimmer and turns mouse drags on its handles into TrimmerGeometry updates, reporting
 * the position bar's time to the delegate. Each geometry change first runs layoutNow, because the
 * clamps and time conversions depend on the current width and scroll offset. A press on a handle
 * begins a pan, moves send the offset since the press, and the release ends it; paintEvent draws
 * masks, frame, handles and bar from the geometry.
 */
#include "editor/trimmer/trimmer_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace pm {

AssetsTrimmerView::AssetsTrimmerView(std::vector<VideoClipPtr> videoClips, QWidget* parent)
    : QWidget(parent), videoClips_(std::move(videoClips)) {
    // A child widget, deleted with the trimmer by Qt's parent ownership; maxDuration is copied to
    // it only here.
    strip_ = new AssetVideoScrollView(this);
    strip_->maxDuration = maxDuration;
    setVideoClips(videoClips_);
    // Without tracking, move events arrive only while a button is held, that is, during a drag.
    setMouseTracking(false);
}

void AssetsTrimmerView::setVideoClips(std::vector<VideoClipPtr> clips) {
    videoClips_ = std::move(clips);
    geometry_.clips.clear();
    // Clips keep the given order; timeAt takes the first as the start and the last as the end.
    for (const auto& c : videoClips_) geometry_.clips.push_back({c->startTime(), c->length()});
    update();
}

void AssetsTrimmerView::layoutNow() {
    geometry_.width = width();
    geometry_.stripOffset = strip_->contentOffsetX();
    // The strip sits between the handles; its width is clamped at 0 when the trimmer is narrower
    // than both handles.
    strip_->setGeometry(static_cast<int>(geometry_.handleWidth), 0,
                        std::max(0, static_cast<int>(width() - 2 * geometry_.handleWidth)), height());
}

void AssetsTrimmerView::resizeEvent(QResizeEvent*) { layoutNow(); }

void AssetsTrimmerView::setStartTime(double t) {
    // The handle clamps use width, which before the first resize may still be 0.
    layoutNow();
    geometry_.setStartTime(t);
    update();
}

void AssetsTrimmerView::setEndTime(double t) {
    layoutNow();
    geometry_.setEndTime(t);
    update();
}

QRectF AssetsTrimmerView::leftHandleFrame() const {
    return QRectF(geometry_.leftHandleX(), 0, geometry_.handleWidth, height());
}

QRectF AssetsTrimmerView::rightHandleFrame() const {
    return QRectF(geometry_.rightHandleX(), 0, geometry_.handleWidth, height());
}

void AssetsTrimmerView::report(bool stopped) {
    const auto t = geometry_.positionBarTime();
    // Nothing is sent without a delegate or while the bar has no time, such as before the strip
    // has a width.
    if (!t || !delegate_) return;
    if (stopped)
        delegate_->positionBarStoppedMoving(*t);
    else
        delegate_->positionBarDidMove(*t);
}

void AssetsTrimmerView::handlePan(bool left, PanState state, double dx) {
    layoutNow();
    switch (state) {
        case PanState::began:
            // Kept so each changed event applies the full dx since the press to this starting
            // constant.
            if (left)
                currentLeftConstraint_ = geometry_.leftConstant;
            else
                currentRightConstraint_ = geometry_.rightConstant;
            report(false);
            break;
        case PanState::changed:
            if (left)
                geometry_.moveLeftHandle(currentLeftConstraint_, dx);
            else
                geometry_.moveRightHandle(currentRightConstraint_, dx);
            // For a left drag the bar goes to the start time; otherwise, including a left drag
            // whose start time is none, to the end time.
            if (left && geometry_.startTime())
                geometry_.movePositionBar(geometry_.startTime()->seconds());
            else if (geometry_.endTime())
                geometry_.movePositionBar(geometry_.endTime()->seconds());
            update();
            report(false);
            break;
        // Ending only reports the final time; nothing moves or repaints.
        case PanState::ended: report(true); break;
    }
}

void AssetsTrimmerView::mousePressEvent(QMouseEvent* e) {
    const QPointF p = e->position();
    // The left handle is tested first, so it wins where the frames overlap; presses elsewhere
    // start no drag.
    if (leftHandleFrame().contains(p))
        dragging_ = true;
    else if (rightHandleFrame().contains(p))
        dragging_ = false;
    else
        return;
    pressX_ = p.x();
    handlePan(*dragging_, PanState::began, 0);
}

void AssetsTrimmerView::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_) handlePan(*dragging_, PanState::changed, e->position().x() - pressX_);
}

void AssetsTrimmerView::mouseReleaseEvent(QMouseEvent*) {
    if (!dragging_) return;
    handlePan(*dragging_, PanState::ended, 0);
    // Cleared after the final report, so moves without a new press are ignored.
    dragging_.reset();
}

void AssetsTrimmerView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double h = height();
    p.fillRect(rect(), Qt::black);  // the strip shows no pictures in the studio
    const QRectF l = leftHandleFrame(), r = rightHandleFrame();
    // Masks outside the selection, from the edges to the handles' centres.
    p.fillRect(QRectF(0, 0, l.center().x(), h), QColor(68, 68, 68));
    p.fillRect(QRectF(r.center().x(), 0, width() - r.center().x(), h), QColor(68, 68, 68));
    // The frame: main colour at 0.6 inside a 2-point border.
    const QRectF frame(l.left(), 0, r.right() - l.left(), h);
    QColor fill = mainColor;
    fill.setAlphaF(0.6);
    QPainterPath framePath;
    framePath.addRoundedRect(frame, 2, 2);
    p.fillPath(framePath, fill);
    p.setPen(QPen(mainColor, 2));
    // Inset by half the 2-point pen so the stroke stays inside the frame.
    p.drawRoundedRect(frame.adjusted(1, 1, -1, -1), 2, 2);
    // Handles with their knobs.
    for (const QRectF& hf : {l, r}) {
        QPainterPath hp;
        hp.addRoundedRect(hf, 2, 2);
        p.fillPath(hp, mainColor);
        p.fillRect(QRectF(hf.center().x() - 1, h / 4, 2, h / 2), handleColor);
    }
    // The position bar.
    if (positionBarColor.alpha() > 0) p.fillRect(QRectF(geometry_.positionBarX() - 1.5, 0, 3, h), positionBarColor);
}

}  // namespace pm
