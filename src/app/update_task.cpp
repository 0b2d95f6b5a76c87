/*
 * Checks a backend feed for a newer client and offers it to the user. makeFeedRequest builds the
 * feed URL and bearer header; FeedUpdater sends it on a timer and on demand; parseFeedReply turns
 * a reply into an UpdateInfo. Opening the download page is the only install step. UpdateTask
 * builds the updater lazily and subscribes once to its state changes and found updates. On the
 * main queue it shows the install alert or, after a user-asked check, an up-to-date or error
 * alert, with shouldShowUptoDate_ and updateOffered_ carrying that choice between callbacks.
 */
#include "app/update_task.h"

#include <QNetworkInformation>

#include <nlohmann/json.hpp>

#include "app/alert_presenter.h"
#include "app/app_strings.h"
#include "backend_client/errors.h"
#include "platform/desktop_shell.h"
#include "platform/dispatch.h"
#include "platform/http/http_client.h"
#include "support/console.h"
#include "support/formats.h"
#include "support/log.h"
#include "support/unwrap.h"

namespace pm {
namespace {

// state_ is 0 when idle and 1 while a request is in flight; setState reports (new, old) to the
// observer.
class FeedUpdater final : public Updater, public std::enable_shared_from_this<FeedUpdater> {
public:
    FeedUpdater(FeedRequest request, std::string version, http::Session& session, TimerFactory& timers,
                DesktopShell& shell)
        : request_(std::move(request)),
          version_(std::move(version)),
          session_(session),
          timers_(timers),
          shell_(shell) {}
    int state() const override { return state_; }
    void setStateObserver(std::function<void(int, int)> o) override { observer_ = std::move(o); }
    void setUpdateHandler(std::function<void(const UpdateInfo&)> h) override { handler_ = std::move(h); }
    // The first check runs at once (at launch or sign-in), then one every
    // `interval`.
    void startAutomaticChecks(double interval) override {
        // Weak captures keep the timer and the queued closure from keeping the updater alive; a
        // second call replaces timer_.
        std::weak_ptr<FeedUpdater> weak = weak_from_this();
        timer_ = timers_.repeating(mainQueue(), interval, [weak] {
            if (auto self = weak.lock()) self->checkForUpdates();
        });
        mainQueue().async([weak] {
            if (auto self = weak.lock()) self->checkForUpdates();
        });
    }
    void checkForUpdates() override {
        // A check asked for while one is in flight is dropped.
        if (state_ != 0) return;
        setState(1);
        http::Request r;
        r.url = request_.url;
        r.headers = {{"Authorization", request_.authorization}, {"Accept", "application/json"}};
        r.timeoutSeconds = request_.timeoutSeconds;
        std::weak_ptr<FeedUpdater> weak = weak_from_this();
        session_.send(std::move(r), [weak](const http::Response& response) {
            auto self = weak.lock();
            if (!self) return;
            // Any HTTP status counts as answered, even an error status; only a reply with no
            // status leaves it false.
            self->answered_ = response.status.has_value();
            std::optional<UpdateInfo> update;
            // Only a status below 300 is parsed; an unparsable body gives no update.
            if (response.status && *response.status < 300) update = parseFeedReply(response.bodyText(), self->version_);
            // A found update is handed on before the check ends, so that the
            // end of the check is not taken for "up to date".
            if (update && self->handler_) self->handler_(*update);
            self->setState(0);
        });
    }
    // Always false here, so the read-only-volume alert never appears with this updater.
    bool isReadOnlyVolume() const override { return false; }
    bool lastCheckAnswered() const override { return answered_; }
    void installAndRelaunch(const UpdateInfo& update) override {
        // Installing means opening the download page; with no URL nothing happens.
        if (update.downloadURL) (void)shell_.openURL(*update.downloadURL);
    }

private:
    void setState(int s) {
        const int old = state_;
        state_ = s;
        if (observer_) observer_(s, old);
    }
    FeedRequest request_;
    std::string version_;
    http::Session& session_;
    TimerFactory& timers_;
    DesktopShell& shell_;
    int state_ = 0;
    bool answered_ = false;
    std::function<void(int, int)> observer_;
    std::function<void(const UpdateInfo&)> handler_;
    std::unique_ptr<Timer> timer_;
};

std::optional<std::string> jsonText(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    // A missing key or a non-string value gives nullopt, so a numeric version reads as absent.
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

FeedRequest makeFeedRequest(const std::string& base, const std::string& version, const std::string& token) {
    FeedRequest r;
    std::string root = base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    // Trailing slashes go first and then one trailing "/v1", so a base ending in "/v1/" and the
    // same base without it both give the same URL. An empty base gives a URL that starts at "/v1".
    if (root.size() >= 3 && root.compare(root.size() - 3, 3, "/v1") == 0) root.resize(root.size() - 3);
    r.url = root + "/v1/clients/mac/latest?version=" + http::percentEncode(version);
    r.authorization = "Bearer " + token;
    return r;
}

std::string displayedReleaseNotes(const std::string& notes) {
    std::string out;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // The text a, backslash, n, b becomes a, newline, b. A backslash not followed by n is
        // kept, even at the end.
        if (notes[i] == '\\' && i + 1 < notes.size() && notes[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += notes[i];
        }
    }
    return out;
}

std::optional<UpdateInfo> parseFeedReply(const std::string& body, const std::string& currentVersion) {
    // Parsing without exceptions yields a discarded value, which is not an object, so bad JSON
    // returns nullopt.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto version = jsonText(j, "version");
    // Any version other than the current one counts as an update, whether older or newer; it is a
    // plain string comparison.
    if (!version || *version == currentVersion) return std::nullopt;
    UpdateInfo info{jsonText(j, "releaseName"), jsonText(j, "releaseNotes"), jsonText(j, "downloadURL")};
    // A download URL without an http or https scheme is dropped, so installing then opens nothing.
    if (info.downloadURL && info.downloadURL->rfind("https://", 0) != 0 && info.downloadURL->rfind("http://", 0) != 0) {
        info.downloadURL.reset();
    }
    return info;
}

std::shared_ptr<Updater> makeFeedUpdater(FeedRequest request, std::string currentVersion, http::Session& session,
                                         TimerFactory& timers, DesktopShell& shell) {
    return std::make_shared<FeedUpdater>(std::move(request), std::move(currentVersion), session, timers, shell);
}

std::shared_ptr<UpdateTask> UpdateTask::make(Environment env) {
    // The session, timers and shell are required only when no makeUpdater closure supplies the
    // updater.
    if (!env.makeUpdater && !env.session)
        fatalError("The update task was made without the HTTP session its feed is asked through");
    if (!env.makeUpdater && !env.timers) fatalError("The update task was made without the timers of its feed");
    if (!env.makeUpdater && !env.shell)
        fatalError("The update task was made without the desktop's shell that opens the download page");
    return std::shared_ptr<UpdateTask>(new UpdateTask(std::move(env)));
}

Updater& UpdateTask::updater() {
    // Built once: the version, device token and base URL of that moment stay in the request for
    // the updater's lifetime.
    if (!updater_) {
        const std::string version = env_.bundleVersion ? env_.bundleVersion() : appInfo().version;
        auto token = env_.account ? env_.account->deviceToken() : std::nullopt;
        const std::string base = env_.backendBaseURL ? env_.backendBaseURL() : std::string();
        const FeedRequest request = makeFeedRequest(base, version, unwrapOrRaise(token));
        updater_ = env_.makeUpdater ? env_.makeUpdater(request)
                                    : makeFeedUpdater(request, version, *env_.session, *env_.timers, *env_.shell);
    }
    return *updater_;
}

std::string UpdateTask::menuTitle() {
    if (env_.account && env_.account->isSignedIn()) {
        // States 1 to 3 have their own titles; when signed out or idle, the plain check title
        // shows.
        switch (updater().state()) {
            case 1: return shellLocalized("Checking for Update").toStdString();
            case 2: return shellLocalized("Downoading Update").toStdString();
            case 3: return shellLocalized("Awaiting Application Relaunch").toStdString();
            default: break;
        }
    }
    return shellLocalized("CheckForUpdates").toStdString();
}

bool UpdateTask::isMenuEnabled() { return env_.account && env_.account->isSignedIn() && updater().state() == 0; }

void UpdateTask::checkForUpdates() {
    if (!env_.account || !env_.account->isSignedIn()) return;
    // Marks this check as user-asked, so its end produces an up-to-date or error alert.
    shouldShowUptoDate_ = true;
    // Starting checks also queues an immediate check, which returns at once if this direct check
    // is still in flight.
    if (!checksStarted_) startUpdateChecks();
    updater().checkForUpdates();
}

void UpdateTask::startUpdateChecks() {
    if (!env_.account || !env_.account->isSignedIn()) return;
    // Observing twice would show every alert twice: the observation is made once.
    if (checksStarted_) return;
    checksStarted_ = true;
    auto& u = updater();
    std::weak_ptr<UpdateTask> weak = weak_from_this();
    // State changes are handled on the main queue, and dropped if the task is gone.
    u.setStateObserver([weak](int now, int old) {
        mainQueue().async([weak, now, old] {
            if (auto self = weak.lock()) self->updaterStateChanged(now, old);
        });
    });
    u.setUpdateHandler([weak](const UpdateInfo& info) {
        // An update is on its way to the user: the check that found it ends
        // in the install alert, not in the up-to-date alert.
        if (auto self = weak.lock()) self->updateOffered_ = true;
        // The flag is set at once, before the updater returns to state 0, while the alert waits
        // 0.1 s. The state change, queued without delay, therefore still sees updateOffered_ and
        // skips the up-to-date alert.
        mainQueue().asyncAfter(0.1, [weak, info] {
            if (auto self = weak.lock()) self->showInstallAlertIfNeeded(info);
        });
    });
    u.startAutomaticChecks(kCheckInterval);
}

void UpdateTask::updaterStateChanged(int newState, int) {
    const std::string version = env_.bundleVersion ? env_.bundleVersion() : appInfo().version;
    spdlog::info("[UpdateTask]show up-to-date {} CURRENT RELEASE v{}", shouldShowUptoDate_ ? "true" : "false", version);
    // Only the end of a user-asked check with no update offered shows an alert; clearing the flag
    // makes it show once.
    if (shouldShowUptoDate_ && newState == 0 && !updateOffered_) {
        QString title, message;
        // A feed that answered was reached, whatever the system's own guess
        // (a desktop without a network manager cannot tell).
        const bool reachable = (env_.networkReachable && env_.networkReachable()) || updater().lastCheckAnswered();
        // A writable, reachable case gives "Uptodate" with v plus the bundle version. Otherwise
        // the read-only-volume error takes precedence over no connection.
        if (!updater().isReadOnlyVolume() && reachable) {
            title = shellLocalized("Uptodate");
            message = shellLocalized("LatestVersionAvailable").arg(QString::fromStdString("v" + version));
        } else {
            title = QString::fromStdString(ProcessType::AppUpdate().title());
            message = QString::fromStdString(updater().isReadOnlyVolume()
                                                 ? PelmarotError::readOnlyVolume().description()
                                                 : PelmarotError::noInternetConnection().description());
        }
        if (env_.alerts) env_.alerts->runModalAlert(AlertStyle::informational, title, message);
        shouldShowUptoDate_ = false;
    }
    consoleOut("Did Update %d\n", newState);
}

void UpdateTask::showInstallAlertIfNeeded(const UpdateInfo& info) {
    updateOffered_ = false;
    // While recording, no alert interrupts; the user-asked flag is dropped too, so the offer waits
    // for a later check.
    if (env_.recording && env_.recording->state() == RecordState::Recording) {
        shouldShowUptoDate_ = false;
        return;
    }
    const std::string version = env_.bundleVersion ? env_.bundleVersion() : appInfo().version;
    spdlog::info("[UpdateTask]Should show up-to-date {} Release Name {}  Version:{}",
                 shouldShowUptoDate_ ? "true" : "false", info.releaseName.value_or("nil"), version);
    if (env_.activate) env_.activate();
    const QString title = shellLocalized("Updateavailable").arg(QString::fromStdString(info.releaseName.value_or("")));
    const QString message = QString::fromStdString(displayedReleaseNotes(info.releaseNotes.value_or("")));
    // Without a presenter the response stays the second button, so nothing installs.
    int response = kAlertSecondButtonReturn;
    if (env_.alerts) {
        response = env_.alerts->runModalAlert(AlertStyle::informational, title, message, QStringLiteral("Cancel"),
                                              QStringLiteral("UpdateInstall"));
    }
    if (response == kAlertFirstButtonReturn) {
        // Stored so that installAndRelauch has the update it acts on.
        pendingUpdate_ = info;
        installAndRelauch();
    }
    shouldShowUptoDate_ = false;
}

void UpdateTask::installAndRelauch() {
    spdlog::info("Insall and Relaunch");
    if (pendingUpdate_) updater().installAndRelaunch(*pendingUpdate_);
}

}  // namespace pm
