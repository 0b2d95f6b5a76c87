/*
 * Loads the bundled tips, removes those the user has moved past, and drives the tips area.
 * CachedTips decodes "tips.json", applies a one-time migration of shown ids, then drops every id
 * listed under the showntips preference. markShown appends to that list and removes the tips from
 * memory. TipsViewModel copies the store's tips and shows them through a weakly held delegate. It
 * marks each tip it leaves as shown in the store, and sends tapped links to preference panes, the
 * web application or the desktop shell.
 */
#include "app/tips/tips.h"

#include <spdlog/spdlog.h>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/action_executor.h"
#include "app/permissions/gatekeeper.h"
#include "app/status/app_resources.h"
#include "app/status/web_app.h"
#include "backend_client/backend_config.h"
#include "backend_client/licensing_manager.h"
#include "platform/desktop_shell.h"
#include "platform/dispatch.h"
#include "platform/notifications.h"
#include "support/preference_keys.h"
#include "support/util.h"

namespace pm {

namespace {
// Erase-remove: every tip whose id appears anywhere in ids goes; ids that match no tip are
// ignored.
void removeIds(std::vector<Tip>& tips, const std::vector<std::string>& ids) {
    tips.erase(std::remove_if(tips.begin(), tips.end(),
                              [&](const Tip& t) { return std::find(ids.begin(), ids.end(), t.id) != ids.end(); }),
               tips.end());
}
}  // namespace

std::vector<Tip> decodeTips(const std::string& bytes) {
    // Invalid JSON throws here; at() throws on a missing key and get() on a wrong type, so one bad
    // entry fails the whole list.
    auto json = nlohmann::json::parse(bytes);
    if (!json.is_array()) throw std::runtime_error("the tips are not a list");
    std::vector<Tip> tips;
    for (const auto& e : json) {
        Tip tip;
        tip.id = e.at("id").get<std::string>();
        tip.description = e.at("description").get<std::string>();
        tip.linkPhrase = e.at("linkPhrase").get<std::string>();
        tip.link = e.at("link").get<std::string>();
        if (auto it = e.find("icon"); it != e.end() && !it->is_null()) tip.icon = it->get<std::string>();
        tips.push_back(std::move(tip));
    }
    return tips;
}

// ---- CachedTips ----

void CachedTips::load() {
    auto bytes = readAppResource(QStringLiteral("tips.json"));
    load(bytes ? std::optional<std::string>(bytes->toStdString()) : std::nullopt);
}

void CachedTips::load(const std::optional<std::string>& bytes) {
    if (!bytes) return;
    try {
        // tips is assigned only after a full decode, so on any exception the previous list stays
        // and neither migration nor filtering runs.
        tips = decodeTips(*bytes);
    } catch (const std::exception& e) {
        spdlog::info("[CachedTips] exception {}", e.what());
        return;
    }
    migrate();
    dropShownTips();
}

void CachedTips::migrate() {
    if (Util::boolean(defaults_, PreferenceKey::tipsv1, PreferenceDefault::tipsv1)) return;
    markShown({"1", "2", "4"});
    defaults_.remove(PreferenceKey::tipsv1);
    defaults_.remove(PreferenceKey::tipsv1ActivePage);
}

void CachedTips::dropShownTips() {
    for (const auto& id : Util::stringArray(defaults_, PreferenceKey::showntips, {})) removeIds(tips, {id});
}

void CachedTips::markShown(const std::vector<std::string>& ids) {
    auto shown = Util::stringArray(defaults_, PreferenceKey::showntips, {});
    // Appended without de-duplication, so an id can appear more than once in the stored list.
    shown.insert(shown.end(), ids.begin(), ids.end());
    Util::set(defaults_, DefaultsValue(shown), PreferenceKey::showntips);
    removeIds(tips, ids);
}

// ---- TipsViewModel ----

TipsViewModel::Environment TipsViewModel::defaultEnvironment(const Services& services) {
    Environment env;
    // The lambdas below keep references into services, so every referenced service must outlive
    // the environment.
    env.store = &services.store;
    auto& gatekeeper = services.gatekeeper;
    auto& account = services.account;
    auto& executor = services.executor;
    auto& center = services.center;
    auto& shell = services.shell;
    env.allowRecording = [&gatekeeper] { return gatekeeper.currentStatus().allowRecording; };
    env.account = heldAccountState(account);
    env.dispatchMain = [](std::function<void()> f) { mainQueue().async(std::move(f)); };
    env.closeStatusWindow = [&center] { center.post("CloseStatusWindow"); };
    env.openLink = [&executor, &account, &shell](const std::string& link) {
        TipsViewModel::openLink(link, executor, account, shell);
    };
    return env;
}

TipsLoadable& TipsViewModel::store() { return *env_.store; }

void TipsViewModel::loadTips() {
    // A copy: store().markShown later shrinks the store's list but not this one, so activePage
    // keeps indexing the same tips.
    tips = store().getTips();
    activePage = 0;
    auto d = delegate.lock();
    // Tips show only when recording is allowed, the account is signed in and there is at least one
    // tip; otherwise the area collapses.
    if (env_.allowRecording() && env_.account->isSignedIn() && !tips.empty()) {
        if (d) d->showTips(tips, 0);
        updateChangeButton();
    } else if (d) {
        d->setTipsHeight(0);
    }
}

void TipsViewModel::didTapLink(const std::string& link, long page) {
    if (env_.closeStatusWindow) env_.closeStatusWindow();
    // openLink is copied into the closure, which runs on a later main-queue turn after the status
    // window has been asked to close.
    auto open = env_.openLink;
    env_.dispatchMain([open, link] {
        if (open) open(link);
    });
    tipDidComplete(page);
}

void TipsViewModel::tipDidComplete(long page) {
    // page is the index on screen. With three tips, page 2 marks the last tip and collapses the
    // area; page 0, or a negative page, moves on.
    if (page >= 0 && !tips.empty() && static_cast<std::size_t>(page) == tips.size() - 1) {
        markActiveTipShown();
        if (auto d = delegate.lock()) d->setTipsHeight(0);
    } else {
        showNextTip();
    }
}

void TipsViewModel::showNextTip() {
    markActiveTipShown();
    // Clamped at the last index: with three tips, activePage 2 stays 2, though that tip is still
    // marked.
    if (!tips.empty()) activePage = std::min(activePage + 1, tips.size() - 1);
    if (auto d = delegate.lock()) d->navigateForward();
    updateChangeButton();
}

void TipsViewModel::markActiveTipShown() {
    if (activePage < tips.size()) store().markShown({tips[activePage].id});
}

void TipsViewModel::updateChangeButton() {
    auto d = delegate.lock();
    if (!d) return;
    // With no tips, 0 + 1 never equals 0, so the button stays tag 0 and off.
    bool last = activePage + 1 == tips.size();
    d->setChangeButton(last ? 1 : 0, last);
}

void TipsViewModel::openLink(const std::string& link, PelmarotActionExecutor& executor, LicensingManager& account,
                             DesktopShell& shell) {
    if (link == "app://preference-integration") {
        executor.showAccountIntegrationPreferences();
    } else if (link == "app://preference-contactus") {
        executor.showContactPreferences();
    } else if (link == "app://web-app") {
        openWebAppFromMenu(account);
    } else if (link.size() > 1 && link[0] == '/' && link[1] != '/') {
        // A page of our own web site, named by its path.
        shell.openURL(webApplicationURL(account.settings()) + link);
    } else {
        shell.openURL(link);  // http, https and mailto only; anything else opens nothing
    }
}

}  // namespace pm
