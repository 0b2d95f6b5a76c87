/*
 * Builds the drop-down controls and the menu contents they open. CustomDropdown joins an on/off
 * button, a title and an arrow; a click on the arrow creates a Menu from menuItems and keeps it
 * until the user picks or cancels, and the arrow's toggle state shows whether that menu is open.
 * DeviceMenuView shows its items as rows of a one-column table, and MediaMenuView shows them as a
 * column of flat buttons. Both report the chosen identifier through selected_ and give the frame
 * for their container from an anchor point. DropdownMenuButton only pops up a QMenu it is given.
 */
#include "uikit/dropdown.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

#include "uikit/colors.h"
#include "uikit/custom_button.h"
#include "uikit/kit.h"
#include "uikit/localized.h"
#include "uikit/text_fields.h"

namespace pm {

// Registers the three named content factories. Both media menus tag Delete as 2, so a selection of
// "2" means Delete whichever of the two menus sent it.
void registerBuiltInMenuContents() {
    registerMenuContent(QStringLiteral("DeviceMenuView"), [](QWidget* parent) { return new DeviceMenuView(parent); });
    registerMenuContent(QStringLiteral("MyVideoMediaMenu"), [](QWidget* parent) {
        return new MediaMenuView(
            {{1, QStringLiteral("Share")}, {2, QStringLiteral("Delete")}, {3, QStringLiteral("Finder")}}, parent);
    });
    registerMenuContent(QStringLiteral("SharedMediaMenu"), [](QWidget* parent) {
        return new MediaMenuView({{2, QStringLiteral("Delete")}}, parent);
    });
}

// ------------------------------------------------------------ CustomDropdown

CustomDropdown::CustomDropdown(WindowStack& stack, QWidget* parent) : QWidget(parent), stack_(stack) {}

CustomDropdown::~CustomDropdown() = default;

// A previous arrow is disconnected first, so replacing the arrow leaves only one button wired to
// showMenu(). The new arrow's toggle state is set on when a menu is already open.
void CustomDropdown::setDropdown(CustomButton* d) {
    if (dropdown_) disconnect(dropdown_, nullptr, this, nullptr);
    dropdown_ = d;
    if (!dropdown_) uikitProgrammingError(QStringLiteral("CustomDropdown without its arrow button"));
    connect(dropdown_, &QAbstractButton::clicked, this, &CustomDropdown::showMenu);
    dropdown_->setToggleState(dropdownMenu_ != nullptr);
    dropdown_->updateAppearance();
}

// Builds the three parts left to right with 6 between them, and gives the title a stretch of 1 so
// it takes any spare width. The call to setToggleState at the end passes the current state to the
// new button and title.
void CustomDropdown::makeStandardParts(const QString& onImage, const QString& offImage, const QString& onTitleKey,
                                       const QString& offTitleKey, const QString& arrowOff, const QString& arrowOn) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* b = new CustomButton(this);
    b->setObjectName(QStringLiteral("button"));
    b->setOn(onImage);
    b->setOff(offImage);
    auto* t = new ToggleTextField(this);
    t->setObjectName(QStringLiteral("title"));
    t->setOn(onTitleKey);
    t->setOff(offTitleKey);
    t->setOnColor(QColor(0x33, 0x33, 0x33));
    t->setOffColor(QColor(127, 127, 127));
    auto* a = new CustomButton(this);
    a->setObjectName(QStringLiteral("dropdown"));
    a->setOn(arrowOn);
    a->setOff(arrowOff);
    layout->addWidget(b);
    layout->addWidget(t, 1);
    layout->addWidget(a);
    setButton(b);
    setTitle(t);
    setDropdown(a);
    setToggleState(toggleState_);
}

// Every state change goes through toggleStateDidChange(), so the button and the title never
// disagree with toggleState_.
void CustomDropdown::setToggleState(bool state) {
    toggleState_ = state;
    toggleStateDidChange();
}

void CustomDropdown::toggleStateDidChange() {
    if (!button_ || !title_) uikitProgrammingError(QStringLiteral("CustomDropdown without its button or title"));
    button_->setToggleState(toggleState_);
    button_->updateAppearance();
    title_->setToggleState(toggleState_);
    title_->updateAppearance();
}

void CustomDropdown::setEnabled(bool enabled) {
    enabled_ = enabled;
    if (!button_ || !dropdown_) uikitProgrammingError(QStringLiteral("CustomDropdown without its button or arrow"));
    button_->setEnabled(enabled);
    dropdown_->setEnabled(enabled);
}

