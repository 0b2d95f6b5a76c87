#pragma once
// Mouse clicks drawn into the grabbed screen pictures: a ring that appears
// around the pointer where a button went down and fades out.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/input_watch.h"

namespace pm::capture_detail {

// The ring's look and life.
struct ClickHighlightStyle {
    int outerRadius = 22;  // pixels
    int ringWidth = 5;
    std::uint8_t red = 255, green = 196, blue = 0;
    double fillOpacity = 0.30;     // inside the ring
    std::int64_t holdUs = 350000;  // fully shown
    std::int64_t fadeUs = 250000;  // then fading out
    std::int64_t earlyUs = 60000;  // a click read just after the picture was taken still shows on it
};

// The part of the desktop a picture shows: its top-left corner and its size
// in root-window pixels. A picture of another size shows the area scaled.
struct ClickArea {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// The clicks of the last moments, in root-window pixels and the grabber's
// clock (microseconds). Any thread.
class ClickHighlights {
public:
    explicit ClickHighlights(ClickHighlightStyle style = {}) : style_(style) {}

    void addClick(int rootX, int rootY, std::int64_t tUs);
    void clear();

    // Whether a picture taken at tUs shows any ring.
    bool anyVisibleAt(std::int64_t tUs) const;

    // Draws the rings visible at tUs into a picture of 32-bit pixels
    // (B, G, R, unused) whose top-left pixel is the root window's
    // (originX, originY).
    void drawInto(std::uint8_t* bgr0, int stride, int width, int height, int originX, int originY,
                  std::int64_t tUs) const;

    // The same for a picture of `area` (one monitor of several): only the
    // clicks inside the area, at their place in the picture.
    bool anyVisibleIn(const ClickArea& area, std::int64_t tUs) const;
    void drawInArea(std::uint8_t* bgr0, int stride, int width, int height, const ClickArea& area,
                    std::int64_t tUs) const;

    const ClickHighlightStyle& style() const { return style_; }

private:
    struct Click {
        int x = 0, y = 0;
        std::int64_t t = 0;
    };
    // The ring's opacity for a picture taken at tUs (0: not shown).
    double opacityAt(const Click& c, std::int64_t tUs) const;
    // One ring, centred at (cx, cy) of the picture.
    void drawRing(std::uint8_t* bgr0, int stride, int width, int height, int cx, int cy, double opacity) const;

    ClickHighlightStyle style_;
    mutable std::mutex mutex_;
    std::deque<Click> clicks_;
};

// Records in `highlights`, with the given clock, the button presses `watch`
// sees (every application's). Null when it sees none.
std::unique_ptr<InputWatch::Watching> watchClicks(InputWatch& watch, std::shared_ptr<ClickHighlights> highlights,
                                                  std::int64_t (*clockUs)());

}  // namespace pm::capture_detail
