/*
 * Builds one invitee row (avatar, selectable address, remove button) and passes a remove click on
 * to whoever set didRemove, as the row's address.
 */
#include "library/share_view/share_email_cell.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "library/share_view/share_image_view.h"

namespace pm {

ShareEmailCell::ShareEmailCell(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(10);
    shareImage_ = new ShareImageView(this);
    email_ = new QLabel(this);
    email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    removeButton_ = new QPushButton(QStringLiteral("Remove"), this);
    removeButton_->setToolTip(QStringLiteral("Stop sharing with this person"));
    row->addWidget(shareImage_);
    row->addWidget(email_, 1);
    row->addWidget(removeButton_);
    connect(removeButton_, &QPushButton::clicked, this, [this] { notifyRemove(); });
}

// The address is read back from the label, so the label must hold the exact address; with no
// didRemove set, the click does nothing.
void ShareEmailCell::notifyRemove() {
    if (didRemove) didRemove(email_->text().toStdString());
}

}  // namespace pm
