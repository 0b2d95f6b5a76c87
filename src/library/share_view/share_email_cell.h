#pragma once
// One row of the share sheet's list of invitees.
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace pm {

class ShareImageView;

// One row of the list of invitees.
class ShareEmailCell : public QWidget {
    Q_OBJECT
public:
    explicit ShareEmailCell(QWidget* parent = nullptr);
    ShareImageView* shareImage() const { return shareImage_; }
    QPushButton* removeButton() const { return removeButton_; }
    QLabel* email() const { return email_; }
    // Told the row's address when its remove button is pressed.
    std::function<void(const std::string&)> didRemove;
    void notifyRemove();

private:
    ShareImageView* shareImage_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    QLabel* email_ = nullptr;
};

}  // namespace pm
