/*
 * Each controller layout maps to its window and area widths through one table lookup, and each
 * layout also gets a name for logs and tests.
 */
#include "app/desktop/desktop_controller_mode.h"

namespace pm {

namespace {
// One row per large layout, in the order of LargeControllerType.
struct Widths {
    int window, logo, control, annotation;
};
// Indexed by the enum's integer value, so rows must stay in LargeControllerType's order. For
// example, RecordClosed gives 74 + 59 + 404, plus the 54-wide resize area, for 591.
constexpr Widths kLarge[] = {
    {327, 74, 199, 0},    // OnlyRecord
    {591, 74, 59, 404},   // RecordClosed
    {377, 74, 199, 50},   // AnnotationClosed
    {801, 74, 199, 404},  // AllOpen
};
// Logo only: 30 plus the 54-wide resize area gives 84.
constexpr Widths kCompact{84, 30, 0, 0};

const Widths& widthsOf(const DesktopControllerMode& mode) {
    // Compact is checked first because its type is meaningless.
    return mode.isCompact() ? kCompact : kLarge[static_cast<int>(mode.largeType())];
}
}  // namespace

int DesktopControllerMode::width() const { return widthsOf(*this).window; }
int DesktopControllerMode::logoWidth() const { return widthsOf(*this).logo; }
int DesktopControllerMode::controlViewWidth() const { return widthsOf(*this).control; }
int DesktopControllerMode::annotationViewWidth() const { return widthsOf(*this).annotation; }

std::string DesktopControllerMode::name() const {
    if (compact_) return "Compact";
    switch (type_) {
        case LargeControllerType::OnlyRecord: return "OnlyRecord";
        case LargeControllerType::RecordClosed: return "RecordClosed";
        case LargeControllerType::AnnotationClosed: return "AnnotationClosed";
        case LargeControllerType::AllOpen: return "AllOpen";
    }
    // Reached only for a value outside the enum.
    return "?";
}

}  // namespace pm
