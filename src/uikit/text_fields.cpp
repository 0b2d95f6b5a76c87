/*
 * Implements small text widgets on top of Qt's line edit, label and plain text edit, each changing
 * only its painting, palette or event handling. FileNameField adds a frame and Return handling.
 * Hyperlink opens its path through the desktop shell on a click. ToggleTextField picks its text
 * and colour from its state. PlaceHolderTextView overlays a placeholder while its document is
 * empty.
 */
#include "uikit/text_fields.h"

#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>

#include "platform/desktop_shell.h"
#include "uikit/colors.h"
#include "uikit/localized.h"

namespace pm {

// ------------------------------------------------------------- FileNameField

FileNameField::FileNameField(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setTextMargins(4, 2, 4, 2);
}

void FileNameField::setCaretColor(const QColor& color) {
    QPalette pal = palette();
    pal.setColor(QPalette::Text, color);
    setPalette(pal);
}

void FileNameField::keyReleaseEvent(QKeyEvent* event) {
    // Return is handled on release, so the key press still reaches QLineEdit; the caret moves to
    // the end with nothing selected, and the event is not passed on.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        deselect();
        end(false);
        event->accept();
        return;
    }
    QLineEdit::keyReleaseEvent(event);
}

void FileNameField::paintEvent(QPaintEvent* event) {
    QLineEdit::paintEvent(event);
    QPainter p(this);
    p.setPen(QPen(color::brandBlue(), 2));
    p.setBrush(Qt::NoBrush);
    // The frame is drawn after the base paint so it lies on top, and the 1-pixel inset keeps the
    // 2-pixel pen inside the repainted area.
    p.drawRect(QRectF(event->rect()).adjusted(1, 1, -1, -1));
}

// ----------------------------------------------------------------- Hyperlink

Hyperlink::Hyperlink(DesktopShell& shell, QWidget* parent) : QLabel(parent), shell_(shell) {
    setTextInteractionFlags(Qt::NoTextInteraction);
    setCursor(Qt::PointingHandCursor);
}

bool Hyperlink::open() const { return shell_.openURL(path_.toStdString()); }

void Hyperlink::mouseReleaseEvent(QMouseEvent* event) {
    // A release of any button opens the link, and the result of open is dropped.
    event->accept();
    open();
}

// -------------------------------------------------------- TapIgnoreTextField

TapIgnoreTextField::TapIgnoreTextField(QWidget* parent) : QLabel(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// ----------------------------------------------------------- ToggleTextField

ToggleTextField::ToggleTextField(QWidget* parent) : QLabel(parent) {}

QColor ToggleTextField::textColor() const { return palette().color(QPalette::WindowText); }

void ToggleTextField::updateAppearance() {
    // The on_ and off_ values are keys passed through localized, not texts shown as they are.
    setText(localized(toggleState_ ? on_ : off_));
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, toggleState_ ? onColor_ : offColor_);
    setPalette(pal);
}

// --------------------------------------------------------------- SearchField

SearchField::SearchField(QWidget* parent) : QLineEdit(parent) {}

// ------------------------------------------------------- PlaceHolderTextView

PlaceHolderTextView::PlaceHolderTextView(QWidget* parent)
    : QPlainTextEdit(parent), placeholder_(localized("Your question...")), placeholderColor_(Qt::gray) {}

void PlaceHolderTextView::setPlaceholder(const QString& text, const QColor& color) {
    placeholder_ = text;
    placeholderColor_ = color;
    viewport()->update();
}

QRectF PlaceHolderTextView::placeholderRect(const QRectF& dirty) const {
    const double h = insets_.left + insets_.right;
    const double v = insets_.top + insets_.bottom;
    // With the default insets (0, 4, 0, 4), h = 8 and v = 0, so (0, 0, 200, 100) becomes (8, 0,
    // 184, 100), moved by (0, 0).
    return dirty.adjusted(h, v, -h, -v).translated(insets_.left - insets_.right, insets_.top - insets_.bottom);
}

void PlaceHolderTextView::focusInEvent(QFocusEvent* event) {
    viewport()->update();
    QPlainTextEdit::focusInEvent(event);
}

void PlaceHolderTextView::paintEvent(QPaintEvent* event) {
    QPlainTextEdit::paintEvent(event);
    // The base paint runs first so the placeholder overlays the empty view; nothing is drawn once
    // there is text or when no placeholder is set.
    if (!toPlainText().isEmpty() || placeholder_.isEmpty()) return;
    QPainter p(viewport());
    p.setPen(placeholderColor_);
    p.setFont(font());
    p.drawText(placeholderRect(QRectF(event->rect())), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, placeholder_);
    ++placeholderDraws_;
}

}  // namespace pm
