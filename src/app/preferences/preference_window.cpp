/*
 * Builds a window with a toolbar and a stacked widget that holds one view per pane; a pane's
 * toolbar action, its stack page and its place in panes_ share one index. selectPane switches the
 * page and pairs each pane's viewWillAppear with a viewWillDisappear, using appeared_ so that each
 * step runs once per showing, whether the switch happens in a visible window or the window is
 * shown or hidden later. PreferenceWindowPresenter makes the window on the first show and keeps it
 * until the registered teardown releases it.
 */
#include "app/preferences/preference_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include "app/preferences/account_pane.h"
#include "app/preferences/contact_pane.h"
#include "app/preferences/preference_strings.h"
#include "platform/shared_teardown.h"
#include "uikit/image_asset.h"
#include "uikit/localized.h"

namespace pm {

namespace PreferencePaneIdentifier {
// Function-local statics give callers a reference that stays valid for the whole process; the
// strings are compared with paneIdentifier() values, so their exact case and spaces matter.
const std::string& account() {
    static const std::string id = "account";
    return id;
}
const std::string& schedule() {
    static const std::string id = "schedule";
    return id;
}
const std::string& integration() {
    static const std::string id = "Integration";
    return id;
}
const std::string& lockscreen() {
    static const std::string id = "lockscreen";
    return id;
}
const std::string& contactUs() {
    static const std::string id = "Contact Us";
    return id;
}
}  // namespace PreferencePaneIdentifier

// With identifiers {"account", "Contact Us"}: a request for "schedule" gives 0 and one for
// "Contact Us" gives 1; with no request, lastShown 1 gives 1, while lastShown 5 or -1 gives 0.
int selectPreferencePane(const std::vector<std::string>& identifiers, const std::optional<std::string>& requested,
                         std::optional<int> lastShown) {
    if (identifiers.empty()) return -1;
    if (requested) {
        for (std::size_t i = 0; i < identifiers.size(); ++i)
            if (identifiers[i] == *requested) return static_cast<int>(i);
        return 0;
    }
    if (lastShown && *lastShown >= 0 && *lastShown < static_cast<int>(identifiers.size())) return *lastShown;
    return 0;
}

// ---- PreferenceWindowController ----

PreferenceWindowController::PreferenceWindowController(std::vector<PreferencePane*> panes, QWidget* parent)
    : QWidget(parent, Qt::Window), panes_(std::move(panes)) {
    registerPreferenceStrings();
    setObjectName(QStringLiteral("PreferenceWindow"));
    setWindowTitle(localized("Preferences Window Title"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    toolbar_ = new QToolBar(this);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setMovable(false);
    toolbar_->setIconSize(QSize(24, 24));
    layout->addWidget(toolbar_);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_, 1);

    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    for (std::size_t i = 0; i < panes_.size(); ++i) {
        auto* pane = panes_[i];
        QIcon icon;
        // A name with no matching asset leaves the icon empty, and the item still shows its title.
        if (auto asset = imageAssetFromRawValue(pane->toolbarImageName()))
            icon = QIcon(QPixmap::fromImage(loadAssetImage(*asset, devicePixelRatioF())));
        auto* item = toolbar_->addAction(icon, pane->paneTitle());
        item->setCheckable(true);
        item->setObjectName(QString::fromStdString("pane:" + pane->paneIdentifier()));
        group->addAction(item);
        const int index = static_cast<int>(i);
        // The index is captured by value, so each item selects its own pane; it matches the item's
        // place in items_ and the view's page in the stack, which selectPane relies on.
        connect(item, &QAction::triggered, this, [this, index] { selectPane(index); });
        items_.push_back(item);
        // The stack becomes the view's parent; for the contact pane the view is the pane object
        // itself, so the window ends up owning it.
        stack_->addWidget(pane->paneView());
    }
    // The toolbar shows only when there is a choice to make.
    toolbar_->setVisible(panes_.size() > 1);
    resize(560, 400);
}

PreferenceWindowController::~PreferenceWindowController() = default;

PreferencePane* PreferenceWindowController::selectedPane() const {
    if (selected_ < 0 || selected_ >= static_cast<int>(panes_.size())) return nullptr;
    return panes_[static_cast<std::size_t>(selected_)];
}

QAction* PreferenceWindowController::toolbarItem(int index) const {
    if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
    return items_[static_cast<std::size_t>(index)];
}

void PreferenceWindowController::selectPane(int index) {
    if (index < 0 || index >= static_cast<int>(panes_.size())) return;
    // Re-selecting the current pane changes nothing, except that it runs the appear step if a
    // visible window has not run it yet.
    if (index == selected_) {
        if (isVisible() && !appeared_) {
            panes_[static_cast<std::size_t>(index)]->viewWillAppear();
            appeared_ = true;
        }
        return;
    }
    if (auto* old = selectedPane(); old && appeared_) old->viewWillDisappear();
    appeared_ = false;
    selected_ = index;
    lastShown_ = index;
    items_[static_cast<std::size_t>(index)]->setChecked(true);
    // In a hidden window the appear step waits for showEvent, so a pane is never told that it
    // appears while nothing is on screen.
    if (isVisible()) {
        panes_[static_cast<std::size_t>(index)]->viewWillAppear();
        appeared_ = true;
    }
    stack_->setCurrentIndex(index);
    // The window title follows the pane and replaces the generic title set in the constructor.
    setWindowTitle(panes_[static_cast<std::size_t>(index)]->paneTitle());
}

void PreferenceWindowController::showPane(const std::optional<std::string>& identifier) {
    std::vector<std::string> ids;
    for (auto* p : panes_) ids.push_back(p->paneIdentifier());
    const int index = selectPreferencePane(ids, identifier, lastShown_);
    if (!isVisible()) {
        selectPane(index);  // the appear step runs as the window shows
        // Centred on the primary screen's free area before the first show; a window that is
        // already visible keeps its place.
        if (auto* screen = QGuiApplication::primaryScreen()) {
            const auto area = screen->availableGeometry();
            move(area.center() - rect().center());
        }
        show();
    } else {
        selectPane(index);
    }
    raise();
    activateWindow();
}

void PreferenceWindowController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (auto* pane = selectedPane(); pane && !appeared_) {
        pane->viewWillAppear();
        appeared_ = true;
    }
}

void PreferenceWindowController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (auto* pane = selectedPane(); pane && appeared_) {
        pane->viewWillDisappear();
        appeared_ = false;
    }
}

