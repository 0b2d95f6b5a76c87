/*
 * Builds the videos grid's header as one row: filter tabs or a search title with its exit button,
 * then a stretch, the search field and a delete button. Search text reaches the owner through
 * `didChangeSearchText`, and a press of the delete button reaches it through `didDelete`. Each
 * change of the text runs `updateHeader`, which swaps the tabs for the title and exit button while
 * the field holds text.
 */
#include "library/browser/ui/search_section_background.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "library/browser/ui/media_browser_strings.h"
#include "uikit/localized.h"
#include "uikit/tab_control.h"

namespace pm {

SearchSectionBackground::SearchSectionBackground(QWidget* parent) : QWidget(parent) {
    addMediaBrowserStrings();
    setObjectName(QStringLiteral("SearchSection"));
    setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(35, 24, 35, 16);
    filterTab_ = new CustomTabControl(this);
    filterTab_->setObjectName(QStringLiteral("filterTab"));
    // The tabs carry 0 and 1, and the first is selected at start.
    filterTab_->addView(new CustomTabItem(localized("MyVideos"), 0, filterTab_));
    filterTab_->addView(new CustomTabItem(localized("SharedWithMe"), 1, filterTab_));
    filterTab_->select(0);
    headerText_ = new QLabel(this);
    headerText_->setObjectName(QStringLiteral("headerText"));
    headerText_->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    exitSearch_ = new QPushButton(QStringLiteral("\u2715"), this);
    exitSearch_->setObjectName(QStringLiteral("exitSearch"));
    exitSearch_->setFlat(true);
    exitSearch_->setFixedWidth(28);
    searchText_ = new QLineEdit(this);
    searchText_->setObjectName(QStringLiteral("searchText"));
    searchText_->setPlaceholderText(localized("SearchPlaceholder"));
    searchText_->setFixedWidth(240);
    searchText_->setMaxLength(200);
    delete_ = new QPushButton(localized("Delete"), this);
    delete_->setObjectName(QStringLiteral("delete"));
    layout->addWidget(filterTab_);
    layout->addWidget(headerText_);
    layout->addWidget(exitSearch_);
    layout->addStretch(1);
    layout->addWidget(searchText_);
    layout->addWidget(delete_);
    // `textEdited` fires only on the user's edits, so `clearSearch` reports its own change.
    connect(searchText_, &QLineEdit::textEdited, this, [this] { textDidChange(); });
    connect(exitSearch_, &QPushButton::clicked, this, [this] { clearSearch(); });
    connect(delete_, &QPushButton::clicked, this, [this] {
        if (didDelete) didDelete();
    });
    // Sets the initial state of an empty field: tabs shown, title and exit button hidden.
    updateHeader();
}

void SearchSectionBackground::textDidChange() {
    if (didChangeSearchText) didChangeSearchText(searchText_->text().toStdString());
    updateHeader();
}

void SearchSectionBackground::clearSearch() {
    searchText_->clear();
    // The cleared field is reported as an empty string, since `clear()` does not emit
    // `textEdited`.
    if (didChangeSearchText) didChangeSearchText("");
    updateHeader();
}

void SearchSectionBackground::updateHeader() {
    const bool empty = searchText_->text().isEmpty();
    // With an empty field the label still gets the videos title, but it is hidden and the tabs
    // show instead.
    headerText_->setText(empty ? localized("MyVideos") : localized("SearchResults"));
    headerText_->setVisible(!empty);
    filterTab_->setVisible(empty);
    exitSearch_->setVisible(!empty);
}

}  // namespace pm
