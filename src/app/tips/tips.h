#pragma once
// Tips: the bundled list, which of them the user has already moved past, and
// the view model of the popover's tips area.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/launch_tasks.h"
#include "support/account_state.h"

namespace pm {

class DesktopShell;
class Gatekeeper;
class LicensingManager;
class NotificationCenter;
class UserDefaults;
class PelmarotActionExecutor;

struct Tip {
    std::string id;
    std::string description;
    std::string linkPhrase;
    std::string link;
    std::optional<std::string> icon;
    bool operator==(const Tip&) const = default;
};

// Decodes a tips file (a JSON array); throws on a missing key or wrong type.
std::vector<Tip> decodeTips(const std::string& bytes);

class TipsLoadable {
public:
    virtual ~TipsLoadable() = default;
    virtual void load() = 0;
    virtual const std::vector<Tip>& getTips() const = 0;
    virtual void markShown(const std::vector<std::string>& ids) = 0;
};

// The tips store: the bundled tips less those already shown ("showntips").
class CachedTips : public TipsLoadable {
public:
    // Keeps the shown tips in `defaults`, which must outlive it.
    explicit CachedTips(UserDefaults& defaults) : defaults_(defaults) {}

    std::vector<Tip> tips;

    // Reads the bundled "tips.json"; then migrate() and dropShownTips().
    void load() override;
    // The same from given bytes (none: the file is missing).
    void load(const std::optional<std::string>& bytes);
    void migrate();
    void dropShownTips();
    void markShown(const std::vector<std::string>& ids) override;
    const std::vector<Tip>& getTips() const override { return tips; }

private:
    UserDefaults& defaults_;
};

// Loads the tips store at launch.
class TipLoadTask final : public AppLaunchTask {
public:
    explicit TipLoadTask(TipsLoadable& store) : store_(store) {}
    void execute() override { store_.load(); }

private:
    TipsLoadable& store_;
};

// What the view model needs of the tips area.
class TipsViewModelToViewController {
public:
    virtual ~TipsViewModelToViewController() = default;
    virtual void showTips(const std::vector<Tip>& tips, std::size_t activePage) = 0;
    // The area's height: 105 while tips show, 0 collapsed.
    virtual void setTipsHeight(int height) = 0;
    // The change button: tag 1 and on for the last tip, else tag 0 and off.
    virtual void setChangeButton(int tag, bool on) = 0;
    virtual void navigateForward() = 0;
};

class TipsViewModel {
public:
    struct Environment {
        TipsLoadable* store = nullptr;  // the tips shown and marked as shown
        std::function<bool()> allowRecording;
        std::shared_ptr<const AccountState> account;
        // Runs a closure on a later turn of the main queue.
        std::function<void(std::function<void()>)> dispatchMain;
        std::function<void()> closeStatusWindow;  // posts "CloseStatusWindow"
        std::function<void(const std::string&)> openLink;
    };
    // The application's services, as main hands them over.
    struct Services {
        TipsLoadable& store;
        Gatekeeper& gatekeeper;
        LicensingManager& account;
        PelmarotActionExecutor& executor;
        NotificationCenter& center;
        DesktopShell& shell;  // opens the tips' web links
    };
    static Environment defaultEnvironment(const Services& services);
    explicit TipsViewModel(Environment env) : env_(std::move(env)) {}

    std::weak_ptr<TipsViewModelToViewController> delegate;
    std::vector<Tip> tips;
    std::size_t activePage = 0;

    void loadTips();
    void didTapLink(const std::string& link, long page);
    void tipDidComplete(long page);
    void showNextTip();
    void markActiveTipShown();
    void updateChangeButton();
    // The tip-link actions: the preference panes (through the executor), the
    // web application, or a web address.
    static void openLink(const std::string& link, PelmarotActionExecutor& executor, LicensingManager& account,
                         DesktopShell& shell);

private:
    TipsLoadable& store();
    Environment env_;
};

}  // namespace pm
