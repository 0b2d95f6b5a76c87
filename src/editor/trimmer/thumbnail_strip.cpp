/*
 * Fills a row of thumbnail slots for one movie. loadThumbnails computes the layout, empties the
 * slots and starts a single worker thread. The worker reads a picture for each evenly spaced time
 * through the installed reader and posts each picture to the main thread, where deliver places it.
 * A shared cancel flag and a generation number keep pictures from an earlier load out of the row.
 * cancel joins the worker, so the destructor waits for a read that is under way.
 */
#include "editor/trimmer/thumbnail_strip.h"
#include "support/console.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QScreen>

#include <cmath>

namespace pm {

AssetVideoScrollView::AssetVideoScrollView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

AssetVideoScrollView::~AssetVideoScrollView() { cancel(); }

void AssetVideoScrollView::cancel() {
    if (cancelled_) cancelled_->store(true);
    // Joining blocks the calling thread until the reader's current call returns, because the flag
    // is only checked between reads.
    if (worker_.joinable()) worker_.join();
    cancelled_.reset();
}

bool AssetVideoScrollView::loadThumbnails(const StripMovie& movie) {
    auto layout =
        pm::stripLayout(width(), height(), movie.pictureWidth, movie.pictureHeight, movie.durationSeconds, maxDuration);
    // On failure nothing is cancelled, and the previous row carries on along with its pending
    // reads.
    if (!layout) {
        consoleOut("Could not calculate the thumbnail size.\n");
        return false;
    }
    cancel();
    layout_ = layout;
    slots_.assign(layout->count, QImage());
    delivered_ = 0;
    // Raising the generation makes deliveries already queued by the previous worker be ignored, a
    // second guard beside that worker's cancel flag.
    const int generation = ++generation_;
    update();
    if (!reader_) return true;
    const auto times = stripThumbnailTimes(movie.durationSeconds, layout->count);
    // The pixel size uses the primary screen's device pixel ratio: an 80 × 45 slot at ratio 2 asks
    // for at most 160 × 90.
    const qreal scale = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->devicePixelRatio() : 1.0;
    const QSize maxSize(static_cast<int>(std::ceil(layout->thumbnailWidth * scale)),
                        static_cast<int>(std::ceil(layout->thumbnailHeight * scale)));
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    cancelled_ = cancelled;
    QPointer<AssetVideoScrollView> self(this);
    worker_ = std::thread([self, cancelled, reader = reader_, path = movie.path, times, maxSize, generation] {
        for (const auto& t : times) {
            if (cancelled->load()) return;
            auto image = reader(path, t.seconds(), maxSize);
            if (!image || image->isNull() || cancelled->load()) continue;  // a failed read is skipped
            QMetaObject::invokeMethod(
                qApp,
                [self, cancelled, image = *image, generation] {
                    if (!self || cancelled->load()) return;
                    self->deliver(generation, image);
                },
                Qt::QueuedConnection);
        }
    });
    return true;
}

void AssetVideoScrollView::deliver(int generation, const QImage& image) {
    if (generation != generation_ || !layout_) return;
    // The first picture fills every visible slot so the strip looks filled at once.
    if (delivered_ == 0)
        for (int i = 0; i <= layout_->visibleCount && i < static_cast<int>(slots_.size()); ++i) slots_[i] = image;
    // Pictures come in time order from the single worker, so delivered_ indexes the next slot; a
    // delivery past the last slot is only counted.
    if (delivered_ < static_cast<int>(slots_.size())) slots_[delivered_] = image;
    ++delivered_;
    update();
}

void AssetVideoScrollView::paintEvent(QPaintEvent*) {
    if (!layout_) return;
    QPainter p(this);
    p.setClipRect(rect());
    double x = -contentOffsetX();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const double w = layout_->slotWidths[i];
        const QRectF slot(x, 0, w, layout_->thumbnailHeight);
        if (!slots_[i].isNull()) {
            // Slots marked to fill stretch the picture to the slot. The others keep the picture's
            // aspect and anchor it at the slot's top-left corner.
            if (layout_->slotScalesToFill[i]) {
                p.drawImage(slot, slots_[i]);
            } else {
                QSizeF s = slots_[i].size();
                s.scale(slot.size(), Qt::KeepAspectRatio);
                p.drawImage(QRectF(slot.x(), slot.y(), s.width(), s.height()), slots_[i]);
            }
        }
        x += w;
    }
}

}  // namespace pm
