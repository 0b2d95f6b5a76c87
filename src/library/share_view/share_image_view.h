#pragma once
// The share sheet's round avatar of an invitee.
#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

namespace pm {

// The avatar's circle colour for an address: hue (first letter − 'a') / 27,
// full saturation, brightness 0.6; none for an address that does not begin
// with a lower-case ASCII letter (nothing is drawn then).
std::optional<QColor> avatarColor(const QString& email);

// The round avatar with the address's initial.
class ShareImageView : public QWidget {
    Q_OBJECT
public:
    explicit ShareImageView(QWidget* parent = nullptr);
    std::optional<QString> email() const { return email_; }
    void setEmail(std::optional<QString> email);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QString> email_ = QStringLiteral("?");
};

}  // namespace pm
