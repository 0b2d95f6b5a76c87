#pragma once
// The crop overlay over the player's picture: dims what lies outside the crop
// rectangle, draws its border and handles, and turns mouse events into the
// canvas's presses and drags. The canvas exists only while the overlay shows.
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "editor/studio/crop_canvas.h"

namespace pm {

class CropView : public QWidget {
    Q_OBJECT
public:
    explicit CropView(QWidget* parent = nullptr);

    CropCanvas* cropcanvas() const { return canvas_.get(); }
    // Shows the overlay with a new canvas over the current bounds, or drops it.
    void setCanvasShown(bool shown);
    // The crop rectangle from the top-left corner of the view; none without a canvas.
    std::optional<CropRectF> selectedRect() const;
    CropRectF boundsRect() const { return {0, 0, double(width()), double(height())}; }

    // Where the frame's handles are drawn (widget coordinates); none without a canvas.
    std::vector<QRectF> handleFrames() const;
    // Called after the frame appeared, went, moved or changed size.
    std::function<void()> didChange;

    // Points in widget coordinates (y down); exposed for scripted edits.
    void pressAt(QPointF p);
    void dragTo(QPointF p);
    void releaseAt(QPointF p);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    CropPoint toCanvas(QPointF p) const { return {p.x(), height() - p.y()}; }
    QRectF toWidget(const CropRectF& r) const { return QRectF(r.x, height() - r.maxY(), r.width, r.height); }
    void applyCursor(CropCursor c);
    std::unique_ptr<CropCanvas> canvas_;
};

}  // namespace pm
