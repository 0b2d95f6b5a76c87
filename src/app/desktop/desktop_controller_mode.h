#pragma once
// The layouts of the desktop controller: a record panel alone, the record
// panel collapsed beside the open drawing panel, the drawing panel collapsed
// beside the open record panel, both open, and a compact form that shows only
// the logo. Each layout has its window size, the widths of its three areas
// and the panel elements it shows. Plain values; the window applies them.
#include <string>

namespace pm {

enum class LargeControllerType { OnlyRecord, RecordClosed, AnnotationClosed, AllOpen };

class DesktopControllerMode {
public:
    static constexpr DesktopControllerMode large(LargeControllerType type) {
        return DesktopControllerMode(false, type);
    }
    static constexpr DesktopControllerMode compact() {
        return DesktopControllerMode(true, LargeControllerType::OnlyRecord);
    }

    constexpr bool isCompact() const { return compact_; }
    constexpr bool isLarge(LargeControllerType type) const { return !compact_ && type_ == type; }
    // The large layout's kind; meaningless for the compact form.
    constexpr LargeControllerType largeType() const { return type_; }

    constexpr bool operator==(const DesktopControllerMode& other) const {
        return compact_ == other.compact_ && (compact_ || type_ == other.type_);
    }

    // The window's size in points (every layout is 55 high).
    int width() const;
    static constexpr int height() { return 55; }

    // The widths of the logo area, the record panel and the drawing panel.
    int logoWidth() const;
    int controlViewWidth() const;
    int annotationViewWidth() const;

    // The panel elements shown in this layout (the others are hidden).
    bool showsAnnotationViewControl() const { return isLarge(LargeControllerType::RecordClosed); }
    bool showsExpandRecord() const { return isLarge(LargeControllerType::RecordClosed); }
    bool showsExpandAnnotation() const { return isLarge(LargeControllerType::AnnotationClosed); }
    bool showsRecordViewControl() const {
        return isLarge(LargeControllerType::OnlyRecord) || isLarge(LargeControllerType::AnnotationClosed);
    }

    // "Compact", "OnlyRecord", "RecordClosed", ... (logs and test names).
    std::string name() const;

private:
    constexpr DesktopControllerMode(bool compact, LargeControllerType type) : compact_(compact), type_(type) {}
    bool compact_;
    LargeControllerType type_;
};

}  // namespace pm
