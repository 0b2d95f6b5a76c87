/*
 * Runs the drop-down menus: a name registry of content factories, the Menu controller that puts a
 * content view in a frameless, always-on-top tool window, and the delegate that draws rows of
 * table-based contents. A Menu is built with its window made and its listeners already running,
 * appears with show(), and ends through choose() (from the content's callback) or cancel() (a
 * click outside, a key, or a click in another application). Both set closed_, remove the
 * listeners, hide the window and schedule the owner's report on a one-shot timer kept in pending_;
 * the window itself is deleted only with the Menu.
 */
#include "uikit/menu.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

#include <spdlog/spdlog.h>

#include "platform/dispatch.h"
#include "platform/window_system.h"
#include "uikit/colors.h"
#include "uikit/kit.h"
#include "uikit/window_level.h"
#include "uikit/window_stack.h"

namespace pm {

void registerBuiltInMenuContents();  // dropdown.cpp

// ------------------------------------------------------------------ registry

namespace {
QHash<QString, MenuContentFactory>& factories() {
    static QHash<QString, MenuContentFactory> r;
    return r;
}

// Every lookup goes through here so the kit's contents are registered on first use; the flag is
// set before the call, so a registerMenuContent made during that registration does not start it
// again.
QHash<QString, MenuContentFactory>& registry() {
    static bool builtIns = false;
    if (!builtIns) {
        builtIns = true;
        registerBuiltInMenuContents();
    }
    return factories();
}
}  // namespace

void registerMenuContent(const QString& name, MenuContentFactory factory) {
    registry();  // the kit's own first, so a caller's entry can replace one
    factories().insert(name, std::move(factory));
}

MenuContentView* makeMenuContent(const QString& name, QWidget* parent) {
    auto& r = registry();
    auto it = r.constFind(name);
    // An unknown name and a name registered with an empty factory both give null.
    if (it == r.constEnd() || !*it) return nullptr;
    return (*it)(parent);
}

QString rawValue(MenuPosition position) {
    return position == MenuPosition::bottom ? QStringLiteral("bottom") : QStringLiteral("top");
}

// Only the exact lower-case words match; "Bottom" or an empty string gives none.
std::optional<MenuPosition> menuPositionFromRawValue(const QString& raw) {
    if (raw == QLatin1String("bottom")) return MenuPosition::bottom;
    if (raw == QLatin1String("top")) return MenuPosition::top;
    return std::nullopt;
}

// ---------------------------------------------------------------------- Menu

Menu::Menu(WindowStack& stack, DropdownMenuItems items, QStringList selectedIds, QWidget* baseWindow,
           const QString& nibName, MenuPosition position, const QRect& buttonRect)
    : stack_(stack), baseWindow_(baseWindow), position_(position), timers_(stack.timers()) {
    // view_ has no parent until show() puts it into the window; the destructor uses that to tell
    // whether it must delete view_ itself.
    view_ = new QWidget(nullptr);
    view_->setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(view_);
    layout->setContentsMargins(0, 0, 0, 0);
    menuView_ = makeMenuContent(nibName, view_);
    if (menuView_) {
        layout->addWidget(menuView_->contentWidget());
        menuView_->setItems(std::move(items));
        menuView_->setSelectedItem(std::move(selectedIds));
    }
    addEventListeners();
    if (!menuView_) uikitProgrammingError(QStringLiteral("No drop-down menu content named \"%1\"").arg(nibName));
    makeWindow(buttonRect);
    // The content holds this callback, so it keeps only a QPointer and drops a choice that arrives
    // after the Menu is gone.
    QPointer<Menu> weak(this);
    menuView_->setSelected([weak](const QString& identifier) {
        if (weak) weak->choose(identifier);
    });
}

Menu::~Menu() {
    removeEventListeners();
    // The pending report timers hold callbacks that capture this; they are released here, before
    // the window goes.
    pending_.clear();
    QWidget* window = menuWindow_.data();
    if (view_ && !view_->parentWidget()) delete view_;  // never shown: not in the window yet
    delete window;
}

QPoint Menu::anchorPoint(const QRect& r, MenuPosition position) {
    // Right and bottom edges as the rectangle's far sides (x + width, y + height).
    if (position == MenuPosition::bottom) return QPoint(r.x() + r.width(), r.y() + r.height());
    return QPoint(r.x(), r.y());
}

void Menu::makeWindow(const QRect& buttonRect) {
    QRect global = buttonRect;
    // Without a base window the rectangle is taken as already global.
    if (baseWindow_) global.moveTopLeft(baseWindow_->mapToGlobal(buttonRect.topLeft()));
    const QRect frame = menuView_->containerFrameFor(anchorPoint(global, position_));
    auto* window = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                            Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setObjectName(QStringLiteral("DropdownMenuWindow"));
    window->setGeometry(frame);
    menuWindow_ = window;
}

void Menu::show() {
    // Does nothing after a choice or a cancellation, or once the window has been deleted.
    if (!menuWindow_ || closed_) return;
    auto* layout = new QVBoxLayout(menuWindow_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);  // pinned to all four edges
    setWindowLevel(stack_, menuWindow_, WindowLevel::dropdownMenu);
    menuWindow_->show();
    menuWindow_->raise();
    menuView_->show();
}

void Menu::addEventListeners() {
    QPointer<Menu> weak(this);
    appEventListener_ = EventListener::withAppEventHandler(
        kEventMaskLeftMouseDown | kEventMaskRightMouseDown | kEventMaskKeyDown,
        [weak](std::optional<Event> event) -> std::optional<Event> {
            if (!weak || !event) return event;
            // The event's window: a key goes to the focused window, which is
            // never the menu's; a click to the window under the pointer.
            bool otherWindow = true;
            // A key, or a click while the window is hidden or gone, leaves otherWindow true, so
            // every key press cancels; the Escape test below then finds closed_ already set.
            if (event->type != EventType::KeyDown && weak->menuWindow_ && weak->menuWindow_->isVisible()) {
                // Screen coordinates are floored to whole pixels: 99.7 becomes 99, -0.5 becomes
                // -1.
                const QPoint at(int(std::floor(event->locationInScreen.x)), int(std::floor(event->locationInScreen.y)));
                otherWindow = !weak->menuWindow_->frameGeometry().contains(at);
            }
            if (otherWindow) weak->cancel();
            if (weak && event->type == EventType::KeyDown && event->keyCode == Qt::Key_Escape) weak->cancel();
            return event;  // the click or key still reaches its target
        });
    appEventListener_->startLocal();
    // Other applications' clicks are seen only where the window system
    // lets us watch them (not on Qt's offscreen platform, whose windows no
    // one else can click).
    if (!stack_.windowSystem().watchesOtherApplications()) return;
    // Any mouse-down in another application cancels, wherever it lands.
    globalEventListener_ =
        EventListener::withHandler(kEventMaskLeftMouseDown | kEventMaskRightMouseDown, [weak](std::optional<Event>) {
            if (weak) weak->cancel();
        });
    globalEventListener_->startGlobal();
}

void Menu::removeEventListeners() {
    if (appEventListener_) appEventListener_->stop();
    if (globalEventListener_) globalEventListener_->stop();
    // The listeners are stopped first; after the reset isListening() reads false.
    appEventListener_.reset();
    globalEventListener_.reset();
}

void Menu::close() {
    removeEventListeners();
    // Only hidden here; the window is deleted with the Menu.
    if (menuWindow_) menuWindow_->hide();
}

void Menu::choose(const QString& identifier) {
    // A choice after a cancellation, or a second choice, is ignored, so the owner gets at most one
    // report.
    if (closed_) return;
    closed_ = true;
    close();
    // The report runs on the main queue kMenuReportDelay (0.15 s) after the window is hidden, and
    // the timer is kept in pending_.
    pending_.push_back(timers_.oneShot(mainQueue(), kMenuReportDelay, [this, identifier] {
        auto report = selected;  // the owner may release the menu in its handler
        if (report) report(identifier);
    }));
}

void Menu::cancel() {
    // Reported once: further clicks or keys while the report is pending
    // change nothing.
    if (closed_) return;
    closed_ = true;
    close();
    pending_.push_back(timers_.oneShot(mainQueue(), kMenuReportDelay, [this] {
        auto report = canceled;  // the owner may release the menu in its handler
        if (report) report();
    }));
}

// -------------------------------------------------------------- MenuRowView

QColor MenuRowView::selectionColor() { return QColor::fromRgbF(236 / 255.0f, 239 / 255.0f, 254 / 255.0f, 1.0f); }

void MenuRowView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const bool isSelected = option.state & QStyle::State_Selected;
    painter->save();
    if (isSelected) painter->fillRect(option.rect, selectionColor());
    painter->setFont(menuFont());
    painter->setPen(isSelected ? color::brandBlue() : QColor(127, 127, 127));
    // The title is inset 16 pixels from the left and 4 from the right and kept to one vertically
    // centred line.
    painter->drawText(option.rect.adjusted(16, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                      index.data(Qt::DisplayRole).toString());
    painter->restore();
}

QSize MenuRowView::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The height is 50 whatever the font; only the width comes from the base delegate.
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), 50);
}

}  // namespace pm