// willShowMenu runs on every click, even when a menu is already open or there is nothing to show.
// The next two checks then make a second click a no-op while a menu is open.
void CustomDropdown::showMenu() {
    if (willShowMenu) willShowMenu();
    if (dropdownMenu_) return;
    if (!menuItems || menuItems->empty()) return;
    if (!dropdown_) uikitProgrammingError(QStringLiteral("CustomDropdown without its arrow button"));
    QWidget* base = window();
    // The arrow's frame in the top-level window's coordinates, so the Menu can be placed against
    // it.
    const QRect buttonRect(dropdown_->mapTo(base, QPoint(0, 0)), dropdown_->size());
    // A position string that menuPositionFromRawValue does not recognise gives nullopt, which
    // stops the program in the same way as a missing menu name.
    const auto position = menuPosition_ ? menuPositionFromRawValue(*menuPosition_) : std::nullopt;
    if (!menuNibName_ || !position) {
        uikitProgrammingError(
            QStringLiteral("CustomDropdown needs a menu name and a position of \"bottom\" or \"top\""));
    }
    dropdownMenu_ =
        std::make_unique<Menu>(stack_, *menuItems, selectedIdentifier, base, *menuNibName_, *position, buttonRect);
    // selectionChange may destroy this dropdown, so the callbacks hold a QPointer and check it
    // again after calling the owner. Resetting dropdownMenu_ clears the guard above so the next
    // click can open a new menu, and the arrow goes back to off.
    QPointer<CustomDropdown> weak(this);
    dropdownMenu_->selected = [weak](const QString& identifier) {
        if (!weak) return;
        if (weak->selectionChange) weak->selectionChange(identifier);
        if (!weak) return;
        weak->dropdownMenu_.reset();
        weak->dropdown_->setToggleState(false);
        weak->dropdown_->updateAppearance();
    };
    dropdownMenu_->canceled = [weak] {
        if (!weak) return;
        weak->dropdownMenu_.reset();
        weak->dropdown_->setToggleState(false);
        weak->dropdown_->updateAppearance();
    };
    dropdownMenu_->show();
    dropdown_->setToggleState(true);
    dropdown_->updateAppearance();
}

// ------------------------------------------------------------ DeviceMenuView

namespace {
// Each row is 50 high. The table sits 10 in from the left and 15 down, and containerFrameFor adds
// the same insets on the far sides.
constexpr int kRowHeight = 50;
constexpr int kInsetX = 10;
constexpr int kInsetY = 15;
}  // namespace

DeviceMenuView::DeviceMenuView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("DeviceMenuView"));
    setAttribute(Qt::WA_TranslucentBackground);
    table_ = new QTableWidget(this);
    table_->setColumnCount(1);
    table_->horizontalHeader()->hide();
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(kRowHeight);
    table_->setShowGrid(false);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setFocusPolicy(Qt::NoFocus);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setItemDelegate(new MenuRowView(table_));
    table_->setStyleSheet(QStringLiteral("QTableWidget { background: white; border-radius: 13px; }"));
    connect(table_, &QTableWidget::itemClicked, this, [this] { tapOnMenu(); });
}

// Measures each title on a single line in a 1000-wide box, rounds up and adds 3. Titles 97.2 and
// 120.4 wide give max(101, 124) = 124. With no items the result is 0.
int DeviceMenuView::maxTitleWidth() const {
    const QFontMetricsF metrics(menuFont());
    int widest = 0;
    for (const auto& item : items_) {
        const double w =
            metrics.boundingRect(QRectF(0, 0, 1000, std::max(1, height())), Qt::TextSingleLine, item->title()).width();
        widest = std::max(widest, int(std::ceil(w)) + 3);
    }
    return widest;
}

int DeviceMenuView::columnWidth() const { return table_->columnWidth(0); }

// The width is the column width (maxTitleWidth + 37) plus 10 on each side, and the height is the
// rows plus 15 above and below. With maxTitleWidth 103 and 3 items, the frame is 160 by 180; an
// anchor at (500, 40) places it at x = 500 − 160 + 10 = 350.
QRect DeviceMenuView::containerFrameFor(const QPoint& anchor) {
    const int w = maxTitleWidth() + 57;
    const int h = kRowHeight * int(items_.size()) + 30;
    // The list's top edge on the anchor, its right edge 10 past it.
    return QRect(anchor.x() - w + 10, anchor.y(), w, h);
}

// Rebuilds every cell from items_ on each call and keeps the identifier in Qt::UserRole. The
// table's geometry is then fitted exactly to its rows, so there is nothing to scroll.
void DeviceMenuView::show() {
    table_->setColumnWidth(0, maxTitleWidth() + 37);
    table_->clearContents();
    table_->setRowCount(int(items_.size()));
    for (int row = 0; row < int(items_.size()); ++row) {
        auto* cell = new QTableWidgetItem(items_[size_t(row)]->title());
        cell->setData(Qt::UserRole, items_[size_t(row)]->identifier());
        cell->setFont(menuFont());
        table_->setItem(row, 0, cell);
    }
    table_->setGeometry(kInsetX, kInsetY, table_->columnWidth(0), kRowHeight * int(items_.size()));
    markChosenRow();
}

