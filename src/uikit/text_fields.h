#pragma once
// Text classes the screens use by name: a file-name field, a web link, a
// label clicks go through, a two-state label, a search field and a
// multi-line text view with a placeholder.
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace pm {

class DesktopShell;

// The clip-name field: a 2 pt brandBlue frame, no focus ring; Return leaves
// no text selected and the caret after the last character.
class FileNameField : public QLineEdit {
    Q_OBJECT
public:
    explicit FileNameField(QWidget* parent = nullptr);
    // The caret follows the text colour in Qt; this sets both.
    void setCaretColor(const QColor& color);

protected:
    void keyReleaseEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

// A label that opens `path` in the browser when clicked (http, https and
// mailto only; anything else is ignored), with a pointing-hand cursor.
class Hyperlink : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString path READ path WRITE setPath)
public:
    // The link opens through the desktop's `shell`.
    explicit Hyperlink(DesktopShell& shell, QWidget* parent = nullptr);
    QString path() const { return path_; }
    void setPath(const QString& path) { path_ = path; }
    // Opens the link (what a click does). False when nothing was opened.
    bool open() const;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    DesktopShell& shell_;
    QString path_;
};

// A label that lets every mouse event through to what lies behind it.
class TapIgnoreTextField : public QLabel {
    Q_OBJECT
public:
    explicit TapIgnoreTextField(QWidget* parent = nullptr);
};

// A label showing one of two localised texts in one of two colours.
class ToggleTextField : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString on READ on WRITE setOn)
    Q_PROPERTY(QString off READ off WRITE setOff)
    Q_PROPERTY(QColor onColor READ onColor WRITE setOnColor)
    Q_PROPERTY(QColor offColor READ offColor WRITE setOffColor)
    Q_PROPERTY(bool toggleState READ toggleState WRITE setToggleState)
public:
    explicit ToggleTextField(QWidget* parent = nullptr);
    QString on() const { return on_; }
    void setOn(const QString& key) { on_ = key; }
    QString off() const { return off_; }
    void setOff(const QString& key) { off_ = key; }
    QColor onColor() const { return onColor_; }
    void setOnColor(const QColor& c) { onColor_ = c; }
    QColor offColor() const { return offColor_; }
    void setOffColor(const QColor& c) { offColor_ = c; }
    // Changes nothing by itself: call updateAppearance().
    bool toggleState() const { return toggleState_; }
    void setToggleState(bool s) { toggleState_ = s; }
    QColor textColor() const;
    virtual void updateAppearance();

private:
    QString on_, off_;
    QColor onColor_ = Qt::black;
    QColor offColor_ = Qt::white;
    bool toggleState_ = false;
};

// A plain search field.
class SearchField : public QLineEdit {
    Q_OBJECT
public:
    explicit SearchField(QWidget* parent = nullptr);
};

// A multi-line text view that draws a grey placeholder while empty.
class PlaceHolderTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    struct Insets {
        double top, left, bottom, right;
    };
    explicit PlaceHolderTextView(QWidget* parent = nullptr);
    QString placeholderString() const { return placeholder_; }
    QColor placeholderColor() const { return placeholderColor_; }
    void setPlaceholder(const QString& text, const QColor& color);
    Insets placeholderInsets() const { return insets_; }
    void setPlaceholderInsets(Insets insets) { insets_ = insets; }
    // Where the placeholder goes for a redrawn area (the area narrowed by
    // left + right and top + bottom on each side, moved by (left - right,
    // top - bottom)).
    QRectF placeholderRect(const QRectF& dirty) const;
    // How many times the placeholder has been drawn (for tests).
    int placeholderDraws() const { return placeholderDraws_; }

protected:
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString placeholder_;
    QColor placeholderColor_;
    Insets insets_{0, 4, 0, 4};
    int placeholderDraws_ = 0;
};

}  // namespace pm