// ---- PreferenceWindowPresenter ----

PreferenceWindowPresenter::PreferenceWindowPresenter(Factory factory) : factory_(std::move(factory)) {}

PreferenceWindowPresenter::~PreferenceWindowPresenter() = default;

void PreferenceWindowPresenter::show(const std::optional<std::string>& paneIdentifier) {
    if (!state_->window) {
        // Widgets need a QApplication, so under a core-only application this logs and shows
        // nothing; so does a presenter without a factory.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
            spdlog::warn("[Preferences] no window system: the preference window is not shown");
            return;
        }
        if (!factory_) {
            spdlog::warn("[Preferences] no preference window was handed: nothing is shown");
            return;
        }
        state_->window = factory_();
        // A factory that returns nothing leaves no window, and the next show asks it again.
        if (!state_->window) return;
        std::weak_ptr<State> weak = state_;
        // The teardown holds only a weak pointer, so it does nothing once the presenter and its
        // state are gone; otherwise it destroys the window while the application still exists.
        registerSharedTeardown("the preference window", [weak] {
            if (auto state = weak.lock()) state->window.reset();
        });
    }
    state_->window->showPane(paneIdentifier);
}

std::unique_ptr<PreferenceWindowController> makeApplicationPreferenceWindow(const PreferenceServices& services) {
    auto* account = new AccountPreferenceViewController(AccountPreferenceModel::defaultEnvironment(services));
    auto* contact =
        new ContactUsPreferenceViewController(ContactUsPreferenceViewController::defaultEnvironment(services));
    return std::make_unique<PreferenceWindowController>(std::vector<PreferencePane*>{account, contact});
}

}  // namespace pm
