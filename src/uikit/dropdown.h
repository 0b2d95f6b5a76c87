#pragma once
// The controls that open drop-down menus, and the kit's menu contents.
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "uikit/menu.h"

class QTableWidget;
class QMenu;
class QAbstractButton;

namespace pm {

class CustomButton;
class ToggleTextField;
class WindowStack;

// A compound picker: an on/off button, a title and an arrow button that opens
// a Menu and passes the chosen identifier on. The owner builds (or lets
// makeStandardParts() build) the three parts.
class CustomDropdown : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString menuNibName READ menuNibName WRITE setMenuNibName)
    Q_PROPERTY(QString menuPosition READ menuPosition WRITE setMenuPosition)
    Q_PROPERTY(bool toggleState READ toggleState WRITE setToggleState)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled)
public:
    // The menus it opens take their level in `stack`, our windows' stack,
    // and wait on its timers.
    explicit CustomDropdown(WindowStack& stack, QWidget* parent = nullptr);
    ~CustomDropdown() override;

    // The parts (set once, like interface-file outlets). setDropdown() wires
    // the arrow to showMenu().
    CustomButton* button() const { return button_; }
    void setButton(CustomButton* b) { button_ = b; }
    ToggleTextField* title() const { return title_; }
    void setTitle(ToggleTextField* t) { title_ = t; }
    CustomButton* dropdown() const { return dropdown_; }
    void setDropdown(CustomButton* d);
    // Builds the usual row: button, title and arrow, laid out left to right,
    // with the given image names and title keys.
    void makeStandardParts(const QString& onImage, const QString& offImage, const QString& onTitleKey,
                           const QString& offTitleKey, const QString& arrowOff = QStringLiteral("MenuDropdown"),
                           const QString& arrowOn = QStringLiteral("MenuDropdownOn"));

    QString menuNibName() const { return menuNibName_.value_or(QString()); }
    void setMenuNibName(const QString& name) { menuNibName_ = name; }
    QString menuPosition() const { return menuPosition_.value_or(QString()); }
    void setMenuPosition(const QString& position) { menuPosition_ = position; }

    Menu* dropdownMenu() const { return dropdownMenu_.get(); }
    std::optional<DropdownMenuItems> menuItems;
    QStringList selectedIdentifier;
    std::function<void()> willShowMenu;
    std::function<void(const QString&)> selectionChange;

    // Button and title follow the state (both parts must exist).
    bool toggleState() const { return toggleState_; }
    void setToggleState(bool state);
    void toggleStateDidChange();
    // Enables or disables button and arrow (both parts must exist).
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);

public slots:
    // The arrow's action.
    void showMenu();

private:
    WindowStack& stack_;
    CustomButton* button_ = nullptr;
    ToggleTextField* title_ = nullptr;
    CustomButton* dropdown_ = nullptr;
    std::optional<QString> menuNibName_;
    std::optional<QString> menuPosition_;
    std::unique_ptr<Menu> dropdownMenu_;
    bool toggleState_ = false;
    bool enabled_ = true;
};

// The white rounded list of devices: one row per item.
class DeviceMenuView : public QWidget, public MenuContentState {
    Q_OBJECT
public:
    explicit DeviceMenuView(QWidget* parent = nullptr);

    QWidget* contentWidget() override { return this; }
    void show() override;
    QRect containerFrameFor(const QPoint& anchor) override;

    // The widest title in the menu font, rounded up, plus 3 (0 without items).
    int maxTitleWidth() const;
    QTableWidget* table() const { return table_; }
    int columnWidth() const;
    // The table's action: reports the item at the selected row (nothing
    // when no row is selected).
    void tapOnMenu();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void markChosenRow();

    QTableWidget* table_ = nullptr;
};

// The fixed menu of a media thumbnail: entry buttons identified by tags,
// reported as decimal text ("1", "2", ...).
class MediaMenuView : public QWidget, public MenuContentState {
    Q_OBJECT
public:
    struct Entry {
        int tag;
        QString titleKey;
    };
    explicit MediaMenuView(const std::vector<Entry>& entries, QWidget* parent = nullptr);

    QWidget* contentWidget() override { return this; }
    void show() override {}
    // Opens below-left of the anchor, overlapping it by 15; upwards when
    // that frame would leave the primary screen's available area.
    QRect containerFrameFor(const QPoint& anchor) override;
    // Same rule against an explicit visible area.
    static QRect frameFor(const QPoint& anchor, const QSize& size, const QRect& visibleFrame);

    // The action of every entry button.
    void menuAction(QAbstractButton* sender);
    QAbstractButton* entryButton(int tag) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
};

// A plain button that pops up its context menu (a QMenu) at the press.
class DropdownMenuButton : public QPushButton {
    Q_OBJECT
public:
    explicit DropdownMenuButton(QWidget* parent = nullptr);
    // The menu it pops up (not owned). A press without one stops the program.
    void setPopupMenu(QMenu* menu) { popupMenu_ = menu; }
    QMenu* popupMenu() const { return popupMenu_; }
public slots:
    void showMenu();

private:
    QPointer<QMenu> popupMenu_;
};

}  // namespace pm
