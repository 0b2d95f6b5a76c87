/*
 * Keeps a short, mutex-guarded list of recent button presses and paints fading rings for them into
 * 32-bit B, G, R, unused pictures, either at root-window offsets or scaled into one monitor's
 * area. A click is fully shown from slightly before its time through the hold period, then fades
 * linearly. A screen source starts the watch, which feeds presses stamped with its own clock into
 * a shared highlights object, and stops it by dropping the watch before the highlights.
 */
#include "media/capture/click_highlight.h"

#include "media/capture/screen_source.h"

#include <algorithm>
#include <cmath>

namespace pm::capture_detail {

// Trimming measures age against the new click's time, so a list of nondecreasing times keeps at
// most 5 s of clicks and never more than 64.
void ClickHighlights::addClick(int rootX, int rootY, std::int64_t tUs) {
    std::lock_guard lock(mutex_);
    clicks_.push_back({rootX, rootY, tUs});
    // Only the last few seconds matter.
    while (!clicks_.empty() && tUs - clicks_.front().t > 5000000) clicks_.pop_front();
    while (clicks_.size() > 64) clicks_.pop_front();
}

void ClickHighlights::clear() {
    std::lock_guard lock(mutex_);
    clicks_.clear();
}

// With the default style: an age from -60000 to 350000 µs gives 1; an age of 475000 gives 1 -
// 125000/250000 = 0.5; an age of 600000 or more, or below -60000, gives 0.
double ClickHighlights::opacityAt(const Click& c, std::int64_t tUs) const {
    const std::int64_t age = tUs - c.t;
    if (age < -style_.earlyUs) return 0;
    if (age <= style_.holdUs) return 1;
    if (age >= style_.holdUs + style_.fadeUs) return 0;
    return 1.0 - double(age - style_.holdUs) / double(std::max<std::int64_t>(1, style_.fadeUs));
}

bool ClickHighlights::anyVisibleAt(std::int64_t tUs) const {
    std::lock_guard lock(mutex_);
    return std::any_of(clicks_.begin(), clicks_.end(), [&](const Click& c) { return opacityAt(c, tUs) > 0; });
}

void ClickHighlights::drawInto(std::uint8_t* bgr0, int stride, int width, int height, int originX, int originY,
                               std::int64_t tUs) const {
    std::lock_guard lock(mutex_);
    for (const Click& c : clicks_)
        if (const double opacity = opacityAt(c, tUs); opacity > 0)
            drawRing(bgr0, stride, width, height, c.x - originX, c.y - originY, opacity);
}

bool ClickHighlights::anyVisibleIn(const ClickArea& area, std::int64_t tUs) const {
    std::lock_guard lock(mutex_);
    return std::any_of(clicks_.begin(), clicks_.end(),
                       [&](const Click& c) { return area.contains(c.x, c.y) && opacityAt(c, tUs) > 0; });
}

void ClickHighlights::drawInArea(std::uint8_t* bgr0, int stride, int width, int height, const ClickArea& area,
                                 std::int64_t tUs) const {
    if (area.width <= 0 || area.height <= 0) return;
    std::lock_guard lock(mutex_);
    for (const Click& c : clicks_) {
        const double opacity = area.contains(c.x, c.y) ? opacityAt(c, tUs) : 0;
        if (opacity <= 0) continue;
        // The area is scaled into the picture. For example, an area at x = 1920 that is 1920 wide,
        // drawn into a 960-wide picture, puts a click at x = 2880 at column 960 * 960 / 1920 =
        // 480.
        const auto cx = static_cast<int>(std::lround(double(c.x - area.x) * width / area.width));
        const auto cy = static_cast<int>(std::lround(double(c.y - area.y) * height / area.height));
        drawRing(bgr0, stride, width, height, cx, cy, opacity);
    }
}

void ClickHighlights::drawRing(std::uint8_t* bgr0, int stride, int width, int height, int cx, int cy,
                               double opacity) const {
    // Only the ring's clipped bounding box is visited. The default inner radius is 22 - 5 = 17, so
    // pixels from 17 to 22 are solid and those inside are 0.30 fill.
    const int r = style_.outerRadius;
    const double inner = double(r - style_.ringWidth);
    const int x0 = std::max(0, cx - r), x1 = std::min(width - 1, cx + r);
    const int y0 = std::max(0, cy - r), y1 = std::min(height - 1, cy + r);
    for (int y = y0; y <= y1; ++y) {
        std::uint8_t* row = bgr0 + std::ptrdiff_t(y) * stride;
        for (int x = x0; x <= x1; ++x) {
            const double d = std::hypot(double(x - cx), double(y - cy));
            if (d > r) continue;
            // Solid ring, light fill inside it; the outer edge is smoothed.
            double a = d >= inner ? 1.0 : style_.fillOpacity;
            // The last pixel before the radius is softened, so d = 21.5 gets half strength.
            if (d > r - 1.0) a *= std::max(0.0, r - d);
            a *= opacity;
            if (a <= 0) continue;
            // Blends into the first three bytes and leaves the fourth untouched.
            std::uint8_t* p = row + std::ptrdiff_t(x) * 4;
            p[0] = std::uint8_t(std::lround(p[0] + (style_.blue - p[0]) * a));
            p[1] = std::uint8_t(std::lround(p[1] + (style_.green - p[1]) * a));
            p[2] = std::uint8_t(std::lround(p[2] + (style_.red - p[2]) * a));
        }
    }
}

std::unique_ptr<InputWatch::Watching> watchClicks(InputWatch& watch, std::shared_ptr<ClickHighlights> highlights,
                                                  std::int64_t (*clockUs)()) {
    // A weak reference keeps the watch from holding the highlights alive, and presses that arrive
    // after they are gone are ignored. Each press is stamped with the clock when it arrives.
    std::weak_ptr<ClickHighlights> weak = highlights;
    return watch.watchButtonPresses([weak, clockUs](const PointerPress& press) {
        if (auto h = weak.lock()) h->addClick(press.x, press.y, clockUs());
    });
}

bool CountingScreenSource::watchClickHighlights(InputWatch& clicks) {
    // Repeated calls keep the running watch.
    if (clickMonitor_) return true;
    clickHighlights_ = std::make_shared<ClickHighlights>();
    clickMonitor_ = watchClicks(clicks, clickHighlights_, &nowUs);
    // When no watch is set up, the highlights are dropped too, so no rings are drawn.
    if (!clickMonitor_) clickHighlights_.reset();
    return clickMonitor_ != nullptr;
}

void CountingScreenSource::stopClickHighlights() {
    clickMonitor_.reset();  // no press is recorded after this
    clickHighlights_.reset();
}

}  // namespace pm::capture_detail
