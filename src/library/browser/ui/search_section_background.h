#pragma once
// The header of the "My videos" grid.
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace pm {

class CustomTabControl;

// The header: filter tabs, or the search results title with its exit button
// while the search field holds text; the delete button.
class SearchSectionBackground : public QWidget {
    Q_OBJECT
public:
    explicit SearchSectionBackground(QWidget* parent = nullptr);
    CustomTabControl* filterTab() const { return filterTab_; }
    QLineEdit* searchText() const { return searchText_; }
    QLabel* headerText() const { return headerText_; }
    QPushButton* exitSearch() const { return exitSearch_; }
    QPushButton* deleteButton() const { return delete_; }
    std::function<void(const std::string&)> didChangeSearchText;
    std::function<void()> didDelete;
    void clearSearch();

private:
    void textDidChange();
    void updateHeader();
    CustomTabControl* filterTab_ = nullptr;
    QLineEdit* searchText_ = nullptr;
    QLabel* headerText_ = nullptr;
    QPushButton* exitSearch_ = nullptr;
    QPushButton* delete_ = nullptr;
};

}  // namespace pm
