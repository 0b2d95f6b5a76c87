/*
 * Draws a word-wrapped label in which the first occurrence of a phrase is shown in blue and reacts
 * to clicks. The text is copied into an AttributedText with format ranges; laying it out with
 * QTextLayout gives the rectangles of the phrase, line by line, and both hit-testing and the
 * cursor use them. When the phrase equals iconPhrase, it is replaced by eight blanks and an image
 * named by iconName is drawn centred over them. Layout is redone on every paint, size query and
 * pointer event, so it always follows the current width.
 */
#include "uikit/link_field.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

#include "uikit/image_asset.h"

namespace pm {

LinkField::LinkField(QWidget* parent) : QLabel(parent) {
    setTextInteractionFlags(Qt::NoTextInteraction);
    setMouseTracking(true);
    setWordWrap(true);
}

// The plain text is captured before the attributed copy is made. linkRange searches this snapshot,
// not the blank-substituted text that is drawn.
void LinkField::setLinkPhrase(const QString& phrase) {
    linkPhrase_ = phrase;
    originalString_ = text();
    setAttributedText(makeAttributedText());
}

// The first range styles the whole text with the font and any text colour. The second, in blue,
// covers the phrase's position and length from the snapshot. When the blanks replace the phrase,
// the first range's length is set again to the new text length.
AttributedText LinkField::makeAttributedText() const {
    AttributedText out;
    out.text = text();
    QTextLayout::FormatRange whole;
    whole.start = 0;
    whole.length = int(out.text.size());
    whole.format.setFont(font());
    if (textFieldColor) whole.format.setForeground(*textFieldColor);
    out.formats.append(whole);
    if (const auto range = linkRange()) {
        if (linkPhrase_ == iconPhrase && range->first + range->second <= out.text.size()) {
            out.text.replace(range->first, range->second, QString(8, QLatin1Char(' ')));
            out.formats[0].length = int(out.text.size());
        }
        QTextLayout::FormatRange blue;
        blue.start = range->first;
        blue.length = range->second;
        blue.format.setForeground(QColor(0, 0, 255));
        out.formats.append(blue);
    }
    return out;
}

void LinkField::setAttributedText(const AttributedText& text) {
    attributed_ = text;
    updateGeometry();
    update();
}

// Finds the first case-sensitive match only. An empty phrase, or one not found in the snapshot,
// gives no link.
std::optional<std::pair<int, int>> LinkField::linkRange() const {
    if (linkPhrase_.isEmpty()) return std::nullopt;
    const qsizetype at = originalString_.indexOf(linkPhrase_, 0, Qt::CaseSensitive);
    if (at < 0) return std::nullopt;
    return std::make_pair(int(at), int(linkPhrase_.size()));
}

// Lines are wrapped at the contents width (at least 1) and stacked from y 0. The layout is then
// moved to the contents' top-left, so its positions are in widget coordinates.
void LinkField::layoutText(QTextLayout& layout) const {
    const QRect title = contentsRect();
    layout.setText(attributed_.text);
    layout.setFont(font());
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.setFormats(QList<QTextLayout::FormatRange>(attributed_.formats.begin(), attributed_.formats.end()));
    layout.beginLayout();
    double y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(1, title.width()));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    layout.setPosition(title.topLeft());
}

// One rectangle for each line that holds part of the link, each grown by 3 on every side. A link
// over characters 10–20 wrapped after 15 gives two rectangles, for 10–15 and 15–20. With no link
// the result is a single null rectangle, so front() is always valid.
std::vector<QRectF> LinkField::linkRects() const {
    const auto range = linkRange();
    if (!range) return {QRectF()};
    QTextLayout layout;
    layoutText(layout);
    const int start = range->first;
    const int end = range->first + range->second;
    std::vector<QRectF> rects;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        const int lineStart = line.textStart();
        const int lineEnd = line.textStart() + line.textLength();
        const int from = std::max(start, lineStart);
        const int to = std::min(end, lineEnd);
        if (from >= to) continue;
        const double x1 = line.cursorToX(from);
        const double x2 = line.cursorToX(to);
        QRectF r(std::min(x1, x2), line.y(), std::abs(x2 - x1), line.height());
        rects.push_back(r.translated(layout.position()).adjusted(-3, -3, 3, 3));
    }
    if (rects.empty()) return {QRectF()};
    return rects;
}

// Null rectangles are skipped. Only the first hit reports link_ through didTapLink.
void LinkField::handleClick(const QPointF& point) {
    for (const QRectF& r : linkRects()) {
        if (!r.isNull() && r.contains(point)) {
            if (didTapLink) didTapLink(link_);
            return;
        }
    }
}

// The width is never less than the current width, and the height is the wrapped text at that width
// plus the margins.
QSize LinkField::sizeHint() const {
    QTextLayout layout;
    layoutText(layout);
    const QRectF bounds = layout.boundingRect();
    const QMargins m = contentsMargins();
    return QSize(std::max(width(), int(std::ceil(bounds.width())) + m.left() + m.right()),
                 int(std::ceil(bounds.height())) + m.top() + m.bottom());
}

QSize LinkField::minimumSizeHint() const { return QSize(40, fontMetrics().height()); }

// Text is drawn in textFieldColor when it is set, otherwise in the palette's window text colour.
// The icon is drawn last so it sits over the blanks.
void LinkField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QTextLayout layout;
    layoutText(layout);
    p.setPen(textFieldColor.value_or(palette().color(QPalette::WindowText)));
    layout.draw(&p, layout.position());
    drawIcon(p);
}

void LinkField::drawIcon(QPainter& p) {
    // An unknown name is skipped here, because requireAssetImage would stop the program.
    if (!iconName || !imageAssetFromRawValue(*iconName)) return;
    const QImage image = requireAssetImage(*iconName, devicePixelRatioF());
    // The link rectangle is grown by 3 on every side: the icon sits centred
    // on the blanks that replaced its marker.
    const QRectF blanks = linkRects().front().adjusted(3, 3, -3, -3);
    const QSizeF size = imagePointSize(image);
    // Offsets are clamped at 0, so an icon larger than the blanks starts at their top-left instead
    // of spilling up or left.
    const QPointF at(blanks.left() + std::max(0.0, (blanks.width() - size.width()) / 2),
                     blanks.top() + std::max(0.0, (blanks.height() - size.height()) / 2));
    p.drawImage(QRectF(at, size), image);
}

// Shows the pointing hand over any part of the link and restores the label's default cursor
// elsewhere.
void LinkField::updateCursor(const QPointF& point) {
    for (const QRectF& r : linkRects()) {
        if (!r.isNull() && r.contains(point)) {
            setCursor(Qt::PointingHandCursor);
            return;
        }
    }
    unsetCursor();
}

void LinkField::mouseMoveEvent(QMouseEvent* event) {
    QLabel::mouseMoveEvent(event);
    updateCursor(event->position());
}

void LinkField::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    handleClick(event->position());
}

// A new width changes the wrapping and the link rectangles, so the label is repainted.
void LinkField::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    update();
}

}  // namespace pm
