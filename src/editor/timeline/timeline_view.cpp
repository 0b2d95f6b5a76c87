/*
 * Draws the timeline strip and moves its cursor, leaving the arithmetic to TimelineModel. The
 * cursor is a 10-point child widget whose centre sits at the model's x for the current time. A
 * press on the cursor either goes to the view that pressTakenBy names, which then receives the
 * whole press, move and release, or becomes a pan. The timeline turns a pan into times and reports
 * it to its delegate as begin, move and end. setCurrentTime re-places the cursor, and a resize
 * re-places it for the new width.
 */
#include "editor/timeline/timeline_view.h"

#include "editor/timeline/time_text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <spdlog/spdlog.h>

namespace pm {

CursorView::CursorView(TimelineView* timeline) : QWidget(timeline), timeline_(timeline) {
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::SizeHorCursor);
}

void CursorView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The 2-point line starts at x 4 of the 10-wide widget and the 8-point dot at x 1, so both are
    // centred on x 5.
    path.addRect(QRectF(originX, 0, 2, lineHeight));
    path.addEllipse(QRectF(originX - 3, lineHeight - 4, 8, 8));
    p.fillPath(path, Qt::white);
}

void CursorView::forward(QMouseEvent* e) {
    // Rebuilds the event with its position mapped into the target's coordinates, keeps the button
    // state and device, and delivers it synchronously.
    QMouseEvent moved(e->type(), forwardTo_->mapFromGlobal(e->globalPosition()), e->scenePosition(),
                      e->globalPosition(), e->button(), e->buttons(), e->modifiers(), e->pointingDevice());
    QCoreApplication::sendEvent(forwardTo_, &moved);
}

void CursorView::mousePressEvent(QMouseEvent* e) {
    forwardTo_ = nullptr;
    if (timeline_->pressTakenBy) {
        // The timeline answers pressTakenBy, so the point is first mapped into the timeline's
        // coordinates. forwardTo_ is cleared at each press so that one drag's target never carries
        // over to the next.
        forwardTo_ = timeline_->pressTakenBy(mapTo(timeline_, e->position().toPoint()));
        if (forwardTo_) {
            forward(e);
            return;
        }
    }
    // Translations are measured in global coordinates so that they do not shift as the cursor
    // widget moves under the pointer.
    pressX_ = e->globalPosition().x();
    timeline_->handlePan(TimelineView::PanState::began, 0);
}

void CursorView::mouseMoveEvent(QMouseEvent* e) {
    if (forwardTo_) {
        forward(e);
        return;
    }
    if (e->buttons() & Qt::LeftButton)
        timeline_->handlePan(TimelineView::PanState::changed, e->globalPosition().x() - pressX_);
}

void CursorView::mouseReleaseEvent(QMouseEvent* e) {
    if (forwardTo_) {
        forward(e);
        forwardTo_ = nullptr;
        return;
    }
    timeline_->handlePan(TimelineView::PanState::ended, e->globalPosition().x() - pressX_);
}

TimelineView::TimelineView(const std::vector<TimeRange>& clips, QWidget* parent) : QWidget(parent) {
    setNewClips(clips);
    cursor_ = new CursorView(this);
    // At x −5 the cursor's centre sits at 0 until the first time is set.
    cursor_->setGeometry(-5, 0, static_cast<int>(kTimelineCursorWidth), height());
}

void TimelineView::loadVideos(const std::vector<TimeRange>& clips) {
    clips_ = clips;
    setNewClips(clips);
    spdlog::debug("[Studio] loadVideos count: {}", clips.size());
}

void TimelineView::setNewClips(const std::vector<TimeRange>& clips) {
    model_.setNewClips(clips);
    update();
}

void TimelineView::setCurrentTime(double t) {
    currentTime_ = t;
    updateCursor();
}

void TimelineView::updateCursor() {
    const auto x = model_.cursorX(currentTime_, width());
    if (!x) return;
    placeCursor(*x);
}

void TimelineView::placeCursor(double x) {
    cursorX_ = x;
    // The widget's left edge sits half its width to the left of x, rounded to the nearest pixel.
    if (cursor_)
        cursor_->setGeometry(static_cast<int>(std::lround(x - kTimelineCursorWidth / 2)), 0,
                             static_cast<int>(kTimelineCursorWidth), height());
    update();
}

void TimelineView::handlePan(PanState state, double translation) {
    // For began this uses the previous drag's offset, but only changed and ended use the value.
    double x = translation + cursorOffsetXOnDraggingBegan_;
    x = TimelineModel::clampDragX(x, width());
    switch (state) {
        case PanState::began:
            // Records the cursor's centre as the drag begins. Later translations are added to it
            // and the result is clamped to between 5 and width − 15.
            cursorOffsetXOnDraggingBegan_ = cursor_->geometry().x() + kTimelineCursorWidth / 2;
            if (delegate_) delegate_->timelineCursorDidBeginDragging(currentTime_);
            break;
        case PanState::changed:
            if (const auto t = model_.timeAt(x, width())) {
                // setCurrentTime places the cursor again from the time just derived, which maps
                // back to about the same x. A drag does nothing while the model has no span.
                placeCursor(x);
                setCurrentTime(*t);
                if (delegate_) delegate_->timelineCursorDidMove(currentTime_);
            }
            break;
        case PanState::ended:
            if (const auto t = model_.timeAt(x, width())) setCurrentTime(*t);
            // The delegate hears the end even when no time could be derived, and it then gets the
            // time of the last move.
            if (delegate_) delegate_->timelineCursorDidEndDragging(currentTime_);
            break;
    }
}

void TimelineView::resizeEvent(QResizeEvent*) {
    if (cursor_) cursor_->resize(static_cast<int>(kTimelineCursorWidth), height());
    updateCursor();
}

void TimelineView::paintEvent(QPaintEvent*) {
    // Nothing is drawn, not even the time label, until the span is positive.
    if (!(model_.duration() > 0)) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    // Track along the top edge, then the recorded segments over it.
    QPainterPath track;
    // The track runs from 5 to width − 5, the same inset as the model's x mapping, so the segments
    // line up with the cursor.
    track.addRoundedRect(QRectF(5, 0, w - 10, 4), 2, 2);
    p.fillPath(track, QColor(52, 52, 52));
    for (const auto& s : model_.segments(w)) {
        QPainterPath seg;
        seg.addRoundedRect(QRectF(s.x, 0, s.width, 4), 2, 2);
        p.fillPath(seg, QColor(57, 64, 224));
    }
    // The time of the cursor, centred under it and kept inside the view.
    const QString text = localeTimeText(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(currentTime_ * 1000)));
    QFont f = font();
    f.setPointSizeF(10);
    p.setFont(f);
    const QFontMetricsF fm(f);
    const double tw = fm.horizontalAdvance(text);
    const double x = timelineLabelX(cursorX_, tw, w);
    p.setPen(Qt::white);
    // The label's box ends 8 points above the bottom edge.
    p.drawText(QRectF(x, height() - 8 - fm.height(), tw, fm.height()), Qt::AlignLeft, text);
}

}  // namespace pm