// Only the first entry of selectedItem_ is marked, and only when an item with that identifier is
// present. The QSignalBlocker keeps this selection, made by code, from emitting table signals.
void DeviceMenuView::markChosenRow() {
    table_->clearSelection();
    if (selectedItem_.isEmpty()) return;
    const QString& first = selectedItem_.first();
    for (int row = 0; row < int(items_.size()); ++row) {
        if (items_[size_t(row)]->identifier() == first) {
            const QSignalBlocker quiet(table_);
            table_->selectRow(row);
            return;
        }
    }
}

// Reads the row from the selection that the click has just made. The range check skips a row that
// no longer indexes items_.
void DeviceMenuView::tapOnMenu() {
    const auto rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;  // a tap on empty space: the menu stays open
    const int row = rows.first().row();
    if (row < 0 || row >= int(items_.size())) return;
    if (selected_) selected_(items_[size_t(row)]->identifier());
}

void DeviceMenuView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF card = QRectF(rect()).adjusted(4, 4, -4, -4);
    // A faint black shadow (opacity 0.1) around the white card.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 4; i >= 1; --i) {
        p.setBrush(QColor(0, 0, 0, int(255 * 0.1 / 4)));
        p.drawRoundedRect(card.adjusted(-i, -i + 1, i, i + 1), 13 + i, 13 + i);
    }
    p.setBrush(Qt::white);
    p.drawRoundedRect(card, 13, 13);
}

// ------------------------------------------------------------- MediaMenuView

MediaMenuView::MediaMenuView(const std::vector<Entry>& entries, QWidget* parent) : QWidget(parent) {
    // Each entry becomes a flat button 36 high, titled from its localized key, and carries its tag
    // both as a property and in its object name "entry<tag>". entryButton() finds a button by that
    // name.
    setObjectName(QStringLiteral("MediaMenuView"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(0);
    for (const Entry& e : entries) {
        auto* b = new QPushButton(localized(e.titleKey), this);
        b->setProperty("tag", e.tag);
        b->setObjectName(QStringLiteral("entry%1").arg(e.tag));
        b->setFlat(true);
        b->setFont(menuFont());
        b->setFixedHeight(36);
        b->setStyleSheet(
            QStringLiteral("QPushButton { text-align: left; padding-left: 12px; color: #444444; border: none; }"
                           "QPushButton:hover { background: rgb(236, 239, 254); color: #3940E0; }"));
        connect(b, &QPushButton::clicked, this, [this, b] { menuAction(b); });
        layout->addWidget(b);
    }
    // The width is fixed at 160. The height is the 8 + 8 margins plus 36 per entry, with no
    // spacing: three entries give 16 + 108 = 124.
    setFixedSize(160, 16 + 36 * int(entries.size()));
}

QAbstractButton* MediaMenuView::entryButton(int tag) const {
    return findChild<QAbstractButton*>(QStringLiteral("entry%1").arg(tag));
}

void MediaMenuView::menuAction(QAbstractButton* sender) {
    // The tag is sent as decimal text, so tag 3 is reported as "3".
    if (selected_ && sender) selected_(QString::number(sender->property("tag").toInt()));
}

// Anchor (800, 600) with size 160×124 gives the candidate (640, 585, 160, 124). If it lies fully
// inside visibleFrame it is used. Otherwise, for example with the anchor at y 1000 on a 1080-high
// screen, the frame opens upwards at y = 1000 − 15 − 124 = 861.
QRect MediaMenuView::frameFor(const QPoint& anchor, const QSize& size, const QRect& visibleFrame) {
    const int w = size.width();
    const int h = size.height();
    // Below-left of the anchor, overlapping the button by 15.
    const QRect candidate(anchor.x() - w, anchor.y() - 15, w, h);
    if (visibleFrame.intersected(candidate) == candidate) return candidate;
    // Otherwise upwards, its bottom edge 15 above the anchor.
    return QRect(anchor.x() - w, anchor.y() - 15 - h, w, h);
}

QRect MediaMenuView::containerFrameFor(const QPoint& anchor) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the visible area is empty, no candidate fits inside it, and the
    // menu opens upwards.
    const QRect visible = screen ? screen->availableGeometry() : QRect();
    return frameFor(anchor, size(), visible);
}

void MediaMenuView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(0, 0, 0, 30));
    p.setBrush(Qt::white);
    // The 2.5 inset keeps the faint 1-pixel outline of the rounded card inside the translucent
    // widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 9, 9);
}

// -------------------------------------------------------- DropdownMenuButton

DropdownMenuButton::DropdownMenuButton(QWidget* parent) : QPushButton(parent) {
    connect(this, &QPushButton::clicked, this, &DropdownMenuButton::showMenu);
}

void DropdownMenuButton::showMenu() {
    if (!popupMenu_) uikitProgrammingError(QStringLiteral("DropdownMenuButton without a menu"));
    // Pops the menu up at the button's bottom-left corner in global coordinates. popupMenu_ is a
    // QPointer, so a menu destroyed since it was set counts as missing and stops the program.
    popupMenu_->popup(mapToGlobal(QPoint(0, height())));
}

}  // namespace pm
