#pragma once
// The application's own drop-down menus: a borderless, transparent window
// that floats above the status bar next to the button that opened it, closes
// on a click elsewhere or on Escape, and reports the chosen entry or the
// cancellation to its owner 0.15 s after the window has gone.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "support/event_listener.h"

namespace pm {

class WindowStack;

// One entry of a drop-down menu.
class DropdownMenuItem {
public:
    virtual ~DropdownMenuItem() = default;
    virtual QString identifier() const = 0;  // reported when chosen
    virtual void setIdentifier(const QString& identifier) = 0;
    virtual QString title() const = 0;  // the text shown
    virtual void setTitle(const QString& title) = 0;
};
using DropdownMenuItems = std::vector<std::shared_ptr<DropdownMenuItem>>;

// A plain entry.
class SimpleMenuItem : public DropdownMenuItem {
public:
    SimpleMenuItem(QString identifier, QString title) : identifier_(std::move(identifier)), title_(std::move(title)) {}
    QString identifier() const override { return identifier_; }
    void setIdentifier(const QString& v) override { identifier_ = v; }
    QString title() const override { return title_; }
    void setTitle(const QString& v) override { title_ = v; }

private:
    QString identifier_, title_;
};

// The content of a menu: implemented by a QWidget (contentWidget()).
class MenuContentView {
public:
    virtual ~MenuContentView() = default;
    virtual QWidget* contentWidget() = 0;
    virtual DropdownMenuItems items() const = 0;
    virtual void setItems(DropdownMenuItems items) = 0;
    // Identifiers of the entries shown as chosen.
    virtual QStringList selectedItem() const = 0;
    virtual void setSelectedItem(QStringList identifiers) = 0;
    // Called by the content with the identifier the user chose.
    virtual std::function<void(const QString&)> selected() const = 0;
    virtual void setSelected(std::function<void(const QString&)> selected) = 0;
    // Called once after the menu window is on screen.
    virtual void show() = 0;
    // The menu window's frame (global coordinates) for the anchor point
    // (global coordinates).
    virtual QRect containerFrameFor(const QPoint& anchor) = 0;
};

// A menu content that keeps its entries, the chosen identifiers and the
// choice callback as they are set.
class MenuContentState : public MenuContentView {
public:
    DropdownMenuItems items() const override { return items_; }
    void setItems(DropdownMenuItems items) override { items_ = std::move(items); }
    QStringList selectedItem() const override { return selectedItem_; }
    void setSelectedItem(QStringList ids) override { selectedItem_ = std::move(ids); }
    std::function<void(const QString&)> selected() const override { return selected_; }
    void setSelected(std::function<void(const QString&)> s) override { selected_ = std::move(s); }

protected:
    DropdownMenuItems items_;
    QStringList selectedItem_;
    std::function<void(const QString&)> selected_;
};

// Makes the content of the menu named `name` as a child of `parent`.
using MenuContentFactory = std::function<MenuContentView*(QWidget* parent)>;
// Registers (or replaces) a menu content by name. The kit registers
// "DeviceMenuView", "MyVideoMediaMenu" and "SharedMediaMenu".
void registerMenuContent(const QString& name, MenuContentFactory factory);
// The content for `name`, or null when no content has that name.
MenuContentView* makeMenuContent(const QString& name, QWidget* parent);

// Which corner of the opening button anchors the menu.
enum class MenuPosition { bottom, top };
QString rawValue(MenuPosition position);
std::optional<MenuPosition> menuPositionFromRawValue(const QString& raw);

// The window level of drop-down menu windows (status bar 25 + 5).
inline constexpr int kDropdownMenuWindowLevel = 30;
// The delay between closing and the owner's report, in seconds.
inline constexpr double kMenuReportDelay = 0.15;

class Menu : public QObject {
    Q_OBJECT
public:
    // `buttonRect` is in `baseWindow`'s coordinates. The content named
    // `nibName` must exist (else the program stops). The menu starts watching
    // clicks and keys at once; its window is made but not shown.
    // Its window takes the drop-down menus' level in `stack`, and its
    // reports wait on the stack's timers.
    Menu(WindowStack& stack, DropdownMenuItems items, QStringList selected, QWidget* baseWindow, const QString& nibName,
         MenuPosition position, const QRect& buttonRect);
    ~Menu() override;

    // Told the chosen identifier / the cancellation, 0.15 s after the window
    // went away, and only while the menu still exists. Set before show().
    std::function<void(const QString&)> selected;
    std::function<void()> canceled;

    void show();
    // Closes without a choice.
    void cancel();
    void addEventListeners();
    void removeEventListeners();

    MenuContentView* menuView() const { return menuView_; }
    QWidget* menuWindow() const { return menuWindow_.data(); }
    QWidget* baseWindow() const { return baseWindow_.data(); }
    MenuPosition menuposition() const { return position_; }
    // The anchor point (global coordinates) of a button rectangle given in
    // global coordinates: bottom-right corner for `bottom`, top-left for `top`.
    static QPoint anchorPoint(const QRect& globalButtonRect, MenuPosition position);
    bool isClosed() const { return closed_; }
    bool isListening() const { return appEventListener_ != nullptr; }

private:
    void makeWindow(const QRect& buttonRect);
    void choose(const QString& identifier);
    void close();

    WindowStack& stack_;
    QPointer<QWidget> baseWindow_;
    MenuPosition position_;
    TimerFactory& timers_;
    QWidget* view_ = nullptr;  // the controller's view, holding the content
    MenuContentView* menuView_ = nullptr;
    QPointer<QWidget> menuWindow_;
    std::unique_ptr<EventListener> globalEventListener_;
    std::unique_ptr<EventListener> appEventListener_;
    std::vector<std::unique_ptr<Timer>> pending_;
    bool closed_ = false;
};

// Draws a row of the table-based menu content: the selection (always drawn,
// whatever the table asks) fills the row with RGB(236, 239, 254); the title
// in the menu font, brandBlue when selected and grey 127 otherwise.
class MenuRowView : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static QColor selectionColor();
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace pm
