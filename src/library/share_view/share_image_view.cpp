/*
 * Draws an invitee's avatar: a filled circle coloured from the address's first letter, with that
 * letter in upper case inside it. avatarColor picks the colour, and setEmail stores the address
 * and schedules a repaint. paintEvent draws nothing when there is no address or no colour, and
 * draws the circle without its letter when the Roboto family cannot be found.
 */
#include "library/share_view/share_image_view.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>

#include "uikit/kit.h"

namespace pm {

namespace {

constexpr int kAvatarSize = 36;

}  // namespace

std::optional<QColor> avatarColor(const QString& email) {
    if (email.isEmpty()) return std::nullopt;
    const char16_t first = email.at(0).unicode();
    if (first < u'a' || first > u'z') return std::nullopt;
    // 27, not 26: 'z' stays short of red.
    const float hue = static_cast<float>(first - u'a') / 27.0f;
    return QColor::fromHsvF(hue, 1.0f, 0.6f, 1.0f);
}

// The widget is fixed at 36 by 36, so the circle, which fills rect(), is always that size.
ShareImageView::ShareImageView(QWidget* parent) : QWidget(parent) { setFixedSize(kAvatarSize, kAvatarSize); }

void ShareImageView::setEmail(std::optional<QString> email) {
    email_ = std::move(email);
    update();
}

void ShareImageView::paintEvent(QPaintEvent*) {
    const QRectF r = rect();
    if (!email_) return;
    const auto colour = avatarColor(*email_);
    if (!colour) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath oval;
    oval.addEllipse(r);
    p.fillPath(oval, *colour);
    loadUikitFonts();
    if (!QFontDatabase::families().contains(QStringLiteral("Roboto"))) return;  // the circle alone
    QFont font = QFontDatabase::font(QStringLiteral("Roboto"), QStringLiteral("Regular"), 20);
    font.setPixelSize(20);  // 20 points of the avatar's own scale
    p.setFont(font);
    p.setPen(Qt::white);
    // Takes the first character only; avatarColor has already required it to be a lower-case ASCII
    // letter, so upper-casing it always gives A to Z.
    const QString initial = email_->left(1).toUpper();
    const QFontMetricsF metrics(font);
    const QRectF measured =
        metrics.boundingRect(QRectF(0, 0, r.width(), r.height()), Qt::AlignLeft | Qt::AlignTop, initial);
    // Centred across; its bottom 9 points above the circle's bottom.
    const QRectF at((r.width() - measured.width()) / 2, r.height() - 9 - measured.height(), measured.width(),
                    measured.height());
    p.drawText(at, Qt::AlignLeft | Qt::AlignTop, initial);
}

}  // namespace pm
