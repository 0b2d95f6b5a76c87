#pragma once
// A non-editable label in which one phrase is a link: shown in blue, with a
// pointing hand over it, calling back its owner with `link` when clicked. The
// phrase may instead be an inline icon drawn over a blanked placeholder.
#include <QColor>
#include <QLabel>
#include <QTextLayout>

#include <functional>
#include <optional>
#include <vector>

namespace pm {

// Text with character formats (ranges in UTF-16 units).
struct AttributedText {
    QString text;
    QList<QTextLayout::FormatRange> formats;
};

class LinkField : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString linkPhrase READ linkPhrase WRITE setLinkPhrase)
    Q_PROPERTY(QString link READ link WRITE setLink)
public:
    explicit LinkField(QWidget* parent = nullptr);

    QString iconPhrase = QStringLiteral("<icon>");
    // The text as it was when linkPhrase was last set; the link is searched in it.
    QString originalString() const { return originalString_; }
    std::optional<QString> iconName;
    std::optional<QColor> textFieldColor;
    std::function<void(const QString&)> didTapLink;

    QString linkPhrase() const { return linkPhrase_; }
    // Stores the phrase, takes the current text as originalString and
    // rebuilds the shown text.
    void setLinkPhrase(const QString& phrase);
    QString link() const { return link_; }
    void setLink(const QString& link) { link_ = link; }

    // The decorated text built from the current text.
    AttributedText makeAttributedText() const;
    // Sets the text shown (what makeAttributedText() gives, typically).
    void setAttributedText(const AttributedText& text);
    const AttributedText& attributedText() const { return attributed_; }

    // The first literal, case-sensitive occurrence of linkPhrase in
    // originalString, in UTF-16 units; none for an empty or absent phrase.
    std::optional<std::pair<int, int>> linkRange() const;  // (location, length)
    // The link's rectangles (one per line it covers), grown by 3 on every
    // side; one null rectangle when there is no link.
    std::vector<QRectF> linkRects() const;
    // Calls didTapLink with `link` when `point` lies in a link rectangle.
    void handleClick(const QPointF& point);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The laid-out shown text inside the title rectangle.
    void layoutText(QTextLayout& layout) const;
    void drawIcon(QPainter& painter);
    void updateCursor(const QPointF& point);

    QString linkPhrase_;
    QString link_;
    QString originalString_;
    AttributedText attributed_;
};

}  // namespace pm
